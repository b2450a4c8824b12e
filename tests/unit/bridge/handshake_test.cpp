#include "bridge/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "bridge/frame_codec.h"
#include "bridge/server.h"
#include "testkit/fake_host.h"
#include "testkit/memory_stream.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using testkit::HeaderList;
using testkit::MemoryStream;

// 64 lower-case hex digits, the form in which an admitted ticket is reported. It must stay above
// SESSION_TARGET, which is built from it during the same in-order static initialisation.
const std::string TICKET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string SESSION_TARGET = "/corvantile/v1?token=" + TICKET;
// The sample key of RFC 6455 with its matching accept value. The whole-handshake tests expect
// RFC_ACCEPT in the upgrade response, so they rely on the testkit's browser headers carrying this
// key.
const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
const std::string BAD_REQUEST_RESPONSE = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string FORBIDDEN_RESPONSE = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Every text that quotes the bridge's address reads as the players and the pages know it.
TEST(BridgeAddress, TextsQuoteTheLoopbackPort) {
    EXPECT_EQ(BRIDGE_ADDRESS, "127.0.0.1:17823");
    EXPECT_EQ(BOOTSTRAP_URL, "ws://127.0.0.1:17823/corvantile/bootstrap");
    EXPECT_EQ(SESSION_URL, "ws://127.0.0.1:17823/corvantile/v1");
    EXPECT_EQ(ALREADY_RUNNING, "already running at ws://127.0.0.1:17823/corvantile/v1");
    EXPECT_EQ(BIND_FAILED, "bind 127.0.0.1:17823 failed: ");
    EXPECT_EQ(SERVER_STARTED, "protocol=v1; websocket=ws://127.0.0.1:17823/corvantile/v1; frame_max=131072");
    EXPECT_EQ(LISTENING, "[corvantile] loopback server listening on 127.0.0.1:17823");
}

HeaderList session_headers() { return testkit::browser_upgrade_headers("corvantile.v1"); }
HeaderList bootstrap_headers() { return testkit::browser_upgrade_headers("corvantile.bootstrap.v1"); }

// The headers with the named one's value replaced (or the header appended when absent).
HeaderList with(HeaderList headers, const std::string& name, const std::string& value) {
    // Replaces the first match and returns, so a repeated header would keep its later values. The
    // name comparison is case-sensitive: asking for "origin" would append a second header beside
    // "Origin" instead of replacing it.
    for (auto& header : headers) {
        if (header.first == name) {
            header.second = value;
            return headers;
        }
    }
    headers.emplace_back(name, value);
    return headers;
}

// Removes every header with exactly this spelling, and leaves the list unchanged when there is
// none. The list is taken by value, so the caller's copy keeps its headers.
HeaderList without(HeaderList headers, const std::string& name) {
    std::erase_if(headers, [&](const auto& header) { return header.first == name; });
    return headers;
}

// Appends even when the name is already there, which is how the duplicate-header cases are made.
// Adding "origin" beside "Origin" also shows that duplicates are found without regard to case.
HeaderList plus(HeaderList headers, const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return headers;
}

std::string request(std::string_view target, const HeaderList& headers) {
    return testkit::upgrade_request(target, headers);
}

std::string session_request(const HeaderList& headers) { return request(SESSION_TARGET, headers); }

// A session request with one raw line added after its headers.
std::string session_request_with_line(const HeaderList& headers, const std::string& raw_line) {
    std::string head = session_request(headers);
    // The head ends in two CRLF pairs: one closes the last header, the other is the empty line.
    // Inserting two bytes before the end puts the raw line between them. An empty raw_line
    // therefore yields an extra CRLF, which the validator has to treat as a header line without a
    // colon.
    head.insert(head.size() - 2, raw_line + "\r\n");
    return head;
}

// ---- validation ------------------------------------------------------------------------------

struct ValidationCase {
    // Appended to each assertion, since one test walks the whole table and a failure would
    // otherwise not tell which row it came from.
    std::string name;
    std::string head;
    std::string refusal;                // empty when the request is admitted
    std::optional<Route> route = {};    // checked when admitted
    std::string ticket = {};            // checked for an admitted session
};

