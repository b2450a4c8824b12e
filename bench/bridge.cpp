// The bridge on a loopback port, beside raw loopback TCP measured in the same run.
//
// Latency: from a publish into the store (or a driver's outcome in the coordinator) until a silent
// client holds the whole "veterans.snapshot" (or "selection.status") frame; 200 changes, median and
// 99th percentile as counters. The 100 ms session receive timeout bounds it; the wake-up on every
// change is what brings it down to the loopback round trip, measured beside it.
//
// Throughput: one 32 MiB snapshot to a client that asks with "veterans.request", beside raw TCP
// with 64 KiB writes, both read by the same client loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_host.h"
#include "testkit/ws_client.h"

namespace corvantile {
namespace {

using Clock = std::chrono::steady_clock;
using testkit::WsClient;

constexpr int CHANGES = 200;
constexpr std::size_t RAW_WRITE = 64 * 1024;
constexpr std::size_t CLIENT_READ = 1024 * 1024;
// Each send of the raw peers gets as long as the bridge gives a small frame.
constexpr std::chrono::milliseconds PEER_SEND_LIMIT = bridge::SEND_TIME_LIMIT;

void report_percentiles(benchmark::State& state, std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    const auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(microseconds.size()));
        return microseconds[std::min(microseconds.size() - 1, index)];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

// Reads until `size` bytes have arrived, into the buffer when they fit, else over and over it; a
// large buffer hands the kernel large reads.
bool read_exactly(platform::Socket& socket, std::vector<char>& buffer, std::size_t size) {
    const bool keep = size <= buffer.size();
    std::size_t received = 0;
    while (received < size) {
        char* into = buffer.data() + (keep ? received : 0);
        const std::size_t room = keep ? size - received : std::min(buffer.size(), size - received);
        const platform::ReceiveResult got = socket.receive(std::span(into, room));
        if (got.status != platform::ReceiveStatus::received) return false;
        received += got.size;
    }
    return true;
}

// The payload size of the unmasked server frame whose header is next on the socket.
std::optional<std::size_t> read_frame_header(platform::Socket& socket) {
    std::vector<char> bytes(8);
    if (!read_exactly(socket, bytes, 2)) return std::nullopt;
    const std::size_t size = static_cast<unsigned char>(bytes[1]) & 0x7F;
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extended == 0) return size;
    if (!read_exactly(socket, bytes, extended)) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    return length;
}

// A bridge server on an ephemeral port with fresh records, and a client session on it.
class BridgeBench : public testkit::BridgeRecords {
public:
    BridgeBench() {
        testkit::bind_fake_host();
        coordinator.link_game({[] {}, [] { return false; }});
        for (auto flag : {&host::ProcessFlags::trainee_resolver_ready, &host::ProcessFlags::core_pumps_ready,
                          &host::ProcessFlags::succession_show_ready, &host::ProcessFlags::succession_hide_ready}) {
            host::write_flag(flags.*flag, true);
        }
        server = std::move(*bridge::BridgeServer::create(context));
        platform::Socket listener = std::move(*platform::listen_on_loopback(0, bridge::LISTEN_BACKLOG));
        port = *listener.local_port();
        thread.emplace(std::move(*bridge::BridgeThread::start(*server, std::move(listener))));
    }

    // Pairs, upgrades and reads the session's first messages.
    std::optional<WsClient> open_session(std::size_t first_messages) {
        Result<WsClient> client = testkit::open_session(port);
        if (!client) return std::nullopt;
        for (std::size_t i = 0; i < first_messages; ++i) {
            if (!client->read_frame()) return std::nullopt;
        }
        return std::move(*client);
    }

    std::unique_ptr<bridge::BridgeServer> server;
    std::optional<bridge::BridgeThread> thread;
    std::uint16_t port = 0;
};

void BM_publish_to_client(benchmark::State& state) {
    BridgeBench bench;
    std::optional<WsClient> client = bench.open_session(2);  // hello, selection.screen
    if (!client) return state.SkipWithError("no session");
    const std::string roster_tail = std::string(1000, ' ') + "]";
    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        const std::string roster = "[" + std::to_string(++round) + roster_tail;
        const auto start = Clock::now();
        bench.store.publish_veterans(roster);
        const Result<testkit::ServerFrame> frame = client->read_frame();
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        if (!frame || frame->payload.find("veterans.snapshot") == std::string::npos) {
            return state.SkipWithError("no snapshot frame");
        }
        state.SetIterationTime(elapsed.count());
        latencies.push_back(elapsed.count() * 1e6);
    }
    report_percentiles(state, std::move(latencies));
}

