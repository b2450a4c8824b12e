// The shipped bridge while other connections misbehave: the built library started by the host,
// a page holding a session, and at the same time connections that send nothing, send their request
// head a byte a second, never finish it, or are refused and never close; then tabs that take over
// from a holder that does not answer. Whatever they do, the page's messages, a new pairing and a
// takeover are served at once, and the bridge lets go of every such connection within seconds.
//
// Each case prints the delays it measured ("[measured] ..."), so a run shows them beside the bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>

#include <filesystem>
#endif

#include "bridge/handshake.h"
#include "platform/platform.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"
#include "testkit/veterans_fixture.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge_attacks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::FakeHost;
using testkit::WsClient;

// The bounds hold for a loop that never waits on one peer, with a wide margin on a loaded machine.
constexpr auto MESSAGE_BOUND = 500ms;
constexpr auto PAIRING_BOUND = 3s;
constexpr auto TAKEOVER_BOUND = 1s;
constexpr auto RELEASE_BOUND = 10s;
// How long a measurement waits at most, so that a bridge that blocks shows its delay and fails.
constexpr auto MEASURE_CAP = 10s;

constexpr std::uint8_t TEXT = 0x81;

double milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// The next message of the given type, skipping others; nullopt when none came within the cap.
std::optional<nlohmann::json> next_of_type(WsClient& client, std::string_view type) {
    const auto give_up = Clock::now() + MEASURE_CAP;
    while (Clock::now() < give_up) {
        Result<nlohmann::json> message = testkit::read_message(client);
        if (!message) continue;  // the client's own receive timeout; keep waiting until the cap
        if ((*message)["type"] == type) return std::move(*message);
    }
    return std::nullopt;
}

// The time until the step succeeds, or the cap when it never does.
Clock::duration timed(const std::function<bool()>& step) {
    const auto start = Clock::now();
    const bool done = step();
    const auto elapsed = Clock::now() - start;
    return done ? elapsed : Clock::duration(MEASURE_CAP);
}

#ifndef _WIN32
// Windows gives no cheap count of a process's sockets; there the attackers' view stands in.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}
#endif

// Lets this process hold a thousand attacking connections beside everything else.
void raise_descriptor_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

std::string session_head(std::string_view ticket) {
    return testkit::upgrade_request("/corvantile/v1?token=" + std::string(ticket),
                                    testkit::browser_upgrade_headers("corvantile.v1"));
}

// ---- the attackers ----------------------------------------------------------------------------------

struct Attack {
    const char* name;
    int connections;
    // What each connection sends right after it connects.
    enum class Sends { nothing, head_a_byte_a_second, head_without_its_end, refused_request } sends;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

// The request a refused attacker sends: a foreign page's bootstrap. The rest of the head follows a
// byte a second from the trickling ones.
std::string foreign_request() {
    testkit::HeaderList headers = testkit::browser_upgrade_headers("corvantile.bootstrap.v1");
    for (auto& [name, value] : headers) {
        if (name == "Origin") value = "https://attacker.example";
    }
    return testkit::upgrade_request("/corvantile/bootstrap", headers);
}

class Attackers {
public:
    explicit Attackers(const Attack& attack) : attack_(attack) {
        for (int i = 0; i < attack.connections; ++i) {
            Result<platform::Socket> socket = platform::connect_to_loopback(bridge::BRIDGE_PORT);
            if (!socket) {
                failure_ = "attacker " + std::to_string(i) + ": " + socket.error();
                return;
            }
            sockets_.push_back(std::move(*socket));
        }
        const std::string request = foreign_request();
        for (platform::Socket& socket : sockets_) {
            switch (attack.sends) {
                case Attack::Sends::nothing:
                case Attack::Sends::head_a_byte_a_second:
                    break;
                case Attack::Sends::head_without_its_end:
                    (void)socket.send_all(std::string_view(request).substr(0, request.size() - 2), 1s);
                    break;
                case Attack::Sends::refused_request:
                    (void)socket.send_all(request, 1s);
                    break;
            }
        }
        if (attack.sends == Attack::Sends::head_a_byte_a_second) {
            trickler_ = std::thread([this, request] {
                for (std::size_t at = 0; at < request.size() && !stop_.load(); ++at) {
                    for (platform::Socket& socket : sockets_) (void)socket.send_all(request.substr(at, 1), 100ms);
                    for (int tick = 0; tick < 10 && !stop_.load(); ++tick) platform::sleep_for(100ms);
                }
            });
        }
    }
    ~Attackers() {
        stop_.store(true);
        if (trickler_.joinable()) trickler_.join();
    }

