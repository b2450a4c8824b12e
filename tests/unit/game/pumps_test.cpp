#include "game/pumps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "plugin/startup.h"
#include "selection/card_select_context.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::game {
namespace {

using testkit::FakeHost;

// One entry per hook or lookup, in the order install_pumps() reports them. The whole string is
// compared, so a changed order or separator fails the tests.
constexpr const char* ALL_READY =
    "Succession.Show=ready; Succession.Hide=ready; LegacySelect.Context=ready; CardSelect.OnUpdateCard=ready; "
    "Succession.OnDecideSuccession=ready";

// One call of the screen callback, kept so that a test can check arguments and order after the
// hooks have returned.
struct ScreenEvent {
    std::uint8_t shown;
    void* step;
    void* context;
    std::size_t game_hides_before;  // how many Hide bodies of the game had run when the callback came
};
std::vector<ScreenEvent> screen_events;
// Just the address matters: it shows that the registered context comes back unchanged.
int callback_context;

// The hide count is sampled during the call, because the fake game's list may grow afterwards. A
// sample of 0 for a Hide event means the callback ran before the game's own body.
void record_screen_event(std::uint8_t shown, void* step, void* context) {
    screen_events.push_back({shown, step, context, testkit::FakeGameHooks::current().hide_calls.size()});
}

int pump_runs = 0;
void counting_pump_body() { ++pump_runs; }
void throwing_pump_body() { throw std::runtime_error("driver failed"); }

// Changes a copy of the fake host's table, so the shared fake keeps its scheduler. Interception
// and logging still work, which leaves the missing scheduler as the one difference from a complete
// host.
host::HostApi host_without_scheduler() {
    host::HostApi api = FakeHost::instance().api();
    api.il2cpp_get_main_thread = nullptr;
    api.il2cpp_schedule_on_thread = nullptr;
    return api;
}

// Fresh fake host, runtime and game for each test; the process-wide pump state is put back to idle.
class PumpsTest : public ::testing::Test {
protected:
    explicit PumpsTest(testkit::FakeGameHookPieces pieces = {}) : game(runtime), hooks(game, pieces) {}

    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_TRUE(testkit::bind_runtime_tables());
        succession_screen().register_callback(nullptr, nullptr);
        succession_screen().hidden();
        pump_queue().started();
        set_pump_body(&counting_pump_body);
        pump_runs = 0;
        screen_events.clear();
    }
    // The screen is process-wide; a handle it holds must go back to this test's runtime.
    void TearDown() override { succession_screen().hidden(); }

    // The pumps step as start-up runs it: the card select context resolved first, and the flags
    // written from the report.
    PumpInstallReport install(const host::HostApi& host = host::host_api()) {
        PumpInstallReport report = install_pumps(host, selection::resolve_card_select_context(card_select));
        plugin::write_pump_flags(host::process_flags(), report.readiness);
        return report;
    }

    selection::CardSelectContextRecord card_select;
    // The order of these members matters: game is built from runtime and hooks from game, and C++
    // constructs members in the order they are declared.
    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeGameHooks hooks;
};

TEST_F(PumpsTest, EveryHookInstalledWithTheSchedulerMakesAllPumpsReady) {
    const PumpInstallReport report = install();
    EXPECT_EQ(report.step.text, ALL_READY);
    EXPECT_TRUE(report.step.is_ready());
    EXPECT_TRUE(FakeHost::instance().logged(std::string("[pumps] ") + ALL_READY));
    const host::ProcessFlags& flags = host::process_flags();
    EXPECT_TRUE(flags.succession_show_ready && flags.succession_hide_ready && flags.core_pumps_ready &&
                flags.all_pumps_ready && flags.pumps_enabled);

    const selection::CardSelectContext* context = card_select.get();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->view_controller_class, hooks.view_controller);
    EXPECT_EQ(context->get_view_controller_method, runtime.method(hooks.step_base, "get_ViewController", 0));
    EXPECT_EQ(context->get_step_ui_code, il2cpp::compiled_code(runtime.method(hooks.view_controller, "GetStepUI", 1)));
}

