#include "capture/msgpack.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "support/utf8.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view INPUT_ENDS_INSIDE_VALUE = "MessagePack input ends inside a value";
constexpr std::string_view DEPTH_BUDGET_EXHAUSTED = "MessagePack value nests deeper than the depth budget";
constexpr std::string_view VALUE_TOO_LARGE_FOR_MEMORY = "MessagePack value does not fit in memory";
constexpr std::string_view SHORT_BODY_START = "Expected ";
constexpr std::string_view SHORT_BODY_MIDDLE = " bytes, read ";
constexpr std::string_view SHORT_BODY_END = " bytes";

// Blocks grow to this size and no further, so the arena never holds more than this ahead of the
// values that arrived.
constexpr std::size_t LARGEST_ARENA_BLOCK = 65536;

static_assert(sizeof(MsgpackValue) == 16);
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

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// The bytes of a body of at most 12 bytes as two little-endian words, zero past the end, read without
// touching a byte outside the body.
[[gnu::always_inline]] inline void load_inline_words(const std::uint8_t* p, std::size_t n, std::uint64_t& low,
                                                     std::uint64_t& high) {
    if (n >= 8) {
        low = load_word(p, 8);
        high = load_word(p + n - 4, 4) >> (8 * (12 - n));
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

std::string byte_list_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 5 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.append(", ");
        char digits[3];
        const auto end = std::to_chars(digits, digits + 3, static_cast<unsigned char>(bytes[i])).ptr;
        text.append(digits, end);
    }
    text.push_back(']');
    return text;
}

}  // namespace

std::optional<std::int64_t> MsgpackValue::as_int64() const {
    if (type_ == MsgpackType::signed_integer) return payload_.signed_integer;
    if (type_ == MsgpackType::unsigned_integer &&
        payload_.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(payload_.unsigned_integer);
    }
    return std::nullopt;
}