std::vector<ValidationCase> validation_cases() {
    const std::string upper_ticket = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::string browser_tail = session_request(session_headers()).substr(std::string("GET ").size() + SESSION_TARGET.size() + std::string(" HTTP/1.1\r\n").size());
    const auto line = [&](const std::string& request_line) { return request_line + "\r\n" + browser_tail; };
    return {
        // The request line.
        {"bootstrap", request("/corvantile/bootstrap", bootstrap_headers()), "", Route::bootstrap},
        {"session", session_request(session_headers()), "", Route::session, TICKET},
        {"not UTF-8 before anything else", "get / x y\r\nX: \xFF\r\n\r\n", "handshake is not UTF-8"},
        {"surrogate in a header value", session_request(plus(session_headers(), "X-Note", "\xED\xA0\x80")),
         "handshake is not UTF-8"},
        {"empty request line", line(""), "missing method"},
        {"white space only", line(" \t "), "missing method"},
        {"method only", line("GET"), "missing target"},
        {"no version", line("GET " + SESSION_TARGET), "missing HTTP version"},
        {"lower-case method", line("get " + SESSION_TARGET + " HTTP/1.1"), "invalid WebSocket request line"},
        {"POST", line("POST " + SESSION_TARGET + " HTTP/1.1"), "invalid WebSocket request line"},
        {"HTTP/1.0", line("GET " + SESSION_TARGET + " HTTP/1.0"), "invalid WebSocket request line"},
        {"lower-case version", line("GET " + SESSION_TARGET + " http/1.1"), "invalid WebSocket request line"},
        {"fourth piece", line("GET " + SESSION_TARGET + " HTTP/1.1 extra"), "invalid WebSocket request line"},
        {"runs of white space between pieces", line("\tGET  \f" + SESSION_TARGET + " \t HTTP/1.1 "), "",
         Route::session, TICKET},
        // The target.
        {"session path without a query", line("GET /corvantile/v1 HTTP/1.1"), "missing bridge token"},
        {"other path without a query", line("GET /corvantile/v2 HTTP/1.1"), "missing bridge token"},
        {"bootstrap path with a slash", line("GET /corvantile/bootstrap/ HTTP/1.1"), "missing bridge token"},
        {"v2 path with a ticket", line("GET /corvantile/v2?token=" + TICKET + " HTTP/1.1"), "invalid bridge path"},
        {"v2 path with anything", line("GET /corvantile/v2?x HTTP/1.1"), "invalid bridge path"},
        {"bootstrap path with a query", line("GET /corvantile/bootstrap?x HTTP/1.1"), "invalid bridge path"},
        {"second query member after", line("GET " + SESSION_TARGET + "&x=1 HTTP/1.1"), "invalid bridge path"},
        {"second query member before", line("GET /corvantile/v1?x=1&token=" + TICKET + " HTTP/1.1"),
         "invalid bridge path"},
        {"empty query", line("GET /corvantile/v1? HTTP/1.1"), "missing bridge token"},
        {"short query", line("GET /corvantile/v1?tok HTTP/1.1"), "missing bridge token"},
        {"other query name", line("GET /corvantile/v1?ticket=" + TICKET + " HTTP/1.1"), "missing bridge token"},
        {"63 digits", line("GET " + SESSION_TARGET.substr(0, SESSION_TARGET.size() - 1) + " HTTP/1.1"),
         "invalid pair ticket"},
        {"65 digits", line("GET " + SESSION_TARGET + "0 HTTP/1.1"), "invalid pair ticket"},
        {"empty ticket", line("GET /corvantile/v1?token= HTTP/1.1"), "invalid pair ticket"},
        {"non-hex digit", line("GET /corvantile/v1?token=" + TICKET.substr(0, 63) + "g HTTP/1.1"),
         "invalid pair ticket"},
        {"upper-case ticket is lowercased", line("GET /corvantile/v1?token=" + upper_ticket + " HTTP/1.1"), "",
         Route::session, TICKET},
        {"target checked before headers", "GET /corvantile/v1 HTTP/1.1\r\nno colon\r\n\r\n", "missing bridge token"},
        // Header lines.
        {"line without a colon", session_request_with_line(session_headers(), "no colon"), "malformed HTTP header"},
        {"empty header line", session_request_with_line(session_headers(), ""), "malformed HTTP header"},
        {"space before the colon",
         session_request_with_line(without(session_headers(), "Origin"), "Origin : http://localhost:8787"),
         "invalid HTTP header name"},
        {"colon in the value", session_request_with_line(session_headers(), "X-Time: 12:30"), "", Route::session,
         TICKET},
        {"empty name", session_request(plus(session_headers(), "", "x")), "invalid HTTP header name"},
        {"name with a separator", session_request(plus(session_headers(), "X(y)", "x")), "invalid HTTP header name"},
        {"name with every token character", session_request(plus(session_headers(), "!#$%&'*+-.^_`|~09AZaz", "x")),
         "", Route::session, TICKET},
        {"unexamined header with odd text", session_request(plus(session_headers(), "User-Agent", " \x01 anything")), "",
         Route::session, TICKET},
        // Origin.
        {"no origin", session_request(without(session_headers(), "Origin")), "missing origin header"},
        {"two origins", session_request(plus(session_headers(), "origin", "http://localhost:8787")),
         "duplicate origin header"},
        {"origin by the loopback address", session_request(with(session_headers(), "Origin", "http://127.0.0.1:8787")),
         "origin is not allowed"},
        {"origin in capitals", session_request(with(session_headers(), "Origin", "HTTP://LOCALHOST:8787")),
         "origin is not allowed"},
        {"origin with a trailing slash", session_request(with(session_headers(), "Origin", "https://tovrin.app/")),
         "origin is not allowed"},
        {"production origin", session_request(with(session_headers(), "Origin", "https://tovrin.app")), "",
         Route::session, TICKET},
        {"origin name in capitals, value padded",
         session_request(plus(without(session_headers(), "Origin"), "ORIGIN", " \t http://localhost:8787\xC2\xA0")), "",
         Route::session, TICKET},
        {"origin checked before version", session_request(with(without(session_headers(), "Origin"),
                                                                "Sec-WebSocket-Version", "8")),
         "missing origin header"},
        // Host: the bridge's own address, by number or by name; nothing a rebound host name would send.
        {"host by name", session_request(with(session_headers(), "Host", "localhost:17823")), "", Route::session, TICKET},
        {"host name in capitals, value padded",
         session_request(plus(without(session_headers(), "Host"), "HOST", "\t127.0.0.1:17823 ")), "", Route::session,
         TICKET},
        {"no host", session_request(without(session_headers(), "Host")), "missing host header"},
        {"two hosts", session_request(plus(session_headers(), "host", "127.0.0.1:17823")), "duplicate host header"},
        {"rebound host name", session_request(with(session_headers(), "Host", "evil.example:17823")),
         "host is not allowed"},
        {"host without the port", session_request(with(session_headers(), "Host", "127.0.0.1")), "host is not allowed"},
        {"host on another port", session_request(with(session_headers(), "Host", "localhost:8787")),
         "host is not allowed"},
        {"host with a longer name", session_request(with(session_headers(), "Host", "localhost.evil.example:17823")),
         "host is not allowed"},
        {"host in capitals", session_request(with(session_headers(), "Host", "LOCALHOST:17823")), "host is not allowed"},
        {"host by the IPv6 loopback address", session_request(with(session_headers(), "Host", "[::1]:17823")),
         "host is not allowed"},
        {"origin checked before host", session_request(with(with(session_headers(), "Host", "evil.example"), "Origin",
                                                            "https://evil.example")),
         "origin is not allowed"},
        {"host checked before upgrade", session_request(with(without(session_headers(), "Upgrade"), "Host",
                                                              "evil.example")),
         "host is not allowed"},
        // Upgrade and Connection.
        {"capitalised token lists", session_request(with(with(session_headers(), "Upgrade", "WebSocket"), "Connection",
                                                         "keep-alive, Upgrade")),
         "", Route::session, TICKET},
        {"no upgrade header", session_request(without(session_headers(), "Upgrade")), "missing WebSocket upgrade headers"},
        {"other upgrade", session_request(with(session_headers(), "Upgrade", "h2c")), "missing WebSocket upgrade headers"},
        {"upgrade in a second header", session_request(plus(with(session_headers(), "Upgrade", "h2c"), "upgrade",
                                                            "websocket")),
         "", Route::session, TICKET},
        {"no connection header", session_request(without(session_headers(), "Connection")),
         "missing WebSocket upgrade headers"},
        {"connection without upgrade", session_request(with(session_headers(), "Connection", "keep-alive")),
         "missing WebSocket upgrade headers"},
        {"connection token run together", session_request(with(session_headers(), "Connection", "keep-alive;Upgrade")),
         "missing WebSocket upgrade headers"},
        // Version.
        {"no version header", session_request(without(session_headers(), "Sec-WebSocket-Version")),
         "missing sec-websocket-version header"},
        {"two version headers", session_request(plus(session_headers(), "Sec-WebSocket-Version", "13")),
         "duplicate sec-websocket-version header"},
        {"version 8", session_request(with(session_headers(), "Sec-WebSocket-Version", "8")),
         "unsupported WebSocket version"},
        {"version list", session_request(with(session_headers(), "Sec-WebSocket-Version", "13, 8")),
         "unsupported WebSocket version"},
        // Subprotocol.
        {"subprotocol in another case", session_request(with(session_headers(), "Sec-WebSocket-Protocol", "corvantile.V1")),
         "required WebSocket subprotocol missing"},
        {"subprotocol among others", session_request(with(session_headers(), "Sec-WebSocket-Protocol", "foo, corvantile.v1")),
         "", Route::session, TICKET},
        {"no subprotocol header", session_request(without(session_headers(), "Sec-WebSocket-Protocol")),
         "required WebSocket subprotocol missing"},
        {"session subprotocol on the bootstrap path", request("/corvantile/bootstrap", session_headers()),
         "required WebSocket subprotocol missing"},
        {"bootstrap subprotocol on the session path", session_request(bootstrap_headers()),
         "required WebSocket subprotocol missing"},
        // Key.
        {"no key", session_request(without(session_headers(), "Sec-WebSocket-Key")), "missing sec-websocket-key header"},
        {"two keys", session_request(plus(session_headers(), "Sec-WebSocket-Key", RFC_KEY)),
         "duplicate sec-websocket-key header"},
        {"empty key", session_request(with(session_headers(), "Sec-WebSocket-Key", "")), "invalid Sec-WebSocket-Key"},
        {"129-character key", session_request(with(session_headers(), "Sec-WebSocket-Key", std::string(129, 'k'))),
         "invalid Sec-WebSocket-Key"},
        {"key with a dash", session_request(with(session_headers(), "Sec-WebSocket-Key", "abc-def")),
         "invalid Sec-WebSocket-Key"},
        {"128-character key", session_request(with(session_headers(), "Sec-WebSocket-Key", std::string(128, 'k'))), "",
         Route::session, TICKET},
        {"one-character key", session_request(with(session_headers(), "Sec-WebSocket-Key", "=")), "", Route::session,
         TICKET},
    };
}

