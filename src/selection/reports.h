#pragma once
// What the selection coordinator tells the browser: the subjects of its reports, the report states
// and reasons, and the payloads of "selection.status", "selection.observed" and "selection.screen".
// The bridge wraps each payload in the protocol envelope and sends it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "selection/plan.h"

namespace corvantile::selection {

// Capability names, as offered in "hello" and listed in a capability refusal.
inline constexpr std::string_view TRAINEE_CAPABILITY = "selection.trainee.v1";
inline constexpr std::string_view PARENTS_CAPABILITY = "selection.parents.v1";
inline constexpr std::string_view RENTAL_CAPABILITY = "selection.parents.rental.v1";

enum class ReportState { Selected, NotOwned, Error, Cleared };
// "selected", "not_owned", "error", "cleared"
std::string_view report_state_text(ReportState state);

// Reasons raised by the revision decision and the admission rules; the drivers add their own.
inline constexpr std::string_view REASON_STALE_REVISION = "stale_revision";
inline constexpr std::string_view REASON_REVISION_CONFLICT = "revision_conflict";
inline constexpr std::string_view REASON_SUPERSEDED = "superseded_by_newer_revision";
inline constexpr std::string_view REASON_EVENT_RENTAL_DISABLED = "event_rental_parent_selection_disabled";

// A withdrawal of the trainee request at a revision.
struct TraineeClear {
    std::uint64_t revision = 0;
    bool operator==(const TraineeClear&) const = default;
};

// What a trainee report is about: a target, or a withdrawal.
using TraineeSubject = std::variant<TraineeTarget, TraineeClear>;

// A parents instruction: the wanted selection under a plan's revision (both slots empty withdraws).
struct ParentRequest {
    std::uint64_t revision = 0;
    ParentSelection selection;
    bool operator==(const ParentRequest&) const = default;
};

// An empty reason leaves the "reason" member out.
nlohmann::json trainee_status_payload(const TraineeSubject& subject, ReportState state, std::string_view reason);
nlohmann::json parents_status_payload(const ParentRequest& request, ReportState state, std::string_view reason);

// {"trained_chara_id":..,"owner_viewer_id":.. or null,"source":"owned"|"rental"|"event_rental"}, or null.
nlohmann::json parent_object(const std::optional<ParentTarget>& slot);

// The capability gate's verdict on a plan: which parts are refused.
struct RefusedCapabilities {
    bool trainee = false;
    bool parents = false;
    bool rental = false;
};

// The "selection.status" payload with state "incompatible" and reason "capability_unavailable". The
// bridge sends it at once; it is not queued or logged and changes no state.
nlohmann::json capability_refusal_payload(const SelectionPlan& plan, RefusedCapabilities refused);

// What the drivers last saw in the game.
struct ObservedTrainee {
    std::int32_t base_chara_id = 0;
    std::int32_t card_id = 0;
    std::vector<std::int32_t> owned_card_ids;  // ascending, unique, all positive
    bool operator==(const ObservedTrainee&) const = default;
};

using ObservedParents = ParentSelection;

struct ObservedSnapshot {
    std::optional<ObservedTrainee> trainee;
    std::optional<ObservedParents> parents;
    std::uint64_t sequence = 0;  // 0 until the first observation
};

nlohmann::json observed_payload(const ObservedSnapshot& observed);
nlohmann::json screen_payload(bool active);

}  // namespace corvantile::selection