void BM_driver_outcome_to_client(benchmark::State& state) {
    BridgeBench bench;
    std::optional<WsClient> client = bench.open_session(2);
    if (!client) return state.SkipWithError("no session");
    std::vector<double> latencies;
    int revision = 0;
    for (auto _ : state) {
        const std::string plan = R"({"v":1,"type":"selection.plan","payload":{"revision":)" +
                                 std::to_string(++revision) + R"(,"trainee":{"card_id":100101,"base_chara_id":1001}}})";
        if (!client->send_frame(0x81, plan)) return state.SkipWithError("plan not sent");
        while (!bench.coordinator.trainee().lock().pending()) std::this_thread::yield();

        const auto start = Clock::now();
        {
            auto held = bench.coordinator.trainee().lock();
            held.report_pending_outcome(*held.pending(), selection::ReportState::Selected);
        }
        const Result<testkit::ServerFrame> frame = client->read_frame();
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        if (!frame || frame->payload.find("selection.status") == std::string::npos) {
            return state.SkipWithError("no status frame");
        }
        state.SetIterationTime(elapsed.count());
        latencies.push_back(elapsed.count() * 1e6);
    }
    report_percentiles(state, std::move(latencies));
}

// The peer: one byte there and back over loopback TCP.
void BM_raw_loopback_round_trip(benchmark::State& state) {
    platform::Socket listener = std::move(*platform::listen_on_loopback(0, 1));
    const std::uint16_t port = *listener.local_port();
    std::thread echo([&] {
        platform::Socket peer = std::move(*platform::accept_connection(listener));
        (void)peer.set_no_delay();
        char byte;
        while (peer.receive(std::span(&byte, 1)).status == platform::ReceiveStatus::received) {
            if (!peer.send_all(std::string_view(&byte, 1), PEER_SEND_LIMIT)) break;
        }
    });
    platform::Socket client = std::move(*platform::connect_to_loopback(port));
    (void)client.set_no_delay();
    std::vector<double> latencies;
    char byte = 'x';
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!client.send_all(std::string_view(&byte, 1), PEER_SEND_LIMIT) ||
            client.receive(std::span(&byte, 1)).status != platform::ReceiveStatus::received) {
            state.SkipWithError("echo failed");
            break;
        }
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(elapsed.count());
        latencies.push_back(elapsed.count() * 1e6);
    }
    client.close();
    echo.join();
    report_percentiles(state, std::move(latencies));
}

void BM_snapshot_32mib_to_client(benchmark::State& state) {
    BridgeBench bench;
    std::string roster(store::MAX_SNAPSHOT_TOTAL, '1');
    roster.front() = '[';
    roster.back() = ']';
    if (bench.store.publish_veterans(roster) != store::PublishOutcome::stored) return state.SkipWithError("not stored");
    std::optional<WsClient> client = bench.open_session(0);
    if (!client) return state.SkipWithError("no session");
    // The first messages: hello, the snapshot itself, selection.screen.
    for (int i = 0; i < 3; ++i) {
        if (!client->read_frame()) return state.SkipWithError("no first messages");
    }
    std::vector<char> buffer(CLIENT_READ);
    std::size_t frame_size = 0;
    for (auto _ : state) {
        if (!client->send_frame(0x81, R"({"v":1,"type":"veterans.request"})")) return state.SkipWithError("not sent");
        const std::optional<std::size_t> size = read_frame_header(client->socket());
        if (!size || !read_exactly(client->socket(), buffer, *size)) return state.SkipWithError("no snapshot");
        frame_size = *size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
}

// The peer: the same amount of bytes over raw loopback TCP, written 64 KiB at a time.
void BM_raw_loopback_32mib_64kib_writes(benchmark::State& state) {
    constexpr std::size_t total = store::MAX_SNAPSHOT_TOTAL;
    platform::Socket listener = std::move(*platform::listen_on_loopback(0, 1));
    const std::uint16_t port = *listener.local_port();
    std::thread sender([&] {
        platform::Socket peer = std::move(*platform::accept_connection(listener));
        const std::string chunk(RAW_WRITE, '1');
        char request;
        while (peer.receive(std::span(&request, 1)).status == platform::ReceiveStatus::received) {
            for (std::size_t sent = 0; sent < total; sent += RAW_WRITE) {
                if (!peer.send_all(std::string_view(chunk).substr(0, std::min(RAW_WRITE, total - sent)), PEER_SEND_LIMIT)) return;
            }
        }
    });
    platform::Socket client = std::move(*platform::connect_to_loopback(port));
    std::vector<char> buffer(CLIENT_READ);
    for (auto _ : state) {
        if (!client.send_all("r", PEER_SEND_LIMIT) || !read_exactly(client, buffer, total)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    client.close();
    sender.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

BENCHMARK(BM_publish_to_client)->Iterations(CHANGES)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_driver_outcome_to_client)->Iterations(CHANGES)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_loopback_round_trip)->Iterations(CHANGES)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snapshot_32mib_to_client)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_raw_loopback_32mib_64kib_writes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
}  // namespace corvantile

BENCHMARK_MAIN();
