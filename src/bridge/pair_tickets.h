#pragma once
// One-time pair tickets: a bootstrap connection is handed one, a session connection presents it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvantile::bridge {

inline constexpr std::size_t PAIR_TICKET_RANDOM_BYTES = 32;
inline constexpr std::size_t PAIR_TICKET_LENGTH = 2 * PAIR_TICKET_RANDOM_BYTES;  // lowercase hex
inline constexpr std::chrono::seconds PAIR_TICKET_LIFETIME{30};
inline constexpr std::size_t PAIR_TICKET_CAPACITY = 8;

// Outstanding tickets, oldest first, each until it is consumed, expires or is pushed out by newer
// ones. Tickets exist in memory only.
class PairTicketStore {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;
    using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

    // The system's monotonic clock and cryptographic random generator.
    PairTicketStore();
    PairTicketStore(Clock clock, RandomSource random);

    // A fresh ticket, or the failure text of the random source. Expired tickets are dropped and,
    // with the store full, the oldest ones make room.
    Result<std::string> issue_pair_ticket();

    // True exactly once for a ticket that is outstanding and unexpired; the ticket is then used up.
    bool consume_pair_ticket(std::string_view ticket);

private:
    struct Entry {
        std::string ticket;
        std::chrono::nanoseconds expiry;
    };
    void drop_expired(std::chrono::nanoseconds now);

    Clock clock_;
    RandomSource random_;
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

// The process-wide store, created on first use.
PairTicketStore& pair_ticket_store();

// Compares every byte position up to the longer length, so the time taken does not depend on where
// the texts first differ.
bool equals_in_constant_time(std::string_view a, std::string_view b);

}  // namespace corvantile::bridge
