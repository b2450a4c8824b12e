#pragma once
// The subset of WebSocket framing the bridge speaks: single-frame, always-masked text and control
// frames from the browser; unmasked single frames from the server. The codec keeps no state; the
// session loop owns the receive buffer and the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/platform.h"
#include "support/result.h"

namespace corvantile::bridge {

inline constexpr std::size_t MAX_CLIENT_PAYLOAD = 131'072;   // largest client text payload
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;      // largest client control payload
inline constexpr std::size_t MAX_SERVER_FRAME = 33'554'432;  // largest payload the server writes
inline constexpr std::size_t MAX_CLOSE_REASON = 123;         // 2 code bytes + 123 = 125

enum class Opcode : std::uint8_t { text = 1, close = 8, ping = 9, pong = 10 };

inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t CLOSE_UNSUPPORTED = 1003;
inline constexpr std::uint16_t CLOSE_INVALID_PAYLOAD = 1007;  // text or a close reason that is not UTF-8
inline constexpr std::uint16_t CLOSE_TOO_LARGE = 1009;
// A session closed because a newer connection took its place (private-use range).
inline constexpr std::uint16_t CLOSE_REPLACED = 4001;

// Every send gets SEND_TIME_LIMIT, and a large frame besides the time it takes at the slowest rate
// a browser still counts as reading: 32 MiB gets 9 s. Past that the connection is given up.
inline constexpr std::chrono::milliseconds SEND_TIME_LIMIT{5'000};
inline constexpr std::size_t SEND_FLOOR_BYTES_PER_SECOND = 8 * 1024 * 1024;
std::chrono::milliseconds send_time_limit(std::size_t bytes);

inline constexpr std::string_view RESERVED_BITS_SET = "reserved frame bits set";
inline constexpr std::string_view CLIENT_FRAME_NOT_MASKED = "client frame is not masked";
inline constexpr std::string_view FRAGMENTED_OR_UNSUPPORTED = "fragmented or unsupported frame";
inline constexpr std::string_view NON_CANONICAL_LENGTH = "non-canonical frame length";
inline constexpr std::string_view INVALID_64_BIT_LENGTH = "invalid 64-bit frame length";
inline constexpr std::string_view FRAME_TOO_LARGE = "frame too large";
inline constexpr std::string_view INVALID_CLOSE_FRAME = "invalid close frame";
inline constexpr std::string_view INVALID_CLOSE_CODE = "invalid close code";
inline constexpr std::string_view SERVER_FRAME_EXCEEDS_LIMIT = "server frame exceeds limit";
inline constexpr std::string_view INVALID_UTF8_TEXT_FRAME = "invalid UTF-8 text frame";
inline constexpr std::string_view INVALID_UTF8_CLOSE_REASON = "invalid UTF-8 close reason";

struct NeedMoreBytes {
    bool operator==(const NeedMoreBytes&) const = default;
};

// The session answers with a close frame carrying this code and reason, then ends with the reason.
struct ProtocolError {
    std::uint16_t close_code;
    std::string_view reason;
    bool operator==(const ProtocolError&) const = default;
};

struct Frame {
    Opcode opcode;
    std::string payload;   // unmasked, a buffer of its own
    std::size_t consumed;  // bytes the frame occupied at the front of the receive buffer
    bool operator==(const Frame&) const = default;
};

using DecodeResult = std::variant<NeedMoreBytes, ProtocolError, Frame>;

// Decodes the frame at the front of the buffer. Never consumes: after a frame the caller removes
// `consumed` bytes.
DecodeResult decode_client_frame(std::string_view buffer);

// Whether a close frame may carry the code (RFC 6455, 7.4): 1000 to 1003, 1007 to 1011, and the
// ranges 3000 to 4999 that libraries and applications register or use privately. 1005, 1006 and
// 1015 only stand for a missing code or close inside an endpoint; the rest is reserved.
bool is_valid_close_code(std::uint16_t code);

// Writes one final, unmasked frame, within send_time_limit of its size: the header, then the
// payload as it is (never copied).
Status write_frame(platform::ByteStream& stream, Opcode opcode, std::string_view payload);

// The same with a payload made of pieces, sent in order without being joined first. With an owner,
// which keeps the pieces valid, a stream that holds bytes back may keep them in place.
Status write_frame_pieces(platform::ByteStream& stream, Opcode opcode, std::span<const std::string_view> payload,
                          std::shared_ptr<const void> owner = nullptr);

// Writes a close frame: the code (big-endian) and the first MAX_CLOSE_REASON bytes of the reason.
Status write_close(platform::ByteStream& stream, std::uint16_t code, std::string_view reason);

// Answers a decoded close, ping or pong: a close is echoed byte for byte and ends the session, a
// ping gets a pong with its payload, a pong gets nothing. Returns whether the session continues.
// (A close with a code that may not be sent never gets here: the decoder refuses it.)
Result<bool> answer_control_frame(platform::ByteStream& stream, const Frame& frame);

// A text frame's payload must be UTF-8; otherwise the session closes with CLOSE_INVALID_PAYLOAD
// and INVALID_UTF8_TEXT_FRAME.
Status check_text_payload(std::string_view payload);

}  // namespace corvantile::bridge
