// The bridge thread on an ephemeral loopback port, driven by the raw WebSocket test client.
#include "bridge/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "support/json_record.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_host.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::close_payload;
using testkit::FakeHost;
using testkit::wait_until;
using testkit::WsClient;

// The first byte of a WebSocket frame is the final-fragment bit 0x80 plus the opcode: 1 for text,
// 8 for close and 9 for ping. A text frame in a single piece is therefore 0x81.
constexpr std::uint8_t TEXT = 0x81;
constexpr std::uint8_t CLOSE = 0x88;
constexpr std::uint8_t PING = 0x89;

// The bridge's own lines, in order.
std::vector<std::string> bridge_logs() {
    std::vector<std::string> lines;
    for (std::string& line : FakeHost::instance().log_messages()) {
        if (line.starts_with("[corvantile] ")) lines.push_back(std::move(line));
    }
    return lines;
}

// Gives an empty string when the bridge has logged nothing, so it can be compared and printed
// without a check.
std::string last_bridge_log() {
    const std::vector<std::string> lines = bridge_logs();
    return lines.empty() ? std::string() : lines.back();
}

// The bridge's lines after the last "browser connected".
std::vector<std::string> lines_after_connect() {
    std::vector<std::string> lines = bridge_logs();
    // The base of a reverse iterator points one past the element found. With the lines listening,
    // connected, disconnected, the result is just disconnected. If no browser has connected, the
    // base is the beginning and all lines are returned.
    const auto connected = std::find(lines.rbegin(), lines.rend(), std::string(BROWSER_CONNECTED));
    return {connected.base(), lines.end()};
}

// The processor time this process has used so far, all threads together.
std::chrono::nanoseconds process_cpu_time() {
#ifdef _WIN32
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
    const auto ticks = [](const FILETIME& time) {
        return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // in units of 100 ns
#else
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
#endif
}

class BridgeServerTest : public testing::Test, public testkit::BridgeRecords {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        // The game callbacks are linked before the thread starts, so the thread never runs without
        // them. One counts how often a pump is asked for, the other reports whatever screen state
        // the test has set.
        coordinator.link_game({[this] { ++pumps; }, [this] { return screen_shown.load(); }});
        Result<std::unique_ptr<BridgeServer>> created = BridgeServer::create(context);
        ASSERT_TRUE(created) << created.error();
        server = std::move(*created);
        // Port 0 lets the system pick a free port, so test processes running side by side do not
        // collide.
        Result<platform::Socket> listener = platform::listen_on_loopback(0, LISTEN_BACKLOG);
        ASSERT_TRUE(listener) << listener.error();
        // Must be read before the listener is moved into the thread in the next statement.
        port = *listener->local_port();
        Result<BridgeThread> started = BridgeThread::start(*server, std::move(*listener));
        ASSERT_TRUE(started) << started.error();
        thread.emplace(std::move(*started));
    }

    // A bare TCP connection with nothing sent yet, for tests that misbehave during the handshake.
    Result<WsClient> connect() { return WsClient::connect(port); }

    // Pairs and opens a session; the 101 response has been read.
    WsClient open_session() { return testkit::value_or_throw(testkit::open_session(port)); }

    static Json read_message(WsClient& client) { return testkit::value_or_throw(testkit::read_message(client)); }

    static std::string read_type(WsClient& client) { return read_message(client).value("type", "<none>"); }

    static std::vector<std::string> read_types(WsClient& client, std::size_t count) {
        std::vector<std::string> types;
        for (std::size_t i = 0; i < count; ++i) types.push_back(read_type(client));
        return types;
    }

    // A message of our own whose answer shows that nothing else was sent before it.
    static void expect_nothing_pending(WsClient& client) {
        // A fatal failure here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(client.send_frame(TEXT, R"({"v":1,"type":"hello"})"));
        EXPECT_EQ(read_type(client), "hello.ok");
    }

    // Publishes 16 MiB of snapshot (5 s and 2 s at the floor rate to send it, far more than the
    // socket buffers hold) and asks for a session that has read nothing yet, not even its 101.
    Result<WsClient> open_session_behind_a_large_snapshot() {
        std::string roster(16 * 1024 * 1024, '1');
        roster.front() = '[';
        roster.back() = ']';
        if (store.publish_veterans(roster) != store::PublishOutcome::stored) return fail("the roster was not stored");
        const Result<std::string> ticket = testkit::request_pair_ticket(port);
        if (!ticket) return fail(ticket.error());
        Result<WsClient> client = connect();
        if (!client) return client;
        const Status sent =
            client->send_upgrade("/corvantile/v1?token=" + *ticket, testkit::browser_upgrade_headers("corvantile.v1", port));
        if (!sent) return fail(sent.error());
        return client;
    }

    // A complete pairing and session is the proof that the thread has survived and is back to
    // accepting connections.
    void expect_served_again() {
        WsClient client = open_session();
        EXPECT_EQ(read_type(client), "hello");
    }

    // Atomic because the test thread and the bridge thread both touch these two.
    std::atomic<int> pumps{0};
    std::atomic<bool> screen_shown{false};
    std::unique_ptr<BridgeServer> server;
    std::optional<BridgeThread> thread;  // destroyed first: stops and joins the thread
    std::uint16_t port = 0;
};

