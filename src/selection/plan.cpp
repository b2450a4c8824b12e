/*
 * Turns the browser's selection payload into a checked SelectionPlan, and parent targets into log
 * text. Reading runs in two stages: the private payload structs first take the JSON as it was
 * sent, then read_selection_plan checks the values and folds the two ways of naming a parent slot
 * into one. The first check that fails ends the reading, and its text is returned instead of a
 * plan. Nothing is kept between calls; the only shared data are the constant name tables.
 */
#include "selection/plan.h"

#include "support/json_record.h"

namespace corvantile::selection {
namespace {

// Each list holds the same keys that the matching read function below asks for, so a key added to
// one has to be added to the other.
constexpr std::string_view SELECTION_PAYLOAD_MEMBERS[] = {"revision", "trainee", "parents"};
constexpr std::string_view TRAINEE_PAYLOAD_MEMBERS[] = {"card_id", "base_chara_id"};
constexpr std::string_view PARENTS_PAYLOAD_MEMBERS[] = {"a", "b", "a_trained_chara_id", "b_trained_chara_id"};
constexpr std::string_view PARENT_TARGET_MEMBERS[] = {"trained_chara_id", "owner_viewer_id", "source"};
// Indexed by ParentSource.
constexpr std::string_view PARENT_SOURCE_WIRE_NAMES[] = {"owned", "rental", "event_rental"};
// Same order as the wire names, because both tables are indexed by the enum's number: 2 gives
// EventRental here and event_rental there.
constexpr std::string_view PARENT_SOURCE_LOG_NAMES[] = {"Owned", "Rental", "EventRental"};

struct TraineePayload {
    std::int32_t card_id = 0;
    std::int32_t base_chara_id = 0;
};

// A slot can arrive as an object or as a bare id. Both forms stay apart here so that
// read_selection_plan can still see when one slot used both.
struct ParentsPayload {
    std::optional<ParentTarget> a;
    std::optional<ParentTarget> b;
    std::optional<std::int32_t> a_trained_chara_id;
    std::optional<std::int32_t> b_trained_chara_id;
};

// The given flags keep a key that was sent as null apart from one that was left out: "trainee":
// null sets trainee_given and leaves trainee empty.
struct SelectionPayload {
    std::uint64_t revision = 0;
    bool trainee_given = false;
    std::optional<TraineePayload> trainee;
    bool parents_given = false;
    std::optional<ParentsPayload> parents;
};

Result<ParentSource> read_parent_source(const nlohmann::json& value) {
    Result<std::size_t> index = read_variant(value, "ParentSource", PARENT_SOURCE_WIRE_NAMES);
    if (!index) return fail(index.error());
    // The cast holds because the wire names stand in enum order: "rental" is found at index 1,
    // which is ParentSource::Rental.
    return static_cast<ParentSource>(*index);
}

Result<ParentTarget> read_parent_target(const nlohmann::json& value) {
    RecordReader record(value, "ParentTarget", PARENT_TARGET_MEMBERS);
    ParentTarget target;
    target.trained_chara_id = record.required("trained_chara_id", read_i32);
    // The owner may be missing at this stage whatever the source is; has_valid_identities later
    // demands it for borrowed parents.
    target.owner_viewer_id = record.optional("owner_viewer_id", read_i64);
    target.source = record.required("source", read_parent_source);
    // The reads above are not checked one by one. The reader is asked once, before the target is
    // handed out.
    if (record.failed()) return fail(record.error());
    return target;
}

Result<TraineePayload> read_trainee_payload(const nlohmann::json& value) {
    RecordReader record(value, "TraineePayload", TRAINEE_PAYLOAD_MEMBERS);
    TraineePayload trainee;
    trainee.card_id = record.required("card_id", read_i32);
    trainee.base_chara_id = record.required("base_chara_id", read_i32);
    if (record.failed()) return fail(record.error());
    return trainee;
}

Result<ParentsPayload> read_parents_payload(const nlohmann::json& value) {
    RecordReader record(value, "ParentsPayload", PARENTS_PAYLOAD_MEMBERS);
    ParentsPayload parents;
    parents.a = record.optional("a", read_parent_target);
    parents.b = record.optional("b", read_parent_target);
    parents.a_trained_chara_id = record.optional("a_trained_chara_id", read_i32);
    parents.b_trained_chara_id = record.optional("b_trained_chara_id", read_i32);
    if (record.failed()) return fail(record.error());
    return parents;
}

Result<SelectionPayload> read_selection_payload(const nlohmann::json& value) {
    RecordReader record(value, "SelectionPayload", SELECTION_PAYLOAD_MEMBERS);
    SelectionPayload payload;
    payload.revision = record.required("revision", read_u64);
    payload.trainee_given = record.given("trainee");
    payload.trainee = record.optional("trainee", read_trainee_payload);
    payload.parents_given = record.given("parents");
    payload.parents = record.optional("parents", read_parents_payload);
    if (record.failed()) return fail(record.error());
    return payload;
}

// An owned target is found by its id alone; an owner the browser sent with it is dropped here, so
// that no later comparison with what the screen shows (which has no owner for it) can fail on it.
std::optional<ParentTarget> normalize_slot(const std::optional<ParentTarget>& object_form,
                                           const std::optional<std::int32_t>& legacy_id) {
    if (object_form) {
        ParentTarget target = *object_form;
        if (target.source == ParentSource::Owned) target.owner_viewer_id.reset();
        return target;
    }
    // A bare id carries no source and counts as owned: 7 becomes the target logged as
    // 7/owner=none/Owned.
    if (legacy_id) return ParentTarget{*legacy_id, std::nullopt, ParentSource::Owned};
    return std::nullopt;
}

}  // namespace

std::string_view parent_source_wire_name(ParentSource source) {
    return PARENT_SOURCE_WIRE_NAMES[static_cast<std::size_t>(source)];
}

std::string_view parent_source_log_name(ParentSource source) {
    return PARENT_SOURCE_LOG_NAMES[static_cast<std::size_t>(source)];
}

Result<SelectionPlan> read_selection_plan(const nlohmann::json& payload) {
    Result<SelectionPayload> read = read_selection_payload(payload);
    if (!read) return fail(read.error());
    const SelectionPayload& wire = *read;

    if (wire.revision == 0) return fail(std::string(REVISION_MUST_BE_POSITIVE));

    SelectionPlan plan;
    plan.revision = wire.revision;
    plan.trainee_given = wire.trainee_given;
    if (wire.trainee) {
        const TraineePayload& trainee = *wire.trainee;
        if (trainee.base_chara_id <= 0) return fail(std::string(BASE_CHARA_ID_MUST_BE_POSITIVE));
        if (trainee.card_id <= 0) return fail(std::string(CARD_ID_MUST_BE_POSITIVE));
        // Integer division drops the last two digits of the card id: 100101 / 100 is 1001, so only
        // base 1001 fits. The sign checks come first, since card 50 with base 0 would otherwise
        // match.
        if (trainee.card_id / 100 != trainee.base_chara_id) return fail(std::string(CARD_ID_MUST_MATCH_BASE));
        // The revision is part of the target's equality, so the same card under a new revision
        // compares as different.
        plan.trainee = TraineeTarget{wire.revision, trainee.base_chara_id, trainee.card_id};
    }

    plan.parents_given = wire.parents_given;
    if (wire.parents) {
        const ParentsPayload& parents = *wire.parents;
        // This has to run before normalize_slot, which would quietly prefer the object and drop
        // the id. Using one form for a and the other for b is allowed.
        if ((parents.a && parents.a_trained_chara_id) || (parents.b && parents.b_trained_chara_id)) {
            return fail(std::string(PARENT_SLOT_IN_BOTH_FORMS));
        }
        ParentSelection selection{normalize_slot(parents.a, parents.a_trained_chara_id),
                                  normalize_slot(parents.b, parents.b_trained_chara_id)};
        // Two empty slots pass, so an empty parents object still sets plan.parents.
        if (!has_valid_identities(selection)) {
            return fail(std::string(PARENT_IDENTITY_INVALID));
        }
        plan.parents = selection;
    }
    return plan;
}

bool has_valid_identities(const ParentSelection& selection) {
    const auto valid = [](const std::optional<ParentTarget>& slot) {
        if (!slot) return true;
        if (slot->trained_chara_id < 1) return false;
        if (slot->source == ParentSource::Owned) return true;
        // A borrowed parent needs its owner as well: id 12 from Rental without an owner, or with
        // owner 0, is refused.
        return slot->owner_viewer_id.has_value() && *slot->owner_viewer_id >= 1;
    };
    return valid(selection.parent_a) && valid(selection.parent_b);
}

bool needs_rental(const SelectionPlan& plan) {
    if (!plan.parents) return false;
    const auto is_rental = [](const std::optional<ParentTarget>& slot) {
        return slot && slot->source == ParentSource::Rental;
    };
    return is_rental(plan.parents->parent_a) || is_rental(plan.parents->parent_b);
}

std::string format_parent_target(const std::optional<ParentTarget>& slot) {
    if (!slot) return "empty";
    const std::string owner = slot->owner_viewer_id ? std::to_string(*slot->owner_viewer_id) : "none";
    return std::to_string(slot->trained_chara_id) + "/owner=" + owner + "/" +
           std::string(parent_source_log_name(slot->source));
}

std::string format_parent_slots(const ParentSelection& selection) {
    return "a=" + format_parent_target(selection.parent_a) + "; b=" + format_parent_target(selection.parent_b);
}

std::string format_parent_targets(const std::optional<ParentSelection>& parents) {
    // No selection at all reads differently from one with two empty slots, which gives
    // "parents=true; a=empty; b=empty".
    if (!parents) return "parents=false";
    return "parents=true; " + format_parent_slots(*parents);
}

}  // namespace corvantile::selection
