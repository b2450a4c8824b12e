/*
 * Checks that a host API table is bound once and that host functions are looked up by name. A
 * HostBinding keeps the first table it gets, refuses a second, and stops the process when read
 * before binding. That stop is observed in death tests, which run the statement in a child
 * process.
 */
#include <gtest/gtest.h>

#include "host/host_api.h"
#include "tests/unit/platform/debugger_echo.h"

namespace corvantile::host {
namespace {

void first_log(std::int32_t, const char*, const char*) {}
void second_log(std::int32_t, const char*, const char*) {}

int known_function;
// Knows a single name and answers null for others, as for a function the host lacks.
void* lookup_known(const char* name) { return std::string_view(name) == "log" ? &known_function : nullptr; }

TEST(HostBinding, IsSetOnceAndNeverReplaced) {
    HostBinding binding;
    EXPECT_FALSE(binding.is_bound());
    HostApi first;
    first.log = &first_log;
    HostApi second;
    second.log = &second_log;
    EXPECT_TRUE(binding.bind(first));
    EXPECT_FALSE(binding.bind(second));
    EXPECT_TRUE(binding.is_bound());
    EXPECT_EQ(binding.api().log, &first_log);
}

TEST(HostBindingDeathTest, UseBeforeBindingStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostBinding binding;
    EXPECT_DEATH((void)binding.api(), "host API used before initialization");
}

TEST(HostBindingDeathTest, TheStopMessageAlsoReachesTheDebugger) {
    if (!DEBUGGER_OUTPUT_ECHOED) GTEST_SKIP() << "no debugger channel on this system";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The echo is set up inside the statement because it has to act in the child process that
    // dies.
    EXPECT_DEATH(
        {
            testkit::echo_debugger_output_to_stderr();
            HostBinding binding;
            (void)binding.api();
        },
        "debugger: host API used before initialization");
}

TEST(LookupHostFunction, NamesTheFunctionTheHostDoesNotKnow) {
    const Result<void*> known = lookup_host_function(&lookup_known, "log");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, &known_function);
    const Result<void*> unknown = lookup_host_function(&lookup_known, "gui_ui_small");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "required host API missing: gui_ui_small");
    // A null lookup function gives the same error as an unknown name, instead of being called.
    const Result<void*> no_lookup = lookup_host_function(nullptr, "hachimi_instance");
    ASSERT_FALSE(no_lookup);
    EXPECT_EQ(no_lookup.error(), "required host API missing: hachimi_instance");
}

}  // namespace
}  // namespace corvantile::host
