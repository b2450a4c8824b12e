#include "capture/msgpack_json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/json_record.h"
#include "testkit/guest_response_fixture.h"
#include "testkit/msgpack_to_json.h"
#include "testkit/msgpack_writer.h"

namespace corvantile::capture {
namespace {

using testkit::msgpack_to_json;
using testkit::MsgpackWidth;
using testkit::MsgpackWriter;

// An rvalue writer selects the deleted overload below and does not compile, which keeps callers
// from decoding bytes that are about to vanish.
MsgpackDocument decoded(const MsgpackWriter& bytes) {
    Result<MsgpackDocument> document = decode_msgpack(bytes.span());
    if (!document) ADD_FAILURE() << document.error();
    return std::move(*document);
}
// The document points into the bytes.
MsgpackDocument decoded(MsgpackWriter&&) = delete;

// Despite its name, write_object is also given scalars and arrays as the root. With the default
// empty span, the value is written with nothing merged into it.
std::string written(const MsgpackValue& value, std::span<const AddedMember> added = {}) {
    MsgpackJsonWriter writer(16);
    writer.write_object(value, added);
    return writer.take();
}

// The text the writer must give: the value path's.
std::string through_json_value(const MsgpackValue& value) { return write_json(msgpack_to_json(value)); }

TEST(MsgpackJsonWriter, WritesWhatTheJsonValueOfEveryTypeWrites) {
    struct Case {
        MsgpackWriter bytes;
        std::string json;
    };
    // Binary, extension and non-finite values have no JSON form here and become null. A string
    // that is not valid UTF-8 becomes a string listing its bytes in decimal, so FF 01 gives "[255,
    // 1]". Keys compare as unsigned bytes: the accented key starts with 0xC3 and sorts after "z"
    // (0x7A), where a signed comparison would put it first.
    const Case cases[] = {
        {MsgpackWriter().nil(), "null"},
        {MsgpackWriter().reserved_marker(), "null"},
        {MsgpackWriter().boolean(true), "true"},
        {MsgpackWriter().boolean(false), "false"},
        {MsgpackWriter().unsigned_integer(std::numeric_limits<std::uint64_t>::max(), MsgpackWidth::bits64),
         "18446744073709551615"},
        {MsgpackWriter().signed_integer(std::numeric_limits<std::int64_t>::min(), MsgpackWidth::bits64),
         "-9223372036854775808"},
        {MsgpackWriter().float32(0.1f), "0.10000000149011612"},
        {MsgpackWriter().float64(3.0), "3.0"},
        {MsgpackWriter().float64(-0.0), "-0.0"},
        {MsgpackWriter().float64(1e300), "1e+300"},
        {MsgpackWriter().float64(std::numeric_limits<double>::quiet_NaN()), "null"},
        {MsgpackWriter().float32(std::numeric_limits<float>::infinity()), "null"},
        {MsgpackWriter().string("memo"), "\"memo\""},
        {MsgpackWriter().string("a\"b\\c\n\x01\x7f/\xC3\xA9"), "\"a\\\"b\\\\c\\n\\u0001\x7f/\xC3\xA9\""},
        {MsgpackWriter().string("\xFF\x01"), "\"[255, 1]\""},
        {MsgpackWriter().string(""), "\"\""},
        {MsgpackWriter().binary("ab"), "null"},
        {MsgpackWriter().extension(3, "abcd"), "null"},
        {MsgpackWriter().array(0), "[]"},
        {MsgpackWriter().array(3).integer(1).string("x").array(1).map(0), "[1,\"x\",[{}]]"},
        {MsgpackWriter().map(0), "{}"},
        // Keys in byte order (upper case before lower case, "_" between), whatever the order of entries.
        {MsgpackWriter()
             .map(4)
             .string("b")
             .integer(1)
             .string("_c")
             .integer(2)
             .string("B")
             .integer(3)
             .string("a")
             .integer(4),
         R"({"B":3,"_c":2,"a":4,"b":1})"},
        // Only string keys with valid UTF-8 are kept.
        {MsgpackWriter().map(4).integer(5).integer(1).string("a").integer(2).string("\xFF").integer(3).nil().integer(4),
         R"({"a":2})"},
        // A later entry replaces an earlier one with the same key.
        {MsgpackWriter().map(3).string("k").integer(1).string("j").integer(2).string("k").integer(3),
         R"({"j":2,"k":3})"},
        {MsgpackWriter().map(2).string("k").integer(1).string("k").map(1).string("z").string("\xFF"),
         R"({"k":{"z":"[255]"}})"},
        {MsgpackWriter().map(2).string("\xC3\xA9").integer(1).string("z").integer(2), "{\"z\":2,\"\xC3\xA9\":1}"},
    };
    for (const Case& c : cases) {
        const MsgpackDocument document = decoded(c.bytes);
        EXPECT_EQ(written(document.root()), c.json);
        // The literal above catches a mistake shared by both routes, while this line catches the
        // two routes drifting apart.
        EXPECT_EQ(written(document.root()), through_json_value(document.root())) << c.json;
    }
}

TEST(MsgpackJsonWriter, IntegersOfEveryLengthAreWrittenInFull) {
    MsgpackWriter bytes;
    std::vector<std::string> expected;
    // The header must state the exact element count: 20 lengths, 3 values each, written once
    // unsigned and once negated, plus the 4 extra values at the end, 124 in all.
    bytes.array(2 * 20 * 3 + 4);
    std::uint64_t power = 1;
    // At the top of each pass power is 10 to the (digits - 1). Two digits give 10, 39 and 99.
    for (int digits = 1; digits <= 20; ++digits) {
        // The smallest and the largest number of each length, and one in between.
        const std::uint64_t largest = digits == 20 ? std::numeric_limits<std::uint64_t>::max() : power * 10 - 1;
        for (const std::uint64_t value : {power, power + (largest - power) / 3, largest}) {
            bytes.unsigned_integer(value, MsgpackWidth::bits64);
            expected.push_back(std::to_string(value));
            // Values above the int64 maximum are clamped before the cast, so the negation cannot
            // overflow. That applies to the largest 19-digit value and to all three 20-digit ones.
            const auto negative = static_cast<std::int64_t>(std::min<std::uint64_t>(value, 9223372036854775807ull));
            bytes.signed_integer(-negative, MsgpackWidth::bits64);
            expected.push_back(std::to_string(-negative));
        }
        // Ten times the 20-digit power would not fit in 64 bits, so the last pass leaves it alone.
        // The same limit is why largest is a special case there.
        if (digits < 20) power *= 10;
    }
    // These are values the loop does not reach: zero in two encodings, the int64 minimum, which
    // the clamp excludes, and 2^32, the first value that needs more than 32 bits.
    bytes.integer(0)
        .signed_integer(0, MsgpackWidth::bits8)
        .signed_integer(std::numeric_limits<std::int64_t>::min(), MsgpackWidth::bits64)
        .unsigned_integer(4294967296u, MsgpackWidth::bits64);
    for (const char* text : {"0", "0", "-9223372036854775808", "4294967296"}) expected.push_back(text);

    const MsgpackDocument document = decoded(bytes);
    std::string joined = "[";
    for (std::size_t i = 0; i < expected.size(); ++i) joined += (i == 0 ? "" : ",") + expected[i];
    EXPECT_EQ(written(document.root()), joined + "]");
    EXPECT_EQ(written(document.root()), through_json_value(document.root()));
}

TEST(MsgpackJsonWriter, AddedMembersMergeInKeyOrderAndReplaceEntriesOfTheSameKey) {
    MsgpackWriter bytes;
    bytes.map(3).string("zeta").integer(1).string("_corvantile_guest").string("theirs").string("alpha").nil();
    const MsgpackDocument document = decoded(bytes);
    // The second field is finished JSON text, so a string brings its own quotes while true and 2
    // go in bare. The map's own "_corvantile_guest" entry, "theirs", must give way to the added
    // true.
    const AddedMember added[] = {{"_corvantile_guest", "true"}, {"_corvantile_source", "\"rental\""}, {"omega", "2"}};
    EXPECT_EQ(written(document.root(), added),
              R"({"_corvantile_guest":true,"_corvantile_source":"rental","alpha":null,"omega":2,"zeta":1})");
    // With no entries to merge with, the added members alone make up the object.
    MsgpackWriter empty;
    empty.map(0);
    EXPECT_EQ(written(decoded(empty).root(), added),
              R"({"_corvantile_guest":true,"_corvantile_source":"rental","omega":2})");
}

TEST(MsgpackJsonWriter, NestedMapsKeepTheirOwnMembersApart) {
    // Inner maps are written while the outer map's members are pending.
    MsgpackWriter bytes;
    // These three statements build a single map. The key "q" stands in two sibling maps with the
    // values 3 and 4, and neither may replace the other or leak into the outer map.
    bytes.map(3).string("c").map(2).string("y").integer(1).string("x").integer(2);
    bytes.string("a").array(2).map(1).string("q").integer(3).map(2).string("q").integer(4).string("p").integer(5);
    bytes.string("b").integer(6);
    const MsgpackDocument document = decoded(bytes);
    EXPECT_EQ(written(document.root()), R"({"a":[{"q":3},{"p":5,"q":4}],"b":6,"c":{"x":2,"y":1}})");
}

TEST(MsgpackJsonWriter, AGuestLikeResponseIsWrittenAsItsJsonValue) {
    const std::vector<std::uint8_t> bytes = testkit::guest_like_response(200'000);
    const Result<MsgpackDocument> document = decode_msgpack(bytes);
    ASSERT_TRUE(document) << document.error();
    // No literal is given for a response this large, so the value route alone serves as the
    // reference.
    EXPECT_EQ(written(document->root()), through_json_value(document->root()));
}

}  // namespace
}  // namespace corvantile::capture
