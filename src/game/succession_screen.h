#pragma once
// The career-start succession screen as the game shows and hides it: the step object last shown,
// a count of Show calls (the parent driver compares it to notice a newly shown screen), and the
// companion's screen callback. Written by the Show and Hide detours on the game's main thread and
// read from any thread without a lock.
//
// The collector does not scan the plug-in's own memory, so a step the game destroys without Hide
// could be freed under a plain pointer. Where the runtime offers GC handles, the shown step is
// therefore reached through a weak handle (freed at Hide and when another step is shown), and a
// step the collector has freed counts as no screen shown.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "il2cpp/api.h"
#include "il2cpp/method_hook.h"
#include "support/callback_registration.h"

namespace corvantile::game {

inline constexpr std::string_view SCREEN_CALLBACK_NAME = "succession screen";

// (1 and the shown step, or 0 and null; the registered context).
using SuccessionScreenCallback = void (*)(std::uint8_t shown, void* step, void* context);

class SuccessionScreen {
public:
    // Any thread, without calling the runtime: whether a step was shown and not hidden since.
    bool step_shown() const { return current_step_.load(std::memory_order_acquire) != nullptr; }
    // The game's main thread only: the shown step, or null when none is or the collector freed it.
    il2cpp::Object* current_step() const;
    std::uint64_t show_count() const { return show_count_.load(std::memory_order_acquire); }

    // Replaces an earlier registration; a detour running at that moment may still use the old one,
    // whole. The callback is called behind the guards of host/companion_calls.h.
    bool register_callback(SuccessionScreenCallback callback, void* context) noexcept {
        return callback_.register_callback(callback, context);
    }

    void shown(il2cpp::Object* step);
    void hidden();
    // Main thread: tells a callback registered since its last call of the screen shown now, once.
    void deliver_late_registration();

private:
    using Registration = CallbackRegistration<SuccessionScreenCallback>::Registration;
    void replace_handle(std::uint32_t handle);
    void tell_companion(std::uint8_t shown, il2cpp::Object* step);
    static void call(const Registration& registration, std::uint8_t shown, il2cpp::Object* step);

    std::atomic<il2cpp::Object*> current_step_{nullptr};
    std::atomic<std::uint32_t> step_handle_{0};  // a weak GC handle on the shown step; 0 without one
    std::atomic<std::uint64_t> show_count_{0};
    CallbackRegistration<SuccessionScreenCallback> callback_;
};

SuccessionScreen& succession_screen();
inline il2cpp::Object* current_succession_step() { return succession_screen().current_step(); }

// The Show and Hide detours of Gallop.SingleModeStartStepSuccessionSelect and their hooks.
using SuccessionShow = void(il2cpp::Object* step, const il2cpp::Method* method);
using SuccessionHide = void(il2cpp::Object* step, bool immediate, const il2cpp::Method* method);
void succession_show_detour(il2cpp::Object* step, const il2cpp::Method* method);
void succession_hide_detour(il2cpp::Object* step, bool immediate, const il2cpp::Method* method);
extern il2cpp::MethodHook<SuccessionShow> succession_show_hook;
extern il2cpp::MethodHook<SuccessionHide> succession_hide_hook;

}  // namespace corvantile::game