TEST_F(BridgeServerTest, ASessionStartsWithHelloThenTheForcedFirstSends) {
    // Published and observed before anybody connects, so these are states a new session has to be
    // told about, not changes that happen during it. An empty start sends only the first and last
    // of the four messages.
    ASSERT_EQ(store.publish_veterans(R"([{"trained_chara_id":1}])"), store::PublishOutcome::stored);
    const std::int32_t cards[] = {100101};
    coordinator.observed().observe_trainee(100101, cards);

    WsClient client = open_session();
    EXPECT_EQ(read_types(client, 4),
              (std::vector<std::string>{"hello", "veterans.snapshot", "selection.observed", "selection.screen"}));
    expect_nothing_pending(client);
    // Exactly three lines: the connection that fetched the ticket leaves the issue line and no
    // "connection ended" of its own.
    EXPECT_EQ(bridge_logs(), (std::vector<std::string>{std::string(LISTENING),
                                                        "[corvantile] browser pairing ticket issued",
                                                        std::string(BROWSER_CONNECTED)}));
}

TEST_F(BridgeServerTest, TheFirstPublicationOfAnyKindFollowsAnEmptyStart) {
    WsClient client = open_session();
    EXPECT_EQ(read_types(client, 2), (std::vector<std::string>{"hello", "selection.screen"}));

    // A publication of guests alone still produces a full snapshot, with an empty array for the
    // veterans that were never published.
    ASSERT_EQ(store.publish_guests(R"([{"viewer_id":3}])", std::nullopt), store::PublishOutcome::stored);
    const Json snapshot = read_message(client);
    EXPECT_EQ(snapshot["type"], "veterans.snapshot");
    EXPECT_EQ(write_json(snapshot["payload"]["trained_chara_array"]), "[]");
    EXPECT_EQ(write_json(snapshot["payload"]["guest_chara_array"]), R"([{"viewer_id":3}])");

    // Publishing the same content again is reported as unchanged and must not reach the browser.
    ASSERT_EQ(store.publish_guests(R"([{"viewer_id":3}])", std::nullopt), store::PublishOutcome::unchanged);
    expect_nothing_pending(client);
}

