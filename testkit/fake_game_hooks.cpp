#include "testkit/fake_game_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "testkit/fake_host.h"
#include "testkit/game_exceptions.h"

namespace corvantile::testkit {
namespace {

// The static functions below have no other way to the call lists. One live object at a time keeps
// the calls of two tests from mixing.
FakeGameHooks* live_hooks = nullptr;

using il2cpp::Array;
using il2cpp::Method;
using il2cpp::Object;

// Shared by the enum literal and the check in get_step_ui, which have to agree.
constexpr std::int32_t CARD_SELECT_STEP = 1;

}  // namespace

struct FakeGameHookMethods {
    static FakeGameHooks& hooks() { return FakeGameHooks::current(); }

    // Keeps the array pointer itself, so a test can compare identity; the elements are not copied.
    static void update_all(Object*, Array* roster, const Method*) {
        game_exceptions().entered("UpdateAll");
        hooks().update_all_calls.push_back(roster);
    }
    // This and the flagged overload record nothing, so a call that reaches the wrong UpdateAll
    // shows as an empty update_all_calls.
    static void update_all_other(Object*, Array*, const Method*) {}
    static void update_all_flagged(Object*, Array*, bool, const Method*) {}
    static void show(Object* step, const Method*) {
        game_exceptions().entered("Show");
        hooks().show_calls.push_back(step);
    }
    // The boolean is dropped; hide_calls holds just the step.
    static void hide(Object* step, bool, const Method*) {
        game_exceptions().entered("Hide");
        hooks().hide_calls.push_back(step);
    }
    static void update_card(Object* step, Object*, const Method*) {
        game_exceptions().entered("OnUpdateCard");
        hooks().update_card_calls.push_back(step);
    }
    // Records the step and changes no slot. FakeCareerStart replaces this code with a version that
    // does both.
    static void decide(Object* step, bool, Object*, bool, const Method*) {
        game_exceptions().entered("OnDecideSuccession");
        hooks().decide_calls.push_back(step);
    }
    static Object* get_view_controller(Object* step, const Method*) {
        game_exceptions().entered("get_ViewController");
        return step != nullptr ? hooks().game.runtime.get_field<Object*>(step, "_viewController") : nullptr;
    }
    // The enum arrives as its 32-bit value. The request is recorded first, then every step but
    // CardSelect answers null: 1 gives the controller's card step, 2 (SuccessionSelect) gives
    // null.
    static Object* get_step_ui(Object* controller, std::int32_t step, const Method*) {
        game_exceptions().entered("GetStepUI");
        hooks().get_step_ui_calls.push_back(step);
        if (controller == nullptr || step != CARD_SELECT_STEP) return nullptr;
        return hooks().game.runtime.get_field<Object*>(controller, "_cardSelectStep");
    }
};

FakeGameHooks::FakeGameHooks(FakeGame& game, FakeGameHookPieces pieces) : game(game) {
    if (live_hooks != nullptr) {
        std::fputs("fake game hooks: only one FakeGameHooks may exist at a time\n", stderr);
        std::abort();
    }
    live_hooks = this;
    FakeRuntime& runtime = game.runtime;
    const FakeRuntime::SystemClasses& system = runtime.system;
    roster = add_veteran_classes(runtime);

    il2cpp::Class* roster_array = runtime.array_class(roster.trained_chara);
    ClassBuilder work = runtime.edit(game.work_trained_chara_data);
    if (pieces.update_all_overloads) {
        work.method("UpdateAll", {runtime.array_class(game.trained_chara_data)},
                    Patchable<&FakeGameHookMethods::update_all_other>::code());
        work.method("UpdateAll", {roster_array, system.boolean},
                    Patchable<&FakeGameHookMethods::update_all_flagged>::code());
    }
    if (pieces.update_all) {
        work.method("UpdateAll", {roster_array}, Patchable<&FakeGameHookMethods::update_all>::code());
    }

    start_view = runtime.add_class(game.image, "Gallop", "SingleModeStartView");
    il2cpp::Class* step_enum = runtime.add_nested_class(start_view, "Step", ClassKind::enumeration)
                                   .literal("None", 0)
                                   .literal("CardSelect", CARD_SELECT_STEP)
                                   .literal("SuccessionSelect", 2);
    character_button = runtime.add_class(game.image, "Gallop", "CharacterButton");
    view_controller = runtime.add_class(game.image, "Gallop", "SingleModeStartViewController");
    ClassBuilder base = runtime.add_class(game.image, "Gallop", "SingleModeStartStepBase").field("_viewController", view_controller);
    if (pieces.get_view_controller) {
        base.method("get_ViewController", {}, Patchable<&FakeGameHookMethods::get_view_controller>::code());
    }
    step_base = base;

    ClassBuilder card = runtime.add_class(game.image, "Gallop", "SingleModeStartStepCardSelect").parent(step_base);
    if (pieces.update_card) {
        card.method("OnUpdateCard", {character_button}, Patchable<&FakeGameHookMethods::update_card>::code());
    }
    card_select = card;

    ClassBuilder controller = runtime.edit(view_controller).field("_cardSelectStep", card_select);
    if (pieces.get_step_ui) {
        controller.method("GetStepUI", {step_enum}, Patchable<&FakeGameHookMethods::get_step_ui>::code());
    }

    ClassBuilder succession = runtime.add_class(game.image, "Gallop", "SingleModeStartStepSuccessionSelect").parent(step_base);
    if (pieces.show) succession.method("Show", {}, Patchable<&FakeGameHookMethods::show>::code());
    if (pieces.hide) succession.method("Hide", {system.boolean}, Patchable<&FakeGameHookMethods::hide>::code());
    if (pieces.decide_succession) {
        succession.method("OnDecideSuccession", {system.boolean, game.trained_chara_data, system.boolean},
                          Patchable<&FakeGameHookMethods::decide>::code());
    }
    succession_select = succession;
}

// Frees the place for the next test; after this, current() stops the process.
FakeGameHooks::~FakeGameHooks() { live_hooks = nullptr; }

FakeGameHooks& FakeGameHooks::current() {
    if (live_hooks == nullptr) {
        std::fputs("fake game hooks: no FakeGameHooks exists\n", stderr);
        std::abort();
    }
    return *live_hooks;
}

namespace {

// The compiled code the game would call, or the process stops when the piece was left out.
void* code_of(FakeRuntime& runtime, il2cpp::Class* cls, const char* name, int parameter_count) {
    const Method* method = runtime.method(cls, name, parameter_count);
    if (method == nullptr || il2cpp::compiled_code(method) == nullptr) {
        std::fprintf(stderr, "fake game hooks: %s was left out\n", name);
        std::abort();
    }
    return il2cpp::compiled_code(method);
}

}  // namespace

void FakeGameHooks::deliver_roster(Array* roster) {
    // The overloads share the name; the one taking TrainedChara[] alone is declared last.
    const Method* method = nullptr;
    // TrainedChara[] here is the roster's class, not the work data's TrainedCharaData, whose array
    // the other one-parameter overload takes. Comparing type handles separates the two.
    const il2cpp::Type* roster_type = game.runtime.type_of(game.runtime.array_class(this->roster.trained_chara));
    for (const auto& candidate : as_fake(game.work_trained_chara_data)->methods) {
        if (candidate->name == "UpdateAll" && candidate->parameters.size() == 1 &&
            candidate->parameters[0] == as_fake(roster_type)) {
            method = as_handle(candidate.get());
        }
    }
    if (method == nullptr) {
        std::fputs("fake game hooks: UpdateAll(TrainedChara[]) was left out\n", stderr);
        std::abort();
    }
    // The instance is read from the game at call time, so a test that cleared it delivers the
    // roster with a null self.
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<void (*)(Object*, Array*, const Method*)>(il2cpp::compiled_code(method))(
            game.work_trained_chara_data_instance, roster, method);
    });
}

