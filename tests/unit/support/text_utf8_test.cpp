#include <gtest/gtest.h>

#include "support/text.h"
#include "support/utf8.h"

namespace corvantile {
namespace {

TEST(Utf8, AcceptsAndRefusesSequencesExactlyAsRfc3629) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text longer than eight bytes", true},
        {"\xC3\xA9", true},                    // U+00E9
        {"\xE2\x82\xAC", true},                // U+20AC
        {"\xF0\x9F\x98\x80", true},            // U+1F600
        {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
        {"\xC0\xAF", false},                   // overlong '/'
        {"\xE0\x80\xAF", false},               // overlong
        {"\xF0\x80\x80\xAF", false},           // overlong
        {"\xED\xA0\x80", false},               // U+D800 surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                       // stray continuation
        {"abcdefgh\xC3", false},               // truncated after an ASCII run
        {"\xE2\x82", false},
    };
    // The bytes are printed escaped, because many of them are not valid text.
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ConvertsUtf16AndReplacesUnpairedSurrogates) {
    const char16_t units[] = {u'A', 0xD83D, 0xDE00, 0xD800, u'B', 0xDC00};
    EXPECT_EQ(utf8_of_utf16({units, 6}), "A\xF0\x9F\x98\x80\xEF\xBF\xBD" "B\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n[1]\n "), "[1]");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0[]\xE3\x80\x80"), "[]");     // U+00A0, U+3000
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B[]"), "\xE2\x80\x8B[]");  // U+200B is not white space
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    // No prefix and no leading zeros, yet zero still yields one digit.
    EXPECT_EQ(hex_lower(0x1a0), "1a0");
    EXPECT_EQ(hex_lower(0), "0");
    EXPECT_TRUE(equals_ignoring_ascii_case("WebSocket", "websocket"));
}

// Only characters that could break or disturb a line are escaped. Backslashes are left alone, so
// the result cannot be turned back into the input without doubt: a newline and a written backslash
// with n look the same.
TEST(Text, KeepsOutsideTextOnOneLineAndOrdinaryTextAsItIs) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The text holding a NUL is built with an explicit length, since a plain literal would end at
    // it. In the last row the stray FF and the cut-off C2 are replaced one by one, not as a single
    // run.
    const Case cases[] = {
        {"", ""},
        {"unknown.type", "unknown.type"},
        {"a\"b\\c `d` \\n", "a\"b\\c `d` \\n"},               // a backslash and an n stay two characters
        {"\xC3\xA9 \xE5\x90\x8D \xF0\x9F\x98\x80 \xC2\xA0", "\xC3\xA9 \xE5\x90\x8D \xF0\x9F\x98\x80 \xC2\xA0"},
        {"a\nb\r\n", R"(a\nb\r\n)"},
        {"\t\b\f", R"(\t\b\f)"},
        {std::string("\0\x01\x1B\x1F", 4), R"(\u0000\u0001\u001b\u001f)"},
        {"\x7F", R"(\u007f)"},
        {"\xC2\x80\xC2\x85\xC2\x9F", R"(\u0080\u0085\u009f)"},  // C1 controls, NEXT LINE among them
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours U+2027, U+202A
        {"a\xFF\xC2", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(one_line(c.text), c.shown) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace corvantile