TEST_F(BridgeServerTest, ChangesReachASilentBrowserWithoutWaitingForThePoll) {
    offer_selection();
    WsClient client = open_session();
    // Clears hello and selection.screen out of the way, so that each later read gets the message
    // its change has caused.
    read_types(client, 2);

    // Ten changes of each kind, each waited for. Left to the 100 ms poll, each ten would take a second.
    std::chrono::steady_clock::duration publishing{}, reporting{};
    for (int round = 1; round <= 10; ++round) {
        auto start = std::chrono::steady_clock::now();
        // The round number makes the content new each time, as a repeated roster would be
        // unchanged and send nothing.
        ASSERT_EQ(store.publish_veterans("[" + std::to_string(round) + "]"), store::PublishOutcome::stored);
        EXPECT_EQ(read_message(client)["payload"]["trained_chara_array"], Json::array({round}));
        publishing += std::chrono::steady_clock::now() - start;

        const std::string plan = R"({"v":1,"type":"selection.plan","payload":{"revision":)" + std::to_string(round) +
                                 R"(,"trainee":{"card_id":100101,"base_chara_id":1001}}})";
        ASSERT_TRUE(client.send_frame(TEXT, plan));
        // The plan has to cross to the bridge thread first. The clock is restarted only after it
        // has arrived, so the measured time covers the report and its status message, not the
        // delivery of the plan.
        ASSERT_TRUE(wait_until([&] { return coordinator.trainee().lock().pending().has_value(); }));
        start = std::chrono::steady_clock::now();
        {
            auto held = coordinator.trainee().lock();
            // Copied out before the report, since the report may change the pending plan it was
            // read from.
            const selection::TraineeTarget target = *held.pending();
            // The inner block ends right after this, which releases the lock before the test waits
            // for the status message. Holding it while waiting could block the bridge thread.
            held.report_pending_outcome(target, selection::ReportState::Selected);
        }
        const Json status = read_message(client);
        reporting += std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status["type"], "selection.status");
        EXPECT_EQ(status["payload"]["revision"], round);
        EXPECT_EQ(status["payload"]["state"], "selected");
    }
    // Half of what ten waits for a 100 ms poll would add up to, which leaves room for a slow
    // machine while still telling a wake-up from a poll.
    EXPECT_LT(publishing, 500ms);
    EXPECT_LT(reporting, 500ms);
    // One pump for each of the ten plans; neither the publications nor the reports ask for
    // another.
    EXPECT_EQ(pumps.load(), 10);
}

TEST_F(BridgeServerTest, TheScreenStateIsPolledWhileTheBrowserIsSilent) {
    WsClient client = open_session();
    read_types(client, 2);
    // Setting the flag notifies nobody, so the bridge can find the change only by asking the
    // callback again. The client sends nothing meanwhile, which rules out its traffic as the
    // trigger.
    screen_shown = true;
    const Json screen = read_message(client);
    EXPECT_EQ(screen["type"], "selection.screen");
    EXPECT_EQ(write_json(screen["payload"]), R"({"active":true})");
}

TEST_F(BridgeServerTest, ABrowserIsConnectedWhileItsSessionIsOpen) {
    {
        WsClient client = open_session();
        read_types(client, 2);
        EXPECT_TRUE(host::read_flag(flags.browser_connected));
    }  // the tab closes without a close frame
    // The bridge learns of the hang-up on its own thread, so the flag drops a little after the
    // client is gone.
    ASSERT_TRUE(wait_until([&] { return !host::read_flag(flags.browser_connected); }));
    // A tab that simply goes away counts as a normal end: the disconnect is logged, with no
    // "connection ended" reason after it.
    EXPECT_EQ(lines_after_connect(), std::vector<std::string>{std::string(BROWSER_DISCONNECTED)});
}

TEST_F(BridgeServerTest, TheDisconnectResetForgetsThePlansOfTheSession) {
    offer_selection();
    {
        WsClient client = open_session();
        ASSERT_TRUE(client.send_frame(TEXT, R"({"v":1,"type":"selection.plan","payload":{"revision":5,)"
                                            R"("trainee":{"card_id":100101,"base_chara_id":1001}}})"));
        // The plan must have arrived before the client goes; otherwise the checks below would find
        // nothing pending for the wrong reason.
        ASSERT_TRUE(wait_until([&] { return coordinator.trainee().lock().pending().has_value(); }));
    }
    ASSERT_TRUE(wait_until([&] { return !host::read_flag(flags.browser_connected); }));
    // Checked without a further wait, so the reset has to be complete by the time the connected
    // flag is cleared.
    EXPECT_FALSE(coordinator.trainee().lock().pending());
    EXPECT_FALSE(coordinator.trainee().pump_wanted());
}

