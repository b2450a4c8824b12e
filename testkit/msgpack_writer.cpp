/*
 * Appends MessagePack values to one byte vector. The convenience methods choose the smallest form
 * and pass it to methods that take an explicit width, which check that the value fits and throw
 * std::invalid_argument if not. The check comes before the first byte is put, so a rejected header
 * or number leaves the buffer as it was. Strings, binaries, extensions, arrays and maps share the
 * length encoding, apart from the one-byte extension forms.
 */
#include "testkit/msgpack_writer.h"

#include <bit>
#include <limits>
#include <stdexcept>

namespace corvantile::testkit {
namespace {

// Families without a fixed form pass a fixed limit of 0.
MsgpackWidth smallest_width(std::uint64_t length, std::uint64_t fixed_limit, bool has_8bit_form) {
    // The limit is exclusive: with 32, length 31 is fixed and 32 takes 8 bits. With a limit of 0
    // not even length 0 is fixed.
    if (length < fixed_limit) return MsgpackWidth::fixed;
    if (length <= 0xFF && has_8bit_form) return MsgpackWidth::bits8;
    if (length <= 0xFFFF) return MsgpackWidth::bits16;
    // Lengths beyond 32 bits also end up here; length_header then rejects them.
    return MsgpackWidth::bits32;
}

[[noreturn]] void misuse(const char* what) { throw std::invalid_argument(what); }

}  // namespace

// Writes the highest byte first: 0x1234 in two bytes gives 12 34. Bits above `byte_count` bytes
// are dropped, so callers check the range beforehand.
void MsgpackWriter::put_big_endian(std::uint64_t value, int byte_count) {
    for (int shift = (byte_count - 1) * 8; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(value >> shift));
}

// Wider forms than needed are accepted; only a length too large for the form is refused. A
// `marker8` of 0 means the family has no 8-bit form, and a `fixed_limit` of 0 that it has no fixed
// one.
void MsgpackWriter::length_header(std::uint64_t length, MsgpackWidth width, std::uint8_t fixed_base,
                                  std::uint64_t fixed_limit, std::uint8_t marker8, std::uint8_t marker16,
                                  std::uint8_t marker32) {
    switch (width) {
        case MsgpackWidth::fixed:
            if (length >= fixed_limit) misuse("no fixed form for this length");
            // The base has its low bits clear, so the length fits into them: 0xA0 with length 5
            // gives A5.
            put(static_cast<std::uint8_t>(fixed_base | length));
            return;
        case MsgpackWidth::bits8:
            if (marker8 == 0 || length > 0xFF) misuse("no 8-bit form for this length");
            put(marker8);
            put_big_endian(length, 1);
            return;
        case MsgpackWidth::bits16:
            if (length > 0xFFFF) misuse("length does not fit a 16-bit form");
            put(marker16);
            put_big_endian(length, 2);
            return;
        case MsgpackWidth::bits32:
            if (length > 0xFFFFFFFF) misuse("length does not fit a 32-bit form");
            put(marker32);
            put_big_endian(length, 4);
            return;
        case MsgpackWidth::bits64: break;
    }
    misuse("no 64-bit length form");
}

MsgpackWriter& MsgpackWriter::nil() {
    put(0xC0);
    return *this;
}

// MessagePack assigns no type to this byte, so a decoder should meet it as invalid input.
MsgpackWriter& MsgpackWriter::reserved_marker() {
    put(0xC1);
    return *this;
}

MsgpackWriter& MsgpackWriter::boolean(bool value) {
    put(value ? 0xC3 : 0xC2);
    return *this;
}

// Examples at the borders: 127 gives 7F, 128 gives CC 80, 256 gives CD 01 00, -32 gives E0 and -33
// gives D0 DF.
MsgpackWriter& MsgpackWriter::integer(std::int64_t value) {
    if (value >= 0) {
        const auto u = static_cast<std::uint64_t>(value);
        const MsgpackWidth width = u < 0x80 ? MsgpackWidth::fixed
                                   : u <= 0xFF ? MsgpackWidth::bits8
                                   : u <= 0xFFFF ? MsgpackWidth::bits16
                                   : u <= 0xFFFFFFFF ? MsgpackWidth::bits32
                                                     : MsgpackWidth::bits64;
        return unsigned_integer(u, width);
    }
    // The one-byte negative form reaches down to -32 only, well short of the int 8 range.
    const MsgpackWidth width = value >= -32 ? MsgpackWidth::fixed
                               : value >= std::numeric_limits<std::int8_t>::min() ? MsgpackWidth::bits8
                               : value >= std::numeric_limits<std::int16_t>::min() ? MsgpackWidth::bits16
                               : value >= std::numeric_limits<std::int32_t>::min() ? MsgpackWidth::bits32
                                                                                   : MsgpackWidth::bits64;
    return signed_integer(value, width);
}

// A small value in a wide form is allowed, so 5 with 16 bits gives CD 00 05.
MsgpackWriter& MsgpackWriter::unsigned_integer(std::uint64_t value, MsgpackWidth width) {
    switch (width) {
        case MsgpackWidth::fixed:
            if (value >= 0x80) misuse("value does not fit a positive fixint");
            put(static_cast<std::uint8_t>(value));
            break;
        case MsgpackWidth::bits8:
            if (value > 0xFF) misuse("value does not fit uint 8");
            put(0xCC);
            put_big_endian(value, 1);
            break;
        case MsgpackWidth::bits16:
            if (value > 0xFFFF) misuse("value does not fit uint 16");
            put(0xCD);
            put_big_endian(value, 2);
            break;
        case MsgpackWidth::bits32:
            if (value > 0xFFFFFFFF) misuse("value does not fit uint 32");
            put(0xCE);
            put_big_endian(value, 4);
            break;
        case MsgpackWidth::bits64:
            put(0xCF);
            put_big_endian(value, 8);
            break;
    }
    return *this;
}

MsgpackWriter& MsgpackWriter::signed_integer(std::int64_t value, MsgpackWidth width) {
    // The argument only carries a type; its value is not used. Each case passes a zero of the
    // integer type to test against.
    auto fits = [value](auto limits_of) {
        using Limits = std::numeric_limits<decltype(limits_of)>;
        return value >= Limits::min() && value <= Limits::max();
    };
    // The cast keeps the two's complement pattern, so the low bytes are right at any width: -200
    // as int 16 is FF 38.
    const auto bits = static_cast<std::uint64_t>(value);
    switch (width) {
        case MsgpackWidth::fixed:
            if (value < -32 || value > -1) misuse("value does not fit a negative fixint");
            // No marker is added, because the low byte of -32 to -1 is already E0 to FF, the range
            // of the negative fixint.
            put(static_cast<std::uint8_t>(bits));
            break;
        case MsgpackWidth::bits8:
            if (!fits(std::int8_t{})) misuse("value does not fit int 8");
            put(0xD0);
            put_big_endian(bits, 1);
            break;
        case MsgpackWidth::bits16:
            if (!fits(std::int16_t{})) misuse("value does not fit int 16");
            put(0xD1);
            put_big_endian(bits, 2);
            break;
        case MsgpackWidth::bits32:
            if (!fits(std::int32_t{})) misuse("value does not fit int 32");
            put(0xD2);
            put_big_endian(bits, 4);
            break;
        case MsgpackWidth::bits64:
            put(0xD3);
            put_big_endian(bits, 8);
            break;
    }
    return *this;
}

MsgpackWriter& MsgpackWriter::float32(float value) {
    put(0xCA);
    // Takes the bit pattern rather than converting the number: 1.0 gives CA 3F 80 00 00.
    put_big_endian(std::bit_cast<std::uint32_t>(value), 4);
    return *this;
}

// Keeps 64 bits even where 32 would hold the value exactly.
MsgpackWriter& MsgpackWriter::float64(double value) {
    put(0xCB);
    put_big_endian(std::bit_cast<std::uint64_t>(value), 8);
    return *this;
}

// The length counts bytes, not characters, and the bytes are not checked to be UTF-8.
MsgpackWriter& MsgpackWriter::string(std::string_view bytes) {
    return string(bytes, smallest_width(bytes.size(), 32, true));
}

MsgpackWriter& MsgpackWriter::string(std::string_view bytes, MsgpackWidth width) {
    string_header(bytes.size(), width);
    return raw(bytes);
}

MsgpackWriter& MsgpackWriter::string_header(std::uint64_t declared_length, MsgpackWidth width) {
    // The limit of 32 means that fixstr holds at most 31 bytes.
    length_header(declared_length, width, 0xA0, 32, 0xD9, 0xDA, 0xDB);
    return *this;
}

MsgpackWriter& MsgpackWriter::binary(std::string_view bytes) {
    // Binary has no fixed form, so empty data still takes two bytes, C4 00.
    binary_header(bytes.size(), smallest_width(bytes.size(), 0, true));
    return raw(bytes);
}

MsgpackWriter& MsgpackWriter::binary_header(std::uint64_t declared_length, MsgpackWidth width) {
    length_header(declared_length, width, 0, 0, 0xC4, 0xC5, 0xC6);
    return *this;
}

MsgpackWriter& MsgpackWriter::extension(std::int8_t type, std::string_view data) {
    const std::size_t n = data.size();
    // The fixed sizes are separate values rather than a range, so smallest_width cannot pick them.
    // Three bytes of data take the 8-bit form: C7 03, then the type.
    const bool fixed = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
    extension_header(type, n, fixed ? MsgpackWidth::fixed : smallest_width(n, 0, true));
    return raw(data);
}

MsgpackWriter& MsgpackWriter::extension_header(std::int8_t type, std::uint64_t declared_length, MsgpackWidth width) {
    if (width == MsgpackWidth::fixed) {
        // The marker itself states the data length, so no length byte follows it.
        switch (declared_length) {
            case 1: put(0xD4); break;
            case 2: put(0xD5); break;
            case 4: put(0xD6); break;
            case 8: put(0xD7); break;
            case 16: put(0xD8); break;
            default: misuse("fixext holds 1, 2, 4, 8 or 16 bytes");
        }
    } else {
        length_header(declared_length, width, 0, 0, 0xC7, 0xC8, 0xC9);
    }
    // The type comes after the length in all forms. A negative type keeps its bit pattern: -1 is
    // written as FF.
    put(static_cast<std::uint8_t>(type));
    return *this;
}

// Arrays have no 8-bit form, so 15 elements give 9F and 16 already give DC 00 10.
MsgpackWriter& MsgpackWriter::array(std::uint64_t count) { return array_header(count, smallest_width(count, 16, false)); }

MsgpackWriter& MsgpackWriter::array_header(std::uint64_t declared_count, MsgpackWidth width) {
    length_header(declared_count, width, 0x90, 16, 0, 0xDC, 0xDD);
    return *this;
}

// Counts pairs: a map of 24 starts with DE 00 18 and needs 48 values after it.
MsgpackWriter& MsgpackWriter::map(std::uint64_t count) { return map_header(count, smallest_width(count, 16, false)); }

MsgpackWriter& MsgpackWriter::map_header(std::uint64_t declared_count, MsgpackWidth width) {
    length_header(declared_count, width, 0x80, 16, 0, 0xDE, 0xDF);
    return *this;
}

// Appends without a header or any check, for payloads after a header and for values encoded
// elsewhere. The view must not point into this writer's own buffer, which the insert may
// reallocate.
MsgpackWriter& MsgpackWriter::raw(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

}  // namespace corvantile::testkit
