#include "support/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "support/byte_words.h"

namespace corvantile {
namespace {

// Length of the valid sequence at text[i], or 0 when it is not a valid sequence.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t remaining) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    auto continuation = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return remaining >= 2 && continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (remaining < 3 || !continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (lead == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (remaining < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (lead == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// A shift-based automaton for RFC 3629. Each state is a bit offset; TABLE[byte] holds, at every
// state's offset, the six-bit offset of the state that byte leads to. The error state is 0, so it
// absorbs every byte. One step per byte: state = TABLE[byte] >> (state & 63).
namespace utf8_dfa {

constexpr std::uint64_t ERROR = 0;
constexpr std::uint64_t ACCEPT = 6;
constexpr std::uint64_t ONE_MORE = 12;      // one continuation byte 80..BF to go
constexpr std::uint64_t TWO_MORE = 18;
constexpr std::uint64_t THREE_MORE = 24;
constexpr std::uint64_t AFTER_E0 = 30;      // next A0..BF (no overlong form)
constexpr std::uint64_t AFTER_ED = 36;      // next 80..9F (no surrogate)
constexpr std::uint64_t AFTER_F0 = 42;      // next 90..BF (no overlong form)
constexpr std::uint64_t AFTER_F4 = 48;      // next 80..8F (nothing above U+10FFFF)
constexpr std::uint64_t STATE_BITS = 63;

constexpr std::uint64_t next_state(std::uint64_t state, unsigned byte) {
    const bool continuation = byte >= 0x80 && byte <= 0xBF;
    switch (state) {
        case ACCEPT:
            if (byte <= 0x7F) return ACCEPT;
            if (byte >= 0xC2 && byte <= 0xDF) return ONE_MORE;
            if (byte == 0xE0) return AFTER_E0;
            if (byte == 0xED) return AFTER_ED;
            if (byte >= 0xE1 && byte <= 0xEF) return TWO_MORE;
            if (byte == 0xF0) return AFTER_F0;
            if (byte >= 0xF1 && byte <= 0xF3) return THREE_MORE;
            if (byte == 0xF4) return AFTER_F4;
            return ERROR;
        case ONE_MORE: return continuation ? ACCEPT : ERROR;
        case TWO_MORE: return continuation ? ONE_MORE : ERROR;
        case THREE_MORE: return continuation ? TWO_MORE : ERROR;
        case AFTER_E0: return byte >= 0xA0 && byte <= 0xBF ? ONE_MORE : ERROR;
        case AFTER_ED: return byte >= 0x80 && byte <= 0x9F ? ONE_MORE : ERROR;
        case AFTER_F0: return byte >= 0x90 && byte <= 0xBF ? TWO_MORE : ERROR;
        case AFTER_F4: return byte >= 0x80 && byte <= 0x8F ? TWO_MORE : ERROR;
        default: return ERROR;
    }
}

constexpr std::array<std::uint64_t, 256> make_table() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (std::uint64_t state = ACCEPT; state <= AFTER_F4; state += 6) {
            table[byte] |= next_state(state, byte) << state;
        }
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> TABLE = make_table();

}  // namespace utf8_dfa

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The state is the whole word the last step shifted out; its low six bits are the state offset.
    // Masking only the shift count keeps one shift per byte on the dependency chain (x86 masks the
    // count itself, so the mask costs nothing there).
    std::uint64_t state = utf8_dfa::ACCEPT;
    const auto current = [&state] { return state & utf8_dfa::STATE_BITS; };
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs dominate JSON and game text: between characters, take 16 bytes a step.
        if (current() == utf8_dfa::ACCEPT) {
            while (i + 16 <= n) {
                std::uint64_t low;
                std::uint64_t high;
                std::memcpy(&low, p + i, 8);
                std::memcpy(&high, p + i + 8, 8);
                if ((low | high) & HIGH_BITS) break;
                i += 16;
            }
        }
        // Then at most 16 bytes through the automaton; the error state is checked once per run.
        const std::size_t stop = n - i < 16 ? n : i + 16;
        for (; i < stop; ++i) state = utf8_dfa::TABLE[p[i]] >> (state & utf8_dfa::STATE_BITS);
        if (current() == utf8_dfa::ERROR) return false;
    }
    return current() == utf8_dfa::ACCEPT;
}

std::string utf8_of_utf16(std::u16string_view units) {
    std::string out;
    out.resize_and_overwrite(units.size() * 3, [units](char* begin, std::size_t) {
        const auto copy_ascii = [](char* at, unsigned char ascii) {
            *at = static_cast<char>(ascii);
            return at + 1;
        };
        return static_cast<std::size_t>(write_utf16_as_utf8(begin, units.data(), units.size(), copy_ascii) - begin);
    });
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = valid_sequence_length(p + i, text.size() - i);
        if (length == 0) {
            out.append(REPLACEMENT);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace corvantile