TEST(HandshakeValidation, AdmitsOrRefusesEachRequestOfTheTable) {
    for (const ValidationCase& c : validation_cases()) {
        const Result<UpgradeRequest> result = validate_request_head(c.head);
        // An empty refusal text marks a row that must be admitted, so a refused row has to name
        // its exact error. The inner check keeps error() from being read on a result that was
        // unexpectedly admitted.
        if (!c.refusal.empty()) {
            EXPECT_FALSE(result) << c.name;
            if (!result) {
                EXPECT_EQ(result.error(), c.refusal) << c.name;
            }
            continue;
        }
        // A fatal assertion, because the lines below dereference the result. It ends the test at
        // the first row wrongly refused, whereas a wrongly admitted row lets the loop go on.
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        // Compares a Route with an optional one, so an admitted row that forgets to give its route
        // fails here instead of passing unchecked.
        EXPECT_EQ(result->route, c.route) << c.name;
        // The bootstrap row leaves its ticket empty, so this also requires that a bootstrap
        // request reports no ticket.
        EXPECT_EQ(result->ticket, c.ticket) << c.name;
    }
}

// The accept value is computed from the key's text, so the blanks and the tab around it have to go
// while case, signs and padding stay as they came. The sample uses both ends of each base64 range
// together with "+", "/" and "=".
TEST(HandshakeValidation, KeepsTheKeyAsReceivedAfterTrimming) {
    const Result<UpgradeRequest> result =
        validate_request_head(session_request(with(session_headers(), "Sec-WebSocket-Key", "  +/AZaz09==\t")));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->key, "+/AZaz09==");
}

