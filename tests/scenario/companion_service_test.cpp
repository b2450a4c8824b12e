// The companion interface as another plug-in sees it: the built library, its seven exports looked up
// by name, the fake career-start screens, and the host's log, menu and main-thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantile/companion.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"

namespace corvantile {
namespace {

using testkit::FakeHost;

// Calls the companion exports of the loaded library against a fake career-start screen and
// compares the returned codes with what changed in the fake game. SetUp looks the exports up by
// name but does not start the library, so a test can call them before, during or after init_v3.
// The usual path is to start up, show the succession step, drain the pump this queues, and then
// apply a selection. Screen changes come back through record_screen_event into the global
// `screen_events`, which SetUp empties for each test.
struct ScreenEvent {
    // 1 when a step is shown, 0 when it is hidden.
    std::uint8_t shown;
    // The step that was shown; null in the event for a hide.
    void* step;
    // The pointer given at registration, handed back unchanged.
    void* context;
};
// Global because the callback is a plain function pointer and cannot capture the fixture.
std::vector<ScreenEvent> screen_events;
void record_screen_event(std::uint8_t shown, void* step, void* context) {
    screen_events.push_back({shown, step, context});
}

class CompanionScenario : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use an
        // empty `plugin`.
        ASSERT_TRUE(loaded) << loaded.error();
        plugin.emplace(std::move(*loaded));
        abi_version = function<corvantile_companion_service_abi_version_fn>("corvantile_companion_service_abi_version");
        register_screen_callback = function<corvantile_companion_register_succession_screen_callback_fn>(
            "corvantile_companion_register_succession_screen_callback");
        enable_legacy = function<corvantile_companion_enable_legacy_select_driver_fn>(
            "corvantile_companion_enable_legacy_select_driver");
        pump_button = function<corvantile_companion_pump_legacy_select_button_fn>(
            "corvantile_companion_pump_legacy_select_button");
        apply_trainee =
            function<corvantile_companion_apply_exact_trainee_card_fn>("corvantile_companion_apply_exact_trainee_card");
        apply_parents = function<corvantile_companion_apply_exact_owned_parents_fn>(
            "corvantile_companion_apply_exact_owned_parents");
        screen_events.clear();
    }

    template <class Function>
    Function function(const char* name) {
        void* address = plugin->symbol(name);
        // EXPECT and not ASSERT, because ASSERT macros can only be used in functions returning
        // void. An absent export is recorded as a failure and gives a null pointer.
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Function>(address);
    }

