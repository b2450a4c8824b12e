#pragma once
// The game methods that the roster hook and the pump hooks install on, added to a FakeGame: the
// roster delivery WorkTrainedCharaData.UpdateAll(TrainedChara[]) with two overloads beside it, the
// succession screen's Show, Hide and OnDecideSuccession, the card screen's OnUpdateCard, and the
// view controller's GetStepUI with the steps' get_ViewController. Each piece can be left out.
//
//     FakeGame game(runtime);
//     FakeGameHooks hooks(game);
//     hooks.deliver_roster(roster);   // the game calls UpdateAll through its compiled code
//
// Only one FakeGameHooks exists at a time; its compiled methods reach it through current().

#include <cstdint>
#include <vector>

#include "testkit/fake_game.h"
#include "testkit/fake_runtime.h"
#include "testkit/veterans_fixture.h"

namespace corvantile::testkit {

struct FakeGameHookPieces {
    bool update_all = true;            // WorkTrainedCharaData.UpdateAll(TrainedChara[])
    bool update_all_overloads = true;  // UpdateAll(TrainedCharaData[]) and UpdateAll(TrainedChara[], Boolean)
    bool show = true;
    bool hide = true;
    bool decide_succession = true;     // OnDecideSuccession(Boolean, TrainedCharaData, Boolean)
    bool update_card = true;           // SingleModeStartStepCardSelect.OnUpdateCard(CharacterButton)
    bool get_view_controller = true;   // SingleModeStartStepBase.get_ViewController()
    bool get_step_ui = true;           // SingleModeStartViewController.GetStepUI(SingleModeStartView.Step)
};

class FakeGameHooks {
public:
    explicit FakeGameHooks(FakeGame& game, FakeGameHookPieces pieces = {});
    ~FakeGameHooks();
    FakeGameHooks(const FakeGameHooks&) = delete;
    FakeGameHooks& operator=(const FakeGameHooks&) = delete;

    static FakeGameHooks& current();

    // The game calling its own methods, through their compiled code (so a hook's detour runs).
    void deliver_roster(il2cpp::Array* roster);
    void show(il2cpp::Object* step);
    void hide(il2cpp::Object* step, bool immediate);
    void update_card(il2cpp::Object* card_step, il2cpp::Object* button);
    void decide_succession(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental);

    // A succession step whose view controller answers GetStepUI(1) with a card select step.
    il2cpp::Object* new_succession_step();

    FakeGame& game;
    VeteranClasses roster;                // Gallop.TrainedChara and what it holds
    il2cpp::Class* step_base;             // Gallop.SingleModeStartStepBase
    il2cpp::Class* succession_select;     // Gallop.SingleModeStartStepSuccessionSelect
    il2cpp::Class* card_select;           // Gallop.SingleModeStartStepCardSelect
    il2cpp::Class* view_controller;       // Gallop.SingleModeStartViewController
    il2cpp::Class* start_view;            // Gallop.SingleModeStartView, with the nested enum Step
    il2cpp::Class* character_button;      // Gallop.CharacterButton

    // What the game's own method bodies saw, in order.
    std::vector<il2cpp::Array*> update_all_calls;
    std::vector<il2cpp::Object*> show_calls;
    std::vector<il2cpp::Object*> hide_calls;
    std::vector<il2cpp::Object*> update_card_calls;
    std::vector<il2cpp::Object*> decide_calls;
    std::vector<std::int32_t> get_step_ui_calls;

private:
    friend struct FakeGameHookMethods;
};

}  // namespace corvantile::testkit
