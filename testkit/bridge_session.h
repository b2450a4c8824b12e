#pragma once
// What tests of the bridge share: the records a bridge runs over, a session opened as a page opens
// one, and the messages read from it.
//
//     class MyTest : public testing::Test, public testkit::BridgeRecords { ... };   // context, store, ...
//     WsClient client = testkit::value_or_throw(testkit::open_session(port));      // 101 read
//     nlohmann::json hello = testkit::value_or_throw(testkit::read_message(client));

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/protocol.h"
#include "support/result.h"
#include "testkit/ws_client.h"

namespace corvantile::testkit {

// Fresh records for one bridge, and the context that hands them to it.
struct BridgeRecords {
    // Sets the readiness flags under which "hello" offers trainee and parent selection.
    void offer_selection();

    store::SnapshotStore store;
    selection::SelectionCoordinator coordinator;
    host::ProcessFlags flags;
    bridge::SessionGate gate;
    bridge::PairTicketStore tickets;
    bridge::BridgeContext context{store, coordinator, flags, gate, tickets};
};

// Pairs through the bootstrap path and opens a session with the ticket; the 101 response has been
// read, the greeting has not.
Result<WsClient> open_session(std::uint16_t port);

// The next frame, which must be a single text frame, as a JSON message.
Result<nlohmann::json> read_message(WsClient& client);

// Polls the condition every millisecond until it holds; false once the limit has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Another program (a test of another build on the machine, the simulator) may hold the bridge's
// fixed port 17823 for a while: waits up to two minutes for it to be free; false if it never is.
bool wait_until_the_bridge_port_is_free();

// The value of a result a test cannot go on without. A failure is thrown with its text, which
// GoogleTest reports as the test's failure.
template <class T>
T value_or_throw(Result<T> result) {
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

}  // namespace corvantile::testkit
