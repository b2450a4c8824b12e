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

#include "support/utf8.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view INPUT_ENDS_INSIDE_VALUE = "MessagePack input ends inside a value";
constexpr std::string_view DEPTH_BUDGET_EXHAUSTED = "MessagePack value nests deeper than the depth budget";
constexpr std::string_view VALUE_TOO_LARGE_FOR_MEMORY = "MessagePack value does not fit in memory";
constexpr std::string_view SHORT_BODY_START = "Expected ";
constexpr std::string_view SHORT_BODY_MIDDLE = " bytes, read ";
constexpr std::string_view SHORT_BODY_END = " bytes";

constexpr std::size_t LARGEST_ARENA_BLOCK = 65536;

static_assert(sizeof(MsgpackValue) == 16);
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

std::uint64_t load_little_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, n);
    return value;
}

// Keys and short values dominate responses; a few overlapping word loads settle short ASCII texts
// without the general validator.
bool is_utf8_text(const std::uint8_t* p, std::size_t n) {
    if (n > 16) return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
    std::uint64_t bits;
    if (n >= 8) {
        bits = load_little_endian(p, 8) | load_little_endian(p + n - 8, 8);
    } else if (n >= 4) {
        bits = load_little_endian(p, 4) | load_little_endian(p + n - 4, 4);
    } else {
        bits = n == 0 ? 0 : (p[0] | p[n / 2] | p[n - 1]);
    }
    if ((bits & 0x8080808080808080ull) == 0) return true;
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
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

void* MsgpackArena::allocate(std::size_t size, std::size_t alignment) {
    const auto cursor = reinterpret_cast<std::uintptr_t>(cursor_);
    const std::uintptr_t aligned = (cursor + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (cursor_ != nullptr && aligned <= reinterpret_cast<std::uintptr_t>(limit_) &&
        size <= reinterpret_cast<std::uintptr_t>(limit_) - aligned) {
        cursor_ = reinterpret_cast<std::byte*>(aligned + size);
        return reinterpret_cast<void*>(aligned);
    }
    // Blocks come from operator new[], aligned for every value type.
    if (size > next_block_size_ / 2) {
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(next_block_size_));
    cursor_ = blocks_.back().get() + size;
    limit_ = blocks_.back().get() + next_block_size_;
    next_block_size_ = std::min(next_block_size_ * 2, LARGEST_ARENA_BLOCK);
    return blocks_.back().get();
}

// Recursive descent. Every read pushes the value it read onto `pending_` (a container first pushes its
// elements, then moves them into the arena and pushes itself), so values are written once in place
// and never passed back through memory. Every function returns false after recording the error.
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
        if (!decoder.read_value(MSGPACK_DEPTH_BUDGET)) return fail(std::move(decoder.error_));
        document.root_ = decoder.pending_.front();
        return document;
    }

private:
    using Payload = MsgpackValue::Payload;

    MsgpackDecoder(std::span<const std::uint8_t> bytes, MsgpackArena& arena)
        : position_(bytes.data()), end_(bytes.data() + bytes.size()), arena_(arena) {
        pending_.reserve(256);
    }

    bool read_value(int budget);
    bool read_array(std::uint64_t count, int budget);
    bool read_map(std::uint64_t count, int budget);
    bool read_body(MsgpackType type, std::uint64_t length, std::int8_t extension_type = 0);
    bool read_extension(std::uint64_t length);

    bool push(MsgpackType type, Payload payload) {
        pending_.push_back(MsgpackValue(type, 0, payload));
        return true;
    }

    template <std::size_t N>
    bool read_big_endian(std::uint64_t& value) {
        if (static_cast<std::size_t>(end_ - position_) < N) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
        value = load_big_endian<N>(position_);
        position_ += N;
        return true;
    }
    template <std::size_t N>
    bool read_unsigned() {
        std::uint64_t value = 0;
        return read_big_endian<N>(value) && push(MsgpackType::unsigned_integer, {.unsigned_integer = value});
    }
    template <class Signed>
    bool read_signed() {
        std::uint64_t value = 0;
        return read_big_endian<sizeof(Signed)>(value) &&
               push(MsgpackType::signed_integer, {.signed_integer = static_cast<Signed>(value)});
    }
    bool failed(std::string text) {
        error_ = std::move(text);
        return false;
    }

    const std::uint8_t* position_;
    const std::uint8_t* const end_;
    MsgpackArena& arena_;
    // Values read whose container is not complete yet, the newest last.
    std::vector<MsgpackValue> pending_;
    std::string error_;
};

