// What keeps a web page out: only the two allowed origins are admitted, a pair ticket opens one
// session once and only on the session path, the listener is reachable on 127.0.0.1 alone, and no
// ticket text reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/text.h"
#include "testkit/fake_host.h"
#include "testkit/loopback_bridge.h"

#include "testkit/network_probe.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHost;
using testkit::HeaderList;
using testkit::LoopbackBridge;
using testkit::WsClient;

// The answers are compared with starts_with, so only the status line up to its CRLF counts and the
// headers behind it may change freely.
constexpr std::string_view FORBIDDEN = "HTTP/1.1 403 Forbidden\r\n";
constexpr std::string_view SWITCHING = "HTTP/1.1 101 Switching Protocols\r\n";

HeaderList headers_with_origins(std::string_view subprotocol, const std::vector<std::string>& origins, std::uint16_t port) {
    HeaderList headers = testkit::browser_upgrade_headers(subprotocol, port);
    std::erase_if(headers, [](const auto& header) { return header.first == "Origin"; });
    for (const std::string& origin : origins) headers.emplace_back("Origin", origin);
    return headers;
}

// Gives each test its own bridge on its own port, so tickets and clock shifts do not carry over.
// Tests make a request through answer or session_answer, then read the reason for a refusal from
// the fake host's log, because the response itself only says 403.
class BridgeSecurityTest : public testing::Test {
protected:
    // The fake host is one shared instance, so it is reset before the bridge starts and can log
    // its first line. A bridge that fails to start is a fatal failure here, and the test body is
    // then skipped.
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        Result<std::unique_ptr<LoopbackBridge>> started = LoopbackBridge::start();
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }

    // The status line and headers the server answers the upgrade request with.
    std::string answer(std::string_view target, const HeaderList& headers) {
        // Each call uses a new connection that goes away with the client on return, so a session
        // opened here ends as soon as its head is read. A failed step comes back as text such as
        // "connect: ...", which matches neither status line and so fails the caller's check.
        Result<WsClient> client = WsClient::connect(bridge->port());
        if (!client) return "connect: " + client.error();
        if (Status sent = client->send_upgrade(target, headers); !sent) return "send: " + sent.error();
        Result<std::string> head = client->read_response_head();
        return head ? *head : "read: " + head.error();
    }

    // Pairs over a connection of its own. A fatal assertion cannot be used in a function that
    // returns a value, so a failure is recorded and the test goes on with an empty ticket.
    std::string ticket() {
        Result<std::string> issued = testkit::request_pair_ticket(bridge->port());
        EXPECT_TRUE(issued) << issued.error();
        return issued ? *issued : std::string();
    }

    // The ticket travels in the query of the session path, which is why it could end up in a
    // logged request target.
    std::string session_answer(std::string_view ticket_text, const HeaderList& headers) {
        return answer("/corvantile/v1?token=" + std::string(ticket_text), headers);
    }

    // The end text logged for the last connection. The server writes its response before it logs,
    // so this waits a little for the expected text before it gives what it has.
    static std::string end_text(std::string_view expected) {
        // On a timeout the text found is returned all the same, so the caller's EXPECT_EQ prints
        // the actual reason and not just that the wait failed.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::string last = last_end_text();
        while (last != expected && std::chrono::steady_clock::now() < deadline) {
            platform::sleep_for(1ms);
            last = last_end_text();
        }
        return last;
    }

    // Searches from the newest line backwards and cuts off the common prefix, leaving only the
    // reason. Without such a line the result is empty.
    static std::string last_end_text() {
        const std::vector<std::string> lines = FakeHost::instance().log_messages();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->starts_with(CONNECTION_ENDED)) return line->substr(CONNECTION_ENDED.size());
        }
        return {};
    }

    std::unique_ptr<LoopbackBridge> bridge;
};

