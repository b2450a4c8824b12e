#pragma once
// The career-start succession screen as the game shows and hides it: the step object last shown,
// a count of Show calls (the parent driver compares it to notice a newly shown screen), and the
// companion's screen callback. Written by the Show and Hide detours on the game's main thread and
// read from any thread without a lock.

#include <atomic>
#include <cstdint>

#include "il2cpp/api.h"
#include "support/callback_registration.h"

namespace corvantile::game {

// (1 and the shown step, or 0 and null; the registered context).
using SuccessionScreenCallback = void (*)(std::uint8_t shown, void* step, void* context);

class SuccessionScreen {
public:
    il2cpp::Object* current_step() const { return current_step_.load(std::memory_order_acquire); }
    std::uint64_t show_count() const { return show_count_.load(std::memory_order_acquire); }

    // Replaces an earlier registration; a detour running at that moment may still use the old one,
    // whole.
    bool register_callback(SuccessionScreenCallback callback, void* context) noexcept {
        return callback_.register_callback(callback, context);
    }

    void shown(il2cpp::Object* step);
    void hidden();

private:
    std::atomic<il2cpp::Object*> current_step_{nullptr};
    std::atomic<std::uint64_t> show_count_{0};
    CallbackRegistration<SuccessionScreenCallback> callback_;
};

SuccessionScreen& succession_screen();
inline il2cpp::Object* current_succession_step() { return succession_screen().current_step(); }

// The Show and Hide detours of Gallop.SingleModeStartStepSuccessionSelect and their trampolines.
void succession_show_detour(il2cpp::Object* step, const il2cpp::Method* method);
void succession_hide_detour(il2cpp::Object* step, bool immediate, const il2cpp::Method* method);
extern std::atomic<void*> succession_show_trampoline;
extern std::atomic<void*> succession_hide_trampoline;

}  // namespace corvantile::game