TEST_F(PumpsTest, WithoutTheSchedulerThePumpOnlyHooksAreNotAttempted) {
    const std::size_t hooks_before = FakeHost::instance().hook_calls();
    const PumpInstallReport report = install(host_without_scheduler());
    EXPECT_EQ(report.step.text,
              "Succession.Show=ready; Succession.Hide=ready; LegacySelect.Context=ready; "
              "CardSelect.OnUpdateCard=Tovrin host driver; Succession.OnDecideSuccession=Tovrin host driver");
    EXPECT_TRUE(report.step.is_ready());
    EXPECT_EQ(FakeHost::instance().hook_calls() - hooks_before, 2u);
    const host::ProcessFlags& flags = host::process_flags();
    EXPECT_TRUE(flags.succession_show_ready && flags.succession_hide_ready);
    EXPECT_FALSE(flags.core_pumps_ready || flags.all_pumps_ready || flags.pumps_enabled);
}

TEST_F(PumpsTest, ARefusedHookNamesTheClassAndMethod) {
    FakeHost::instance().reject_hooks = true;
    const PumpInstallReport report = install();
    EXPECT_FALSE(report.step.is_ready());
    EXPECT_EQ(report.step.text,
              "Succession.Show=Gallop.SingleModeStartStepSuccessionSelect.Show: host interceptor rejected hook; "
              "Succession.Hide=Gallop.SingleModeStartStepSuccessionSelect.Hide: host interceptor rejected hook; "
              "LegacySelect.Context=ready; "
              "CardSelect.OnUpdateCard=Gallop.SingleModeStartStepCardSelect.OnUpdateCard: host interceptor rejected hook; "
              "Succession.OnDecideSuccession=Gallop.SingleModeStartStepSuccessionSelect.OnDecideSuccession: host "
              "interceptor rejected hook");
    EXPECT_FALSE(host::process_flags().core_pumps_ready);
}

// Hide's parameter types are compared byte for byte; a Hide of another count is no Hide at all.
TEST_F(PumpsTest, SuccessionHideSignatureIsComparedExactly) {
    struct Case {
        std::vector<testkit::TypeRef> parameters;
        std::string entry;
    };
    const Case cases[] = {
        {{runtime.system.int32},
         "Succession.Hide=Gallop.SingleModeStartStepSuccessionSelect.Hide: unexpected signature [\"System.Int32\"]"},
        {{runtime.system.boolean, runtime.system.boolean},
         "Succession.Hide=Gallop.SingleModeStartStepSuccessionSelect.Hide(1): method missing"},
    };
    void* code = reinterpret_cast<void*>(&counting_pump_body);  // never called
    for (const Case& c : cases) {
        runtime.remove_method(hooks.succession_select, "Hide");
        runtime.edit(hooks.succession_select).method("Hide", c.parameters, code);
        const PumpInstallReport report = install();
        EXPECT_TRUE(report.step.text.starts_with("Succession.Show=ready; " + c.entry + "; LegacySelect.Context=ready"))
            << report.step.text;
        EXPECT_EQ(report.step.state, host::StepResult::State::failed);
        EXPECT_FALSE(host::process_flags().succession_hide_ready);
    }
}

TEST_F(PumpsTest, ACompiledMethodWithoutCodeIsReported) {
    runtime.set_method_code(runtime.method(hooks.succession_select, "Show", 0), nullptr);
    EXPECT_TRUE(install().step.text.starts_with(
        "Succession.Show=Gallop.SingleModeStartStepSuccessionSelect.Show: code missing; Succession.Hide=ready"));
}