// One refused set of Origin lines and the exact reason the log must give for it.
struct OriginCase {
    const char* name;
    std::vector<std::string> origins;  // one Origin line each
    const char* refusal;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RefusedOrigin : public BridgeSecurityTest, public testing::WithParamInterface<OriginCase> {};

// Refused on both paths, and a refused session attempt leaves its ticket usable.
TEST_P(RefusedOrigin, GetsForbiddenOnBothPathsAndLeavesTheTicketOutstanding) {
    const OriginCase& row = GetParam();
    EXPECT_TRUE(answer("/corvantile/bootstrap", headers_with_origins("corvantile.bootstrap.v1", row.origins, bridge->port())).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(row.refusal), row.refusal);

    const std::string issued = ticket();
    EXPECT_TRUE(session_answer(issued, headers_with_origins("corvantile.v1", row.origins, bridge->port())).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(row.refusal), row.refusal);
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
}

// Most rows are near misses of an allowed origin. The production origin with its default port 443
// written out is refused too, so the text must match exactly, not merely mean the same origin. Two
// Origin lines are refused for being two, even when both hold an allowed value. The names become
// part of the test names, so they must be unique and use letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Origins, RefusedOrigin,
    testing::Values(OriginCase{"LoopbackAddressInDigits", {"http://127.0.0.1:8787"}, "origin is not allowed"},
                    OriginCase{"OtherPort", {"http://localhost:8788"}, "origin is not allowed"},
                    OriginCase{"SecureLoopback", {"https://localhost:8787"}, "origin is not allowed"},
                    OriginCase{"UpperCaseHost", {"http://LOCALHOST:8787"}, "origin is not allowed"},
                    OriginCase{"NoPort", {"http://localhost"}, "origin is not allowed"},
                    OriginCase{"IPv6Loopback", {"http://[::1]:8787"}, "origin is not allowed"},
                    OriginCase{"TrailingSlash", {"http://localhost:8787/"}, "origin is not allowed"},
                    OriginCase{"ProductionAsPrefix", {"https://tovrin.app.evil.example"}, "origin is not allowed"},
                    OriginCase{"ProductionSubdomain", {"https://evil.tovrin.app"}, "origin is not allowed"},
                    OriginCase{"ProductionOverHttp", {"http://tovrin.app"}, "origin is not allowed"},
                    OriginCase{"ProductionWithPort", {"https://tovrin.app:443"}, "origin is not allowed"},
                    OriginCase{"ProductionUpperCase", {"https://TOVRIN.APP"}, "origin is not allowed"},
                    OriginCase{"OpaqueNull", {"null"}, "origin is not allowed"},
                    OriginCase{"Empty", {""}, "origin is not allowed"},
                    OriginCase{"Missing", {}, "missing origin header"},
                    OriginCase{"Doubled", {"http://localhost:8787", "http://localhost:8787"}, "duplicate origin header"},
                    OriginCase{"AllowedThenForeign", {"https://tovrin.app", "https://evil.example"}, "duplicate origin header"}),
    [](const testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

TEST_F(BridgeSecurityTest, TheTwoAllowedOriginsPairAndOpenASession) {
    for (const char* origin : {"http://localhost:8787", "https://tovrin.app"}) {
        SCOPED_TRACE(origin);
        EXPECT_TRUE(answer("/corvantile/bootstrap", headers_with_origins("corvantile.bootstrap.v1", {origin}, bridge->port())).starts_with(SWITCHING));
        EXPECT_TRUE(session_answer(ticket(), headers_with_origins("corvantile.v1", {origin}, bridge->port())).starts_with(SWITCHING));
    }
}

// Changes ASCII letters only and leaves digits alone, whatever the locale.
std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// Guessed, used and expired tickets share this one text, so the log does not tell which of the
// three it was.
constexpr std::string_view TICKET_REFUSED = "pair ticket is invalid, expired, or already used";

TEST_F(BridgeSecurityTest, ATicketOpensOneSessionOnly) {
    const std::string issued = ticket();
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);
}

TEST_F(BridgeSecurityTest, ATicketExpiresThirtySecondsAfterItsIssue) {
    const std::string fresh = ticket();
    const std::string stale = ticket();
    bridge->advance_ticket_clock(29'999ms);
    EXPECT_TRUE(session_answer(fresh, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
    bridge->advance_ticket_clock(1ms);
    EXPECT_TRUE(session_answer(stale, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);
}

TEST_F(BridgeSecurityTest, GuessedTicketsAreRefusedAndLeaveTheIssuedOneUsable) {
    const std::string issued = ticket();
    std::string one_digit_off = issued;
    one_digit_off.back() = one_digit_off.back() == '0' ? '1' : '0';
    const std::string guesses[] = {std::string(64, '0'), std::string(64, 'f'), one_digit_off,
                                   issued.substr(32) + issued.substr(0, 32)};
    for (const std::string& guess : guesses) {
        SCOPED_TRACE(guess);
        EXPECT_TRUE(session_answer(guess, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(FORBIDDEN));
        EXPECT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);
    }
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
}

TEST_F(BridgeSecurityTest, ATicketOnTheBootstrapPathOpensNothingAndIsNotUsedUp) {
    const std::string issued = ticket();
    EXPECT_TRUE(answer("/corvantile/bootstrap?token=" + issued, testkit::browser_upgrade_headers("corvantile.bootstrap.v1", bridge->port()))
                    .starts_with(FORBIDDEN));
    EXPECT_EQ(end_text("invalid bridge path"), "invalid bridge path");
    EXPECT_TRUE(answer("/corvantile/bootstrap?token=" + issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port()))
                    .starts_with(FORBIDDEN));
    // The session path with the bootstrap subprotocol is no way in either.
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.bootstrap.v1", bridge->port())).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text("required WebSocket subprotocol missing"), "required WebSocket subprotocol missing");
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
}

TEST_F(BridgeSecurityTest, NoTicketTextAppearsInAnyLogLine) {
    // Every path a ticket travels: issued, used, reused, refused for its origin, expired.
    const std::string used = ticket();
    ASSERT_TRUE(session_answer(used, testkit::browser_upgrade_headers("corvantile.v1", bridge->port())).starts_with(SWITCHING));
    session_answer(used, testkit::browser_upgrade_headers("corvantile.v1", bridge->port()));
    const std::string refused = ticket();
    session_answer(refused, headers_with_origins("corvantile.v1", {"https://evil.example"}, bridge->port()));
    answer("/corvantile/bootstrap?token=" + refused, testkit::browser_upgrade_headers("corvantile.bootstrap.v1", bridge->port()));
    const std::string expired = ticket();
    bridge->advance_ticket_clock(31s);
    session_answer(upper_case(expired), testkit::browser_upgrade_headers("corvantile.v1", bridge->port()));
    ASSERT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);  // the last connection has logged its end

    const std::vector<std::string> lines = FakeHost::instance().log_messages();
    ASSERT_GE(lines.size(), 8u);
    for (const std::string& line : lines) {
        for (const std::string& secret : {used, refused, expired}) {
            EXPECT_EQ(to_lower_ascii(line).find(secret.substr(0, 16)), std::string::npos) << line;
        }
    }
}

#ifndef _WIN32
TEST_F(BridgeSecurityTest, NoOtherAddressOfTheMachineFindsTheListener) {
    const std::vector<std::string> others = testkit::addresses_other_than_127_0_0_1();
    ASSERT_FALSE(others.empty());
    for (const std::string& address : others) EXPECT_FALSE(testkit::accepts_tcp(address, bridge->port())) << address;
    // The same probe does find the listener where it is.
    EXPECT_TRUE(testkit::accepts_tcp("127.0.0.1", bridge->port()));
}
#endif

}  // namespace
}  // namespace corvantile::bridge
