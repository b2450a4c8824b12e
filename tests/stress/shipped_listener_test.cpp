// The process-wide server as start-up starts it: it pairs on 127.0.0.1:17823 and nowhere else.
// Its own ctest test under the bridge port's resource lock; other processes that load the plug-in
// may hold the port for a while, so the bridge is given half a minute to bind it, and the test is
// skipped when the port stays taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge/server.h"
#include "testkit/fake_host.h"
#include "testkit/network_probe.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SHIPPED_PORT = 17823;

TEST(ShippedListener, PairsOn127001Port17823AndListensNowhereElse) {
    testkit::bind_fake_host();
    const std::string started = start_bridge_server();
    if (started.starts_with(BIND_FAILED)) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!testkit::FakeHost::instance().logged(LISTENING) && std::chrono::steady_clock::now() < deadline) {
            platform::sleep_for(100ms);
        }
        if (!testkit::FakeHost::instance().logged(LISTENING)) GTEST_SKIP() << "another process holds the port: " << started;
    } else {
        ASSERT_EQ(started, SERVER_STARTED);
    }
    EXPECT_EQ(start_bridge_server(), ALREADY_RUNNING);

    const Result<std::string> ticket = testkit::request_pair_ticket(SHIPPED_PORT);
    ASSERT_TRUE(ticket) << ticket.error();
    for (const std::string& address : testkit::addresses_other_than_127_0_0_1()) {
        EXPECT_FALSE(testkit::accepts_tcp(address, SHIPPED_PORT)) << address;
    }
}

}  // namespace
}  // namespace corvantile::bridge
