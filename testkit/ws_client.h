#pragma once
// A raw WebSocket client for tests: connects to 127.0.0.1, sends an upgrade request with chosen
// headers and masked frames with chosen bytes, and reads what the server answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/handshake.h"
#include "platform/platform.h"
#include "support/result.h"

namespace corvantile::testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::array<std::uint8_t, 4> DEFAULT_MASK_KEY = {0x37, 0xFA, 0x21, 0x3D};

// The headers a browser on the local development origin sends for the subprotocol.
// The Host header names 127.0.0.1 and the port, as a browser's does for the bridge's address.
HeaderList browser_upgrade_headers(std::string_view subprotocol, std::uint16_t port = bridge::BRIDGE_PORT);

// "GET <target> HTTP/1.1", one "Name: value" line per header, and the empty line.
std::string upgrade_request(std::string_view target, const HeaderList& headers);

// The payload of a close frame: the status code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

// A client frame with the given first byte (FIN, reserved bits, opcode), the shortest length form,
// the mask bit and key, and the masked payload.
std::string masked_frame(std::uint8_t first_byte, std::string_view payload,
                         std::array<std::uint8_t, 4> key = DEFAULT_MASK_KEY);

struct ServerFrame {
    std::uint8_t first_byte = 0;
    std::string payload;
    std::uint8_t opcode() const { return first_byte & 0x0F; }
};

// One unmasked server frame at the front of the bytes, or nothing while it is incomplete.
std::optional<ServerFrame> parse_server_frame(std::string_view bytes, std::size_t& consumed);

class WsClient {
public:
    // Connects with a 5 s receive timeout, and gives each send 5 s, so a silent server fails a test
    // instead of hanging it.
    static Result<WsClient> connect(std::uint16_t port);

    Status send_raw(std::string_view bytes);
    Status send_upgrade(std::string_view target, const HeaderList& headers);
    Status send_frame(std::uint8_t first_byte, std::string_view payload);

    // The response head up to and including its empty line.
    Result<std::string> read_response_head();
    Result<ServerFrame> read_frame();
    // Succeeds once the server has closed the connection with no further bytes.
    Status expect_closed();

    platform::Socket& socket() { return socket_; }

private:
    explicit WsClient(platform::Socket socket) : socket_(std::move(socket)) {}
    Status receive_more();

    platform::Socket socket_;
    std::string buffered_;
};

// Runs a bootstrap handshake against the port and returns the ticket from its "pair.ticket" message.
Result<std::string> request_pair_ticket(std::uint16_t port);

}  // namespace corvantile::testkit
