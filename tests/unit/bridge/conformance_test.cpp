// The server cases of the Autobahn WebSocket test suite that apply to a bridge of single-frame
// masked text messages and control frames, as one table against a live session. Each row is named
// by its case number. Well-formed traffic is sent by a real client library (Python's websockets,
// through websocket_library_client.py); traffic no library would send goes through the raw client.
//
// Every text message the bridge reads is a JSON envelope, so where a case sends "a text message" the
// row sends a hello of the case's length (answered "hello.ok") or a message whose type holds the
// case's text (answered "protocol.error" naming the type, which shows the text arrived intact).
// Where the bridge answers differently by design, the row's note says so: it takes no fragmented
// and no binary messages (close 1003), fails a control frame of 126 bytes or more with 1009, drops
// the connection without a close frame on invalid UTF-8 text, and does not check the reason of a
// close frame it echoes. A close code that may not be sent is answered with 1002.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/loopback_bridge.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvantile::bridge {
namespace {

using testkit::close_payload;
using testkit::LoopbackBridge;
using testkit::WsClient;

// Chooses the route a row takes in Case. A library row is written to a script and replayed by a
// Python child process through run_library, while a raw row goes through run_raw, which can put
// any first byte on the wire. Library rows are skipped on Windows, raw rows run there too.
enum class Client { library, raw };
// Open means the session must still answer a hello after the row's replies, so the test expects
// one frame more than the row lists. Closed means the connection must end after them, and any
// extra frame counts against the row.
enum class End { open, closed };

// One frame of a row. For the library, `op` names what its client sends; the raw client sends
// `first_byte` with the payload masked.
struct Step {
    // Read only by run_library; run_raw ignores it.
    const char* op;
    // The whole first header byte: FIN in 0x80, the reserved bits in 0x70, the opcode in the low
    // four bits, so 0x81 is a final text frame. run_library does not pass it on.
    std::uint8_t first_byte;
    // The bytes before masking. They may be anything, including NUL and invalid UTF-8.
    std::string payload;
    // 0 writes the frame in one go.
    std::size_t chop = 0;  // write the frame's bytes in pieces of this size
    // The raw client ignores this and takes FIN from first_byte.
    bool fin = true;       // for library continuations
};

// These helpers fill Step by position, so reordering its members changes what they mean. Each
// named one sets both op and first_byte, which lets a step such as close_frame serve either
// client.
Step text(std::string payload, std::size_t chop = 0) { return {"text", 0x81, std::move(payload), chop}; }
Step binary(std::string payload, std::size_t chop = 0) { return {"binary", 0x82, std::move(payload), chop}; }
Step ping(std::string payload, std::size_t chop = 0) { return {"ping", 0x89, std::move(payload), chop}; }
Step pong(std::string payload) { return {"pong", 0x8A, std::move(payload)}; }
Step close_frame(std::string payload) { return {"close", 0x88, std::move(payload)}; }
// 0x01 is the text opcode with FIN clear, so more of the message is announced.
Step fragment(std::string payload) { return {"fragment", 0x01, std::move(payload)}; }
// FIN is given twice, in the first byte for the raw client and in the field for the library; the
// two must agree. The 0 in between is the chop, spelled out only to reach the last member.
Step continuation(std::string payload, bool fin) { return {"continuation", static_cast<std::uint8_t>(fin ? 0x80 : 0x00), std::move(payload), 0, fin}; }
// Leaves the whole first byte to the row, which is how reserved bits and reserved opcodes get onto
// the wire. Its op is no library operation, so it belongs in raw rows only.
Step raw_frame(std::uint8_t first_byte, std::string payload, std::size_t chop = 0) { return {"raw", first_byte, std::move(payload), chop}; }

// 22 bytes long, which is the least length hello_of_length can take: it subtracts this size from
// an unsigned length, and a smaller one would wrap around. A length of 125 gives these 22 bytes
// and 103 spaces. The same text is the probe that shows a raw session is still open.
constexpr std::string_view HELLO = R"({"v":1,"type":"hello"})";

// A hello of exactly `length` bytes: white space after the JSON value is allowed.
std::string hello_of_length(std::size_t length) { return std::string(HELLO) + std::string(length - HELLO.size(), ' '); }
// A message whose type is the text; the bridge names the unknown type in its answer.
std::string typed(std::string_view type) { return R"({"v":1,"type":")" + std::string(type) + R"("})"; }

// What the bridge sent: a text message by its type (and the message of a protocol error), or a
// control frame by its exact payload.
struct Reply {
    // The low four bits only: 1 for text, 8 for close, 10 for pong. mismatch checks the upper four
    // bits itself.
    std::uint8_t opcode;
    // For opcode 1 this is compared with the "type" of the parsed message, for other opcodes with
    // the payload byte for byte.
    std::string type_or_payload;
    // Compared only for a protocol.error, and only when any_error_message is false.
    std::string error_message = {};
    // Set where a row pins that the message is refused but not the wording.
    bool any_error_message = false;
};

Reply answer(std::string type) { return {1, std::move(type)}; }
// The message must match in full, so a change of wording in the bridge has to be made here as
// well.
Reply refusal(std::string message) { return {1, "protocol.error", std::move(message)}; }
// For text that fails as JSON, as in 1.1.1 and 6.7.1.
Reply any_refusal() { return {1, "protocol.error", {}, true}; }
// A pong has to carry the ping's payload unchanged, so the same bytes go into the step and the
// reply.
Reply pong_reply(std::string payload) { return {10, std::move(payload)}; }
// The payload holds code and reason together, so both are pinned.
Reply close_reply(std::string payload) { return {8, std::move(payload)}; }
// One answer for binary messages, fragments, stray continuations and reserved opcodes alike.
Reply unsupported() { return close_reply(close_payload(1003, "fragmented or unsupported frame")); }
// Row 3.5 sets reserved bits on a binary frame (0xD2) and still expects this answer rather than
// unsupported(), which pins the order of the bridge's checks: reserved bits first, opcode after.
Reply reserved_bits() { return close_reply(close_payload(1002, "reserved frame bits set")); }
// Covers both limits: a control frame above 125 bytes (2.5, 7.3.6) and a text above 131,072 bytes
// (7.1.6).
Reply too_large() { return close_reply(close_payload(1009, "frame too large")); }

// Each row becomes one test with its own bridge and session.
struct Row {
    // Also the source of the test's name. Ids must stay distinct after case_name has turned
    // punctuation into underscores, because GoogleTest refuses duplicate names.
    std::string id;
    const char* what;
    Client client;
    std::vector<Step> steps;
    // The count matters as well as the content: run_raw reads this many frames before it probes or
    // waits for the end. The hello.ok of an open row's probe is not listed, since Case adds it.
    std::vector<Reply> replies;  // in order, before the end
    End end;
    // Must not be null, because Case looks at its first character. Empty means there is no
    // difference to record.
    const char* by_design = "";  // where the bridge answers otherwise than the suite expects
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a failing row would be printed as a dump of its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.id << " " << row.what; }

// The bridge's exact wording for a type it does not know; paired with typed(), it shows which
// characters arrived.
std::string unknown_type(std::string_view type) { return "unsupported message type: " + std::string(type); }

// Eleven bytes for five letters: the second letter takes three bytes and the others two, so one
// word covers both lengths.
const std::string KOSME = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";  // κόσμε
// A hex escape takes in every hex digit that follows it, so the characters after the escapes here
// ("@" and "-") must not be hex digits. Sent in chops of 1 (6.2.3), each two-byte character is cut
// in half on the way.
const std::string HELLO_UTF8 = "Hello-\xC2\xB5@\xC3\x9F\xC3\xB6\xC3\xA4\xC3\xBC\xC3\xA0\xC3\xA1-UTF-8!!";

// Text that is not UTF-8 ends the session with close 1007.
Row invalid_utf8(std::string id, const char* what, std::string bytes) {
    return {id, what, Client::raw, {raw_frame(0x81, typed(bytes))},
            {close_reply(close_payload(1007, "invalid UTF-8 text frame"))}, End::closed};
}
// Valid UTF-8 arrives intact: the bridge names it back.
Row valid_utf8(std::string id, const char* what, std::string characters, std::size_t chop = 0) {
    return {id, what, Client::library, {text(typed(characters), chop)}, {refusal(unknown_type(characters))}, End::open};
}
// A control character arrives intact too, and is named back escaped so that the refusal stays one line.
Row control_character(std::string id, const char* what, std::string character, std::string escaped) {
    return {id, what, Client::library, {text(typed(character))}, {refusal(unknown_type(escaped))}, End::open};
}
// A close frame the bridge echoes byte for byte.
Row echoed_close(std::string id, const char* what, Client client, std::string payload, const char* by_design = "") {
    return {id, what, client, {close_frame(payload)}, {close_reply(payload)}, End::closed, by_design};
}

const std::vector<Row>& conformance_table() {
    static const std::vector<Row> rows = [] {
        const std::string binary_bytes("\x00\xFF\xFE\xFD\xFC\xFB\x00\xFF", 8);
        const std::string payload_125(125, '\xFE');
        std::vector<Row> table = {
            // 1 Framing: text messages of the lengths around each length form.
            {"1.1.1", "text message of 0 bytes", Client::library, {text("")}, {any_refusal()}, End::open,
             "an empty text is no JSON envelope: protocol.error instead of an echo"},
            {"1.1.2", "text message of 125 bytes", Client::library, {text(hello_of_length(125))}, {answer("hello.ok")}, End::open},
            {"1.1.3", "text message of 126 bytes", Client::library, {text(hello_of_length(126))}, {answer("hello.ok")}, End::open},
            {"1.1.4", "text message of 127 bytes", Client::library, {text(hello_of_length(127))}, {answer("hello.ok")}, End::open},
            {"1.1.5", "text message of 128 bytes", Client::library, {text(hello_of_length(128))}, {answer("hello.ok")}, End::open},
            {"1.1.6", "text message of 65,535 bytes", Client::library, {text(hello_of_length(65'535))}, {answer("hello.ok")}, End::open},
            {"1.1.7", "text message of 65,536 bytes", Client::library, {text(hello_of_length(65'536))}, {answer("hello.ok")}, End::open},
            {"1.1.8", "text message of 65,536 bytes in chops of 997", Client::library, {text(hello_of_length(65'536), 997)},
             {answer("hello.ok")}, End::open},
            {"1.2.1", "binary message of 0 bytes", Client::library, {binary("")}, {unsupported()}, End::closed,
             "no binary messages: close 1003"},
            {"1.2.8", "binary message of 65,536 bytes in chops of 997", Client::library, {binary(std::string(65'536, '\xFE'), 997)},
             {unsupported()}, End::closed, "no binary messages: close 1003"},

            // 2 Pings and pongs.
            {"2.1", "ping without payload", Client::library, {ping("")}, {pong_reply("")}, End::open},
            {"2.2", "ping with a small text payload", Client::library, {ping("Hello, world!")}, {pong_reply("Hello, world!")}, End::open},
            {"2.3", "ping with a small binary payload", Client::library, {ping(binary_bytes)}, {pong_reply(binary_bytes)}, End::open},
            {"2.4", "ping with a 125-byte payload", Client::library, {ping(payload_125)}, {pong_reply(payload_125)}, End::open},
            {"2.5", "ping with a 126-byte payload", Client::raw, {raw_frame(0x89, std::string(126, '\xFE'))}, {too_large()}, End::closed,
             "fails the connection with 1009 \"frame too large\" (the suite accepts any failure)"},
            {"2.6", "ping with a 125-byte payload in chops of 1", Client::library, {ping(payload_125, 1)}, {pong_reply(payload_125)}, End::open},
            {"2.7", "unsolicited pong without payload", Client::library, {pong("")}, {}, End::open},
            {"2.8", "unsolicited pong with payload", Client::library, {pong("unsolicited pong payload")}, {}, End::open},
            {"2.9", "unsolicited pong, then a ping", Client::library, {pong("unsolicited pong payload"), ping("ping payload")},
             {pong_reply("ping payload")}, End::open},
            {"2.10", "ten pings", Client::library, {}, {}, End::open},
            {"2.11", "ten pings in chops of 1", Client::library, {}, {}, End::open},

            // 3 Reserved bits: the connection fails at the first frame that sets one.
            {"3.1", "text with RSV = 1", Client::raw, {raw_frame(0xC1, std::string(HELLO))}, {reserved_bits()}, End::closed},
            {"3.2", "text, text with RSV = 2, ping", Client::raw,
             {raw_frame(0x81, std::string(HELLO)), raw_frame(0xA1, std::string(HELLO)), raw_frame(0x89, "")},
             {answer("hello.ok"), reserved_bits()}, End::closed},
            {"3.3", "as 3.2 with RSV = 3, frame-wise chops", Client::raw,
             {raw_frame(0x81, std::string(HELLO), 1), raw_frame(0xB1, std::string(HELLO), 1), raw_frame(0x89, "", 1)},
             {answer("hello.ok"), reserved_bits()}, End::closed},
            {"3.4", "as 3.2 with RSV = 4, octet-wise chops", Client::raw,
             {raw_frame(0x81, std::string(HELLO), 1), raw_frame(0xC1, std::string(HELLO), 1), raw_frame(0x89, "", 1)},
             {answer("hello.ok"), reserved_bits()}, End::closed},
            {"3.5", "binary with RSV = 5", Client::raw, {raw_frame(0xD2, binary_bytes)}, {reserved_bits()}, End::closed},
            {"3.6", "ping with RSV = 6", Client::raw, {raw_frame(0xE9, "ping")}, {reserved_bits()}, End::closed},
            {"3.7", "close with RSV = 7", Client::raw, {raw_frame(0xF8, close_payload(1000))}, {reserved_bits()}, End::closed},

            // 4 Reserved opcodes fail the connection; what came before is answered.
            {"4.1.1", "reserved non-control opcode 3", Client::raw, {raw_frame(0x83, "")}, {unsupported()}, End::closed},
            {"4.1.2", "reserved non-control opcode 4 with payload", Client::raw, {raw_frame(0x84, "reserved")}, {unsupported()}, End::closed},
            {"4.1.3", "text, opcode 5, ping", Client::raw,
             {raw_frame(0x81, std::string(HELLO)), raw_frame(0x85, ""), raw_frame(0x89, "")}, {answer("hello.ok"), unsupported()}, End::closed},
            {"4.1.4", "text, opcode 6 with payload, ping", Client::raw,
             {raw_frame(0x81, std::string(HELLO)), raw_frame(0x86, "reserved"), raw_frame(0x89, "")},
             {answer("hello.ok"), unsupported()}, End::closed},
            {"4.1.5", "text, opcode 7 with payload, ping, octet-wise chops", Client::raw,
             {raw_frame(0x81, std::string(HELLO), 1), raw_frame(0x87, "reserved", 1), raw_frame(0x89, "", 1)},
             {answer("hello.ok"), unsupported()}, End::closed},
            {"4.2.1", "reserved control opcode 11", Client::raw, {raw_frame(0x8B, "")}, {unsupported()}, End::closed},
            {"4.2.2", "reserved control opcode 12 with payload", Client::raw, {raw_frame(0x8C, "reserved")}, {unsupported()}, End::closed},
            {"4.2.3", "text, opcode 13, ping", Client::raw,
             {raw_frame(0x81, std::string(HELLO)), raw_frame(0x8D, ""), raw_frame(0x89, "")}, {answer("hello.ok"), unsupported()}, End::closed},
            {"4.2.4", "text, opcode 14 with payload, ping", Client::raw,
             {raw_frame(0x81, std::string(HELLO)), raw_frame(0x8E, "reserved"), raw_frame(0x89, "")},
             {answer("hello.ok"), unsupported()}, End::closed},
            {"4.2.5", "text, opcode 15 with payload, ping, octet-wise chops", Client::raw,
             {raw_frame(0x81, std::string(HELLO), 1), raw_frame(0x8F, "reserved", 1), raw_frame(0x89, "", 1)},
             {answer("hello.ok"), unsupported()}, End::closed},

            // 5 Fragmentation: control frames must not be fragmented, and the bridge takes no
            // fragmented messages at all; stray continuations fail the connection.
            {"5.1", "ping in two fragments", Client::raw, {raw_frame(0x09, "frag"), raw_frame(0x80, "ment")}, {unsupported()}, End::closed},
            {"5.2", "pong in two fragments", Client::raw, {raw_frame(0x0A, "frag"), raw_frame(0x80, "ment")}, {unsupported()}, End::closed},
            {"5.3", "text message in two fragments", Client::library, {fragment("fragment1"), continuation("fragment2", true)},
             {unsupported()}, End::closed, "no fragmented messages: close 1003 at the first fragment instead of an echo"},
            {"5.6", "text in two fragments with a ping between them", Client::library,
             {fragment("fragment1"), ping("ping"), continuation("fragment2", true)}, {unsupported()}, End::closed,
             "no fragmented messages: close 1003 at the first fragment"},
            {"5.9", "continuation with FIN = 1 where nothing is to be continued, then text", Client::raw,
             {raw_frame(0x80, "non-continuation payload"), raw_frame(0x81, std::string(HELLO))}, {unsupported()}, End::closed},
            {"5.11", "as 5.9, octet-wise chops", Client::raw,
             {raw_frame(0x80, "non-continuation payload", 1), raw_frame(0x81, std::string(HELLO), 1)}, {unsupported()}, End::closed},
            {"5.12", "continuation with FIN = 0 where nothing is to be continued, then text", Client::raw,
             {raw_frame(0x00, "non-continuation payload"), raw_frame(0x81, std::string(HELLO))}, {unsupported()}, End::closed},
            {"5.15", "two-fragment text, a stray continuation with FIN = 0, then text", Client::raw,
             {raw_frame(0x01, "fragment1"), raw_frame(0x80, "fragment2"), raw_frame(0x00, "fragment3"), raw_frame(0x81, std::string(HELLO))},
             {unsupported()}, End::closed, "no fragmented messages: close 1003 at the first fragment"},

            // 6 UTF-8: valid sequences arrive intact, invalid ones end the session.
            valid_utf8("6.2.1", "valid UTF-8 text in one fragment", HELLO_UTF8),
            valid_utf8("6.2.3", "valid UTF-8 text in chops of 1", HELLO_UTF8, 1),
            invalid_utf8("6.3.1", "invalid UTF-8 text: an encoded surrogate in the middle", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80\x65\x64\x69\x74\x65\x64"),
            valid_utf8("6.5.1", "valid UTF-8: the Greek word kosme", KOSME),
            {"6.7.1", "the single character U+0000", Client::library, {text(typed(std::string("\0", 1)))}, {any_refusal()}, End::open,
             "U+0000 is valid UTF-8 but no JSON string character: protocol.error"},
            control_character("6.7.2", "the first two-byte character, U+0080", "\xC2\x80", R"(\u0080)"),
            valid_utf8("6.7.3", "the first three-byte character, U+0800", "\xE0\xA0\x80"),
            valid_utf8("6.7.4", "the first four-byte character, U+10000", "\xF0\x90\x80\x80"),
            invalid_utf8("6.8.1", "a five-byte sequence", "\xF8\x88\x80\x80\x80"),
            invalid_utf8("6.8.2", "a six-byte sequence", "\xFC\x84\x80\x80\x80\x80"),
            control_character("6.9.1", "the last one-byte character, U+007F", "\x7F", R"(\u007f)"),
            valid_utf8("6.9.2", "the last two-byte character, U+07FF", "\xDF\xBF"),
            valid_utf8("6.9.3", "the last three-byte character, U+FFFF", "\xEF\xBF\xBF"),
            valid_utf8("6.9.4", "the last character, U+10FFFF", "\xF4\x8F\xBF\xBF"),
            invalid_utf8("6.10.1", "beyond U+10FFFF: U+110000", "\xF4\x90\x80\x80"),
            invalid_utf8("6.10.2", "the largest four-byte form, U+1FFFFF", "\xF7\xBF\xBF\xBF"),
            valid_utf8("6.11.1", "U+D7FF, just below the surrogates", "\xED\x9F\xBF"),
            valid_utf8("6.11.2", "U+E000, just above the surrogates", "\xEE\x80\x80"),
            valid_utf8("6.11.3", "U+FFFD", "\xEF\xBF\xBD"),
            invalid_utf8("6.11.5", "U+110000 again, next to the boundary", "\xF4\x90\x80\x80"),
            invalid_utf8("6.12.1", "a lone continuation byte 0x80", "\x80"),
            invalid_utf8("6.12.8", "continuation bytes in a row", "\x80\xBF\x80\xBF"),
            invalid_utf8("6.13.1", "lone two-byte starts, each followed by a space", "\xC0 \xC1 \xC2 \xDF "),
            invalid_utf8("6.14.1", "a two-byte sequence without its last byte", "\xC0"),
            invalid_utf8("6.14.3", "a four-byte sequence without its last byte", "\xF0\x80\x80"),
            invalid_utf8("6.16.1", "the impossible byte 0xFE", "\xFE"),
            invalid_utf8("6.16.3", "the impossible bytes 0xFE 0xFE 0xFF 0xFF", "\xFE\xFE\xFF\xFF"),
            invalid_utf8("6.17.1", "overlong slash in two bytes", "\xC0\xAF"),
            invalid_utf8("6.17.2", "overlong slash in three bytes", "\xE0\x80\xAF"),
            invalid_utf8("6.17.3", "overlong slash in four bytes", "\xF0\x80\x80\xAF"),
            invalid_utf8("6.18.1", "the largest overlong two-byte form", "\xC1\xBF"),
            invalid_utf8("6.19.1", "overlong U+0000 in two bytes", "\xC0\x80"),
            invalid_utf8("6.20.1", "the single surrogate U+D800", "\xED\xA0\x80"),
            invalid_utf8("6.20.7", "the single surrogate U+DFFF", "\xED\xBF\xBF"),
            invalid_utf8("6.21.1", "the surrogate pair U+D800 U+DC00", "\xED\xA0\x80\xED\xB0\x80"),
            valid_utf8("6.22.1", "the noncharacter U+FFFE", "\xEF\xBF\xBE"),
            valid_utf8("6.22.34", "the noncharacter U+10FFFE", "\xF4\x8F\xBF\xBE"),
            valid_utf8("6.23.1", "the byte order mark U+FEFF", "\xEF\xBB\xBF"),

            // 7 Closing: a close frame is echoed byte for byte and nothing after it is read.
            {"7.1.1", "text, then close 1000", Client::library, {text(std::string(HELLO)), close_frame(close_payload(1000))},
             {answer("hello.ok"), close_reply(close_payload(1000))}, End::closed},
            {"7.1.2", "two close frames", Client::raw, {raw_frame(0x88, close_payload(1000)), raw_frame(0x88, close_payload(1000))},
             {close_reply(close_payload(1000))}, End::closed},
            {"7.1.3", "close, then ping", Client::raw, {raw_frame(0x88, close_payload(1000)), raw_frame(0x89, "ping")},
             {close_reply(close_payload(1000))}, End::closed},
            {"7.1.4", "close, then text", Client::raw, {raw_frame(0x88, close_payload(1000)), raw_frame(0x81, std::string(HELLO))},
             {close_reply(close_payload(1000))}, End::closed},
            {"7.1.5", "first fragment, close, last fragment", Client::raw,
             {raw_frame(0x01, "fragment1"), raw_frame(0x88, close_payload(1000)), raw_frame(0x80, "fragment2")}, {unsupported()}, End::closed,
             "no fragmented messages: close 1003 at the first fragment instead of a clean close"},
            {"7.1.6", "a 131,073-byte text, then close", Client::raw,
             {raw_frame(0x81, std::string(131'073, ' ')), raw_frame(0x88, close_payload(1000))}, {too_large()}, End::closed,
             "text above 131,072 bytes fails with 1009 (the suite sends 256 KiB and expects a clean close)"},
            echoed_close("7.3.1", "close without payload", Client::library, ""),
            {"7.3.2", "close with a 1-byte payload", Client::raw, {raw_frame(0x88, "\x03")},
             {close_reply(close_payload(1002, "invalid close frame"))}, End::closed},
            echoed_close("7.3.3", "close 1000 without reason", Client::library, close_payload(1000)),
            echoed_close("7.3.4", "close 1000 with a reason", Client::library, close_payload(1000, "Hello World!")),
            echoed_close("7.3.5", "close with a 123-byte reason", Client::library, close_payload(1000, std::string(123, '*'))),
            {"7.3.6", "close with a 124-byte reason (payload 126 bytes)", Client::raw, {raw_frame(0x88, close_payload(1000, std::string(124, '*')))},
             {too_large()}, End::closed, "fails with 1009 \"frame too large\" (the suite accepts any failure)"},
            {"7.5.1", "close with a reason that is not UTF-8", Client::raw,
             {close_frame(close_payload(1000, "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80"))},
             {close_reply(close_payload(1007, "invalid UTF-8 close reason"))}, End::closed},
        };
        for (const std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
            table.push_back(echoed_close("7.7.close_" + std::to_string(code), "a valid close code", Client::library, close_payload(code)));
        }
        // 7.9 and 7.13: codes RFC 6455 reserves or forbids on the wire, and codes above 4999.
        for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
            table.push_back({"7.9.close_" + std::to_string(code), "an invalid close code", Client::raw,
                             {close_frame(close_payload(code))}, {close_reply(close_payload(1002, "invalid close code"))}, End::closed});
            table.push_back({"7.9.close_" + std::to_string(code) + "_with_reason", "an invalid close code with a reason",
                             Client::raw, {close_frame(close_payload(code, "bye"))},
                             {close_reply(close_payload(1002, "invalid close code"))}, End::closed});
        }
        // 2.10 and 2.11: ten pings, each answered in order.
        for (Row& row : table) {
            const std::string& id = row.id;
            if (id != "2.10" && id != "2.11") continue;
            for (int i = 0; i < 10; ++i) {
                const std::string payload = "payload-" + std::to_string(i);
                row.steps.push_back(ping(payload, id == "2.11" ? 1 : 0));
                row.replies.push_back(pong_reply(payload));
            }
        }
        return table;
    }();
    return rows;
}

// ---- running a row ---------------------------------------------------------------------------

struct Transcript {
    // For an open row the last frame is the answer to the closing hello.
    std::vector<testkit::ServerFrame> frames;
    std::string end;  // "open", "closed", or what went wrong
};

// Two lower-case digits per byte, so 0xFE becomes "fe". Used for the script and for readable
// failure messages; unhex reverses it.
std::string hex(std::string_view bytes) {
    std::string out;
    // Unsigned, because a plain char may be negative from 0x80 upwards, and the shift below would
    // then give an index outside the digit string.
    for (const unsigned char c : bytes) {
        out.push_back("0123456789abcdef"[c >> 4]);
        out.push_back("0123456789abcdef"[c & 0xF]);
    }
    return out;
}

// Stops at the first failed write and returns its error, leaving the rest of the frame unsent.
Status send_chopped(WsClient& client, const std::string& bytes, std::size_t chop) {
    // Needs its own branch: with a chop of 0 the loop below would not advance.
    if (chop == 0) return client.send_raw(bytes);
    for (std::size_t at = 0; at < bytes.size(); at += chop) {
        // The last piece may be shorter, as substr cuts the length off at the end of the string.
        if (Status sent = client.send_raw(std::string_view(bytes).substr(at, chop)); !sent) return sent;
        // Without a pause the pieces could pile up in the socket and reach the bridge in a single
        // read, and the row would no longer test a frame that arrives bit by bit.
        platform::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// Sends all steps before it reads anything, so the replies wait in the socket meanwhile. Then it
// reads the listed number of frames and either probes the open session or follows the connection
// to its end.
Transcript run_raw(LoopbackBridge& bridge, const Row& row) {
    Transcript transcript;
    Result<WsClient> client = bridge.open_session();
    // Failures here and below are put into the transcript's end, which Case prints when the frame
    // count is wrong.
    if (!client) return {{}, "session: " + client.error()};
    for (const Step& step : row.steps) {
        // A send may fail once the bridge has dropped the connection; what it answered still counts.
        (void)send_chopped(*client, testkit::masked_frame(step.first_byte, step.payload), step.chop);
    }
    for (std::size_t i = 0; i < row.replies.size(); ++i) {
        Result<testkit::ServerFrame> frame = client->read_frame();
        // A reply that does not come leaves the transcript short, and the count in Case reports
        // it.
        if (!frame) break;
        transcript.frames.push_back(std::move(*frame));
    }
    if (row.end == End::open) {
        // The probe also uncovers a surplus answer. Had the bridge replied to the unsolicited pong
        // of 2.7, that frame would be read here in place of hello.ok and fail the comparison.
        if (Status sent = client->send_frame(0x81, HELLO); !sent) return {transcript.frames, "probe: " + sent.error()};
        Result<testkit::ServerFrame> frame = client->read_frame();
        if (!frame) return {transcript.frames, "probe: " + frame.error()};
        transcript.frames.push_back(std::move(*frame));
        transcript.end = "open";
        return transcript;
    }
    // Gathers whatever still arrives before the end, so that frames beyond the listed replies are
    // counted.
    for (;;) {
        Result<testkit::ServerFrame> frame = client->read_frame();
        if (!frame) break;
        transcript.frames.push_back(std::move(*frame));
    }
    // A failed read does not say why it failed; this tells a closed connection from another error.
    const Status closed = client->expect_closed();
    transcript.end = closed ? "closed" : closed.error();
    return transcript;
}

#ifndef _WIN32
std::string unhex(std::string_view text) {
    std::string out;
    // Takes two digits at a time, "fe" giving the byte 0xFE. A single digit left over at the end
    // is ignored, and std::stoi throws if a pair does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Hands the row to the Python client as a JSON file and rebuilds a transcript from its output,
// which has one line per item: "frame", the opcode and the payload in hex, or "end" and how the
// session ended. Other lines are taken as complaints.
Transcript run_library(LoopbackBridge& bridge, const Row& row) {
    nlohmann::json steps = nlohmann::json::array();
    for (const Step& step : row.steps) {
        // The payload goes as hex because a JSON string must be valid UTF-8: dump() throws on
        // bytes such as those of payload_125.
        steps.push_back({{"op", step.op}, {"data", hex(step.payload)}, {"chop", step.chop}, {"fin", step.fin}});
    }
    // The frame count leaves out the hello.ok of an open row, although Case expects to find that
    // frame in the output as well.
    const nlohmann::json script = {{"steps", steps}, {"frames", row.replies.size()}, {"end", row.end == End::open ? "open" : "closed"}};
    // The process id keeps test processes that run side by side from overwriting each other's
    // script. Within one process the rows run one after another and can share the name.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("corvantile-row-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before the command below reads it.
    std::ofstream(file) << script.dump();
    // Standard error joins the same pipe, so a Python traceback ends up in the transcript and in
    // the failure message.
    const std::string command = "/usr/bin/python3 " CORVANTILE_SOURCE_DIR "/tests/unit/bridge/websocket_library_client.py " +
                                std::to_string(bridge.port()) + " " + file.string() + " 2>&1";
    Transcript transcript;
    FILE* output = ::popen(command.c_str(), "r");
    // Null means that no pipe or process could be made. A missing interpreter shows up later, as
    // the shell's complaint and a non-zero status.
    if (output == nullptr) return {{}, "cannot run the library client"};
    std::string all;
    // A line longer than this arrives in several pieces, which appending to `all` joins again.
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, output) != nullptr) all += buffer;
    // Waits for the child to finish, so the script can be removed after this and not before.
    const int status = ::pclose(output);
    std::filesystem::remove(file);
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        // A last line without a newline is still handled: it runs to the end of the text, and the
        // next statement then ends the loop.
        const std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? all.size() : end + 1;
        if (line.starts_with("frame ")) {
            // 6 is the length of "frame ". In "frame 10 7069" the search finds position 8, which
            // leaves "10" as the opcode and "7069" as the payload.
            const std::size_t space = line.find(' ', 6);
            testkit::ServerFrame frame;
            // Only the opcode is reported, so FIN is filled in: 10 becomes 0x8A. The check of the
            // upper bits in mismatch therefore tells nothing about library rows. Without a second
            // space the length is huge, and substr stops at the end of the line.
            frame.first_byte = static_cast<std::uint8_t>(0x80 | std::stoi(line.substr(6, space - 6)));
            frame.payload = space == std::string::npos ? std::string() : unhex(line.substr(space + 1));
            transcript.frames.push_back(std::move(frame));
        } else if (line.starts_with("end ")) {
            // Replaces what was gathered so far, while a complaint printed after this line is
            // appended and makes the end differ from the expected word.
            transcript.end = line.substr(4);
        } else {
            transcript.end += line + "\n";  // the library client's own complaint
        }
    }
    // Catches a client that failed without a complaint or an "end" line, for instance one killed
    // by a signal; the end would otherwise be empty and explain nothing.
    if (status != 0 && transcript.end.empty()) transcript.end = "library client failed: " + all;
    return transcript;
}
#endif

// Why the frame does not match the reply; empty when it does.
std::string mismatch(const testkit::ServerFrame& frame, const Reply& reply) {
    // The upper four bits must be exactly 0x8, that is FIN set and no reserved bit. A text frame
    // with first byte 0x01 or 0xC1 is refused here although its opcode is 1.
    if (frame.opcode() != reply.opcode || (frame.first_byte & 0xF0) != 0x80) {
        return "frame byte " + std::to_string(frame.first_byte) + " with payload " + hex(frame.payload);
    }
    // Control frames are compared byte by byte; what follows concerns text messages only.
    if (reply.opcode != 1) return frame.payload == reply.type_or_payload ? "" : "payload " + hex(frame.payload);
    const Result<nlohmann::json> message = parse_json(frame.payload);
    if (!message) return "not JSON: " + frame.payload;
    if ((*message)["type"] != reply.type_or_payload) return "message " + frame.payload;
    // For other types, such as hello.ok, the type is all that is compared.
    if (reply.type_or_payload != "protocol.error" || reply.any_error_message) return "";
    return (*message)["payload"]["message"] == reply.error_message ? "" : "message " + frame.payload;
}

// A fresh bridge for each row, so a connection that one row broke cannot affect the next.
class Conformance : public testing::TestWithParam<Row> {
protected:
    // The fake host is bound and reset before the bridge starts, which keeps logs and state of the
    // previous row out of this one. If the start fails, the assertion keeps GoogleTest from
    // running the test body, so Case can use the bridge without a null check.
    void SetUp() override {
        testkit::bind_fake_host();
        testkit::FakeHost::instance().reset();
        Result<std::unique_ptr<LoopbackBridge>> started = LoopbackBridge::start();
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }
    // Owned by the fixture and destroyed with it after each row.
    std::unique_ptr<LoopbackBridge> bridge;
};

// Plays the row through its client, then checks the number of frames, each frame in order and
// finally how the session ended.
TEST_P(Conformance, Case) {
    const Row& row = GetParam();
    // Puts the case number into GoogleTest's XML or JSON report, where the test name shows it only
    // with underscores.
    RecordProperty("case", row.id);
    if (*row.by_design != '\0') RecordProperty("by_design", row.by_design);
    SCOPED_TRACE(row.id + ": " + row.what + (*row.by_design ? std::string(" (by design: ") + row.by_design + ")" : ""));
    Transcript transcript;
    if (row.client == Client::library) {
#ifdef _WIN32
        // Returns from the test, so the comparisons below do not run on an empty transcript.
        GTEST_SKIP() << "the client library runs natively only";
#else
        transcript = run_library(*bridge, row);
#endif
    } else {
        transcript = run_raw(*bridge, row);
    }

    // A copy, because the row belongs to the shared const table.
    std::vector<Reply> expected = row.replies;
    // The answer to the closing hello, which both clients report as the last frame of an open
    // session.
    if (row.end == End::open) expected.push_back(answer("hello.ok"));
    // Has to be an ASSERT: the loop below indexes both vectors by the same i. The end is printed
    // because it usually tells why frames are missing.
    ASSERT_EQ(transcript.frames.size(), expected.size()) << "end: " << transcript.end;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Comparing with the empty string makes GoogleTest print the reason for the mismatch.
        EXPECT_EQ(mismatch(transcript.frames[i], expected[i]), "") << "frame " << i;
    }
    EXPECT_EQ(transcript.end, row.end == End::open ? "open" : "closed");
}

// GoogleTest allows only letters, digits and underscores in a parameter name, so "7.3.1" becomes
// "case_7_3_1".
std::string case_name(const testing::TestParamInfo<Row>& info) {
    std::string name = "case_" + info.param.id;
    for (char& c : name) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// The tests are named like Autobahn/Conformance.Case/case_7_3_1, which is the form a test filter
// needs to pick a single row.
INSTANTIATE_TEST_SUITE_P(Autobahn, Conformance, testing::ValuesIn(conformance_table()), case_name);

}  // namespace
}  // namespace corvantile::bridge
