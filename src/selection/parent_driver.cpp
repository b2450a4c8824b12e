#include "selection/parent_driver.h"

#include <algorithm>
#include <array>

#include "host/game_calls.h"
#include "host/host_api.h"
#include "il2cpp/exports.h"
#include "il2cpp/type_names.h"
#include "selection/managed_fields.h"
#include "selection/resolver_install.h"
#include "support/text.h"

namespace corvantile::selection {
namespace {

using il2cpp::Array;
using il2cpp::Class;
using il2cpp::Method;
using il2cpp::Object;

constexpr std::string_view PARENT_RESOLVER_PREFIX = "corvantile-succession: ";
constexpr std::string_view REQUIRED_CLASS_MISSING = "required class missing";
constexpr std::string_view IMPLAUSIBLE_LAYOUT = "implausible field layout";
constexpr std::string_view UNEXPECTED_DECIDE_SIGNATURE = "unexpected resolved OnDecideSuccession signature: ";
constexpr std::string_view UNEXPECTED_GET_SIGNATURE = "unexpected resolved WorkTrainedCharaData.Get signature: ";

constexpr std::string_view STEP_CLASS = "Gallop.SingleModeStartStepSuccessionSelect";
constexpr std::string_view PARTS_CLASS = "Gallop.PartsSingleModeStartSuccessionSelect";
constexpr std::string_view VIEW_CONTROLLER_CLASS = "Gallop.SingleModeStartViewController";
constexpr std::string_view ENTRY_CLASS = "EntryInfo";
constexpr std::string_view WORK_DATA_CLASS = "Gallop.WorkTrainedCharaData";
constexpr std::string_view TRAINED_CHARA_CLASS = "TrainedCharaData";
constexpr std::string_view DECIDE_METHOD = "OnDecideSuccession";
constexpr std::string_view GET_METHOD = "Get";
constexpr std::string_view ID_FIELD = "_id";
constexpr std::string_view OWNER_FIELD = "_ownerViewerId";

constexpr std::string_view SLOT_LOG = "[parent resolver] slot=";
constexpr std::string_view IDENTITY_MISMATCH_LOG = "[parent resolver] identity mismatch: wanted=";
constexpr std::string_view RENTAL_ARRAY_REJECTED_LOG = "[parent resolver] rental array rejected: count=";
constexpr std::string_view RENTAL_FALLBACK_LOG =
    "[parent resolver] EntryInfo rental packet fallback: trained_chara_id=";
constexpr std::string_view RENTAL_MISS_LOG = "[parent resolver] EntryInfo rental miss: owner=";

using DecideSuccessionCall = void (*)(Object* step, bool first_slot, Object* trained_chara, bool flag, const Method*);

std::string with_prefix(std::string_view text) { return std::string(PARENT_RESOLVER_PREFIX) + std::string(text); }

// What the driver takes a field's bytes for: a value read in place, an object reference it
// follows, or a reference to an array of object references it walks.
enum class Followed : std::uint8_t { Value, Reference, ReferenceArray };

// One field of the install, in its order, with the text for a missing field.
struct FieldSpec {
    Class* ParentLayout::*owner;  // the resolved class that declares it
    std::string_view name;
    std::string_view missing;
    std::size_t ParentLayout::*offset;
    Followed followed;
};

constexpr std::string_view NOT_A_REFERENCE_ARRAY = " is not an array of object references";

std::string address_text(const void* address) { return "0x" + hex_lower(reinterpret_cast<std::uintptr_t>(address)); }

// An outcome of this kind says the wanted parent could not be supplied; error() is for a screen or
// game call that did not behave as expected.
ParentOutcome not_owned(std::string_view reason) { return {ReportState::NotOwned, std::string(reason)}; }
ParentOutcome error(std::string_view reason) { return {ReportState::Error, std::string(reason)}; }

// Whether the array's elements are stored in place (so no element is an object reference).
bool holds_values(const Array* array) {
    // Both exports are optional. Without either of them, or without an element class, the answer
    // is false and the callers go on to treat the elements as references.
    const il2cpp::OptionalIl2CppApi& optional = il2cpp::optional_api();
    if (optional.class_get_element_class == nullptr || optional.class_is_valuetype == nullptr) return false;
    Class* array_class = il2cpp::object_class(reinterpret_cast<Object*>(const_cast<Array*>(array)));
    Class* element = array_class != nullptr ? optional.class_get_element_class(array_class) : nullptr;
    return element != nullptr && optional.class_is_valuetype(element);
}

bool contains(const capture::RentalOwnerIndex::Owners& owners, std::int64_t owner) {
    return std::find(owners.begin(), owners.end(), owner) != owners.end();
}

}  // namespace

// ---- ParentResolver ----------------------------------------------------------------------------

std::string ParentResolver::install() {
    return install_resolver_once(install_mutex_, installed_, PARENT_RESOLVER_PREFIX, [this] { return resolve(); });
}

Result<std::string> ParentResolver::resolve() {
    ParentLayout found;
    found.step_class = il2cpp::find_class(STEP_CLASS);
    found.parts_class = il2cpp::find_class(PARTS_CLASS);
    found.entry_class = il2cpp::find_nested_class(il2cpp::find_class(VIEW_CONTROLLER_CLASS), ENTRY_CLASS);
    Class* work_data = il2cpp::find_class(WORK_DATA_CLASS);
    found.trained_chara_class = il2cpp::find_nested_class(work_data, TRAINED_CHARA_CLASS);
    if (found.step_class == nullptr || found.parts_class == nullptr || found.entry_class == nullptr ||
        found.trained_chara_class == nullptr) {
        return fail(with_prefix(REQUIRED_CLASS_MISSING));
    }

    static constexpr std::array<FieldSpec, 10> fields = {{
        {&ParentLayout::step_class, "_partsSuccessionSelect", "_partsSuccessionSelect missing",
         &ParentLayout::parts_offset, Followed::Reference},
        {&ParentLayout::parts_class, "_entryInfo", "parts _entryInfo missing", &ParentLayout::entry_offset,
         Followed::Reference},
        {&ParentLayout::entry_class, "SuccessionTrainedChara_First", "first parent field missing",
         &ParentLayout::first_parent_offset, Followed::Reference},
        {&ParentLayout::entry_class, "SuccessionTrainedChara_Second", "second parent field missing",
         &ParentLayout::second_parent_offset, Followed::Reference},
        {&ParentLayout::entry_class, "RentalUserInfoArray", "rental user array field missing",
         &ParentLayout::rental_users_offset, Followed::ReferenceArray},
        {&ParentLayout::entry_class, "RentalTrainedCharaArray", "rental parent array field missing",
         &ParentLayout::rental_parents_offset, Followed::ReferenceArray},
        {&ParentLayout::entry_class, "EventRentalUserInfoArray", "event rental user array field missing",
         &ParentLayout::event_users_offset, Followed::ReferenceArray},
        {&ParentLayout::entry_class, "EventRentalTrainedCharaArray", "event rental parent array field missing",
         &ParentLayout::event_parents_offset, Followed::ReferenceArray},
        {&ParentLayout::trained_chara_class, ID_FIELD, "trained character _id missing", &ParentLayout::id_offset,
         Followed::Value},
        {&ParentLayout::trained_chara_class, OWNER_FIELD, "trained character _ownerViewerId missing",
         &ParentLayout::owner_offset, Followed::Value},
    }};
    for (const FieldSpec& field : fields) {
        const std::optional<std::size_t> offset = il2cpp::field_offset(found.*field.owner, field.name);
        if (!offset) return fail(with_prefix(field.missing));
        found.*field.offset = *offset;
    }
    // A game update that made one of them a struct would otherwise have its first bytes followed as
    // an address.
    for (const FieldSpec& field : fields) {
        if (field.followed == Followed::Reference && !il2cpp::field_holds_reference(found.*field.owner, field.name)) {
            return fail(with_prefix(std::string(field.name) + std::string(FIELD_NOT_A_REFERENCE)));
        }
        if (field.followed == Followed::ReferenceArray &&
            !il2cpp::field_holds_reference_array(found.*field.owner, field.name)) {
            return fail(with_prefix(std::string(field.name) + std::string(NOT_A_REFERENCE_ARRAY)));
        }
    }

    const bool references_plausible =
        plausible_reference_offset(found.parts_offset) && plausible_reference_offset(found.entry_offset) &&
        plausible_reference_offset(found.first_parent_offset) &&
        plausible_reference_offset(found.second_parent_offset) &&
        plausible_reference_offset(found.rental_users_offset) &&
        plausible_reference_offset(found.rental_parents_offset) &&
        plausible_reference_offset(found.event_users_offset) && plausible_reference_offset(found.event_parents_offset);
    if (!references_plausible || !plausible_reference_offset(found.owner_offset) ||
        !plausible_int32_offset(found.id_offset)) {
        return fail(with_prefix(IMPLAUSIBLE_LAYOUT));
    }

    Result<il2cpp::CompiledMethod> decide = il2cpp::resolve_compiled_method(found.step_class, DECIDE_METHOD, 3);
    if (!decide) return fail(with_prefix(decide.error()));
    Result<il2cpp::CompiledMethod> get = il2cpp::resolve_compiled_method(work_data, GET_METHOD, 2);
    if (!get) return fail(with_prefix(get.error()));
    const std::vector<std::string> decide_types = il2cpp::param_type_names(decide->method);
    if (!il2cpp::matches_decide_succession_signature(decide_types)) {
        return fail(
            with_prefix(std::string(UNEXPECTED_DECIDE_SIGNATURE) + il2cpp::format_type_name_list(decide_types)));
    }
    const std::vector<std::string> get_types = il2cpp::param_type_names(get->method);
    if (!il2cpp::matches_trained_chara_get_signature(get_types)) {
        return fail(with_prefix(std::string(UNEXPECTED_GET_SIGNATURE) + il2cpp::format_type_name_list(get_types)));
    }
    found.decide = *decide;
    found.id_class = il2cpp::field_class(found.trained_chara_class, ID_FIELD);
    found.owner_class = il2cpp::field_class(found.trained_chara_class, OWNER_FIELD);

    layout_ = found;
    lookup_method_.store(*get);
    const auto hex = [](std::size_t offset) { return "0x" + hex_lower(offset); };
    return with_prefix("ready (semantic=OnDecideSuccession, owned+rental, parts=" + hex(found.parts_offset) +
                       ", entry=" + hex(found.entry_offset) + ", parents=" + hex(found.first_parent_offset) + "/" +
                       hex(found.second_parent_offset) + ", rental_users=" + hex(found.rental_users_offset) + "/" +
                       hex(found.event_users_offset) + ", rentals=" + hex(found.rental_parents_offset) + "/" +
                       hex(found.event_parents_offset) + ", id=" + hex(found.id_offset) +
                       ", owner=" + hex(found.owner_offset) + ")");
}

ParentResolver& parent_resolver() {
    // Built on the first call, and C++ makes that initialisation happen once even when threads
    // race for it. The installer and the driver therefore share one resolver.
    static ParentResolver resolver(il2cpp::trained_chara_get_method());
    return resolver;
}

host::StepResult install_parent_resolver() {
    std::string text = parent_resolver().install();
    return host::StepResult::judged(parent_resolver().installed(), std::move(text));
}

// ---- ParentDriver: reading the screen ----------------------------------------------------------

Object* ParentDriver::lookup_owned(std::int32_t trained_chara_id) const {
    Object* found = nullptr;
    // Get and the getters before it are game code; one that raised found nothing.
    host::guard_game_call(host::PUMPS_LOG_PREFIX, "WorkTrainedCharaData.Get", [&] {
        // Assigned inside the guard, so a raised exception leaves the result null and callers
        // handle it like an id that was not found.
        found = il2cpp::lookup_trained_chara(trained_chara_id, resolver_.lookup_method());
    });
    return found;
}

// Follows step, parts and entry, comparing the exact class at each hop before using the next
// offset. An offset is valid just for the class it was resolved on, so reading it from another
// object would yield unrelated memory. A layout without a step class is refused as well.
Result<Object*> ParentDriver::resolve_entry(Object* step) const {
    const ParentLayout& layout = resolver_.layout();
    if (step == nullptr || layout.step_class == nullptr || il2cpp::object_class(step) != layout.step_class) {
        return fail("succession step of another class");
    }
    if (!plausible_reference_offset(layout.parts_offset) || !plausible_reference_offset(layout.entry_offset)) {
        return fail("implausible entry offsets");
    }
    Object* parts = read_reference(step, layout.parts_offset);
    if (parts == nullptr || il2cpp::object_class(parts) != layout.parts_class)
        return fail("succession parts unavailable");
    Object* entry = read_reference(parts, layout.entry_offset);
    if (entry == nullptr || il2cpp::object_class(entry) != layout.entry_class)
        return fail("succession entry unavailable");
    return entry;
}

Result<std::int64_t> ParentDriver::read_wrapped(Object* trained_chara, std::size_t offset, Class* wrapper,
                                                il2cpp::ObscuredKind kind) const {
    const il2cpp::ObscuredDecoder* decoder =
        wrapper != nullptr ? decoders_.decoder(wrapper, il2cpp::api_tables()) : nullptr;
    if (decoder == nullptr || decoder->kind() != kind) return fail("not a protected value of the expected kind");
    const std::optional<il2cpp::ClearValue> clear = decoder->decode(field_address(trained_chara, offset));
    if (!clear) return fail("protected value unreadable");
    return clear->integer;
}

Result<std::int32_t> ParentDriver::read_id(Object* trained_chara) const {
    const ParentLayout& layout = resolver_.layout();
    if (!plausible_int32_offset(layout.id_offset)) return fail("implausible _id offset");
    Result<std::int64_t> id = read_wrapped(trained_chara, layout.id_offset, layout.id_class, il2cpp::ObscuredKind::Int);
    if (!id) return fail(id.error());
    return static_cast<std::int32_t>(*id);
}

Result<std::int64_t> ParentDriver::read_owner(Object* trained_chara) const {
    const ParentLayout& layout = resolver_.layout();
    if (!plausible_reference_offset(layout.owner_offset)) return fail("implausible _ownerViewerId offset");
    Result<std::int64_t> owner =
        read_wrapped(trained_chara, layout.owner_offset, layout.owner_class, il2cpp::ObscuredKind::Long);
    if (!owner) return fail(owner.error());
    if (*owner < 0) return fail("negative owner viewer id");
    return owner;
}

// Compares object addresses, not ids, because different lists can hold different objects with
// equal ids. A missing or empty array and an array of values simply do not hold the object. A bad
// offset or length is a failure, so that the caller does not mistake it for absence and try the
// next source.
Result<bool> ParentDriver::array_holds(Object* entry, std::size_t array_offset, Object* trained_chara) const {
    if (!plausible_reference_offset(array_offset)) return fail("implausible array offset");
    const auto* array = read_reference<Array>(entry, array_offset);
    if (array == nullptr) return false;
    const std::uintptr_t length = array_length(array);
    // The length is checked before any element is read: 4096 elements are accepted, 4097 are
    // refused.
    if (length > MAX_DRIVER_ELEMENTS) return fail("array too long");
    if (holds_values(array)) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (reference_element(array, i) == trained_chara) return true;
    }
    return false;
}