const MsgpackValue* MsgpackValue::find(std::string_view key) const {
    for (const MsgpackEntry& entry : entries()) {
        if (entry.key.type_ == MsgpackType::string && entry.key.bytes() == key) return &entry.value;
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

// Recursive descent; every read writes its value to the slot it is given and returns false after
// recording an error.
//
// Memory follows the bytes that arrived. A body is not copied: its value points at its bytes in the
// input once all of them are known to be there. A container writes its elements straight into their final place only when the arena block at hand
// already has room for them (that takes nothing new from the system); otherwise it collects them in
// `pending_` element by element and moves them into the arena once they are all read. A container
// that receives fewer elements than it declares fails the whole decode, so no slot it took is left
// unfilled in a document.
//
// Depth budget: a value needs one and hands one less to the step that reads its elements, entries or
// body, and that step hands one less again to each value it reads. Values thus always hold an even
// budget, so a step after a value that passed always has one left, and the check on entering a value
// is the only one that can fail.
class MsgpackDecoder {
public:
    static Result<MsgpackDocument> decode(std::span<const std::uint8_t> bytes) {
        MsgpackDocument document;
        MsgpackDecoder decoder(bytes, document.arena_);
        if (!decoder.read_value(MSGPACK_DEPTH_BUDGET, &document.root_)) return fail(std::move(decoder.error_));
        return document;
    }

private:
    using Payload = MsgpackValue::Payload;

    MsgpackDecoder(std::span<const std::uint8_t> bytes, MsgpackArena& arena)
        : position_(bytes.data()), end_(bytes.data() + bytes.size()), arena_(arena) {}

    bool read_value(int budget, MsgpackValue* out);
    bool read_array(std::uint64_t count, int budget, MsgpackValue* out);
    bool read_map(std::uint64_t count, int budget, MsgpackValue* out);
    bool read_body(MsgpackType type, std::uint64_t length, MsgpackValue* out, std::int8_t extension_type = 0);
    bool read_extension(std::uint64_t length, MsgpackValue* out);

    // The values that fill responses, read without a call: small integers and short ASCII strings
    // (keys above all). Everything else, and every error, goes through read_value.
    [[gnu::always_inline]] bool read_element(int budget, MsgpackValue* out) {
        if (budget >= 1 && position_ != end_) [[likely]] {
            const std::uint8_t tag = *position_;
            if (tag < 0x80) {
                ++position_;
                return emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = tag});
            }
            const std::size_t length = tag & 0x1F;
            if ((tag & 0xE0) == 0xA0 && length != 0 && length <= 16 &&
                length < static_cast<std::size_t>(end_ - position_) &&
                (or_of_short_body(position_ + 1, length) & HIGH_BITS) == 0) {
                if (length <= MsgpackValue::LONGEST_INLINE_STRING) {
                    emit_inline_string(out, position_ + 1, length, true);
                } else {
                    const auto* body = reinterpret_cast<const char*>(position_ + 1);
                    ::new (out) MsgpackValue(MsgpackType::string, static_cast<std::uint32_t>(length), {.body = body}, true);
                }
                position_ += 1 + length;
                return true;
            }
        }
        return read_value(budget, out);
    }

    // The value's bytes written as two words: type, validity, no extension type, the length, then the
    // text and zeros.
    [[gnu::always_inline]] static void emit_inline_string(MsgpackValue* out, const std::uint8_t* body, std::size_t length,
                                                          bool valid_utf8) {
        std::uint64_t low;
        std::uint64_t high;
        load_inline_words(body, length, low, high);
        const std::uint64_t head = static_cast<std::uint64_t>(MsgpackType::string) |
                                   (std::uint64_t{valid_utf8} << 8) | (std::uint64_t{length} << 24) | (low << 32);
        const std::uint64_t tail = (low >> 32) | (high << 32);
        static_assert(MsgpackValue::INLINE_OFFSET == 4 && MsgpackValue::LONGEST_INLINE_STRING == 12);
        std::memcpy(reinterpret_cast<char*>(out), &head, 8);
        std::memcpy(reinterpret_cast<char*>(out) + 8, &tail, 8);
    }

    // Forced inline: the inliner otherwise gives up on the many call sites in read_value.
    [[gnu::always_inline]] static bool emit(MsgpackValue* out, MsgpackType type, Payload payload,
                                            std::uint32_t size = 0) {
        ::new (out) MsgpackValue(type, size, payload);
        return true;
    }

    template <std::size_t N>
    [[gnu::always_inline]] bool read_big_endian(std::uint64_t& value) {
        if (static_cast<std::size_t>(end_ - position_) < N) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
        value = load_big_endian<N>(position_);
        position_ += N;
        return true;
    }
    template <std::size_t N>
    bool read_unsigned(MsgpackValue* out) {
        std::uint64_t value = 0;
        return read_big_endian<N>(value) && emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = value});
    }
    template <class Signed>
    bool read_signed(MsgpackValue* out) {
        std::uint64_t value = 0;
        return read_big_endian<sizeof(Signed)>(value) &&
               emit(out, MsgpackType::signed_integer, {.signed_integer = static_cast<Signed>(value)});
    }
    bool failed(std::string text) {
        error_ = std::move(text);
        return false;
    }

    const std::uint8_t* position_;
    const std::uint8_t* const end_;
    MsgpackArena& arena_;
    // Elements and entries of the containers that did not fit in the block at hand, innermost last.
    std::vector<MsgpackValue> pending_;
    std::string error_;
};

