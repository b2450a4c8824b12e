#include "testkit/ws_client.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "bridge/handshake.h"

namespace corvantile::testkit {
namespace {

constexpr std::chrono::milliseconds CLIENT_TIMEOUT{5000};

// Sizes up to 125 fit beside the mask bit; 126 announces a two-byte length and 127 an eight-byte
// one, high byte first. With mask bit 0x80 a size of 300 gives 0xFE 0x01 0x2C.
void append_length(std::string& out, std::uint8_t mask_bit, std::size_t size) {
    if (size < 126) {
        out.push_back(static_cast<char>(mask_bit | size));
    } else if (size < 65536) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        // The size is widened to 64 bits first, because a shift by 56 is undefined where size_t
        // has 32 bits.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(std::uint64_t{size} >> shift));
    }
}

}  // namespace

HeaderList browser_upgrade_headers(std::string_view subprotocol, std::uint16_t port) {
    return {
        {"Host", std::string(bridge::LOOPBACK_ADDRESS) + ":" + std::to_string(port)},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Origin", "http://localhost:8787"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Protocol", std::string(subprotocol)},
    };
}

std::string upgrade_request(std::string_view target, const HeaderList& headers) {
    std::string request = "GET ";
    request.append(target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n");
    return request;
}

// Code 1000 becomes the bytes 0x03 0xE8. Neither the code nor the length of the reason is checked.
std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return payload.append(reason);
}

std::string masked_frame(std::uint8_t first_byte, std::string_view payload, std::array<std::uint8_t, 4> key) {
    std::string frame(1, static_cast<char>(first_byte));
    append_length(frame, 0x80, payload.size());
    frame.append(reinterpret_cast<const char*>(key.data()), key.size());
    // The key repeats every four bytes. With the default key, first byte 0x81 and payload "Hi"
    // give 81 82 37 FA 21 3D 7F 93.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return frame;
}

// Sets consumed only when it returns a frame, and then to header plus payload. The bytes 81 7E 01
// 2C start a frame with a payload of 300, so consumed becomes 304 once all of them are there.
std::optional<ServerFrame> parse_server_frame(std::string_view bytes, std::size_t& consumed) {
    if (bytes.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t header = 2;
    if (size == 126 || size == 127) {
        const std::size_t length_bytes = size == 126 ? 2 : 8;
        if (bytes.size() < 2 + length_bytes) return std::nullopt;
        size = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) size = (size << 8) | byte(2 + i);
        header += length_bytes;
    }
    // Without this test substr would quietly return a shortened payload for a frame still in
    // transit.
    if (bytes.size() < header + size) return std::nullopt;
    consumed = header + static_cast<std::size_t>(size);
    return ServerFrame{byte(0), std::string(bytes.substr(header, static_cast<std::size_t>(size)))};
}

Result<WsClient> WsClient::connect(std::uint16_t port) {
    Result<platform::Socket> socket = platform::connect_to_loopback(port);
    if (!socket) return fail(socket.error());
    if (Status set = socket->set_receive_timeout(CLIENT_TIMEOUT); !set) return fail(set.error());
    return WsClient(std::move(*socket));
}

Status WsClient::send_raw(std::string_view bytes) { return socket_.send_all(bytes, CLIENT_TIMEOUT); }

Status WsClient::send_upgrade(std::string_view target, const HeaderList& headers) {
    return send_raw(upgrade_request(target, headers));
}

Status WsClient::send_frame(std::uint8_t first_byte, std::string_view payload) {
    return send_raw(masked_frame(first_byte, payload));
}

// Makes one receive and appends what came. A chunk may hold part of an item or several, so the
// callers parse again after each success.
Status WsClient::receive_more() {
    char chunk[16384];
    const platform::ReceiveResult got = socket_.receive(chunk);
    switch (got.status) {
        case platform::ReceiveStatus::received:
            buffered_.append(chunk, got.size);
            return {};
        case platform::ReceiveStatus::closed:
            return fail("server closed the connection");
        case platform::ReceiveStatus::timed_out:
        case platform::ReceiveStatus::failed:
            break;
    }
    return fail(got.error);
}

// Looks in the buffer before it receives, since an earlier read may already have brought the whole
// head. Bytes behind the empty line stay buffered.
Result<std::string> WsClient::read_response_head() {
    for (;;) {
        if (const std::size_t end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buffered_.substr(0, end + 4);
            buffered_.erase(0, end + 4);
            return head;
        }
        if (Status more = receive_more(); !more) return fail(more.error());
    }
}

Result<ServerFrame> WsClient::read_frame() {
    for (;;) {
        std::size_t consumed = 0;
        if (std::optional<ServerFrame> frame = parse_server_frame(buffered_, consumed)) {
            buffered_.erase(0, consumed);
            return std::move(*frame);
        }
        if (Status more = receive_more(); !more) return fail(more.error());
    }
}

// Makes a single receive, so a timeout fails it too. Buffered bytes fail it at once, as they were
// sent before the close and never read.
Status WsClient::expect_closed() {
    if (!buffered_.empty()) return fail("unread bytes before the close");
    char chunk[256];
    const platform::ReceiveResult got = socket_.receive(chunk);
    if (got.status == platform::ReceiveStatus::closed) return {};
    if (got.status == platform::ReceiveStatus::received) return fail("bytes arrived instead of the close");
    return fail(got.error);
}

Result<std::string> request_pair_ticket(std::uint16_t port) {
    Result<WsClient> client = WsClient::connect(port);
    if (!client) return fail(client.error());
    if (Status sent = client->send_upgrade("/corvantile/bootstrap", browser_upgrade_headers("corvantile.bootstrap.v1", port));
        !sent) {
        return fail(sent.error());
    }
    const Result<std::string> head = client->read_response_head();
    if (!head) return fail(head.error());
    if (!head->starts_with("HTTP/1.1 101 ")) return fail("bootstrap refused: " + head->substr(0, head->find('\r')));
    const Result<ServerFrame> message = client->read_frame();
    if (!message) return fail(message.error());
    const nlohmann::json parsed = nlohmann::json::parse(message->payload, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("payload") || !parsed["payload"].contains("token") ||
        !parsed["payload"]["token"].is_string()) {
        return fail("bootstrap sent no ticket");
    }
    return parsed["payload"]["token"].get<std::string>();
}

}  // namespace corvantile::testkit
