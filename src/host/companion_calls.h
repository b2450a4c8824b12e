#pragma once
// Calls into a companion's callback from inside the game's own flow (a detour, the roster capture).
// A callback that raises must not take the game's method or our capture with it: the call runs
// behind the same guard as calls into game code (an SEH exception on Windows is stopped right at the
// call) and behind a catch (...) for a C++ exception thrown through it. A raise is logged and
// recorded as the last error once per registration; afterwards everything goes on as if the
// callback had returned.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/game_calls.h"

namespace corvantile::host {

inline constexpr std::string_view COMPANION_LOG_PREFIX = "[companion] ";

// "roster callback raised exception 0xC0000005" for an SEH exception (code given), or "roster
// callback raised a C++ exception".
std::string companion_raise_text(std::string_view callback_name, const std::uint32_t* code);

// Logs "[companion] " and the text, and records the text as the last error. Never throws.
void report_companion_raise(std::string_view callback_name, const std::uint32_t* code) noexcept;

// Runs `call` (which calls the callback of `registration`) behind the guards.
template <class Registration, class Call>
void call_companion(std::string_view callback_name, const Registration& registration, Call&& call) noexcept {
    bool threw = false;
    auto guarded = [&] {
        try {
            call();
        } catch (...) {
            threw = true;
        }
    };
    const std::optional<std::uint32_t> raised = raised_by_game_code(guarded);
    if (!raised && !threw) return;
    if (registration.raise_reported.exchange(true, std::memory_order_relaxed)) return;
    report_companion_raise(callback_name, raised ? &*raised : nullptr);
}

}  // namespace corvantile::host
