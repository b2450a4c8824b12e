#include "bridge/handshake.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "bridge/frame_codec.h"
#include "bridge/protocol.h"
#include "host/host_api.h"
#include "support/text.h"
#include "support/utf8.h"

namespace corvantile::bridge {
namespace {

constexpr std::string_view NOT_UTF8 = "handshake is not UTF-8";
constexpr std::string_view MISSING_METHOD = "missing method";
constexpr std::string_view MISSING_TARGET = "missing target";
constexpr std::string_view MISSING_HTTP_VERSION = "missing HTTP version";
constexpr std::string_view INVALID_REQUEST_LINE = "invalid WebSocket request line";
constexpr std::string_view MISSING_BRIDGE_TOKEN = "missing bridge token";
constexpr std::string_view INVALID_BRIDGE_PATH = "invalid bridge path";
constexpr std::string_view INVALID_PAIR_TICKET = "invalid pair ticket";
constexpr std::string_view MALFORMED_HEADER = "malformed HTTP header";
constexpr std::string_view INVALID_HEADER_NAME = "invalid HTTP header name";
constexpr std::string_view ORIGIN_NOT_ALLOWED = "origin is not allowed";
constexpr std::string_view MISSING_UPGRADE_HEADERS = "missing WebSocket upgrade headers";
constexpr std::string_view UNSUPPORTED_VERSION = "unsupported WebSocket version";
constexpr std::string_view SUBPROTOCOL_MISSING = "required WebSocket subprotocol missing";
constexpr std::string_view INVALID_KEY = "invalid Sec-WebSocket-Key";
constexpr std::string_view TICKET_REFUSED = "pair ticket is invalid, expired, or already used";
constexpr std::string_view TICKET_ISSUED = "[corvantile] browser pairing ticket issued";

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view REQUEST_METHOD = "GET";
constexpr std::string_view HTTP_VERSION = "HTTP/1.1";
constexpr std::string_view TICKET_QUERY_PREFIX = "token=";
constexpr std::string_view WEBSOCKET_VERSION = "13";
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t MAX_KEY_LENGTH = 128;
constexpr std::string_view PAIR_TICKET_TYPE = "pair.ticket";
constexpr std::string_view PAIRED_REASON = "paired";

// Both views point into the request head, so a Header must not outlive the text given to
// validate_request_head.
struct Header {
    std::string_view name;  // as received; compared ignoring ASCII case
    std::string_view value;  // trimmed
};

Failure refuse(std::string_view text) { return fail(std::string(text)); }

bool is_request_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters HTTP allows in a header name. A space is not among them, so "Host : x" is
// refused.
bool is_token_character(char c) {
    return is_ascii_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The base64 characters with padding. The key is hashed as text and not decoded, so only its
// characters are checked, not its structure.
bool is_key_character(char c) { return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '='; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits text at every "\r\n"; text without one is a single line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}
    // Hands out one line per call and returns false once the last one is gone. "a\r\nb" gives a,
    // then b, then false; empty text gives one empty line.
    bool next(std::string_view& line) {
        if (done_) return false;
        const std::size_t end = rest_.find(LINE_END);
        if (end == std::string_view::npos) {
            line = rest_;
            done_ = true;
        } else {
            line = rest_.substr(0, end);
            rest_.remove_prefix(end + LINE_END.size());
        }
        return true;
    }

private:
    std::string_view rest_;
    // Needed because an empty rest_ may still stand for one more, empty line.
    bool done_ = false;
};

Status check_request_line(std::string_view line, std::string_view& target) {
    // The fourth slot is there to notice surplus: "GET /x HTTP/1.1 y" fills it and is refused, and
    // the loop needs to look no further.
    std::array<std::string_view, 4> pieces;
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < pieces.size()) {
        while (i < line.size() && is_request_line_space(line[i])) ++i;
        // Reached at the end of the line, also after trailing spaces, so these do not count as a
        // piece.
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !is_request_line_space(line[i])) ++i;
        pieces[count++] = line.substr(start, i - start);
    }
    // The counts are tested first, so the comparison below reads only pieces that were filled and
    // the reason names the first one missing.
    if (count < 1) return refuse(MISSING_METHOD);
    if (count < 2) return refuse(MISSING_TARGET);
    if (count < 3) return refuse(MISSING_HTTP_VERSION);
    if (pieces[0] != REQUEST_METHOD || pieces[2] != HTTP_VERSION || count > 3) return refuse(INVALID_REQUEST_LINE);
    // Set only on success; it is a view into the line, not a copy.
    target = pieces[1];
    return {};
}

