// The companion interface as another plug-in sees it: the built library, its seven exports looked up
// by name, the fake career-start screens, and the host's log, menu and main-thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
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
#include "testkit/veterans_fixture.h"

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

struct RosterDelivery {
    std::string json;
    std::uint64_t count;
};
std::vector<RosterDelivery> rosters;
void record_roster(const char* json, std::size_t length, std::uint64_t count, void*) {
    rosters.push_back({std::string(json, length), count});
}
void throw_from_roster(const char*, std::size_t, std::uint64_t, void*) { throw std::runtime_error("companion"); }
void throw_from_screen(std::uint8_t, void*, void*) { throw 5; }

std::size_t lines_starting(std::string_view prefix) {
    std::size_t count = 0;
    for (const std::string& line : testkit::FakeHost::instance().log_messages()) count += line.starts_with(prefix);
    return count;
}

class CompanionScenario : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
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
        register_roster_callback = function<corvantile_companion_register_roster_callback_fn>(
            "corvantile_companion_register_roster_callback");
        card_select_step = function<corvantile_companion_card_select_step_fn>("corvantile_companion_card_select_step");
        last_refusal_reason =
            function<corvantile_companion_last_refusal_reason_fn>("corvantile_companion_last_refusal_reason");
        screen_events.clear();
        rosters.clear();
    }

    template <class Function>
    Function function(const char* name) {
        void* address = plugin->symbol(name);
        // EXPECT and not ASSERT, because ASSERT macros can only be used in functions returning
        // void. An absent export is recorded as a failure and gives a null pointer.
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Function>(address);
    }

    // The two exports an older library lacks answer as missing, so that a test fails instead of crashing.
    const char* refusal_reason() const { return last_refusal_reason ? last_refusal_reason() : "<missing export>"; }
    void* shown_card_select_step() const { return card_select_step ? card_select_step() : nullptr; }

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
    corvantile_companion_register_roster_callback_fn register_roster_callback = nullptr;
    corvantile_companion_card_select_step_fn card_select_step = nullptr;
    corvantile_companion_last_refusal_reason_fn last_refusal_reason = nullptr;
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

// A companion may call the apply exports from its own thread while the host's start-up thread is
// still installing the resolvers: each call sees a resolver not ready or, once it is, is refused for
// the thread, and the game is never touched (run under ThreadSanitizer, a read of a layout the
// install is still writing is reported).
TEST_F(CompanionScenario, ExactAppliesDuringStartUpSeeEachResolverNotReadyOrWhole) {
    game.add_trained_chara_data(7);
    game.add_trained_chara_data(8);
    std::atomic<bool> started{false};
    std::atomic<bool> start_up_done{false};
    std::vector<std::int32_t> trainee_results;
    std::vector<std::int32_t> parents_results;
    std::string last_reason;
    std::thread companion([&] {
        runtime.know_current_thread();  // the companion attached its thread, as the runtime asks
        started.store(true);
        bool last_round = false;
        while (!last_round) {
            last_round = start_up_done.load();
            trainee_results.push_back(apply_trainee(view.card_select_step, 100201));
            parents_results.push_back(apply_parents(view.succession_step, 7, 8));
        }
        last_reason = refusal_reason();
        runtime.forget_current_thread();
    });
    while (!started.load()) std::this_thread::yield();
    const std::int32_t entered = init_v3();
    start_up_done.store(true);
    companion.join();

    ASSERT_EQ(entered, 1);
    for (const std::vector<std::int32_t>* results : {&trainee_results, &parents_results}) {
        ASSERT_FALSE(results->empty());
        for (const std::int32_t result : *results) {
            EXPECT_TRUE(result == CORVANTILE_COMPANION_RESOLVER_NOT_READY || result == CORVANTILE_COMPANION_REJECTED)
                << result;
        }
        EXPECT_EQ(results->back(), CORVANTILE_COMPANION_REJECTED);
    }
    EXPECT_EQ(last_reason, CORVANTILE_COMPANION_REASON_NOT_MAIN_THREAD);
    EXPECT_TRUE(career.entry_updates.empty());
    EXPECT_TRUE(career.decisions.empty());
}

// ---- the main thread ---------------------------------------------------------------------------

// The shown screens on the game's main thread (this test's thread), with owned parents 7 and 8.
class ShownScreenScenario : public CompanionScenario {
protected:
    void SetUp() override {
        CompanionScenario::SetUp();
        ASSERT_EQ(init_v3(), 1);
        seven = game.add_trained_chara_data(7);
        eight = game.add_trained_chara_data(8);
        career.hooks.show(view.succession_step);
        host().run_main_thread_queue();
    }
    il2cpp::Object* seven = nullptr;
    il2cpp::Object* eight = nullptr;
};