// Names an object by where it is found, trying owned, rental and event rental in that order. If id
// 7 exists both as an owned character and as a rental, the owned lookup returns a different object
// from the rental one, so the rental is still recognised as such.
Result<ParentTarget> ParentDriver::identify_parent(Object* entry, Object* trained_chara) const {
    const ParentLayout& layout = resolver_.layout();
    if (trained_chara == nullptr || il2cpp::object_class(trained_chara) != layout.trained_chara_class) {
        return fail("not a trained character");
    }
    Result<std::int32_t> id = read_id(trained_chara);
    if (!id) return fail(id.error());
    if (*id < 1) return fail("trained character without an id");

    if (lookup_owned(*id) == trained_chara) {
        return ParentTarget{*id, std::nullopt, ParentSource::Owned};
    }

    Result<bool> rental = array_holds(entry, layout.rental_parents_offset, trained_chara);
    if (!rental) return fail(rental.error());
    if (*rental) {
        Result<std::int64_t> read = read_owner(trained_chara);
        if (!read) return fail(read.error());
        std::optional<std::int64_t> owner;
        // The owner index takes precedence over the object's own field. With known owners 11 and
        // 22, a field of 22 gives 22, and a field of 0 stays undecided. With 11 as the sole known
        // owner, a field of 0 or 33 gives 11. With no index entry for the id, a positive field is
        // taken as it is.
        if (const std::optional<capture::RentalOwnerIndex::Owners> seen = rental_owners_.owners_of(*id)) {
            if (*read > 0 && contains(*seen, *read)) {
                owner = *read;
            } else if (seen->size() == 1) {
                owner = seen->front();
            }
        } else if (*read > 0) {
            owner = *read;
        }
        // An undecided owner is a failure, which also makes read_current_parents() fail as a whole
        // instead of reporting a rental that no request could be compared with.
        if (!owner) return fail("rental owner unknown");
        return ParentTarget{*id, owner, ParentSource::Rental};
    }

    Result<bool> event_rental = array_holds(entry, layout.event_parents_offset, trained_chara);
    if (!event_rental) return fail(event_rental.error());
    if (*event_rental) {
        // Unlike a rental, an event rental is still identified when its owner is unknown; the
        // owner is then left empty.
        Result<std::int64_t> read = read_owner(trained_chara);
        if (!read) return fail(read.error());
        const std::optional<std::int64_t> owner = *read > 0 ? std::optional(*read) : std::nullopt;
        return ParentTarget{*id, owner, ParentSource::EventRental};
    }

    // The object is in neither array and is not what the owned lookup returned. A positive owner
    // id classes it as an event rental, and zero classes it as owned.
    Result<std::int64_t> owner = read_owner(trained_chara);
    if (!owner) return fail(owner.error());
    if (*owner > 0) return ParentTarget{*id, *owner, ParentSource::EventRental};
    return ParentTarget{*id, std::nullopt, ParentSource::Owned};
}

