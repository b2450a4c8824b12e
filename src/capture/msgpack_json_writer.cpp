#include "capture/msgpack_json_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/byte_words.h"
#include "support/json_escape.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view NULL_TEXT = "null";
constexpr std::string_view TRUE_TEXT = "true";
constexpr std::string_view FALSE_TEXT = "false";

// The longest text of a value that put_scalar writes: a double in the JSON library's form takes at
// most 24 bytes, a 64-bit integer 20.
constexpr std::size_t MAX_SCALAR_LENGTH = 32;

// Encoded keys are copied in one fixed-size move; a shape's text is padded so that the move never
// reads past it, and the room reserved before it covers the bytes written beyond the key.
constexpr std::size_t KEY_MOVE = 32;

// Keys and strings are short, so they are compared and scanned eight bytes at a time instead of by
// calls into the C library.
std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

std::uint32_t load_half_word(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The word whose numeric order is the byte order of the eight bytes.
std::uint64_t load_ordered_word(const char* p) {
    const std::uint64_t word = load_word(p);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
}

// The byte order of JSON object keys (unsigned bytes, a prefix first).
int compare_keys(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        const std::uint64_t x = load_ordered_word(a.data() + i);
        const std::uint64_t y = load_ordered_word(b.data() + i);
        if (x != y) return x < y ? -1 : 1;
    }
    for (; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Overlapping loads cover every byte without reading past either end.
bool same_bytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load_word(x + i) != load_word(y + i)) return false;
        }
        return load_word(x + n - 8) == load_word(y + n - 8);
    }
    if (n >= 4) return load_half_word(x) == load_half_word(y) && load_half_word(x + n - 4) == load_half_word(y + n - 4);
    return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// Whether one of the eight bytes is a control character, a quote or a backslash.
bool word_needs_escape(std::uint64_t word) {
    const auto any_zero = [](std::uint64_t v) { return (v - EVERY_BYTE) & ~v & HIGH_BITS; };
    const std::uint64_t below_space = (word - EVERY_BYTE * 0x20) & ~word & HIGH_BITS;
    return (below_space | any_zero(word ^ (EVERY_BYTE * '"')) | any_zero(word ^ (EVERY_BYTE * '\\'))) != 0;
}

bool needs_escape(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (word_needs_escape(load_word(text.data() + i))) return true;
    }
    for (; i < text.size(); ++i) {
        if (needs_json_escape(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

char* copy_text(char* out, std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());  // an empty body has no address
    return out + text.size();
}

// Valid UTF-8 as a JSON string, escaped as the JSON library escapes it: the short escapes where
// they exist, \u00xx for the other control characters, everything else as it is. Needs
// 6 * size + 2 bytes of room, or size + 2 when nothing needs an escape.
char* put_text(char* out, std::string_view text, bool has_escapes) {
    *out++ = '"';
    if (!has_escapes) {
        out = copy_text(out, text);
    } else {
        for (const char c : text) out = put_json_string_byte(out, static_cast<unsigned char>(c));
    }
    *out++ = '"';
    return out;
}

// A string whose bytes are not valid UTF-8, as the text of its byte list: "[255, 1]". Needs
// 5 * size + 4 bytes of room.
char* put_byte_list(char* out, std::string_view bytes) {
    out = copy_text(out, "\"[");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out = copy_text(out, ", ");
        out = std::to_chars(out, out + 3, static_cast<unsigned char>(bytes[i])).ptr;
    }
    return copy_text(out, "]\"");
}

// The JSON library's own digits (not always the shortest form, so not the standard library's), as a
// dump of the number gives them. Kept out of line: it is long and rare, and inlined it would weigh
// on the integer paths around it.
[[gnu::noinline]] char* put_double(char* out, double value) {
    if (!std::isfinite(value)) return copy_text(out, NULL_TEXT);
    return nlohmann::detail::to_chars(out, out + MAX_SCALAR_LENGTH, value);
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* out, std::uint32_t pair) { std::memcpy(out, DIGIT_PAIRS + pair * 2, 2); }

// All four digits of a number below 10,000, with leading zeros.
void put_four_digits(char* out, std::uint32_t value) {
    put_pair(out, value / 100);
    put_pair(out + 2, value % 100);
}

// A number below 10,000 without leading zeros.
[[gnu::always_inline]] inline char* put_below_10000(char* out, std::uint32_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) {
        put_pair(out, value);
        return out + 2;
    }
    const std::uint32_t high = value / 100;
    if (high < 10) {
        *out = static_cast<char>('0' + high);
        put_pair(out + 1, value % 100);
        return out + 3;
    }
    put_four_digits(out, value);
    return out + 4;
}

