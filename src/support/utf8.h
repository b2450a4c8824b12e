#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvantile {

bool is_valid_utf8(std::string_view text);

// Writes the UTF-8 form of a code point from U+0080 on (one that is not a surrogate); returns its
// length, 2 to 4.
[[gnu::always_inline]] inline std::size_t write_utf8_beyond_ascii(char* out, std::uint32_t code_point) {
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

// Writes the UTF-8 form of UTF-16 code units and returns the cursor after it; an unpaired surrogate
// becomes U+FFFD. A unit below 0x80 is written by put_ascii(cursor, unit), which returns the cursor
// after what it wrote: a JSON writer escapes there in the same pass, anyone else copies the byte.
// Needs 3 bytes of room a unit, or what put_ascii writes of one if that is more.
template <class PutAscii>
[[gnu::always_inline]] inline char* write_utf16_as_utf8(char* out, const char16_t* units, std::size_t count,
                                                        PutAscii put_ascii) {
    constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t unit = units[i];
        if (unit < 0x80) {
            out = put_ascii(out, static_cast<unsigned char>(unit));
        } else if (unit < 0xD800 || unit > 0xDFFF) {
            out += write_utf8_beyond_ascii(out, unit);
        } else if (unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out += write_utf8_beyond_ascii(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else {
            out += write_utf8_beyond_ascii(out, REPLACEMENT_CHARACTER);
        }
    }
    return out;
}

// The UTF-8 form of UTF-16 text, as write_utf16_as_utf8 writes it.
std::string utf8_of_utf16(std::u16string_view units);

// A copy in which every invalid sequence is replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace corvantile
