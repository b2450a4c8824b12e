/*
 * Checks a server-side WebSocket codec from both directions, using hand-built byte strings as the
 * reference for what goes over the wire. Client bytes, from masked_frame or from raw lists, go
 * into decode_client_frame, which yields a frame, a request for more bytes or a protocol error
 * with a close code. Decoded control frames then go on to answer_control_frame, whose reply is
 * read back from an in-memory stream. The writer tests run the other way and compare the unmasked
 * output, its split into pieces and its time limits. Each test builds its own streams and buffers,
 * so the tests can run in any order.
 */
#include "bridge/frame_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/memory_stream.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge {
namespace {

using testkit::masked_frame;

// Bytes from a list of values, for frames that masked_frame cannot build (bad lengths, no mask).
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Appending byte by byte keeps zero bytes, which a plain string literal would end at. The int
    // element type lets callers write values such as 0x81 without a narrowing error.
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// Repeats the letters a to w. The period of 23 shares no factor with the four-byte mask key or
// with eight-byte steps, so a block unmasked at the wrong offset gives different text instead of
// matching by chance.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
    return out;
}

// Builds only the ten header bytes, with neither mask key nor payload. A case that expects an
// error from this input therefore also proves that the length is judged before the rest of the
// frame arrives.
std::string with_64_bit_length(std::uint8_t first_byte, std::uint64_t size) {
    std::string out = bytes({first_byte, 0xFF});
    // Most significant byte first, with the cast keeping the low eight bits of each shift: 65,536
    // becomes 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    return out;
}

// Turns a result into one line for failure messages. It gives the payload size instead of the
// content, as payloads here can be binary or over 100,000 bytes long.
std::string describe(const DecodeResult& result) {
    if (std::holds_alternative<NeedMoreBytes>(result)) return "need more bytes";
    if (const auto* error = std::get_if<ProtocolError>(&result)) {
        return "close " + std::to_string(error->close_code) + " \"" + std::string(error->reason) + "\"";
    }
    const Frame& frame = std::get<Frame>(result);
    return "frame opcode " + std::to_string(static_cast<int>(frame.opcode)) + ", " +
           std::to_string(frame.payload.size()) + " payload bytes, " + std::to_string(frame.consumed) + " consumed";
}

// The consumed count covers the whole frame: 2, 4 or 10 header bytes, 4 mask key bytes and the
// payload. The caller needs it to find where the next frame starts.
Frame frame_of(Opcode opcode, std::string payload, std::size_t consumed) {
    return Frame{opcode, std::move(payload), consumed};
}

struct DecodeCase {
    std::string name;
    std::string buffer;
    // Compared as a whole, so a wrong close code, reason or consumed count fails the case just as
    // a wrong kind of result does.
    DecodeResult expected;
};

