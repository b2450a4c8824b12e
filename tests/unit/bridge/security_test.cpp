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

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHost;
using testkit::HeaderList;
using testkit::LoopbackBridge;
using testkit::WsClient;

constexpr std::string_view FORBIDDEN = "HTTP/1.1 403 Forbidden\r\n";
constexpr std::string_view SWITCHING = "HTTP/1.1 101 Switching Protocols\r\n";

HeaderList headers_with_origins(std::string_view subprotocol, const std::vector<std::string>& origins) {
    HeaderList headers = testkit::browser_upgrade_headers(subprotocol);
    std::erase_if(headers, [](const auto& header) { return header.first == "Origin"; });
    for (const std::string& origin : origins) headers.emplace_back("Origin", origin);
    return headers;
}

class BridgeSecurityTest : public testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        Result<std::unique_ptr<LoopbackBridge>> started = LoopbackBridge::start();
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }

    // The status line and headers the server answers the upgrade request with.
    std::string answer(std::string_view target, const HeaderList& headers) {
        Result<WsClient> client = WsClient::connect(bridge->port());
        if (!client) return "connect: " + client.error();
        if (Status sent = client->send_upgrade(target, headers); !sent) return "send: " + sent.error();
        Result<std::string> head = client->read_response_head();
        return head ? *head : "read: " + head.error();
    }

    std::string ticket() {
        Result<std::string> issued = testkit::request_pair_ticket(bridge->port());
        EXPECT_TRUE(issued) << issued.error();
        return issued ? *issued : std::string();
    }

    std::string session_answer(std::string_view ticket_text, const HeaderList& headers) {
        return answer("/corvantile/v1?token=" + std::string(ticket_text), headers);
    }

    // The end text logged for the last connection. The server writes its response before it logs,
    // so this waits a little for the expected text before it gives what it has.
    static std::string end_text(std::string_view expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::string last = last_end_text();
        while (last != expected && std::chrono::steady_clock::now() < deadline) {
            platform::sleep_for(1ms);
            last = last_end_text();
        }
        return last;
    }

    static std::string last_end_text() {
        const std::vector<std::string> lines = FakeHost::instance().log_messages();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->starts_with(CONNECTION_ENDED)) return line->substr(CONNECTION_ENDED.size());
        }
        return {};
    }

    std::unique_ptr<LoopbackBridge> bridge;
};

struct OriginCase {
    const char* name;
    std::vector<std::string> origins;  // one Origin line each
    const char* refusal;
};

class RefusedOrigin : public BridgeSecurityTest, public testing::WithParamInterface<OriginCase> {};

// Refused on both paths, and a refused session attempt leaves its ticket usable.
TEST_P(RefusedOrigin, GetsForbiddenOnBothPathsAndLeavesTheTicketOutstanding) {
    const OriginCase& row = GetParam();
    EXPECT_TRUE(answer("/corvantile/bootstrap", headers_with_origins("corvantile.bootstrap.v1", row.origins)).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(row.refusal), row.refusal);

    const std::string issued = ticket();
    EXPECT_TRUE(session_answer(issued, headers_with_origins("corvantile.v1", row.origins)).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(row.refusal), row.refusal);
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
}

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
        EXPECT_TRUE(answer("/corvantile/bootstrap", headers_with_origins("corvantile.bootstrap.v1", {origin})).starts_with(SWITCHING));
        EXPECT_TRUE(session_answer(ticket(), headers_with_origins("corvantile.v1", {origin})).starts_with(SWITCHING));
    }
}

std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

constexpr std::string_view TICKET_REFUSED = "pair ticket is invalid, expired, or already used";

TEST_F(BridgeSecurityTest, ATicketOpensOneSessionOnly) {
    const std::string issued = ticket();
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);
}

TEST_F(BridgeSecurityTest, ATicketExpiresThirtySecondsAfterItsIssue) {
    const std::string fresh = ticket();
    const std::string stale = ticket();
    bridge->advance_ticket_clock(29'999ms);
    EXPECT_TRUE(session_answer(fresh, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
    bridge->advance_ticket_clock(1ms);
    EXPECT_TRUE(session_answer(stale, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(FORBIDDEN));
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
        EXPECT_TRUE(session_answer(guess, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(FORBIDDEN));
        EXPECT_EQ(end_text(TICKET_REFUSED), TICKET_REFUSED);
    }
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
}

TEST_F(BridgeSecurityTest, ATicketOnTheBootstrapPathOpensNothingAndIsNotUsedUp) {
    const std::string issued = ticket();
    EXPECT_TRUE(answer("/corvantile/bootstrap?token=" + issued, testkit::browser_upgrade_headers("corvantile.bootstrap.v1"))
                    .starts_with(FORBIDDEN));
    EXPECT_EQ(end_text("invalid bridge path"), "invalid bridge path");
    EXPECT_TRUE(answer("/corvantile/bootstrap?token=" + issued, testkit::browser_upgrade_headers("corvantile.v1"))
                    .starts_with(FORBIDDEN));
    // The session path with the bootstrap subprotocol is no way in either.
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.bootstrap.v1")).starts_with(FORBIDDEN));
    EXPECT_EQ(end_text("required WebSocket subprotocol missing"), "required WebSocket subprotocol missing");
    EXPECT_TRUE(session_answer(issued, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
}

TEST_F(BridgeSecurityTest, NoTicketTextAppearsInAnyLogLine) {
    // Every path a ticket travels: issued, used, reused, refused for its origin, expired.
    const std::string used = ticket();
    ASSERT_TRUE(session_answer(used, testkit::browser_upgrade_headers("corvantile.v1")).starts_with(SWITCHING));
    session_answer(used, testkit::browser_upgrade_headers("corvantile.v1"));
    const std::string refused = ticket();
    session_answer(refused, headers_with_origins("corvantile.v1", {"https://evil.example"}));
    answer("/corvantile/bootstrap?token=" + refused, testkit::browser_upgrade_headers("corvantile.bootstrap.v1"));
    const std::string expired = ticket();
    bridge->advance_ticket_clock(31s);
    session_answer(upper_case(expired), testkit::browser_upgrade_headers("corvantile.v1"));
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
// True when a TCP connection to the address and port is accepted within a second.
bool accepts_connection(const sockaddr* address, socklen_t length) {
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, address, length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 1000) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    ::inet_ntop(address->sa_family, bytes, text, sizeof text);
    return text;
}

TEST_F(BridgeSecurityTest, NoOtherAddressOfTheMachineFindsTheListener) {
    std::vector<sockaddr_storage> others;
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0) << std::strerror(errno);
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if (address_text(entry->ifa_addr) == "127.0.0.1") continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        others.push_back(address);
    }
    ::freeifaddrs(interfaces);
    // Beside the interfaces' own: the rest of the loopback network and IPv6 loopback.
    for (const char* text : {"127.0.0.2", "127.1.2.3"}) {
        sockaddr_storage address{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1);
        others.push_back(address);
    }
    for (const char* text : {"::1"}) {
        sockaddr_storage address{};
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
        others.push_back(address);
    }

    for (sockaddr_storage& address : others) {
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        SCOPED_TRACE(address_text(generic));
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(bridge->port());
            EXPECT_FALSE(accepts_connection(generic, sizeof(sockaddr_in)));
        } else {
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(bridge->port());
            EXPECT_FALSE(accepts_connection(generic, sizeof(sockaddr_in6)));
        }
    }
    // The same probe does find the listener where it is.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(bridge->port());
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(accepts_connection(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback));
}
#endif

}  // namespace
}  // namespace corvantile::bridge
