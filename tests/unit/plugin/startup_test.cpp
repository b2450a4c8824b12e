#include "plugin/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <system_error>
#include <string>
#include <vector>

#include "host/status_record.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/game_exceptions.h"

namespace corvantile::plugin {
namespace {

using testkit::FakeHost;
using testkit::FakeRuntime;

class StartupStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }
};

// Every export start-up insists on: the 29 required ones and 3 of the optional table.
std::vector<std::string> exports_startup_needs() {
    std::vector<std::string> names;
    for (const il2cpp::RuntimeExport& entry : il2cpp::RUNTIME_EXPORTS) {
        if (entry.needed_by_startup()) names.emplace_back(entry.name);
    }
    return names;
}

TEST_F(StartupStepTest, Il2cppTablesAreNotReadyWithoutAnyOneExportStartupNeeds) {
    const std::vector<std::string> names = exports_startup_needs();
    ASSERT_EQ(names.size(), 32u);
    for (const std::string& name : names) {
        FakeRuntime runtime;
        runtime.remove_export(name);
        il2cpp::ExportTables tables;
        const Status resolved = resolve_il2cpp_tables(tables);
        ASSERT_FALSE(resolved) << name;
        EXPECT_EQ(resolved.error(), "host IL2CPP API is not ready") << name;
    }
}

TEST_F(StartupStepTest, Il2cppTablesAreReadyWithoutOptionalExportsStartupDoesNotNeed) {
    for (const il2cpp::ExportSlot& slot : il2cpp::OPTIONAL_EXPORTS) {
        if (slot.needed_by_startup) continue;
        FakeRuntime runtime;
        runtime.remove_export(slot.name);
        il2cpp::ExportTables tables;
        const Status resolved = resolve_il2cpp_tables(tables);
        EXPECT_TRUE(resolved) << slot.name << ": " << resolved.error();
    }
}

TEST_F(StartupStepTest, TheMenuSectionIsRegisteredOrItsRejectionDegradesTheStep) {
    const StepResult registered = register_status_section();
    EXPECT_EQ(registered.state, StepResult::State::ready);
    // Success carries no text, and a ready result without text adds no line to the log, as the
    // ReadyWithoutText case below shows.
    EXPECT_EQ(registered.text, "");
    EXPECT_TRUE(FakeHost::instance().menu_registered());

    // Drops the registration made above, so the closing check can only pass if the second attempt
    // registered nothing.
    FakeHost::instance().reset();
    FakeHost::instance().accept_menu_section = false;
    const StepResult rejected = register_status_section();
    // A rejected section costs the user the menu but is not a failure, so it must not replace the
    // last error.
    EXPECT_EQ(rejected.state, StepResult::State::degraded);
    EXPECT_EQ(rejected.text, "host rejected Corvantile Companion menu section");
    EXPECT_FALSE(FakeHost::instance().menu_registered());
}

