// Start-up as the host sees it: the built library, loaded and called through its entry points, in a
// fresh process per test. What the host can observe is the return value, its log and its menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"

namespace corvantile {
namespace {

using testkit::FakeGame;
using testkit::FakeHost;
using testkit::FakeRuntime;
using testkit::MenuCall;
using testkit::PluginLibrary;

constexpr const char* INITIALIZING = "Corvantile Companion v0.3.9 initializing";
constexpr const char* COMPLETE = "Corvantile Companion initialization complete";

class StartupScenario : public ::testing::Test {
public:
    void SetUp() override {
        FakeHost::instance().reset();
        Result<PluginLibrary> loaded = PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        plugin.emplace(std::move(*loaded));
    }

    static FakeHost& host() { return FakeHost::instance(); }
    std::int32_t init_v2(std::int32_t version = 2) {
        const std::vector<void*> table = host().v2_table();
        return plugin->hachimi_init(table.data(), version);
    }
    std::int32_t init_v3(std::int32_t version = 3) { return plugin->hachimi_init_v3(&FakeHost::lookup, version); }

    static void expect_every_line_at_level_2_for_the_plugin() {
        for (const testkit::LoggedLine& line : host().logs()) {
            EXPECT_EQ(line.level, 2) << line.message;
            EXPECT_EQ(line.target, "corvantile-companion") << line.message;
        }
    }

    FakeRuntime runtime;
    FakeGame game{runtime};
    testkit::FakeCareerStart career{game};  // the screens and methods the resolvers, roster and pump steps need
    testkit::FakeGameResponses responses{game};  // HttpHelper and the favourite method
    std::optional<PluginLibrary> plugin;
};

// The host's two entry points, each on a sound host.
struct EntryPoint {
    const char* name;
    std::int32_t (*enter)(StartupScenario&);
};

void PrintTo(const EntryPoint& entry, std::ostream* out) { *out << entry.name; }

class EntryPointScenario : public StartupScenario, public ::testing::WithParamInterface<EntryPoint> {};

TEST_P(EntryPointScenario, StartsUpBetweenTheInitializingAndCompleteLines) {
    EXPECT_EQ(GetParam().enter(*this), 1);
    const std::vector<std::string> logs = host().log_messages();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs.front(), INITIALIZING);
    EXPECT_EQ(logs.back(), COMPLETE);
    expect_every_line_at_level_2_for_the_plugin();
    EXPECT_TRUE(host().menu_registered());
}

INSTANTIATE_TEST_SUITE_P(
    Entry, EntryPointScenario,
    ::testing::Values(EntryPoint{"V2", [](StartupScenario& s) { return s.init_v2(); }},
                      EntryPoint{"V3", [](StartupScenario& s) { return s.init_v3(); }}),
    [](const ::testing::TestParamInfo<EntryPoint>& info) { return std::string(info.param.name); });

TEST_F(StartupScenario, TheMenuShowsTheStatusSection) {
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(host().draw_menu(), (std::vector<MenuCall>{
                                      {"heading", "Corvantile Companion"},
                                      {"label", "Version 0.3.9"},
                                      {"separator", ""},
                                      {"label", "Hooks: ready"},
                                      {"label", "Roster: 0 veterans"},
                                      {"label", "Browser: disconnected"},
                                      {"small", "Last error: none"},
                                  }));
}

TEST_F(StartupScenario, LaterCallsAfterSuccessReturnOneLogNothingAndInstallNothing) {
    ASSERT_EQ(init_v3(), 1);
    host().clear_logs();
    const std::size_t hooks_after_startup = host().hook_calls();
    EXPECT_EQ(init_v3(), 1);
    EXPECT_EQ(init_v2(), 1);
    EXPECT_TRUE(host().logs().empty());
    EXPECT_EQ(host().hook_calls(), hooks_after_startup);
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
}

TEST_F(StartupScenario, AMenuRejectionIsLoggedAndStartupCompletes) {
    host().accept_menu_section = false;
    EXPECT_EQ(init_v3(), 1);
    const std::vector<std::string> logs = host().log_messages();
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs.front(), INITIALIZING);
    EXPECT_EQ(logs[1], "[menu] host rejected Corvantile Companion menu section");
    EXPECT_EQ(logs.back(), COMPLETE);
    EXPECT_FALSE(host().menu_registered());
}

