#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture/msgpack.h"
#include "testkit/msgpack_to_json.h"
#include "testkit/msgpack_writer.h"

namespace corvantile::capture {
namespace {

using testkit::msgpack_to_json;
using testkit::MsgpackWidth;
using testkit::MsgpackWriter;
using W = MsgpackWidth;

// The JSON library's default object sorts its keys, so the expected texts list members in key
// order rather than input order.
std::string dumped(const MsgpackValue& value) { return msgpack_to_json(value).dump(); }

MsgpackWriter nested_arrays(int depth, void (*innermost)(MsgpackWriter&)) {
    MsgpackWriter writer;
    // Each array holds just the next one. When innermost is null, the last array is declared empty
    // instead of waiting for an element: depth 3 gives [[[]]], while an integer callback gives
    // [[[1]]].
    for (int i = 0; i < depth; ++i) writer.array(i + 1 == depth && innermost == nullptr ? 0 : 1);
    if (innermost != nullptr) innermost(writer);
    return writer;
}

TEST(MsgpackReader, DecodesEveryTypeInEveryForm) {
    struct Case {
        MsgpackWriter bytes;
        MsgpackType type;
        std::string json;
    };
    // At 300 bytes the body is too long for an 8-bit length, so it needs the 16-bit header.
    const std::string body300(300, 'x');
    // The expected type follows the encoding and not the number: 5 in a signed 8-bit form stays
    // signed, and 1 in an unsigned 64-bit form stays unsigned. Floats widen to double before they
    // are dumped, hence the long text for 0.1f. Infinities and NaN become null because JSON cannot
    // express them. A lone 0xC3 is an unfinished UTF-8 sequence, so that string dumps as its byte
    // list, "[195]".
    const Case cases[] = {
        {MsgpackWriter().nil(), MsgpackType::nil, "null"},
        {MsgpackWriter().reserved_marker(), MsgpackType::nil, "null"},
        {MsgpackWriter().boolean(false), MsgpackType::boolean, "false"},
        {MsgpackWriter().boolean(true), MsgpackType::boolean, "true"},
        {MsgpackWriter().unsigned_integer(0, W::fixed), MsgpackType::unsigned_integer, "0"},
        {MsgpackWriter().unsigned_integer(127, W::fixed), MsgpackType::unsigned_integer, "127"},
        {MsgpackWriter().unsigned_integer(255, W::bits8), MsgpackType::unsigned_integer, "255"},
        {MsgpackWriter().unsigned_integer(65535, W::bits16), MsgpackType::unsigned_integer, "65535"},
        {MsgpackWriter().unsigned_integer(4294967295u, W::bits32), MsgpackType::unsigned_integer, "4294967295"},
        {MsgpackWriter().unsigned_integer(std::numeric_limits<std::uint64_t>::max(), W::bits64),
         MsgpackType::unsigned_integer, "18446744073709551615"},
        {MsgpackWriter().unsigned_integer(1, W::bits64), MsgpackType::unsigned_integer, "1"},
        {MsgpackWriter().signed_integer(-1, W::fixed), MsgpackType::signed_integer, "-1"},
        {MsgpackWriter().signed_integer(-32, W::fixed), MsgpackType::signed_integer, "-32"},
        {MsgpackWriter().signed_integer(-128, W::bits8), MsgpackType::signed_integer, "-128"},
        {MsgpackWriter().signed_integer(5, W::bits8), MsgpackType::signed_integer, "5"},
        {MsgpackWriter().signed_integer(-32768, W::bits16), MsgpackType::signed_integer, "-32768"},
        {MsgpackWriter().signed_integer(32767, W::bits16), MsgpackType::signed_integer, "32767"},
        {MsgpackWriter().signed_integer(std::numeric_limits<std::int32_t>::min(), W::bits32),
         MsgpackType::signed_integer, "-2147483648"},
        {MsgpackWriter().signed_integer(std::numeric_limits<std::int64_t>::min(), W::bits64),
         MsgpackType::signed_integer, "-9223372036854775808"},
        {MsgpackWriter().float32(1.5f), MsgpackType::float32, "1.5"},
        {MsgpackWriter().float32(0.1f), MsgpackType::float32, "0.10000000149011612"},
        {MsgpackWriter().float32(-std::numeric_limits<float>::infinity()), MsgpackType::float32, "null"},
        {MsgpackWriter().float64(-2.25), MsgpackType::float64, "-2.25"},
        {MsgpackWriter().float64(std::numeric_limits<double>::quiet_NaN()), MsgpackType::float64, "null"},
        {MsgpackWriter().float64(std::numeric_limits<double>::infinity()), MsgpackType::float64, "null"},
        {MsgpackWriter().string("memo", W::fixed), MsgpackType::string, "\"memo\""},
        {MsgpackWriter().string("", W::fixed), MsgpackType::string, "\"\""},
        {MsgpackWriter().string("str8", W::bits8), MsgpackType::string, "\"str8\""},
        {MsgpackWriter().string("str16", W::bits16), MsgpackType::string, "\"str16\""},
        {MsgpackWriter().string("str32", W::bits32), MsgpackType::string, "\"str32\""},
        {MsgpackWriter().string("\xC3\xA9t\xC3\xA9"), MsgpackType::string, "\"\xC3\xA9t\xC3\xA9\""},
        {MsgpackWriter().string("\xFF\x01"), MsgpackType::string, "\"[255, 1]\""},
        {MsgpackWriter().string("\xC3"), MsgpackType::string, "\"[195]\""},
        {MsgpackWriter().string(body300, W::bits16), MsgpackType::string, "\"" + body300 + "\""},
        {MsgpackWriter().binary_header(2, W::bits8).raw("ab"), MsgpackType::binary, "null"},
        {MsgpackWriter().binary_header(2, W::bits16).raw("ab"), MsgpackType::binary, "null"},
        {MsgpackWriter().binary_header(0, W::bits32), MsgpackType::binary, "null"},
        {MsgpackWriter().extension(1, "a"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension(2, "ab"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension(-1, "abcd"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension(4, "abcdefgh"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension(5, "abcdefghijklmnop"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension_header(6, 3, W::bits8).raw("abc"), MsgpackType::extension, "null"},
        {MsgpackWriter().extension_header(7, 0, W::bits16), MsgpackType::extension, "null"},
        {MsgpackWriter().extension_header(8, 1, W::bits32).raw("z"), MsgpackType::extension, "null"},
        {MsgpackWriter().array_header(2, W::fixed).integer(1).string("a"), MsgpackType::array, "[1,\"a\"]"},
        {MsgpackWriter().array_header(0, W::fixed), MsgpackType::array, "[]"},
        {MsgpackWriter().array_header(1, W::bits16).nil(), MsgpackType::array, "[null]"},
        {MsgpackWriter().array_header(2, W::bits32).boolean(true).integer(-3), MsgpackType::array, "[true,-3]"},
        {MsgpackWriter().map_header(1, W::fixed).string("k").integer(1), MsgpackType::map, "{\"k\":1}"},
        {MsgpackWriter().map_header(0, W::fixed), MsgpackType::map, "{}"},
        {MsgpackWriter().map_header(1, W::bits16).string("k").array(0), MsgpackType::map, "{\"k\":[]}"},
        {MsgpackWriter().map_header(1, W::bits32).string("k").map(0), MsgpackType::map, "{\"k\":{}}"},
    };
    for (const Case& c : cases) {
        const Result<MsgpackDocument> document = decode_msgpack(c.bytes.span());
        // A failed decode has to end the test here, since the next lines dereference the result.
        ASSERT_TRUE(document) << c.json << ": " << document.error();
        EXPECT_EQ(document->root().type(), c.type) << c.json;
        EXPECT_EQ(dumped(document->root()), c.json);
    }
}

TEST(MsgpackReader, KeepsIntegerKindsBodiesAndExtensionTypes) {
    MsgpackWriter writer;
    // The elements are checked by index below, so their order matters. The binary body gets an
    // explicit length because its first byte is zero and would otherwise end the literal.
    writer.array(8)
        .unsigned_integer(std::numeric_limits<std::uint64_t>::max(), W::bits64)
        .unsigned_integer(std::numeric_limits<std::int64_t>::max(), W::bits64)
        .signed_integer(7, W::bits32)
        .float32(2.5f)
        .string("\xFF" "x")
        .binary(std::string("\0\1", 2))
        .extension(-5, "abcd")
        .string("plain");
    const Result<MsgpackDocument> document = decode_msgpack(writer.span());
    ASSERT_TRUE(document) << document.error();
    const auto elements = document->root().elements();
    ASSERT_EQ(elements.size(), 8u);

    EXPECT_EQ(elements[0].unsigned_integer(), std::numeric_limits<std::uint64_t>::max());
    // 2^64 - 1 does not fit in an int64, so as_int64 gives no value. The next element is also
    // unsigned but holds exactly the int64 maximum, which does fit.
    EXPECT_FALSE(elements[0].as_int64());
    EXPECT_EQ(msgpack_to_json(elements[0]).type(), nlohmann::json::value_t::number_unsigned);
    EXPECT_EQ(elements[1].as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(elements[2].signed_integer(), 7);
    // The typed accessors do not convert between kinds: asking a signed 7 for its unsigned value
    // yields 0. Code that accepts either kind should go through as_int64.
    EXPECT_EQ(elements[2].unsigned_integer(), 0u);
    EXPECT_EQ(elements[2].as_int64(), 7);
    EXPECT_EQ(msgpack_to_json(elements[2]).type(), nlohmann::json::value_t::number_integer);
    EXPECT_EQ(elements[3].floating(), 2.5);
    // A float gives no integer through as_int64; it is not rounded.
    EXPECT_FALSE(elements[3].as_int64());

    EXPECT_EQ(elements[4].bytes(), "\xFF" "x");
    // The bytes are kept as they came, but 0xFF cannot occur in UTF-8, so the value does not count
    // as text.
    EXPECT_FALSE(elements[4].is_text());
    EXPECT_EQ(elements[5].type(), MsgpackType::binary);
    EXPECT_EQ(elements[5].bytes(), std::string_view("\0\1", 2));
    // The bytes 00 01 would be valid UTF-8, so it is the binary type that rules this value out as
    // text.
    EXPECT_FALSE(elements[5].is_text());
    // The extension type is a signed byte, so -5 must come back negative and not as 251.
    EXPECT_EQ(elements[6].extension_type(), -5);
    EXPECT_EQ(elements[6].bytes(), "abcd");
    EXPECT_TRUE(elements[7].is_text());
    EXPECT_EQ(elements[7].bytes(), "plain");

    // Asking a value for contents of another kind gives an empty result and not an error, so
    // callers can probe without checking the type first.
    EXPECT_TRUE(elements[7].elements().empty());
    EXPECT_TRUE(elements[7].entries().empty());
    EXPECT_TRUE(document->root().bytes().empty());
}

TEST(MsgpackReader, ConvertsMapsKeepingOnlyTextKeysAndTheLastDuplicate) {
    MsgpackWriter writer;
    // Six entries go in and two members come out. The integer key, the invalid UTF-8 key and the
    // binary key are dropped, and the two "a" entries merge into one.
    writer.map(6)
        .integer(5).string("five")
        .string("a").integer(1)
        .string("\xFF").integer(2)
        .binary("b").integer(4)
        .string("a").integer(3)
        .string("b").map(2).string("z").nil().string("y").array(1).string("\xFF\x01");
    const Result<MsgpackDocument> document = decode_msgpack(writer.span());
    ASSERT_TRUE(document) << document.error();
    // Conversion lets the later duplicate win, so "a" is 3 here, while find below returns the
    // earlier entry with 1. Code that mixes the two routes can see different values for the same
    // key.
    EXPECT_EQ(dumped(document->root()), R"({"a":3,"b":{"y":["[255, 1]"],"z":null}})");

    const MsgpackValue& root = document->root();
    ASSERT_NE(root.find("a"), nullptr);
    EXPECT_EQ(root.find("a")->unsigned_integer(), 1u);  // the first entry, not the later duplicate
    ASSERT_NE(root.find("b"), nullptr);
    EXPECT_EQ(root.find("b")->type(), MsgpackType::map);  // the binary key "b" is not a string
    // The lookup compares raw bytes, so it reaches a key that the JSON conversion leaves out.
    EXPECT_NE(root.find("\xFF"), nullptr);
    EXPECT_EQ(root.find("five"), nullptr);
    EXPECT_EQ(root.find(""), nullptr);
    // The value of "a" is an integer, and find on something that is not a map returns null.
    EXPECT_EQ(root.find("a")->find("a"), nullptr);
}

TEST(MsgpackReader, SpendsTheDepthBudgetOneStepPerValueContainerAndBody) {
    struct Case {
        const char* name;
        MsgpackWriter bytes;
        bool decodes;
    };
    // These lambdas capture nothing, so they convert to the plain function pointer that
    // nested_arrays takes.
    auto integer = [](MsgpackWriter& w) { w.integer(1); };
    auto text = [](MsgpackWriter& w) { w.string("deep"); };
    auto extension = [](MsgpackWriter& w) { w.extension(1, "x"); };
    // Puts each map in the value position of the one around it: depth 2 gives {"k":{"k":1}}.
    auto map_chain = [](int depth) {
        MsgpackWriter w;
        for (int i = 0; i < depth; ++i) w.map(1).string("k");
        w.integer(1);
        return w;
    };
    // The limit works out at 512 levels, counting the innermost value. So 511 containers around a
    // scalar decode and 512 do not, while 512 arrays decode if the last is empty, since nothing
    // sits inside it. Strings, extensions and maps follow the same count.
    const Case cases[] = {
        {"511 arrays around an integer", nested_arrays(511, integer), true},
        {"512 arrays around an integer", nested_arrays(512, integer), false},
        {"512 arrays, the innermost empty", nested_arrays(512, nullptr), true},
        {"513 arrays, the innermost empty", nested_arrays(513, nullptr), false},
        {"511 arrays around a string", nested_arrays(511, text), true},
        {"511 arrays around an extension", nested_arrays(511, extension), true},
        {"512 arrays around a string", nested_arrays(512, text), false},
        {"511 maps around an integer", map_chain(511), true},
        {"512 maps around an integer", map_chain(512), false},
    };
    for (const Case& c : cases) {
        const Result<MsgpackDocument> document = decode_msgpack(c.bytes.span());
        EXPECT_EQ(document.has_value(), c.decodes) << c.name;
    }
}

TEST(MsgpackReader, ReportsShortBodiesWithTheDeclaredAndFoundLengths) {
    struct Case {
        MsgpackWriter bytes;
        std::string error;
    };
    // The headers promise more bytes than follow. The found length counts just the body bytes that
    // are left: in the array case the message says 2, not the size of the whole input, and an
    // extension's type byte is not included. Lengths of 2^31 and above check that the declared
    // size is not treated as signed.
    const Case cases[] = {
        {MsgpackWriter().string_header(31, W::fixed).raw(std::string(30, 'a')), "Expected 31 bytes, read 30 bytes"},
        {MsgpackWriter().string_header(10, W::bits8).raw("abc"), "Expected 10 bytes, read 3 bytes"},
        {MsgpackWriter().string_header(65535, W::bits16).raw(std::string(100, 'a')),
         "Expected 65535 bytes, read 100 bytes"},
        {MsgpackWriter().string_header(4294967295u, W::bits32), "Expected 4294967295 bytes, read 0 bytes"},
        {MsgpackWriter().binary_header(2147483648u, W::bits32).raw("abcd"), "Expected 2147483648 bytes, read 4 bytes"},
        {MsgpackWriter().binary_header(9, W::bits8).raw("abcdefgh"), "Expected 9 bytes, read 8 bytes"},
        {MsgpackWriter().extension_header(1, 16, W::fixed).raw(std::string(15, 'e')),
         "Expected 16 bytes, read 15 bytes"},
        {MsgpackWriter().extension_header(1, 1000000000, W::bits32).raw("12345"),
         "Expected 1000000000 bytes, read 5 bytes"},
        {MsgpackWriter().array(2).integer(1).string_header(5, W::fixed).raw("ab"), "Expected 5 bytes, read 2 bytes"},
    };
    for (const Case& c : cases) {
        const Result<MsgpackDocument> document = decode_msgpack(c.bytes.span());
        ASSERT_FALSE(document) << c.error;
        // The whole message is compared, so rewording the decoder's error breaks this test.
        EXPECT_EQ(document.error(), c.error);
    }
}

TEST(MsgpackReader, FailsOnEveryTruncationAndOnCountsTheInputCannotHold) {
    // Mixes nested containers with string, binary, extension, integer and float bodies, so that
    // the cuts below fall inside headers, inside bodies and between values.
    MsgpackWriter full;
    full.map(3)
        .string("data").map(2)
            .string("succession_trained_chara_array").array(2)
                .map(2).string("trained_chara_id").unsigned_integer(70000, W::bits32)
                       .string("factor_info_array").array(2).integer(101).signed_integer(-2, W::bits64)
                .map(1).string("rate").float64(0.5)
            .string("blob").binary("xyz")
        .string("ext").extension(3, "12345678")
        .string("f").float32(1.0f);
    // The complete input has to decode first; otherwise the failures below would say nothing about
    // the cuts.
    ASSERT_TRUE(decode_msgpack(full.span()));
    // Starts with no bytes and stops one short of the full size. Even that last prefix must fail,
    // because it cuts the final float's four bytes.
    for (std::size_t length = 0; length < full.bytes().size(); ++length) {
        EXPECT_FALSE(decode_msgpack(full.span().first(length))) << "prefix of " << length << " bytes";
    }

    // Declared counts in the billions with a few elements behind them end with the input, without
    // reserving for the declared count.
    const MsgpackWriter huge[] = {
        MsgpackWriter().array_header(4000000000u, W::bits32).integer(1).integer(2),
        MsgpackWriter().map_header(4000000000u, W::bits32).string("a").integer(1),
        MsgpackWriter().array_header(65535, W::bits16),
        MsgpackWriter().raw("\xDD"),
        MsgpackWriter().raw("\xC7\x01"),  // ext 8 whose type byte is missing
        MsgpackWriter().raw("\xCF\x00\x00"),
    };
    // The short raw inputs end inside a header: 0xDD announces a 32-bit array count that does not
    // follow, and 0xCF an 8-byte integer of which two bytes are there.
    for (const MsgpackWriter& bytes : huge) EXPECT_FALSE(decode_msgpack(bytes.span()));
}

TEST(MsgpackReader, ReadsOnlyTheFirstValue) {
    MsgpackWriter writer;
    // The trailing bytes would not decode: 0xDB opens a string whose 32-bit length is missing.
    // Success therefore shows that the decoder stopped after the array.
    writer.array(1).integer(1).raw("\xC1\xFF\xDB");
    const Result<MsgpackDocument> document = decode_msgpack(writer.span());
    ASSERT_TRUE(document);
    EXPECT_EQ(dumped(document->root()), "[1]");
}

// Bodies around every arena block size, then enough records to fill many blocks.
TEST(MsgpackReader, KeepsLongBodiesAndManyValuesIntact) {
    std::string long_text;
    // The number after each three-byte character grows in width, which shifts where the later
    // characters start. The text stays valid UTF-8, as the is_text check below needs.
    for (int i = 0; long_text.size() < 200000; ++i) long_text += "\xE3\x81\x82" + std::to_string(i);
    const std::size_t body_lengths[] = {1, 17, 3000, 6000, 9000, 20000, 40000, 70000, 140000};
    std::vector<std::string> bodies;
    for (std::size_t length : body_lengths) {
        std::string body(length, '\0');
        // The letters depend on both position and length, so a body that is shifted or swapped
        // with another is likely to differ. Length 17 starts with r, y, f, from 17, 24 and 31 % 26
        // = 5.
        for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i * 7 + length) % 26);
        bodies.push_back(std::move(body));
    }
    const std::string long_binary(70000, '\x9C');
    constexpr int records = 20000;

    MsgpackWriter writer;
    // The count is 9 bodies, 2 long values and 20000 records, 20011 in all, and must match what is
    // appended below.
    writer.array(bodies.size() + 2 + records);
    for (const std::string& body : bodies) writer.string(body);
    writer.string(long_text).binary(long_binary);
    for (int i = 0; i < records; ++i) {
        writer.map(2).string("trained_chara_id").integer(i).string("name").string("n" + std::to_string(i));
    }
    const Result<MsgpackDocument> document = decode_msgpack(writer.span());
    ASSERT_TRUE(document) << document.error();
    const auto elements = document->root().elements();
    ASSERT_EQ(elements.size(), bodies.size() + 2 + records);
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(elements[i].bytes(), bodies[i]) << bodies[i].size();
    // The layout follows the writing order: indices 0 to 8 are the bodies, 9 the long text, 10 the
    // long binary, and the records start at 11.
    const MsgpackValue& text = elements[bodies.size()];
    EXPECT_EQ(text.bytes(), long_text);
    EXPECT_TRUE(text.is_text());
    EXPECT_EQ(elements[bodies.size() + 1].bytes(), long_binary);
    for (int i = 0; i < records; ++i) {
        const MsgpackValue& record = elements[bodies.size() + 2 + static_cast<std::size_t>(i)];
        // Checked before the pointer is used. ASSERT also stops at the first bad record, so one
        // fault does not print thousands of messages.
        ASSERT_NE(record.find("trained_chara_id"), nullptr);
        ASSERT_EQ(record.find("trained_chara_id")->as_int64(), i);
        ASSERT_EQ(record.find("name")->bytes(), "n" + std::to_string(i));
    }
}

// Short strings are held in their values: every length around that limit, in the short and the 8-bit
// form, as the last bytes of an input of exactly their size (so a read past them is a heap overflow),
// with a byte beyond 0x7F and as keys of one map.
TEST(MsgpackReader, KeepsStringsOfEveryShortLengthWhereverTheyStand) {
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string text(length, '\0');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 5 + length) % 26);
        std::string accented = text;
        // The accented letter takes two bytes and replaces two, so the length under test stays the
        // same and the multi-byte character ends the body. Below two bytes there is no room, and
        // both variants are equal.
        if (length >= 2) accented.replace(length - 2, 2, "\xC3\xA9");
        for (const std::string& body : {text, accented}) {
            // Lengths up to 20 fit the short header, which holds up to 31, so both widths can
            // carry each body.
            for (const MsgpackWidth width : {W::fixed, W::bits8}) {
                MsgpackWriter writer;
                writer.string(body, width);
                // The writer's own buffer may have spare room behind its bytes, which would hide a
                // read past the end. This copy gives the input its own allocation.
                const std::vector<std::uint8_t> exact(writer.span().begin(), writer.span().end());
                const Result<MsgpackDocument> document = decode_msgpack(exact);
                ASSERT_TRUE(document) << document.error();
                EXPECT_EQ(document->root().bytes(), body) << length;
                EXPECT_TRUE(document->root().is_text()) << length;
            }
        }
    }

    // The keys "level" and "lever" differ in their last letter alone, and the fourth key repeats
    // "level" behind an 8-bit header.
    MsgpackWriter keys;
    keys.map(4).string("level").integer(1).string("lever").integer(2).string("level").integer(3);
    keys.string("level", W::bits8).integer(4);
    const Result<MsgpackDocument> document = decode_msgpack(keys.span());
    ASSERT_TRUE(document) << document.error();
    const auto entries = document->root().entries();
    EXPECT_TRUE(entries[0].key.same_inline_string(entries[2].key));
    // Equal text must compare equal even though the two keys were encoded with different header
    // forms.
    EXPECT_TRUE(entries[0].key.same_inline_string(entries[3].key));
    EXPECT_FALSE(entries[0].key.same_inline_string(entries[1].key));
    // The entries list still holds all four pairs; merging happens in the conversion, where the
    // last "level", 4, wins.
    EXPECT_EQ(dumped(document->root()), R"({"level":4,"lever":2})");
}

// A value keeps its size in 26 bits: a body that fills the longest input keeps its whole length, and
// an input one byte longer is refused before anything is read.
TEST(MsgpackReader, TakesInputsUpToTheLongestWhoseSizesAValueHolds) {
    // Five bytes go to the header: one marker and a four-byte length. With the limit at 67108863,
    // the body is 67108858 bytes.
    const std::size_t body_length = MSGPACK_LONGEST_INPUT - 5;
    // One byte more than the limit is allocated, so the same buffer serves the accepted input and
    // the refused one.
    std::vector<std::uint8_t> bytes(MSGPACK_LONGEST_INPUT + 1, 'a');
    bytes[0] = 0xDB;  // str 32
    // MessagePack stores lengths with the high byte first, so the shifts run 24, 16, 8, 0. The
    // body length 0x03FFFFFA is written as 03 FF FF FA.
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(body_length >> (8 * (3 - i)));

    const Result<MsgpackDocument> longest = decode_msgpack(std::span(bytes).first(MSGPACK_LONGEST_INPUT));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_TRUE(longest->root().is_text());
    EXPECT_EQ(longest->root().bytes().size(), body_length);
    // The body is not copied: it starts right after the header in the caller's buffer. The input
    // must therefore outlive the document.
    EXPECT_EQ(longest->root().bytes().data(), reinterpret_cast<const char*>(bytes.data() + 5));

    // The header is unchanged, so the extra byte is mere trailing data, which the decoder
    // otherwise ignores. The refusal comes from the input's length alone.
    const Result<MsgpackDocument> longer = decode_msgpack(std::span<const std::uint8_t>(bytes));
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), "MessagePack input longer than 67108863 bytes");
}

// Empty input has no first byte to read a type from, so it is an error and not a null value.
TEST(MsgpackReader, RefusesEmptyInput) { EXPECT_FALSE(decode_msgpack(std::span<const std::uint8_t>())); }

TEST(MsgpackToJson, WritesRecordsWithMembersInKeyOrder) {
    MsgpackWriter writer;
    writer.map(4)
        .string("trained_chara_id").integer(12)
        .string("factor_info_array").array(2)
            .map(1).string("factor_id").integer(101)
            .map(1).string("factor_id").integer(-7)
        .string("card_id").integer(100101)
        .string("memo").string("memo");
    const Result<MsgpackDocument> document = decode_msgpack(writer.span());
    ASSERT_TRUE(document);
    // Members are sorted, which moves "card_id" to the front and "trained_chara_id" to the end,
    // but array elements keep their input order. The two adjacent raw literals join into one
    // string.
    EXPECT_EQ(dumped(document->root()),
              R"({"card_id":100101,"factor_info_array":[{"factor_id":101},{"factor_id":-7}],"memo":"memo",)"
              R"("trained_chara_id":12})");
}

}  // namespace
}  // namespace corvantile::capture
