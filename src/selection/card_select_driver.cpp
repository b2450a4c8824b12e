#include "selection/card_select_driver.h"

#include <algorithm>

#include "host/game_calls.h"
#include "platform/platform.h"
#include "selection/selection_pump.h"

namespace corvantile::selection {
namespace {

using il2cpp::Method;
using il2cpp::Object;

using ParentLookupWithFlagCall = Object* (*)(Object* component, Object* type, bool include_inactive, const Method*);
using ParentLookupCall = Object* (*)(Object* component, Object* type, const Method*);

// The throttle counts unsigned milliseconds; a clock set before 1970 reads as the epoch.
std::uint64_t wall_clock_ms() {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(platform::unix_time_ms(), 0));
}

}  // namespace

void CardSelectDriver::enable() { host::write_flag(flags_.card_select_driver_enabled, true); }

bool CardSelectDriver::pass_throttle() {
    const std::uint64_t now = clock_();
    std::uint64_t start = window_start_.load(std::memory_order_relaxed);
    const std::uint64_t elapsed = now > start ? now - start : 0;
    if (elapsed < CARD_SELECT_WINDOW_PASS_MS) return true;
    if (elapsed < CARD_SELECT_WINDOW_LENGTH_MS) return false;
    return window_start_.compare_exchange_strong(start, now, std::memory_order_relaxed);
}

Object* CardSelectDriver::find_card_select_step(Object* button) const {
    const TraineeLayout& layout = resolver_.layout();
    if (layout.parent_lookup.code == nullptr) return nullptr;
    Object* step = nullptr;
    const bool completed = host::guard_game_call(host::PUMPS_LOG_PREFIX, PARENT_LOOKUP_METHOD, [&] {
        if (layout.parent_lookup_takes_flag) {
            step = reinterpret_cast<ParentLookupWithFlagCall>(layout.parent_lookup.code)(
                button, layout.card_select_type_object, false, layout.parent_lookup.method);
        } else {
            step = reinterpret_cast<ParentLookupCall>(layout.parent_lookup.code)(button, layout.card_select_type_object,
                                                                                 layout.parent_lookup.method);
        }
    });
    return completed ? step : nullptr;
}

bool CardSelectDriver::pump_button(Object* button) {
    if (button == nullptr || !host::read_flag(flags_.card_select_driver_enabled) ||
        screen_.current_step() == nullptr) {
        return false;
    }
    if (pass_throttle()) {
        if (!resolver_.installed()) {
            trainee_.fail_pending_request(REASON_MODULE_NOT_READY);
        } else if (screen_.current_step() != nullptr && resolver_.layout().card_select_type_object != nullptr) {
            if (Object* step = find_card_select_step(button)) {
                const std::uint64_t window = window_start_.load(std::memory_order_relaxed);
                if (last_pumped_window_.exchange(window, std::memory_order_relaxed) != window) {
                    trainee_.pump_trainee_card(step);
                }
            }
        }
    }
    run_parent_step(parents_, guests_);
    return true;
}

CardSelectDriver& card_select_driver() {
    static CardSelectDriver driver(trainee_resolver(), trainee_driver(), parent_driver(),
                                   capture::succession_guest_capture(), game::succession_screen(),
                                   host::process_flags(), &wall_clock_ms);
    return driver;
}

}  // namespace corvantile::selection
