/*
 * Exercises the platform layer against the real operating system: random bytes, SHA-1, error
 * texts, loopback sockets, wake-up signals, clocks and thread names. The socket tests start from
 * connect_pair, which returns closed sockets when a step fails, so each test asserts that the ends
 * it uses are open before going on. Tests that wait use time limits, and their lower bounds sit
 * slightly under the requested time to allow for coarse clocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/text.h"

namespace corvantile::platform {
namespace {

using namespace std::chrono_literals;

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) {
        // The high half of the byte comes first, so 0x5A gives "5a".
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0x0F];
    }
    return out;
}

TEST(PlatformCrypto, RandomBytesFillTheWholeBufferAndDifferBetweenDraws) {
    // Over 256 bytes: a single getrandom call may stop short of that.
    std::array<std::uint8_t, 4096> first{};
    std::array<std::uint8_t, 4096> second{};
    ASSERT_TRUE(fill_random_bytes(first));
    ASSERT_TRUE(fill_random_bytes(second));
    EXPECT_NE(first, second);
    // A tail left unfilled would stay zero; 64 zero bytes in a row from a real source is 2^-512.
    const std::array<std::uint8_t, 64> zeros{};
    EXPECT_TRUE(std::search(first.begin(), first.end(), zeros.begin(), zeros.end()) == first.end());
}

TEST(PlatformCrypto, Sha1MatchesKnownAnswers) {
    struct Case {
        std::string input;
        std::string digest;
    };
    // The 56-character message leaves no room in its 64-byte block for the padding byte and the
    // 8-byte length, so padding spills into a second block. The million characters cover input of
    // many blocks.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        const Result<Sha1Digest> digest = sha1(c.input);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(hex_of(*digest), c.digest) << c.input.substr(0, 20);
    }
}

TEST(PlatformErrors, ErrorTextDescribesTheCodeAndNamesIt) {
    const std::string text = error_text(10060 /* WSAETIMEDOUT */);
    // Only the number and the absence of line breaks are checked, since the wording depends on the
    // system and its language.
    EXPECT_NE(text.find("10060"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(PlatformErrors, ASystemTextWithLineBreaksBecomesOneLineWithTheCodeAtTheEnd) {
    struct Case {
        std::string_view message;
        std::string_view line;
    };
    // FormatMessageW's texts follow the system's language; some break their sentences over lines.
    for (const Case& c : std::initializer_list<Case>{
             {"Une connexion existante a dû être fermée\r\npar l'hôte distant.\r\n",
              "Une connexion existante a dû être fermée par l'hôte distant. (os error 10054)"},
             {"first\nsecond\rthird\r\n\r\nfourth", "first second third fourth (os error 10054)"},
             {"Access is denied. \r\n", "Access is denied. (os error 10054)"},
             {"\r\n", "(os error 10054)"},
             {"", "(os error 10054)"},
         }) {
        // A run of line breaks becomes one space, and trailing breaks and blanks are dropped. With
        // no text left, the result is the code alone, without a space in front.
        EXPECT_EQ(system_error_line(c.message, 10054), c.line) << c.message;
    }
}

// A connected pair over the loopback interface: the client side and the accepted side.
struct LoopbackPair {
    Socket listener;
    Socket client;
    Socket server;
};

// Uses EXPECT and early returns because the ASSERT macros need a function that returns void. After
// a failure the caller gets a pair whose client and server were not set.
LoopbackPair connect_pair() {
    LoopbackPair pair;
    // Port 0 lets the system choose a free port, which is read back below, so parallel test runs
    // do not collide.
    Result<Socket> listener = listen_on_loopback(0, 4);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return pair;
    pair.listener = std::move(*listener);
    const Result<std::uint16_t> port = pair.listener.local_port();
    EXPECT_TRUE(port && *port != 0);
    if (!port) return pair;
    // Connecting before accepting works on one thread because the system queues the finished
    // connection on the listener until it is accepted.
    Result<Socket> client = connect_to_loopback(*port);
    EXPECT_TRUE(client) << client.error();
    if (!client) return pair;  // accept would wait forever
    Result<Socket> server = accept_connection(pair.listener);
    EXPECT_TRUE(server) << server.error();
    pair.client = std::move(*client);
    if (server) pair.server = std::move(*server);
    return pair;
}

// Reads until at least size bytes have arrived. The last chunk is appended whole, so surplus bytes
// show up in the caller's comparison. A close or timeout before that counts as a failure and
// returns what came so far.
std::string receive_exactly(Socket& socket, std::size_t size) {
    std::string out;
    char chunk[65536];
    while (out.size() < size) {
        const ReceiveResult got = socket.receive(chunk);
        if (got.status != ReceiveStatus::received) {
            ADD_FAILURE() << "receive ended early: " << got.error;
            break;
        }
        out.append(chunk, got.size);
    }
    return out;
}

TEST(PlatformSockets, GatheredSendArrivesInOrderAndCloseReadsAsZeroBytes) {
    LoopbackPair pair = connect_pair();
    ASSERT_TRUE(pair.client.is_open() && pair.server.is_open());
    ASSERT_TRUE(pair.server.set_no_delay());
    // Keeps a stalled sender from hanging the test: the read then times out and is reported as a
    // failure.
    ASSERT_TRUE(pair.client.set_receive_timeout(5s));

    // Large enough that the kernel takes it in several partial sends.
    std::string large(3 * 1024 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost or swapped block could go unnoticed. Adding i
    // / 4096 shifts the pattern by one per block: byte 0 is 0, and byte 4096 is 28672 + 1, which
    // is 1 in its low eight bits.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
    // The empty piece in the middle must not end the send or be taken for a close.
    const std::string_view pieces[] = {"head", "", large, "tail"};
    // Sending needs its own thread, because 3 MiB may not fit the socket buffers and the send
    // would wait for a reader.
    std::thread sender([&] {
        EXPECT_TRUE(pair.server.send_pieces(pieces, 5s));
        pair.server.close();
    });
    const std::string received = receive_exactly(pair.client, 4 + large.size() + 4);
    // After the join the server end is closed, so the next read meets the end of the stream.
    sender.join();
    // EXPECT_EQ would print both strings of 3 MiB on a failure.
    EXPECT_TRUE(received == "head" + large + "tail");

    char byte;
    EXPECT_EQ(pair.client.receive(std::span(&byte, 1)).status, ReceiveStatus::closed);
}

TEST(PlatformSockets, ASendThePeerDoesNotReadFailsAtItsTimeLimit) {
    LoopbackPair pair = connect_pair();
    ASSERT_TRUE(pair.client.is_open() && pair.server.is_open());
    const std::string large(64 * 1024 * 1024, 'x');  // far more than the socket buffers hold
    const auto started = monotonic_now();
    // The client never reads, so the buffers fill up and the send stalls. The 300 ms cover the
    // whole send, not each partial one.
    const Status sent = pair.server.send_all(large, 300ms);
    const auto took = monotonic_now() - started;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "send not finished within 300 ms");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1'000ms) << "partial sends do not renew the limit";
}

TEST(PlatformSockets, ReceiveTimeoutIsReportedApartFromErrors) {
    LoopbackPair pair = connect_pair();
    ASSERT_TRUE(pair.server.is_open());
    ASSERT_TRUE(pair.server.set_receive_timeout(50ms));
    const auto started = monotonic_now();
    char byte;
    const ReceiveResult got = pair.server.receive(std::span(&byte, 1));
    // A timeout has its own status but still carries a text, so callers must decide by the status
    // and not by whether the error is empty.
    EXPECT_EQ(got.status, ReceiveStatus::timed_out);
    EXPECT_FALSE(got.error.empty());
    EXPECT_GE(monotonic_now() - started, 40ms);
}

TEST(PlatformSockets, ListenerRefusesASecondBindOfItsPort) {
    Result<Socket> first = listen_on_loopback(0, 4);
    ASSERT_TRUE(first) << first.error();
    const Result<std::uint16_t> port = first->local_port();
    ASSERT_TRUE(port);
    // The first listener is still open here and holds the port.
    const Result<Socket> second = listen_on_loopback(*port, 4);
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
}

TEST(PlatformSockets, WaitReportsData_WakeUpsAndTimeouts) {
    LoopbackPair pair = connect_pair();
    ASSERT_TRUE(pair.server.is_open());
    Result<WakeSignal> wake = WakeSignal::create();
    ASSERT_TRUE(wake) << wake.error();

    Result<Readiness> idle = wait_for_readable(pair.server, *wake, 20ms);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_FALSE(idle->readable);
    EXPECT_FALSE(idle->woken);

    std::thread notifier([&] {
        sleep_for(10ms);
        EXPECT_TRUE(wake->notify());
    });
    Result<Readiness> woken = wait_for_readable(pair.server, *wake, 5000ms);
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    notifier.join();
    ASSERT_TRUE(woken);
    EXPECT_TRUE(woken->woken);
    EXPECT_FALSE(woken->readable);

    // Two notifications before a wait are one wake-up, consumed by that wait.
    ASSERT_TRUE(wake->notify());
    ASSERT_TRUE(wake->notify());
    ASSERT_TRUE(pair.client.send_all("x", 5s));
    // Data and a wake-up that are both pending must be reported by the same wait, neither hiding
    // the other.
    Result<Readiness> both = wait_for_readable(pair.server, *wake, 5000ms);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->readable);
    EXPECT_TRUE(both->woken);
    // A zero timeout only polls. The byte "x" has not been read, so only the wake-up is checked
    // here.
    Result<Readiness> after = wait_for_readable(pair.server, *wake, 0ms);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->woken);
}

TEST(PlatformThreadsAndTime, ThreadNameClocksAndSleep) {
    // The name has 23 characters, while Linux allows 15 for a thread, so the function must succeed
    // with names over that limit. A separate thread leaves the test runner's own name alone.
    std::thread named([] { EXPECT_TRUE(set_current_thread_name("corvantile-companion-ws")); });
    named.join();

    const auto before = monotonic_now();
    sleep_for(30ms);
    const auto elapsed = monotonic_now() - before;
    EXPECT_GE(elapsed, 25ms);
    EXPECT_LT(elapsed, 5s);

    const std::int64_t wall = unix_time_ms();
    const std::int64_t reference = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    // The wide margin allows for clock adjustments yet would still catch a wrong unit or epoch.
    EXPECT_LT(std::abs(wall - reference), 2000);
}

}  // namespace
}  // namespace corvantile::platform