bool MsgpackDecoder::read_value(int budget, MsgpackValue* out) {
    if (budget < 1) return failed(std::string(DEPTH_BUDGET_EXHAUSTED));
    if (position_ == end_) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
    const std::uint8_t tag = *position_++;
    if (tag < 0x80) return emit(out, MsgpackType::unsigned_integer, {.unsigned_integer = tag});
    if (tag >= 0xE0) return emit(out, MsgpackType::signed_integer, {.signed_integer = static_cast<std::int8_t>(tag)});
    if (tag >= 0xA0 && tag < 0xC0) return read_body(MsgpackType::string, tag & 0x1F, out);
    if (tag < 0x90) return read_map(tag & 0x0F, budget - 1, out);
    if (tag < 0xA0) return read_array(tag & 0x0F, budget - 1, out);

    std::uint64_t n = 0;
    switch (tag) {
        case 0xC0:
        case 0xC1: return emit(out, MsgpackType::nil, {.unsigned_integer = 0});
        case 0xC2: return emit(out, MsgpackType::boolean, {.boolean = false});
        case 0xC3: return emit(out, MsgpackType::boolean, {.boolean = true});
        case 0xC4: return read_big_endian<1>(n) && read_body(MsgpackType::binary, n, out);
        case 0xC5: return read_big_endian<2>(n) && read_body(MsgpackType::binary, n, out);
        case 0xC6: return read_big_endian<4>(n) && read_body(MsgpackType::binary, n, out);
        case 0xC7: return read_big_endian<1>(n) && read_extension(n, out);
        case 0xC8: return read_big_endian<2>(n) && read_extension(n, out);
        case 0xC9: return read_big_endian<4>(n) && read_extension(n, out);
        case 0xCA:
            return read_big_endian<4>(n) &&
                   emit(out, MsgpackType::float32, {.floating = std::bit_cast<float>(static_cast<std::uint32_t>(n))});
        case 0xCB: return read_big_endian<8>(n) && emit(out, MsgpackType::float64, {.floating = std::bit_cast<double>(n)});
        case 0xCC: return read_unsigned<1>(out);
        case 0xCD: return read_unsigned<2>(out);
        case 0xCE: return read_unsigned<4>(out);
        case 0xCF: return read_unsigned<8>(out);
        case 0xD0: return read_signed<std::int8_t>(out);
        case 0xD1: return read_signed<std::int16_t>(out);
        case 0xD2: return read_signed<std::int32_t>(out);
        case 0xD3: return read_signed<std::int64_t>(out);
        case 0xD4: return read_extension(1, out);
        case 0xD5: return read_extension(2, out);
        case 0xD6: return read_extension(4, out);
        case 0xD7: return read_extension(8, out);
        case 0xD8: return read_extension(16, out);
        case 0xD9: return read_big_endian<1>(n) && read_body(MsgpackType::string, n, out);
        case 0xDA: return read_big_endian<2>(n) && read_body(MsgpackType::string, n, out);
        case 0xDB: return read_big_endian<4>(n) && read_body(MsgpackType::string, n, out);
        case 0xDC: return read_big_endian<2>(n) && read_array(n, budget - 1, out);
        case 0xDD: return read_big_endian<4>(n) && read_array(n, budget - 1, out);
        case 0xDE: return read_big_endian<2>(n) && read_map(n, budget - 1, out);
        default: return read_big_endian<4>(n) && read_map(n, budget - 1, out);  // 0xDF
    }
}

bool MsgpackDecoder::read_array(std::uint64_t count, int budget, MsgpackValue* out) {
    MsgpackValue* elements = nullptr;
    if (count != 0) {
        elements = static_cast<MsgpackValue*>(
            arena_.allocate_in_current_block(count * sizeof(MsgpackValue), alignof(MsgpackValue)));
        if (elements != nullptr) {
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!read_element(budget - 1, &elements[i])) return false;
            }
        } else {
            const std::size_t first = pending_.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                MsgpackValue element;
                if (!read_element(budget - 1, &element)) return false;
                pending_.push_back(element);
            }
            elements = static_cast<MsgpackValue*>(arena_.allocate(count * sizeof(MsgpackValue), alignof(MsgpackValue)));
            std::uninitialized_copy(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end(), elements);
            pending_.resize(first);
        }
    }
    return emit(out, MsgpackType::array, {.elements = elements}, static_cast<std::uint32_t>(count));
}

