#pragma once
// Small text helpers shared by the readers of outside input.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantile {

// Removes white space in the Unicode sense (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

char to_lower_ascii(char c);
std::string to_lower_ascii(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The lower-case hexadecimal digit of the low four bits of `value`: every hexadecimal text the
// plug-in writes is spelled with it.
inline char hex_digit(std::uint64_t value) { return "0123456789abcdef"[value & 0xF]; }

// Lower-case hexadecimal without padding ("1a0").
std::string hex_lower(std::uint64_t value);

// Outside text (a member name, a header, a runtime type name) as a refusal or a log line quotes it:
// control characters and the line and paragraph separators escaped as JSON writes them ("\n",
// "\u0001", "\u2028"), invalid UTF-8 replaced by U+FFFD, everything else (quotes and backslashes
// too) as it is, so ordinary names read exactly as written and no name can break the line.
std::string one_line(std::string_view text);

}  // namespace corvantile