// An empty slot stays nullopt and is no failure. If one filled slot cannot be identified, the
// result for both is discarded, so callers never see half a reading.
Result<ObservedParents> ParentDriver::read_current_parents(Object* step) const {
    Result<Object*> entry = resolve_entry(step);
    if (!entry) return fail(entry.error());
    const ParentLayout& layout = resolver_.layout();
    ObservedParents parents;
    // Pairs each slot's offset with the result member it fills, so both parents go through the
    // same checks.
    for (auto [offset, slot] : {std::pair{layout.first_parent_offset, &parents.parent_a},
                                std::pair{layout.second_parent_offset, &parents.parent_b}}) {
        if (!plausible_reference_offset(offset)) return fail("implausible parent slot offset");
        Object* trained_chara = read_reference(*entry, offset);
        if (trained_chara == nullptr) continue;
        Result<ParentTarget> identity = identify_parent(*entry, trained_chara);
        if (!identity) return fail(identity.error());
        *slot = *identity;
    }
    return parents;
}

// ---- ParentDriver: choosing parents ------------------------------------------------------------

Object* ParentDriver::find_rental(Object* entry, std::int32_t trained_chara_id, std::int64_t owner) const {
    // Searches in two stages: an element whose own owner field matches is returned at once,
    // otherwise a lone element with the right id may be accepted on the word of the owner index.
    // Null covers every failure and becomes a NotOwned outcome in apply_slot().
    const ParentLayout& layout = resolver_.layout();
    if (!plausible_reference_offset(layout.rental_parents_offset)) return nullptr;
    const auto* array = read_reference<Array>(entry, layout.rental_parents_offset);
    if (array == nullptr) return nullptr;
    const std::uintptr_t length = array_length(array);
    if (length > MAX_DRIVER_ELEMENTS) {
        host::log_line(std::string(RENTAL_ARRAY_REJECTED_LOG) + std::to_string(length));
        return nullptr;
    }

    struct Candidate {
        Object* trained_chara;
        std::int64_t owner;
    };
    std::vector<Candidate> candidates;
    if (!holds_values(array)) {
        for (std::size_t i = 0; i < length; ++i) {
            Object* element = reference_element(array, i);
            // Empty places and objects of other classes are skipped before their fields are read,
            // because the id and owner offsets hold just for this class.
            if (element == nullptr || il2cpp::object_class(element) != layout.trained_chara_class) continue;
            const Result<std::int32_t> id = read_id(element);
            if (!id || *id != trained_chara_id) continue;
            const Result<std::int64_t> read = read_owner(element);
            // An unreadable owner counts as 0 here, so the element stays available as a candidate
            // for the fallback.
            const std::int64_t element_owner = read && *read > 0 ? *read : 0;
            if (element_owner == owner) return element;
            candidates.push_back({element, element_owner});
        }
    }

    // Example: id 7 of owner 22 is wanted, the array has one element with id 7 and owner field 0,
    // and the index lists 22 for id 7, so that element is returned. With two such elements nothing
    // tells them apart and the search misses. apply_slot() still identifies the returned object,
    // so a field of 11 with both 11 and 22 listed ends there as a mismatch.
    if (candidates.size() == 1) {
        const std::optional<capture::RentalOwnerIndex::Owners> seen = rental_owners_.owners_of(trained_chara_id);
        if (seen && contains(*seen, owner)) {
            host::log_line(std::string(RENTAL_FALLBACK_LOG) + std::to_string(trained_chara_id) + "; packet_owner=" +
                           std::to_string(owner) + "; managed_owner=" + std::to_string(candidates[0].owner));
            return candidates[0].trained_chara;
        }
    }
    // Lists the owner fields of the elements that had the right id, so the log tells a wrong owner
    // from an absent character. The closing bracket is part of the message below.
    std::string owners = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i != 0) owners += ",";
        owners += std::to_string(candidates[i].owner);
    }
    host::log_line(std::string(RENTAL_MISS_LOG) + std::to_string(owner) +
                   "; trained_chara_id=" + std::to_string(trained_chara_id) + "; candidate_owners=" + owners +
                   "]; array=" + std::to_string(length));
    return nullptr;
}