TEST_F(BridgeServerTest, ACloseFrameIsEchoedAndEndsTheSession) {
    WsClient client = open_session();
    read_types(client, 2);
    ASSERT_TRUE(client.send_frame(PING, "are you there"));
    const Result<testkit::ServerFrame> pong = client.read_frame();
    ASSERT_TRUE(pong) << pong.error();
    // 0x8A is the final bit 0x80 plus opcode 10, a pong. It must carry the ping's payload
    // unchanged.
    EXPECT_EQ(pong->first_byte, 0x8A);
    EXPECT_EQ(pong->payload, "are you there");

    ASSERT_TRUE(client.send_frame(CLOSE, close_payload(1000, "bye")));
    const Result<testkit::ServerFrame> echo = client.read_frame();
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->first_byte, CLOSE);
    // The echo repeats both the code and the reason the client gave, and the server then ends the
    // connection. As an agreed close, it logs only the disconnect.
    EXPECT_EQ(echo->payload, close_payload(1000, "bye"));
    EXPECT_TRUE(client.expect_closed());
    ASSERT_TRUE(wait_until([&] { return !host::read_flag(flags.browser_connected); }));
    EXPECT_EQ(lines_after_connect(), std::vector<std::string>{std::string(BROWSER_DISCONNECTED)});
}

TEST_F(BridgeServerTest, AProtocolErrorIsAnsweredWithItsCloseCodeAndLogged) {
    WsClient client = open_session();
    read_types(client, 2);
    // 0x81 starts a text frame and 0x02 gives a length of two with the mask bit clear. A masked
    // frame of that length would have 0x82 there, and a client must mask every frame it sends.
    ASSERT_TRUE(client.send_raw(std::string("\x81\x02hi", 4)));  // not masked
    const Result<testkit::ServerFrame> close = client.read_frame();
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(close->first_byte, CLOSE);
    // 1002 is the WebSocket code for a protocol error. The reason sent to the browser is the same
    // text that is logged.
    EXPECT_EQ(close->payload, close_payload(1002, "client frame is not masked"));
    EXPECT_TRUE(client.expect_closed());
    // Waits for the second line and not for the connected flag, because the reason is logged after
    // the disconnect.
    ASSERT_TRUE(wait_until([&] { return lines_after_connect().size() == 2; }));
    EXPECT_EQ(lines_after_connect(),
              (std::vector<std::string>{std::string(BROWSER_DISCONNECTED),
                                        "[corvantile] connection ended: client frame is not masked"}));
}

TEST_F(BridgeServerTest, AMaximalFrameWithMoreBytesBehindItOverflowsTheBuffer) {
    WsClient client = open_session();
    read_types(client, 2);
    const std::string frame = testkit::masked_frame(TEXT, std::string(MAX_CLIENT_PAYLOAD, 'a'));
    // The buffer limit counts the frame header and mask as well as the payload, so one maximal
    // frame fills it exactly and a single extra byte is too much.
    ASSERT_EQ(frame.size(), MAX_CLIENT_BUFFER);
    // All but the last byte first, so that the last byte and the bytes behind it arrive together.
    ASSERT_TRUE(client.send_raw(std::string_view(frame).substr(0, frame.size() - 1)));
    // Gives the bridge time to take in the first part, leaving its buffer one byte short of the
    // limit.
    platform::sleep_for(100ms);
    ASSERT_TRUE(client.send_raw(frame.back() + testkit::masked_frame(TEXT, R"({"v":1,"type":"hello"})")));

    const Result<testkit::ServerFrame> close = client.read_frame();
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(close->first_byte, CLOSE);
    // 1009 is the code for a message that is too big. Here the browser's reason and the logged one
    // differ: the log names the buffer.
    EXPECT_EQ(close->payload, close_payload(1009, "frame too large"));
    ASSERT_TRUE(wait_until([&] { return lines_after_connect().size() == 2; }));
    EXPECT_EQ(lines_after_connect(),
              (std::vector<std::string>{std::string(BROWSER_DISCONNECTED),
                                        "[corvantile] connection ended: client frame buffer exceeded limit"}));
}

TEST_F(BridgeServerTest, AMaximalFrameAloneIsAMessage) {
    WsClient client = open_session();
    read_types(client, 2);
    std::string message = R"({"v":1,"type":"hello","payload":{}})";
    // Pads the message with spaces up to the exact payload limit. JSON allows white space after
    // the value, so it still parses, and the limit is shown to be inclusive.
    message.resize(MAX_CLIENT_PAYLOAD, ' ');
    ASSERT_TRUE(client.send_frame(TEXT, message));
    EXPECT_EQ(read_type(client), "hello.ok");
}

