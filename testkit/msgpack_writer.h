#pragma once
// Builds MessagePack bytes for fixtures: every type in every header form, and headers alone, so a test
// can declare lengths that the bytes after them do not hold.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantile::testkit {

// The header form: `fixed` is the one-byte form (fixint, fixstr, fixarray, fixmap, fixext).
enum class MsgpackWidth { fixed, bits8, bits16, bits32, bits64 };

class MsgpackWriter {
public:
    MsgpackWriter& nil();
    MsgpackWriter& reserved_marker();  // 0xC1
    MsgpackWriter& boolean(bool value);

    // In the smallest form: non-negative values unsigned, negative ones signed.
    MsgpackWriter& integer(std::int64_t value);
    MsgpackWriter& unsigned_integer(std::uint64_t value, MsgpackWidth width);
    MsgpackWriter& signed_integer(std::int64_t value, MsgpackWidth width);
    MsgpackWriter& float32(float value);
    MsgpackWriter& float64(double value);

    MsgpackWriter& string(std::string_view bytes);
    MsgpackWriter& string(std::string_view bytes, MsgpackWidth width);
    MsgpackWriter& string_header(std::uint64_t declared_length, MsgpackWidth width);
    MsgpackWriter& binary(std::string_view bytes);
    MsgpackWriter& binary_header(std::uint64_t declared_length, MsgpackWidth width);
    // fixext for the data lengths 1, 2, 4, 8 and 16, else the smallest ext form.
    MsgpackWriter& extension(std::int8_t type, std::string_view data);
    // The marker, the length (none for fixext) and the type byte.
    MsgpackWriter& extension_header(std::int8_t type, std::uint64_t declared_length, MsgpackWidth width);

    // Headers; the elements (or keys and values, alternating) are written next.
    MsgpackWriter& array(std::uint64_t count);
    MsgpackWriter& array_header(std::uint64_t declared_count, MsgpackWidth width);
    MsgpackWriter& map(std::uint64_t count);
    MsgpackWriter& map_header(std::uint64_t declared_count, MsgpackWidth width);

    MsgpackWriter& raw(std::string_view bytes);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    void put(std::uint8_t byte) { bytes_.push_back(byte); }
    void put_big_endian(std::uint64_t value, int byte_count);
    // The marker and length for the families whose forms are fixed, 8, 16 and 32 bits.
    void length_header(std::uint64_t length, MsgpackWidth width, std::uint8_t fixed_base, std::uint64_t fixed_limit,
                       std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32);

    std::vector<std::uint8_t> bytes_;
};

}  // namespace corvantile::testkit
