#include "capture/msgpack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "support/byte_words.h"
#include "support/utf8.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view INPUT_ENDS_INSIDE_VALUE = "MessagePack input ends inside a value";
constexpr std::string_view DEPTH_BUDGET_EXHAUSTED = "MessagePack value nests deeper than the depth budget";
constexpr std::string_view VALUE_TOO_LARGE_FOR_MEMORY = "MessagePack value does not fit in memory";
constexpr std::string_view INPUT_TOO_LONG = "MessagePack input longer than 67108863 bytes";
constexpr std::string_view SHORT_BODY_START = "Expected ";
constexpr std::string_view SHORT_BODY_MIDDLE = " bytes, read ";
constexpr std::string_view SHORT_BODY_END = " bytes";

// Blocks grow to this size and no further, so the arena never holds more than this ahead of the
// values that arrived.
constexpr std::size_t LARGEST_ARENA_BLOCK = 65536;

static_assert(sizeof(MsgpackValue) == 12 && alignof(MsgpackValue) == 4);
static_assert(MSGPACK_LONGEST_INPUT == 67108863, "the refusal's text names the limit");
static_assert(std::endian::native == std::endian::little, "inline strings are assembled from little-endian words");
static_assert(MSGPACK_DEPTH_BUDGET % 2 == 0, "the budget is checked on entering values only");
static_assert(std::is_trivially_copyable_v<MsgpackValue>);

std::string short_body_message(std::size_t expected, std::size_t read) {
    std::string text(SHORT_BODY_START);
    text.append(std::to_string(expected)).append(SHORT_BODY_MIDDLE);
    text.append(std::to_string(read)).append(SHORT_BODY_END);
    return text;
}

template <std::size_t N>
std::uint64_t load_big_endian(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) value = (value << 8) | p[i];
    return value;
}

std::uint64_t load_word(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, n);
    return value;
}

// The OR of all bytes of a body of 1 to 16 bytes, from overlapping words instead of a loop.
[[gnu::always_inline]] inline std::uint64_t or_of_short_body(const std::uint8_t* p, std::size_t n) {
    if (n >= 8) return load_word(p, 8) | load_word(p + n - 8, 8);
    if (n >= 4) return load_word(p, 4) | load_word(p + n - 4, 4);
    return p[0] | p[n / 2] | p[n - 1];
}


// The bytes of a body of at most 10 bytes as two little-endian words, zero past the end, read without
// touching a byte outside the body.
[[gnu::always_inline]] inline void load_inline_words(const std::uint8_t* p, std::size_t n, std::uint64_t& low,
                                                     std::uint64_t& high) {
    if (n >= 8) {
        low = load_word(p, 8);
        high = load_word(p + n - 2, 2) >> (8 * (10 - n));
    } else if (n >= 4) {
        low = load_word(p, 4) | (load_word(p + n - 4, 4) << (8 * (n - 4)));
        high = 0;
    } else {
        low = n == 0 ? 0
                     : std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
                           (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
        high = 0;
    }
}

}  // namespace

std::optional<std::int64_t> MsgpackValue::as_int64() const {
    if (type() == MsgpackType::signed_integer) return payload<std::int64_t>();
    if (type() == MsgpackType::unsigned_integer &&
        payload<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return payload<std::int64_t>();
    }
    return std::nullopt;
}

const MsgpackValue* MsgpackValue::find(std::string_view key) const {
    for (const MsgpackEntry& entry : entries()) {
        if (entry.key.type() == MsgpackType::string && entry.key.bytes() == key) return &entry.value;
    }
    return nullptr;
}

void* MsgpackArena::allocate_from_new_block(std::size_t size) {
    // Blocks come from operator new[], aligned for every value type.
    if (size > next_block_size_ / 2) {
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(next_block_size_));
    const auto start = reinterpret_cast<std::uintptr_t>(blocks_.back().get());
    cursor_ = start + size;
    limit_ = start + next_block_size_;
    next_block_size_ = std::min(next_block_size_ * 2, LARGEST_ARENA_BLOCK);
    return blocks_.back().get();
}