ParentDriver::SlotChoice ParentDriver::choose_slot(Object* entry, char letter,
                                                  const std::optional<ParentTarget>& wanted,
                                                  const std::optional<ParentTarget>& current) const {
    if (!wanted || wanted == current) return {};
    const bool first_slot = letter == 'A';
    host::log_line(std::string(SLOT_LOG) + letter + "; wanted=" + format_parent_target(wanted) +
                   "; current=" + format_parent_target(current));

    Object* trained_chara = nullptr;
    switch (wanted->source) {
        case ParentSource::Owned:
            trained_chara = lookup_owned(wanted->trained_chara_id);
            break;
        case ParentSource::EventRental:
            return {.ended = not_owned(REASON_EVENT_RENTAL_DISABLED)};
        case ParentSource::Rental:
            if (!wanted->owner_viewer_id) return {.ended = not_owned(REASON_GUEST_OWNER_UNAVAILABLE)};
            trained_chara = find_rental(entry, wanted->trained_chara_id, *wanted->owner_viewer_id);
            break;
    }
    if (trained_chara == nullptr) {
        return {.ended = not_owned(first_slot ? REASON_PARENT_A_NOT_OWNED : REASON_PARENT_B_NOT_OWNED)};
    }

    const ParentLayout& layout = resolver_.layout();
    if (il2cpp::object_class(trained_chara) != layout.trained_chara_class) {
        return {.ended = error(REASON_UNEXPECTED_TRAINED_CHARA_CLASS)};
    }
    Result<ParentTarget> identity = identify_parent(entry, trained_chara);
    if (!identity) return {.ended = error(REASON_SELECTED_PARENT_IDENTITY_UNAVAILABLE)};
    if (*identity != *wanted) {
        host::log_line(std::string(IDENTITY_MISMATCH_LOG) + format_parent_target(wanted) +
                       "; resolved=" + format_parent_target(*identity) + "; object=" + address_text(trained_chara));
        return {.ended = not_owned(REASON_GUEST_PARENT_IDENTITY_MISMATCH)};
    }
    return {.trained_chara = trained_chara};
}

