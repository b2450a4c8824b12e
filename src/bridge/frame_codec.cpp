#include "bridge/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/utf8.h"

namespace corvantile::bridge {
namespace {

constexpr std::uint8_t FIN_BIT = 0x80;
constexpr std::uint8_t RESERVED_BITS = 0x70;
constexpr std::uint8_t OPCODE_BITS = 0x0F;
constexpr std::uint8_t MASK_BIT = 0x80;
constexpr std::uint8_t LENGTH_BITS = 0x7F;
// In the 7 length bits, values up to 125 are the length itself; 126 and 127 say that it follows in
// 2 or 8 more bytes.
constexpr std::uint8_t LENGTH_16_BIT = 126;
constexpr std::uint8_t LENGTH_64_BIT = 127;
constexpr std::size_t MASK_KEY_BYTES = 4;
// 2 fixed bytes plus an 8-byte length. No mask key is counted, because server frames go out
// unmasked.
constexpr std::size_t MAX_HEADER_BYTES = 10;

// Also true for 11 to 15, but the decoder has refused those through is_handled before it asks.
bool is_control(std::uint8_t opcode) { return opcode >= static_cast<std::uint8_t>(Opcode::close); }

// Opcodes 0 (continuation) and 2 (binary) are missing here, so the decoder turns them away.
bool is_handled(std::uint8_t opcode) {
    return opcode == static_cast<std::uint8_t>(Opcode::text) || opcode == static_cast<std::uint8_t>(Opcode::close) ||
           opcode == static_cast<std::uint8_t>(Opcode::ping) || opcode == static_cast<std::uint8_t>(Opcode::pong);
}

std::uint64_t read_big_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// GCC and clang vector type; SSE2 registers on x86-64.
using MaskBlock = std::uint64_t __attribute__((vector_size(16)));

// Copies the masked payload out of the receive buffer and unmasks it in the same pass, 32 bytes a
// step. Byte i is XORed with key[i mod 4], so a block starting at a multiple of 8 repeats the key.
void copy_unmasked(char* out, const unsigned char* in, std::size_t size, const unsigned char* key) {
    std::uint32_t key32;
    std::memcpy(&key32, key, sizeof key32);
    // Both halves hold the same four key bytes, so the result does not depend on the machine's
    // byte order.
    const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
    const MaskBlock key_block = {key64, key64};
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        MaskBlock low;
        MaskBlock high;
        // memcpy, because neither buffer is sure to be aligned for a 16-byte access.
        std::memcpy(&low, in + i, 16);
        std::memcpy(&high, in + i + 16, 16);
        low ^= key_block;
        high ^= key_block;
        std::memcpy(out + i, &low, 16);
        std::memcpy(out + i + 16, &high, 16);
    }
    // Takes the 8-byte words left over. With 45 bytes, the loop above does 32, this one 8 and the
    // last one 5.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word ^= key64;
        std::memcpy(out + i, &word, 8);
    }
    // i is a multiple of 8 on entry, so the key starts again at its first byte.
    for (; i < size; ++i) out[i] = static_cast<char>(in[i] ^ key[i % MASK_KEY_BYTES]);
}

