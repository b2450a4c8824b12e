#include "testkit/loopback_bridge.h"

#include <nlohmann/json.hpp>

namespace corvantile::testkit {

// The ticket clock's lambda captures `this`, so the object lives on the heap and only the pointer
// to it moves.
Result<std::unique_ptr<LoopbackBridge>> LoopbackBridge::start(selection::GameLinks links) {
    std::unique_ptr<LoopbackBridge> bridge(new LoopbackBridge());
    bridge->coordinator.link_game(std::move(links));
    // Lookup of a name before `::` ignores variables, so the local `bridge` does not hide the
    // namespace.
    Result<std::unique_ptr<bridge::BridgeServer>> server = bridge::BridgeServer::create(bridge->context_);
    if (!server) return fail(server.error());
    bridge->server_ = std::move(*server);
    // Port 0 lets the system pick a free port. It has to be read back before the listener is moved
    // into the thread.
    Result<platform::Socket> listener = platform::listen_on_loopback(0, bridge::LISTEN_BACKLOG);
    if (!listener) return fail(listener.error());
    Result<std::uint16_t> port = listener->local_port();
    if (!port) return fail(port.error());
    bridge->port_ = *port;
    Result<bridge::BridgeThread> thread = bridge::BridgeThread::start(*bridge->server_, std::move(*listener));
    if (!thread) return fail(thread.error());
    bridge->thread_.emplace(std::move(*thread));
    return bridge;
}

void LoopbackBridge::offer_selection() {
    // The list holds pointers to members, applied to this bridge's own flags in the loop.
    for (auto flag : {&host::ProcessFlags::trainee_resolver_ready, &host::ProcessFlags::parent_resolver_ready,
                      &host::ProcessFlags::rental_fields_ready, &host::ProcessFlags::core_pumps_ready,
                      &host::ProcessFlags::all_pumps_ready, &host::ProcessFlags::succession_show_ready,
                      &host::ProcessFlags::succession_hide_ready}) {
        host::write_flag(flags.*flag, true);
    }
}

Result<WsClient> LoopbackBridge::open_session() {
    Result<WsClient> client = testkit::open_session(port_);
    if (!client) return client;
    for (;;) {
        Result<nlohmann::json> message = read_message(*client);
        if (!message) return fail("greeting: " + message.error());
        if ((*message)["type"] == "selection.screen") break;
    }
    return client;
}

}  // namespace corvantile::testkit