    const std::string& failure() const { return failure_; }

    // Whether the bridge has ended every attacking connection (the end of the stream, or a reset)
    // within the time, while the attackers themselves never close. Reads away what it answers.
    bool all_released_within(Clock::duration limit) {
        stop_.store(true);
        if (trickler_.joinable()) trickler_.join();
        const auto give_up = Clock::now() + limit;
        std::vector<bool> released(sockets_.size(), false);
        std::size_t left = sockets_.size();
        for (platform::Socket& socket : sockets_) (void)socket.set_receive_timeout(1ms);
        while (left > 0 && Clock::now() < give_up) {
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if (released[i]) continue;
                char answer[256];
                const platform::ReceiveResult got = sockets_[i].receive(answer);
                if (got.status == platform::ReceiveStatus::closed || got.status == platform::ReceiveStatus::failed) {
                    released[i] = true;
                    --left;
                }
            }
        }
        return left == 0;
    }

    void close_all() { sockets_.clear(); }

private:
    Attack attack_;
    std::vector<platform::Socket> sockets_;
    std::thread trickler_;
    std::atomic<bool> stop_{false};
    std::string failure_;
};

// ---- the page and the game ---------------------------------------------------------------------------

class ShippedBridge : public testing::Test {
protected:
    ShippedBridge() : game(runtime), career(game), hooks(career.hooks) {}

    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_TRUE(testkit::wait_until_the_bridge_port_is_free()) << "port 17823 stayed busy";
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->hachimi_init_v3(&FakeHost::lookup, 3), 1);
    }

    // A page's session, its greeting read up to "selection.screen".
    std::optional<WsClient> open_page() {
        Result<WsClient> client = testkit::open_session(bridge::BRIDGE_PORT);
        if (!client) {
            ADD_FAILURE() << client.error();
            return std::nullopt;
        }
        if (!next_of_type(*client, "selection.screen")) {
            ADD_FAILURE() << "no greeting";
            return std::nullopt;
        }
        return std::move(*client);
    }

    void deliver_roster(std::size_t veterans, std::uint32_t seed) {
        hooks.deliver_roster(testkit::build_veterans(runtime, hooks.roster, testkit::generate_veteran_records(veterans, seed)));
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeCareerStart career;             // the complete screens, so that every start-up step succeeds
    testkit::FakeGameResponses responses{game};  // HttpHelper and the favourite method
    testkit::FakeGameHooks& hooks;
};

class BridgeUnderAttack : public ShippedBridge, public testing::WithParamInterface<Attack> {};