TEST_F(PumpsTest, ShowAndHideTrackTheStepCallTheCallbackAndRunTheGame) {
    ASSERT_TRUE(install().step.is_ready());
    succession_screen().register_callback(&record_screen_event, &callback_context);
    il2cpp::Object* step = hooks.new_succession_step();
    const std::uint64_t shows = succession_screen().show_count();

    hooks.show(step);
    EXPECT_EQ(hooks.show_calls, std::vector<il2cpp::Object*>{step});
    EXPECT_EQ(current_succession_step(), step);
    EXPECT_EQ(succession_screen().show_count(), shows + 1);
    EXPECT_TRUE(pump_queue().scheduled());

    hooks.hide(step, true);
    EXPECT_EQ(current_succession_step(), nullptr);
    EXPECT_EQ(hooks.hide_calls, std::vector<il2cpp::Object*>{step});
    ASSERT_EQ(screen_events.size(), 2u);
    EXPECT_EQ(screen_events[0].shown, 1);
    EXPECT_EQ(screen_events[0].step, step);
    EXPECT_EQ(screen_events[0].context, &callback_context);
    EXPECT_EQ(screen_events[1].shown, 0);
    EXPECT_EQ(screen_events[1].step, nullptr);
    EXPECT_EQ(screen_events[1].game_hides_before, 0u);  // the screen is reported hidden before the game hides it
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 1u);
}

// The runtime may fold the identical Show and Hide bodies of other step classes into the succession
// step's: the detours then run for those steps too, and only the succession step's own class counts.
TEST_F(PumpsTest, ShowAndHideOfAnotherStepClassSharingTheBodyLeaveTheScreenAlone) {
    ASSERT_TRUE(install().step.is_ready());
    succession_screen().register_callback(&record_screen_event, &callback_context);
    il2cpp::Object* step = hooks.new_succession_step();
    hooks.show(step);
    pump_queue().started();
    const std::uint64_t shows = succession_screen().show_count();

    il2cpp::Object* other = runtime.new_object(hooks.card_select);
    hooks.show(other);
    hooks.hide(other, false);
    EXPECT_EQ(hooks.show_calls, (std::vector<il2cpp::Object*>{step, other}));  // the game's bodies still ran
    EXPECT_EQ(hooks.hide_calls, std::vector<il2cpp::Object*>{other});
    EXPECT_EQ(current_succession_step(), step);
    EXPECT_EQ(succession_screen().show_count(), shows);
    EXPECT_FALSE(pump_queue().scheduled());
    EXPECT_EQ(screen_events.size(), 1u);
}

// The collector does not see the plug-in's memory: the step is held through a weak handle, one at a
// time, freed at Hide and when another step is shown.
TEST_F(PumpsTest, TheShownStepIsHeldThroughOneWeakHandleFreedAtHideAndWhenReplaced) {
    ASSERT_TRUE(install().step.is_ready());
    il2cpp::Object* first = hooks.new_succession_step();
    il2cpp::Object* second = hooks.new_succession_step();
    hooks.show(first);
    EXPECT_EQ(runtime.live_handles(), 1u);
    EXPECT_EQ(current_succession_step(), first);  // its handle is wider than 32 bits
    hooks.show(second);
    EXPECT_EQ(runtime.live_handles(), 1u);
    EXPECT_EQ(current_succession_step(), second);
    EXPECT_EQ(runtime.calls("il2cpp_gchandle_free"), 1u);
    hooks.hide(second, false);
    EXPECT_EQ(runtime.live_handles(), 0u);
    EXPECT_FALSE(succession_screen().step_shown());
}

// A step the game destroyed without Hide and the collector freed counts as no screen shown; the
// bridge side, which never calls the runtime, still sees one shown until Hide.
TEST_F(PumpsTest, AStepTheCollectorFreedIsNoScreenShown) {
    ASSERT_TRUE(install().step.is_ready());
    il2cpp::Object* step = hooks.new_succession_step();
    hooks.show(step);
    runtime.collect(step);
    EXPECT_EQ(current_succession_step(), nullptr);
    EXPECT_TRUE(succession_screen().step_shown());
    succession_screen().hidden();  // the game never hides a step it destroyed; the screen is put back here
    EXPECT_EQ(runtime.live_handles(), 0u);
}

// A runtime without GC handles: the step is kept as it was shown.
TEST_F(PumpsTest, WithoutHandlesTheStepIsKeptAsShown) {
    runtime.remove_export("il2cpp_gchandle_new_weakref");
    ASSERT_TRUE(testkit::bind_runtime_tables());
    ASSERT_TRUE(install().step.is_ready());
    il2cpp::Object* step = hooks.new_succession_step();
    hooks.show(step);
    EXPECT_EQ(current_succession_step(), step);
    EXPECT_EQ(runtime.calls("il2cpp_gchandle_get_target"), 0u);
    hooks.hide(step, false);
    EXPECT_EQ(current_succession_step(), nullptr);
}

