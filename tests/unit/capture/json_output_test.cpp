/*
 * Compares the text that JsonOutput builds with nlohmann::json dumps or with literal JSON. Each
 * test makes a writer with a tiny first capacity, appends values and reads the result with take.
 * The number and single-character writers are called after a reserve that covers them.
 */
#include "capture/json_output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvantile::capture {
namespace {

std::string written_double(double value) {
    JsonOutput out(1);
    out.reserve(JsonOutput::MAX_NUMBER_LENGTH);
    out.put_double(value);
    return out.take();
}

TEST(JsonOutputTest, DoublesAreWrittenAsTheJsonLibraryDumpsThem) {
    // The sizes straddle the switch between positional and exponent form: 1e-4 dumps as 0.0001 but
    // 1e-5 as 1e-05. The widened 0.1f needs 17 significant digits.
    const double cases[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 100.0, 1e15, 1e16, 123456789012345.0,
                            1234567890123456.0, 1e-4, 1e-5, 0.00012345, 1.5e-7, 1e21, -2.5e300,
                            std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(), static_cast<double>(0.1f), 3.0e-10, 12.75};
    for (const double value : cases) {
        EXPECT_EQ(written_double(value), nlohmann::json(value).dump()) << value;
    }
}

TEST(JsonOutputTest, IntegersAtTheirLimits) {
    JsonOutput out(1);
    // One reservation covers all five writes: they take 20, 1, 20, 1 and 1 characters, 43 in all.
    out.reserve(3 * JsonOutput::MAX_NUMBER_LENGTH);
    out.put_int(std::numeric_limits<std::int64_t>::min());
    out.put(' ');
    out.put_uint(std::numeric_limits<std::uint64_t>::max());
    out.put(' ');
    out.put_int(0);
    EXPECT_EQ(out.take(), "-9223372036854775808 18446744073709551615 0");
}

TEST(JsonOutputTest, StringsAreEscapedAsTheJsonLibraryDumpsThem) {
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    const std::string texts[] = {"", "plain", "quote \" and backslash \\", every_ascii, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x8E"};
    for (const std::string& text : texts) {
        EXPECT_EQ(encode_json_string(text), nlohmann::json(text).dump());
    }
}

TEST(JsonOutputTest, Utf16StringsBecomeEscapedUtf8) {
    struct Case {
        std::u16string units;
        std::string json;
    };
    const Case cases[] = {
        {u"A\"\\\n\x01", "\"A\\\"\\\\\\n\\u0001\""},
        {u"\u00e9\u20ac", "\"\xC3\xA9\xE2\x82\xAC\""},
        {u"\U0001F40E", "\"\xF0\x9F\x90\x8E\""},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\"\xEF\xBF\xBDx\""},  // unpaired high surrogate
        {std::u16string(1, char16_t(0xDC00)), "\"\xEF\xBF\xBD\""},           // lone low surrogate
        {std::u16string(1, char16_t(0)), "\"\\u0000\""},
    };
    for (const Case& c : cases) {
        JsonOutput out(1);
        // No reserve comes first here, although the writer starts with capacity 1, so the call has
        // to make its own room.
        out.put_utf16_string(c.units.data(), c.units.size());
        EXPECT_EQ(out.take(), c.json);
    }
}

TEST(JsonOutputTest, GrowsPastItsFirstCapacityKeepingWhatWasWritten) {
    JsonOutput out(4);
    std::string expected;
    // The loop writes 10 + 90 * 2 + 900 * 3 = 2890 digits, so a capacity of 4 must grow several
    // times without losing earlier text.
    for (int i = 0; i < 1000; ++i) {
        out.reserve(JsonOutput::MAX_NUMBER_LENGTH);
        out.put_int(i);
        expected += std::to_string(i);
    }
    EXPECT_EQ(out.length(), expected.size());
    EXPECT_EQ(out.take(), expected);
}

}  // namespace
}  // namespace corvantile::capture
