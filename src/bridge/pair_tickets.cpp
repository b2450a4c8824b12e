#include "bridge/pair_tickets.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "support/text.h"

namespace corvantile::bridge {

PairTicketStore::PairTicketStore() : PairTicketStore(platform::monotonic_now, platform::fill_random_bytes) {}

PairTicketStore::PairTicketStore(Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

Result<std::string> PairTicketStore::issue_pair_ticket() {
    std::array<std::uint8_t, PAIR_TICKET_RANDOM_BYTES> bytes{};
    if (Status drawn = random_(bytes); !drawn) return fail(drawn.error());
    std::string ticket;
    ticket.reserve(PAIR_TICKET_LENGTH);
    for (std::uint8_t byte : bytes) {
        ticket.push_back(hex_digit(byte >> 4));
        ticket.push_back(hex_digit(byte));
    }

    const std::chrono::nanoseconds now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    while (entries_.size() >= PAIR_TICKET_CAPACITY) entries_.pop_front();
    entries_.push_back({ticket, now + PAIR_TICKET_LIFETIME});
    return ticket;
}

bool PairTicketStore::consume_pair_ticket(std::string_view ticket) {
    std::lock_guard lock(mutex_);
    drop_expired(clock_());
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (equals_in_constant_time(entry->ticket, ticket)) {
            entries_.erase(entry);
            return true;
        }
    }
    return false;
}

// The caller holds mutex_. A ticket issued at time t is refused from exactly t + 30 s on.
void PairTicketStore::drop_expired(std::chrono::nanoseconds now) {
    std::erase_if(entries_, [now](const Entry& entry) { return entry.expiry <= now; });
}

PairTicketStore& pair_ticket_store() {
    static PairTicketStore* store = new PairTicketStore();  // never destroyed: the bridge thread is never joined
    return *store;
}

bool equals_in_constant_time(std::string_view a, std::string_view b) {
    const std::size_t longer = std::max(a.size(), b.size());
    // Unequal lengths leave bits set here (64 ^ 63 = 127); otherwise the zero padding below would
    // make "a" equal to "a" plus a NUL.
    std::size_t difference = a.size() ^ b.size();
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<std::size_t>(x ^ y);
    }
    return difference == 0;
}

}  // namespace corvantile::bridge
