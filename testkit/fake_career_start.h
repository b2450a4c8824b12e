#pragma once
// The game's career-start screens in the fake runtime: the card select step with its entry and
// member card list, the succession step with its parts, the entry's two parent slots and its rental
// and event-rental lists, and UnityEngine.Component's GetComponentInParent. The compiled methods
// behave as the game's do: UpdateEntryInfo enters a card, LoadMemberInfo loads it, OnDecideSuccession
// fills slot 1 or 2, GetComponentInParent walks up from a component. Built on FakeGameHooks, whose
// Show, Hide, OnDecideSuccession, get_ViewController and GetStepUI it uses.
//
//     FakeCareerStart career(game);
//     CareerStartScreen screen = career.new_screen({100101, 100201}, 100101);
//     career.hooks.show(screen.succession_step);
//
// Pieces are left out with the runtime's remove_class / remove_method / set_method_code /
// rename_field / move_field, or with the behaviour switches below. Only one FakeCareerStart exists
// at a time; its compiled methods reach it through current().

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_runtime.h"

namespace corvantile::testkit {

struct FakeCareerStartPieces {
    FakeGameHookPieces hooks;                // Show, Hide, OnDecideSuccession, GetStepUI, get_ViewController...
    bool member_list_backing_field = true;   // "<_memberCardList>k__BackingField", else "_memberCardList"
    bool component_lookup_with_flag = true;  // UnityEngine.Component.GetComponentInParent(Type, Boolean)
    bool component_lookup = true;            // UnityEngine.Component.GetComponentInParent(Type)
};

// The objects of one shown career start: the card select step and the succession step share the
// view controller's entry, as in the game.
struct CareerStartScreen {
    il2cpp::Object* view_controller;
    il2cpp::Object* entry;
    il2cpp::Object* card_select_step;
    il2cpp::Object* succession_step;
    il2cpp::Object* parts;
};

class FakeCareerStart {
public:
    explicit FakeCareerStart(FakeGame& game, FakeCareerStartPieces pieces = {});
    ~FakeCareerStart();
    FakeCareerStart(const FakeCareerStart&) = delete;
    FakeCareerStart& operator=(const FakeCareerStart&) = delete;

    static FakeCareerStart& current();

    // ---- objects ---------------------------------------------------------------------------
    // A screen whose member card list holds `member_card_ids` and whose entry holds `entered_card`.
    CareerStartScreen new_screen(const std::vector<std::int32_t>& member_card_ids = {}, std::int32_t entered_card = 0);
    // A member card list (List<CharacterButtonInfo>) whose _items array has `capacity` slots.
    il2cpp::Object* new_member_list(const std::vector<std::int32_t>& card_ids, std::size_t capacity);
    void set_member_list(il2cpp::Object* card_select_step, il2cpp::Object* list);
    // A card button whose parent component is `parent`.
    il2cpp::Object* new_card_button(il2cpp::Object* parent);
    il2cpp::Object* new_rental_user(std::int64_t viewer_id, std::u16string_view name);

    // ---- the entry ---------------------------------------------------------------------------
    std::int32_t entered_card(il2cpp::Object* entry) const;
    void set_entered_card(il2cpp::Object* entry, std::int32_t card_id);
    // Slot 1 (SuccessionTrainedChara_First) or 2 (..._Second).
    il2cpp::Object* parent_in_slot(il2cpp::Object* entry, int slot) const;
    void set_parent_in_slot(il2cpp::Object* entry, int slot, il2cpp::Object* chara);
    void set_rentals(il2cpp::Object* entry, const std::vector<il2cpp::Object*>& charas,
                     const std::vector<il2cpp::Object*>& users);
    void set_event_rentals(il2cpp::Object* entry, const std::vector<il2cpp::Object*>& charas,
                           const std::vector<il2cpp::Object*>& users);

    // ---- the game's behaviour ------------------------------------------------------------------
    bool ignore_entry_updates = false;            // UpdateEntryInfo leaves the card as it was
    std::int32_t card_entered_while_loading = 0;  // LoadMemberInfo enters this card instead, unless 0
    bool ignore_decisions = false;                // OnDecideSuccession leaves the slots as they were

    struct EntryUpdate {
        il2cpp::Object* step;
        il2cpp::Object* entry;
        std::int32_t card_id;
    };
    struct MemberLoad {
        il2cpp::Object* step;
        il2cpp::Object* entry;
        bool flag;
    };
    struct Decision {
        il2cpp::Object* step;
        bool first_slot;
        il2cpp::Object* chara;
        bool flag;
    };
    struct ComponentLookup {
        il2cpp::Object* component;
        il2cpp::Object* type;
        int parameter_count;
        bool include_inactive;
    };
    std::vector<EntryUpdate> entry_updates;  // every UpdateEntryInfo, in order
    std::vector<MemberLoad> member_loads;    // every LoadMemberInfo
    std::vector<Decision> decisions;         // every OnDecideSuccession
    std::vector<ComponentLookup> component_lookups;

    FakeGame& game;
    FakeRuntime& runtime;
    FakeGameHooks hooks;

    il2cpp::Class* component;         // UnityEngine.Component
    il2cpp::Class* button_info;       // Gallop.CharacterButtonInfo: Id
    il2cpp::Class* member_list;       // System.Collections.Generic.List`1 of CharacterButtonInfo
    il2cpp::Class* entry_info;        // Gallop.SingleModeStartViewController.EntryInfo
    il2cpp::Class* parts_succession;  // Gallop.PartsSingleModeStartSuccessionSelect
    il2cpp::Class* rental_user;       // Gallop.RentalUserInfo

private:
    friend struct FakeCareerStartMethods;
    il2cpp::Object* component_in_parent(il2cpp::Object* component, il2cpp::Object* type) const;

    std::string member_list_field_;
    std::map<il2cpp::Object*, il2cpp::Object*> parent_components_;
};

}  // namespace corvantile::testkit