// ---- the runtime's contract: the start-up thread, the names it hands out ---------------------------

// The host's start-up thread is one the runtime does not know (the scenario's entry calls run on a
// thread of their own): start-up attaches it for its lookups and detaches it at the end, and every
// type name the runtime handed out is released. A breach would stop the process when the runtime goes.
TEST_F(StartupScenario, StartUpOnAThreadTheRuntimeDoesNotKnowAttachesItForTheLookupsAndReleasesEveryName) {
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
    EXPECT_EQ(runtime.calls("il2cpp_thread_attach"), 1u);
    EXPECT_EQ(runtime.calls("il2cpp_thread_detach"), 1u);
    EXPECT_GT(runtime.calls("il2cpp_type_get_name"), 0u);
    EXPECT_EQ(runtime.unfreed_names(), 0u);
    EXPECT_EQ(runtime.calls("il2cpp_free"), runtime.calls("il2cpp_type_get_name"));
    EXPECT_TRUE(runtime.take_breaches().empty());
}

TEST_F(StartupScenario, AThreadTheRuntimeKnowsIsLeftAsItIs) {
    using Entry = std::int32_t (*)(host::HostLookup, std::int32_t);
    const auto entry = reinterpret_cast<Entry>(plugin->symbol("hachimi_init_v3"));
    ASSERT_NE(entry, nullptr);
    std::int32_t entered = 0;
    std::thread host_thread([&] {
        runtime.know_current_thread();  // attached by someone else before the host calls the plug-in
        entered = entry(&FakeHost::lookup, 3);
        runtime.forget_current_thread();
    });
    host_thread.join();
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(runtime.calls("il2cpp_thread_attach"), 0u);
    EXPECT_EQ(runtime.calls("il2cpp_thread_detach"), 0u);
    EXPECT_EQ(runtime.unfreed_names(), 0u);
}

// Without il2cpp_thread_current the plug-in cannot tell, and attaches nothing (as it did before the
// runtime offered it); without il2cpp_free the names stay with the runtime.
TEST_F(StartupScenario, WithoutTheNewExportsStartUpStillSucceeds) {
    runtime.remove_export("il2cpp_thread_current");
    runtime.remove_export("il2cpp_free");
    ASSERT_EQ(init_v3(), 1);
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
    EXPECT_EQ(runtime.calls("il2cpp_thread_attach"), 0u);
    EXPECT_GT(runtime.unfreed_names(), 0u);
    // The lookups ran on a thread the runtime did not know; that is what the runtime records.
    EXPECT_FALSE(runtime.take_breaches().empty());
}

// ---- a step that throws: that step's failure, and start-up goes on ---------------------------------

// The steps after the IL2CPP tables, in order, with the log line each begins with.
struct StartupStep {
    const char* name;
    const char* log_prefix;
};
constexpr StartupStep STEPS_AFTER_THE_TABLES[] = {
    {"menu", "[menu] "},
    {"transport", "[transport] "},
    {"trainee resolver", "[trainee resolver] "},
    {"parent resolver", "[parent resolver] "},
    {"favorite hook", "[favorite hook] "},
    {"guest/favorite response hook", "[guest/favorite response hook] "},
    {"roster hook", "[roster hook] "},
    {"game-thread pumps", "[pumps] "},  // its summary line, logged inside the step
};

void PrintTo(const StartupStep& step, std::ostream* out) { *out << step.name; }

class ThrowingStepScenario : public StartupScenario, public ::testing::WithParamInterface<StartupStep> {};