// Recursive descent; every read takes the position of its value, writes the value to the slot it is
// given and returns the position after it, or null after recording an error. The position is passed
// along rather than kept in the decoder so that it stays in a register.
//
// Memory follows the bytes that arrived. A body is not copied: its value holds a short string itself
// and points at the bytes in the input otherwise, once all of them are known to be there. A container
// writes its elements straight into their final place: the arena block at hand when it has room,
// otherwise new arena memory, but only while the input left can still hold every value given a
// place and not yet read (each takes at least a byte), so the arena never holds more than one value
// per input byte, however large the counts that the input declares. A container the input is too
// short for (the decode will fail) collects its elements in `pending_` element by element instead,
// so memory still grows only with the bytes present. Collecting and then copying would hold every
// value twice at once. A container that receives fewer elements than it declares fails the whole
// decode, so no slot it took is left unfilled in a document.
//
// Depth budget: a value needs one and hands one less to the step that reads its elements, entries or
// body, and that step hands one less again to each value it reads. Values thus always hold an even
// budget, so a step after a value that passed always has one left, and the check on entering a value
// is the only one that can fail.
class MsgpackDecoder {
public:
    static Result<MsgpackDocument> decode(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > MSGPACK_LONGEST_INPUT) return fail(std::string(INPUT_TOO_LONG));
        MsgpackDocument document;
        MsgpackDecoder decoder(bytes, document.arena_);
        if (decoder.read_value(bytes.data(), MSGPACK_DEPTH_BUDGET, &document.root_) == nullptr) {
            return fail(std::move(decoder.error_));
        }
        return document;
    }