TEST_F(PumpsTest, ShowOfNullStillCountsButLeavesTheStepAndSkipsTheCallback) {
    ASSERT_TRUE(install().step.is_ready());
    succession_screen().register_callback(&record_screen_event, &callback_context);
    const std::uint64_t shows = succession_screen().show_count();
    hooks.show(nullptr);
    EXPECT_EQ(current_succession_step(), nullptr);
    EXPECT_EQ(succession_screen().show_count(), shows + 1);
    EXPECT_TRUE(screen_events.empty());
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 0u);  // nothing shown, so no pump
}

TEST_F(PumpsTest, ThreeCardUpdatesQueueOnePumpAndTheRunLetsTheNextOneQueue) {
    ASSERT_TRUE(install().step.is_ready());
    il2cpp::Object* step = hooks.new_succession_step();
    hooks.show(step);
    FakeHost::instance().run_main_thread_queue();
    ASSERT_EQ(pump_runs, 1);

    il2cpp::Object* card_step = runtime.new_object(hooks.card_select);
    for (int i = 0; i < 3; ++i) hooks.update_card(card_step, nullptr);
    EXPECT_EQ(hooks.update_card_calls.size(), 3u);
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 1u);
    EXPECT_EQ(FakeHost::instance().run_main_thread_queue(), 1u);
    EXPECT_EQ(pump_runs, 2);
    EXPECT_FALSE(pump_queue().scheduled());

    hooks.decide_succession(step, true, nullptr, false);
    EXPECT_EQ(hooks.decide_calls, std::vector<il2cpp::Object*>{step});
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 1u);
}

TEST_F(PumpsTest, NoPumpWhileNoStepIsShownOrPumpsAreDisabled) {
    ASSERT_TRUE(install().step.is_ready());
    request_pump();  // a plan accepted while the succession screen is not shown
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 0u);

    ASSERT_TRUE(install(host_without_scheduler()).step.is_ready());
    hooks.show(hooks.new_succession_step());
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 0u);
    EXPECT_FALSE(pump_queue().scheduled());
}

TEST_F(PumpsTest, AFailedMainThreadLookupLeavesNothingQueuedAndTheNextEventRetries) {
    ASSERT_TRUE(install().step.is_ready());
    FakeHost::instance().main_thread_available = false;
    hooks.show(hooks.new_succession_step());
    EXPECT_FALSE(pump_queue().scheduled());
    EXPECT_EQ(host::status_record().last_error(), "Hachimi selection scheduler: host main thread unavailable");
    EXPECT_TRUE(FakeHost::instance().logged("[pumps] Hachimi scheduler rejected pump: host main thread unavailable"));

    FakeHost::instance().main_thread_available = true;
    hooks.update_card(runtime.new_object(hooks.card_select), nullptr);
    EXPECT_TRUE(pump_queue().scheduled());
    EXPECT_EQ(FakeHost::instance().queued_callbacks(), 1u);
}

TEST_F(PumpsTest, PumpBodyFailureStaysInsideTheScheduledCallback) {
    ASSERT_TRUE(install().step.is_ready());
    set_pump_body(&throwing_pump_body);
    hooks.show(hooks.new_succession_step());
    EXPECT_EQ(FakeHost::instance().run_main_thread_queue(), 1u);
    EXPECT_FALSE(pump_queue().scheduled());
}

class MissingPiecesTest : public PumpsTest {
protected:
    // Static because it supplies the argument for the base constructor, when no fixture object
    // exists yet. The pieces must be chosen before the fake game's classes are built.
    static testkit::FakeGameHookPieces without_card_update_and_step_ui() {
        testkit::FakeGameHookPieces pieces;
        pieces.update_card = false;
        pieces.get_step_ui = false;
        return pieces;
    }
    MissingPiecesTest() : PumpsTest(without_card_update_and_step_ui()) {}
};

