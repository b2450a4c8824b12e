// The shipped bridge on 127.0.0.1:17823: started by start-up in the built library, and the start
// texts of the process-wide server. Every scenario binds that port in start-up's transport step, so
// ctest runs scenarios one at a time; another program may still hold the port for a moment, so
// each test here first waits until it is free.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bridge/handshake.h"
#include "bridge/server.h"
#include "host/status_record.h"
#include "platform/platform.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"
#include "testkit/ws_client.h"

namespace corvantile {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHost;
using testkit::MenuCall;
using testkit::wait_until;
using testkit::WsClient;

// The log texts are spelled out here instead of taken from the bridge's constants, so a changed
// wording fails these tests.
constexpr std::string_view LISTENING = "[corvantile] loopback server listening on 127.0.0.1:17823";
constexpr std::string_view TRANSPORT_STARTED =
    "[transport] protocol=v1; websocket=ws://127.0.0.1:17823/corvantile/v1; frame_max=131072";

void wait_until_the_bridge_port_is_free() {
    ASSERT_TRUE(testkit::wait_until_the_bridge_port_is_free()) << "port 17823 stayed busy";
}

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(line)));
}

// Pairs and opens a session on the shipped port; the 101 response has been read.
WsClient open_session() { return testkit::value_or_throw(testkit::open_session(bridge::BRIDGE_PORT)); }

nlohmann::json next_message(WsClient& client) { return testkit::value_or_throw(testkit::read_message(client)); }

// ---- the process-wide server, in this process ----------------------------------------------------

class ProcessServer : public testing::Test {
public:
    // The reset comes before any start because the tests count log lines exactly.
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        wait_until_the_bridge_port_is_free();
    }
};

// Both tests of this fixture expect their first call to be the first start in the process; a
// server already running would answer ALREADY_RUNNING.
TEST_F(ProcessServer, StartsOnceAndAnswersALaterStartWithAlreadyRunning) {
    EXPECT_EQ(bridge::start_bridge_server(), bridge::SERVER_STARTED);
    EXPECT_EQ(bridge::start_bridge_server(), bridge::ALREADY_RUNNING);
    EXPECT_EQ(count(FakeHost::instance().log_messages(), LISTENING), 1u);
    const Result<std::string> ticket = testkit::request_pair_ticket(bridge::BRIDGE_PORT);
    EXPECT_TRUE(ticket) << ticket.error();
}

TEST_F(ProcessServer, ABusyPortFailsTheStartAndTheBridgeBindsItOnceItIsFree) {
    std::optional<Result<platform::Socket>> holder = platform::listen_on_loopback(bridge::BRIDGE_PORT, 1);
    ASSERT_TRUE(*holder) << holder->error();
    const std::string refused = bridge::start_bridge_server();
    EXPECT_TRUE(refused.starts_with(bridge::BIND_FAILED)) << refused;
    EXPECT_GT(refused.size(), bridge::BIND_FAILED.size()) << "with the platform's text";
    EXPECT_EQ(host::status_record().last_error(), "transport: " + refused);
    EXPECT_EQ(bridge::start_bridge_server(), bridge::ALREADY_RUNNING) << "the thread runs and keeps trying";
    EXPECT_EQ(count(FakeHost::instance().log_messages(), LISTENING), 0u);

    holder.reset();
    EXPECT_TRUE(wait_until([] { return testkit::request_pair_ticket(bridge::BRIDGE_PORT).has_value(); }, 3s));
    EXPECT_EQ(count(FakeHost::instance().log_messages(), LISTENING), 1u);
    EXPECT_EQ(host::status_record().last_error(), "");
}

// ---- the built library ----------------------------------------------------------------------------

class LibraryBridge : public testing::Test {
public:
    void SetUp() override {
        FakeHost::instance().reset();
        wait_until_the_bridge_port_is_free();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        // A result of 1 does not show that the bridge listens: start-up also returns 1 while
        // another socket holds the port, as LibraryBridgeOnABusyPort expects.
        ASSERT_EQ(loaded->hachimi_init_v3(&FakeHost::lookup, 3), 1);
    }

    // Draws the menu anew on each call, so it can be polled for a change. The fallback text makes
    // a failed comparison readable.
    static std::string browser_line() {
        for (const MenuCall& call : FakeHost::instance().draw_menu()) {
            if (call.text.starts_with("Browser: ")) return call.text;
        }
        return "<no browser line>";
    }

    // The fakes are members so that they exist before SetUp starts the library, and game comes
    // after the runtime it is built on.
    testkit::FakeRuntime runtime;
    testkit::FakeGame game{runtime};
};

// The career-start screens as well, so that a plan reaches the game.
class CareerBridge : public LibraryBridge {
public:
    // The first "selection.status" for the trainee that is not the plan's acceptance.
    static nlohmann::json trainee_outcome(WsClient& client) {
        for (int i = 0; i < 20; ++i) {
            nlohmann::json message = next_message(client);
            if (message["type"] == "selection.status" && message["payload"]["target"] == "trainee" &&
                message["payload"]["state"] != "pending") {
                return message["payload"];
            }
        }
        return nullptr;
    }

    // Constructed with the fixture, hence before SetUp runs start-up, so the career-start screens
    // are in place when the library looks for the game.
    testkit::FakeCareerStart career{game};
};

