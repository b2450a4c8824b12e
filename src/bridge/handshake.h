#pragma once
// The HTTP/1.1 upgrade that opens every bridge connection: reading the request head, checking it in
// a fixed order, and either pairing (bootstrap) or admitting a session with a pair ticket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/pair_tickets.h"
#include "platform/platform.h"
#include "support/joined_text.h"
#include "support/result.h"

namespace corvantile::bridge {

inline constexpr std::uint16_t BRIDGE_PORT = 17823;
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 8'192;  // the request head, with its empty line
inline constexpr std::size_t HANDSHAKE_READ_SIZE = 1'024;
// The whole request head must arrive within this time.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIME_LIMIT{2'000};
inline constexpr std::string_view HEAD_NOT_RECEIVED_IN_TIME = "request head not received within 2 s";
inline constexpr std::string_view CONNECTION_CLOSED_DURING_HANDSHAKE = "connection closed during handshake";
inline constexpr std::string_view HEADERS_TOO_LARGE = "handshake headers too large";
inline constexpr std::string_view HOST_NOT_ALLOWED = "host is not allowed";

inline constexpr std::string_view BOOTSTRAP_PATH = "/corvantile/bootstrap";
inline constexpr std::string_view SESSION_PATH = "/corvantile/v1";

// The bridge's address and URLs as texts quote them: "127.0.0.1:17823",
// "ws://127.0.0.1:17823/corvantile/bootstrap" and "ws://127.0.0.1:17823/corvantile/v1".
inline constexpr std::string_view LOOPBACK_ADDRESS = "127.0.0.1";
inline constexpr std::string_view LOOPBACK_NAME = "localhost";
inline constexpr std::string_view PORT_SEPARATOR = ":";
inline constexpr std::string_view WEBSOCKET_SCHEME = "ws://";
inline constexpr std::string_view BRIDGE_ADDRESS =
    joined_text<LOOPBACK_ADDRESS, PORT_SEPARATOR, decimal_text<BRIDGE_PORT>>;
inline constexpr std::string_view BOOTSTRAP_URL = joined_text<WEBSOCKET_SCHEME, BRIDGE_ADDRESS, BOOTSTRAP_PATH>;
inline constexpr std::string_view SESSION_URL = joined_text<WEBSOCKET_SCHEME, BRIDGE_ADDRESS, SESSION_PATH>;
inline constexpr std::string_view BOOTSTRAP_SUBPROTOCOL = "corvantile.bootstrap.v1";
inline constexpr std::string_view SESSION_SUBPROTOCOL = "corvantile.v1";
inline constexpr std::string_view LOCAL_DEVELOPMENT_ORIGIN = "http://localhost:8787";
inline constexpr std::string_view PRODUCTION_ORIGIN = "https://tovrin.app";

inline constexpr std::string_view BAD_REQUEST = "400 Bad Request";
inline constexpr std::string_view FORBIDDEN = "403 Forbidden";

enum class Route { bootstrap, session };

struct UpgradeRequest {
    Route route = Route::bootstrap;
    std::string ticket;  // session only: 64 lowercase hexadecimal characters
    std::string key;     // Sec-WebSocket-Key as received (trimmed), not decoded
};

// Collects a request head from the bytes as they arrive: up to and including its empty line, which
// must end within MAX_HANDSHAKE_BYTES. Bytes behind the head are discarded.
class RequestHeadReader {
public:
    enum class Progress { incomplete, complete, too_large };

    Progress add(std::string_view bytes);
    // The head, once add() reported it complete.
    std::string_view head() const { return buffer_; }

private:
    std::string buffer_;
};

// The Host values a browser sends for the bridge on `port`: "127.0.0.1:<port>" and
// "localhost:<port>".
bool is_bridge_host(std::string_view host, std::uint16_t port);

// Checks a request head in the fixed order: UTF-8, request line, route, header lines, Origin, Host,
// Upgrade and Connection, version, subprotocol, key. `port` is the one the bridge listens on. A
// refusal text is answered with FORBIDDEN.
Result<UpgradeRequest> validate_request_head(std::string_view head, std::uint16_t port = BRIDGE_PORT);

// The Sec-WebSocket-Accept value for a key: base64 of SHA-1 over the key and the RFC 6455 GUID.
Result<std::string> compute_accept_key(std::string_view key);

// "HTTP/1.1 <status>" with an empty body and "Connection: close"; a failed write is ignored.
void write_error_response(platform::ByteStream& stream, std::string_view status);

// "101 Switching Protocols" with the accept value and the chosen subprotocol, in one write.
Status write_upgrade_response(platform::ByteStream& stream, std::string_view accept_key,
                              std::string_view subprotocol);

enum class HandshakeEnd {
    session_admitted,    // the 101 response is out; the session starts
    bootstrap_finished,  // the ticket and the close frame are out; close the socket at once
    rejected,            // an error response is out; end with end_text
    failed,              // nothing more is written; end with end_text
};

struct HandshakeOutcome {
    HandshakeEnd end;
    std::string end_text;  // empty for session_admitted and bootstrap_finished
};

// Answers a complete request head: refuses it (FORBIDDEN), pairs the browser, or admits the
// session, issuing and consuming pair tickets in the given store.
HandshakeOutcome answer_request_head(platform::ByteStream& stream, PairTicketStore& tickets, std::string_view head,
                                     std::uint16_t port = BRIDGE_PORT);

// A head that did not arrive whole: answered with BAD_REQUEST, ending with the text.
HandshakeOutcome refuse_unfinished_head(platform::ByteStream& stream, std::string end_text);

}  // namespace corvantile::bridge