TEST_F(BridgeServerTest, ASilentClientGetsBadRequestAfterTwoSeconds) {
    Result<WsClient> silent = connect();
    ASSERT_TRUE(silent) << silent.error();
    const auto start = std::chrono::steady_clock::now();
    const Result<std::string> head = silent->read_response_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_TRUE(silent->expect_closed());
    silent->socket().close();  // as a browser does once the server has ended its side
    ASSERT_TRUE(wait_until([] { return bridge_logs().size() == 2; }));
    EXPECT_EQ(bridge_logs().back(), "[corvantile] connection ended: request head not received within 2 s");
    expect_served_again();
}

TEST_F(BridgeServerTest, AtSixteenWaitingHeadsTheOldestIsClosedForTheNewcomer) {
    std::vector<WsClient> silent;
    for (std::size_t i = 0; i < MAX_PENDING_HANDSHAKES + 1; ++i) {
        Result<WsClient> client = connect();
        ASSERT_TRUE(client) << client.error();
        silent.push_back(std::move(*client));
        if (i == 0) platform::sleep_for(50ms);  // taken in first, so it is the oldest
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.front().expect_closed()) << "closed without an answer";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(wait_until([] { return !bridge_logs().empty() && bridge_logs().back() == std::string(CONNECTION_ENDED) +
                                                                  std::string(CLOSED_FOR_NEWER_CONNECTIONS); }));
    const Result<std::string> ticket = testkit::request_pair_ticket(port);
    EXPECT_TRUE(ticket) << "a newcomer still pairs: " << ticket.error();
}

TEST_F(BridgeServerTest, AFloodOfRefusedConnectionsLogsTenLines) {
    for (int i = 0; i < 25; ++i) {
        Result<WsClient> refused = connect();
        ASSERT_TRUE(refused) << refused.error();
        ASSERT_TRUE(refused->send_raw(testkit::upgrade_request("/corvantile/bootstrap", {{"Origin", "https://evil.example"}})));
        const Result<std::string> head = refused->read_response_head();
        ASSERT_TRUE(head) << head.error();
        EXPECT_TRUE(head->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *head;
    }
    platform::sleep_for(100ms);
    const std::vector<std::string> lines = bridge_logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[corvantile] connection ended: origin is not allowed"), 10)
        << "the rest are counted for the summary at the end of the window";
    expect_served_again();
}

TEST_F(BridgeServerTest, TextThatIsNotUtf8IsClosedWith1007) {
    WsClient client = open_session();
    read_types(client, 2);
    ASSERT_TRUE(client.send_frame(TEXT, "{\"v\":1,\"type\":\"\xC0\xAF\"}"));
    const Result<testkit::ServerFrame> close = client.read_frame();
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(close->first_byte, CLOSE);
    EXPECT_EQ(close->payload, close_payload(1007, "invalid UTF-8 text frame"));
    ASSERT_TRUE(client.send_frame(CLOSE, close->payload));
    EXPECT_TRUE(client.expect_closed()) << "drained like every other close, no reset";
}

// ---- a second tab while a session runs --------------------------------------------------------------

TEST_F(BridgeServerTest, ABootstrapIsAnsweredWhileASessionRuns) {
    WsClient first = open_session();
    read_types(first, 2);

    // Pairing must not wait for the running session to end. The one-second bound shows it is
    // served alongside that session, and the session itself sees nothing of it.
    const auto start = std::chrono::steady_clock::now();
    const Result<std::string> ticket = testkit::request_pair_ticket(port);
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    expect_nothing_pending(first);
    EXPECT_TRUE(host::read_flag(flags.browser_connected));
}

TEST_F(BridgeServerTest, ASessionWithAValidTicketReplacesTheRunningOne) {
    offer_selection();
    WsClient first = open_session();
    read_types(first, 2);
    ASSERT_TRUE(first.send_frame(TEXT, R"({"v":1,"type":"selection.plan","payload":{"revision":5,)"
                                       R"("trainee":{"card_id":100101,"base_chara_id":1001}}})"));
    // The old tab needs a plan that has really been taken, so that its absence later shows the
    // replacement dropped it.
    ASSERT_TRUE(wait_until([&] { return coordinator.trainee().lock().pending().has_value(); }));

    // The new session gets its 101 before the old client has read or answered anything, so a tab
    // that does not respond cannot hold up its successor's handshake.
    WsClient second = open_session();
    const Result<testkit::ServerFrame> close = first.read_frame();
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(close->first_byte, CLOSE);
    // Codes from 4000 to 4999 are left to applications. This one lets a page tell being replaced
    // from a lost connection.
    EXPECT_EQ(close->payload, close_payload(4001, "replaced by a newer connection"));
    // Answers the close as a browser would, which completes the closing handshake so that the
    // server can end the connection in order.
    ASSERT_TRUE(first.send_frame(CLOSE, close->payload));
    EXPECT_TRUE(first.expect_closed());
    first.socket().close();  // as a browser does once the server has ended its side

    EXPECT_EQ(read_types(second, 2), (std::vector<std::string>{"hello", "selection.screen"}));
    EXPECT_FALSE(coordinator.trainee().lock().pending()) << "the old tab's plan went with its session";
    expect_nothing_pending(second);
    EXPECT_TRUE(host::read_flag(flags.browser_connected));
    // Empty because the newest "browser connected" belongs to the second session and nothing has
    // been logged since.
    EXPECT_EQ(lines_after_connect(), std::vector<std::string>{});
    const std::vector<std::string> lines = bridge_logs();
    // Fatal, because stepping back four from the end of a shorter list would run past its
    // beginning.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"[corvantile] browser pairing ticket issued", std::string(BROWSER_DISCONNECTED),
                                        "[corvantile] connection ended: replaced by a newer connection",
                                        std::string(BROWSER_CONNECTED)}))
        << "the replaced session ends before the new one starts";
}

