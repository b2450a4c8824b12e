#pragma once
// What the pump body needs to reach the card select step from the succession step: resolved once by
// start-up, read by the pump body on the game's main thread.

#include <atomic>

#include "il2cpp/api.h"
#include "support/result.h"

namespace corvantile::selection {

struct CardSelectContext {
    il2cpp::Class* view_controller_class = nullptr;    // Gallop.SingleModeStartViewController
    void* get_view_controller_code = nullptr;          // Gallop.SingleModeStartStepBase.get_ViewController()
    const il2cpp::Method* get_view_controller_method = nullptr;
    void* get_step_ui_code = nullptr;                  // Gallop.SingleModeStartViewController.GetStepUI(Step)
    const il2cpp::Method* get_step_ui_method = nullptr;
};

class CardSelectContextRecord {
public:
    void store(const CardSelectContext& context);
    // Null until start-up has resolved the context.
    const CardSelectContext* get() const { return complete_.load(std::memory_order_acquire) ? &context_ : nullptr; }

private:
    CardSelectContext context_;
    std::atomic<bool> complete_{false};
};

CardSelectContextRecord& card_select_context();

// Finds the view controller class and both methods, checks their signatures and stores the context
// in `record`; the failure names the class or method that did not pass.
Status resolve_card_select_context(CardSelectContextRecord& record);
inline Status resolve_card_select_context() { return resolve_card_select_context(card_select_context()); }

}  // namespace corvantile::selection
