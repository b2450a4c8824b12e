/*
 * Adds the career-start screens to the fake runtime and gives their methods native code that
 * records each call and then changes the fake objects. Construction builds the hooks member first,
 * because the classes it registers are extended here with fields and methods. At run time a call
 * lands in a static function, which finds the live FakeCareerStart through current(), appends to a
 * record vector and, unless a switch forbids it, writes to the entry. Screens made by new_screen
 * share one entry object, so a card or parent written through one step is seen from the others.
 */
#include "testkit/fake_career_start.h"

#include <cstdio>
#include <cstdlib>

#include "testkit/fake_host.h"
#include "testkit/game_exceptions.h"

namespace corvantile::testkit {
namespace {

using il2cpp::Array;
using il2cpp::Method;
using il2cpp::Object;

// Set by the constructor and cleared by the destructor. The compiled methods are plain static
// functions with no context argument, so this pointer is their way to the fake's state.
FakeCareerStart* live_career = nullptr;

// Used both when the class is declared and when the card is read or written, so the names cannot
// drift apart.
constexpr const char* CARD_ID_FIELD = "<CardId>k__BackingField";

// Slots count from 1. Any other number, 0 included, prints a message and stops the process instead
// of touching a wrong field.
const char* slot_field(int slot) {
    if (slot == 1) return "SuccessionTrainedChara_First";
    if (slot == 2) return "SuccessionTrainedChara_Second";
    std::fputs("fake career start: a parent slot is 1 or 2\n", stderr);
    std::abort();
}

// Reads the class pointer stored in the first word of the object, so the object must not be null.
il2cpp::Class* class_of(Object* object) { return as_handle(*reinterpret_cast<FakeClass**>(object)); }

}  // namespace

// The functions take the instance first, then the method's own arguments, then the trailing Method
// pointer. Each reports its name to game_exceptions() before it records anything. The struct is a
// friend of FakeCareerStart so that it can reach the private component_in_parent.
struct FakeCareerStartMethods {
    static FakeCareerStart& career() { return FakeCareerStart::current(); }

    // The call is recorded even when the switch is on or the entry is null. The card goes into the
    // entry passed as an argument, not the one the step holds: after an update with 100201,
    // entered_card(entry) answers 100201.
    static void update_entry_info(Object* step, Object* entry, std::int32_t card_id, const Method*) {
        game_exceptions().entered("UpdateEntryInfo");
        FakeCareerStart& fake = career();
        fake.entry_updates.push_back({step, entry, card_id});
        if (!fake.ignore_entry_updates && entry != nullptr) fake.set_entered_card(entry, card_id);
    }

    static void load_member_info(Object* step, Object* entry, bool flag, const Method*) {
        game_exceptions().entered("LoadMemberInfo");
        FakeCareerStart& fake = career();
        fake.member_loads.push_back({step, entry, flag});
        // Zero means that loading leaves the card alone, so this switch cannot be used to enter
        // card 0.
        if (fake.card_entered_while_loading != 0 && entry != nullptr) {
            fake.set_entered_card(entry, fake.card_entered_while_loading);
        }
    }

    // Takes the place of the function FakeGameHooks installs under the same name. A true
    // first_slot fills slot 1 and false fills slot 2; a null chara is stored too, which empties
    // the slot.
    static void decide_succession(Object* step, bool first_slot, Object* chara, bool flag, const Method*) {
        game_exceptions().entered("OnDecideSuccession");
        FakeCareerStart& fake = career();
        fake.decisions.push_back({step, first_slot, chara, flag});
        // The hooks' own function no longer runs for this method, so its call list has to be
        // filled here or tests reading hooks.decide_calls would see nothing.
        fake.hooks.decide_calls.push_back(step);
        if (fake.ignore_decisions || step == nullptr) return;
        // The step has no entry of its own; the way there is step, parts, entry. A null on that
        // path ends the call with the decision recorded and no slot changed.
        Object* parts = fake.runtime.get_field<Object*>(step, "_partsSuccessionSelect");
        Object* entry = parts != nullptr ? fake.runtime.get_field<Object*>(parts, "_entryInfo") : nullptr;
        if (entry != nullptr) fake.set_parent_in_slot(entry, first_slot ? 1 : 2, chara);
    }

