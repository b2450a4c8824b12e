#include "plugin/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/status_record.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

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

// Every export start-up insists on: the 29 required ones and the 8 required optional ones.
std::vector<std::string> exports_startup_needs() {
    std::vector<std::string> names;
    for (const il2cpp::ExportSlot& slot : il2cpp::REQUIRED_EXPORTS) names.emplace_back(slot.name);
    for (const il2cpp::ExportSlot& slot : il2cpp::OPTIONAL_EXPORTS) {
        if (slot.required_by_startup) names.emplace_back(slot.name);
    }
    return names;
}

TEST_F(StartupStepTest, Il2cppTablesAreNotReadyWithoutAnyOneExportStartupNeeds) {
    const std::vector<std::string> names = exports_startup_needs();
    ASSERT_EQ(names.size(), 37u);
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
        const bool also_required = std::any_of(il2cpp::REQUIRED_EXPORTS.begin(), il2cpp::REQUIRED_EXPORTS.end(),
                                               [&](const il2cpp::ExportSlot& required) {
                                                   return std::string_view(required.name) == slot.name;
                                               });
        if (slot.required_by_startup || also_required) continue;
        FakeRuntime runtime;
        runtime.remove_export(slot.name);
        il2cpp::ExportTables tables;
        const Status resolved = resolve_il2cpp_tables(tables);
        EXPECT_TRUE(resolved) << slot.name << ": " << resolved.error();
    }
}

TEST_F(StartupStepTest, TheMenuSectionIsRegisteredOrItsRejectionLogged) {
    register_status_section();
    EXPECT_TRUE(FakeHost::instance().menu_registered());
    EXPECT_TRUE(FakeHost::instance().logs().empty());

    FakeHost::instance().reset();
    FakeHost::instance().accept_menu_section = false;
    register_status_section();
    EXPECT_FALSE(FakeHost::instance().menu_registered());
    EXPECT_EQ(FakeHost::instance().log_messages(),
              std::vector<std::string>{"[menu] host rejected Corvantile Companion menu section"});
}

TEST_F(StartupStepTest, ReportStepLogsEveryOutcomeAndRecordsOnlyFailures) {
    host::set_last_error("trainee resolver: earlier failure");
    report_step("roster hook", "hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])", true);
    EXPECT_EQ(host::status_record().last_error(), "trainee resolver: earlier failure");

    report_step("roster hook", "game image missing", false);
    EXPECT_EQ(host::status_record().last_error(), "roster hook: game image missing");

    const std::vector<testkit::LoggedLine> logs = FakeHost::instance().logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].message, "[roster hook] hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])");
    EXPECT_EQ(logs[1].message, "[roster hook] game image missing");
    for (const testkit::LoggedLine& line : logs) {
        EXPECT_EQ(line.level, 2);
        EXPECT_EQ(line.target, "corvantile-companion");
    }
}

TEST(StepJudging, ResolversCountReadyOrInstalledAndHooksCountALeadingHooked) {
    struct Case {
        const char* text;
        bool resolver;
        bool hook;
    };
    const Case cases[] = {
        {"corvantile-selection: trainee resolver ready", true, false},
        {"corvantile-succession: already installed", true, false},
        {"corvantile-selection: IL2CPP not ready", true, false},
        {"corvantile-selection: READY", false, false},
        {"hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])", false, true},
        {"roster hook failed: host interceptor rejected hook", false, false},
        {"not hooked", false, false},
        {"Hooked", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolver_step_succeeded(c.text), c.resolver) << c.text;
        EXPECT_EQ(hook_step_succeeded(c.text), c.hook) << c.text;
    }
}

}  // namespace
}  // namespace corvantile::plugin
