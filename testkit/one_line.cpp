/*
 * Scans UTF-8 text byte by byte for the encoded forms of control characters and line separators.
 */
#include "testkit/one_line.h"

#include "support/utf8.h"

namespace corvantile::testkit {

bool is_one_line(std::string_view text) {
    // Validity comes first because the scan relies on it: in valid UTF-8, 0xC2 and 0xE2 occur only
    // as lead bytes, so a match below is a whole character.
    if (!is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && next(1) < 0xA0) return false;                                      // U+0080..U+009F
        if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return false;  // U+2028, U+2029
    }
    return true;
}

}  // namespace corvantile::testkit
