#include "testkit/game_exceptions.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
extern "C" unsigned long game_run_under_except(void (*body)(void*), void* context);
extern "C" void game_raise_exception(unsigned long code);
#endif

namespace corvantile::testkit {
namespace {

#ifndef _WIN32
// Natively the managed exception is a type nothing in the plug-in names.
struct ForeignGameException {
    std::uint32_t code;
};
#endif

void run_game_body(void* context) { (*static_cast<const std::function<void()>*>(context))(); }

}  // namespace

void GameExceptions::raise_next(std::string_view method) {
    std::lock_guard lock(mutex_);
    armed_.emplace(method);
    active_.store(true, std::memory_order_release);
}

void GameExceptions::set_probe(std::function<void(std::string_view)> probe) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
    active_.store(true, std::memory_order_release);
}

void GameExceptions::reset() {
    std::lock_guard lock(mutex_);
    armed_.clear();
    probe_ = nullptr;
    raised_ = 0;
    caught_by_game_ = 0;
    active_.store(false, std::memory_order_release);
}

void GameExceptions::entered(std::string_view method) {
    // Nothing asked of any method: a fake method then costs what the game's own does, so that the
    // benchmarks that run the game's methods measure the plug-in.
    if (!active_.load(std::memory_order_acquire)) return;
    std::function<void(std::string_view)> probe;
    bool raise = false;
    {
        std::lock_guard lock(mutex_);
        probe = probe_;
        if (const auto found = armed_.find(method); found != armed_.end()) {
            armed_.erase(found);
            raise = true;
            ++raised_;
        }
    }
    if (probe) probe(method);
    if (raise) raise_managed_exception();
}

int GameExceptions::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

int GameExceptions::caught_by_game() const {
    std::lock_guard lock(mutex_);
    return caught_by_game_;
}

// Returns false when the body finishes normally. Natively, other C++ exception types pass through
// uncounted.
bool GameExceptions::run_under_game_handler(const std::function<void()>& body) {
    bool caught = false;
#ifdef _WIN32
    caught = game_run_under_except(&run_game_body, const_cast<std::function<void()>*>(&body)) != 0;
#else
    try {
        run_game_body(const_cast<std::function<void()>*>(&body));
    } catch (const ForeignGameException&) {
        caught = true;
    }
#endif
    if (caught) {
        std::lock_guard lock(mutex_);
        ++caught_by_game_;
    }
    return caught;
}

GameExceptions& game_exceptions() {
    static GameExceptions exceptions;
    return exceptions;
}

void run_within_or_exit(std::chrono::milliseconds limit, std::string_view what, const std::function<void()>& call) {
    // The call stays on the calling thread, the one the fake runtime knows as the game's; a watchdog
    // ends the process if it does not return in time.
    std::promise<void> done;
    std::thread watchdog([limit, line = "game exceptions: " + std::string(what) + " did not finish within " +
                                        std::to_string(limit.count()) + " ms (a lock left held?)\n",
                          finished = done.get_future()] {
        if (finished.wait_for(limit) != std::future_status::ready) {
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            // Skips destructors and exit handlers, which could block on the same stuck lock.
            std::_Exit(1);
        }
    });
    call();
    // Wakes the watchdog at once, so a 20 ms call under a 500 ms limit does not wait out the rest.
    done.set_value();
    watchdog.join();
}

void raise_managed_exception() {
#ifdef _WIN32
    game_raise_exception(MANAGED_EXCEPTION_CODE);
    __builtin_unreachable();
#else
    throw ForeignGameException{MANAGED_EXCEPTION_CODE};
#endif
}

}  // namespace corvantile::testkit
