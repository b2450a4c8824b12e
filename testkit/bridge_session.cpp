#include "testkit/bridge_session.h"

#include <string>

#include "bridge/handshake.h"
#include "platform/platform.h"
#include "support/json_record.h"

namespace corvantile::testkit {

namespace {
constexpr std::uint8_t SINGLE_TEXT_FRAME = 0x81;
}

bool wait_until_the_bridge_port_is_free() {
    return wait_until([] { return platform::listen_on_loopback(bridge::BRIDGE_PORT, 1).has_value(); },
                      std::chrono::minutes(2));
}

void BridgeRecords::offer_selection() {
    for (auto flag : {&host::ProcessFlags::trainee_resolver_ready, &host::ProcessFlags::parent_resolver_ready,
                      &host::ProcessFlags::core_pumps_ready, &host::ProcessFlags::succession_show_ready,
                      &host::ProcessFlags::succession_hide_ready}) {
        host::write_flag(flags.*flag, true);
    }
}

Result<WsClient> open_session(std::uint16_t port) {
    Result<std::string> ticket = request_pair_ticket(port);
    if (!ticket) return fail("pairing: " + ticket.error());
    Result<WsClient> client = WsClient::connect(port);
    if (!client) return fail(client.error());
    if (Status sent = client->send_upgrade("/corvantile/v1?token=" + *ticket, browser_upgrade_headers("corvantile.v1", port)); !sent) {
        return fail(sent.error());
    }
    Result<std::string> head = client->read_response_head();
    if (!head) return fail(head.error());
    if (!head->starts_with("HTTP/1.1 101 ")) return fail("session refused: " + *head);
    return client;
}

Result<nlohmann::json> read_message(WsClient& client) {
    Result<ServerFrame> frame = client.read_frame();
    if (!frame) return fail(frame.error());
    if (frame->first_byte != SINGLE_TEXT_FRAME) {
        return fail("expected a single text frame, got first byte " + std::to_string(frame->first_byte));
    }
    return parse_json(frame->payload);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvantile::testkit