// The game destroys the shown step without Hide and the collector frees it. A plan the browser
// sends then waits for a screen rather than having the pump call the game on freed memory (the
// fake runtime stops the process on any use of a collected object); the next screen shown takes it.
TEST_F(CareerBridge, APlanAfterTheShownStepWasCollectedWaitsForTheNextScreen) {
    const testkit::CareerStartScreen first = career.new_screen({100101, 100201}, 100101);
    career.hooks.show(first.succession_step);
    FakeHost::instance().run_main_thread_queue();
    runtime.collect(first.succession_step);

    WsClient client = open_session();
    EXPECT_EQ(next_message(client)["type"], "hello");
    ASSERT_TRUE(client.send_frame(
        0x81, R"({"v":1,"type":"selection.plan","payload":{"revision":4,"trainee":{"card_id":100201,"base_chara_id":1002}}})"));
    ASSERT_TRUE(wait_until([] { return FakeHost::instance().queued_callbacks() == 1; }));
    FakeHost::instance().run_main_thread_queue();
    EXPECT_EQ(career.entered_card(first.entry), 100101);
    EXPECT_TRUE(career.entry_updates.empty());

    const testkit::CareerStartScreen next = career.new_screen({100101, 100201}, 100101);
    career.hooks.show(next.succession_step);
    FakeHost::instance().run_main_thread_queue();
    const nlohmann::json outcome = trainee_outcome(client);
    EXPECT_EQ(outcome["state"], "selected") << outcome.dump();
    EXPECT_EQ(outcome["revision"], 4);
    EXPECT_EQ(career.entered_card(next.entry), 100201);
}

// A second copy of the game, or the simulator, holds the port while the plug-in starts; once the
// holder exits, a browser pairs within the retry period.
TEST(LibraryBridgeOnABusyPort, TheBridgeBindsThePortOnceItIsFreeAndClearsTheLastError) {
    FakeHost::instance().reset();
    wait_until_the_bridge_port_is_free();
    std::optional<Result<platform::Socket>> holder = platform::listen_on_loopback(bridge::BRIDGE_PORT, 1);
    ASSERT_TRUE(*holder) << holder->error();
    testkit::FakeRuntime runtime;
    testkit::FakeGame game{runtime};
    testkit::FakeCareerStart career{game, {}};   // the complete screens, so that every other step succeeds
    testkit::FakeGameResponses responses{game};  // HttpHelper and the favourite method
    Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->hachimi_init_v3(&FakeHost::lookup, 3), 1);
    const auto bind_failures = [] {
        const std::vector<std::string> logs = FakeHost::instance().log_messages();
        return std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
            return line.starts_with("[transport] bind 127.0.0.1:17823 failed: ");
        });
    };
    EXPECT_EQ(bind_failures(), 1);
    EXPECT_TRUE(FakeHost::instance().drawn_last_error().starts_with("Last error: transport: bind 127.0.0.1:17823 failed: "))
        << FakeHost::instance().drawn_last_error();

    holder.reset();
    EXPECT_TRUE(wait_until([] { return testkit::request_pair_ticket(bridge::BRIDGE_PORT).has_value(); }, 3s));
    EXPECT_EQ(bind_failures(), 1) << "the retries are quiet";
    EXPECT_EQ(count(FakeHost::instance().log_messages(), LISTENING), 1u);
    EXPECT_EQ(FakeHost::instance().drawn_last_error(), "Last error: none");
    {
        WsClient client = open_session();
        EXPECT_EQ(next_message(client)["type"], "hello");
    }
}

TEST_F(LibraryBridge, StartUpListensBeforeItLogsTheTransportStep) {
    const std::vector<std::string> logs = FakeHost::instance().log_messages();
    const auto listening = std::find(logs.begin(), logs.end(), std::string(LISTENING));
    const auto transport = std::find(logs.begin(), logs.end(), std::string(TRANSPORT_STARTED));
    ASSERT_NE(transport, logs.end());
    // If the listening line is missing, its iterator equals end() and this comparison fails, so
    // only the transport line needs a check of its own.
    EXPECT_LT(listening, transport);
}

TEST_F(LibraryBridge, ServesABrowserAndTheMenuShowsTheConnection) {
    EXPECT_EQ(browser_line(), "Browser: disconnected");
    {
        WsClient client = open_session();
        const nlohmann::json hello = next_message(client);
        EXPECT_EQ(hello["type"], "hello");
        EXPECT_EQ(hello["payload"]["server"], "corvantile-companion");
        EXPECT_EQ(hello["payload"]["plugin_version"], "0.3.9");
        EXPECT_EQ(next_message(client)["type"], "selection.screen") << "no snapshot and no observation yet";

        ASSERT_TRUE(
            client.send_frame(0x81, R"({"v":1,"type":"selection.plan","payload":{"revision":3,"trainee":null}})"));
        const nlohmann::json status = next_message(client);
        EXPECT_EQ(status["type"], "selection.status");
        EXPECT_EQ(status["payload"]["state"], "cleared");
        EXPECT_EQ(browser_line(), "Browser: connected");
    }
    EXPECT_TRUE(wait_until([] { return browser_line() == "Browser: disconnected"; }));
    const std::vector<std::string> logs = FakeHost::instance().log_messages();
    EXPECT_EQ(count(logs, "[corvantile] browser connected"), 1u);
    EXPECT_EQ(count(logs, "[corvantile] browser disconnected"), 1u);
    EXPECT_TRUE(std::none_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.starts_with("[corvantile] connection ended: ");
    }));
}

}  // namespace
}  // namespace corvantile
