// The bridge under load: three game-side threads publish rosters, guests and favourites as fast as
// they can while a fake main thread answers pumps and changes the observed selection and the screen,
// and a browser holds a session and sends plans. Every message the browser receives must be
// well-formed JSON and snapshot revisions must only grow; after the load the last publication
// still arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/loopback_bridge.h"
#include "testkit/veterans_fixture.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::LoopbackBridge;
using testkit::WsClient;

constexpr auto LOAD_DURATION = 2s;
constexpr auto MESSAGE_WAIT = 20s;
// Publishers run as fast as they can while the browser has seen a snapshot at most this many
// revisions back; further ahead, the socket would only fill faster than the browser parses, and
// the plans would wait behind seconds of snapshots.
constexpr std::uint64_t MAX_REVISIONS_AHEAD = 16;

std::vector<std::string> roster_texts() {
    std::vector<std::string> texts = {"[]", R"([{"trained_chara_id":1}])"};
    for (std::size_t count : {1u, 2u}) {
        texts.push_back(write_json(testkit::veterans_json(testkit::generate_veteran_records(count, static_cast<std::uint32_t>(count)))));
    }
    return texts;
}

std::string plan_message(std::uint64_t revision) {
    std::string parents;
    if (revision % 3 == 0) parents = R"(,"parents":{"a":{"trained_chara_id":12,"owner_viewer_id":900,"source":"rental"},"b_trained_chara_id":7})";
    return R"({"v":1,"type":"selection.plan","payload":{"revision":)" + std::to_string(revision) +
           R"(,"trainee":{"card_id":100101,"base_chara_id":1001})" + parents + "}}";
}

struct Received {
    std::uint64_t messages = 0;
    std::uint64_t snapshots = 0;
    std::uint64_t last_snapshot_revision = 0;
};

// Reads one message and checks it; false once a check has failed.
bool receive_and_check(WsClient& client, Received& received, Json& message) {
    Result<Json> read = testkit::read_message(client);
    if (!read) {
        ADD_FAILURE() << "message " << received.messages << ": " << read.error();
        return false;
    }
    message = std::move(*read);
    ++received.messages;
    if (message["type"] != "veterans.snapshot") return true;
    const Json& payload = message["payload"];
    if (!payload["revision"].is_number_unsigned() || !payload["trained_chara_array"].is_array() ||
        !payload["guest_chara_array"].is_array() || !payload["guest_sources"].is_object()) {
        ADD_FAILURE() << "malformed snapshot: " << write_json(payload).substr(0, 200);
        return false;
    }
    const auto revision = payload["revision"].get<std::uint64_t>();
    if (revision <= received.last_snapshot_revision) {
        ADD_FAILURE() << "snapshot revision " << revision << " after " << received.last_snapshot_revision;
        return false;
    }
    received.last_snapshot_revision = revision;
    ++received.snapshots;
    return true;
}

