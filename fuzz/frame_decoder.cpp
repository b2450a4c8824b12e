// Feeds arbitrary bytes to the client frame decoder and checks what it reports about them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/frame_codec.h"
#include "testkit/one_line.h"

using namespace corvantile;
using namespace corvantile::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const DecodeResult result = decode_client_frame(buffer);

    if (const auto* error = std::get_if<ProtocolError>(&result)) {
        const bool known_code = error->close_code == CLOSE_PROTOCOL_ERROR || error->close_code == CLOSE_UNSUPPORTED ||
                                error->close_code == CLOSE_INVALID_PAYLOAD || error->close_code == CLOSE_TOO_LARGE;
        if (!known_code || error->reason.empty() || !testkit::is_one_line(error->reason)) __builtin_trap();
        return 0;
    }
    const auto* frame = std::get_if<Frame>(&result);
    if (!frame) return 0;

    // A frame occupies its header, the mask key and the payload, all within the buffer.
    const std::size_t header = frame->consumed - 4 - frame->payload.size();
    if (frame->consumed > size || (header != 2 && header != 4 && header != 10)) __builtin_trap();
    if (frame->opcode == Opcode::text ? frame->payload.size() > MAX_CLIENT_PAYLOAD
                                      : frame->payload.size() > MAX_CONTROL_PAYLOAD) {
        __builtin_trap();
    }
    // Masking the payload again gives back the received bytes.
    const std::uint8_t* key = data + header;
    for (std::size_t i = 0; i < frame->payload.size(); ++i) {
        if ((static_cast<std::uint8_t>(frame->payload[i]) ^ key[i % 4]) != data[header + 4 + i]) __builtin_trap();
    }
    // One byte fewer is an incomplete frame, never a different answer.
    if (!std::holds_alternative<NeedMoreBytes>(decode_client_frame(buffer.substr(0, frame->consumed - 1)))) {
        __builtin_trap();
    }
    return 0;
}
