// The guard around calls into game code: what it stops, what it lets through.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/game_calls.h"
#include "host/status_record.h"
#include "platform/guarded_call.h"
#include "testkit/fake_host.h"
#include "testkit/game_exceptions.h"

namespace corvantile {
namespace {

// A global because the guarded function is a plain function pointer; the test that counts sets it
// back to zero first.
int guard_calls = 0;
void count_guarded_call(void*) { ++guard_calls; }
void raise_in_guard(void*) { testkit::raise_managed_exception(); }
void throw_in_guard(void*) { throw std::runtime_error("ours"); }

TEST(GuardedCall, AReturningCallCompletesEveryTime) {
    guard_calls = 0;
    for (int i = 0; i < 3; ++i) {
        unsigned long code = 0;
        // The return value 1 means the call ran to its end, and the code then stays 0.
        EXPECT_EQ(corvantile_guarded_call(&count_guarded_call, nullptr, &code), 1);
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(guard_calls, 3);
}

TEST(GuardedCall, OurOwnCxxExceptionsPassThroughToOurCatch) {
    unsigned long code = 0;
    // MSVC raises its own C++ exceptions with the code 0xE06D7363, the same one the game's
    // exception carries below. The code alone therefore cannot tell the two apart, yet ours must
    // reach our catch.
    EXPECT_THROW(corvantile_guarded_call(&throw_in_guard, nullptr, &code), std::runtime_error);
}

#ifdef _WIN32
TEST(GuardedCall, TheGamesExceptionStopsHereWithItsCodeAndTheGuardWorksAgain) {
    // Repeating the raise shows that one stopped exception leaves the guard fit for the next call.
    for (int i = 0; i < 3; ++i) {
        unsigned long code = 0;
        // Returns whether the exception got as far as the game's own handler, which must not
        // happen when the guard stops it.
        bool reached_game = testkit::game_exceptions().run_under_game_handler(
            [&] { EXPECT_EQ(corvantile_guarded_call(&raise_in_guard, nullptr, &code), 0); });
        EXPECT_FALSE(reached_game);
        EXPECT_EQ(code, testkit::MANAGED_EXCEPTION_CODE);
    }
}

TEST(GuardedCall, AGuardedGameCallLogsOnceAndRecordsTheLastError) {
    testkit::bind_fake_host();
    testkit::FakeHost::instance().reset();
    EXPECT_FALSE(host::guard_game_call(host::PUMPS_LOG_PREFIX, "GetStepUI", [] { testkit::raise_managed_exception(); }));
    // The recorded error has no log prefix; only the log line starts with "[pumps]".
    EXPECT_EQ(host::status_record().last_error(), "game code raised exception 0xE06D7363 in GetStepUI");
    EXPECT_TRUE(testkit::FakeHost::instance().logged("[pumps] game code raised exception 0xE06D7363 in GetStepUI"));
    EXPECT_TRUE(host::guard_game_call(host::PUMPS_LOG_PREFIX, "GetStepUI", [] {}));
}
#else
// On this platform the guard does not swallow the exception, so it travels on to the game's
// handler.
TEST(GuardedCall, WithoutStructuredExceptionsTheGamesExceptionPassesOnToTheGamesHandler) {
    unsigned long code = 0;
    EXPECT_TRUE(testkit::game_exceptions().run_under_game_handler(
        [&] { corvantile_guarded_call(&raise_in_guard, nullptr, &code); }));
}
#endif

TEST(GuardedCall, TheExceptionTextNamesTheCodeInEightUpperCaseDigits) {
    EXPECT_EQ(host::game_exception_text(0xE06D7363, "UpdateEntryInfo"),
              "game code raised exception 0xE06D7363 in UpdateEntryInfo");
    EXPECT_EQ(host::game_exception_text(0xC0000005, "Get"), "game code raised exception 0xC0000005 in Get");
    // Short codes are padded with zeros: 0x80 becomes 0x00000080.
    EXPECT_EQ(host::game_exception_text(0x80, "Show"), "game code raised exception 0x00000080 in Show");
}

}  // namespace
}  // namespace corvantile
