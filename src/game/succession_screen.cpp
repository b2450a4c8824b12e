/*
 * Turns the game's Show and Hide of the succession step into shared state and callback calls. Both
 * detours update the one SuccessionScreen and run the game's own code through its trampoline. Show
 * asks for a pump last, because a request made while no step is stored queues nothing.
 */
#include "game/succession_screen.h"

#include "game/pumps.h"

namespace corvantile::game {

std::atomic<void*> succession_show_trampoline{nullptr};
std::atomic<void*> succession_hide_trampoline{nullptr};

void SuccessionScreen::shown(il2cpp::Object* step) {
    // A null step leaves the stored step and the callback alone, yet the count below still rises.
    if (step != nullptr) {
        current_step_.store(step, std::memory_order_release);
        if (const auto registration = callback_.current()) registration->callback(1, step, registration->context);
    }
    // Every Show starts the parent driver's per-screen progress afresh.
    show_count_.fetch_add(1, std::memory_order_acq_rel);
}

void SuccessionScreen::hidden() {
    current_step_.store(nullptr, std::memory_order_release);
    if (const auto registration = callback_.current()) registration->callback(0, nullptr, registration->context);
}

SuccessionScreen& succession_screen() {
    static SuccessionScreen screen;
    return screen;
}

void succession_show_detour(il2cpp::Object* step, const il2cpp::Method* method) {
    if (void* trampoline = succession_show_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, const il2cpp::Method*)>(trampoline)(step, method);
    }
    succession_screen().shown(step);
    request_pump();
}

void succession_hide_detour(il2cpp::Object* step, bool immediate, const il2cpp::Method* method) {
    // Withdrawn first, so current_step() is already null while the game's Hide code runs.
    succession_screen().hidden();
    if (void* trampoline = succession_hide_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, bool, const il2cpp::Method*)>(trampoline)(step, immediate, method);
    }
}

}  // namespace corvantile::game