TEST_P(BridgeUnderAttack, ThePageAndANewPairingAreServedAtOnceAndTheAttackersAreLetGo) {
    const Attack& attack = GetParam();
    raise_descriptor_limit();
    std::optional<WsClient> page = open_page();
    ASSERT_TRUE(page);
#ifndef _WIN32
    const std::size_t descriptors_before = open_descriptors();
#endif

    std::optional<Attackers> attackers;
    attackers.emplace(attack);
    ASSERT_EQ(attackers->failure(), "");
    platform::sleep_for(200ms);  // the bridge has seen them

    const Clock::duration hello = timed([&] {
        return page->send_frame(TEXT, R"({"v":1,"type":"hello"})") && next_of_type(*page, "hello.ok");
    });
    const Clock::duration plan = timed([&] {
        return page->send_frame(TEXT, R"({"v":1,"type":"selection.plan","payload":{"revision":7,"trainee":null}})") &&
               next_of_type(*page, "selection.status");
    });
    const Clock::duration snapshot = timed([&] {
        deliver_roster(3, 11);  // the game's main thread receives a roster
        return next_of_type(*page, "veterans.snapshot").has_value();
    });
    const Clock::duration pairing = timed([&] { return testkit::request_pair_ticket(bridge::BRIDGE_PORT).has_value(); });
    std::printf("[measured] %s: hello %.1f ms, plan report %.1f ms, snapshot after a roster %.1f ms, pairing %.1f ms\n",
                attack.name, milliseconds(hello), milliseconds(plan), milliseconds(snapshot), milliseconds(pairing));
    EXPECT_LT(hello, MESSAGE_BOUND);
    EXPECT_LT(plan, MESSAGE_BOUND);
    EXPECT_LT(snapshot, MESSAGE_BOUND);
    EXPECT_LT(pairing, PAIRING_BOUND);

    EXPECT_TRUE(attackers->all_released_within(RELEASE_BOUND)) << "the bridge still holds attacking connections";
#ifndef _WIN32
    // The attackers still hold their sockets, so only the bridge's own sides may be gone: an end of
    // the stream alone does not show that it closed them.
    const std::size_t attackers_own = static_cast<std::size_t>(attack.connections);
    EXPECT_TRUE(testkit::wait_until([&] { return open_descriptors() <= descriptors_before + attackers_own; },
                                    RELEASE_BOUND))
        << open_descriptors() << " descriptors open, " << descriptors_before << " before the attack and "
        << attackers_own << " the attackers' own";
#endif
    attackers.reset();
    EXPECT_TRUE(page->send_frame(TEXT, R"({"v":1,"type":"hello"})") && next_of_type(*page, "hello.ok"))
        << "the page's session went on throughout";
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, BridgeUnderAttack,
    testing::Values(Attack{"OneSilentConnection", 1, Attack::Sends::nothing},
                    Attack{"TenSilentConnections", 10, Attack::Sends::nothing},
                    Attack{"AHundredSilentConnections", 100, Attack::Sends::nothing},
                    Attack{"AThousandSilentConnections", 1000, Attack::Sends::nothing},
                    Attack{"TwentyHeadsSentAByteASecond", 20, Attack::Sends::head_a_byte_a_second},
                    Attack{"TwentyHeadsWithoutTheirEnd", 20, Attack::Sends::head_without_its_end},
                    Attack{"TwentyRefusedRequestsThatNeverClose", 20, Attack::Sends::refused_request}),
    [](const testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// ---- takeovers from a holder that does not answer --------------------------------------------------

struct Holder {
    const char* name;
    std::size_t veterans;  // in the roster before the holder connects
    // What the holder does once its session is open, before it stops reading and sending.
    enum class Does { nothing, half_a_frame, reads_nothing } does;
};

void PrintTo(const Holder& holder, std::ostream* out) { *out << holder.name; }

class TakeoverFrom : public ShippedBridge, public testing::WithParamInterface<Holder> {};

TEST_P(TakeoverFrom, ANewTabGetsItsHelloAtOnce) {
    const Holder& holder = GetParam();
    if (holder.veterans > 0) deliver_roster(holder.veterans, 5);

    std::optional<WsClient> hung;
    if (holder.does == Holder::Does::reads_nothing) {
        // Its upgrade is answered, then it reads nothing: the large snapshot stops in the socket.
        const Result<std::string> ticket = testkit::request_pair_ticket(bridge::BRIDGE_PORT);
        ASSERT_TRUE(ticket) << ticket.error();
        Result<WsClient> client = WsClient::connect(bridge::BRIDGE_PORT);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->send_raw(session_head(*ticket)));
        hung.emplace(std::move(*client));
        platform::sleep_for(300ms);  // the bridge has filled the socket
    } else {
        hung = open_page();
        ASSERT_TRUE(hung);
        if (holder.does == Holder::Does::half_a_frame) {
            const std::string frame = testkit::masked_frame(TEXT, R"({"v":1,"type":"hello"})");
            ASSERT_TRUE(hung->send_raw(frame.substr(0, frame.size() / 2)));
        }
    }

    std::optional<WsClient> page;
    const Clock::duration hello = timed([&] {
        Result<WsClient> client = testkit::open_session(bridge::BRIDGE_PORT);
        if (!client) return false;
        page.emplace(std::move(*client));
        return next_of_type(*page, "hello").has_value();
    });
    std::printf("[measured] takeover from %s: hello %.1f ms\n", holder.name, milliseconds(hello));
    EXPECT_LT(hello, TAKEOVER_BOUND);
    const std::vector<std::string> logs = FakeHost::instance().log_messages();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "[corvantile] connection ended: replaced by a newer connection"), 1);
    EXPECT_EQ(logs.back(), "[corvantile] browser connected") << "the new session runs on";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, TakeoverFrom,
    testing::Values(Holder{"AHolderThatNeverAnswersItsClose", 0, Holder::Does::nothing},
                    Holder{"AHolderStoppedInTheMiddleOfAFrame", 0, Holder::Does::half_a_frame},
                    Holder{"AHolderThatReadsNothingWhile4000VeteransGoOut", 4000, Holder::Does::reads_nothing}),
    [](const testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantile::bridge_attacks