bool MsgpackDecoder::read_map(std::uint64_t count, int budget, MsgpackValue* out) {
    MsgpackEntry* entries = nullptr;
    if (count != 0) {
        entries = static_cast<MsgpackEntry*>(
            arena_.allocate_in_current_block(count * sizeof(MsgpackEntry), alignof(MsgpackEntry)));
        if (entries != nullptr) {
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!read_element(budget - 1, &entries[i].key) || !read_element(budget - 1, &entries[i].value)) {
                    return false;
                }
            }
        } else {
            const std::size_t first = pending_.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                MsgpackValue key;
                MsgpackValue value;
                if (!read_element(budget - 1, &key) || !read_element(budget - 1, &value)) return false;
                pending_.push_back(key);
                pending_.push_back(value);
            }
            entries = static_cast<MsgpackEntry*>(arena_.allocate(count * sizeof(MsgpackEntry), alignof(MsgpackEntry)));
            const MsgpackValue* read = pending_.data() + first;
            for (std::uint64_t i = 0; i < count; ++i, read += 2) ::new (&entries[i]) MsgpackEntry{read[0], read[1]};
            pending_.resize(first);
        }
    }
    return emit(out, MsgpackType::map, {.entries = entries}, static_cast<std::uint32_t>(count));
}

// The type byte and the data are one reading step.
bool MsgpackDecoder::read_extension(std::uint64_t length, MsgpackValue* out) {
    if (position_ == end_) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
    const auto extension_type = static_cast<std::int8_t>(*position_++);
    return read_body(MsgpackType::extension, length, out, extension_type);
}

bool MsgpackDecoder::read_body(MsgpackType type, std::uint64_t length, MsgpackValue* out, std::int8_t extension_type) {
    const auto available = static_cast<std::size_t>(end_ - position_);
    if (length > available) return failed(short_body_message(length, available));
    const auto* body = reinterpret_cast<const char*>(position_);
    bool valid_utf8 = type == MsgpackType::string;
    if (valid_utf8 && length != 0 && (length > 16 || (or_of_short_body(position_, length) & HIGH_BITS) != 0)) {
        valid_utf8 = is_valid_utf8(std::string_view(body, length));
    }
    if (type == MsgpackType::string && length <= MsgpackValue::LONGEST_INLINE_STRING) {
        emit_inline_string(out, position_, length, valid_utf8);
    } else {
        ::new (out) MsgpackValue(type, static_cast<std::uint32_t>(length), {.body = body}, valid_utf8, extension_type);
    }
    position_ += length;
    return true;
}

Result<MsgpackDocument> decode_msgpack(std::span<const std::uint8_t> bytes) {
    try {
        return MsgpackDecoder::decode(bytes);
    } catch (const std::bad_alloc&) {
        return fail(std::string(VALUE_TOO_LARGE_FOR_MEMORY));
    }
}

nlohmann::json msgpack_to_json(const MsgpackValue& value) {
    switch (value.type()) {
        case MsgpackType::nil:
        case MsgpackType::binary:
        case MsgpackType::extension: return nullptr;
        case MsgpackType::boolean: return value.boolean();
        case MsgpackType::unsigned_integer: return value.unsigned_integer();
        case MsgpackType::signed_integer: return value.signed_integer();
        case MsgpackType::float32:
        case MsgpackType::float64: {
            const double number = value.floating();
            return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
        }
        case MsgpackType::string:
            if (value.is_text()) return std::string(value.bytes());
            return byte_list_text(value.bytes());
        case MsgpackType::array: {
            nlohmann::json array = nlohmann::json::array();
            auto& elements = array.get_ref<nlohmann::json::array_t&>();
            elements.reserve(value.elements().size());
            for (const MsgpackValue& element : value.elements()) elements.push_back(msgpack_to_json(element));
            return array;
        }
        case MsgpackType::map: {
            nlohmann::json object = nlohmann::json::object();
            auto& members = object.get_ref<nlohmann::json::object_t&>();
            for (const MsgpackEntry& entry : value.entries()) {
                if (!entry.key.is_text()) continue;
                members.insert_or_assign(std::string(entry.key.bytes()), msgpack_to_json(entry.value));
            }
            return object;
        }
    }
    return nullptr;
}

}  // namespace corvantile::capture
