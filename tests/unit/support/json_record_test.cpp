/*
 * Pins how JSON text becomes typed records and what exact words a refusal uses. Text goes through
 * parse_json to a Json value, which the scalar readers, read_variant or a RecordReader then turn
 * into C++ values; each step yields either a value or an error text. The tables compare whole
 * messages, so rewording a refusal or shifting its reported column fails a row here. The helper
 * parsed feeds the reader tests with input that is expected to parse, which keeps parser faults
 * apart from reader faults.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/json_record.h"
#include "support/utf8.h"

namespace corvantile {
namespace {

using Json = nlohmann::json;

// Reports a parse failure without stopping the test: the caller then gets a null Json, so its own
// expectation usually fails too. The error is streamed only when the expectation fails, so error()
// is not asked of a good result.
Json parsed(std::string_view text) {
    Result<Json> value = parse_json(text);
    EXPECT_TRUE(value) << text << ": " << value.error();
    return value ? *value : Json();
}

TEST(ParseJson, RefusesFaultsWithTheirPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns start at 1 and restart on each line. Input that ends too soon is reported one past
    // its last character: `{"a":` has 5 characters and gives column 6. A duplicate field is
    // reported at the closing quote of the second name: in `{"v":1,"v":1}` that quote is character
    // 10. It is refused even though both values are equal, and also inside nested objects. The
    // last row has one bracket too many, and its written-out column 129 ties MAX_JSON_NESTING to
    // 128.
    const Case cases[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
             "at line 1 column 1"},
        {"{\"a\":", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
                    "at line 1 column 6"},
        {"{\n  \"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' "
                          "at line 2 column 7"},
        {"[1,\n2,\n]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal "
                       "at line 3 column 1"},
        {"tru", "syntax error while parsing value - invalid literal at line 1 column 4"},
        {"\"a\xFF\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 3"},
        {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
        // Beyond the grammar.
        {"{\"v\":1} x", "trailing characters at line 1 column 9"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"{\"v\":1,\"v\":1}", "duplicate field `v` at line 1 column 10"},
        {"{\"p\":{\"x\":[],\n\"x\":0}}", "duplicate field `x` at line 2 column 3"},
        {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected an integer within 64 bits "
                                 "at line 1 column 20"},
        {"[-9223372036854775809]", "invalid value: integer `-9223372036854775809`, expected an integer within 64 "
                                   "bits at line 1 column 22"},
        {std::string(MAX_JSON_NESTING + 1, '['), "recursion limit exceeded at line 1 column 129"},
    };
    for (const Case& c : cases) {
        const Result<Json> value = parse_json(c.text);
        // Stops the test here, because the lines below read error(), which belongs to a refused
        // result.
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error(), c.error) << c.text;
        // The row with the raw byte FF matters here: a message that copied the offending input as
        // it stands would itself be ill-formed UTF-8.
        EXPECT_TRUE(is_valid_utf8(value.error()));
    }
}

// The stored number type follows the spelling and not the value: `1e2` is a whole number but is
// kept as floating point, which is why the integer readers can refuse it later. The two extremes,
// 2^64-1 and -2^63, are the direct neighbours of the integers refused in the test above.
TEST(ParseJson, KeepsIntegersApartFromFloatingPointAndAcceptsTheFullRanges) {
    EXPECT_EQ(parsed("1").type(), Json::value_t::number_unsigned);
    EXPECT_EQ(parsed("-1").type(), Json::value_t::number_integer);
    EXPECT_EQ(parsed("1.0").type(), Json::value_t::number_float);
    EXPECT_EQ(parsed("1e2").type(), Json::value_t::number_float);
    EXPECT_EQ(parsed("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(parsed("-9223372036854775808").get<std::int64_t>(), INT64_MIN);

    // Exactly the permitted depth, closed again; one more opening bracket is the refused case
    // above.
    const std::string deepest = std::string(MAX_JSON_NESTING, '[') + std::string(MAX_JSON_NESTING, ']');
    EXPECT_TRUE(parse_json(deepest));
    // White space around the document is accepted, and objects compare equal whatever order their
    // members were written in.
    EXPECT_EQ(parsed(" \n{\"b\":[1,{\"c\":null}],\"a\":\"x\"}\t"), Json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

TEST(WriteJson, IsCompactOrdersKeysByByteAndReplacesInvalidUtf8) {
    // A braced list whose entries are all pairs starting with a string becomes an object, while
    // {1, 2} stays an array. Byte order puts "B" (0x42) before "a" (0x61), and the name starting
    // with 0xC3 after "v" (0x76).
    const Json value = {{"payload", {{"b", 1}, {"B", 2}, {"a", {1, 2}}}}, {"type", "x"}, {"v", 1}, {"\xC3\xA9", true}};
    EXPECT_EQ(write_json(value), "{\"payload\":{\"B\":2,\"a\":[1,2],\"b\":1},\"type\":\"x\",\"v\":1,\"\xC3\xA9\":true}");
    // The literals are split because a hex escape takes every hex digit that follows: without the
    // gap, the b would become part of the escape.
    EXPECT_EQ(write_json(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(ScalarReaders, TakeIntegersOfTheirRangeOnly) {
    // Each lambda flattens a result to one string, the value in decimal or the error, so that
    // readers of different types can share one table and one comparison.
    const auto u64 = [](const Json& v) { Result<std::uint64_t> r = read_u64(v); return r ? std::to_string(*r) : r.error(); };
    const auto u32 = [](const Json& v) { Result<std::uint32_t> r = read_u32(v); return r ? std::to_string(*r) : r.error(); };
    const auto i64 = [](const Json& v) { Result<std::int64_t> r = read_i64(v); return r ? std::to_string(*r) : r.error(); };
    const auto i32 = [](const Json& v) { Result<std::int32_t> r = read_i32(v); return r ? std::to_string(*r) : r.error(); };
    const auto str = [](const Json& v) { Result<std::string> r = read_string(v); return r ? *r : r.error(); };
    struct Row {
        std::function<std::string(const Json&)> read;
        const char* text;
        std::string expected;
    };
    // Two kinds of refusal are told apart: "invalid type" when the JSON is not an integer at all,
    // "invalid value" when it is one but does not fit. The limits are tried on both sides, such as
    // 4294967295 accepted and 4294967296 refused for u32. The float `1e2` is shown as `100.0`,
    // from the parsed value and not from the text that was written.
    const Row rows[] = {
        {u64, "0", "0"},
        {u64, "18446744073709551615", "18446744073709551615"},
        {u64, "-1", "invalid value: integer `-1`, expected u64"},
        {u64, "1.0", "invalid type: floating point `1.0`, expected u64"},
        {u64, "1e2", "invalid type: floating point `100.0`, expected u64"},
        {u64, "\"5\"", "invalid type: string \"5\", expected u64"},
        {u64, "null", "invalid type: null, expected u64"},
        {u64, "true", "invalid type: boolean `true`, expected u64"},
        {u64, "[]", "invalid type: array, expected u64"},
        {u64, "{}", "invalid type: object, expected u64"},
        {u32, "4294967295", "4294967295"},
        {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {i64, "-9223372036854775808", "-9223372036854775808"},
        {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {i32, "-2147483648", "-2147483648"},
        {i32, "2147483647", "2147483647"},
        {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {str, "\"x\"", "x"},
        {str, "1", "invalid type: integer `1`, expected a string"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.read(parsed(row.text)), row.expected) << row.text;
}

// The result is the position of the name in kinds, so reordering that list changes the expected
// numbers. Names match by exact case, and the object form must hold one member whose value is
// null. The type name passed in shows up only when the value is neither a string nor an object.
TEST(ReadVariant, AcceptsTheNameOrASingleMemberObjectWithNull) {
    constexpr std::string_view kinds[] = {"owned", "rental", "event_rental"};
    struct Case {
        const char* text;
        std::string expected;  // index, or the error
    };
    const Case cases[] = {
        {"\"owned\"", "0"},
        {"\"event_rental\"", "2"},
        {"{\"rental\":null}", "1"},
        {"\"friend\"", "unknown variant `friend`, expected one of `owned`, `rental`, `event_rental`"},
        {"\"Owned\"", "unknown variant `Owned`, expected one of `owned`, `rental`, `event_rental`"},
        {"{\"friend\":null}", "unknown variant `friend`, expected one of `owned`, `rental`, `event_rental`"},
        {"{\"rental\":1}", "invalid type: integer `1`, expected null"},
        {"{}", "invalid value: object, expected an object with a single member"},
        {"{\"owned\":null,\"rental\":null}", "invalid value: object, expected an object with a single member"},
        {"1", "invalid type: integer `1`, expected enum ParentSource"},
    };
    for (const Case& c : cases) {
        const Result<std::size_t> index = read_variant(parsed(c.text), "ParentSource", kinds);
        EXPECT_EQ(index ? std::to_string(*index) : index.error(), c.expected) << c.text;
    }
}

// The order matters: the array form supplies its values in this order, and refusals list the names
// in it.
constexpr std::string_view ENVELOPE_MEMBERS[] = {"v", "type", "payload"};

struct Envelope {
    std::uint32_t v = 0;
    std::string type;
    Json payload;
};

// Reads every member first and asks for a fault once at the end. That works because a reader keeps
// its first fault and hands out defaults afterwards. The order of the reads therefore decides
// which fault is reported: with v = -1 and type = 7, the one for v wins.
Result<Envelope> read_envelope(const Json& value) {
    RecordReader record(value, "Envelope", ENVELOPE_MEMBERS);
    Envelope envelope;
    envelope.v = record.required("v", read_u32);
    envelope.type = record.required("type", read_string);
    // A missing payload is not a fault and leaves the member a null Json. A present one is copied,
    // so the envelope does not depend on the parsed value, which is a temporary in the test below.
    if (const Json* payload = record.find("payload")) envelope.payload = *payload;
    if (record.failed()) return fail(record.error());
    return envelope;
}

TEST(RecordReader, ReadsTheObjectAndTheArrayFormAlike) {
    struct Case {
        const char* text;
        std::string expected;  // "v|type|payload", or the error
    };
    // A shorter array is accepted as long as the required members are covered, but one with more
    // elements than there are members is refused. A required member that is present as null is a
    // wrong type, not a missing field.
    const Case cases[] = {
        {R"({"v":1,"type":"hello","payload":{"x":[1]}})", R"(1|hello|{"x":[1]})"},
        {R"({"type":"hello","v":1})", "1|hello|null"},
        {R"([1,"hello",{"x":[1]}])", R"(1|hello|{"x":[1]})"},
        {R"([1,"hello"])", "1|hello|null"},
        {R"({"v":1,"type":"hello","id":7})", "unknown field `id`, expected one of `v`, `type`, `payload`"},
        {R"({"type":"hello"})", "missing field `v`"},
        {R"([1])", "missing field `type`"},
        {R"([1,"hello",null,4])", "invalid length 4, expected struct Envelope with at most 3 elements"},
        {R"({"v":-1,"type":7})", "invalid value: integer `-1`, expected u32"},  // members read in order
        {R"({"v":1,"type":7})", "invalid type: integer `7`, expected a string"},
        {R"({"v":null,"type":"x"})", "invalid type: null, expected u32"},
        {R"("hello")", "invalid type: string \"hello\", expected struct Envelope"},
    };
    for (const Case& c : cases) {
        const Result<Envelope> envelope = read_envelope(parsed(c.text));
        const std::string got = envelope ? std::to_string(envelope->v) + "|" + envelope->type + "|" +
                                               write_json(envelope->payload)
                                         : envelope.error();
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Both null and absence read as nullopt through optional(), and neither counts as a fault; given()
// is what separates them.
TEST(RecordReader, TellsAbsentFromNullAndNamesOneOrTwoAllowedMembersPlainly) {
    constexpr std::string_view one[] = {"a"};
    constexpr std::string_view two[] = {"a", "b"};
    const Json with_null = parsed(R"({"a":null})");
    RecordReader record(with_null, "Two", two);
    EXPECT_TRUE(record.given("a"));
    EXPECT_FALSE(record.given("b"));
    EXPECT_EQ(record.optional("a", read_u64), std::nullopt);
    EXPECT_EQ(record.optional("b", read_u64), std::nullopt);
    EXPECT_FALSE(record.failed());

    const Json unknown = parsed(R"({"c":1})");
    // No member has been read at this point, so an unknown field is found without any read. The
    // wording depends on how many names are allowed: one stands alone, two are joined by "or", and
    // three or more are listed after "one of".
    EXPECT_EQ(RecordReader(unknown, "One", one).error(), "unknown field `c`, expected `a`");
    EXPECT_EQ(RecordReader(unknown, "Two", two).error(), "unknown field `c`, expected `a` or `b`");
}

// After the fault on "a", required() gives 0 and optional() gives nullopt although "b" holds a
// readable 5. Callers may go on reading, but must not use the values before they have checked
// failed().
TEST(RecordReader, KeepsTheFirstFaultAndReturnsDefaultsAfterIt) {
    constexpr std::string_view members[] = {"a", "b"};
    const Json value = parsed(R"({"a":"x","b":5})");
    RecordReader record(value, "Pair", members);
    EXPECT_EQ(record.required("a", read_u64), 0u);
    EXPECT_EQ(record.optional("b", read_u64), std::nullopt);  // 5 is not read after the fault
    EXPECT_EQ(record.error(), "invalid type: string \"x\", expected u64");
}

// A name or value a peer wrote, quoted by every refusal that names it: the refusal stays one line,
// and a name with nothing in it that could break the line reads exactly as written.
TEST(Refusals, QuoteWhatAPeerWroteInOneLine) {
    constexpr std::string_view members[] = {"a", "b"};
    constexpr std::string_view kinds[] = {"owned", "rental"};
    struct Case {
        const char* holds;
        std::string written;    // inside a JSON string
        std::string quoted;     // as a refusal quotes the name
        std::string as_string;  // as a refusal shows a string value, a JSON string
    };
    const Case cases[] = {
        {"a newline", R"(a\nb)", R"(a\nb)", R"("a\nb")"},
        {"a line end", R"(a\r\nb)", R"(a\r\nb)", R"("a\r\nb")"},
        {"a tab", R"(a\tb)", R"(a\tb)", R"("a\tb")"},
        {"a NUL", R"(a\u0000b)", R"(a\u0000b)", R"("a\u0000b")"},
        {"other control characters", R"(\u0001\b\f\u001f\u007f)", R"(\u0001\b\f\u001f\u007f)",
         R"("\u0001\b\f\u001f\u007f")"},
        {"a next line", R"(a\u0085b)", R"(a\u0085b)", R"("a\u0085b")"},
        {"line and paragraph separators", R"(a\u2028b\u2029)", R"(a\u2028b\u2029)", R"("a\u2028b\u2029")"},
        {"non-ASCII", "caf\\u00e9 \xE5\x90\x8D\xE5\x89\x8D", "caf\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D",
         "\"caf\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D\""},
        {"a quote and a backslash", R"(a\"b\\c)", R"(a"b\c)", R"("a\"b\\c")"},
        {"plain words", "extra", "extra", R"("extra")"},
    };
    for (const Case& c : cases) {
        // The name with its quotes, exactly as it stands in the JSON text; its size in bytes feeds
        // the column below.
        const std::string name = "\"" + c.written + "\"";
        const Result<Json> repeated = parse_json("{" + name + ":1," + name + ":2}");
        ASSERT_FALSE(repeated) << c.holds;
        // The column is that of the second name's closing quote: one brace, the name, the three
        // characters `:1,` and the name again. For "extra" the quoted name has 7 bytes, which
        // gives 2 * 7 + 4 = 18. Bytes are counted as written, so an escape counts at its full
        // length and a non-ASCII character counts once per byte.
        EXPECT_EQ(repeated.error(), "duplicate field `" + c.quoted + "` at line 1 column " +
                                        std::to_string(2 * name.size() + 4))
            << c.holds;

        const Json unknown = parsed("{" + name + ":1}");
        EXPECT_EQ(RecordReader(unknown, "Pair", members).error(), "unknown field `" + c.quoted + "`, expected `a` or `b`")
            << c.holds;

        const Result<std::size_t> variant = read_variant(parsed(name), "Kind", kinds);
        // An unexpected success turns into an empty string, which cannot equal the expected
        // refusal.
        EXPECT_EQ(variant ? "" : variant.error(), "unknown variant `" + c.quoted + "`, expected `owned` or `rental`")
            << c.holds;

        const Result<std::uint64_t> number = read_u64(parsed(name));
        // A string value is shown as a JSON string, so unlike a quoted name it also has its quotes
        // and backslashes escaped.
        EXPECT_EQ(number ? "" : number.error(), "invalid type: string " + c.as_string + ", expected u64") << c.holds;
    }
}

}  // namespace
}  // namespace corvantile
