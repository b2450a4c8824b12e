#pragma once
// The browser's selection plan: the "selection.plan" payload read strictly and checked into a
// SelectionPlan, and the one-line rendering of parent targets used in log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace corvantile::selection {

// Where a parent comes from; the values are the wire byte of the record.
enum class ParentSource : std::uint8_t { Owned = 0, Rental = 1, EventRental = 2 };

// "owned", "rental", "event_rental": the names in payloads.
std::string_view parent_source_wire_name(ParentSource source);
// "Owned", "Rental", "EventRental": the names in log lines.
std::string_view parent_source_log_name(ParentSource source);

struct ParentTarget {
    std::int32_t trained_chara_id = 0;
    std::optional<std::int64_t> owner_viewer_id;
    ParentSource source = ParentSource::Owned;

    bool operator==(const ParentTarget&) const = default;
};

// Two slots, each empty or filled. Equal selections have equal slots: both empty, or both with the
// same id, source and owner (both absent or both the same).
struct ParentSelection {
    std::optional<ParentTarget> parent_a;
    std::optional<ParentTarget> parent_b;

    bool has_filled_slot() const { return parent_a.has_value() || parent_b.has_value(); }
    bool operator==(const ParentSelection&) const = default;
};

struct TraineeTarget {
    std::uint64_t revision = 0;
    std::int32_t base_chara_id = 0;
    std::int32_t card_id = 0;

    bool operator==(const TraineeTarget&) const = default;
};

struct SelectionPlan {
    std::uint64_t revision = 0;  // at least 1
    bool trainee_given = false;  // the payload had "trainee", whatever its value
    std::optional<TraineeTarget> trainee;  // set when "trainee" held an object
    bool parents_given = false;  // the payload had "parents", whatever its value
    std::optional<ParentSelection> parents;  // set when "parents" held an object

    bool operator==(const SelectionPlan&) const = default;
};

// Refusal texts of the plan checks, in the order they are checked (after the structural reading,
// whose texts come from the record reader).
inline constexpr std::string_view REVISION_MUST_BE_POSITIVE = "revision must be positive";
inline constexpr std::string_view BASE_CHARA_ID_MUST_BE_POSITIVE = "base_chara_id must be positive";
inline constexpr std::string_view CARD_ID_MUST_BE_POSITIVE = "card_id must be positive";
inline constexpr std::string_view CARD_ID_MUST_MATCH_BASE = "card_id must match base_chara_id";
inline constexpr std::string_view PARENT_SLOT_IN_BOTH_FORMS = "parent slot cannot use both object and legacy id forms";
inline constexpr std::string_view PARENT_IDENTITY_INVALID =
    "parent identity must have a positive trained_chara_id and guest owner_viewer_id";

// Reads the payload object of a "selection.plan" message (already known to be an object with
// "trainee" or "parents") and checks it; the failure is the refusal text for the browser.
Result<SelectionPlan> read_selection_plan(const nlohmann::json& payload);

// Every filled slot has a positive trained_chara_id and, when borrowed (Rental or EventRental), a
// positive owner_viewer_id; an owned slot's owner is not looked at.
bool has_valid_identities(const ParentSelection& selection);

// True when a filled parent slot has the source Rental (EventRental does not count).
bool needs_rental(const SelectionPlan& plan);

// One-line renderings for logs:
//   format_parent_target   "7/owner=none/Owned", "12/owner=900123/Rental" or "empty"
//   format_parent_slots    "a=7/owner=none/Owned; b=empty"
//   format_parent_targets  "parents=true; a=7/owner=none/Owned; b=empty", or "parents=false"
std::string format_parent_target(const std::optional<ParentTarget>& slot);
std::string format_parent_slots(const ParentSelection& selection);
std::string format_parent_targets(const std::optional<ParentSelection>& parents);

}  // namespace corvantile::selection
