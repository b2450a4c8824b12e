#pragma once
// The game throwing: IL2CPP raises a managed exception (0xE06D7363 on Windows, an SEH exception) and
// a handler of the game or the engine higher up the stack catches it. Any fake game method can raise
// once on request, and the fake game's own calls run under such a handler:
//
//     game_exceptions().raise_next("UpdateEntryInfo");
//     ... the next UpdateEntryInfo raises ...
//     EXPECT_EQ(game_exceptions().caught_by_game(), 1);
//
// Under Windows the raise and the handler are real SEH (a C file compiled for the MSVC target), so
// our frames in between see exactly what they would in the game. Natively the raise throws a C++
// exception of a type the plug-in does not know, and the handler catches that type.
//
// Every fake game method first calls entered(name), which also runs the probe a test set: a test
// that game code is never reached with one of our locks held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvantile::testkit {

inline constexpr std::uint32_t MANAGED_EXCEPTION_CODE = 0xE06D7363;

class GameExceptions {
public:
    // The next call of the fake game method `method` (its game name, e.g. "UpdateEntryInfo") raises.
    void raise_next(std::string_view method);
    // Told the name of every fake game method as it starts, before it would raise.
    void set_probe(std::function<void(std::string_view method)> probe);
    // Forgets the requests, the probe and the counts.
    void reset();

    // Called first by every fake game method: runs the probe, then raises when asked to.
    void entered(std::string_view method);

    // How many raises happened and how many reached a handler of the game.
    int raised() const;
    int caught_by_game() const;
    // Runs `body` under a handler of the game; true when an exception reached that handler.
    bool run_under_game_handler(const std::function<void()>& body);

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> armed_;
    std::function<void(std::string_view)> probe_;
    int raised_ = 0;
    int caught_by_game_ = 0;
    std::atomic<bool> active_{false};  // a raise or a probe was asked for since the last reset
};

GameExceptions& game_exceptions();

// Runs `call` on the calling thread and gives it at most `limit`. A call still waiting then (on a
// lock that a game exception left held, say) ends the process with a line naming `what`, so that a
// test run never hangs on it.
void run_within_or_exit(std::chrono::milliseconds limit, std::string_view what, const std::function<void()>& call);

// Raises a managed exception as the game does, at once.
[[noreturn]] void raise_managed_exception();

}  // namespace corvantile::testkit
