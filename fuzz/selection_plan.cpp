// Parses arbitrary text as JSON and reads it as a "selection.plan" payload: no input may crash, a
// parse fault and a refusal are one line each, and an accepted plan always satisfies the checks the
// coordinator relies on.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selection/plan.h"
#include "support/json_record.h"
#include "testkit/one_line.h"

using namespace corvantile;
using namespace corvantile::selection;

namespace {

void check_slot(const std::optional<ParentTarget>& slot) {
    if (!slot) return;
    if (slot->trained_chara_id < 1) __builtin_trap();
    const bool borrowed = slot->source != ParentSource::Owned;
    if (borrowed && (!slot->owner_viewer_id || *slot->owner_viewer_id < 1)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<nlohmann::json> value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) {
        if (value.error().empty() || !testkit::is_one_line(value.error())) __builtin_trap();
        return 0;
    }
    // The router's own two checks come first; the reader is never handed anything else.
    if (!value->is_object() || (!value->contains("trainee") && !value->contains("parents"))) return 0;

    const Result<SelectionPlan> plan = read_selection_plan(*value);
    if (!plan) {
        if (plan.error().empty() || !testkit::is_one_line(plan.error())) __builtin_trap();
        return 0;
    }
    if (plan->revision < 1) __builtin_trap();
    if (plan->trainee_given != value->contains("trainee") || plan->parents_given != value->contains("parents")) {
        __builtin_trap();
    }
    if (plan->trainee) {
        const TraineeTarget& trainee = *plan->trainee;
        if (!plan->trainee_given || trainee.revision != plan->revision || trainee.base_chara_id < 1 ||
            trainee.card_id < 1 || trainee.card_id / 100 != trainee.base_chara_id) {
            __builtin_trap();
        }
    }
    if (plan->parents) {
        if (!plan->parents_given || !has_valid_identities(*plan->parents)) __builtin_trap();
        check_slot(plan->parents->parent_a);
        check_slot(plan->parents->parent_b);
    }
    if (format_parent_targets(plan->parents).empty()) __builtin_trap();
    return 0;
}
