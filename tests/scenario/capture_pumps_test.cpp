// The roster hook and the game-thread pumps as the game and the host see them: the built library
// started through an entry point, the game calling its own methods, the host's log, menu and
// main-thread queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"
#include "testkit/veterans_fixture.h"

namespace corvantile {
namespace {

using testkit::FakeHost;

// Each test starts the loaded library through one of its two entry points, calls the fake game's
// methods through `hooks`, and reads the outcome from the host: log lines, menu labels and the
// number of queued callbacks. The host is one process-wide object, so SetUp resets it before
// loading the library. SetUp stops short of starting the library, and the pieces of the fake game
// are chosen even earlier, in the constructor. Queued callbacks wait until the test drains them
// with run_main_thread_queue.
class CapturePumpsScenario : public ::testing::Test {
protected:
    // Members are built in declaration order, so `runtime` must stay ahead of `game`, `game` ahead
    // of `career`, and `career` ahead of `hooks`, which is a reference into it.
    explicit CapturePumpsScenario(testkit::FakeGameHookPieces pieces = {})
        : game(runtime), career(game, {.hooks = pieces}), hooks(career.hooks) {}

    void SetUp() override {
        FakeHost::instance().reset();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        plugin.emplace(std::move(*loaded));
    }

    static FakeHost& host() { return FakeHost::instance(); }
    std::int32_t init_v2() {
        // The table is a local vector, so the pointer handed to the library is valid only for the
        // length of this call.
        const std::vector<void*> table = host().v2_table();
        return plugin->hachimi_init(table.data(), 2);
    }
    std::int32_t init_v3() { return plugin->hachimi_init_v3(&FakeHost::lookup, 3); }

    // Returns the first match, or an empty string when no line has the prefix, so a comparison
    // with the expected text then fails.
    static std::string logged_line_starting(std::string_view prefix) {
        for (const std::string& line : host().log_messages()) {
            if (line.starts_with(prefix)) return line;
        }
        return {};
    }
    // Draws the menu anew on each call, so the label shows the state at that moment and not at
    // start-up.
    static std::string menu_label_starting(std::string_view prefix) {
        for (const testkit::MenuCall& call : host().draw_menu()) {
            if (call.function == "label" && call.text.starts_with(prefix)) return call.text;
        }
        return {};
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeCareerStart career;  // the complete screens, so that every start-up step succeeds
    testkit::FakeGameResponses responses{game};  // HttpHelper and the favourite method
    testkit::FakeGameHooks& hooks;
    // Declared last and so destroyed first, while the fake runtime and game still exist.
    std::optional<testkit::PluginLibrary> plugin;
};

TEST_F(CapturePumpsScenario, AVersionTwoHostLeavesThePumpOnlyHooksToTheHostDriver) {
    ASSERT_EQ(init_v2(), 1);
    const std::string summary = logged_line_starting("[pumps] ");
    EXPECT_TRUE(summary.starts_with("[pumps] Succession.Show=ready; Succession.Hide=ready; LegacySelect.Context=ready; "))
        << summary;
    EXPECT_TRUE(summary.ends_with(
        "; CardSelect.OnUpdateCard=Tovrin host driver; Succession.OnDecideSuccession=Tovrin host driver"))
        << summary;
    // "[pumps] " is 8 characters long, so substr(8) leaves the bare summary, which the start-up
    // step must repeat word for word.
    EXPECT_EQ(logged_line_starting("[game-thread pumps] "), "[game-thread pumps] " + summary.substr(8));
    // Leaving two hooks to the host driver degrades the menu status but does not count as an
    // error.
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
    EXPECT_EQ(menu_label_starting("Hooks: "), "Hooks: degraded");  // no scheduler, no legacy driver
}

TEST_F(CapturePumpsScenario, EveryRosterTheGameReceivesIsCountedInTheMenu) {
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(logged_line_starting("[roster hook] "), "[roster hook] hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])");
    EXPECT_EQ(menu_label_starting("Hooks: "), "Hooks: ready");

    hooks.deliver_roster(testkit::build_veterans(runtime, hooks.roster, testkit::generate_veteran_records(3, 1)));
    EXPECT_EQ(menu_label_starting("Roster: "), "Roster: 3 veterans");
    hooks.deliver_roster(testkit::build_veterans(runtime, hooks.roster, {}));
    EXPECT_EQ(menu_label_starting("Roster: "), "Roster: 0 veterans");
    EXPECT_EQ(hooks.update_all_calls.size(), 2u);
}

TEST_F(CapturePumpsScenario, ScreenEventsQueueAtMostOnePump) {
    ASSERT_EQ(init_v3(), 1);
    hooks.update_card(runtime.new_object(hooks.card_select), nullptr);
    EXPECT_EQ(host().queued_callbacks(), 0u);  // no succession step shown yet

    il2cpp::Object* step = hooks.new_succession_step();
    hooks.show(step);
    // Show asks for a pump by itself, so with these three updates there are four requests and
    // still a single queued callback.
    for (int i = 0; i < 3; ++i) hooks.update_card(runtime.new_object(hooks.card_select), nullptr);
    EXPECT_EQ(host().queued_callbacks(), 1u);
    EXPECT_EQ(host().run_main_thread_queue(), 1u);

    // With the queue drained, a new request queues a callback again, so running the pump must
    // clear its pending mark.
    hooks.decide_succession(step, true, nullptr, false);
    EXPECT_EQ(host().queued_callbacks(), 1u);
    EXPECT_EQ(host().run_main_thread_queue(), 1u);

    // Hide queues nothing itself, and the update after it finds no step shown, so the queue stays
    // empty.
    hooks.hide(step, false);
    hooks.update_card(runtime.new_object(hooks.card_select), nullptr);
    EXPECT_EQ(host().queued_callbacks(), 0u);
    EXPECT_EQ(hooks.show_calls.size(), 1u);
    EXPECT_EQ(hooks.hide_calls.size(), 1u);
    // One update before Show, three while shown and one after Hide make 5: the original runs even
    // when no pump is wanted.
    EXPECT_EQ(hooks.update_card_calls.size(), 5u);
}

class MissingCardUpdateScenario : public CapturePumpsScenario {
protected:
    // Static because it runs while the base class's constructor argument is evaluated, before any
    // member exists.
    static testkit::FakeGameHookPieces without_card_update() {
        testkit::FakeGameHookPieces pieces;
        pieces.update_card = false;
        return pieces;
    }
    MissingCardUpdateScenario() : CapturePumpsScenario(without_card_update()) {}
};

TEST_F(MissingCardUpdateScenario, TheMissingMethodIsNamedAndTheCorePumpsStillWork) {
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(logged_line_starting("[pumps] "),
              "[pumps] Succession.Show=ready; Succession.Hide=ready; LegacySelect.Context=ready; "
              "CardSelect.OnUpdateCard=Gallop.SingleModeStartStepCardSelect.OnUpdateCard(1): method missing; "
              "Succession.OnDecideSuccession=ready");
    EXPECT_EQ(menu_label_starting("Hooks: "), "Hooks: degraded");
    // Show alone is enough to queue a pump, so losing the card update hook does not stop the
    // pumping.
    hooks.show(hooks.new_succession_step());
    EXPECT_EQ(host().queued_callbacks(), 1u);
}

}  // namespace
}  // namespace corvantile