// The host's log throws once, inside the step (an allocation failure or a std::system_error from a
// thread or a mutex would leave the step the same way).
TEST_P(ThrowingStepScenario, ThatStepFailsWithTheReasonAndTheLaterStepsStillRun) {
    const StartupStep& step = GetParam();
    if (std::string_view(step.name) == "menu") host().accept_menu_section = false;  // only a rejection logs
    std::atomic<bool> thrown{false};
    host().set_log_listener([&](const testkit::LoggedLine& line) {
        if (line.message.starts_with(step.log_prefix) && !thrown.exchange(true)) {
            throw std::runtime_error("fake failure");
        }
    });
    const std::int32_t entered = init_v3();
    host().set_log_listener(nullptr);

    EXPECT_EQ(entered, 1);
    const std::vector<std::string> logs = host().log_messages();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), COMPLETE);
    EXPECT_TRUE(host().logged("[" + std::string(step.name) + "] exception: fake failure"));
    bool later = false;
    for (const StartupStep& other : STEPS_AFTER_THE_TABLES) {
        if (later && std::string_view(other.name) != "menu") {
            EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                                    [&](const std::string& line) { return line.starts_with(other.log_prefix); }))
                << other.name << " did not run";
        }
        if (&other == &step) later = true;
    }
    if (host().menu_registered()) {
        EXPECT_EQ(host().drawn_last_error(), "Last error: " + std::string(step.name) + ": exception: fake failure");
    }
    EXPECT_EQ(init_v3(), 1) << "start-up succeeded";
}

INSTANTIATE_TEST_SUITE_P(EachStep, ThrowingStepScenario, ::testing::ValuesIn(STEPS_AFTER_THE_TABLES),
                         [](const ::testing::TestParamInfo<StartupStep>& info) {
                             std::string name = info.param.name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

// ---- fatal failures: the entry returns 0, logs nothing and registers no menu; start-up is never
// retried, so a later call with a sound host also returns 0 ----------------------------------------

struct EntryFailure {
    const char* name;
    void (*damage_host)();
    std::int32_t (*enter)(StartupScenario&);
};

void PrintTo(const EntryFailure& failure, std::ostream* out) { *out << failure.name; }

class EntryFailureScenario : public StartupScenario, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P(EntryFailureScenario, ReturnsZeroAndStaysFailed) {
    GetParam().damage_host();
    EXPECT_EQ(GetParam().enter(*this), 0);
    EXPECT_TRUE(host().logs().empty());
    EXPECT_FALSE(host().menu_registered());

    host().reset();
    EXPECT_EQ(init_v3(), 0);
    EXPECT_EQ(init_v2(), 0);
    EXPECT_TRUE(host().logs().empty());
    EXPECT_FALSE(host().menu_registered());
}

void sound_host() {}

INSTANTIATE_TEST_SUITE_P(
    Entry, EntryFailureScenario,
    ::testing::Values(
        EntryFailure{"V2VersionOne", &sound_host,
                     [](StartupScenario& s) { return s.init_v2(1); }},
        EntryFailure{"V2VersionMinusOne", &sound_host,
                     [](StartupScenario& s) { return s.init_v2(-1); }},
        EntryFailure{"V3VersionTwo", &sound_host,
                     [](StartupScenario& s) { return s.init_v3(2); }},
        EntryFailure{"NullTable", &sound_host,
                     [](StartupScenario& s) { return s.plugin->hachimi_init(nullptr, 2); }},
        EntryFailure{"MissingLogSlot", [] { FakeHost::instance().remove("log"); },
                     [](StartupScenario& s) { return s.init_v2(); }},
        EntryFailure{"MissingSchedulerName", [] { FakeHost::instance().remove("il2cpp_schedule_on_thread"); },
                     [](StartupScenario& s) { return s.init_v3(); }}),
    [](const ::testing::TestParamInfo<EntryFailure>& info) { return std::string(info.param.name); });

// ---- the IL2CPP tables: only the initializing line is logged ---------------------------------------

class Il2cppFailureScenario : public StartupScenario, public ::testing::WithParamInterface<const char*> {};

TEST_P(Il2cppFailureScenario, ReturnsZeroAfterTheInitializingLine) {
    runtime.remove_export(GetParam());
    EXPECT_EQ(init_v3(), 0);
    EXPECT_EQ(host().log_messages(), std::vector<std::string>{INITIALIZING});
    EXPECT_FALSE(host().menu_registered());

    EXPECT_EQ(init_v3(), 0);
    EXPECT_EQ(host().log_messages(), std::vector<std::string>{INITIALIZING});
}

// The first required export, one the plug-in never calls, and one of the optional ones start-up needs.
INSTANTIATE_TEST_SUITE_P(MissingExport, Il2cppFailureScenario,
                         ::testing::Values("il2cpp_domain_get", "il2cpp_gc_wbarrier_set_field",
                                           "il2cpp_image_get_class"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace corvantile
