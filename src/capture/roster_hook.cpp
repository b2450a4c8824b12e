/*
 * Hooks the method that receives the game's roster array and turns each delivery into text for the
 * snapshot store and a registered callback. Installation walks the image's classes and then the
 * found class's methods, matching by name and parameter type, before it hooks the compiled code
 * and stores the trampoline. The detour lets the original method run, then passes the same array
 * to the one RosterCapture, which serializes it, publishes the text, updates the count and calls
 * the callback. The install result is a text, and the ready flag comes from comparing it with the
 * success text.
 */
#include "capture/roster_hook.h"

#include "host/hooks.h"
#include "host/host_api.h"
#include "il2cpp/exports.h"
#include "il2cpp/game_image.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view ROSTER_CLASS_NAME = "WorkTrainedCharaData";
constexpr std::string_view ROSTER_METHOD_NAME = "UpdateAll";
constexpr std::string_view ROSTER_PARAMETER_TYPE = "Gallop.TrainedChara[]";

// Called from the noexcept capture, also inside its catch block, where an exception escaping from
// the logging would end the process.
void log_failed_capture() noexcept {
    try {
        host::log_line(ROSTER_SERIALIZATION_FAILED);
    } catch (...) {
    }
}

// The null test has to come first: comparing a null pointer with a string_view would read through
// it.
bool is_text(const char* text, std::string_view expected) { return text != nullptr && expected == text; }

// Compares the bare class name without its namespace, and the first match in image order wins. If
// class_get_name is unavailable nothing matches, and the caller reports the class as missing.
il2cpp::Class* find_roster_class(const il2cpp::OptionalIl2CppApi& api, const il2cpp::Image* image) {
    const std::size_t count = api.image_get_class_count(image);
    for (std::size_t i = 0; i < count; ++i) {
        auto* cls = const_cast<il2cpp::Class*>(api.image_get_class(image, i));
        if (cls != nullptr && api.class_get_name != nullptr && is_text(api.class_get_name(cls), ROSTER_CLASS_NAME)) {
            return cls;
        }
    }
    return nullptr;
}

const il2cpp::Method* find_update_all(const il2cpp::OptionalIl2CppApi& api, il2cpp::Class* cls) {
    // The il2cpp method iterator: it starts as null, each call advances it, and a null method ends
    // the loop.
    void* iterator = nullptr;
    while (const il2cpp::Method* method = api.class_get_methods(cls, &iterator)) {
        // The count is tested before parameter 0 is requested, so overloads without parameters are
        // passed over; the type test below then picks among the one-parameter overloads.
        if (!is_text(api.method_get_name(method), ROSTER_METHOD_NAME) || api.method_get_param_count(method) != 1) {
            continue;
        }
        const il2cpp::Type* parameter = api.method_get_param(method, 0);
        if (parameter != nullptr && is_text(api.type_get_name(parameter), ROSTER_PARAMETER_TYPE)) return method;
    }
    return nullptr;
}

std::string hook_update_all(const il2cpp::OptionalIl2CppApi& api) {
    const il2cpp::Image* image = il2cpp::find_game_image(api);
    if (image == nullptr) return std::string(ROSTER_GAME_IMAGE_MISSING);
    // The two finders call these functions without testing them, so they must all be present
    // before the search starts.
    if (api.image_get_class_count == nullptr || api.image_get_class == nullptr || api.class_get_methods == nullptr ||
        api.method_get_param_count == nullptr || api.method_get_param == nullptr || api.type_get_name == nullptr ||
        api.method_get_name == nullptr) {
        return std::string(ROSTER_ENUMERATION_MISSING);
    }
    il2cpp::Class* cls = find_roster_class(api, image);
    if (cls == nullptr) return std::string(ROSTER_CLASS_MISSING);
    const il2cpp::Method* method = find_update_all(api, cls);
    if (method == nullptr) return std::string(ROSTER_METHOD_MISSING);
    if (api.method_get_flags == nullptr) return std::string(ROSTER_FLAGS_MISSING);
    // The detour takes the instance as its first argument. A static method would have the roster
    // in that position, so it is refused.
    if ((api.method_get_flags(method, nullptr) & il2cpp::METHOD_ATTRIBUTE_STATIC) != 0) {
        return std::string(ROSTER_METHOD_STATIC);
    }
    void* code = il2cpp::compiled_code(method);
    if (code == nullptr) return std::string(ROSTER_CODE_MISSING);
    Result<void*> hooked = host::install_hook(code, reinterpret_cast<void*>(&roster_update_all_detour));
    if (!hooked) return std::string(ROSTER_HOOK_FAILED_PREFIX) + hooked.error();
    // Pairs with the acquire load in roster_update_all_detour, which may run on another thread.
    roster_update_all_trampoline.store(*hooked, std::memory_order_release);
    return std::string(ROSTER_HOOKED);
}

}  // namespace

