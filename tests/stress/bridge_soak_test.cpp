// Many connections in a row: pairings, sessions that end every way a browser can end them, and
// malformed requests. Afterwards the server still pairs, and the process holds as many descriptors
// and about as much memory as before. The count is CORVANTILE_SOAK_CONNECTIONS (1,000 when unset).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "testkit/fake_host.h"
#include "testkit/loopback_bridge.h"

namespace corvantile::bridge {
namespace {

using testkit::LoopbackBridge;
using testkit::WsClient;

constexpr std::size_t DEFAULT_CONNECTIONS = 1'000;
constexpr std::size_t WARM_UP_CONNECTIONS = 300;
// Resident memory may differ by allocator pages and the test's own log and client buffers.
constexpr long RESIDENT_GROWTH_LIMIT = 4L << 20;

std::size_t connection_count() {
    const char* text = std::getenv("CORVANTILE_SOAK_CONNECTIONS");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : DEFAULT_CONNECTIONS;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The sanitizers keep freed memory and shadow pages for themselves; there only descriptors count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

class BridgeSoak : public testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        testkit::FakeHost::instance().reset();
        Result<std::unique_ptr<LoopbackBridge>> started = LoopbackBridge::start();
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }

    // Sends the bytes as a request and checks the status line of the answer.
    void expect_refused(std::string_view request, std::string_view status_line) {
        Result<WsClient> client = WsClient::connect(bridge->port());
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->send_raw(request));
        const Result<std::string> head = client->read_response_head();
        ASSERT_TRUE(head) << head.error();
        ASSERT_TRUE(head->starts_with(status_line)) << *head;
        ASSERT_TRUE(client->expect_closed());
    }

    void session_ended_by(int way) {
        Result<WsClient> client = bridge->open_session();
        ASSERT_TRUE(client) << client.error();
        switch (way) {
            case 0:  // a clean close: echoed, then the server closes
                ASSERT_TRUE(client->send_frame(0x88, std::string("\x03\xE8", 2)));
                ASSERT_EQ(client->read_frame()->opcode(), 8);
                ASSERT_TRUE(client->expect_closed());
                break;
            case 1: {  // a protocol error: close 1002
                ASSERT_TRUE(client->send_raw(std::string("\x81\x05hello", 7)));
                const Result<testkit::ServerFrame> close = client->read_frame();
                ASSERT_TRUE(close) << close.error();
                ASSERT_EQ(close->opcode(), 8);
                ASSERT_TRUE(client->expect_closed());
                break;
            }
            case 2: {  // text that is not UTF-8: close 1007
                ASSERT_TRUE(client->send_frame(0x81, "\xC0\xAF"));
                const Result<testkit::ServerFrame> close = client->read_frame();
                ASSERT_TRUE(close) << close.error();
                ASSERT_EQ(close->payload, testkit::close_payload(1007, "invalid UTF-8 text frame"));
                ASSERT_TRUE(client->expect_closed());
                break;
            }
            default:  // the tab goes away mid-session
                ASSERT_TRUE(client->send_frame(0x81, R"({"v":1,"type":"hello"})"));
                break;
        }
    }

    // One connection of the mix; sessions count two (their pairing and the session itself).
    std::size_t one_of_the_mix(std::size_t index) {
        switch (index % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                session_ended_by(static_cast<int>(index % 10));
                return 2;
            case 4: {
                Result<std::string> ticket = testkit::request_pair_ticket(bridge->port());  // never used
                EXPECT_TRUE(ticket) << ticket.error();
                return 1;
            }
            case 5:
                expect_refused("GET /corvantile/v1 HTTP/1.0\r\n\r\n", "HTTP/1.1 403 ");
                return 1;
            case 6:
                expect_refused(testkit::upgrade_request("/corvantile/v1?token=" + std::string(64, 'a'),
                                                        testkit::browser_upgrade_headers("corvantile.v1", bridge->port())),
                               "HTTP/1.1 403 ");
                return 1;
            case 7:
                // Exactly the head limit, all of which the server reads before it answers.
                expect_refused(std::string(8'192, 'x'), "HTTP/1.1 400 ");
                return 1;
            case 8: {
                Result<WsClient> client = WsClient::connect(bridge->port());  // connects and goes away
                EXPECT_TRUE(client) << client.error();
                return 1;
            }
            default: {
                testkit::HeaderList headers = testkit::browser_upgrade_headers("corvantile.bootstrap.v1", bridge->port());
                for (auto& [name, value] : headers) {
                    if (name == "Origin") value = "https://tovrin.app.evil.example";
                }
                expect_refused(testkit::upgrade_request("/corvantile/bootstrap", headers), "HTTP/1.1 403 ");
                return 1;
            }
        }
    }

    std::size_t run_mix(std::size_t connections) {
        std::size_t made = 0;
        for (std::size_t index = 0; made < connections && !HasFatalFailure(); ++index) {
            made += one_of_the_mix(index);
            if (index % 64 == 0) testkit::FakeHost::instance().clear_logs();
        }
        return made;
    }

    std::unique_ptr<LoopbackBridge> bridge;
};

TEST_F(BridgeSoak, ManyConnectionsLeaveTheServerPairingAndNothingOpen) {
    const std::size_t connections = connection_count();
    run_mix(WARM_UP_CONNECTIONS);
    ASSERT_FALSE(HasFatalFailure());
    // A session that is still being torn down holds a descriptor; a fresh pairing waits for it.
    ASSERT_TRUE(testkit::request_pair_ticket(bridge->port()));
    platform::sleep_for(std::chrono::milliseconds(20));
    const std::size_t descriptors_before = open_descriptors();
    const long resident_before = resident_bytes();

    const auto start = std::chrono::steady_clock::now();
    const std::size_t made = run_mix(connections);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(HasFatalFailure());

    {
        Result<WsClient> session = bridge->open_session();
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(session->send_frame(0x81, R"({"v":1,"type":"hello"})"));
        const Result<nlohmann::json> answer = testkit::read_message(*session);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["type"], "hello.ok");
        ASSERT_TRUE(session->send_frame(0x88, ""));
        ASSERT_TRUE(session->read_frame());
        ASSERT_TRUE(session->expect_closed());
    }
    ASSERT_TRUE(testkit::request_pair_ticket(bridge->port()));
    testkit::FakeHost::instance().clear_logs();

    // The server closes its side of the last connection just after the client has seen it close.
    std::size_t descriptors_after = open_descriptors();
    for (int wait = 0; wait < 1000 && descriptors_after != descriptors_before; ++wait) {
        platform::sleep_for(std::chrono::milliseconds(1));
        descriptors_after = open_descriptors();
    }
    const long resident_after = resident_bytes();
    std::cout << "soak: " << made << " connections in " << seconds << " s (" << made / seconds << "/s); descriptors "
              << descriptors_before << " -> " << descriptors_after << "; resident " << resident_before / 1024 << " KiB -> "
              << resident_after / 1024 << " KiB\n";
    EXPECT_GE(made, connections);
    EXPECT_EQ(descriptors_after, descriptors_before);
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LE(resident_after - resident_before, RESIDENT_GROWTH_LIMIT);
    }
}

}  // namespace
}  // namespace corvantile::bridge