Status route_target(std::string_view target, UpgradeRequest& request) {
    // The whole target must match, so the bootstrap path with a query added is not taken as
    // bootstrap.
    if (target == BOOTSTRAP_PATH) {
        request.route = Route::bootstrap;
        return {};
    }
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return refuse(MISSING_BRIDGE_TOKEN);
    if (target.substr(0, question) != SESSION_PATH) return refuse(INVALID_BRIDGE_PATH);
    const std::string_view query = target.substr(question + 1);
    // Exactly one parameter is accepted, so everything after the prefix is the ticket.
    if (query.find('&') != std::string_view::npos) return refuse(INVALID_BRIDGE_PATH);
    if (!query.starts_with(TICKET_QUERY_PREFIX)) return refuse(MISSING_BRIDGE_TOKEN);
    const std::string_view ticket = query.substr(TICKET_QUERY_PREFIX.size());
    // Length and digits are settled here, so malformed text does not reach the ticket store.
    if (ticket.size() != PAIR_TICKET_LENGTH) return refuse(INVALID_PAIR_TICKET);
    for (char c : ticket) {
        if (!is_hex_digit(c)) return refuse(INVALID_PAIR_TICKET);
    }
    request.route = Route::session;
    // Hex digits may arrive in either case; lower-casing makes "AB" and "ab" the same ticket.
    request.ticket = to_lower_ascii(ticket);
    return {};
}

Status read_header_line(std::string_view line, std::vector<Header>& headers) {
    // Only the first colon separates, so a value may hold more of them, as an origin with a port
    // does.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(MALFORMED_HEADER);
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return refuse(INVALID_HEADER_NAME);
    // This also refuses a continuation line: it begins with a space or tab, which no name may
    // contain. Without a colon it has already failed as malformed.
    for (char c : name) {
        if (!is_token_character(c)) return refuse(INVALID_HEADER_NAME);
    }
    headers.push_back({name, trim_unicode_whitespace(line.substr(colon + 1))});
    return {};
}

// The value of a header that must appear exactly once; `name` is lower case.
Result<std::string_view> single_header(const std::vector<Header>& headers, std::string_view name) {
    const Header* found = nullptr;
    for (const Header& header : headers) {
        if (!equals_ignoring_ascii_case(header.name, name)) continue;
        // A repeat is refused even when both values agree, so there is no question of which one
        // counts.
        if (found) return fail("duplicate " + std::string(name) + " header");
        found = &header;
    }
    if (!found) return fail("missing " + std::string(name) + " header");
    return found->value;
}