std::vector<DecodeCase> decode_cases() {
    const std::string full_text = patterned(MAX_CLIENT_PAYLOAD);
    const std::string ping_payload = patterned(125);
    // 125 is the largest length that fits in the second header byte and the most a control frame
    // may carry; 126 is the first to need the 16-bit form, and 65,536 the first to need the 64-bit
    // form.
    const std::string sixteen_bit = patterned(126);
    const std::string sixty_four_bit = patterned(65'536);
    // Several rows have more than one fault and so fix the order of checks: reserved bits, then
    // the mask, then FIN and opcode, then the length. Within the length, the non-canonical form
    // comes before the size limit: a ping announcing 5 in the 16-bit form gets 1002, one
    // announcing 126 gets 1009. Close literals are split before "bye" because b and e are hex
    // digits and would be absorbed into the \xE8 escape.
    return {
        {"empty buffer", "", NeedMoreBytes{}},
        {"one byte", bytes({0x81}), NeedMoreBytes{}},
        {"reserved bit", masked_frame(0xC1, "x"), ProtocolError{1002, "reserved frame bits set"}},
        {"reserved bit before missing mask", bytes({0xF1, 0x01, 'x'}), ProtocolError{1002, "reserved frame bits set"}},
        {"unmasked text", bytes({0x81, 0x01, 'x'}), ProtocolError{1002, "client frame is not masked"}},
        {"unmasked before bad opcode", bytes({0x82, 0x00}), ProtocolError{1002, "client frame is not masked"}},
        {"binary", masked_frame(0x82, "x"), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"text without FIN", masked_frame(0x01, "x"), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"continuation", masked_frame(0x80, "x"), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"reserved data opcode", masked_frame(0x83, "x"), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"reserved control opcode", masked_frame(0x8B, ""), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"ping without FIN", masked_frame(0x09, ""), ProtocolError{1003, "fragmented or unsupported frame"}},
        {"16-bit length incomplete", bytes({0x81, 0xFE, 0x00}), NeedMoreBytes{}},
        {"16-bit length 125", bytes({0x81, 0xFE, 0x00, 0x7D}), ProtocolError{1002, "non-canonical frame length"}},
        {"16-bit length 126", masked_frame(0x81, sixteen_bit), frame_of(Opcode::text, sixteen_bit, 4 + 4 + 126)},
        {"64-bit length incomplete", with_64_bit_length(0x81, 65'536).substr(0, 9), NeedMoreBytes{}},
        {"64-bit length 65535", with_64_bit_length(0x81, 65'535), ProtocolError{1002, "invalid 64-bit frame length"}},
        {"64-bit length 65536", masked_frame(0x81, sixty_four_bit),
         frame_of(Opcode::text, sixty_four_bit, 10 + 4 + 65'536)},
        {"largest text", masked_frame(0x81, full_text), frame_of(Opcode::text, full_text, 10 + 4 + 131'072)},
        {"text one byte too large", with_64_bit_length(0x81, 131'073), ProtocolError{1009, "frame too large"}},
        {"64-bit length with the top bit", with_64_bit_length(0x81, 1ull << 63), ProtocolError{1009, "frame too large"}},
        {"ping of 125 bytes", masked_frame(0x89, ping_payload), frame_of(Opcode::ping, ping_payload, 2 + 4 + 125)},
        {"ping announcing 126 bytes", bytes({0x89, 0xFE, 0x00, 0x7E}), ProtocolError{1009, "frame too large"}},
        {"control with a 16-bit length below 126", bytes({0x89, 0xFE, 0x00, 0x05}),
         ProtocolError{1002, "non-canonical frame length"}},
        {"close with a 64-bit length", with_64_bit_length(0x88, 65'536), ProtocolError{1009, "frame too large"}},
        {"close with one byte", masked_frame(0x88, "\x03"), ProtocolError{1002, "invalid close frame"}},
        {"empty close", masked_frame(0x88, ""), frame_of(Opcode::close, "", 6)},
        {"close with code and reason", masked_frame(0x88, "\x03\xE8" "bye"), frame_of(Opcode::close, "\x03\xE8" "bye", 11)},
        {"pong", masked_frame(0x8A, "pong"), frame_of(Opcode::pong, "pong", 10)},
        {"text whose payload is incomplete", masked_frame(0x81, "hello").substr(0, 10), NeedMoreBytes{}},
        {"mask key incomplete", masked_frame(0x81, "").substr(0, 5), NeedMoreBytes{}},
        {"frame followed by the next", masked_frame(0x81, "first") + masked_frame(0x81, "second"),
         frame_of(Opcode::text, "first", 11)},
        {"text that is not UTF-8 still decodes", masked_frame(0x81, "\xC0\xAF"), frame_of(Opcode::text, "\xC0\xAF", 8)},
    };
}

TEST(FrameDecoder, DecodesOrRefusesEachFrameOfTheTable) {
    for (const DecodeCase& c : decode_cases()) {
        const DecodeResult result = decode_client_frame(c.buffer);
        EXPECT_EQ(result, c.expected) << c.name << ": got " << describe(result) << ", wanted " << describe(c.expected);
    }
}

TEST(FrameDecoder, UnmasksEveryLengthAndKeyPhaseExactly) {
    // Lengths around the eight-byte steps, with keys whose bytes all differ.
    const std::array<std::uint8_t, 4> keys[] = {{0x00, 0x00, 0x00, 0x00}, {0x01, 0x80, 0xFE, 0x7F}, {0xFF, 0x12, 0x34, 0x56}};
    for (const auto& key : keys) {
        // 0 to 40 takes in the empty payload, up to five full eight-byte steps and every remainder
        // from 0 to 7 after them.
        for (std::size_t size = 0; size <= 40; ++size) {
            const std::string payload = patterned(size);
            const DecodeResult result = decode_client_frame(masked_frame(0x81, payload, key));
            // ASSERT leaves the test here on a wrong result, so the std::get below cannot throw.
            ASSERT_TRUE(std::holds_alternative<Frame>(result)) << describe(result);
            EXPECT_EQ(std::get<Frame>(result).payload, payload) << "size " << size;
        }
    }
}

TEST(FrameDecoder, AFrameArrivingOneByteAtATimeDecodesOnlyWhenComplete) {
    // Covers all three length forms: 125 bytes fit the short one, 300 need 16 bits and 70,000 need
    // 64. The empty close ends with its mask key, so there the last key byte completes the frame.
    const std::string frames[] = {
        masked_frame(0x81, "{\"type\":\"hello\"}"),
        masked_frame(0x89, patterned(125)),
        masked_frame(0x81, patterned(300)),
        masked_frame(0x81, patterned(70'000)),
        masked_frame(0x88, ""),
    };
    for (const std::string& whole : frames) {
        // The extra bytes must not affect the result: it has to equal the decode of the bare frame
        // below, consumed count included.
        const DecodeResult at_once = decode_client_frame(whole + "trailing");
        ASSERT_TRUE(std::holds_alternative<Frame>(at_once));
        std::string arriving;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // Checked before the next byte is added, so the buffer holds i bytes, from none up to
            // one short of the frame. Each call decodes again from the first byte of the buffer.
            ASSERT_EQ(decode_client_frame(arriving), DecodeResult(NeedMoreBytes{})) << "after " << i << " bytes";
            arriving.push_back(whole[i]);
        }
        EXPECT_EQ(decode_client_frame(arriving), at_once);
    }
}

// Records where each piece handed to the stream lives, to see that the payload reaches it
// uncopied; short pieces (headers, which live on the writer's stack) are copied.
class PieceRecorder final : public platform::ByteStream {
public:
    struct Piece {
        // Kept for comparing addresses only. A header's address is stale once write_frame returns,
        // which is why its content is read from the copy in bytes.
        const char* data;
        std::size_t size;
        std::string bytes;  // pieces of up to 16 bytes
    };
    std::vector<Piece> pieces;
    // One entry for each send_pieces call, not for each piece, so its size tells how many sends a
    // frame took.
    std::vector<std::chrono::milliseconds> time_limits;
    platform::ReceiveResult receive(std::span<char>) override { return {platform::ReceiveStatus::closed, 0, {}}; }
    Status set_receive_timeout(std::chrono::milliseconds) override { return {}; }
    Status send_pieces(std::span<const std::string_view> sent, std::chrono::milliseconds time_limit) override {
        time_limits.push_back(time_limit);
        for (std::string_view piece : sent) {
            // The longest server header is 10 bytes, so 16 is enough to copy any header. For
            // longer pieces the copy stays empty and only address and size count.
            pieces.push_back({piece.data(), piece.size(), piece.size() <= 16 ? std::string(piece) : std::string()});
        }
        return {};
    }
};

TEST(FrameWriter, UsesTheShortestLengthFormAndHandsThePayloadOverUncopied) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    // Sizes on both sides of each change of form. The second byte has no mask bit, as server
    // frames go out unmasked. The last row also pins the limit itself: 0x02000000 is 33,554,432
    // bytes.
    const Case cases[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 0x7D})},
        {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {65'535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
        {65'536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {MAX_SERVER_FRAME, bytes({0x81, 0x7F, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        const std::string payload(c.size, 'p');
        PieceRecorder stream;
        ASSERT_TRUE(write_frame(stream, Opcode::text, payload));
        // Two pieces are expected even for the empty payload, where the second has size 0.
        ASSERT_EQ(stream.pieces.size(), 2u);
        EXPECT_EQ(stream.pieces[0].bytes, c.header) << c.size;
        EXPECT_EQ(stream.pieces[1].data, payload.data()) << c.size;
        EXPECT_EQ(stream.pieces[1].size, c.size);
    }
}

TEST(FrameWriter, RefusesPayloadsAboveTheLimitAndPassesWriteErrorsOn) {
    const std::string too_large(MAX_SERVER_FRAME + 1, 'p');
    PieceRecorder recorder;
    const Status refused = write_frame(recorder, Opcode::text, too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "server frame exceeds limit");
    // The size check has to come before the first send, or the client would be left with a header
    // whose payload never follows.
    EXPECT_TRUE(recorder.pieces.empty());

    testkit::MemoryStream broken;
    broken.fail_sends_after(1, "Broken pipe (os error 32)");
    const Status failed = write_frame(broken, Opcode::pong, "abc");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Broken pipe (os error 32)");
}

// A control frame carries at most 125 bytes and the code takes two, which leaves 123 for the
// reason.
TEST(FrameWriter, CloseFramesCarryTheCodeAndAtMost123ReasonBytes) {
    struct Case {
        std::uint16_t code;
        std::string reason;
        std::string expected;
    };
    const std::string long_reason = patterned(200);
    // The length byte counts code and reason together: "paired" gives 2 + 6 = 0x08. The code
    // follows high byte first, so 1000 is 03 E8. The 200-byte reason is cut to 123, while one of
    // exactly 123 goes out whole, both with length 0x7D.
    const Case cases[] = {
        {1000, "paired", bytes({0x88, 0x08, 0x03, 0xE8}) + "paired"},
        {1002, "", bytes({0x88, 0x02, 0x03, 0xEA})},
        {1009, long_reason, bytes({0x88, 0x7D, 0x03, 0xF1}) + long_reason.substr(0, 123)},
        {1003, patterned(123), bytes({0x88, 0x7D, 0x03, 0xEB}) + patterned(123)},
    };
    for (const Case& c : cases) {
        testkit::MemoryStream stream;
        ASSERT_TRUE(write_close(stream, c.code, c.reason));
        EXPECT_EQ(stream.sent(), c.expected) << c.code;
    }
}

TEST(ControlFrames, CloseIsEchoedAndEndsPingIsAnsweredPongIsIgnored) {
    struct Case {
        std::string name;
        std::string received;
        std::string reply;
        bool continues;
    };
    const std::string ping_payload = patterned(125);
    const Case cases[] = {
        {"ping of 125 bytes", masked_frame(0x89, ping_payload), bytes({0x8A, 0x7D}) + ping_payload, true},
        {"empty ping", masked_frame(0x89, ""), bytes({0x8A, 0x00}), true},
        {"close with 1000 and a reason", masked_frame(0x88, "\x03\xE8" "bye"), bytes({0x88, 0x05, 0x03, 0xE8}) + "bye",
         false},
        {"empty close", masked_frame(0x88, ""), bytes({0x88, 0x00}), false},
        {"pong", masked_frame(0x8A, "late"), "", true},
    };
    for (const Case& c : cases) {
        const DecodeResult decoded = decode_client_frame(c.received);
        ASSERT_TRUE(std::holds_alternative<Frame>(decoded)) << c.name;
        testkit::MemoryStream stream;
        const Result<bool> continues = answer_control_frame(stream, std::get<Frame>(decoded));
        // This tests whether the reply could be sent; the bool inside, read through * on the next
        // line, says whether the connection goes on. A close therefore succeeds here and still
        // yields false.
        ASSERT_TRUE(continues) << c.name;
        EXPECT_EQ(*continues, c.continues) << c.name;
        EXPECT_EQ(stream.sent(), c.reply) << c.name;
    }

    testkit::MemoryStream broken;
    broken.fail_sends_after(0, "Connection reset by peer (os error 104)");
    // A failed reply comes back as an error with the stream's own message, not as false, so
    // callers can tell a broken connection from an orderly close.
    const Result<bool> failed = answer_control_frame(broken, Frame{Opcode::ping, "x", 7});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Connection reset by peer (os error 104)");
}

TEST(ControlFrames, ACloseCodeThatMayNotBeSentIsAProtocolError) {
    const auto close_with = [](int code, std::string_view reason) {
        // Splits the code high byte first: 1005 becomes 03 ED.
        return masked_frame(0x88, bytes({code >> 8, code & 0xFF}) + std::string(reason));
    };
    // Each code is tried with and without a reason, so the verdict cannot depend on the payload
    // length. 3000 and 4999 are the ends of the accepted upper range.
    for (const int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4001, 4999}) {
        EXPECT_TRUE(std::holds_alternative<Frame>(decode_client_frame(close_with(code, "")))) << code;
        EXPECT_TRUE(std::holds_alternative<Frame>(decode_client_frame(close_with(code, "bye")))) << code;
    }
    // Includes the neighbours of the accepted ranges, 999, 2999 and 5000, and both extremes of the
    // 16-bit field. 1005 and 1006 are refused because they only report a local condition and never
    // travel in a frame.
    for (const int code : {0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 2000, 2999, 5000, 65535}) {
        EXPECT_EQ(describe(decode_client_frame(close_with(code, ""))), "close 1002 \"invalid close code\"") << code;
        EXPECT_EQ(describe(decode_client_frame(close_with(code, "bye"))), "close 1002 \"invalid close code\"") << code;
    }
    // Not before the whole frame is in: the code lies in the masked payload.
    const std::string partial = close_with(1005, "bye");
    EXPECT_EQ(describe(decode_client_frame(std::string_view(partial).substr(0, partial.size() - 1))), "need more bytes");
    // A close without payload has no code to check and must not be treated as code 0, which is
    // refused above.
    EXPECT_TRUE(std::holds_alternative<Frame>(decode_client_frame(masked_frame(0x88, ""))));
}

TEST(FrameWriter, EveryFrameGetsItsWholeSendTimeAtTheFloorRate) {
    // A fixed 5,000 ms plus the transfer time at 8 MiB per second: 1 MiB adds 125 ms and the 32
    // MiB maximum adds 4,000. The ten header bytes in the third line add less than a millisecond,
    // which is dropped.
    EXPECT_EQ(send_time_limit(0), std::chrono::milliseconds(5'000));
    EXPECT_EQ(send_time_limit(1024 * 1024), std::chrono::milliseconds(5'125));
    EXPECT_EQ(send_time_limit(MAX_SERVER_FRAME + 10), std::chrono::milliseconds(9'000));
    for (const std::size_t size : {std::size_t{0}, std::size_t{65'536}, MAX_SERVER_FRAME}) {
        const std::string payload(size, 'p');
        PieceRecorder stream;
        ASSERT_TRUE(write_frame(stream, Opcode::text, payload));
        ASSERT_EQ(stream.time_limits.size(), 1u) << "one send for the whole frame";
        // The limit is worked out from header and payload together, not from the payload alone.
        EXPECT_EQ(stream.time_limits[0], send_time_limit(stream.pieces[0].size + size)) << size;
    }
}

// Decoding accepts any bytes in a text frame, so this separate check has to run before the payload
// is used as text.
TEST(ControlFrames, TextPayloadMustBeUtf8) {
    EXPECT_TRUE(check_text_payload("{\"type\":\"hello\",\"x\":\"\xE2\x82\xAC\"}"));
    // In turn: a surrogate (U+D800), a value past the last code point (U+110000), an overlong
    // two-byte form of the slash, and a three-byte sequence cut off after two bytes.
    for (const std::string invalid : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "abc\xE2\x82"}) {
        const Status refused = check_text_payload(invalid);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid UTF-8 text frame");
    }
}

}  // namespace
}  // namespace corvantile::bridge
