#include "capture/roster_hook.h"

#include "host/companion_calls.h"
#include "host/host_api.h"
#include "host/main_thread.h"
#include "il2cpp/exports.h"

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

bool takes_trained_chara_array(const std::vector<std::string>& parameter_types) {
    return parameter_types.size() == 1 && parameter_types[0] == ROSTER_PARAMETER_TYPE;
}

// Other UpdateAll overloads also take one array, so the delivery is told apart by walking them all.
constexpr il2cpp::MethodTarget UPDATE_ALL = {.search = il2cpp::ClassSearch::game_image_walk,
                                             .class_name = ROSTER_CLASS_NAME,
                                             .method_name = ROSTER_METHOD_NAME,
                                             .parameter_count = 1,
                                             .signature_matches = &takes_trained_chara_array,
                                             .statics = il2cpp::StaticMethods::refused};

}  // namespace

il2cpp::MethodHook<RosterUpdateAll> roster_update_all_hook;

RosterCallbackRegistration& roster_callback_registration() {
    static RosterCallbackRegistration registration;
    return registration;
}

void VeteransCapture::capture(il2cpp::Array* roster) noexcept {
    if (roster == nullptr) return;
    try {
        const std::uint64_t count = api_.array_length != nullptr ? api_.array_length(roster) : 0;
        // The serializer writes a longer array as a marker string, which is no roster text.
        if (count > MAX_SERIALIZED_ARRAY_LENGTH) return report_too_many(count);
        SerializedText serialized =
            serializer_.serialize_within_limit(reinterpret_cast<il2cpp::Object*>(roster), expected_length_);
        if (serialized.too_large) {
            return store::report_oversized(store::VETERAN_KIND, ROSTER_TOO_LARGE_SIZE, MAX_SERIALIZED_TEXT);
        }
        if (serialized.text.empty() || serialized.text == "null") return log_failed_capture();
        // Rosters change little from one delivery to the next; a little room avoids a late regrowth.
        expected_length_ = serialized.text.size() + serialized.text.size() / 8;
        // The store keeps this very buffer; the callback reads it afterwards.
        const store::SharedText text = std::make_shared<const std::string>(std::move(serialized.text));
        // The menu counts the roster the store holds, which is what a browser receives.
        if (store_.publish_veterans(text) != store::PublishOutcome::refused) {
            flags_.veterans_count.store(count, std::memory_order_relaxed);
        }
        hand_to_companion(*text, count);
    } catch (...) {
        log_failed_capture();
    }
}

void VeteransCapture::hand_to_companion(const std::string& text, std::uint64_t count) noexcept {
    callback_.delivered();
    if (const auto registration = callback_.current()) {
        host::call_companion(ROSTER_CALLBACK_NAME, *registration,
                             [&] { registration->callback(text.data(), text.size(), count, registration->context); });
    }
}

void VeteransCapture::deliver_late_registration() noexcept {
    const auto registration = callback_.take_pending_delivery();
    if (registration == nullptr) return;
    try {
        const store::SharedText text = store_.read_snapshot().veterans;
        if (!text) return;
        const std::uint64_t count = flags_.veterans_count.load(std::memory_order_relaxed);
        host::call_companion(ROSTER_CALLBACK_NAME, *registration,
                             [&] { registration->callback(text->data(), text->size(), count, registration->context); });
    } catch (...) {
    }
}

void VeteransCapture::report_too_many(std::uint64_t count) noexcept {
    host::record_and_log(ROSTER_LOG_PREFIX, [&] {
        return std::string(ROSTER_TOO_MANY_START) + std::to_string(count) + std::string(ROSTER_TOO_MANY_END);
    });
}

VeteransCapture& veterans_capture() {
    static VeteransCapture capture(il2cpp::optional_api(), managed_object_serializer(), store::snapshot_store(),
                                 host::process_flags(), roster_callback_registration());
    return capture;
}

host::StepResult install_roster_hook(const il2cpp::ApiTables& api) {
    const il2cpp::MethodHookTexts texts = {.class_missing = std::string(ROSTER_CLASS_MISSING),
                                           .method_missing = std::string(ROSTER_METHOD_MISSING),
                                           .method_static = std::string(ROSTER_METHOD_STATIC),
                                           .code_missing = std::string(ROSTER_CODE_MISSING),
                                           .hook_failed_prefix = std::string(ROSTER_HOOK_FAILED_PREFIX)};
    const Result<il2cpp::HookedMethod> hooked =
        roster_update_all_hook.install(api, UPDATE_ALL, texts, &roster_update_all_detour);
    if (!hooked) return host::StepResult::failed(hooked.error());
    return host::StepResult::ready(std::string(ROSTER_HOOKED));
}

host::StepResult install_roster_hook() { return install_roster_hook(il2cpp::api_tables()); }

void roster_update_all_detour(il2cpp::Object* work_data, il2cpp::Array* roster, const il2cpp::Method* method) {
    host::note_main_thread();
    roster_update_all_hook.call_original(work_data, roster, method);
    veterans_capture().capture(roster);
}

}  // namespace corvantile::capture