std::atomic<void*> roster_update_all_trampoline{nullptr};

RosterCallbackRegistration& roster_callback_registration() {
    static RosterCallbackRegistration registration;
    return registration;
}

void RosterCapture::capture(il2cpp::Array* roster) noexcept {
    if (roster == nullptr) return;
    try {
        // Without array_length the count is 0, but the roster is still serialized and published.
        const std::uint64_t count = api_.array_length != nullptr ? api_.array_length(roster) : 0;
        SerializedText serialized =
            serializer_.serialize_within_limit(reinterpret_cast<il2cpp::Object*>(roster), expected_length_);
        // Returns before the size hint, the count and the callback, so an oversized roster leaves
        // the first two as they were and is not passed on.
        if (serialized.too_large) {
            return store::report_oversized(store::VETERAN_KIND, ROSTER_TOO_LARGE_SIZE, MAX_SERIALIZED_TEXT);
        }
        // Nothing is published for an empty text or "null"; a text such as "[]" passes and counts
        // as a roster.
        if (serialized.text.empty() || serialized.text == "null") return log_failed_capture();
        // Rosters change little from one delivery to the next; a little room avoids a late regrowth.
        expected_length_ = serialized.text.size() + serialized.text.size() / 8;
        // The store keeps this very buffer; the callback reads it afterwards.
        const store::SharedText text = std::make_shared<const std::string>(std::move(serialized.text));
        // The menu counts the roster the store holds, which is what a browser receives.
        if (store_.publish_veterans(text) != store::PublishOutcome::refused) {
            flags_.roster_count.store(count, std::memory_order_relaxed);
        }
        // Runs even when the store refused the text. The local shared pointer keeps the buffer
        // alive during the call; a callback that needs the text for longer has to copy it.
        if (const auto registration = callback_.current()) {
            registration->callback(text->data(), text->size(), count, registration->context);
        }
    } catch (...) {
        log_failed_capture();
    }
}

RosterCapture& roster_capture() {
    // Built once, on first use, so expected_length_ carries over from one delivery to the next.
    static RosterCapture capture(il2cpp::optional_api(), managed_object_serializer(), store::snapshot_store(),
                                 host::process_flags(), roster_callback_registration());
    return capture;
}

std::string install_roster_hook(const il2cpp::OptionalIl2CppApi& api) {
    std::string text = hook_update_all(api);
    // Written on failure too, as false; only the exact success text gives true.
    host::write_flag(host::process_flags().roster_hook_ready, text == ROSTER_HOOKED);
    return text;
}

std::string install_roster_hook() { return install_roster_hook(il2cpp::optional_api()); }

void roster_update_all_detour(il2cpp::Object* work_data, il2cpp::Array* roster, const il2cpp::Method* method) {
    if (void* trampoline = roster_update_all_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, il2cpp::Array*, const il2cpp::Method*)>(trampoline)(work_data, roster,
                                                                                                     method);
    }
    // Comes after the original has returned, so the roster is serialized as the game's own update
    // left it.
    roster_capture().capture(roster);
}

}  // namespace corvantile::capture