private:
    // What the 8 payload bytes of a value hold.
    union Payload {
        std::uint64_t unsigned_integer;
        std::int64_t signed_integer;
        double floating;
        const char* body;
        const MsgpackValue* elements;
        const MsgpackEntry* entries;
    };
    static_assert(sizeof(Payload) == 8);
    using Position = const std::uint8_t*;

    MsgpackDecoder(std::span<const std::uint8_t> bytes, MsgpackArena& arena)
        : end_(bytes.data() + bytes.size()), arena_(arena) {}

    Position read_value(Position p, int budget, MsgpackValue* out);
    Position read_array(Position p, std::uint64_t count, int budget, MsgpackValue* out);
    Position read_map(Position p, std::uint64_t count, int budget, MsgpackValue* out);
    Position read_body(Position p, MsgpackType type, std::uint64_t length, MsgpackValue* out);
    Position read_extension(Position p, std::uint64_t length, MsgpackValue* out);
    // Where a container's `values` values (`size` bytes) go once they are read: in the block at hand
    // when it has room, else in new arena memory when the input left after `p` can still hold them
    // beside every value already given a place (each value takes at least one byte of input), else
    // null: the input is too short for them, and the decode will fail once it runs out.
    void* final_place(Position p, std::uint64_t values, std::size_t size, std::size_t alignment);

    // The values that fill responses, read without a call: small integers and short ASCII strings
    // (keys above all). Everything else, and every error, goes through read_value.
    [[gnu::always_inline]] Position read_element(Position p, int budget, MsgpackValue* out) {
        if (budget >= 1 && p != end_) [[likely]] {
            const std::uint8_t tag = *p;
            if (tag < 0x80) {
                emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = tag});
                return p + 1;
            }
            const std::size_t length = tag & 0x1F;
            if ((tag & 0xE0) == 0xA0 && length != 0 && length <= 16 && length < static_cast<std::size_t>(end_ - p) &&
                (or_of_short_body(p + 1, length) & HIGH_BITS) == 0) {
                if (length <= MsgpackValue::LONGEST_INLINE_STRING) {
                    emit_inline_string(out, p + 1, length, true);
                } else {
                    emit(out, MsgpackType::string, {.body = reinterpret_cast<const char*>(p + 1)},
                         static_cast<std::uint32_t>(length), true);
                }
                return p + 1 + length;
            }
        }
        return read_value(p, budget, out);
    }

    // The value's bytes written as a word and a double word: type, flags, the length and the first two
    // bytes of text, then the rest of the text and zeros.
    [[gnu::always_inline]] static void emit_inline_string(MsgpackValue* out, const std::uint8_t* body, std::size_t length,
                                                          bool valid_utf8) {
        std::uint64_t low;
        std::uint64_t high;
        load_inline_words(body, length, low, high);
        const auto head = static_cast<std::uint32_t>(MsgpackValue::STRING_TYPE | MsgpackValue::INLINE |
                                                     (valid_utf8 ? MsgpackValue::VALID_UTF8 : 0) | (length << 8) |
                                                     ((low & 0xFFFF) << 16));
        const std::uint64_t tail = (low >> 16) | (high << 48);
        static_assert(MsgpackValue::INLINE_OFFSET == 2 && MsgpackValue::PAYLOAD_OFFSET == 4 &&
                      MsgpackValue::LONGEST_INLINE_STRING == 10);
        ::new (out) MsgpackValue(head, tail);
    }

    // Forced inline: the inliner otherwise gives up on the many call sites in read_value. `size` fits
    // in the value's size bits, since the input is no longer than MSGPACK_LONGEST_INPUT.
    [[gnu::always_inline]] static void emit(MsgpackValue* out, MsgpackType type, Payload payload, std::uint32_t size = 0,
                                            bool valid_utf8 = false) {
        const std::uint32_t head = static_cast<std::uint32_t>(type) | (valid_utf8 ? MsgpackValue::VALID_UTF8 : 0) |
                                   (size << MsgpackValue::SIZE_SHIFT);
        ::new (out) MsgpackValue(head, std::bit_cast<std::uint64_t>(payload));
    }

    // The N-byte big-endian number at p, or null when the input ends first.
    template <std::size_t N>
    [[gnu::always_inline]] Position read_big_endian(Position p, std::uint64_t& value) {
        if (static_cast<std::size_t>(end_ - p) < N) return failed(INPUT_ENDS_INSIDE_VALUE);
        value = load_big_endian<N>(p);
        return p + N;
    }
    template <std::size_t N>
    Position read_unsigned(Position p, MsgpackValue* out) {
        std::uint64_t value = 0;
        p = read_big_endian<N>(p, value);
        if (p != nullptr) emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = value});
        return p;
    }
    template <class Signed>
    Position read_signed(Position p, MsgpackValue* out) {
        std::uint64_t value = 0;
        p = read_big_endian<sizeof(Signed)>(p, value);
        if (p != nullptr) emit(out, MsgpackType::signed_integer, {.signed_integer = static_cast<Signed>(value)});
        return p;
    }
    // A float of the given bits at p.
    template <class Float, class Bits>
    Position read_float(Position p, MsgpackType type, MsgpackValue* out) {
        std::uint64_t value = 0;
        p = read_big_endian<sizeof(Bits)>(p, value);
        if (p != nullptr) emit(out, type, {.floating = std::bit_cast<Float>(static_cast<Bits>(value))});
        return p;
    }
    // The length of N bytes at p, then what `then` reads after it.
    template <std::size_t N, class Then>
    [[gnu::always_inline]] Position with_length(Position p, Then then) {
        std::uint64_t length = 0;
        p = read_big_endian<N>(p, length);
        return p == nullptr ? nullptr : then(p, length);
    }
    [[gnu::noinline]] Position failed(std::string_view text) {
        error_ = text;
        return nullptr;
    }
    [[gnu::noinline]] Position failed(std::string text) {
        error_ = std::move(text);
        return nullptr;
    }

    const std::uint8_t* const end_;
    MsgpackArena& arena_;
    // Elements and entries of the containers that were given no place, innermost last.
    std::vector<MsgpackValue> pending_;
    // Values given a place in the arena and not yet read, across the containers being read: a
    // value still to come in each, which bounds what a place may take from the input left.
    std::uint64_t unfilled_ = 0;
    std::string error_;
};