void FakeGameHooks::show(Object* step) {
    // May be null when Show was left out; code_of then stops the process before the pointer is
    // passed on. The other call functions below work the same way.
    const Method* method = game.runtime.method(succession_select, "Show", 0);
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<void (*)(Object*, const Method*)>(code_of(game.runtime, succession_select, "Show", 0))(step,
                                                                                                           method);
    });
}

// The immediate flag reaches the compiled code, although the function installed here does not
// record it.
void FakeGameHooks::hide(Object* step, bool immediate) {
    const Method* method = game.runtime.method(succession_select, "Hide", 1);
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<void (*)(Object*, bool, const Method*)>(code_of(game.runtime, succession_select, "Hide", 1))(
            step, immediate, method);
    });
}

// The button is passed on as it is, but update_card_calls keeps the step alone.
void FakeGameHooks::update_card(Object* card_step, Object* button) {
    const Method* method = game.runtime.method(card_select, "OnUpdateCard", 1);
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<void (*)(Object*, Object*, const Method*)>(
            code_of(game.runtime, card_select, "OnUpdateCard", 1))(card_step, button, method);
    });
}

// With FakeCareerStart in place the second argument picks the slot: true fills slot 1, false slot
// 2.
void FakeGameHooks::decide_succession(Object* step, bool decided, Object* trained_chara, bool from_rental) {
    const Method* method = game.runtime.method(succession_select, "OnDecideSuccession", 3);
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<void (*)(Object*, bool, Object*, bool, const Method*)>(
            code_of(game.runtime, succession_select, "OnDecideSuccession", 3))(step, decided, trained_chara,
                                                                              from_rental, method);
    });
}

// Builds just the chain that get_ViewController and GetStepUI(1) follow: step, controller, card
// step. It attaches no parts and no entry; use FakeCareerStart::new_screen when a decision has to
// fill a slot.
Object* FakeGameHooks::new_succession_step() {
    FakeRuntime& runtime = game.runtime;
    Object* controller = runtime.new_object(view_controller);
    runtime.set_field(controller, "_cardSelectStep", runtime.new_object(card_select));
    Object* step = runtime.new_object(succession_select);
    runtime.set_field(step, "_viewController", controller);
    return step;
}

}  // namespace corvantile::testkit
