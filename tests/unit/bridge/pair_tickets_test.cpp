/*
 * Checks a store of single-use tickets by issuing them and handing them back to be consumed. A
 * fixture supplies the clock and the random bytes, so that a ticket's text and the moment it
 * expires are known exactly. Tests outside the fixture build their own store, one on the default
 * random source and one on a source that can be made to fail. The last test checks the string
 * comparison by itself.
 */
#include "bridge/pair_tickets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;

// A store on a clock the test moves. Draw k gives the bytes k, 1, 2, ..., 31.
class TicketStoreTest : public testing::Test {
protected:
    // The store's callbacks read now and draws through this, so a change made in a test takes
    // effect at the next call.
    std::chrono::nanoseconds now = 1000s;
    std::uint8_t draws = 0;
    PairTicketStore store{[this] { return now; },
                          [this](std::span<std::uint8_t> bytes) {
                              for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
                              // Overwriting byte 0 keeps successive tickets apart. The counter is
                              // 8 bits wide, so draw 256 would repeat the ticket of draw 0.
                              bytes[0] = draws++;
                              return Status{};
                          }};

    std::string issue() {
        Result<std::string> ticket = store.issue_pair_ticket();
        // A failed issue is recorded without ending the test, since a fatal assertion cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(ticket) << ticket.error();
        return ticket ? *ticket : std::string();
    }
};

TEST_F(TicketStoreTest, TicketIsTheRandomBytesInLowercaseHex) {
    EXPECT_EQ(issue(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(issue(), "010102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(PairTicketStore, SystemRandomTicketsAreDistinctLowercaseHex) {
    PairTicketStore store;
    const Result<std::string> first = store.issue_pair_ticket();
    const Result<std::string> second = store.issue_pair_ticket();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const std::string& ticket : {*first, *second}) {
        EXPECT_EQ(ticket.size(), 64u);
        EXPECT_TRUE(std::all_of(ticket.begin(), ticket.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            << ticket;
    }
    EXPECT_TRUE(store.consume_pair_ticket(*second));
    EXPECT_TRUE(store.consume_pair_ticket(*first));
}

TEST_F(TicketStoreTest, TicketIsAcceptedOnce) {
    const std::string ticket = issue();
    EXPECT_TRUE(store.consume_pair_ticket(ticket));
    EXPECT_FALSE(store.consume_pair_ticket(ticket));
}

TEST_F(TicketStoreTest, TicketLivesThirtySecondsFromIssue) {
    const std::string early = issue();
    const std::string late = issue();
    // Both tickets date from 1000 s. At 1029.999999999 s the first is still accepted, and at
    // exactly 1030 s the second is refused, so the end of the lifetime is exclusive. Two tickets
    // are needed because a successful consume uses one up.
    now += 30s - 1ns;
    EXPECT_TRUE(store.consume_pair_ticket(early));
    now += 1ns;
    EXPECT_FALSE(store.consume_pair_ticket(late));
}

TEST_F(TicketStoreTest, NinthIssuePushesOutTheOldest) {
    std::vector<std::string> tickets;
    // The clock stands still, so ticket 0 is lost to the limit of eight live tickets and not to
    // age.
    for (int i = 0; i < 9; ++i) tickets.push_back(issue());
    EXPECT_FALSE(store.consume_pair_ticket(tickets[0]));
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(store.consume_pair_ticket(tickets[i])) << i;
}

TEST_F(TicketStoreTest, OnlyTheExactTicketMatches) {
    const std::string ticket = issue();
    std::string changed_last = ticket;
    changed_last.back() = changed_last.back() == '0' ? '1' : '0';
    for (const std::string& wrong :
         {changed_last, ticket.substr(0, 63), ticket + "0", std::string(), std::string(ticket.size(), '0')}) {
        EXPECT_FALSE(store.consume_pair_ticket(wrong)) << wrong;
    }
    // The refused attempts above have not used up the ticket.
    EXPECT_TRUE(store.consume_pair_ticket(ticket));
}

TEST(PairTicketStore, RandomSourceFailureIsPassedOnAndIssuesNothing) {
    bool fail_draws = true;
    PairTicketStore store{[] { return std::chrono::nanoseconds(0); },
                          [&](std::span<std::uint8_t> bytes) -> Status {
                              if (fail_draws) return fail("BCryptGenRandom failed: 0xc0000001");
                              std::fill(bytes.begin(), bytes.end(), 0);
                              return {};
                          }};
    const Result<std::string> refused = store.issue_pair_ticket();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BCryptGenRandom failed: 0xc0000001");
    // Nothing half-made was stored: the all-zero ticket is only valid once it is really issued.
    EXPECT_FALSE(store.consume_pair_ticket(std::string(64, '0')));
    fail_draws = false;
    ASSERT_TRUE(store.issue_pair_ticket());
    EXPECT_TRUE(store.consume_pair_ticket(std::string(64, '0')));
}

TEST(ConstantTimeCompare, FoldsLengthAndEveryByte) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The last pair differs only by a trailing zero byte. A comparison that padded the shorter
    // text with zeros would find the two equal, so the length has to count as well.
    const Case cases[] = {
        {"", "", true},         {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "xbc", false},
        {"abc", "ab", false},   {"ab", "abc", false},  {"", "a", false},      {std::string("a\0", 2), "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(equals_in_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace corvantile::bridge