MsgpackDecoder::Position MsgpackDecoder::read_value(Position p, int budget, MsgpackValue* out) {
    if (budget < 1) return failed(DEPTH_BUDGET_EXHAUSTED);
    if (p == end_) return failed(INPUT_ENDS_INSIDE_VALUE);
    const std::uint8_t tag = *p++;
    if (tag < 0x80) {
        emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = tag});
        return p;
    }
    if (tag >= 0xE0) {
        emit(out, MsgpackType::signed_integer, {.signed_integer = static_cast<std::int8_t>(tag)});
        return p;
    }
    if (tag >= 0xA0 && tag < 0xC0) return read_body(p, MsgpackType::string, tag & 0x1F, out);
    if (tag < 0x90) return read_map(p, tag & 0x0F, budget - 1, out);
    if (tag < 0xA0) return read_array(p, tag & 0x0F, budget - 1, out);

    const auto binary = [&](Position q, std::uint64_t n) { return read_body(q, MsgpackType::binary, n, out); };
    const auto string = [&](Position q, std::uint64_t n) { return read_body(q, MsgpackType::string, n, out); };
    const auto extension = [&](Position q, std::uint64_t n) { return read_extension(q, n, out); };
    const auto array = [&](Position q, std::uint64_t n) { return read_array(q, n, budget - 1, out); };
    const auto map = [&](Position q, std::uint64_t n) { return read_map(q, n, budget - 1, out); };
    switch (tag) {
        case 0xC0:
        case 0xC1: emit(out, MsgpackType::nil, {.unsigned_integer = 0}); return p;
        case 0xC2: emit(out, MsgpackType::boolean, {.unsigned_integer = 0}); return p;
        case 0xC3: emit(out, MsgpackType::boolean, {.unsigned_integer = 1}); return p;
        case 0xC4: return with_length<1>(p, binary);
        case 0xC5: return with_length<2>(p, binary);
        case 0xC6: return with_length<4>(p, binary);
        case 0xC7: return with_length<1>(p, extension);
        case 0xC8: return with_length<2>(p, extension);
        case 0xC9: return with_length<4>(p, extension);
        case 0xCA: return read_float<float, std::uint32_t>(p, MsgpackType::float32, out);
        case 0xCB: return read_float<double, std::uint64_t>(p, MsgpackType::float64, out);
        case 0xCC: return read_unsigned<1>(p, out);
        case 0xCD: return read_unsigned<2>(p, out);
        case 0xCE: return read_unsigned<4>(p, out);
        case 0xCF: return read_unsigned<8>(p, out);
        case 0xD0: return read_signed<std::int8_t>(p, out);
        case 0xD1: return read_signed<std::int16_t>(p, out);
        case 0xD2: return read_signed<std::int32_t>(p, out);
        case 0xD3: return read_signed<std::int64_t>(p, out);
        case 0xD4: return read_extension(p, 1, out);
        case 0xD5: return read_extension(p, 2, out);
        case 0xD6: return read_extension(p, 4, out);
        case 0xD7: return read_extension(p, 8, out);
        case 0xD8: return read_extension(p, 16, out);
        case 0xD9: return with_length<1>(p, string);
        case 0xDA: return with_length<2>(p, string);
        case 0xDB: return with_length<4>(p, string);
        case 0xDC: return with_length<2>(p, array);
        case 0xDD: return with_length<4>(p, array);
        case 0xDE: return with_length<2>(p, map);
        default: return with_length<4>(p, map);  // 0xDF
    }
}

void* MsgpackDecoder::final_place(Position p, std::uint64_t values, std::size_t size, std::size_t alignment) {
    if (void* memory = arena_.allocate_in_current_block(size, alignment)) return memory;
    if (values > static_cast<std::uint64_t>(end_ - p) || unfilled_ > static_cast<std::uint64_t>(end_ - p) - values) {
        return nullptr;
    }
    return arena_.allocate(size, alignment);
}