TEST_F(BridgeServerTest, ARefusedHandshakeLeavesTheRunningSessionAlone) {
    WsClient first = open_session();
    read_types(first, 2);
    for (const std::string& request :
         {testkit::upgrade_request("/corvantile/bootstrap", {{"Origin", "http://127.0.0.1:8787"}}),
          testkit::upgrade_request("/corvantile/v1?token=" + std::string(64, 'a'),
                                   testkit::browser_upgrade_headers("corvantile.v1", port))}) {
        Result<WsClient> refused = connect();
        ASSERT_TRUE(refused) << refused.error();
        ASSERT_TRUE(refused->send_raw(request));
        const Result<std::string> head = refused->read_response_head();
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(*head, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(refused->expect_closed());
    }
    expect_nothing_pending(first);
    ASSERT_TRUE(wait_until([] { return lines_after_connect().size() == 2; }));
    EXPECT_EQ(lines_after_connect(),
              (std::vector<std::string>{"[corvantile] connection ended: origin is not allowed",
                                        "[corvantile] connection ended: pair ticket is invalid, expired, or already used"}));
    EXPECT_TRUE(host::read_flag(flags.browser_connected));
}

// ---- no client holds the bridge thread for long ----------------------------------------------------

TEST_F(BridgeServerTest, AClientThatTricklesItsRequestHeadGetsBadRequestAfterTwoSeconds) {
    Result<WsClient> trickling = connect();
    ASSERT_TRUE(trickling) << trickling.error();
    const std::string request =
        testkit::upgrade_request("/corvantile/bootstrap", testkit::browser_upgrade_headers("corvantile.bootstrap.v1", port));
    const auto start = std::chrono::steady_clock::now();
    // One byte every 300 ms: each receive comes well within two seconds, the whole head never does.
    std::size_t sent = 0;
    ASSERT_TRUE(trickling->socket().set_receive_timeout(300ms));
    std::string answer;
    while (sent < request.size() && std::chrono::steady_clock::now() - start < 5s) {
        ASSERT_TRUE(trickling->send_raw(request.substr(sent++, 1)));
        char chunk[256];
        const platform::ReceiveResult got = trickling->socket().receive(chunk);
        if (got.status == platform::ReceiveStatus::received) {
            answer.append(chunk, got.size);
            break;
        }
    }
    const auto answered = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer << " after " << sent << " bytes";
    EXPECT_LT(answered, 2'500ms);
    EXPECT_GE(answered, 1'900ms);
    expect_served_again();
}

TEST_F(BridgeServerTest, AClientThatReadsTooSlowlyLosesItsSessionAtTheFrameDeadline) {
    std::optional<Result<WsClient>> slow = open_session_behind_a_large_snapshot();
    ASSERT_TRUE(*slow) << slow->error();
    const auto start = std::chrono::steady_clock::now();
    // 64 KiB every 400 ms: always a little progress, never the whole frame in time.
    std::vector<char> chunk(64 * 1024);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < 15s) {
        (void)(*slow)->socket().receive(chunk);
        platform::sleep_for(400ms);
        ended = !host::read_flag(flags.browser_connected) &&
                std::ranges::any_of(bridge_logs(), [](const std::string& line) {
                    return line == "[corvantile] connection ended: send not finished within 7000 ms";
                });
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended) << last_bridge_log();
    EXPECT_LT(elapsed, 8'500ms);
    EXPECT_GE(elapsed, 6'500ms);
    slow.reset();
    // The next browser pairs at once; a smaller snapshot reaches it whole.
    ASSERT_EQ(store.publish_veterans("[1]"), store::PublishOutcome::stored);
    WsClient next = open_session();
    EXPECT_EQ(read_types(next, 3), (std::vector<std::string>{"hello", "veterans.snapshot", "selection.screen"}));
}

TEST_F(BridgeServerTest, AReplacedTabWhoseFrameRunsOutOfTimeWhileItDrainsCostsTheThreadNothing) {
    // The first tab reads none of its snapshot, so the frame stays at the front of that tab's output,
    // and its 7 s run out while the replaced connection drains.
    Result<WsClient> hung = open_session_behind_a_large_snapshot();
    ASSERT_TRUE(hung) << hung.error();
    platform::sleep_for(6'000ms);
    // The new tab gets a small snapshot, so the thread has little to do for it.
    ASSERT_EQ(store.publish_veterans("[1]"), store::PublishOutcome::stored);

    const std::chrono::nanoseconds cpu_before = process_cpu_time();
    WsClient second = open_session();
    EXPECT_EQ(read_type(second), "hello");
    platform::sleep_for(2'500ms);  // past the frame's time and the end of the drain
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(process_cpu_time() - cpu_before);
    EXPECT_LT(used, 150ms) << "the bridge thread spun while the replaced connection drained";
    std::vector<char> chunk(64 * 1024);
    platform::ReceiveResult got;
    do {
        got = hung->socket().receive(chunk);
    } while (got.status == platform::ReceiveStatus::received);
    EXPECT_NE(got.status, platform::ReceiveStatus::timed_out) << "the replaced connection is let go";
}

// ---- a close the server starts reaches the peer ------------------------------------------------------

TEST_F(BridgeServerTest, ARefusedLargeMessageIsAnsweredWithACloseThePeerCanRead) {
    // The sizes cover the three ways a frame states its length: 10 fits the second byte, 20,000
    // takes a 16-bit field and 100,000 a 64-bit field.
    for (const std::size_t size : {std::size_t{10}, std::size_t{20'000}, std::size_t{100'000}}) {
        WsClient client = open_session();
        read_types(client, 2);
        // All of it at once, as a browser sends it: most of it is still unread when the bridge answers.
        ASSERT_TRUE(client.send_raw(testkit::masked_frame(0x82, std::string(size, '\0'))));
        platform::sleep_for(50ms);  // the answer and what follows it arrive before the client reads
        const Result<testkit::ServerFrame> close = client.read_frame();
        ASSERT_TRUE(close) << size << ": " << close.error();
        EXPECT_EQ(close->payload, close_payload(1003, "fragmented or unsupported frame")) << size;
        // Closing a TCP socket while received bytes are still unread can send a reset, and a reset
        // can discard the close frame before the peer has read it. An orderly end shows that this
        // did not happen, even with most of the message left over.
        EXPECT_TRUE(client.expect_closed()) << size << ": an orderly end, no reset";
    }
}

// ---- whatever goes wrong, the next connection is served ---------------------------------------------

struct Misbehaviour {
    const char* name;
    bool in_session;  // done after the session's first messages, else on a fresh connection
    std::string (*bytes)(std::uint16_t port);
    std::string logged;  // the "connection ended" text, empty for none
};

class Misbehaviours : public BridgeServerTest, public testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaviours, LeaveTheServerServing) {
    const Misbehaviour& m = GetParam();
    {
        std::optional<WsClient> client;
        if (m.in_session) {
            client.emplace(open_session());
            read_types(*client, 2);
        } else {
            Result<WsClient> connected = connect();
            ASSERT_TRUE(connected) << connected.error();
            client.emplace(std::move(*connected));
        }
        ASSERT_TRUE(client->send_raw(m.bytes(port)));
        if (!m.logged.empty()) {
            ASSERT_TRUE(wait_until([&] { return last_bridge_log() == "[corvantile] connection ended: " + m.logged; }))
                << last_bridge_log();
        }
    }
    expect_served_again();
}

INSTANTIATE_TEST_SUITE_P(
    Server, Misbehaviours,
    testing::Values(
        Misbehaviour{"RefusedOrigin", false,
                     [](std::uint16_t) {
                         return testkit::upgrade_request("/corvantile/bootstrap",
                                                         {{"Origin", "http://127.0.0.1:8787"}, {"Upgrade", "websocket"}});
                     },
                     "origin is not allowed"},
        Misbehaviour{"UsedUpTicket", false,
                     [](std::uint16_t port) {
                         return testkit::upgrade_request("/corvantile/v1?token=" + std::string(64, 'a'),
                                                         testkit::browser_upgrade_headers("corvantile.v1", port));
                     },
                     "pair ticket is invalid, expired, or already used"},
        Misbehaviour{"HangUpDuringTheHandshake", false,
                     [](std::uint16_t) { return std::string("GET /corvantile/bootstrap HTTP/1.1\r\n"); }, ""},
        Misbehaviour{"BinaryFrame", true, [](std::uint16_t) { return testkit::masked_frame(0x82, "x"); },
                     "fragmented or unsupported frame"},
        Misbehaviour{"InvalidUtf8", true, [](std::uint16_t) { return testkit::masked_frame(TEXT, "\xFF"); },
                     "invalid UTF-8 text frame"},
        Misbehaviour{"HangUpMidFrame", true,
                     [](std::uint16_t) { return testkit::masked_frame(TEXT, std::string(300, 'a')).substr(0, 100); }, ""},
        Misbehaviour{"NotJson", true, [](std::uint16_t) { return testkit::masked_frame(TEXT, "{"); }, ""}),
    [](const testing::TestParamInfo<Misbehaviour>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantile::bridge

// ---- the thread's own guard: whatever it runs, naming itself included, nothing escapes it (an
// exception leaving a thread ends the whole game through std::terminate) ----------------------------

#if defined(_WIN32)
// Naming a thread allocates its UTF-16 name on Windows: the one step where the bridge thread's very
// first action can throw. This test program's allocator fails once on request, on the first thread
// other than the requesting one that allocates.
namespace {

std::atomic<bool> fail_one_foreign_allocation{false};
std::atomic<std::uintptr_t> requesting_thread{0};
thread_local const char thread_marker = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (fail_one_foreign_allocation.load() &&
        requesting_thread.load() != reinterpret_cast<std::uintptr_t>(&thread_marker) &&
        fail_one_foreign_allocation.exchange(false)) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace corvantile::bridge {
namespace {

TEST(BridgeThreadGuard, AThreadWhoseFirstAllocationFailsStillServes) {
    testkit::bind_fake_host();
    testkit::FakeHost::instance().reset();
    store::SnapshotStore store;
    selection::SelectionCoordinator coordinator;
    host::ProcessFlags flags;
    SessionGate gate;
    PairTicketStore tickets;
    BridgeContext context{store, coordinator, flags, gate, tickets};
    Result<std::unique_ptr<BridgeServer>> server = BridgeServer::create(context);
    ASSERT_TRUE(server) << server.error();
    Result<platform::Socket> listener = platform::listen_on_loopback(0, LISTEN_BACKLOG);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = *listener->local_port();

    std::optional<BridgeThread> thread;
    {
        requesting_thread.store(reinterpret_cast<std::uintptr_t>(&thread_marker));
        fail_one_foreign_allocation.store(true);
        Result<BridgeThread> started = BridgeThread::start(**server, std::move(*listener));
        ASSERT_TRUE(started) << started.error();
        thread.emplace(std::move(*started));
    }
    EXPECT_FALSE(fail_one_foreign_allocation.load()) << "the bridge thread allocated nothing";
    fail_one_foreign_allocation.store(false);
    const Result<std::string> ticket = testkit::request_pair_ticket(port);
    EXPECT_TRUE(ticket) << ticket.error();
}

}  // namespace
}  // namespace corvantile::bridge
#endif
