// The game raising a managed exception in every method the built library hooks or calls, once
// each, all in one process: where the exception ends, what is logged and recorded, that the next
// call of the same path works with nothing left locked, and that no failed apply reads as applied.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvantile/companion.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/game_exceptions.h"
#include "testkit/msgpack_from_json.h"
#include "testkit/plugin_library.h"
#include "testkit/veterans_fixture.h"

namespace corvantile {
namespace {

using testkit::FakeHost;
using testkit::game_exceptions;

// Arms the fake game to raise in one chosen method at a time and checks which side catches it.
// When the game calls a hooked method, the exception must travel through the hook to the game's
// own handler; when the library calls the game, it must stop inside the library. Each table entry
// runs twice, first with the raise armed and then clean under a time limit, which brings out a
// lock left held. The exception counters are process-wide, so SetUp and TearDown reset them and
// the table loops compare with values read just before.
class GameExceptionScenario : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        game_exceptions().reset();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        plugin.emplace(std::move(*loaded));
        apply_trainee = reinterpret_cast<corvantile_companion_apply_exact_trainee_card_fn>(
            plugin->symbol("corvantile_companion_apply_exact_trainee_card"));
        apply_parents = reinterpret_cast<corvantile_companion_apply_exact_owned_parents_fn>(
            plugin->symbol("corvantile_companion_apply_exact_owned_parents"));
        enable_legacy = reinterpret_cast<corvantile_companion_enable_legacy_select_driver_fn>(
            plugin->symbol("corvantile_companion_enable_legacy_select_driver"));
        pump_button = reinterpret_cast<corvantile_companion_pump_legacy_select_button_fn>(
            plugin->symbol("corvantile_companion_pump_legacy_select_button"));
        // Fatal, so that no case calls through a null export.
        ASSERT_TRUE(apply_trainee && apply_parents && enable_legacy && pump_button);
        // Start-up belongs to SetUp here, so both tests begin with the hooks already installed.
        ASSERT_EQ(plugin->hachimi_init_v3(&FakeHost::lookup, 3), 1);
    }
    void TearDown() override { game_exceptions().reset(); }