TEST_F(ShownScreenScenario, EveryExportThatTouchesTheGameRefusesAnotherThreadAndLogsItOnce) {
    ASSERT_TRUE(enable_legacy());
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    std::vector<std::int32_t> results;
    std::vector<std::string> reasons;
    std::vector<bool> pumped;
    std::vector<void*> steps;
    std::thread companion([&] {
        runtime.know_current_thread();
        for (int round = 0; round < 2; ++round) {
            results.push_back(apply_trainee(view.card_select_step, 100201));
            reasons.emplace_back(refusal_reason());
            results.push_back(apply_parents(view.succession_step, 7, 8));
            reasons.emplace_back(refusal_reason());
            pumped.push_back(pump_button(button));
            steps.push_back(shown_card_select_step());
        }
        runtime.forget_current_thread();
    });
    companion.join();

    for (const std::int32_t result : results) EXPECT_EQ(result, CORVANTILE_COMPANION_REJECTED);
    for (const std::string& reason : reasons) EXPECT_EQ(reason, CORVANTILE_COMPANION_REASON_NOT_MAIN_THREAD);
    for (const bool pump : pumped) EXPECT_FALSE(pump);
    for (void* step : steps) EXPECT_EQ(step, nullptr);
    EXPECT_TRUE(career.entry_updates.empty());
    EXPECT_TRUE(career.decisions.empty());
    EXPECT_TRUE(career.component_lookups.empty());
    EXPECT_EQ(lines_starting("[service] refused a call from a thread other than the game's main thread: "), 1u);
    EXPECT_EQ(host().drawn_last_error(), "Last error: service: not_main_thread: corvantile_companion_apply_exact_trainee_card");

    // The main thread itself goes on as before.
    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_STREQ(refusal_reason(), "");
}

// ---- the shown step ----------------------------------------------------------------------------

TEST_F(ShownScreenScenario, TheCardSelectStepOfTheShownScreenIsHandedOutAndAppliedTo) {
    void* step = shown_card_select_step();
    ASSERT_EQ(step, view.card_select_step);
    EXPECT_EQ(apply_trainee(step, 100201), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.entered_card(view.entry), 100201);
    career.hooks.hide(view.succession_step, false);
    EXPECT_EQ(shown_card_select_step(), nullptr);
}

TEST_F(ShownScreenScenario, AStepKeptPastItsScreenIsRefused) {
    career.hooks.hide(view.succession_step, false);
    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_REJECTED);
    EXPECT_STREQ(refusal_reason(), CORVANTILE_COMPANION_REASON_STEP_NOT_SHOWN);
    EXPECT_EQ(apply_trainee(view.card_select_step, 100201), CORVANTILE_COMPANION_REJECTED);
    EXPECT_STREQ(refusal_reason(), CORVANTILE_COMPANION_REASON_STEP_NOT_SHOWN);
    EXPECT_EQ(host().drawn_last_error(), "Last error: trainee service: step_not_shown");

    // Another screen shown: the first one's steps stay refused.
    testkit::CareerStartScreen next = career.new_screen({100101, 100201}, 100101);
    career.hooks.show(next.succession_step);
    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(apply_trainee(view.card_select_step, 100201), CORVANTILE_COMPANION_REJECTED);
    EXPECT_TRUE(career.entry_updates.empty());
    EXPECT_TRUE(career.decisions.empty());
    EXPECT_EQ(apply_parents(next.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
}

TEST_F(ShownScreenScenario, ARejectedPairLeavesTheScreenAsItWas) {
    EXPECT_EQ(apply_parents(view.succession_step, 7, 999999), CORVANTILE_COMPANION_REJECTED);
    EXPECT_STREQ(refusal_reason(), CORVANTILE_COMPANION_REASON_PARENT_B_NOT_OWNED);
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), nullptr);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), nullptr);
    EXPECT_TRUE(career.decisions.empty());
}

