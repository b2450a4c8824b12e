#pragma once
// A MessagePack reader for the game's server responses.
//
// The input is untrusted: memory grows only with the bytes that are actually present (a declared
// length or count never reserves memory by itself), nesting is bounded by a depth budget, and
// malformed or truncated input is an error, never a crash.
//
// A decoded document keeps its arrays and maps in one arena. A string of up to 10 bytes is held in its
// value; longer strings, binaries and extensions point at their bodies in the input, so the input
// bytes must outlive the document. A response is examined while the game still holds its bytes, and
// copying the bodies of megabytes of records doubled the memory the decode touched.
//
// Records of small numbers and short keys give about one value per five input bytes, so the values,
// not the bodies, are what a decode holds: a value takes 12 bytes, a word holding the type, the flags
// and the size, then 8 bytes of payload at a 4-byte alignment.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvantile::capture {

// The top-level value's budget; each reading step takes one, so containers nest about 512 deep.
inline constexpr int MSGPACK_DEPTH_BUDGET = 1024;

// A value keeps its size (body length, element or entry count) in 26 bits. No size exceeds the
// input's length, since every element takes at least a byte, so the reader takes inputs up to this.
inline constexpr std::size_t MSGPACK_LONGEST_INPUT = (std::size_t{1} << 26) - 1;

enum class MsgpackType : std::uint8_t {
    nil,  // also the reserved marker 0xC1
    boolean,
    unsigned_integer,
    signed_integer,
    float32,
    float64,
    string,
    binary,
    array,
    map,
    extension,
};

struct MsgpackEntry;

class MsgpackValue {
public:
    MsgpackValue() = default;

    MsgpackType type() const { return static_cast<MsgpackType>(head_ & TYPE_BITS); }

    // Each accessor answers its own type and a neutral value (false, 0, empty) for any other.
    bool boolean() const { return type() == MsgpackType::boolean && payload<std::uint64_t>() != 0; }
    std::uint64_t unsigned_integer() const {
        return type() == MsgpackType::unsigned_integer ? payload<std::uint64_t>() : 0;
    }
    std::int64_t signed_integer() const { return type() == MsgpackType::signed_integer ? payload<std::int64_t>() : 0; }
    // An integer of either kind whose value fits in signed 64 bits.
    std::optional<std::int64_t> as_int64() const;
    // A 32-bit float widened, or a 64-bit float.
    double floating() const { return is_float() ? payload<double>() : 0.0; }
    // The raw body of a string, binary or extension: in the value itself for a short string, in the
    // decoded input otherwise.
    std::string_view bytes() const {
        if (is_inline_string()) return {reinterpret_cast<const char*>(this) + INLINE_OFFSET, (head_ >> 8) & 0xFF};
        return has_body() ? std::string_view(payload<const char*>(), size()) : std::string_view();
    }
    // A string whose bytes are valid UTF-8.
    bool is_text() const { return (head_ & (TYPE_BITS | VALID_UTF8)) == (STRING_TYPE | VALID_UTF8); }
    // The type byte stands just before the body in the input.
    std::int8_t extension_type() const {
        return type() == MsgpackType::extension ? static_cast<std::int8_t>(payload<const char*>()[-1]) : 0;
    }
    std::span<const MsgpackValue> elements() const;
    std::span<const MsgpackEntry> entries() const;

    // The value of the first map entry whose key is the string `key`; null when there is none or this
    // is not a map.
    const MsgpackValue* find(std::string_view key) const;

    // Strings of up to this many bytes are held in the value. Their representation is canonical (the
    // unused bytes are zero), so two such strings are equal exactly when their values' bytes are.
    static constexpr std::size_t LONGEST_INLINE_STRING = 10;
    bool is_inline_string() const { return (head_ & INLINE) != 0; }
    // For two inline strings: whether they have the same bytes.
    bool same_inline_string(const MsgpackValue& other) const {
        std::uint64_t mine;
        std::uint64_t theirs;
        std::uint32_t my_tail;
        std::uint32_t their_tail;
        std::memcpy(&mine, this, sizeof mine);
        std::memcpy(&theirs, &other, sizeof theirs);
        std::memcpy(&my_tail, reinterpret_cast<const char*>(this) + 8, sizeof my_tail);
        std::memcpy(&their_tail, reinterpret_cast<const char*>(&other) + 8, sizeof their_tail);
        return ((mine ^ theirs) | (my_tail ^ their_tail)) == 0;
    }

private:
    friend class MsgpackDecoder;

