#include "selection/trainee_driver.h"

#include <algorithm>
#include <optional>

#include "host/game_calls.h"
#include "il2cpp/exports.h"
#include "selection/managed_fields.h"
#include "selection/resolver_install.h"
#include "support/text.h"

namespace corvantile::selection {
namespace {

using il2cpp::Class;
using il2cpp::Method;
using il2cpp::Object;

constexpr std::string_view TRAINEE_RESOLVER_PREFIX = "corvantile-selection: ";
constexpr std::string_view NOT_FOUND = " not found";
constexpr std::string_view TYPE_OBJECT_NOT_FOUND = "card-select System.Type not found";
constexpr std::string_view ENTRY_CLASS_NOT_FOUND = "SingleModeStartViewController.EntryInfo not found";
constexpr std::string_view ENTRY_FIELD_NOT_FOUND = "_entryInfo field not found";
constexpr std::string_view ENTRY_FIELD_IMPLAUSIBLE = "implausible _entryInfo offset 0x";
constexpr std::string_view MEMBER_LIST_NOT_FOUND = "_memberCardList field not found";
constexpr std::string_view MEMBER_LIST_IMPLAUSIBLE = "implausible _memberCardList offset 0x";
constexpr std::string_view CARD_ID_NOT_FOUND = "EntryInfo.CardId backing field not found";
constexpr std::string_view CARD_ID_IMPLAUSIBLE = "implausible EntryInfo.CardId offset 0x";
constexpr std::string_view MEMBER_ID_NOT_FOUND = "CharacterButtonInfo.Id field not found";
constexpr std::string_view MEMBER_ID_IMPLAUSIBLE = "implausible CharacterButtonInfo.Id offset 0x";
constexpr std::string_view PARENT_LOOKUP_NOT_FOUND = "Component.GetComponentInParent(Type) not found";

constexpr std::string_view CARD_SELECT_CLASS = "Gallop.SingleModeStartStepCardSelect";
constexpr std::string_view COMPONENT_CLASS = "UnityEngine.Component";
constexpr std::string_view BUTTON_INFO_CLASS = "Gallop.CharacterButtonInfo";
constexpr std::string_view VIEW_CONTROLLER_CLASS = "Gallop.SingleModeStartViewController";
constexpr std::string_view ENTRY_CLASS = "EntryInfo";
constexpr std::string_view ENTRY_FIELD = "_entryInfo";
constexpr std::string_view MEMBER_LIST_FIELD = "<_memberCardList>k__BackingField";
constexpr std::string_view MEMBER_LIST_PLAIN_FIELD = "_memberCardList";
constexpr std::string_view CARD_ID_FIELD = "<CardId>k__BackingField";
constexpr std::string_view MEMBER_ID_FIELD = "Id";
constexpr std::string_view LIST_SIZE_FIELD = "_size";
constexpr std::string_view LIST_ITEMS_FIELD = "_items";
constexpr std::string_view ITEMS_NOT_REFERENCES = " elements are not object references";
constexpr std::string_view UPDATE_ENTRY_METHOD = "UpdateEntryInfo";
constexpr std::string_view LOAD_MEMBER_METHOD = "LoadMemberInfo";

using UpdateEntryInfoCall = void (*)(Object* step, Object* entry, std::int32_t card_id, const Method*);
using LoadMemberInfoCall = void (*)(Object* step, Object* entry, bool flag, const Method*);

std::string with_prefix(std::string_view text) { return std::string(TRAINEE_RESOLVER_PREFIX) + std::string(text); }

// Both halves are needed: the code pointer is what gets called, and the method record is passed to
// it as the trailing argument of the call types above.
bool has_method(const il2cpp::CompiledMethod& method) { return method.code != nullptr && method.method != nullptr; }

}  // namespace

// ---- TraineeResolver ---------------------------------------------------------------------------

std::string TraineeResolver::install() {
    return install_resolver_once(install_mutex_, installed_, TRAINEE_RESOLVER_PREFIX, [this] { return resolve(); });
}

Result<std::string> TraineeResolver::resolve() {
    const il2cpp::Il2CppApi& runtime = il2cpp::api();
    TraineeLayout found;

    found.card_select_class = il2cpp::find_class(CARD_SELECT_CLASS);
    if (found.card_select_class == nullptr)
        return fail(with_prefix(std::string(CARD_SELECT_CLASS) + std::string(NOT_FOUND)));
    const il2cpp::Type* card_select_type = runtime.class_get_type(found.card_select_class);
    found.card_select_type_object = card_select_type != nullptr ? runtime.type_get_object(card_select_type) : nullptr;
    if (found.card_select_type_object == nullptr) return fail(with_prefix(TYPE_OBJECT_NOT_FOUND));

    Class* component = il2cpp::find_class(COMPONENT_CLASS);
    if (component == nullptr) return fail(with_prefix(std::string(COMPONENT_CLASS) + std::string(NOT_FOUND)));
    Class* button_info = il2cpp::find_class(BUTTON_INFO_CLASS);
    if (button_info == nullptr) return fail(with_prefix(std::string(BUTTON_INFO_CLASS) + std::string(NOT_FOUND)));
    found.entry_class = il2cpp::find_nested_class(il2cpp::find_class(VIEW_CONTROLLER_CLASS), ENTRY_CLASS);
    if (found.entry_class == nullptr) return fail(with_prefix(ENTRY_CLASS_NOT_FOUND));

    const std::optional<std::size_t> entry = il2cpp::field_offset(found.card_select_class, ENTRY_FIELD);
    if (!entry) return fail(with_prefix(ENTRY_FIELD_NOT_FOUND));
    if (!plausible_reference_offset(*entry))
        return fail(with_prefix(std::string(ENTRY_FIELD_IMPLAUSIBLE) + hex_lower(*entry)));
    found.entry_offset = *entry;
    // The driver follows these as addresses: a game update that made one a struct must not install.
    if (!il2cpp::field_holds_reference(found.card_select_class, ENTRY_FIELD)) {
        return fail(with_prefix(std::string(ENTRY_FIELD) + std::string(FIELD_NOT_A_REFERENCE)));
    }

    std::string_view member_list_name = MEMBER_LIST_FIELD;
    std::optional<std::size_t> member_list = il2cpp::field_offset(found.card_select_class, member_list_name);
    if (!member_list) {
        member_list_name = MEMBER_LIST_PLAIN_FIELD;
        member_list = il2cpp::field_offset(found.card_select_class, member_list_name);
    }
    if (!member_list) return fail(with_prefix(MEMBER_LIST_NOT_FOUND));
    if (!plausible_reference_offset(*member_list)) {
        return fail(with_prefix(std::string(MEMBER_LIST_IMPLAUSIBLE) + hex_lower(*member_list)));
    }
    found.member_list_offset = *member_list;
    if (!il2cpp::field_holds_reference(found.card_select_class, member_list_name)) {
        return fail(with_prefix(std::string(member_list_name) + std::string(FIELD_NOT_A_REFERENCE)));
    }
    if (!il2cpp::field_holds_reference_array(il2cpp::field_class(found.card_select_class, member_list_name),
                                             LIST_ITEMS_FIELD)) {
        return fail(with_prefix(std::string(member_list_name) + std::string(ITEMS_NOT_REFERENCES)));
    }

    const std::optional<std::size_t> card_id = il2cpp::field_offset(found.entry_class, CARD_ID_FIELD);
    if (!card_id) return fail(with_prefix(CARD_ID_NOT_FOUND));
    if (!plausible_int32_offset(*card_id))
        return fail(with_prefix(std::string(CARD_ID_IMPLAUSIBLE) + hex_lower(*card_id)));
    found.card_id_offset = *card_id;

    const std::optional<std::size_t> member_id = il2cpp::field_offset(button_info, MEMBER_ID_FIELD);
    if (!member_id) return fail(with_prefix(MEMBER_ID_NOT_FOUND));
    if (!plausible_int32_offset(*member_id)) {
        return fail(with_prefix(std::string(MEMBER_ID_IMPLAUSIBLE) + hex_lower(*member_id)));
    }
    found.member_id_offset = *member_id;

    Result<il2cpp::CompiledMethod> update =
        il2cpp::resolve_compiled_method(found.card_select_class, UPDATE_ENTRY_METHOD, 2);
    if (!update) return fail(with_prefix(update.error()));
    found.update_entry = *update;
    Result<il2cpp::CompiledMethod> load =
        il2cpp::resolve_compiled_method(found.card_select_class, LOAD_MEMBER_METHOD, 2);
    if (!load) return fail(with_prefix(load.error()));
    found.load_member = *load;

    if (Result<il2cpp::CompiledMethod> with_flag =
            il2cpp::resolve_compiled_method(component, PARENT_LOOKUP_METHOD, 2)) {
        found.parent_lookup = *with_flag;
        found.parent_lookup_takes_flag = true;
    } else if (Result<il2cpp::CompiledMethod> plain =
                   il2cpp::resolve_compiled_method(component, PARENT_LOOKUP_METHOD, 1)) {
        found.parent_lookup = *plain;
    } else {
        return fail(with_prefix(PARENT_LOOKUP_NOT_FOUND));
    }

    layout_ = found;
    return with_prefix("ready (gate=Succession.Show/Hide, parent=" +
                       std::string(found.parent_lookup_takes_flag ? "Type,bool" : "Type") + ", _entryInfo=0x" +
                       hex_lower(found.entry_offset) + ", memberList=0x" + hex_lower(found.member_list_offset) +
                       ", CardId=0x" + hex_lower(found.card_id_offset) + ", memberId=0x" +
                       hex_lower(found.member_id_offset) + ")");
}

TraineeResolver& trainee_resolver() {
    static TraineeResolver resolver;
    return resolver;
}

host::StepResult install_trainee_resolver() {
    std::string text = trainee_resolver().install();
    return host::StepResult::judged(trainee_resolver().installed(), std::move(text));
}

// ---- TraineeDriver -----------------------------------------------------------------------------

Result<std::vector<std::int32_t>> TraineeDriver::read_member_card_ids(Object* step) const {
    // Copies the card ids out of the game's managed list by reading its memory, without calling a
    // method of the list. Each pointer, offset and length is checked before the read that depends
    // on it, and each failure has its own reason, which the pump passes on to a pending request.
    const TraineeLayout& layout = resolver_.layout();
    // A step of another class has no member list at that offset.
    if (step == nullptr || il2cpp::object_class(step) != layout.card_select_class) {
        return fail(std::string(REASON_UNEXPECTED_STEP_CLASS));
    }
    if (!plausible_reference_offset(layout.member_list_offset))
        return fail(std::string(REASON_MEMBER_LIST_OFFSET_INVALID));
    Object* list = read_reference(step, layout.member_list_offset);
    if (list == nullptr) return fail(std::string(REASON_MEMBER_LIST_UNAVAILABLE));
    Class* list_class = il2cpp::object_class(list);
    if (list_class == nullptr) return fail(std::string(REASON_MEMBER_LIST_CLASS_UNAVAILABLE));
    // These offsets come from the class of the list object in hand, since the layout holds offsets
    // for the step, its entry and the buttons but not for the list's own fields.
    const std::optional<std::size_t> size_offset = il2cpp::field_offset(list_class, LIST_SIZE_FIELD);
    if (!size_offset) return fail(std::string(REASON_MEMBER_LIST_SIZE_FIELD_MISSING));
    const std::optional<std::size_t> items_offset = il2cpp::field_offset(list_class, LIST_ITEMS_FIELD);
    if (!items_offset) return fail(std::string(REASON_MEMBER_LIST_ITEMS_FIELD_MISSING));
    if (!plausible_int32_offset(*size_offset) || !plausible_reference_offset(*items_offset)) {
        return fail(std::string(REASON_MEMBER_LIST_FIELD_OFFSET_INVALID));
    }
    const auto* items = read_reference<il2cpp::Array>(list, *items_offset);
    if (items == nullptr) return fail(std::string(REASON_MEMBER_LIST_ITEMS_UNAVAILABLE));
    const auto size = read_value<std::int32_t>(list, *size_offset);
    // Tested while still signed: the cast below would turn -1 into the largest size_t, and the
    // failure would be reported as one of bounds.
    if (size < 0) return fail(std::string(REASON_MEMBER_LIST_SIZE_INVALID));
    const std::uintptr_t length = array_length(items);
    if (static_cast<std::size_t>(size) > MAX_DRIVER_ELEMENTS || length > MAX_DRIVER_ELEMENTS) {
        return fail(std::string(REASON_MEMBER_LIST_BOUNDS_INVALID));
    }
    // The backing array may be longer than the list, so the size decides how many elements are
    // read. Size 3 with length 4 reads three elements; size 5 with length 4 is refused, as the
    // fifth read would pass the end.
    if (static_cast<std::uintptr_t>(size) > length) return fail(std::string(REASON_MEMBER_LIST_SIZE_EXCEEDS_ARRAY));
    if (!plausible_int32_offset(layout.member_id_offset)) return fail(std::string(REASON_MEMBER_ID_OFFSET_INVALID));

    std::vector<std::int32_t> card_ids;
    card_ids.reserve(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
        Object* entry = reference_element(items, i);
        // One missing element fails the whole read. Skipping it would give a shorter owned list,
        // and a card absent from it could be reported as not owned.
        if (entry == nullptr) return fail(std::string(REASON_MEMBER_LIST_ENTRY_UNAVAILABLE));
        card_ids.push_back(read_value<std::int32_t>(entry, layout.member_id_offset));
    }
    return card_ids;
}

Result<Object*> TraineeDriver::read_entry(Object* step) const {
    const TraineeLayout& layout = resolver_.layout();
    // The null test on the layout's class matters when nothing has been resolved: otherwise an
    // object whose class also reads as null would match it.
    if (layout.card_select_class == nullptr || step == nullptr ||
        il2cpp::object_class(step) != layout.card_select_class) {
        return fail(std::string(REASON_UNEXPECTED_STEP_CLASS));
    }
    if (!plausible_reference_offset(layout.entry_offset)) return fail(std::string(REASON_ENTRY_OFFSET_INVALID));
    Object* entry = read_reference(step, layout.entry_offset);
    if (entry == nullptr) return fail(std::string(REASON_ENTRY_UNAVAILABLE));
    // The card id offset was taken from this exact class, so it has no meaning in an object of
    // another one.
    if (il2cpp::object_class(entry) != layout.entry_class) return fail(std::string(REASON_UNEXPECTED_ENTRY_CLASS));
    return entry;
}

std::int32_t TraineeDriver::entry_card_id(Object* entry) const {
    return read_value<std::int32_t>(entry, resolver_.layout().card_id_offset);
}

// Calls the game's update and then its load, and reads the entry's card id back after each.
// Success means that neither call was interrupted and that the entry held the requested id both
// times. A failure does not restore the earlier card, so the entry may already have changed when
// an error is returned.
Status TraineeDriver::enter_card(Object* step, Object* entry, std::int32_t card_id) const {
    const TraineeLayout& layout = resolver_.layout();
    // A call the game interrupted with an exception did not apply the card, whatever the entry reads.
    const bool updated = host::guard_game_call(host::PUMPS_LOG_PREFIX, UPDATE_ENTRY_METHOD, [&] {
        reinterpret_cast<UpdateEntryInfoCall>(layout.update_entry.code)(step, entry, card_id,
                                                                        layout.update_entry.method);
    });
    // An interrupted update ends here without reading the entry. A completed one must also have
    // stored the id: asking for 200 and reading back 100 counts as not applied, and the load is
    // not run.
    if (!updated || entry_card_id(entry) != card_id) return fail(std::string(REASON_SELECTION_NOT_APPLIED));
    const bool loaded = host::guard_game_call(host::PUMPS_LOG_PREFIX, LOAD_MEMBER_METHOD, [&] {
        reinterpret_cast<LoadMemberInfoCall>(layout.load_member.code)(step, entry, false, layout.load_member.method);
    });
    if (!loaded) return fail(std::string(REASON_SELECTION_NOT_APPLIED));
    // The load runs game code that may change the entry again, so the earlier match is not enough.
    // This case has its own reason, to tell it from an update that did not take.
    if (entry_card_id(entry) != card_id) return fail(std::string(REASON_CHANGED_DURING_LOAD));
    return {};
}

TraineeOutcome TraineeDriver::select_trainee_card(Object* step, const TraineeTarget& target,
                                                  std::span<const std::int32_t> owned_card_ids) const {
    // Failures carry card id 0. The caller observes a card from the outcome when the state is
    // Selected, so the 0 is not reported as a card.
    const auto error = [](std::string reason) { return TraineeOutcome{ReportState::Error, 0, std::move(reason)}; };
    const TraineeLayout& layout = resolver_.layout();
    Result<Object*> entry = read_entry(step);
    if (!entry) return error(entry.error());
    if (!has_method(layout.update_entry) || !has_method(layout.load_member)) {
        return error(std::string(REASON_SELECTION_METHODS_UNAVAILABLE));
    }
    if (!plausible_int32_offset(layout.card_id_offset)) return error(std::string(REASON_CARD_ID_OFFSET_INVALID));
    // Ownership is judged by the list read in the same pump. It comes after the entry, method and
    // offset checks, so a broken layout is reported as Error and not as NotOwned.
    if (std::find(owned_card_ids.begin(), owned_card_ids.end(), target.card_id) == owned_card_ids.end()) {
        return {ReportState::NotOwned, 0, std::string(REASON_CARD_NOT_OWNED)};
    }
    // A card that is already entered needs no game call and still counts as Selected, so repeating
    // a request does not run the update and load again.
    if (entry_card_id(*entry) != target.card_id) {
        if (Status entered = enter_card(step, *entry, target.card_id); !entered) return error(entered.error());
    }
    return {ReportState::Selected, target.card_id, {}};
}

// The companion's route to the same procedure. It consults no owned list and touches no request or
// observation. It also accepts an already entered card before looking at the game methods, whereas
// select_trainee_card requires those methods first.
Status TraineeDriver::apply_exact_card(Object* step, std::int32_t card_id) const {
    const TraineeLayout& layout = resolver_.layout();
    Result<Object*> entry = read_entry(step);
    if (!entry) {
        // This interface reports an entry of another class as unavailable.
        if (entry.error() == REASON_UNEXPECTED_ENTRY_CLASS) return fail(std::string(REASON_ENTRY_UNAVAILABLE));
        return fail(entry.error());
    }
    if (!plausible_int32_offset(layout.card_id_offset)) return fail(std::string(REASON_CARD_ID_OFFSET_INVALID));
    if (entry_card_id(*entry) == card_id) return {};
    if (!has_method(layout.update_entry) || !has_method(layout.load_member)) {
        return fail(std::string(REASON_SELECTION_METHODS_UNAVAILABLE));
    }
    return enter_card(step, *entry, card_id);
}

// The first test avoids taking the lock when no work is wanted. The pending request is looked up
// again under the lock, because it may have gone in between; then there is nothing to report.
void TraineeDriver::fail_pending_request(std::string_view reason) {
    if (!requests_.pump_wanted()) return;
    auto held = requests_.lock();
    if (held.pending()) held.report_outcome(*held.pending(), ReportState::Error, reason);
}

// Failures are silent here, because an observation answers no request. A card id below 1 is not
// passed on, so the previous observation stands.
void TraineeDriver::observe_entered_card(Object* step, std::span<const std::int32_t> card_ids) {
    Result<Object*> entry = read_entry(step);
    if (!entry || !plausible_int32_offset(resolver_.layout().card_id_offset)) return;
    const std::int32_t card_id = entry_card_id(*entry);
    if (card_id >= 1) observed_.observe_trainee(card_id, card_ids);
}

void TraineeDriver::pump_trainee_card(Object* step) {
    // With no current step the pump leaves a pending request alone instead of failing it, so it
    // can still be served when the screen returns.
    if (screen_.current_step() == nullptr) return;
    if (!resolver_.installed()) return fail_pending_request(REASON_MODULE_NOT_READY);
    Result<std::vector<std::int32_t>> card_ids = read_member_card_ids(step);
    if (!card_ids) return fail_pending_request(card_ids.error());

    // Done before looking for a request, so that a card entered by the player is observed too. The
    // list is read first because the observation carries it.
    observe_entered_card(step, *card_ids);
    if (!requests_.pump_wanted()) return;

    std::optional<TraineeTarget> target;
    {
        // The target is copied out, and the inner block ends the lock before any game method is
        // called.
        auto held = requests_.lock();
        target = held.pending();
    }
    if (!target) return;
    // The game's methods run with the trainee mutex free: an exception of the game passes our frames
    // without unlocking anything, and the bridge must not wait on game code. The outcome is recorded
    // only while the request is still the pending one; a newer instruction meanwhile wins.
    const TraineeOutcome outcome = select_trainee_card(step, *target, *card_ids);
    {
        auto held = requests_.lock();
        // The copied target identifies which request the outcome belongs to. If request 4 was
        // copied and request 5 has replaced it meanwhile, the result for 4 must not be recorded
        // against 5.
        held.report_pending_outcome(*target, outcome.state, outcome.reason);
    }
    // Observed after the trainee mutex is released, so that the listener it tells runs without it.
    if (outcome.state == ReportState::Selected) observed_.observe_trainee(outcome.card_id, *card_ids);
}

// ---- process-wide instances ----------------------------------------------------------------------

TraineeDriver& trainee_driver() {
    // Both pumps and the companion service use this one driver, so they share its resolver and
    // requests. Being a local static, it is built on first use, after the objects its constructor
    // needs have been obtained.
    static TraineeDriver driver(trainee_resolver(), selection_coordinator().trainee(),
                                selection_coordinator().observed(), game::succession_screen());
    return driver;
}

}  // namespace corvantile::selection