std::optional<ParentOutcome> ParentDriver::decide_slot(Object* step, char letter, Object* trained_chara) const {
    const bool first_slot = letter == 'A';
    const ParentLayout& layout = resolver_.layout();
    // With the decision hook installed this call runs its detour too, which asks for one more pump.
    if (!host::guard_game_call(host::PUMPS_LOG_PREFIX, DECIDE_METHOD, [&] {
            reinterpret_cast<DecideSuccessionCall>(layout.decide.code)(step, first_slot, trained_chara, false,
                                                                       layout.decide.method);
        })) {
        return error(first_slot ? REASON_PARENT_A_NOT_APPLIED : REASON_PARENT_B_NOT_APPLIED);
    }
    return std::nullopt;
}

ParentOutcome ParentDriver::apply_exact_parents(Object* step, const ParentSelection& wanted) const {
    Result<Object*> entry = resolve_entry(step);
    if (!entry) return error(REASON_PARENT_STATE_UNAVAILABLE);
    Result<ObservedParents> current = read_current_parents(step);
    if (!current) return error(REASON_PARENT_STATE_UNAVAILABLE);

    // Both slots are identified before either is handed to the screen: a refusal of the second
    // leaves the screen as it was, not half changed.
    SlotChoice first = choose_slot(*entry, 'A', wanted.parent_a, current->parent_a);
    if (first.ended) return std::move(*first.ended);
    SlotChoice second = choose_slot(*entry, 'B', wanted.parent_b, current->parent_b);
    if (second.ended) return std::move(*second.ended);
    if (first.trained_chara != nullptr || second.trained_chara != nullptr) {
        const ParentLayout& layout = resolver_.layout();
        if (layout.decide.code == nullptr || layout.decide.method == nullptr) {
            return error(REASON_SELECTION_METHOD_UNAVAILABLE);
        }
    }
    if (first.trained_chara != nullptr) {
        if (auto ended = decide_slot(step, 'A', first.trained_chara)) return std::move(*ended);
    }
    if (second.trained_chara != nullptr) {
        if (auto ended = decide_slot(step, 'B', second.trained_chara)) return std::move(*ended);
    }

    Result<ObservedParents> after = read_current_parents(step);
    if (!after) return error(REASON_PARENT_STATE_UNAVAILABLE_AFTER);
    if (wanted.parent_a && wanted.parent_a != after->parent_a) return error(REASON_PARENT_A_NOT_APPLIED);
    if (wanted.parent_b && wanted.parent_b != after->parent_b) return error(REASON_PARENT_B_NOT_APPLIED);
    return {ReportState::Selected, {}};
}

