#include "plugin/host_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/fake_host.h"

namespace corvantile::plugin {
namespace {

using testkit::FakeHost;
using testkit::HOST_FUNCTION_NAMES;

const void* function_at(const host::HostApi& api, const HostFunctionSlot& slot) {
    const void* function;
    std::memcpy(&function, reinterpret_cast<const unsigned char*>(&api) + slot.offset, sizeof function);
    return function;
}

const std::vector<std::string> V2_FUNCTION_NAMES = {
    "hachimi_instance", "hachimi_get_interceptor", "interceptor_hook", "il2cpp_resolve_symbol", "log",
    "gui_register_menu_section", "gui_ui_heading", "gui_ui_label", "gui_ui_small", "gui_ui_separator"};

class HostFunctionBindingTest : public ::testing::Test {
protected:
    void SetUp() override { FakeHost::instance().reset(); }
};

TEST_F(HostFunctionBindingTest, SlotsFollowTheHostsOrderAndTableLayout) {
    ASSERT_EQ(std::size(HOST_FUNCTION_SLOTS), HOST_FUNCTION_NAMES.size());
    for (std::size_t i = 0; i < HOST_FUNCTION_NAMES.size(); ++i) {
        EXPECT_EQ(HOST_FUNCTION_SLOTS[i].name, HOST_FUNCTION_NAMES[i]);
        const int expected = testkit::host_v2_slot(HOST_FUNCTION_NAMES[i]);
        EXPECT_EQ(HOST_FUNCTION_SLOTS[i].v2_index, expected < 0 ? NO_V2_SLOT : expected) << HOST_FUNCTION_NAMES[i];
    }
}

TEST_F(HostFunctionBindingTest, V2TableBindsTheTenSlotsAndLeavesTheSchedulerAbsent) {
    const std::vector<void*> table = FakeHost::instance().v2_table();
    const Result<host::HostApi> bound = bind_v2_table(table.data());
    ASSERT_TRUE(bound) << bound.error();
    const host::HostApi expected = FakeHost::instance().api();
    for (const HostFunctionSlot& slot : HOST_FUNCTION_SLOTS) {
        if (slot.v2_index == NO_V2_SLOT) {
            EXPECT_EQ(function_at(*bound, slot), nullptr) << slot.name;
        } else {
            EXPECT_EQ(function_at(*bound, slot), function_at(expected, slot)) << slot.name;
        }
    }
}

TEST_F(HostFunctionBindingTest, V2TableNamesTheFirstMissingSlotInTableOrder) {
    FakeHost::instance().remove("gui_ui_small");
    FakeHost::instance().remove("log");
    const std::vector<void*> table = FakeHost::instance().v2_table();
    const Result<host::HostApi> bound = bind_v2_table(table.data());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "required host vtable slot missing: log");
    EXPECT_EQ(bind_v2_table(nullptr).error(), "host vtable is null");
}

TEST_F(HostFunctionBindingTest, V3LookupBindsAllTwelveByName) {
    const Result<host::HostApi> bound = bind_v3_functions(&FakeHost::lookup);
    ASSERT_TRUE(bound) << bound.error();
    const host::HostApi expected = FakeHost::instance().api();
    for (const HostFunctionSlot& slot : HOST_FUNCTION_SLOTS) {
        EXPECT_NE(function_at(*bound, slot), nullptr) << slot.name;
        EXPECT_EQ(function_at(*bound, slot), function_at(expected, slot)) << slot.name;
    }
}

TEST_F(HostFunctionBindingTest, V3LookupNamesTheFirstMissingNameInTableOrder) {
    FakeHost::instance().remove("gui_ui_separator");
    FakeHost::instance().remove("il2cpp_schedule_on_thread");
    EXPECT_EQ(bind_v3_functions(&FakeHost::lookup).error(), "required host API missing: il2cpp_schedule_on_thread");
}

// Each entry's binding, with every function it binds missing in turn.
struct MissingFunctionCase {
    const char* name;
    const std::vector<std::string>* functions;
    Result<host::HostApi> (*bind)();
    const char* error_prefix;
};

void PrintTo(const MissingFunctionCase& c, std::ostream* out) { *out << c.name; }

class MissingFunctionTest : public HostFunctionBindingTest, public ::testing::WithParamInterface<MissingFunctionCase> {};

TEST_P(MissingFunctionTest, NamesEachMissingFunction) {
    for (const std::string& name : *GetParam().functions) {
        FakeHost::instance().reset();
        FakeHost::instance().remove(name);
        const Result<host::HostApi> bound = GetParam().bind();
        ASSERT_FALSE(bound) << name;
        EXPECT_EQ(bound.error(), GetParam().error_prefix + name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachEntry, MissingFunctionTest,
    ::testing::Values(MissingFunctionCase{"V2Table", &V2_FUNCTION_NAMES,
                                          [] {
                                              const std::vector<void*> table = FakeHost::instance().v2_table();
                                              return bind_v2_table(table.data());
                                          },
                                          "required host vtable slot missing: "},
                      MissingFunctionCase{"V3Lookup", &HOST_FUNCTION_NAMES,
                                          [] { return bind_v3_functions(&FakeHost::lookup); },
                                          "required host API missing: "}),
    [](const ::testing::TestParamInfo<MissingFunctionCase>& info) { return std::string(info.param.name); });

TEST(VersionChecks, WriteTheReportedVersionInSignedDecimal) {
    EXPECT_EQ(check_v2_version(1).error(), "compatible host API v2+ required; host reported v1");
    EXPECT_EQ(check_v2_version(-1).error(), "compatible host API v2+ required; host reported v-1");
    EXPECT_EQ(check_v2_version(INT32_MIN).error(), "compatible host API v2+ required; host reported v-2147483648");
    EXPECT_TRUE(check_v2_version(2));
    EXPECT_TRUE(check_v2_version(3));
    EXPECT_EQ(check_v3_version(2).error(), "Hachimi API v3 required; host reported v2");
    EXPECT_TRUE(check_v3_version(3));
    EXPECT_TRUE(check_v3_version(INT32_MAX));
}

// ---- the shared entry algorithm, on fresh state -----------------------------------------------

struct StartupProbe {
    static inline int calls = 0;
    static inline host::HostApi received{};
    static inline Status outcome{};
    static inline bool throw_bad_alloc = false;

    static Status run(const host::HostApi& bound) {
        ++calls;
        received = bound;
        if (throw_bad_alloc) throw std::bad_alloc();
        return outcome;
    }
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        StartupProbe::calls = 0;
        StartupProbe::received = {};
        StartupProbe::outcome = {};
        StartupProbe::throw_bad_alloc = false;
    }

    std::int32_t enter_v2_with(std::int32_t version = 2) {
        const std::vector<void*> table = FakeHost::instance().v2_table();
        return enter_v2(context, table.data(), version);
    }
    std::int32_t enter_v3_with(std::int32_t version = 3) { return enter_v3(context, &FakeHost::lookup, version); }

    InitState state;
    host::StatusRecord status;
    EntryContext context{state, status, &StartupProbe::run};
};

TEST_F(EntryTest, SuccessRunsStartupOnceWithTheBoundFunctions) {
    EXPECT_EQ(enter_v3_with(), 1);
    EXPECT_EQ(state.value(), InitState::SUCCEEDED);
    EXPECT_EQ(StartupProbe::calls, 1);
    EXPECT_EQ(StartupProbe::received.log, FakeHost::instance().api().log);
    EXPECT_EQ(status.last_error(), "");
}

TEST_F(EntryTest, LaterCallsAfterSuccessReturnOneAndDoNothing) {
    ASSERT_EQ(enter_v2_with(), 1);
    EXPECT_EQ(enter_v2_with(), 1);
    EXPECT_EQ(enter_v3_with(), 1);
    EXPECT_EQ(enter_v3_with(0), 1);  // not even the version is looked at
    EXPECT_EQ(StartupProbe::calls, 1);
    EXPECT_EQ(status.last_error(), "");
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

TEST_F(EntryTest, ACallWhileStartupRunsReturnsOneAtOnce) {
    InitState running(InitState::RUNNING);
    EntryContext busy{running, status, &StartupProbe::run};
    EXPECT_EQ(enter_v3(busy, &FakeHost::lookup, 3), 1);
    EXPECT_EQ(running.value(), InitState::RUNNING);
    EXPECT_EQ(StartupProbe::calls, 0);
}

struct FatalCase {
    const char* name;
    std::int32_t (*enter)(EntryContext&);
    const char* text;
    bool startup_ran;
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

std::int32_t enter_fake_v2(EntryContext& context, std::int32_t version) {
    return enter_v2(context, FakeHost::instance().v2_table().data(), version);
}

class FatalEntryTest : public EntryTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalEntryTest, StoresItsTextMarksStartupFailedAndLogsNothing) {
    EXPECT_EQ(GetParam().enter(context), 0);
    EXPECT_EQ(state.value(), InitState::FAILED);
    EXPECT_EQ(status.last_error(), GetParam().text);
    EXPECT_EQ(StartupProbe::calls, GetParam().startup_ran ? 1 : 0);
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FatalEntryTest,
    ::testing::Values(
        FatalCase{"V2VersionOne", [](EntryContext& c) { return enter_fake_v2(c, 1); },
                  "compatible host API v2+ required; host reported v1", false},
        FatalCase{"V2VersionMinusOne", [](EntryContext& c) { return enter_fake_v2(c, -1); },
                  "compatible host API v2+ required; host reported v-1", false},
        FatalCase{"V3VersionTwo", [](EntryContext& c) { return enter_v3(c, &FakeHost::lookup, 2); },
                  "Hachimi API v3 required; host reported v2", false},
        FatalCase{"NullTable", [](EntryContext& c) { return enter_v2(c, nullptr, 2); }, "host vtable is null", false},
        FatalCase{"MissingLogSlot",
                  [](EntryContext& c) {
                      FakeHost::instance().remove("log");
                      return enter_fake_v2(c, 2);
                  },
                  "required host vtable slot missing: log", false},
        FatalCase{"MissingScheduler",
                  [](EntryContext& c) {
                      FakeHost::instance().remove("il2cpp_schedule_on_thread");
                      return enter_v3(c, &FakeHost::lookup, 3);
                  },
                  "required host API missing: il2cpp_schedule_on_thread", false},
        FatalCase{"StartupFailure",
                  [](EntryContext& c) {
                      StartupProbe::outcome = fail("host IL2CPP API is not ready");
                      return enter_v3(c, &FakeHost::lookup, 3);
                  },
                  "host IL2CPP API is not ready", true}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

TEST_F(EntryTest, ACallAfterAFailureReplacesTheLastErrorAndRetriesNothing) {
    ASSERT_EQ(enter_v2_with(1), 0);
    EXPECT_EQ(enter_v2_with(2), 0);
    EXPECT_EQ(state.value(), InitState::FAILED);
    EXPECT_EQ(status.last_error(), "previous initialization failed");
    EXPECT_EQ(enter_v3_with(), 0);
    EXPECT_EQ(StartupProbe::calls, 0);
}

TEST_F(EntryTest, AnUnknownStateIsReportedAndLeftAsItWas) {
    InitState odd(7);
    EntryContext context_with_odd_state{odd, status, &StartupProbe::run};
    EXPECT_EQ(enter_v3(context_with_odd_state, &FakeHost::lookup, 3), 0);
    EXPECT_EQ(odd.value(), 7);
    EXPECT_EQ(status.last_error(), "invalid initialization state");
    EXPECT_EQ(StartupProbe::calls, 0);
}

TEST_F(EntryTest, AnExceptionDuringStartupIsAFailedStartup) {
    StartupProbe::throw_bad_alloc = true;
    EXPECT_EQ(enter_v3_with(), 0);
    EXPECT_EQ(state.value(), InitState::FAILED);
}

}  // namespace
}  // namespace corvantile::plugin