// Nearly every number of a response fits in 32 bits; its digits are worked out in groups of four.
[[gnu::always_inline]] inline char* put_uint32(char* out, std::uint32_t value) {
    if (value < 10000) return put_below_10000(out, value);
    if (value < 100000000) {
        out = put_below_10000(out, value / 10000);
        put_four_digits(out, value % 10000);
        return out + 4;
    }
    out = put_below_10000(out, value / 100000000);
    const std::uint32_t low = value % 100000000;
    put_four_digits(out, low / 10000);
    put_four_digits(out + 4, low % 10000);
    return out + 8;
}

[[gnu::always_inline]] inline char* put_unsigned(char* out, std::uint64_t value) {
    if (value <= UINT32_MAX) return put_uint32(out, static_cast<std::uint32_t>(value));
    return std::to_chars(out, out + MAX_SCALAR_LENGTH, value).ptr;
}

[[gnu::always_inline]] inline char* put_signed(char* out, std::int64_t value) {
    if (value >= 0) return put_unsigned(out, static_cast<std::uint64_t>(value));
    *out = '-';
    return put_unsigned(out + 1, 0 - static_cast<std::uint64_t>(value));
}

// Needs MAX_SCALAR_LENGTH bytes of room.
[[gnu::always_inline]] inline char* put_scalar(char* out, const MsgpackValue& value) {
    switch (value.type()) {
        case MsgpackType::boolean: return copy_text(out, value.boolean() ? TRUE_TEXT : FALSE_TEXT);
        case MsgpackType::unsigned_integer: return put_unsigned(out, value.unsigned_integer());
        case MsgpackType::signed_integer: return put_signed(out, value.signed_integer());
        case MsgpackType::float32:
        case MsgpackType::float64: return put_double(out, value.floating());
        default: return copy_text(out, NULL_TEXT);  // nil, binary, extension
    }
}

// Needs prefix.size() and KEY_MOVE bytes of room, whichever is more.
[[gnu::always_inline]] inline char* put_member_prefix(char* out, std::string_view prefix) {
    if (prefix.size() <= KEY_MOVE) [[likely]] {
        std::memcpy(out, prefix.data(), KEY_MOVE);
    } else {
        std::memcpy(out, prefix.data(), prefix.size());
    }
    return out + prefix.size();
}

// `,"key":` : a member's key with the separator before it, which the first member of an object
// overwrites with the opening brace.
void append_member_prefix(std::string& encoded, std::string_view key) {
    const std::size_t start = encoded.size();
    encoded.resize(start + key.size() * 6 + 4);
    char* out = encoded.data() + start;
    *out++ = ',';
    out = put_text(out, key, needs_escape(key));
    *out++ = ':';
    encoded.resize(static_cast<std::size_t>(out - encoded.data()));
}

}  // namespace

MsgpackJsonWriter::MsgpackJsonWriter(std::size_t expected_length) {
    buffer_.resize_and_overwrite(std::max<std::size_t>(expected_length, 64), [](char*, std::size_t n) { return n; });
    cursor_ = buffer_.data();
    limit_ = buffer_.data() + buffer_.size();
}

char* MsgpackJsonWriter::grow(char* out, std::size_t n) {
    const auto used = static_cast<std::size_t>(out - buffer_.data());
    // The bytes past the cursor are written before they are read, so the new room is left as it comes.
    buffer_.resize_and_overwrite(std::max(used + n, buffer_.size() * 2), [](char*, std::size_t size) { return size; });
    limit_ = buffer_.data() + buffer_.size();
    return buffer_.data() + used;
}

void MsgpackJsonWriter::write(const MsgpackValue& value) { cursor_ = write_value(cursor_, value); }

void MsgpackJsonWriter::write_object(const MsgpackValue& map, std::span<const AddedMember> added) {
    if (map.type() != MsgpackType::map) {
        cursor_ = write_value(cursor_, map);
    } else if (added.empty()) {
        cursor_ = write_map(cursor_, map);
    } else {
        cursor_ = write_map_with_added(cursor_, map, added);
    }
}

void MsgpackJsonWriter::put(std::string_view json) { cursor_ = copy_text(room(cursor_, json.size()), json); }

