#pragma once
// Readiness flags and counters, read from any thread without a lock. A reader that still sees false
// treats the feature as unavailable. The readiness flags are written by start-up alone, from the
// results of its steps; the last three are the state of their owners (the card select driver, the
// bridge and the veterans capture).

#include <atomic>
#include <cstdint>

namespace corvantile::host {

struct ProcessFlags {
    std::atomic<bool> trainee_resolver_ready{false};
    std::atomic<bool> parent_resolver_ready{false};
    std::atomic<bool> roster_hook_ready{false};
    std::atomic<bool> response_hook_ready{false};
    std::atomic<bool> succession_show_ready{false};
    std::atomic<bool> succession_hide_ready{false};
    std::atomic<bool> core_pumps_ready{false};
    std::atomic<bool> all_pumps_ready{false};
    std::atomic<bool> pumps_enabled{false};
    std::atomic<bool> rental_fields_ready{false};
    std::atomic<bool> card_select_driver_enabled{false};
    std::atomic<bool> browser_connected{false};
    std::atomic<std::uint64_t> veterans_count{0};
};

ProcessFlags& process_flags();

inline bool read_flag(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }
inline void write_flag(std::atomic<bool>& flag, bool value) { flag.store(value, std::memory_order_relaxed); }

}  // namespace corvantile::host
