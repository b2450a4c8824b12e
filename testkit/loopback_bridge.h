#pragma once
// A bridge server on an ephemeral loopback port over fresh records, for tests that talk to it over
// real sockets: conformance, security, stress and soak.
//
//     Result<std::unique_ptr<LoopbackBridge>> bridge = LoopbackBridge::start();
//     Result<WsClient> client = (*bridge)->open_session();   // paired, greeting read

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/server.h"
#include "support/result.h"
#include "testkit/bridge_session.h"
#include "testkit/ws_client.h"

namespace corvantile::testkit {

class LoopbackBridge {
    // First, so that the ticket store below can read it. The tickets' clock stands still unless a
    // test moves it, so expiry does not depend on how fast the machine runs the test.
    std::atomic<std::int64_t> ticket_clock_ns_{1'000'000'000};

public:
    // The fake host must be bound: the bridge thread logs.
    static Result<std::unique_ptr<LoopbackBridge>> start(selection::GameLinks links = {});

    std::uint16_t port() const { return port_; }

    // Moves the pair tickets' clock forward.
    void advance_ticket_clock(std::chrono::nanoseconds step) { ticket_clock_ns_ += step.count(); }

    // Sets the readiness flags under which "hello" offers trainee, parent and rental selection.
    void offer_selection();

    // Pairs through the bootstrap path and opens a session with the ticket; the greeting, up to
    // and including "selection.screen", has been read.
    Result<WsClient> open_session();

    store::SnapshotStore store;
    selection::SelectionCoordinator coordinator;
    host::ProcessFlags flags;
    bridge::SessionGate gate;
    bridge::PairTicketStore tickets{
        [this] { return std::chrono::nanoseconds(ticket_clock_ns_.load()); },
        platform::fill_random_bytes};

private:
    LoopbackBridge() = default;

    bridge::BridgeContext context_{store, coordinator, flags, gate, tickets};
    std::unique_ptr<bridge::BridgeServer> server_;
    std::optional<bridge::BridgeThread> thread_;  // destroyed first: stops and joins the thread
    std::uint16_t port_ = 0;
};

}  // namespace corvantile::testkit
