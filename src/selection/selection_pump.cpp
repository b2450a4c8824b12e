#include "selection/selection_pump.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "capture/roster_hook.h"
#include "host/game_calls.h"
#include "il2cpp/lookups.h"

namespace corvantile::selection {
namespace {

using il2cpp::Method;
using il2cpp::Object;

constexpr std::string_view GET_VIEW_CONTROLLER_METHOD = "get_ViewController";
constexpr std::string_view GET_STEP_UI_METHOD = "GetStepUI";

using GetViewControllerCall = Object* (*)(Object* step, const Method*);
using GetStepUiCall = Object* (*)(Object* controller, std::int32_t step, const Method*);

}  // namespace

void run_parent_step(ParentDriver& parents, capture::SuccessionGuestCapture& guests) {
    if (const std::optional<capture::SuccessionRentalLists> lists = parents.shown_rental_lists()) {
        guests.capture(*lists);
    }
    parents.pump_parents();
}

Object* SelectionPump::card_select_step(Object* succession_step) const {
    const CardSelectContext* context = context_.get();
    if (context == nullptr) return nullptr;
    Object* controller = nullptr;
    if (!host::guard_game_call(host::PUMPS_LOG_PREFIX, GET_VIEW_CONTROLLER_METHOD, [&] {
            controller = reinterpret_cast<GetViewControllerCall>(context->get_view_controller_code)(
                succession_step, context->get_view_controller_method);
        })) {
        return nullptr;
    }
    if (controller == nullptr || il2cpp::object_class(controller) != context->view_controller_class) return nullptr;
    Object* card_step = nullptr;
    if (!host::guard_game_call(host::PUMPS_LOG_PREFIX, GET_STEP_UI_METHOD, [&] {
            card_step = reinterpret_cast<GetStepUiCall>(context->get_step_ui_code)(controller, CARD_SELECT_STEP_VALUE,
                                                                                   context->get_step_ui_method);
        })) {
        return nullptr;
    }
    return card_step;
}

Object* SelectionPump::shown_card_select_step() const {
    Object* succession_step = screen_.current_step();
    return succession_step == nullptr ? nullptr : card_select_step(succession_step);
}

void SelectionPump::run() {
    if (!host::read_flag(flags_.pumps_enabled)) return;
    Object* succession_step = screen_.current_step();
    if (succession_step == nullptr) return;
    if (Object* card_step = card_select_step(succession_step)) trainee_.pump_trainee_card(card_step);
    run_parent_step(parents_, guests_);
}

SelectionPump& selection_pump() {
    static SelectionPump pump(trainee_driver(), parent_driver(), capture::succession_guest_capture(),
                              game::succession_screen(), card_select_context(), host::process_flags());
    return pump;
}

void run_selection_pump() {
    try {
        // A companion registered since the last pump gets what it missed, screen or not.
        capture::veterans_capture().deliver_late_registration();
        game::succession_screen().deliver_late_registration();
        selection_pump().run();
    } catch (...) {
        // The host calls the pump body without arguments; nothing may escape into the game.
    }
}

}  // namespace corvantile::selection