    // head_: the type in bits 0-3, then the flags, then the size in bits 6-31. An inline string has
    // its length in bits 8-15 instead and its bytes from byte 2 on, over the payload.
    static constexpr std::uint32_t TYPE_BITS = 0x0F;
    static constexpr std::uint32_t VALID_UTF8 = 0x10;
    static constexpr std::uint32_t INLINE = 0x20;
    static constexpr int SIZE_SHIFT = 6;
    static constexpr std::uint32_t STRING_TYPE = static_cast<std::uint32_t>(MsgpackType::string);
    static constexpr std::size_t INLINE_OFFSET = 2;
    static constexpr std::size_t PAYLOAD_OFFSET = 4;

    bool is_float() const { return type() == MsgpackType::float32 || type() == MsgpackType::float64; }
    bool has_body() const {
        return type() == MsgpackType::string || type() == MsgpackType::binary || type() == MsgpackType::extension;
    }
    std::uint32_t size() const { return head_ >> SIZE_SHIFT; }
    MsgpackValue(std::uint32_t head, std::uint64_t payload) : head_(head) { std::memcpy(payload_, &payload, sizeof payload); }
    // The payload is only 4-byte aligned.
    template <class T>
    T payload() const {
        static_assert(sizeof(T) == sizeof payload_);
        T value;
        std::memcpy(&value, payload_, sizeof value);
        return value;
    }

    std::uint32_t head_ = 0;  // nil
    unsigned char payload_[8] = {};
};

struct MsgpackEntry {
    MsgpackValue key;
    MsgpackValue value;
};

inline std::span<const MsgpackValue> MsgpackValue::elements() const {
    if (type() != MsgpackType::array) return {};
    return {payload<const MsgpackValue*>(), size()};
}

inline std::span<const MsgpackEntry> MsgpackValue::entries() const {
    if (type() != MsgpackType::map) return {};
    return {payload<const MsgpackEntry*>(), size()};
}

// Bump allocation in blocks of at most 64 KiB; a larger request, whose bytes have already been read,
// gets a block of its own. Nothing is freed before the arena.
class MsgpackArena {
public:
    // `size` is not 0; `alignment` is a power of two no larger than that of std::max_align_t.
    void* allocate(std::size_t size, std::size_t alignment) {
        if (void* memory = allocate_in_current_block(size, alignment)) [[likely]] return memory;
        return allocate_from_new_block(size);
    }
    // Null when the memory that is already allocated does not hold `size` more bytes.
    void* allocate_in_current_block(std::size_t size, std::size_t alignment) {
        const std::uintptr_t aligned = (cursor_ + alignment - 1) & ~(alignment - 1);
        if (aligned + size > limit_) return nullptr;
        cursor_ = aligned + size;
        return reinterpret_cast<void*>(aligned);
    }

private:
    void* allocate_from_new_block(std::size_t size);

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::uintptr_t cursor_ = 0;
    std::uintptr_t limit_ = 0;
    std::size_t next_block_size_ = 4096;
};

class MsgpackDocument {
public:
    // The root is held in the document itself: a view of a short root string lasts until the document
    // moves.
    const MsgpackValue& root() const { return root_; }

private:
    friend class MsgpackDecoder;
    MsgpackArena arena_;
    MsgpackValue root_;
};

// Decodes the first value of the bytes within MSGPACK_DEPTH_BUDGET; bytes after it are not looked at.
// Malformed or truncated input, nesting beyond the budget, input longer than MSGPACK_LONGEST_INPUT and
// a failed allocation give one line of error text.
Result<MsgpackDocument> decode_msgpack(std::span<const std::uint8_t> bytes);
// A document of bytes that are about to go away would point at freed memory.
Result<MsgpackDocument> decode_msgpack(std::vector<std::uint8_t>&& bytes) = delete;

}  // namespace corvantile::capture