    // The flag is recorded but has no influence on the walk. The 2 in the record is the parameter
    // count, which tells a test which overload was called.
    static Object* component_in_parent_with_flag(Object* component, Object* type, bool include_inactive,
                                                 const Method*) {
        game_exceptions().entered("GetComponentInParent");
        FakeCareerStart& fake = career();
        fake.component_lookups.push_back({component, type, 2, include_inactive});
        return fake.component_in_parent(component, type);
    }

    // This overload has no flag, so its record always carries false, with a parameter count of 1.
    static Object* component_in_parent(Object* component, Object* type, const Method*) {
        game_exceptions().entered("GetComponentInParent");
        FakeCareerStart& fake = career();
        fake.component_lookups.push_back({component, type, 1, false});
        return fake.component_in_parent(component, type);
    }
};

// The hooks member is built before the body runs, which the body relies on: it edits the view
// controller, card select and succession select classes registered there. The member list's field
// name is fixed here and used again by set_member_list.
FakeCareerStart::FakeCareerStart(FakeGame& game, FakeCareerStartPieces pieces)
    : game(game),
      runtime(game.runtime),
      hooks(game, pieces.hooks),
      member_list_field_(pieces.member_list_backing_field ? "<_memberCardList>k__BackingField" : "_memberCardList") {
    if (live_career != nullptr) {
        std::fputs("fake career start: only one FakeCareerStart may exist at a time\n", stderr);
        std::abort();
    }
    live_career = this;
    const FakeRuntime::SystemClasses& system = runtime.system;

    ClassBuilder unity_component = runtime.add_class(game.image, "UnityEngine", "Component");
    // The two overloads are independent pieces, so a test can offer both, one or neither.
    if (pieces.component_lookup_with_flag) {
        unity_component.method("GetComponentInParent", {system.runtime_type, system.boolean},
                               Patchable<&FakeCareerStartMethods::component_in_parent_with_flag>::code());
    }
    if (pieces.component_lookup) {
        unity_component.method("GetComponentInParent", {system.runtime_type},
                               Patchable<&FakeCareerStartMethods::component_in_parent>::code());
    }
    component = unity_component;

    button_info = runtime.add_class(game.image, "Gallop", "CharacterButtonInfo")
                      .field("_charaName", system.string)
                      .field("Id", system.int32);
    // Follows the layout of the .NET list: _size counts the used slots, while the _items array may
    // be longer. The array type is made from button_info, so that class has to exist first.
    member_list = runtime.add_class(runtime.corlib(), "System.Collections.Generic", "List`1")
                      .field("_items", runtime.array_class(button_info))
                      .field("_size", system.int32)
                      .field("_version", system.int32);
    rental_user = runtime.add_class(game.image, "Gallop", "RentalUserInfo")
                      .field("<ViewerId>k__BackingField", system.int64)
                      .field("<Name>k__BackingField", system.string);

    il2cpp::Class* chara_array = runtime.array_class(game.trained_chara_data);
    il2cpp::Class* user_array = runtime.array_class(rental_user);
    // EntryInfo is nested in the view controller, and the view controller in turn has a field of
    // this type. That circle is why the controller is edited afterwards instead of being declared
    // complete.
    entry_info = runtime.add_nested_class(hooks.view_controller, "EntryInfo")
                     .field("<ScenarioId>k__BackingField", system.int32)
                     .field(CARD_ID_FIELD, system.int32)
                     .field("SuccessionTrainedChara_First", game.trained_chara_data)
                     .field("SuccessionTrainedChara_Second", game.trained_chara_data)
                     .field("RentalUserInfoArray", user_array)
                     .field("RentalTrainedCharaArray", chara_array)
                     .field("EventRentalUserInfoArray", user_array)
                     .field("EventRentalTrainedCharaArray", chara_array);
    runtime.edit(hooks.view_controller).field("_entryInfo", entry_info);

    runtime.edit(hooks.card_select)
        .field("_entryInfo", entry_info)
        .field(member_list_field_, member_list)
        .method("UpdateEntryInfo", {entry_info, system.int32},
                Patchable<&FakeCareerStartMethods::update_entry_info>::code())
        .method("LoadMemberInfo", {entry_info, system.boolean},
                Patchable<&FakeCareerStartMethods::load_member_info>::code());

    parts_succession =
        runtime.add_class(game.image, "Gallop", "PartsSingleModeStartSuccessionSelect").field("_entryInfo", entry_info);
    runtime.edit(hooks.succession_select).field("_partsSuccessionSelect", parts_succession);
    // Swaps the code of the method the hooks declared and adds no second overload. When the
    // decide_succession piece was left out there is no method to find, and it stays left out.
    if (const Method* decide = runtime.method(hooks.succession_select, "OnDecideSuccession", 3)) {
        runtime.set_method_code(decide, Patchable<&FakeCareerStartMethods::decide_succession>::code());
    }
}

// Clearing the pointer lets the next test build its own fake. A compiled method called after this
// stops the process in current().
FakeCareerStart::~FakeCareerStart() { live_career = nullptr; }

FakeCareerStart& FakeCareerStart::current() {
    if (live_career == nullptr) {
        std::fputs("fake career start: no FakeCareerStart exists\n", stderr);
        std::abort();
    }
    return *live_career;
}

// Builds a complete, wired set of objects; every call makes new ones, so several screens can exist
// side by side.
CareerStartScreen FakeCareerStart::new_screen(const std::vector<std::int32_t>& member_card_ids,
                                              std::int32_t entered_card) {
    CareerStartScreen screen{};
    screen.view_controller = runtime.new_object(hooks.view_controller);
    screen.entry = runtime.new_object(entry_info);
    screen.card_select_step = runtime.new_object(hooks.card_select);
    screen.succession_step = runtime.new_object(hooks.succession_select);
    screen.parts = runtime.new_object(parts_succession);

    // The same entry goes into the controller, the card step and the parts. decide_succession
    // depends on the links from succession step to parts and from parts to entry.
    runtime.set_field(screen.view_controller, "_entryInfo", screen.entry);
    runtime.set_field(screen.view_controller, "_cardSelectStep", screen.card_select_step);
    runtime.set_field(screen.card_select_step, "_viewController", screen.view_controller);
    runtime.set_field(screen.card_select_step, "_entryInfo", screen.entry);
    runtime.set_field(screen.succession_step, "_viewController", screen.view_controller);
    runtime.set_field(screen.succession_step, "_partsSuccessionSelect", screen.parts);
    runtime.set_field(screen.parts, "_entryInfo", screen.entry);

    // Two slots beyond the cards stay unset: two ids give an _items array of length 4 with _size
    // 2. Code that goes by the array length instead of _size therefore runs into empty slots.
    set_member_list(screen.card_select_step, new_member_list(member_card_ids, member_card_ids.size() + 2));
    set_entered_card(screen.entry, entered_card);
    return screen;
}

Object* FakeCareerStart::new_member_list(const std::vector<std::int32_t>& card_ids, std::size_t capacity) {
    Array* items = runtime.new_array(button_info, capacity);
    // Stops at whichever ends first. With three ids and a capacity of 2, two buttons are stored
    // while _size below still says 3, which gives a list that claims more than its array holds.
    for (std::size_t i = 0; i < card_ids.size() && i < capacity; ++i) {
        Object* info = runtime.new_object(button_info);
        runtime.set_field(info, "Id", card_ids[i]);
        runtime.set_element(items, i, info);
    }
    Object* list = runtime.new_object(member_list);
    runtime.set_field(list, "_items", items);
    runtime.set_field(list, "_size", static_cast<std::int32_t>(card_ids.size()));
    return list;
}

void FakeCareerStart::set_member_list(Object* card_select_step, Object* list) {
    runtime.set_field(card_select_step, member_list_field_, list);
}

// The parent link is kept in a map beside the runtime, not in a field of the button, so
// component_in_parent is what sees it. A null parent makes the button the top of its chain.
Object* FakeCareerStart::new_card_button(Object* parent) {
    Object* button = runtime.new_object(hooks.character_button);
    parent_components_[button] = parent;
    return button;
}

Object* FakeCareerStart::new_rental_user(std::int64_t viewer_id, std::u16string_view name) {
    Object* user = runtime.new_object(rental_user);
    runtime.set_field(user, "<ViewerId>k__BackingField", viewer_id);
    runtime.set_field(user, "<Name>k__BackingField", as_object(runtime.new_string(name)));
    return user;
}

std::int32_t FakeCareerStart::entered_card(Object* entry) const {
    return runtime.get_field<std::int32_t>(entry, CARD_ID_FIELD);
}

void FakeCareerStart::set_entered_card(Object* entry, std::int32_t card_id) {
    runtime.set_field(entry, CARD_ID_FIELD, card_id);
}

Object* FakeCareerStart::parent_in_slot(Object* entry, int slot) const {
    return runtime.get_field<Object*>(entry, slot_field(slot));
}

void FakeCareerStart::set_parent_in_slot(Object* entry, int slot, Object* chara) {
    runtime.set_field(entry, slot_field(slot), chara);
}

namespace {

// An empty vector gives an array of length zero, not a null, so clearing the rentals with {} still
// leaves an array in the field.
template <class Element>
Array* array_of(FakeRuntime& runtime, il2cpp::Class* element_class, const std::vector<Element*>& elements) {
    Array* array = runtime.new_array(element_class, elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) runtime.set_element(array, i, elements[i]);
    return array;
}

}  // namespace

// The two arrays are built separately and their lengths are not compared, so a test can pass lists
// that do not match. The event rentals are left as they were.
void FakeCareerStart::set_rentals(Object* entry, const std::vector<Object*>& charas,
                                  const std::vector<Object*>& users) {
    runtime.set_field(entry, "RentalTrainedCharaArray", as_object(array_of(runtime, game.trained_chara_data, charas)));
    runtime.set_field(entry, "RentalUserInfoArray", as_object(array_of(runtime, rental_user, users)));
}

void FakeCareerStart::set_event_rentals(Object* entry, const std::vector<Object*>& charas,
                                        const std::vector<Object*>& users) {
    runtime.set_field(entry, "EventRentalTrainedCharaArray",
                      as_object(array_of(runtime, game.trained_chara_data, charas)));
    runtime.set_field(entry, "EventRentalUserInfoArray", as_object(array_of(runtime, rental_user, users)));
}

// Begins with the component itself, then follows the parent links. A button under a card select
// step, asked for SingleModeStartStepBase, fails on its own class, moves to the step and matches
// there through the base class. A null type or an exhausted chain answers null.
Object* FakeCareerStart::component_in_parent(Object* component, Object* type) const {
    if (type == nullptr) return nullptr;
    const FakeClass* wanted = as_fake(runtime.type_of_object(type))->klass;
    for (Object* current = component; current != nullptr;) {
        // Climbing the base classes makes a lookup by base type find derived components.
        for (const FakeClass* klass = as_fake(class_of(current)); klass != nullptr; klass = klass->parent) {
            if (klass == wanted) return current;
        }
        const auto parent = parent_components_.find(current);
        current = parent != parent_components_.end() ? parent->second : nullptr;
    }
    return nullptr;
}

}  // namespace corvantile::testkit