TEST_F(ShownScreenScenario, EachRefusalReasonIsTheCallingThreadsLastApply) {
    EXPECT_STREQ(refusal_reason(), "");
    EXPECT_EQ(apply_parents(view.succession_step, 7, 7), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_STREQ(refusal_reason(), CORVANTILE_COMPANION_REASON_INVALID_ARGUMENTS);
    EXPECT_EQ(apply_parents(view.succession_step, 999999, 8), CORVANTILE_COMPANION_REJECTED);
    EXPECT_STREQ(refusal_reason(), CORVANTILE_COMPANION_REASON_PARENT_A_NOT_OWNED);
    EXPECT_EQ(apply_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_STREQ(refusal_reason(), "");
}

// ---- callbacks ---------------------------------------------------------------------------------

TEST_F(ShownScreenScenario, ARaisingCallbackIsReportedOnceAndTheGameGoesOn) {
    ASSERT_TRUE(register_screen_callback(&throw_from_screen, nullptr));
    ASSERT_TRUE(register_roster_callback(&throw_from_roster, nullptr));
    host().run_main_thread_queue();  // the late deliveries raise too
    career.hooks.hide(view.succession_step, false);
    career.hooks.show(view.succession_step);
    career.hooks.hide(view.succession_step, true);
    EXPECT_EQ(career.hooks.hide_calls.size(), 2u) << "the game's own Hide ran every time";
    EXPECT_EQ(career.hooks.show_calls.size(), 2u);
    EXPECT_EQ(lines_starting("[companion] succession screen callback raised a C++ exception"), 1u);

    for (int round = 0; round < 2; ++round) {
        career.hooks.deliver_roster(
            testkit::build_veterans(runtime, career.hooks.roster, testkit::generate_veteran_records(2, 1)));
    }
    EXPECT_EQ(lines_starting("[companion] roster callback raised a C++ exception"), 1u);
    EXPECT_EQ(lines_starting("[roster] managed-object serialization failed"), 0u);
    EXPECT_EQ(host().drawn_last_error(), "Last error: roster callback raised a C++ exception");

    // A registration anew is reported anew.
    ASSERT_TRUE(register_roster_callback(&throw_from_roster, nullptr));
    career.hooks.deliver_roster(
        testkit::build_veterans(runtime, career.hooks.roster, testkit::generate_veteran_records(2, 1)));
    EXPECT_EQ(lines_starting("[companion] roster callback raised a C++ exception"), 2u);
}

TEST_F(ShownScreenScenario, ALateRegistrationGetsTheRosterAndTheShownScreenOnceOnTheNextPump) {
    career.hooks.deliver_roster(
        testkit::build_veterans(runtime, career.hooks.roster, testkit::generate_veteran_records(3, 1)));
    int context = 0;
    ASSERT_TRUE(register_roster_callback(&record_roster, &context));
    ASSERT_TRUE(register_screen_callback(&record_screen_event, &context));
    EXPECT_TRUE(rosters.empty()) << "delivered on the main thread, not in the registration";
    EXPECT_TRUE(screen_events.empty());

    host().run_main_thread_queue();
    ASSERT_EQ(rosters.size(), 1u);
    EXPECT_EQ(rosters[0].count, 3u);
    EXPECT_TRUE(rosters[0].json.starts_with("[{") && rosters[0].json.ends_with("}]")) << rosters[0].json;
    ASSERT_EQ(screen_events.size(), 1u);
    EXPECT_EQ(screen_events[0].shown, 1);
    EXPECT_EQ(screen_events[0].step, view.succession_step);

    host().run_main_thread_queue();
    career.hooks.show(view.succession_step);
    host().run_main_thread_queue();
    EXPECT_EQ(rosters.size(), 1u) << "once";
    EXPECT_EQ(screen_events.size(), 2u) << "the new Show only";
}

TEST_F(ShownScreenScenario, ARosterOfMoreThan8192VeteransIsNotHandedOver) {
    ASSERT_TRUE(register_roster_callback(&record_roster, nullptr));
    host().run_main_thread_queue();
    career.hooks.deliver_roster(
        testkit::build_veterans(runtime, career.hooks.roster, testkit::generate_veteran_records(8193, 1)));
    EXPECT_TRUE(rosters.empty());
    EXPECT_EQ(host().drawn_last_error(), "Last error: ignored roster of 8193 veterans (limit 8192)");
    EXPECT_TRUE(host().logged("[roster] ignored roster of 8193 veterans (limit 8192)"));

    career.hooks.deliver_roster(
        testkit::build_veterans(runtime, career.hooks.roster, testkit::generate_veteran_records(2, 1)));
    ASSERT_EQ(rosters.size(), 1u);
    EXPECT_EQ(rosters[0].count, 2u);
    EXPECT_EQ(rosters[0].json.front(), '[');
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