// Start-up reads a step's state, never its words: a failure whose text says "ready" or "hooked" is
// still a failure, and a success is logged whatever its text.
TEST_F(StartupStepTest, RunStepReportsEachStateAndContainsEveryException) {
    // Expected traces of one step. A ready or degraded result leaves last_error at the seeded
    // text; a failed one replaces it with the step name, a colon and the result text, as in "step:
    // hooked nothing".
    struct Case {
        const char* name;
        std::function<StepResult()> step;
        std::vector<std::string> logged;
        std::string last_error;  // after "earlier failure"
    };
    const Case cases[] = {
        {"Ready", [] { return StepResult::ready("corvantile-selection: il2cpp not ready"); },
         {"[step] corvantile-selection: il2cpp not ready"}, "earlier failure"},
        {"ReadyWithoutText", [] { return StepResult::ready({}); }, {}, "earlier failure"},
        {"Degraded", [] { return StepResult::degraded("host rejected the section"); },
         {"[step] host rejected the section"}, "earlier failure"},
        {"FailedThoughItSaysReady", [] { return StepResult::failed("corvantile-selection: il2cpp not ready"); },
         {"[step] corvantile-selection: il2cpp not ready"}, "step: corvantile-selection: il2cpp not ready"},
        {"FailedThoughItSaysHooked", [] { return StepResult::judged(false, "hooked nothing"); },
         {"[step] hooked nothing"}, "step: hooked nothing"},
        {"ThrowsAStandardException", []() -> StepResult { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
         {"[step] exception: thread: Resource temporarily unavailable"},
         "step: exception: thread: Resource temporarily unavailable"},
        {"ThrowsAnAllocationFailure", []() -> StepResult { throw std::bad_alloc(); },
         {"[step] exception: std::bad_alloc"}, "step: exception: std::bad_alloc"},
        {"ThrowsSomethingElse", []() -> StepResult { throw 3; }, {"[step] exception: unknown"},
         "step: exception: unknown"},
#ifdef _WIN32
        {"GameCodeRaises", []() -> StepResult { testkit::raise_managed_exception(); },
         {"[step] game code raised exception 0xE06D7363 in start-up"},
         "step: game code raised exception 0xE06D7363 in start-up"},
#else
        // Natively the game's exception is a C++ exception of a type the plug-in does not know.
        {"GameCodeRaises", []() -> StepResult { testkit::raise_managed_exception(); }, {"[step] exception: unknown"},
         "step: exception: unknown"},
#endif
    };
    for (const Case& c : cases) {
        // Both the log and the last error outlive a case. Clearing one and seeding the other lets
        // each case show whether it wrote to them.
        FakeHost::instance().clear_logs();
        host::set_last_error("earlier failure");
        // Whatever a step throws has to end inside run_step, or it would unwind into the caller
        // and the steps after it would not run.
        EXPECT_NO_THROW(run_step("step", c.step)) << c.name;
        // Compares the whole list, so a second or unexpected line fails as well as a wrong one.
        EXPECT_EQ(FakeHost::instance().log_messages(), c.logged) << c.name;
        EXPECT_EQ(host::status_record().last_error(), c.last_error) << c.name;
    }
}

// A step's readiness flags follow its state, whatever they held before; flags it does not name stay.
TEST_F(StartupStepTest, AStepSetsItsReadinessFlagsToWhetherItEndedReady) {
    using Flags = host::ProcessFlags;
    struct Case {
        const char* name;
        StepResult (*install)();
        bool ready;
    };
    const Case cases[] = {
        {"Ready", [] { return StepResult::ready("hooked"); }, true},
        {"Degraded", [] { return StepResult::degraded("host rejected the section"); }, false},
        {"Failed", [] { return StepResult::failed("game image missing"); }, false},
        {"Throws", []() -> StepResult { throw std::bad_alloc(); }, false},
    };
    for (const Case& c : cases) {
        for (const bool before : {false, true}) {
            Flags flags;
            host::write_flag(flags.parent_resolver_ready, !c.ready);
            host::write_flag(flags.rental_fields_ready, before);
            host::write_flag(flags.roster_hook_ready, true);
            run_step({"parent resolver", c.install, {&Flags::parent_resolver_ready, &Flags::rental_fields_ready}}, flags);
            EXPECT_EQ(host::read_flag(flags.parent_resolver_ready), c.ready) << c.name;
            EXPECT_EQ(host::read_flag(flags.rental_fields_ready), c.ready) << c.name;
            EXPECT_TRUE(host::read_flag(flags.roster_hook_ready)) << c.name;
        }
    }
}

TEST_F(StartupStepTest, ThePumpFlagsFollowWhatThePumpsStepInstalled) {
    struct Case {
        game::PumpReadiness readiness;
        bool show, hide, core, all, enabled;
    };
    const Case cases[] = {
        {{}, false, false, false, false, false},
        {{.succession_show = true, .succession_hide = true}, true, true, false, false, false},
        {{.succession_show = true, .succession_hide = true, .core = true}, true, true, true, false, true},
        {{.succession_show = true, .succession_hide = true, .core = true, .all = true}, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        host::ProcessFlags flags;
        host::write_flag(flags.pumps_enabled, !c.enabled);
        write_pump_flags(flags, c.readiness);
        EXPECT_EQ(host::read_flag(flags.succession_show_ready), c.show);
        EXPECT_EQ(host::read_flag(flags.succession_hide_ready), c.hide);
        EXPECT_EQ(host::read_flag(flags.core_pumps_ready), c.core);
        EXPECT_EQ(host::read_flag(flags.all_pumps_ready), c.all);
        EXPECT_EQ(host::read_flag(flags.pumps_enabled), c.enabled);
    }
}

TEST_F(StartupStepTest, ReportStepLogsEveryOutcomeAndRecordsOnlyFailures) {
    // Seeded with another step's error to show that a later success does not wipe an earlier
    // failure.
    host::set_last_error("trainee resolver: earlier failure");
    report_step("roster hook", StepResult::ready("hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])"));
    EXPECT_EQ(host::status_record().last_error(), "trainee resolver: earlier failure");

    report_step("roster hook", StepResult::failed("game image missing"));
    EXPECT_EQ(host::status_record().last_error(), "roster hook: game image missing");

    const std::vector<testkit::LoggedLine> logs = FakeHost::instance().logs();
    // Stops here on a wrong count, because the lines below index both entries.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].message, "[roster hook] hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])");
    EXPECT_EQ(logs[1].message, "[roster hook] game image missing");
    for (const testkit::LoggedLine& line : logs) {
        // The success and the failure are logged at the same level; only the message and the last
        // error tell them apart.
        EXPECT_EQ(line.level, 2);
        EXPECT_EQ(line.target, "corvantile-companion");
    }
}

}  // namespace
}  // namespace corvantile::plugin