// ---- ParentDriver: the pump step ---------------------------------------------------------------

std::optional<capture::SuccessionRentalLists> ParentDriver::shown_rental_lists() const {
    if (!resolver_.installed()) return std::nullopt;
    Object* step = screen_.current_step();
    if (step == nullptr) return std::nullopt;
    Result<Object*> entry = resolve_entry(step);
    if (!entry) return std::nullopt;
    const ParentLayout& layout = resolver_.layout();
    return capture::SuccessionRentalLists{step,
                                          *entry,
                                          layout.rental_parents_offset,
                                          layout.rental_users_offset,
                                          layout.event_parents_offset,
                                          layout.event_users_offset};
}

// When the screen cannot be read, the last observation is kept instead of being replaced with
// empty slots.
void ParentDriver::observe_current_parents(Object* step) {
    if (Result<ObservedParents> current = read_current_parents(step)) observed_.observe_parents(*current);
}

void ParentDriver::pump_parents() {
    if (!resolver_.installed()) return;
    Object* step = screen_.current_step();
    if (step == nullptr) return;

    observe_current_parents(step);
    std::optional<ParentRequest> request;
    {
        auto held = requests_.lock();
        request = held.pending();
    }
    if (!request) return;
    // As for the trainee: the game runs with the parents mutex free, and an outcome counts only
    // while its request is still the pending one.
    const ParentOutcome outcome = apply_exact_parents(step, request->selection);
    {
        auto held = requests_.lock();
        held.report_pending_outcome(*request, outcome.state, outcome.reason);
    }
    // The observed mutex is never taken while the parents mutex is held.
    observe_current_parents(step);
}

ParentDriver& parent_driver() {
    static ParentDriver driver(parent_resolver(), selection_coordinator().parents(),
                               selection_coordinator().observed(), game::succession_screen(),
                               capture::rental_owner_index(), il2cpp::obscured_decoders());
    return driver;
}

}  // namespace corvantile::selection