TEST(BridgeStress, MessagesStayWellFormedAndSnapshotRevisionsOnlyGrow) {
    testkit::bind_fake_host();
    testkit::FakeHost::instance().reset();
    std::atomic<bool> pump_requested{false};
    std::atomic<bool> screen_shown{false};
    Result<std::unique_ptr<LoopbackBridge>> started =
        LoopbackBridge::start({[&] { pump_requested.store(true); }, [&] { return screen_shown.load(); }});
    ASSERT_TRUE(started) << started.error();
    LoopbackBridge& bridge = **started;
    bridge.offer_selection();
    Result<WsClient> client = bridge.open_session();
    ASSERT_TRUE(client) << client.error();

    const std::vector<std::string> rosters = roster_texts();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> publications{0};
    std::atomic<std::uint64_t> pumps{0};
    std::atomic<std::uint64_t> seen_revision{0};
    auto keep_pace = [&] {
        while (!stop.load() && bridge.store.read_snapshot().revision > seen_revision.load() + MAX_REVISIONS_AHEAD) {
            std::this_thread::sleep_for(100us);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (std::size_t i = 0; !stop.load(); ++i) {
            bridge.store.publish_veterans(rosters[i % rosters.size()]);
            publications.fetch_add(1);
            keep_pace();
        }
    });
    threads.emplace_back([&] {
        const std::string rental = R"([{"trained_chara_id":12,"_corvantile_owner_viewer_id":900}])";
        const std::string event_rental = R"([ {"trained_chara_id":21} , {"trained_chara_id":22} ])";
        for (std::size_t i = 0; !stop.load(); ++i) {
            if (i % 3 == 0) bridge.store.publish_guests(rental, std::nullopt);
            if (i % 3 == 1) bridge.store.publish_guests(std::nullopt, event_rental);
            if (i % 3 == 2) bridge.store.publish_guests("[]", "[]");
            publications.fetch_add(1);
            keep_pace();
        }
    });
    threads.emplace_back([&] {
        for (std::size_t i = 0; !stop.load(); ++i) {
            bridge.store.publish_favorites(R"([{"icon_type":)" + std::to_string(i % 5) + R"(,"memo":"","trained_chara_id":1}])");
            publications.fetch_add(1);
            keep_pace();
        }
    });
    // The game's main thread: every pump carries out what is pending, and the player moves around.
    threads.emplace_back([&] {
        const std::int32_t cards[] = {100101, 100201, 100301};
        for (std::size_t tick = 0; !stop.load(); ++tick) {
            if (pump_requested.exchange(false)) {
                pumps.fetch_add(1);
                {
                    auto trainee = bridge.coordinator.trainee().lock();
                    if (trainee.pending()) {
                        const selection::TraineeTarget target = *trainee.pending();
                        trainee.report_pending_outcome(target, selection::ReportState::Selected);
                    }
                }
                auto parents = bridge.coordinator.parents().lock();
                if (parents.pending()) {
                    const selection::ParentRequest request = *parents.pending();
                    parents.report_pending_outcome(request, selection::ReportState::Selected);
                }
            }
            if (tick % 4 == 0) bridge.coordinator.observed().observe_trainee(cards[tick / 4 % 3], cards);
            if (tick % 16 == 0) screen_shown.store(!screen_shown.load());
            std::this_thread::sleep_for(500us);
        }
    });

    Received received;
    std::uint64_t plans = 0;
    const auto start = std::chrono::steady_clock::now();
    bool healthy = true;
    while (healthy && std::chrono::steady_clock::now() - start < LOAD_DURATION) {
        const std::uint64_t revision = ++plans;
        ASSERT_TRUE(client->send_frame(0x81, plan_message(revision)));
        // Everything up to the trainee's outcome for this plan.
        const auto deadline = std::chrono::steady_clock::now() + MESSAGE_WAIT;
        for (;;) {
            Json message;
            healthy = receive_and_check(*client, received, message);
            if (!healthy) break;
            seen_revision.store(received.last_snapshot_revision);
            const Json& payload = message["payload"];
            if (message["type"] == "protocol.error") {
                ADD_FAILURE() << write_json(message);
                healthy = false;
                break;
            }
            if (message["type"] == "selection.status" && payload.value("revision", std::uint64_t{0}) == revision &&
                payload.value("state", "") == "selected" && payload.value("target", "") == "trainee") {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no outcome for plan " << revision;
                healthy = false;
                break;
            }
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(healthy);

    // Whatever the load left behind, the last publication arrives.
    bridge.store.publish_veterans(R"([{"trained_chara_id":99}])");
    const std::uint64_t final_revision = bridge.store.read_snapshot().revision;
    while (received.last_snapshot_revision < final_revision) {
        Json message;
        ASSERT_TRUE(receive_and_check(*client, received, message));
    }
    EXPECT_EQ(received.last_snapshot_revision, final_revision);

    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::cout << "stress: " << seconds << " s, " << publications.load() << " publications, " << plans << " plans, "
              << pumps.load() << " pumps, " << received.messages << " messages received, " << received.snapshots
              << " snapshots (last revision " << received.last_snapshot_revision << ")\n";
    // Floors low enough for a loaded two-core machine under a sanitizer; the figures above tell more.
    EXPECT_GE(received.snapshots, 3u);
    EXPECT_GE(plans, 3u);
}

}  // namespace
}  // namespace corvantile::bridge