MsgpackDecoder::Position MsgpackDecoder::read_array(Position p, std::uint64_t count, int budget, MsgpackValue* out) {
    MsgpackValue* elements = nullptr;
    if (count != 0) {
        elements = static_cast<MsgpackValue*>(
            final_place(p, count, count * sizeof(MsgpackValue), alignof(MsgpackValue)));
        if (elements != nullptr) {
            unfilled_ += count;
            for (std::uint64_t i = 0; i < count; ++i) {
                --unfilled_;
                p = read_element(p, budget - 1, &elements[i]);
                if (p == nullptr) return nullptr;
            }
        } else {
            const std::size_t first = pending_.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                MsgpackValue element;
                p = read_element(p, budget - 1, &element);
                if (p == nullptr) return nullptr;
                pending_.push_back(element);
            }
            elements = static_cast<MsgpackValue*>(arena_.allocate(count * sizeof(MsgpackValue), alignof(MsgpackValue)));
            std::uninitialized_copy(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end(), elements);
            pending_.resize(first);
        }
    }
    emit(out, MsgpackType::array, {.elements = elements}, static_cast<std::uint32_t>(count));
    return p;
}

MsgpackDecoder::Position MsgpackDecoder::read_map(Position p, std::uint64_t count, int budget, MsgpackValue* out) {
    MsgpackEntry* entries = nullptr;
    if (count != 0) {
        entries = static_cast<MsgpackEntry*>(
            final_place(p, 2 * count, count * sizeof(MsgpackEntry), alignof(MsgpackEntry)));
        if (entries != nullptr) {
            unfilled_ += 2 * count;
            for (std::uint64_t i = 0; i < count; ++i) {
                unfilled_ -= 2;
                p = read_element(p, budget - 1, &entries[i].key);
                if (p == nullptr) return nullptr;
                p = read_element(p, budget - 1, &entries[i].value);
                if (p == nullptr) return nullptr;
            }
        } else {
            const std::size_t first = pending_.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                MsgpackValue key;
                MsgpackValue value;
                p = read_element(p, budget - 1, &key);
                if (p == nullptr) return nullptr;
                p = read_element(p, budget - 1, &value);
                if (p == nullptr) return nullptr;
                pending_.push_back(key);
                pending_.push_back(value);
            }
            entries = static_cast<MsgpackEntry*>(arena_.allocate(count * sizeof(MsgpackEntry), alignof(MsgpackEntry)));
            const MsgpackValue* read = pending_.data() + first;
            for (std::uint64_t i = 0; i < count; ++i, read += 2) ::new (&entries[i]) MsgpackEntry{read[0], read[1]};
            pending_.resize(first);
        }
    }
    emit(out, MsgpackType::map, {.entries = entries}, static_cast<std::uint32_t>(count));
    return p;
}

// The type byte and the data are one reading step. The value finds its type byte just before its body.
MsgpackDecoder::Position MsgpackDecoder::read_extension(Position p, std::uint64_t length, MsgpackValue* out) {
    if (p == end_) return failed(INPUT_ENDS_INSIDE_VALUE);
    return read_body(p + 1, MsgpackType::extension, length, out);
}

MsgpackDecoder::Position MsgpackDecoder::read_body(Position p, MsgpackType type, std::uint64_t length,
                                                   MsgpackValue* out) {
    const auto available = static_cast<std::size_t>(end_ - p);
    if (length > available) return failed(short_body_message(length, available));
    const auto* body = reinterpret_cast<const char*>(p);
    bool valid_utf8 = type == MsgpackType::string;
    if (valid_utf8 && length != 0 && (length > 16 || (or_of_short_body(p, length) & HIGH_BITS) != 0)) {
        valid_utf8 = is_valid_utf8(std::string_view(body, length));
    }
    if (type == MsgpackType::string && length <= MsgpackValue::LONGEST_INLINE_STRING) {
        emit_inline_string(out, p, length, valid_utf8);
    } else {
        emit(out, type, {.body = body}, static_cast<std::uint32_t>(length), valid_utf8);
    }
    return p + length;
}

Result<MsgpackDocument> decode_msgpack(std::span<const std::uint8_t> bytes) {
    try {
        return MsgpackDecoder::decode(bytes);
    } catch (const std::bad_alloc&) {
        return fail(std::string(VALUE_TOO_LARGE_FOR_MEMORY));
    }
}

}  // namespace corvantile::capture
