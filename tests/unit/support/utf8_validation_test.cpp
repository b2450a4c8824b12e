/*
 * Checks is_valid_utf8 against a slow, literal decoder instead of a list of expected answers. One
 * test walks through short byte sequences, each placed at several offsets behind ASCII text; the
 * other puts bad bytes at every position of a longer text. Both only show that the two validators
 * agree, so a mistake shared by both would go unnoticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/utf8.h"

namespace corvantile {
namespace {

// RFC 3629 read literally: decode each sequence, then refuse overlong forms, surrogates and values
// above U+10FFFF.
bool reference_is_valid(std::string_view text) {
    // Indexed by sequence length; the entries for 0 and 1 are just padding. C0 AF decodes to 0x2F,
    // below the 0x80 that a length of 2 requires, so it is overlong.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t value;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07;
        } else {
            // Reached by a continuation byte without a lead, 80 to BF, and by F8 to FF.
            return false;
        }
        // Must come before the loop, which reads all the continuation bytes without looking at the
        // end of the text.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // ED A0 80 has the right shape but decodes to 0xD800, so it is caught only here.
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Every boundary of the byte ranges that matter after a lead byte.
constexpr unsigned char EDGE_BYTES[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xF4, 0xFF};

// Checks the sequence alone and behind ASCII runs that end before, on and after a 16-byte step.
void expect_agreement(std::initializer_list<unsigned char> sequence, int& mismatches) {
    for (std::size_t prefix : {0, 15, 16, 17}) {
        // The longest content is 17 prefix bytes plus a sequence of 4, or 21 bytes.
        char buffer[32];
        std::fill(buffer, buffer + prefix, 'a');
        std::size_t size = prefix;
        for (unsigned char byte : sequence) buffer[size++] = static_cast<char>(byte);
        const std::string_view text(buffer, size);
        // The counter grows only on a disagreement. All of them are counted, but only the first
        // ten are printed, so a broken validator does not flood the log.
        if (is_valid_utf8(text) != reference_is_valid(text) && ++mismatches <= 10) {
            ADD_FAILURE() << "disagreement on " << testing::PrintToString(std::string(text.substr(prefix)))
                          << " after " << prefix << " ASCII bytes";
        }
    }
}

TEST(Utf8Validation, AgreesWithTheReferenceOnEveryShortSequence) {
    int mismatches = 0;
    // The counters are wider than a byte, since an unsigned char could never reach 256 and end the
    // loop.
    for (unsigned first = 0; first < 256; ++first) {
        const auto a = static_cast<unsigned char>(first);
        expect_agreement({a}, mismatches);
        for (unsigned second = 0; second < 256; ++second) {
            const auto b = static_cast<unsigned char>(second);
            expect_agreement({a, b}, mismatches);
            // Bytes below C0 do not start a longer sequence, so two bytes are enough for them.
            if (a < 0xC0) continue;
            for (unsigned char c : EDGE_BYTES) {
                expect_agreement({a, b, c}, mismatches);
                if (a < 0xF0 || a > 0xF5) continue;  // F5 stands for every lead byte above F4
                for (unsigned char d : EDGE_BYTES) expect_agreement({a, b, c, d}, mismatches);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Utf8Validation, FindsOneBadByteAnywhereInLongText) {
    const std::string good = "plain ASCII, then \xE3\x82\xB9\xE3\x83\x9A and \xF0\x9F\x90\x8E, then more ASCII text";
    ASSERT_TRUE(is_valid_utf8(good));
    // The range includes the end of the text, and some positions split a multi-byte character. The
    // expected answer comes from the reference.
    for (std::size_t at = 0; at <= good.size(); ++at) {
        for (const char* bad : {"\xFF", "\x80", "\xC3", "\xED\xA0\x80"}) {
            const std::string text = good.substr(0, at) + bad + good.substr(at);
            EXPECT_EQ(is_valid_utf8(text), reference_is_valid(text)) << at << " " << testing::PrintToString(bad);
        }
    }
}

}  // namespace
}  // namespace corvantile