std::string MsgpackJsonWriter::take() {
    buffer_.resize(static_cast<std::size_t>(cursor_ - buffer_.data()));
    std::string text = std::move(buffer_);
    buffer_.clear();  // the next write grows it again
    cursor_ = buffer_.data();
    limit_ = cursor_;
    return text;
}

std::string MsgpackJsonWriter::text_of(const MsgpackValue& value) {
    MsgpackJsonWriter writer(value.bytes().size() + 8);
    writer.write(value);
    return writer.take();
}

char* MsgpackJsonWriter::write_string(char* out, const MsgpackValue& value) {
    const std::string_view bytes = value.bytes();
    if (!value.is_text()) return put_byte_list(room(out, bytes.size() * 5 + 4), bytes);
    const bool has_escapes = needs_escape(bytes);
    return put_text(room(out, has_escapes ? bytes.size() * 6 + 2 : bytes.size() + 2), bytes, has_escapes);
}

// Needs MAX_SCALAR_LENGTH bytes of room for a scalar.
[[gnu::always_inline]] inline char* MsgpackJsonWriter::write_roomy_value(char* out, const MsgpackValue& value) {
    switch (value.type()) {
        case MsgpackType::unsigned_integer: return put_unsigned(out, value.unsigned_integer());
        case MsgpackType::string: return write_string(out, value);
        case MsgpackType::array: return write_array(out, value);
        case MsgpackType::map: return write_map(out, value);
        default: return put_scalar(out, value);
    }
}

char* MsgpackJsonWriter::write_value(char* out, const MsgpackValue& value) {
    return write_roomy_value(room(out, MAX_SCALAR_LENGTH), value);
}

char* MsgpackJsonWriter::write_array(char* out, const MsgpackValue& array) {
    const auto elements = array.elements();
    if (elements.empty()) return copy_text(room(out, 2), "[]");
    // Each element goes after its separator; the first one's is the opening bracket.
    char separator = '[';
    for (const MsgpackValue& element : elements) {
        out = room(out, 1 + MAX_SCALAR_LENGTH);
        *out = separator;
        separator = ',';
        out = write_roomy_value(out + 1, element);
    }
    out = room(out, 1);
    *out++ = ']';
    return out;
}

bool MsgpackJsonWriter::shape_matches(const MapShape& shape, std::span<const MsgpackEntry> entries) {
    if (!shape.valid || shape.entry_keys.size() != entries.size()) return false;
    const char* keys = shape.keys.data();
    const MapShape::Key* expected = shape.entry_keys.data();
    for (const MsgpackEntry& entry : entries) {
        if (expected->inline_key.is_inline_string()) {
            if (!entry.key.same_inline_string(expected->inline_key)) return false;
        } else {
            const bool is_text = entry.key.is_text();
            if (is_text != expected->is_text || entry.key.is_inline_string()) return false;
            if (is_text && !same_bytes(entry.key.bytes(), std::string_view(keys + expected->begin, expected->length))) {
                return false;
            }
        }
        ++expected;
    }
    return true;
}

void MsgpackJsonWriter::build_shape(std::span<const MsgpackEntry> entries, MapShape& shape) {
    shape.valid = true;
    shape.keys.clear();
    shape.entry_keys.clear();
    shape.members.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MsgpackValue& key = entries[i].key;
        const bool is_text = key.is_text();
        const bool is_inline = key.is_inline_string();
        const std::string_view bytes = is_text && !is_inline ? key.bytes() : std::string_view();
        shape.entry_keys.push_back({is_inline ? key : MsgpackValue(), static_cast<std::uint32_t>(shape.keys.size()),
                                    static_cast<std::uint32_t>(bytes.size()), is_text});
        shape.keys.append(bytes);
        if (is_text) shape.members.push_back({static_cast<std::uint32_t>(i), 0, 0});
    }
    // Ascending by key; of entries with the same key the later one sorts last and is the one kept.
    auto key_of = [&](const MapShape::Member& member) { return entries[member.entry].key.bytes(); };
    std::sort(shape.members.begin(), shape.members.end(), [&](const MapShape::Member& a, const MapShape::Member& b) {
        const int order = compare_keys(key_of(a), key_of(b));
        return order != 0 ? order < 0 : a.entry < b.entry;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if (i + 1 < shape.members.size() && compare_keys(key_of(shape.members[i + 1]), key_of(shape.members[i])) == 0) {
            continue;
        }
        shape.members[kept++] = shape.members[i];
    }
    shape.members.resize(kept);

    shape.encoded.clear();
    for (MapShape::Member& member : shape.members) {
        member.prefix_begin = static_cast<std::uint32_t>(shape.encoded.size());
        append_member_prefix(shape.encoded, key_of(member));
        member.prefix_length = static_cast<std::uint32_t>(shape.encoded.size()) - member.prefix_begin;
    }
    shape.encoded.append(KEY_MOVE, '\0');
}