    static FakeHost& host() { return FakeHost::instance(); }
    std::int32_t init_v3() { return plugin->hachimi_init_v3(&FakeHost::lookup, 3); }
    static std::string logged_line_starting(std::string_view prefix) {
        for (const std::string& line : host().log_messages()) {
            if (line.starts_with(prefix)) return line;
        }
        return {};
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game{runtime};
    testkit::FakeCareerStart career{game};
    testkit::FakeGameResponses responses{game};  // HttpHelper and the favourite method
    // Offers two cards with 100101 entered, so applying 100201 is a visible change. The
    // initialiser calls into `career`, which must therefore be declared earlier.
    testkit::CareerStartScreen view = career.new_screen({100101, 100201}, 100101);
    std::optional<testkit::PluginLibrary> plugin;

    corvantile_companion_service_abi_version_fn abi_version = nullptr;
    corvantile_companion_register_succession_screen_callback_fn register_screen_callback = nullptr;
    corvantile_companion_enable_legacy_select_driver_fn enable_legacy = nullptr;
    corvantile_companion_pump_legacy_select_button_fn pump_button = nullptr;
    corvantile_companion_apply_exact_trainee_card_fn apply_trainee = nullptr;
    corvantile_companion_apply_exact_owned_parents_fn apply_parents = nullptr;
};

TEST_F(CompanionScenario, BeforeStartUpTheVersionIsTwoAndTheResolversAreNotReady) {
    EXPECT_EQ(abi_version(), 2u);
    EXPECT_EQ(apply_trainee(view.card_select_step, 100201), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
    // Naming the same parent twice is refused before readiness is looked at: in the same state, 7
    // and 8 give NOT_READY.
    EXPECT_EQ(apply_parents(view.succession_step, 7, 7), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    // Calls made before start-up neither touch the game's entry nor write to the log.
    EXPECT_TRUE(career.entry_updates.empty());
    EXPECT_TRUE(host().logs().empty());
}

TEST_F(CompanionScenario, StartUpReportsBothResolversReady) {
    ASSERT_EQ(init_v3(), 1);
    // The expected text ends at "0x", so the number that follows is left unchecked.
    EXPECT_TRUE(logged_line_starting("[trainee resolver] ")
                    .starts_with("[trainee resolver] corvantile-selection: ready (gate=Succession.Show/Hide, "
                                 "parent=Type,bool, _entryInfo=0x"));
    EXPECT_TRUE(
        logged_line_starting("[parent resolver] ")
            .starts_with(
                "[parent resolver] corvantile-succession: ready (semantic=OnDecideSuccession, owned+rental, parts=0x"));
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
    EXPECT_EQ(abi_version(), 2u);
}

TEST_F(CompanionScenario, AResolverThatCannotStartLeavesItsStepAsTheLastError) {
    // The class has to go before init_v3, since the resolver looks it up during start-up.
    runtime.remove_class(career.button_info);
    // A resolver that cannot start does not fail the entry point, which still returns 1.
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(logged_line_starting("[trainee resolver] "),
              "[trainee resolver] corvantile-selection: Gallop.CharacterButtonInfo not found");
    // The menu shows the same reason as the log, with the step's name in front.
    EXPECT_EQ(host().drawn_last_error(),
              "Last error: trainee resolver: corvantile-selection: Gallop.CharacterButtonInfo not found");
    EXPECT_EQ(apply_trainee(view.card_select_step, 100201), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
}

TEST_F(CompanionScenario, ExactSelectionsTakeEffectOnTheShownScreens) {
    // Only its address matters: it shows that the callback gets back the very pointer that was
    // registered.
    int context = 0;
    // Registered before start-up, the callback still hears the Show that comes later.
    ASSERT_TRUE(register_screen_callback(&record_screen_event, &context));
    ASSERT_EQ(init_v3(), 1);
    // Veterans 7 and 8 become owned here; 9 is never added, which is what the rejected apply
    // further down relies on.
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* eight = game.add_trained_chara_data(8);

    career.hooks.show(view.succession_step);
    ASSERT_EQ(screen_events.size(), 1u);
    EXPECT_EQ(screen_events[0].shown, 1);
    EXPECT_EQ(screen_events[0].step, view.succession_step);
    EXPECT_EQ(screen_events[0].context, &context);
    // Drains the pump that Show queued, so that the count checked after the parents are applied
    // comes from the decision method alone.
    host().run_main_thread_queue();

    EXPECT_EQ(apply_trainee(view.card_select_step, 100201), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.entered_card(view.entry), 100201);

    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    // The first id goes to slot 1 and the second to slot 2, so the argument order matters.
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), eight);
    // The decision method is hooked, so the plug-in's own calls of it ask for a pump as the game's do.
    EXPECT_EQ(host().queued_callbacks(), 1u);
    EXPECT_EQ(host().run_main_thread_queue(), 1u);

    // 7 is owned and 9 is not, so the reason names the second parent, `parent_b`.
    EXPECT_EQ(apply_parents(view.succession_step, 7, 9), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(host().drawn_last_error(), "Last error: parent service: parent_b_not_owned");
    EXPECT_TRUE(host().logged("[service] exact parents rejected: parent_b_not_owned"));

    career.hooks.hide(view.succession_step, false);
    ASSERT_EQ(screen_events.size(), 2u);
    EXPECT_EQ(screen_events[1].shown, 0);
    // A hide carries no step, so a callback must look at `shown` before using the pointer.
    EXPECT_EQ(screen_events[1].step, nullptr);
}

// A companion may call the apply exports while the host's start-up thread is still installing the
// resolvers: each call sees a resolver either not ready or whole (run under ThreadSanitizer, a read
// of a layout the install is still writing is reported).
TEST_F(CompanionScenario, ExactAppliesDuringStartUpSeeEachResolverNotReadyOrWhole) {
    // With both parents owned, an apply that finds the resolver ready has no reason to be
    // rejected.
    game.add_trained_chara_data(7);
    game.add_trained_chara_data(8);
    std::atomic<bool> started{false};
    std::atomic<bool> start_up_done{false};
    // Written only by the companion thread and read only after the join, so neither vector needs a
    // lock.
    std::vector<std::int32_t> trainee_results;
    std::vector<std::int32_t> parents_results;
    std::thread companion([&] {
        runtime.know_current_thread();  // the companion attached its thread, as the runtime asks
        // The main thread waits for this flag before it starts the library, so that the applies
        // overlap start-up.
        started.store(true);
        bool last_round = false;
        while (!last_round) {
            // The flag is read before the two applies, not after them. The last round therefore
            // begins once start-up has finished, which is why the final result of each list must
            // be APPLIED.
            last_round = start_up_done.load();
            trainee_results.push_back(apply_trainee(view.card_select_step, 100201));
            parents_results.push_back(apply_parents(view.succession_step, 7, 8));
        }
        runtime.forget_current_thread();
    });
    while (!started.load()) std::this_thread::yield();
    const std::int32_t entered = init_v3();
    start_up_done.store(true);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable calls std::terminate.
    companion.join();

    ASSERT_EQ(entered, 1);
    for (const std::vector<std::int32_t>* results : {&trainee_results, &parents_results}) {
        ASSERT_FALSE(results->empty());
        for (const std::int32_t result : *results) {
            // Later rounds ask for the card and parents already chosen, and that too must report
            // APPLIED.
            EXPECT_TRUE(result == CORVANTILE_COMPANION_RESOLVER_NOT_READY || result == CORVANTILE_COMPANION_APPLIED)
                << result;
        }
        EXPECT_EQ(results->back(), CORVANTILE_COMPANION_APPLIED);
    }
    EXPECT_EQ(career.entered_card(view.entry), 100201);
}

TEST_F(CompanionScenario, TheLegacyDriverRunsOnlyOnceEnabledAndWhileTheScreenIsShown) {
    ASSERT_EQ(init_v3(), 1);
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    // The screen is shown first, so only the driver not being enabled can explain the refusal that
    // follows.
    career.hooks.show(view.succession_step);
    EXPECT_FALSE(pump_button(button));
    // The refusal comes before any call into the game.
    EXPECT_TRUE(career.component_lookups.empty());

    EXPECT_TRUE(enable_legacy());
    EXPECT_TRUE(pump_button(button));
    ASSERT_EQ(career.component_lookups.size(), 1u);
    EXPECT_EQ(career.component_lookups[0].component, button);
    // A null button is refused even though the driver is enabled and the screen shown.
    EXPECT_FALSE(pump_button(nullptr));

    career.hooks.hide(view.succession_step, false);
    EXPECT_FALSE(pump_button(button));
    // Still 1 after the null button and the hidden screen, so neither of them reached the game's
    // component lookup.
    EXPECT_EQ(career.component_lookups.size(), 1u);
}

}  // namespace
}  // namespace corvantile
