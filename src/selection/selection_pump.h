#pragma once
// The pump body: on the game's main thread, from the shown succession step to the card select step
// for the trainee step, then the parent step, which the card select driver runs too.

#include "capture/succession_guests.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "il2cpp/api.h"
#include "selection/card_select_context.h"
#include "selection/parent_driver.h"
#include "selection/trainee_driver.h"

namespace corvantile::selection {

// The parent step of every pump: the succession screen's guest capture, then the parents driver.
void run_parent_step(ParentDriver& parents, capture::SuccessionGuestCapture& guests);

// The pump body: from the shown succession step to the card select step, then the parent step.
class SelectionPump {
public:
    SelectionPump(TraineeDriver& trainee, ParentDriver& parents, capture::SuccessionGuestCapture& guests,
                  const game::SuccessionScreen& screen, const CardSelectContextRecord& context,
                  const host::ProcessFlags& flags)
        : trainee_(trainee), parents_(parents), guests_(guests), screen_(screen), context_(context), flags_(flags) {}

    void run();
    // The card select step of the succession screen shown now, or null (main thread).
    il2cpp::Object* shown_card_select_step() const;

private:
    il2cpp::Object* card_select_step(il2cpp::Object* succession_step) const;

    TraineeDriver& trainee_;
    ParentDriver& parents_;
    capture::SuccessionGuestCapture& guests_;
    const game::SuccessionScreen& screen_;
    const CardSelectContextRecord& context_;
    const host::ProcessFlags& flags_;
};

SelectionPump& selection_pump();

// The pump body handed to the game layer by start-up; runs on the game's main thread.
void run_selection_pump();

}  // namespace corvantile::selection