const MsgpackJsonWriter::MapShape& MsgpackJsonWriter::cached_shape(std::span<const MsgpackEntry> entries) {
    // Maps of one array mostly share a shape, so the one matched last is tried first.
    auto& shapes = shapes_[depth_];
    std::size_t& last = last_matched_[depth_];
    if (shape_matches(shapes[last], entries)) [[likely]] return shapes[last];
    for (std::size_t i = 0; i < SHAPES_PER_DEPTH; ++i) {
        if (i != last && shape_matches(shapes[i], entries)) {
            last = i;
            return shapes[i];
        }
    }
    last = next_replaced_[depth_]++ % SHAPES_PER_DEPTH;
    build_shape(entries, shapes[last]);
    return shapes[last];
}

// Nearly every map has nothing added: its members get a loop of their own, without the merging of
// write_members, which writes a guest response's records about a tenth faster.
char* MsgpackJsonWriter::write_map(char* out, const MsgpackValue& map) {
    const auto entries = map.entries();
    if (depth_ >= CACHED_DEPTHS) return write_uncached_map(out, map, {});
    const MapShape& shape = cached_shape(entries);
    if (shape.members.empty()) return copy_text(room(out, 2), "{}");
    ++depth_;
    const char* encoded = shape.encoded.data();
    // Each member goes after its separator; the first one's is the opening brace.
    char separator = '{';
    for (const MapShape::Member& member : shape.members) {
        out = room(out, KEY_MOVE + member.prefix_length + MAX_SCALAR_LENGTH);
        char* start = out;
        out = put_member_prefix(out, std::string_view(encoded + member.prefix_begin, member.prefix_length));
        *start = separator;
        separator = ',';
        out = write_roomy_value(out, entries[member.entry].value);
    }
    --depth_;
    out = room(out, 1);
    *out++ = '}';
    return out;
}

char* MsgpackJsonWriter::write_map_with_added(char* out, const MsgpackValue& map, std::span<const AddedMember> added) {
    if (depth_ >= CACHED_DEPTHS) return write_uncached_map(out, map, added);
    const MapShape& shape = cached_shape(map.entries());
    ++depth_;
    out = write_members(out, map, shape, added);
    --depth_;
    return out;
}

char* MsgpackJsonWriter::write_uncached_map(char* out, const MsgpackValue& map, std::span<const AddedMember> added) {
    MapShape shape;
    build_shape(map.entries(), shape);
    ++depth_;
    out = write_members(out, map, shape, added);
    --depth_;
    return out;
}

char* MsgpackJsonWriter::write_members(char* out, const MsgpackValue& map, const MapShape& shape,
                                       std::span<const AddedMember> added) {
    char separator = '{';
    auto put_member = [&](const MsgpackValue& value, std::string_view prefix) {
        out = room(out, std::max(prefix.size(), KEY_MOVE) + MAX_SCALAR_LENGTH);
        char* start = out;
        out = put_member_prefix(out, prefix);
        *start = separator;
        separator = ',';
        out = write_roomy_value(out, value);
    };
    auto put_added = [&](const AddedMember& member) {
        out = room(out, 1 + member.key.size() * 6 + 3 + member.json.size());
        *out++ = separator;
        separator = ',';
        out = put_text(out, member.key, needs_escape(member.key));
        *out++ = ':';
        out = copy_text(out, member.json);
    };

    const MsgpackEntry* entries = map.entries().data();
    const char* encoded = shape.encoded.data();
    std::size_t next_added = 0;
    for (const MapShape::Member& member : shape.members) {
        const MsgpackEntry& entry = entries[member.entry];
        if (next_added < added.size()) {
            int order = -1;
            while (next_added < added.size() && (order = compare_keys(added[next_added].key, entry.key.bytes())) < 0) {
                put_added(added[next_added++]);
            }
            if (next_added < added.size() && order == 0) continue;  // replaced
        }
        put_member(entry.value, std::string_view(encoded + member.prefix_begin, member.prefix_length));
    }
    while (next_added < added.size()) put_added(added[next_added++]);
    if (separator == '{') return copy_text(room(out, 2), "{}");
    out = room(out, 1);
    *out++ = '}';
    return out;
}

}  // namespace corvantile::capture