// Whether some header of that name lists the token among its comma-separated, trimmed items.
bool some_header_lists(const std::vector<Header>& headers, std::string_view name, std::string_view token,
                       bool ignore_case) {
    for (const Header& header : headers) {
        if (!equals_ignoring_ascii_case(header.name, name)) continue;
        std::string_view rest = header.value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // Without a comma, substr(0, npos) takes all that is left, so the last item goes
            // through the same test. "keep-alive, Upgrade" yields keep-alive, then Upgrade.
            const std::string_view item = trim_unicode_whitespace(rest.substr(0, comma));
            if (ignore_case ? equals_ignoring_ascii_case(item, token) : item == token) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

Status check_headers(const std::vector<Header>& headers, std::uint16_t port, UpgradeRequest& request) {
    const Result<std::string_view> origin = single_header(headers, "origin");
    if (!origin) return fail(origin.error());
    if (*origin != LOCAL_DEVELOPMENT_ORIGIN && *origin != PRODUCTION_ORIGIN) return refuse(ORIGIN_NOT_ALLOWED);

    // Defence in depth against DNS rebinding: a page whose own host name was made to resolve to
    // 127.0.0.1 would send that name here. Browsers never pair such a host with an allowed Origin
    // today, but the check holds even if that changes.
    const Result<std::string_view> host = single_header(headers, "host");
    if (!host) return fail(host.error());
    if (!is_bridge_host(*host, port)) return refuse(HOST_NOT_ALLOWED);

    if (!some_header_lists(headers, "upgrade", "websocket", true) ||
        !some_header_lists(headers, "connection", "upgrade", true)) {
        return refuse(MISSING_UPGRADE_HEADERS);
    }

    const Result<std::string_view> version = single_header(headers, "sec-websocket-version");
    if (!version) return fail(version.error());
    if (*version != WEBSOCKET_VERSION) return refuse(UNSUPPORTED_VERSION);

    const std::string_view subprotocol = request.route == Route::session ? SESSION_SUBPROTOCOL : BOOTSTRAP_SUBPROTOCOL;
    if (!some_header_lists(headers, "sec-websocket-protocol", subprotocol, false)) return refuse(SUBPROTOCOL_MISSING);

    const Result<std::string_view> key = single_header(headers, "sec-websocket-key");
    if (!key) return fail(key.error());
    if (key->empty() || key->size() > MAX_KEY_LENGTH) return refuse(INVALID_KEY);
    for (char c : *key) {
        if (!is_key_character(c)) return refuse(INVALID_KEY);
    }
    request.key = std::string(*key);
    return {};
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: a 20-byte SHA-1 digest needs (20 + 2) / 3 * 4
    // = 28.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indices. Bytes 1, 2, 3 give 0, 16, 8, 3,
        // which is "AQID".
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        out.push_back(alphabet[group & 0x3F]);
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        // One or two bytes remain; the second is read only when it exists. A 20-byte digest leaves
        // two, so its text ends in a single '='.
        const std::uint32_t group = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(left == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string pair_ticket_message(const std::string& ticket) {
    nlohmann::json payload = nlohmann::json::object();
    payload["port"] = BRIDGE_PORT;
    payload["token"] = ticket;
    payload["expires_in_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(PAIR_TICKET_LIFETIME).count();
    return envelope(PAIR_TICKET_TYPE, std::move(payload)).dump();  // compact, members in ascending key order
}

HandshakeOutcome admit_session(platform::ByteStream& stream, PairTicketStore& tickets,
                               const UpgradeRequest& request) {
    // The ticket is taken before the 101 response, while a refusal can still be an ordinary HTTP
    // answer. Nothing below hands it back if a later step fails.
    if (!tickets.consume_pair_ticket(request.ticket)) {
        write_error_response(stream, FORBIDDEN);
        return {HandshakeEnd::rejected, std::string(TICKET_REFUSED)};
    }
    const Result<std::string> accept_key = compute_accept_key(request.key);
    if (!accept_key) return {HandshakeEnd::failed, accept_key.error()};
    if (Status written = write_upgrade_response(stream, *accept_key, SESSION_SUBPROTOCOL); !written) {
        return {HandshakeEnd::failed, written.error()};
    }
    return {HandshakeEnd::session_admitted, {}};
}

HandshakeOutcome pair_browser(platform::ByteStream& stream, PairTicketStore& tickets, const UpgradeRequest& request) {
    // Issued before anything is written, so if this fails the browser has not yet been told that
    // the upgrade succeeded.
    const Result<std::string> ticket = tickets.issue_pair_ticket();
    if (!ticket) return {HandshakeEnd::failed, ticket.error()};
    // From here on a failure leaves the ticket outstanding until it expires or is pushed out.
    const Result<std::string> accept_key = compute_accept_key(request.key);
    if (!accept_key) return {HandshakeEnd::failed, accept_key.error()};
    if (Status written = write_upgrade_response(stream, *accept_key, BOOTSTRAP_SUBPROTOCOL); !written) {
        return {HandshakeEnd::failed, written.error()};
    }
    // Must follow the upgrade response: only after that does the browser read the stream as
    // frames.
    if (Status sent = write_frame(stream, Opcode::text, pair_ticket_message(*ticket)); !sent) {
        return {HandshakeEnd::failed, sent.error()};
    }
    // The close ends the server's part; the browser's own close frame is not awaited here.
    if (Status closed = write_close(stream, CLOSE_NORMAL, PAIRED_REASON); !closed) {
        return {HandshakeEnd::failed, closed.error()};
    }
    // Logged only once ticket and close frame have been sent; the line does not contain the
    // ticket.
    host::log_line(TICKET_ISSUED);
    return {HandshakeEnd::bootstrap_finished, {}};
}

}  // namespace

RequestHeadReader::Progress RequestHeadReader::add(std::string_view bytes) {
    const std::size_t searched = buffer_.size();
    buffer_.append(bytes);
    // Earlier positions were searched before; only an end straddling the old boundary or lying in
    // the new bytes can be new.
    const std::size_t from = searched >= HEAD_END.size() - 1 ? searched - (HEAD_END.size() - 1) : 0;
    const std::size_t end = buffer_.find(HEAD_END, from);
    if (end != std::string::npos) {
        if (end + HEAD_END.size() > MAX_HANDSHAKE_BYTES) return Progress::too_large;
        buffer_.resize(end + HEAD_END.size());
        return Progress::complete;
    }
    return buffer_.size() >= MAX_HANDSHAKE_BYTES ? Progress::too_large : Progress::incomplete;
}

bool is_bridge_host(std::string_view host, std::uint16_t port) {
    const std::string port_text = std::string(PORT_SEPARATOR) + std::to_string(port);
    for (const std::string_view name : {LOOPBACK_ADDRESS, LOOPBACK_NAME}) {
        if (host.size() == name.size() + port_text.size() && host.starts_with(name) && host.ends_with(port_text)) {
            return true;
        }
    }
    return false;
}

Result<UpgradeRequest> validate_request_head(std::string_view head, std::uint16_t port) {
    if (!is_valid_utf8(head)) return refuse(NOT_UTF8);
    if (head.ends_with(HEAD_END)) head.remove_suffix(HEAD_END.size());
    LineReader lines(head);
    std::string_view line;
    lines.next(line);

    UpgradeRequest request;
    std::string_view target;
    if (Status checked = check_request_line(line, target); !checked) return fail(checked.error());
    if (Status routed = route_target(target, request); !routed) return fail(routed.error());

    std::vector<Header> headers;
    while (lines.next(line)) {
        if (Status read = read_header_line(line, headers); !read) return fail(read.error());
    }
    if (Status checked = check_headers(headers, port, request); !checked) return fail(checked.error());
    return request;
}

// Proves to the browser that the server understood the request: SHA-1 over the key text followed
// by the protocol's fixed GUID, in base64. The key goes in exactly as received.
Result<std::string> compute_accept_key(std::string_view key) {
    std::string input;
    input.reserve(key.size() + ACCEPT_GUID.size());
    input.append(key).append(ACCEPT_GUID);
    const Result<platform::Sha1Digest> digest = platform::sha1(input);
    if (!digest) return fail(digest.error());
    return base64(*digest);
}

// status is the text after the HTTP version, code and phrase together. The length of 0 tells the
// client not to wait for a body. The result of the send is dropped, since the caller gives the
// connection up either way.
void write_error_response(platform::ByteStream& stream, std::string_view status) {
    std::string response = "HTTP/1.1 ";
    response.append(status).append("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    (void)stream.send_all(response, SEND_TIME_LIMIT);
}

// Names the one subprotocol chosen. A browser drops the connection if it did not offer that one,
// which check_headers has ruled out by now. The blank line ends the HTTP part.
Status write_upgrade_response(platform::ByteStream& stream, std::string_view accept_key,
                              std::string_view subprotocol) {
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    response.append("Sec-WebSocket-Accept: ").append(accept_key).append("\r\n");
    response.append("Sec-WebSocket-Protocol: ").append(subprotocol).append("\r\n\r\n");
    return stream.send_all(response, SEND_TIME_LIMIT);
}

HandshakeOutcome answer_request_head(platform::ByteStream& stream, PairTicketStore& tickets, std::string_view head,
                                     std::uint16_t port) {
    const Result<UpgradeRequest> request = validate_request_head(head, port);
    if (!request) {
        write_error_response(stream, FORBIDDEN);
        return {HandshakeEnd::rejected, request.error()};
    }
    return request->route == Route::session ? admit_session(stream, tickets, *request)
                                            : pair_browser(stream, tickets, *request);
}

HandshakeOutcome refuse_unfinished_head(platform::ByteStream& stream, std::string end_text) {
    write_error_response(stream, BAD_REQUEST);
    return {HandshakeEnd::rejected, std::move(end_text)};
}

}  // namespace corvantile::bridge