// Picks the shortest length form and returns the header bytes used. A size of 300 gives 126, 0x01,
// 0x2C after the first byte, 4 bytes in all.
std::size_t encode_header(unsigned char* header, Opcode opcode, std::size_t size) {
    header[0] = FIN_BIT | static_cast<std::uint8_t>(opcode);
    if (size < LENGTH_16_BIT) {
        header[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size < 65'536) {
        header[1] = LENGTH_16_BIT;
        header[2] = static_cast<unsigned char>(size >> 8);
        header[3] = static_cast<unsigned char>(size);
        return 4;
    }
    header[1] = LENGTH_64_BIT;
    for (std::size_t i = 0; i < 8; ++i) {
        // Big-endian: the shift runs from 56 down to 0. The cast keeps it valid where size_t has
        // only 32 bits.
        header[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    }
    return 10;
}

}  // namespace

DecodeResult decode_client_frame(std::string_view buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    const std::size_t available = buffer.size();
    if (available < 2) return NeedMoreBytes{};
    if (bytes[0] & RESERVED_BITS) return ProtocolError{CLOSE_PROTOCOL_ERROR, RESERVED_BITS_SET};
    if (!(bytes[1] & MASK_BIT)) return ProtocolError{CLOSE_PROTOCOL_ERROR, CLIENT_FRAME_NOT_MASKED};
    const std::uint8_t opcode = bytes[0] & OPCODE_BITS;
    if (!(bytes[0] & FIN_BIT) || !is_handled(opcode)) {
        return ProtocolError{CLOSE_UNSUPPORTED, FRAGMENTED_OR_UNSUPPORTED};
    }

    std::uint64_t size = bytes[1] & LENGTH_BITS;
    std::size_t header = 2;
    if (size == LENGTH_16_BIT) {
        if (available < 4) return NeedMoreBytes{};
        size = read_big_endian(bytes + 2, 2);
        if (size < 126) return ProtocolError{CLOSE_PROTOCOL_ERROR, NON_CANONICAL_LENGTH};
        header = 4;
    } else if (size == LENGTH_64_BIT) {
        if (available < 10) return NeedMoreBytes{};
        size = read_big_endian(bytes + 2, 8);
        if (size < 65'536) return ProtocolError{CLOSE_PROTOCOL_ERROR, INVALID_64_BIT_LENGTH};
        header = 10;
    }

    if (is_control(opcode) ? size > MAX_CONTROL_PAYLOAD : size > MAX_CLIENT_PAYLOAD) {
        return ProtocolError{CLOSE_TOO_LARGE, FRAME_TOO_LARGE};
    }
    if (opcode == static_cast<std::uint8_t>(Opcode::close) && size == 1) {
        return ProtocolError{CLOSE_PROTOCOL_ERROR, INVALID_CLOSE_FRAME};
    }
    const std::size_t payload_size = static_cast<std::size_t>(size);
    const std::size_t total = header + MASK_KEY_BYTES + payload_size;
    if (available < total) return NeedMoreBytes{};

    Frame frame{static_cast<Opcode>(opcode), {}, total};
    const unsigned char* key = bytes + header;
    // The size handed to the callback is not used: libstdc++ 12 passes the capacity there.
    frame.payload.resize_and_overwrite(payload_size, [&](char* out, std::size_t) {
        copy_unmasked(out, key + MASK_KEY_BYTES, payload_size, key);
        return payload_size;
    });
    if (frame.opcode == Opcode::close && payload_size >= 2 &&
        !is_valid_close_code(static_cast<std::uint16_t>(read_big_endian(
            reinterpret_cast<const unsigned char*>(frame.payload.data()), 2)))) {
        return ProtocolError{CLOSE_PROTOCOL_ERROR, INVALID_CLOSE_CODE};
    }
    if (frame.opcode == Opcode::close && payload_size > 2 && !is_valid_utf8(std::string_view(frame.payload).substr(2))) {
        return ProtocolError{CLOSE_INVALID_PAYLOAD, INVALID_UTF8_CLOSE_REASON};
    }
    return frame;
}

bool is_valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

std::chrono::milliseconds send_time_limit(std::size_t bytes) {
    // Whole milliseconds: 1 MiB adds 125 ms, and anything under 8,389 bytes adds nothing.
    return SEND_TIME_LIMIT + std::chrono::milliseconds(bytes * 1000 / SEND_FLOOR_BYTES_PER_SECOND);
}

Status write_frame(platform::ByteStream& stream, Opcode opcode, std::string_view payload) {
    return write_frame_pieces(stream, opcode, std::span(&payload, 1));
}

Status write_frame_pieces(platform::ByteStream& stream, Opcode opcode, std::span<const std::string_view> payload,
                          std::shared_ptr<const void> owner) {
    std::size_t size = 0;
    for (std::string_view piece : payload) {
        size += piece.size();
        if (size > MAX_SERVER_FRAME) return fail(std::string(SERVER_FRAME_EXCEEDS_LIMIT));
    }
    unsigned char header[MAX_HEADER_BYTES];
    const std::size_t header_size = encode_header(header, opcode, size);
    std::vector<std::string_view> pieces;
    pieces.reserve(1 + payload.size());
    pieces.emplace_back(reinterpret_cast<const char*>(header), header_size);
    pieces.insert(pieces.end(), payload.begin(), payload.end());
    const std::chrono::milliseconds time_limit = send_time_limit(header_size + size);
    if (owner) return stream.send_pieces_kept(pieces, time_limit, std::move(owner));
    return stream.send_pieces(pieces, time_limit);
}

Status write_close(platform::ByteStream& stream, std::uint16_t code, std::string_view reason) {
    char payload[2 + MAX_CLOSE_REASON];
    // High byte first: 1000 becomes 0x03, 0xE8.
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    // The cut keeps the copy inside the payload array and the frame within the 125 bytes a control
    // frame may carry.
    const std::size_t reason_size = std::min(reason.size(), MAX_CLOSE_REASON);
    if (reason_size > 0) std::memcpy(payload + 2, reason.data(), reason_size);
    return write_frame(stream, Opcode::close, std::string_view(payload, 2 + reason_size));
}

Result<bool> answer_control_frame(platform::ByteStream& stream, const Frame& frame) {
    switch (frame.opcode) {
        case Opcode::close:
            // A failed echo is reported as an error, not as the false of an orderly end.
            if (Status echoed = write_frame(stream, Opcode::close, frame.payload); !echoed) {
                return fail(echoed.error());
            }
            return false;
        case Opcode::ping:
            if (Status answered = write_frame(stream, Opcode::pong, frame.payload); !answered) {
                return fail(answered.error());
            }
            return true;
        case Opcode::pong:
        case Opcode::text:
            break;
    }
    return true;
}

Status check_text_payload(std::string_view payload) {
    if (!is_valid_utf8(payload)) return fail(std::string(INVALID_UTF8_TEXT_FRAME));
    return {};
}

}  // namespace corvantile::bridge
