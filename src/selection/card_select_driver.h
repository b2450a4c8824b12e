#pragma once
// The card select step driven from a companion's card button: the companion hands in the button
// (a UnityEngine.Component) it was pressed on, and the driver finds the card select step above it,
// runs the trainee step at most once per throttle window, and runs the parent step on every call.

#include <atomic>
#include <cstdint>
#include <functional>

#include "capture/succession_guests.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "il2cpp/api.h"
#include "selection/parent_driver.h"
#include "selection/trainee_driver.h"

namespace corvantile::selection {

// Wall-clock milliseconds since the Unix epoch, 0 when the clock reads earlier.
using WallClock = std::function<std::uint64_t()>;

// Calls within 25 ms of a window's start belong to it, calls 26 to 199 ms after it are skipped, and
// a call 200 ms or more after it opens the next window.
inline constexpr std::uint64_t CARD_SELECT_WINDOW_PASS_MS = 26;
inline constexpr std::uint64_t CARD_SELECT_WINDOW_LENGTH_MS = 200;

// The card-button-driven select step of a companion. Once enabled it stays enabled.
class CardSelectDriver {
public:
    CardSelectDriver(const TraineeResolver& resolver, TraineeDriver& trainee, ParentDriver& parents,
                     capture::SuccessionGuestCapture& guests, const game::SuccessionScreen& screen,
                     host::ProcessFlags& flags, WallClock clock)
        : resolver_(resolver),
          trainee_(trainee),
          parents_(parents),
          guests_(guests),
          screen_(screen),
          flags_(flags),
          clock_(std::move(clock)) {}

    // Sets card_select_driver_enabled.
    void enable();
    // The select step for a card button (a UnityEngine.Component): false for a null button, a disabled
    // driver or a hidden succession screen; otherwise true, after the trainee step (at most once per
    // window) and the parent step.
    bool pump_button(il2cpp::Object* button);

private:
    // Whether this call may go on to the trainee step.
    bool pass_throttle();
    il2cpp::Object* find_card_select_step(il2cpp::Object* button) const;

    const TraineeResolver& resolver_;
    TraineeDriver& trainee_;
    ParentDriver& parents_;
    capture::SuccessionGuestCapture& guests_;
    const game::SuccessionScreen& screen_;
    host::ProcessFlags& flags_;
    WallClock clock_;
    std::atomic<std::uint64_t> window_start_{0};
    std::atomic<std::uint64_t> last_pumped_window_{UINT64_MAX};
};

CardSelectDriver& card_select_driver();

}  // namespace corvantile::selection
