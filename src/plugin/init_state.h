#pragma once
// Whether start-up has been claimed, and how it ended. The only guard against concurrent entry calls.

#include <atomic>
#include <cstdint>

namespace corvantile::plugin {

class InitState {
public:
    enum Value : std::uint8_t { NOT_STARTED = 0, RUNNING = 1, SUCCEEDED = 2, FAILED = 3 };

    explicit InitState(std::uint8_t initial = NOT_STARTED) : value_(initial) {}

    // Moves NOT_STARTED to RUNNING; otherwise leaves the state alone and hands back what it held.
    bool try_begin(std::uint8_t& held) {
        held = NOT_STARTED;
        return value_.compare_exchange_strong(held, RUNNING, std::memory_order_acq_rel);
    }
    void finish(bool succeeded) { value_.store(succeeded ? SUCCEEDED : FAILED, std::memory_order_release); }
    std::uint8_t value() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint8_t> value_;
};

InitState& init_state();

}  // namespace corvantile::plugin
