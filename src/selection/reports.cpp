#include "selection/reports.h"

namespace corvantile::selection {
namespace {

using Json = nlohmann::json;

constexpr std::string_view TRAINEE_TARGET = "trainee";
constexpr std::string_view PARENTS_TARGET = "parents";
constexpr std::string_view STATE_INCOMPATIBLE = "incompatible";
constexpr std::string_view REASON_CAPABILITY_UNAVAILABLE = "capability_unavailable";

// An empty slot gives an explicit null, so the key that holds it stays present. Both arms are
// spelled as Json because the conditional needs one common type for a number and a null.
Json slot_id(const std::optional<ParentTarget>& slot) {
    return slot ? Json(slot->trained_chara_id) : Json(nullptr);
}

// {"a","b","a_trained_chara_id","b_trained_chara_id"}: the parents of a refusal or an observation.
Json parents_with_ids(const ParentSelection& selection) {
    return Json{{"a", parent_object(selection.parent_a)},
                {"b", parent_object(selection.parent_b)},
                {"a_trained_chara_id", slot_id(selection.parent_a)},
                {"b_trained_chara_id", slot_id(selection.parent_b)}};
}

void add_reason(Json& payload, std::string_view reason) {
    if (!reason.empty()) payload["reason"] = reason;
}

}  // namespace

std::string_view report_state_text(ReportState state) {
    switch (state) {
        case ReportState::Selected: return "selected";
        case ReportState::NotOwned: return "not_owned";
        case ReportState::Error: return "error";
        // Leaving the switch here lets the last return serve Cleared and also a value outside the
        // enumerators. Without a default label, a compiler can still warn when a new enumerator is
        // not handled.
        case ReportState::Cleared: break;
    }
    return "cleared";
}

nlohmann::json trainee_status_payload(const TraineeSubject& subject, ReportState state, std::string_view reason) {
    Json payload{{"target", TRAINEE_TARGET}, {"state", report_state_text(state)}};
    // Both arms write the same three keys, so a reader can rely on them for either kind of
    // subject. A withdrawal at revision 5 gives revision 5 with null for base_chara_id and
    // card_id.
    if (const auto* target = std::get_if<TraineeTarget>(&subject)) {
        payload["revision"] = target->revision;
        payload["base_chara_id"] = target->base_chara_id;
        payload["card_id"] = target->card_id;
    } else {
        payload["revision"] = std::get<TraineeClear>(subject).revision;
        payload["base_chara_id"] = nullptr;
        payload["card_id"] = nullptr;
    }
    add_reason(payload, reason);
    return payload;
}

nlohmann::json parents_status_payload(const ParentRequest& request, ReportState state, std::string_view reason) {
    const ParentSelection& selection = request.selection;
    // The slot ids appear twice, flat and inside "parents". With slot a holding 7 and slot b
    // empty, parent_a_trained_chara_id is 7, parent_b_trained_chara_id is null, "a" is an object
    // and "b" is null.
    Json payload{{"revision", request.revision},
                 {"target", PARENTS_TARGET},
                 {"state", report_state_text(state)},
                 {"parent_a_trained_chara_id", slot_id(selection.parent_a)},
                 {"parent_b_trained_chara_id", slot_id(selection.parent_b)},
                 {"parents", Json{{"a", parent_object(selection.parent_a)}, {"b", parent_object(selection.parent_b)}}}};
    add_reason(payload, reason);
    return payload;
}

nlohmann::json parent_object(const std::optional<ParentTarget>& slot) {
    if (!slot) return nullptr;
    return Json{{"trained_chara_id", slot->trained_chara_id},
                {"owner_viewer_id", slot->owner_viewer_id ? Json(*slot->owner_viewer_id) : Json(nullptr)},
                {"source", parent_source_wire_name(slot->source)}};
}

nlohmann::json capability_refusal_payload(const SelectionPlan& plan, RefusedCapabilities refused) {
    // Created as an array up front, because a default Json is null and would be sent as null
    // instead of [] if no flag were set. Refusing parents and rental lists those two names, in
    // that order.
    Json capabilities = Json::array();
    if (refused.trainee) capabilities.push_back(TRAINEE_CAPABILITY);
    if (refused.parents) capabilities.push_back(PARENTS_CAPABILITY);
    if (refused.rental) capabilities.push_back(RENTAL_CAPABILITY);
    // The plan's parts are echoed whether or not they were the refused ones. A plan without
    // parents gives null here, while one with two empty slots gives an object whose members are
    // null.
    return Json{{"revision", plan.revision},
                {"state", STATE_INCOMPATIBLE},
                {"base_chara_id", plan.trainee ? Json(plan.trainee->base_chara_id) : Json(nullptr)},
                {"card_id", plan.trainee ? Json(plan.trainee->card_id) : Json(nullptr)},
                {"parents", plan.parents ? parents_with_ids(*plan.parents) : Json(nullptr)},
                {"reason", REASON_CAPABILITY_UNAVAILABLE},
                {"unavailable_capabilities", std::move(capabilities)}};
}

nlohmann::json observed_payload(const ObservedSnapshot& observed) {
    // The observation counter travels under the key "revision"; it is not the revision of a
    // request. A part not yet observed leaves its keys out, unlike the nulls of a refusal.
    Json payload{{"revision", observed.sequence}};
    if (observed.trainee) {
        payload["trainee"] = Json{{"base_chara_id", observed.trainee->base_chara_id},
                                  {"card_id", observed.trainee->card_id}};
        payload["owned_trainee_card_ids"] = observed.trainee->owned_card_ids;
    }
    if (observed.parents) payload["parents"] = parents_with_ids(*observed.parents);
    return payload;
}

nlohmann::json screen_payload(bool active) { return Json{{"active", active}}; }

}  // namespace corvantile::selection