// ---- reading the head ------------------------------------------------------------------------

// A session request padded with an extra header to exactly `size` bytes.
std::string head_of_size(std::size_t size) {
    // X-Pad is appended last and has an empty value, so the bytes just before the final two CRLF
    // pairs are the place where its value belongs.
    const std::string base = session_request(plus(session_headers(), "X-Pad", ""));
    std::string head = base;
    // Inserting four bytes before the end makes the padding part of the X-Pad value and leaves the
    // terminator whole. The size must be at least that of the unpadded request, because the
    // unsigned subtraction would wrap otherwise; 700 is the smallest size used.
    head.insert(head.size() - 4, size - base.size(), 'p');
    return head;
}

TEST(HandshakeHead, HeadsUpTo8192BytesAreReadWhateverTheirSegmentation) {
    struct Case {
        std::size_t head_size;
        std::size_t chunk_size;
        bool accepted;
    };
    const Case cases[] = {
        {8'192, 1'024, true}, {8'192, 1'000, true}, {8'192, 1, true},    {8'193, 1'024, false},
        {8'193, 1'000, false}, {8'193, 1, false},   {8'196, 1'000, false}, {700, 7, true},
    };
    for (const Case& c : cases) {
        const std::string head = head_of_size(c.head_size);
        // A frame sent right behind the head is not part of it.
        const std::string incoming = head + testkit::masked_frame(0x81, "early frame");
        const std::string label = std::to_string(c.head_size) + " bytes in chunks of " + std::to_string(c.chunk_size);
        RequestHeadReader reader;
        RequestHeadReader::Progress progress = RequestHeadReader::Progress::incomplete;
        for (std::size_t at = 0; at < incoming.size() && progress == RequestHeadReader::Progress::incomplete;
             at += c.chunk_size) {
            progress = reader.add(std::string_view(incoming).substr(at, c.chunk_size));
        }
        if (c.accepted) {
            ASSERT_EQ(progress, RequestHeadReader::Progress::complete) << label;
            EXPECT_EQ(reader.head(), head) << label;
        } else {
            EXPECT_EQ(progress, RequestHeadReader::Progress::too_large) << label;
        }
    }
}

TEST(HandshakeHead, AHeadWithoutItsEmptyLineStaysIncomplete) {
    RequestHeadReader reader;
    EXPECT_EQ(reader.add("GET /corvantile/bootstrap HTTP/1.1\r\nHost: 127.0.0.1:17823\r\n"),
              RequestHeadReader::Progress::incomplete);
    EXPECT_EQ(reader.add("\r"), RequestHeadReader::Progress::incomplete);
    EXPECT_EQ(reader.add("\n"), RequestHeadReader::Progress::complete) << "an end split across two receives";
}

// ---- accept value and responses --------------------------------------------------------------

TEST(HandshakeAcceptKey, MatchesRfc6455AndHashesKeysAsTheyAre) {
    struct Case {
        std::string key;
        std::string accept;
    };
    // Neither "a" nor 128 times "x" is the base64 form of a 16-byte nonce. Their values show that
    // the key goes into the hash as text, without being decoded or checked for length.
    const Case cases[] = {
        {RFC_KEY, RFC_ACCEPT},
        {"a", "FtgH8qqfEKHvZKEZYEWkYDhlXNY="},
        {std::string(128, 'x'), "d5DxsU9is+/O9m7nTbwV0cK0jLc="},
    };
    for (const Case& c : cases) {
        const Result<std::string> accept = compute_accept_key(c.key);
        ASSERT_TRUE(accept) << accept.error();
        EXPECT_EQ(*accept, c.accept) << c.key;
    }
}

// ---- whole handshakes ------------------------------------------------------------------------

// Tickets on a clock the test moves. Draw k gives the bytes k, 1, 2, ..., 31, so tickets are known.
class HandshakeTest : public testing::Test {
protected:
    // The fake host is one shared instance, so log lines from an earlier test would still be there
    // and break the exact log comparisons below.
    void SetUp() override {
        testkit::bind_fake_host();
        testkit::FakeHost::instance().clear_logs();
    }

    // Stands still unless a test moves it, so expiry plays no part except where a test adds time.
    // It is declared before tickets, as is draws, so both are initialised before the store that
    // reads them through its callbacks.
    std::chrono::nanoseconds now = 500s;
    std::uint8_t draws = 0;
    PairTicketStore tickets{[this] { return now; },
                            [this](std::span<std::uint8_t> bytes) {
                                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
                                // Overwrites the 0 that the loop put in the first byte, making
                                // each draw distinct. Draw 0 becomes the ticket "000102...1f" and
                                // draw 8 becomes "080102...1f". The counter is a single byte, so
                                // tickets would repeat after 256 draws.
                                bytes[0] = draws++;
                                return Status{};
                            }};

    HandshakeOutcome run(const std::string& incoming, MemoryStream& stream) {
        return answer_request_head(stream, tickets, incoming);
    }

    // Runs a bootstrap handshake and returns the ticket it handed out.
    std::string pair() {
        // Must be taken before the handshake, because issuing the ticket advances draws and the
        // same call would then describe the next one.
        const std::string expected_ticket = expected_next_ticket();
        MemoryStream stream;
        const HandshakeOutcome outcome = run(request("/corvantile/bootstrap", bootstrap_headers()), stream);
        // Non-fatal checks, as GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value. After a failure the expected ticket is still returned.
        EXPECT_EQ(outcome.end, HandshakeEnd::bootstrap_finished) << outcome.end_text;
        EXPECT_NE(stream.sent().find(expected_ticket), std::string::npos);
        return expected_ticket;
    }

    // Predicts the ticket without drawing it, so calling it twice gives the same answer. The high
    // half of each byte comes first: with draws at 3, the text begins "0301" and ends "1f".
    std::string expected_next_ticket() const {
        std::string ticket;
        for (int i = 0; i < 32; ++i) {
            const std::uint8_t byte = i == 0 ? draws : static_cast<std::uint8_t>(i);
            ticket += "0123456789abcdef"[byte >> 4];
            ticket += "0123456789abcdef"[byte & 0x0F];
        }
        return ticket;
    }

    // Sends the ticket as given and asserts nothing, so it serves for tickets that should be
    // admitted as well as for spent, expired and upper-case ones.
    HandshakeOutcome open_session(const std::string& ticket, MemoryStream& stream) {
        return run(request("/corvantile/v1?token=" + ticket, session_headers()), stream);
    }
};

std::string upgrade_response(const std::string& subprotocol) {
    // Compared as a whole, so the order and spelling of these headers are part of what the tests
    // fix. The accept value holds only for requests that carry RFC_KEY.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           RFC_ACCEPT + "\r\nSec-WebSocket-Protocol: " + subprotocol + "\r\n\r\n";
}

TEST_F(HandshakeTest, BootstrapSendsTheTicketClosesWithPairedAndLogsWithoutTheTicket) {
    // Read ahead of the handshake, since the draw made while issuing the ticket would change the
    // prediction.
    const std::string ticket = expected_next_ticket();
    MemoryStream stream;
    const HandshakeOutcome outcome = run(request("/corvantile/bootstrap", bootstrap_headers()), stream);
    EXPECT_EQ(outcome.end, HandshakeEnd::bootstrap_finished);
    EXPECT_EQ(outcome.end_text, "");

    // The member names stand in alphabetical order and there is no white space, so a change in how
    // the JSON is written shows up here. The fixed text takes 86 bytes and the ticket 64, which
    // gives the 150 checked below.
    const std::string message =
        R"({"payload":{"expires_in_ms":30000,"port":17823,"token":")" + ticket + R"("},"type":"pair.ticket","v":1})";
    ASSERT_EQ(message.size(), 150u);  // so the text frame has the 16-bit length form
    // 0x81 is a final text frame, and 0x7E (126) announces a 16-bit length, here 0x0096 = 150. The
    // close frame holds 8 bytes: the status 0x03E8 = 1000 and the six letters of "paired". The
    // explicit count of 4 is needed because the zero byte in the first literal would otherwise end
    // the string early.
    const std::string expected = upgrade_response("corvantile.bootstrap.v1") + std::string("\x81\x7E\x00\x96", 4) +
                                 message +
                                 std::string("\x88\x08\x03\xE8", 4) + "paired";
    EXPECT_EQ(stream.sent(), expected);

    const std::vector<std::string> logs = testkit::FakeHost::instance().log_messages();
    EXPECT_EQ(logs, std::vector<std::string>{"[corvantile] browser pairing ticket issued"});
    // Until it is used or expires, the ticket admits whoever presents it, so it must not appear in
    // a log line. This check keeps its meaning even if the wording expected above changes.
    for (const std::string& line : logs) EXPECT_EQ(line.find(ticket), std::string::npos);
}

TEST_F(HandshakeTest, SessionIsAdmittedOnceWithItsTicket) {
    const std::string ticket = pair();
    MemoryStream first;
    const HandshakeOutcome admitted = open_session(ticket, first);
    EXPECT_EQ(admitted.end, HandshakeEnd::session_admitted);
    EXPECT_EQ(admitted.end_text, "");
    // Exact equality also shows that the handshake sends no frame of its own to an admitted
    // session; whatever follows is up to the caller.
    EXPECT_EQ(first.sent(), upgrade_response("corvantile.v1"));

    MemoryStream second;
    const HandshakeOutcome refused = open_session(ticket, second);
    EXPECT_EQ(refused.end, HandshakeEnd::rejected);
    EXPECT_EQ(refused.end_text, "pair ticket is invalid, expired, or already used");
    // The client gets a bare 403. That the ticket was the cause is told only to the caller,
    // through end_text.
    EXPECT_EQ(second.sent(), FORBIDDEN_RESPONSE);
}

TEST_F(HandshakeTest, TicketInUpperCaseIsAccepted) {
    std::string ticket = pair();
    // The ticket's bytes 0a to 0f and 1a to 1f contain letters, so the conversion really changes
    // it. The cast to unsigned char is there because toupper is undefined for negative values
    // other than EOF.
    for (char& c : ticket) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    MemoryStream stream;
    EXPECT_EQ(open_session(ticket, stream).end, HandshakeEnd::session_admitted);
}

TEST_F(HandshakeTest, TicketPresentedThirtySecondsAfterIssueIsRefused) {
    const std::string ticket = pair();
    // Exactly the 30,000 ms that the pairing message announces. A ticket whose age equals its
    // lifetime already counts as expired, so this pins the boundary itself.
    now += 30s;
    MemoryStream stream;
    const HandshakeOutcome outcome = open_session(ticket, stream);
    EXPECT_EQ(outcome.end, HandshakeEnd::rejected);
    EXPECT_EQ(outcome.end_text, "pair ticket is invalid, expired, or already used");
    EXPECT_EQ(stream.sent(), FORBIDDEN_RESPONSE);
}

TEST_F(HandshakeTest, NineBootstrapsPushOutTheFirstTicket) {
    std::vector<std::string> issued;
    // The clock does not move, so the first ticket is lost to the number outstanding and not to
    // age. Since the second one still works, nine issues push out just one and eight remain.
    for (int i = 0; i < 9; ++i) issued.push_back(pair());
    MemoryStream first;
    EXPECT_EQ(open_session(issued[0], first).end, HandshakeEnd::rejected);
    MemoryStream second;
    EXPECT_EQ(open_session(issued[1], second).end, HandshakeEnd::session_admitted);
}

TEST_F(HandshakeTest, ValidationRefusalIsAnsweredWith403AndTouchesNoTicket) {
    const std::string ticket = pair();
    MemoryStream stream;
    const HandshakeOutcome outcome =
        run(request("/corvantile/v1?token=" + ticket, with(session_headers(), "Origin", "http://127.0.0.1:8787")), stream);
    EXPECT_EQ(outcome.end, HandshakeEnd::rejected);
    EXPECT_EQ(outcome.end_text, "origin is not allowed");
    EXPECT_EQ(stream.sent(), FORBIDDEN_RESPONSE);
    MemoryStream later;
    // The same ticket still opens a session, which proves that the refused attempt did not spend
    // it.
    EXPECT_EQ(open_session(ticket, later).end, HandshakeEnd::session_admitted);
}

TEST_F(HandshakeTest, FailedUpgradeWriteStillUsesTheTicketUp) {
    const std::string ticket = pair();
    MemoryStream broken;
    // With zero bytes allowed, the very first send fails. The ticket has been redeemed by then, so
    // the order is redeem first, respond second; the other way round, a client could receive a 101
    // for a ticket that is then refused.
    broken.fail_sends_after(0, "Broken pipe (os error 32)");
    const HandshakeOutcome outcome = open_session(ticket, broken);
    EXPECT_EQ(outcome.end, HandshakeEnd::failed);
    EXPECT_EQ(outcome.end_text, "Broken pipe (os error 32)");
    MemoryStream retry;
    EXPECT_EQ(open_session(ticket, retry).end, HandshakeEnd::rejected);
}

TEST_F(HandshakeTest, BootstrapWriteFailuresEndWithTheirTextAndLeaveTheTicketOutstanding) {
    // The three limits fall in successive parts of the output: 0 fails at once, 10 bytes past the
    // response is inside the ticket frame, and 4 + 150 + 1 past it skips that frame's header and
    // message and stops one byte into the close frame.
    const std::size_t upgrade_size = upgrade_response("corvantile.bootstrap.v1").size();
    // Failing in the upgrade response, in the ticket message and in the close frame.
    for (std::size_t sent_before_failure : {std::size_t{0}, upgrade_size + 10, upgrade_size + 4 + 150 + 1}) {
        // Predicted afresh in each pass, because a bootstrap that fails to write has still drawn a
        // ticket and moved the counter on.
        const std::string ticket = expected_next_ticket();
        MemoryStream stream;
        stream.fail_sends_after(sent_before_failure, "Broken pipe (os error 32)");
        const HandshakeOutcome outcome = run(request("/corvantile/bootstrap", bootstrap_headers()), stream);
        EXPECT_EQ(outcome.end, HandshakeEnd::failed) << sent_before_failure;
        EXPECT_EQ(outcome.end_text, "Broken pipe (os error 32)") << sent_before_failure;
        // Holds even when just the close frame fails, so the "issued" line is logged after the
        // last write has succeeded.
        EXPECT_TRUE(testkit::FakeHost::instance().log_messages().empty()) << sent_before_failure;
        MemoryStream session;
        // Nothing is taken back on a write failure. Even the ticket of the first pass, which never
        // reached the client, stays valid until it is used, expires or is pushed out.
        EXPECT_EQ(open_session(ticket, session).end, HandshakeEnd::session_admitted) << sent_before_failure;
    }
}

TEST(Handshake, RandomSourceFailureEndsTheBootstrapWithoutAResponse) {
    PairTicketStore failing{[] { return std::chrono::nanoseconds(0); },
                            [](std::span<std::uint8_t>) -> Status { return fail("BCryptGenRandom failed: 0xc0000001"); }};
    MemoryStream stream;
    const HandshakeOutcome outcome = answer_request_head(stream, failing, request("/corvantile/bootstrap", bootstrap_headers()));
    EXPECT_EQ(outcome.end, HandshakeEnd::failed);
    EXPECT_EQ(outcome.end_text, "BCryptGenRandom failed: 0xc0000001");
    EXPECT_EQ(stream.sent(), "");
}

}  // namespace
}  // namespace corvantile::bridge