bool MsgpackDecoder::read_value(int budget) {
    if (budget < 1) return failed(std::string(DEPTH_BUDGET_EXHAUSTED));
    if (position_ == end_) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
    const std::uint8_t tag = *position_++;
    if (tag < 0x80) return push(MsgpackType::unsigned_integer, {.unsigned_integer = tag});
    if (tag >= 0xE0) return push(MsgpackType::signed_integer, {.signed_integer = static_cast<std::int8_t>(tag)});
    if (tag >= 0xA0 && tag < 0xC0) return read_body(MsgpackType::string, tag & 0x1F);
    if (tag < 0x90) return read_map(tag & 0x0F, budget - 1);
    if (tag < 0xA0) return read_array(tag & 0x0F, budget - 1);

    std::uint64_t n = 0;
    switch (tag) {
        case 0xC0:
        case 0xC1: return push(MsgpackType::nil, {.unsigned_integer = 0});
        case 0xC2: return push(MsgpackType::boolean, {.boolean = false});
        case 0xC3: return push(MsgpackType::boolean, {.boolean = true});
        case 0xC4: return read_big_endian<1>(n) && read_body(MsgpackType::binary, n);
        case 0xC5: return read_big_endian<2>(n) && read_body(MsgpackType::binary, n);
        case 0xC6: return read_big_endian<4>(n) && read_body(MsgpackType::binary, n);
        case 0xC7: return read_big_endian<1>(n) && read_extension(n);
        case 0xC8: return read_big_endian<2>(n) && read_extension(n);
        case 0xC9: return read_big_endian<4>(n) && read_extension(n);
        case 0xCA:
            return read_big_endian<4>(n) &&
                   push(MsgpackType::float32, {.floating = std::bit_cast<float>(static_cast<std::uint32_t>(n))});
        case 0xCB: return read_big_endian<8>(n) && push(MsgpackType::float64, {.floating = std::bit_cast<double>(n)});
        case 0xCC: return read_unsigned<1>();
        case 0xCD: return read_unsigned<2>();
        case 0xCE: return read_unsigned<4>();
        case 0xCF: return read_unsigned<8>();
        case 0xD0: return read_signed<std::int8_t>();
        case 0xD1: return read_signed<std::int16_t>();
        case 0xD2: return read_signed<std::int32_t>();
        case 0xD3: return read_signed<std::int64_t>();
        case 0xD4: return read_extension(1);
        case 0xD5: return read_extension(2);
        case 0xD6: return read_extension(4);
        case 0xD7: return read_extension(8);
        case 0xD8: return read_extension(16);
        case 0xD9: return read_big_endian<1>(n) && read_body(MsgpackType::string, n);
        case 0xDA: return read_big_endian<2>(n) && read_body(MsgpackType::string, n);
        case 0xDB: return read_big_endian<4>(n) && read_body(MsgpackType::string, n);
        case 0xDC: return read_big_endian<2>(n) && read_array(n, budget - 1);
        case 0xDD: return read_big_endian<4>(n) && read_array(n, budget - 1);
        case 0xDE: return read_big_endian<2>(n) && read_map(n, budget - 1);
        default: return read_big_endian<4>(n) && read_map(n, budget - 1);  // 0xDF
    }
}

bool MsgpackDecoder::read_array(std::uint64_t count, int budget) {
    const std::size_t first = pending_.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_value(budget - 1)) return false;
    }
    MsgpackValue* elements = nullptr;
    if (count != 0) {
        elements = static_cast<MsgpackValue*>(arena_.allocate(count * sizeof(MsgpackValue), alignof(MsgpackValue)));
        std::uninitialized_copy(pending_.begin() + first, pending_.end(), elements);
        pending_.resize(first);
    }
    pending_.push_back(MsgpackValue(MsgpackType::array, static_cast<std::uint32_t>(count), {.elements = elements}));
    return true;
}

bool MsgpackDecoder::read_map(std::uint64_t count, int budget) {
    const std::size_t first = pending_.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_value(budget - 1) || !read_value(budget - 1)) return false;
    }
    MsgpackEntry* entries = nullptr;
    if (count != 0) {
        entries = static_cast<MsgpackEntry*>(arena_.allocate(count * sizeof(MsgpackEntry), alignof(MsgpackEntry)));
        const MsgpackValue* read = pending_.data() + first;
        for (std::uint64_t i = 0; i < count; ++i, read += 2) ::new (&entries[i]) MsgpackEntry{read[0], read[1]};
        pending_.resize(first);
    }
    pending_.push_back(MsgpackValue(MsgpackType::map, static_cast<std::uint32_t>(count), {.entries = entries}));
    return true;
}

// The type byte and the data are one reading step.
bool MsgpackDecoder::read_extension(std::uint64_t length) {
    if (position_ == end_) return failed(std::string(INPUT_ENDS_INSIDE_VALUE));
    const auto extension_type = static_cast<std::int8_t>(*position_++);
    return read_body(MsgpackType::extension, length, extension_type);
}

// The whole input is at hand, so a body is reserved only once all its bytes are known to be there:
// a declared length never reserves anything by itself.
bool MsgpackDecoder::read_body(MsgpackType type, std::uint64_t length, std::int8_t extension_type) {
    const auto available = static_cast<std::size_t>(end_ - position_);
    if (length > available) return failed(short_body_message(length, available));
    char* body = nullptr;
    if (length != 0) {
        body = static_cast<char*>(arena_.allocate(length, 1));
        std::memcpy(body, position_, length);
    }
    const bool valid_utf8 = type == MsgpackType::string && is_utf8_text(position_, length);
    position_ += length;
    pending_.push_back(MsgpackValue(type, static_cast<std::uint32_t>(length), {.body = body}, valid_utf8, extension_type));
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