    static FakeHost& host() { return FakeHost::instance(); }
    std::string roster_label() {
        for (const testkit::MenuCall& call : host().draw_menu()) {
            if (call.function == "label" && call.text.starts_with("Roster: ")) return call.text;
        }
        return {};
    }
    // Counts lines equal to `line` as a whole. A count, unlike a plain presence check, also shows
    // a second capture or a line logged twice.
    static int count_logged(std::string_view line) {
        int count = 0;
        for (const std::string& logged : host().log_messages()) count += logged == line;
        return count;
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game{runtime};
    testkit::FakeCareerStart career{game};
    testkit::FakeGameResponses responses{game};
    // Refers into `career`, so it must be declared after it.
    testkit::FakeGameHooks& hooks = career.hooks;
    testkit::CareerStartScreen view = career.new_screen({100101, 100201}, 100101);
    std::optional<testkit::PluginLibrary> plugin;
    corvantile_companion_apply_exact_trainee_card_fn apply_trainee = nullptr;
    corvantile_companion_apply_exact_owned_parents_fn apply_parents = nullptr;
    corvantile_companion_enable_legacy_select_driver_fn enable_legacy = nullptr;
    corvantile_companion_pump_legacy_select_button_fn pump_button = nullptr;
};

// A hooked method: the game calls it, and `effect` reads what the plug-in does after the original.
struct HookedCase {
    const char* method;
    std::function<void()> game_call;
    // Gives its reading as text so that labels, counts and flags can share one before-and-after
    // comparison.
    std::function<std::string()> effect;
};

TEST_F(GameExceptionScenario, EveryHookLetsTheGameHandleItsExceptionAndWorksOnTheNextCall) {
    il2cpp::Object* card_step = view.card_select_step;
    const std::vector<std::uint8_t> response = testkit::msgpack_from_json(nlohmann::json{
        {"data", {{"succession_trained_chara_data", {{"succession_trained_chara_array", {{{"trained_chara_id", 5}}}}}}}}});
    std::optional<il2cpp::Array*> received;
    const auto queued = [] { return std::to_string(host().queued_callbacks()); };
    const std::vector<HookedCase> cases = {
        {"UpdateAll",
         [&] { hooks.deliver_roster(testkit::build_veterans(runtime, hooks.roster, testkit::generate_veteran_records(3, 1))); },
         [&] { return roster_label(); }},
        {"DecompressResponse", [&] { received = responses.receive_response(response); },
         [&] { return std::to_string(received.value_or(nullptr) != nullptr); }},
        {"UpdateFavoriteData", [&] { responses.update_favorites(responses.new_favorites({{1001, 2, "ace"}})); },
         [&] { return std::to_string(count_logged("[favorite] captured 1 marker records")); }},
        {"Show", [&] { hooks.show(view.succession_step); }, queued},
        {"OnUpdateCard", [&] { hooks.update_card(card_step, nullptr); }, queued},
        {"OnDecideSuccession", [&] { hooks.decide_succession(view.succession_step, true, nullptr, false); }, queued},
    };
    for (const HookedCase& hooked : cases) {
        SCOPED_TRACE(hooked.method);
        host().run_main_thread_queue();
        received.reset();
        const std::string before = hooked.effect();
        const int caught = game_exceptions().caught_by_game();
        game_exceptions().raise_next(hooked.method);
        hooked.game_call();
        EXPECT_EQ(game_exceptions().caught_by_game(), caught + 1) << "the game's own handler receives it";
        EXPECT_EQ(hooked.effect(), before) << "what follows the original is skipped";
        testkit::run_within_or_exit(std::chrono::seconds(10), hooked.method, hooked.game_call);
        EXPECT_NE(hooked.effect(), before) << "the next call is captured again";
    }

    // Hide: the screen counts as hidden before the original runs, so a raise leaves it hidden.
    host().run_main_thread_queue();
    game_exceptions().raise_next("Hide");
    hooks.hide(view.succession_step, false);
    EXPECT_EQ(game_exceptions().caught_by_game(), 7);
    hooks.update_card(card_step, nullptr);
    EXPECT_EQ(host().queued_callbacks(), 0u) << "no step shown, no pump";
    hooks.show(view.succession_step);
    hooks.hide(view.succession_step, false);
    hooks.show(view.succession_step);
    EXPECT_EQ(host().queued_callbacks(), 1u);
    EXPECT_EQ(game_exceptions().raised(), 7);
    EXPECT_EQ(hooks.update_all_calls.size(), 1u) << "the raised call ended at its start";
}

// A path from the host or a companion into game code: `call` runs it once and says whether it
// claims success.
struct BoundaryCase {
    const char* method;  // the fake game method that raises
    const char* named;   // the call the log line names
    std::function<bool()> call;
    bool apply;          // an exact apply, whose rejection is its own last error
};

TEST_F(GameExceptionScenario, PumpsAndExportsStopTheGamesExceptionAtTheBoundaryAndWorkOnTheNextCall) {
    game.add_trained_chara_data(7);
    game.add_trained_chara_data(8);
    // The pump and the legacy driver both need a shown step. The queue is drained at once so that
    // the pump case later finds exactly its own callback.
    hooks.show(view.succession_step);
    host().run_main_thread_queue();
    enable_legacy();
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    std::int32_t card = 100101;  // entered: each apply enters the other card
    // True means that one callback ran, not that its work succeeded, so it can be true even when
    // the game raises inside the pump.
    const auto pump = [this] {
        hooks.update_card(view.card_select_step, nullptr);
        return host().run_main_thread_queue() == 1;
    };
    // Switches to the other card on each call: the first goes from 100101 to 100201, the next back
    // again. Success needs both the APPLIED code and the card really entered.
    const auto trainee = [&] {
        card = card == 100201 ? 100101 : 100201;
        return apply_trainee(view.card_select_step, card) == CORVANTILE_COMPANION_APPLIED &&
               career.entered_card(view.entry) == card;
    };
    const auto parents = [&] {
        // Both slots are emptied so that each call starts without parents, whatever the one before
        // it left there.
        career.set_parent_in_slot(view.entry, 1, nullptr);
        career.set_parent_in_slot(view.entry, 2, nullptr);
        const bool applied = apply_parents(view.succession_step, 7, 8) == CORVANTILE_COMPANION_APPLIED;
        // OnDecideSuccession is hooked and so queues a pump even when the library calls it; this
        // removes it before the next case.
        host().run_main_thread_queue();
        return applied;
    };
    const auto legacy = [&] { return pump_button(button); };
    // The first two columns differ only for "Get": the raise is armed by the bare method name,
    // while the log gives it with its class.
    const std::vector<BoundaryCase> cases = {
        {"get_ViewController", "get_ViewController", pump, false},
        {"GetStepUI", "GetStepUI", pump, false},
        {"UpdateEntryInfo", "UpdateEntryInfo", trainee, true},
        {"LoadMemberInfo", "LoadMemberInfo", trainee, true},
        {"Get", "WorkTrainedCharaData.Get", parents, true},
        {"OnDecideSuccession", "OnDecideSuccession", parents, true},
        {"GetComponentInParent", "GetComponentInParent", legacy, false},
    };
    for (const BoundaryCase& boundary : cases) {
        SCOPED_TRACE(boundary.method);
        // Cleared for each case so that the count of exactly one log line covers this raise alone.
        host().clear_logs();
        const int caught = game_exceptions().caught_by_game();
        const int raised = game_exceptions().raised();
        game_exceptions().raise_next(boundary.method);
        const bool claimed = boundary.call();
        // Keeps the case from passing for nothing: a path that never reached the method would also
        // leave the game's handler untouched.
        ASSERT_EQ(game_exceptions().raised(), raised + 1) << "the path does not call " << boundary.method;
        EXPECT_EQ(game_exceptions().caught_by_game(), caught) << "it stops at our boundary";
#ifdef _WIN32
        // The logged text is compared on Windows only; elsewhere the counters and the returned
        // results are the whole check.
        const std::string text = std::string("game code raised exception 0xE06D7363 in ") + boundary.named;
        EXPECT_EQ(count_logged("[pumps] " + text), 1);
        // An apply logs the exception like the others, but its last error is the rejection, so the
        // text is not expected there.
        if (!boundary.apply) {
            EXPECT_EQ(host().drawn_last_error(), "Last error: " + text);
        }
#endif
        // Pump and legacy results are not checked on the raised call; only an apply promises its
        // caller that a selection took effect.
        if (boundary.apply) {
            EXPECT_FALSE(claimed) << "an interrupted apply is not reported as applied";
        }
        bool next_claimed = false;
        // The result leaves the timed call through the captured flag, which starts as false.
        testkit::run_within_or_exit(std::chrono::seconds(10), boundary.method, [&] { next_claimed = boundary.call(); });
        EXPECT_TRUE(next_claimed) << "the next call works";
    }
}

}  // namespace
}  // namespace corvantile
