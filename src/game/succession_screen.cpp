#include "game/succession_screen.h"

#include "game/pumps.h"
#include "host/companion_calls.h"
#include "host/main_thread.h"
#include "il2cpp/exports.h"

namespace corvantile::game {

il2cpp::MethodHook<SuccessionShow> succession_show_hook;
il2cpp::MethodHook<SuccessionHide> succession_hide_hook;

namespace {

bool runtime_offers_handles(const il2cpp::OptionalIl2CppApi& api) {
    return api.gchandle_new_weakref != nullptr && api.gchandle_get_target != nullptr && api.gchandle_free != nullptr;
}

}  // namespace

il2cpp::Object* SuccessionScreen::current_step() const {
    if (const std::uint32_t handle = step_handle_.load(std::memory_order_acquire); handle != 0) {
        return il2cpp::optional_api().gchandle_get_target(handle);
    }
    return current_step_.load(std::memory_order_acquire);
}

void SuccessionScreen::replace_handle(std::uint32_t handle) {
    if (const std::uint32_t old = step_handle_.exchange(handle, std::memory_order_acq_rel); old != 0) {
        il2cpp::optional_api().gchandle_free(old);
    }
}

void SuccessionScreen::shown(il2cpp::Object* step) {
    if (step != nullptr) {
        const il2cpp::OptionalIl2CppApi& api = il2cpp::optional_api();
        replace_handle(runtime_offers_handles(api) ? api.gchandle_new_weakref(step, false) : 0);
        current_step_.store(step, std::memory_order_release);
        tell_companion(1, step);
    }
    // Every Show starts the parent driver's per-screen progress afresh.
    show_count_.fetch_add(1, std::memory_order_acq_rel);
}

void SuccessionScreen::hidden() {
    current_step_.store(nullptr, std::memory_order_release);
    replace_handle(0);
    tell_companion(0, nullptr);
}

void SuccessionScreen::tell_companion(std::uint8_t shown, il2cpp::Object* step) {
    callback_.delivered();
    if (const auto registration = callback_.current()) call(*registration, shown, step);
}

void SuccessionScreen::call(const Registration& registration, std::uint8_t shown, il2cpp::Object* step) {
    host::call_companion(SCREEN_CALLBACK_NAME, registration,
                         [&] { registration.callback(shown, step, registration.context); });
}

void SuccessionScreen::deliver_late_registration() {
    const Registration* registration = callback_.take_pending_delivery();
    if (registration == nullptr) return;
    if (il2cpp::Object* step = current_step()) call(*registration, 1, step);
}

SuccessionScreen& succession_screen() {
    static SuccessionScreen screen;
    return screen;
}

void succession_show_detour(il2cpp::Object* step, const il2cpp::Method* method) {
    host::note_main_thread();
    succession_show_hook.call_original(step, method);
    succession_screen().shown(step);
    request_pump();
}

void succession_hide_detour(il2cpp::Object* step, bool immediate, const il2cpp::Method* method) {
    host::note_main_thread();
    succession_screen().hidden();
    succession_hide_hook.call_original(step, immediate, method);
}

}  // namespace corvantile::game