TEST_F(MissingPiecesTest, MissingMethodsAreNamedInTheSummary) {
    const PumpInstallReport report = install();
    EXPECT_EQ(report.step.text,
              "Succession.Show=ready; Succession.Hide=ready; "
              "LegacySelect.Context=Gallop.SingleModeStartViewController.GetStepUI(1): method missing; "
              "CardSelect.OnUpdateCard=Gallop.SingleModeStartStepCardSelect.OnUpdateCard(1): method missing; "
              "Succession.OnDecideSuccession=ready");
    EXPECT_TRUE(report.step.is_ready());
    EXPECT_FALSE(host::process_flags().core_pumps_ready);
}

TEST(PumpQueueTest, SchedulingFailuresWithoutAUsableHost) {
    // There is no fixture here, so the fake host must be bound by hand before its log can be
    // checked.
    testkit::bind_fake_host();
    FakeHost::instance().reset();
    struct Case {
        bool bind;
        host::HostApi api;
        std::string last_error;
        bool logs;
    };
    // Without a bound API there is no host log to write to, so the first case leaves its error in
    // the status record alone. The second has a host and also logs one line.
    const Case cases[] = {
        {false, {}, "Hachimi selection scheduler: host API is not initialized", false},
        {true, host_without_scheduler(), "Hachimi selection scheduler: host main-thread scheduler unavailable", true},
    };
    for (const Case& c : cases) {
        host::HostBinding binding;
        if (c.bind) {
            ASSERT_TRUE(binding.bind(c.api));
        }
        // Cleared after binding, so the count below covers just the request.
        FakeHost::instance().clear_logs();
        PumpQueue queue;
        queue.request(true, true, binding, &counting_pump_body);
        EXPECT_FALSE(queue.scheduled());
        EXPECT_EQ(host::status_record().last_error(), c.last_error);
        EXPECT_EQ(FakeHost::instance().logs().size(), c.logs ? 1u : 0u);
    }
}

// A Show or Hide racing re-registrations calls one registration whole: each callback is only ever
// handed its own context, also while the registration is being replaced or removed.
std::atomic<std::uint64_t> racing_calls{0};
// Relaxed counting is enough, as the totals are read after the registrar thread has been joined.
std::atomic<std::uint64_t> racing_mismatches{0};
int first_context;
int second_context;
// Each callback knows which context belongs to it, so a pair mixed from two registrations, such as
// first_callback with &second_context, is counted as a mismatch.
void first_callback(std::uint8_t, void*, void* context) {
    racing_calls.fetch_add(1, std::memory_order_relaxed);
    if (context != &first_context) racing_mismatches.fetch_add(1, std::memory_order_relaxed);
}
void second_callback(std::uint8_t, void*, void* context) {
    racing_calls.fetch_add(1, std::memory_order_relaxed);
    if (context != &second_context) racing_mismatches.fetch_add(1, std::memory_order_relaxed);
}

TEST(SuccessionScreenCallback, ShowAndHideRacingReRegistrationsNeverMixTwoRegistrations) {
    // The step is no managed object, so the runtime offers no handles to hold it by.
    FakeHost::instance().reset();
    testkit::FakeRuntime runtime;
    runtime.remove_export("il2cpp_gchandle_new_weakref");
    ASSERT_TRUE(testkit::bind_runtime_tables());
    SuccessionScreen screen;
    int step_storage = 0;
    auto* step = reinterpret_cast<il2cpp::Object*>(&step_storage);  // only passed through to the callback
    std::atomic<bool> showing{true};
    std::atomic<bool> registering{false};
    std::thread registrar([&] {
        while (showing.load(std::memory_order_relaxed)) {
            registering.store(true, std::memory_order_relaxed);
            screen.register_callback(&first_callback, &first_context);
            screen.register_callback(&second_callback, &second_context);
            screen.register_callback(nullptr, nullptr);
        }
    });
    while (!registering.load(std::memory_order_relaxed)) std::this_thread::yield();
    for (int i = 0; i < 2'000'000; ++i) {
        screen.shown(step);
        screen.hidden();
    }
    showing = false;
    registrar.join();
    EXPECT_GT(racing_calls.load(), 0u);
    EXPECT_EQ(racing_mismatches.load(), 0u);
}

}  // namespace
}  // namespace corvantile::game
