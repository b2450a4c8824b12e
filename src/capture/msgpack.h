#pragma once
// A MessagePack reader for the game's server responses, and their conversion to JSON values.
//
// The input is untrusted: memory grows only with the bytes that are actually present (a declared
// length or count never reserves memory by itself), nesting is bounded by a depth budget, and
// malformed or truncated input is an error, never a crash.
//
// A decoded document keeps its arrays and maps in one arena. A string of up to 12 bytes is held in its
// value; longer strings, binaries and extensions point at their bodies in the input, so the input
// bytes must outlive the document. A response is examined while the game still holds its bytes, and
// copying the bodies of megabytes of records doubled the memory the decode touched.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace corvantile::capture {

// The top-level value's budget; each reading step takes one, so containers nest about 512 deep.
inline constexpr int MSGPACK_DEPTH_BUDGET = 1024;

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

    MsgpackType type() const { return type_; }

    // Each accessor answers its own type and a neutral value (false, 0, empty) for any other.
    bool boolean() const { return type_ == MsgpackType::boolean && payload_.boolean; }
    std::uint64_t unsigned_integer() const { return type_ == MsgpackType::unsigned_integer ? payload_.unsigned_integer : 0; }
    std::int64_t signed_integer() const { return type_ == MsgpackType::signed_integer ? payload_.signed_integer : 0; }
    // An integer of either kind whose value fits in signed 64 bits.
    std::optional<std::int64_t> as_int64() const;
    // A 32-bit float widened, or a 64-bit float.
    double floating() const { return is_float() ? payload_.floating : 0.0; }
    // The raw body of a string, binary or extension: in the value itself for a short string, in the
    // decoded input otherwise.
    std::string_view bytes() const {
        if (inline_length_ != OUT_OF_LINE) return {reinterpret_cast<const char*>(this) + INLINE_OFFSET, inline_length_};
        return has_body() ? std::string_view(payload_.body, size_) : std::string_view();
    }
    // A string whose bytes are valid UTF-8.
    bool is_text() const { return type_ == MsgpackType::string && valid_utf8_; }
    std::int8_t extension_type() const { return type_ == MsgpackType::extension ? extension_type_ : 0; }
    std::span<const MsgpackValue> elements() const;
    std::span<const MsgpackEntry> entries() const;

    // The value of the first map entry whose key is the string `key`; null when there is none or this
    // is not a map.
    const MsgpackValue* find(std::string_view key) const;

    // Strings of up to this many bytes are held in the value. Their representation is canonical (the
    // unused bytes are zero), so two such strings are equal exactly when their values' bytes are.
    static constexpr std::size_t LONGEST_INLINE_STRING = 12;
    bool is_inline_string() const { return inline_length_ != OUT_OF_LINE; }
    // For two inline strings: whether they have the same bytes.
    bool same_inline_string(const MsgpackValue& other) const {
        std::uint64_t mine[2];
        std::uint64_t theirs[2];
        std::memcpy(mine, this, sizeof mine);
        std::memcpy(theirs, &other, sizeof theirs);
        return ((mine[0] ^ theirs[0]) | (mine[1] ^ theirs[1])) == 0;
    }

private:
    friend class MsgpackDecoder;

    bool is_float() const { return type_ == MsgpackType::float32 || type_ == MsgpackType::float64; }
    bool has_body() const {
        return type_ == MsgpackType::string || type_ == MsgpackType::binary || type_ == MsgpackType::extension;
    }

    union Payload {
        bool boolean;
        std::uint64_t unsigned_integer;
        std::int64_t signed_integer;
        double floating;
        const char* body;
        const MsgpackValue* elements;
        const MsgpackEntry* entries;
    };

    MsgpackValue(MsgpackType type, std::uint32_t size, Payload payload, bool valid_utf8 = false,
                 std::int8_t extension_type = 0)
        : type_(type), valid_utf8_(valid_utf8), extension_type_(extension_type), size_(size), payload_(payload) {}

    static constexpr std::uint8_t OUT_OF_LINE = 0xFF;
    // An inline string's bytes take the place of size_ and payload_.
    static constexpr std::size_t INLINE_OFFSET = 4;

    MsgpackType type_ = MsgpackType::nil;
    bool valid_utf8_ = false;
    std::int8_t extension_type_ = 0;
    std::uint8_t inline_length_ = OUT_OF_LINE;
    std::uint32_t size_ = 0;  // body length, element or entry count
    Payload payload_{.unsigned_integer = 0};
};

struct MsgpackEntry {
    MsgpackValue key;
    MsgpackValue value;
};

inline std::span<const MsgpackValue> MsgpackValue::elements() const {
    if (type_ != MsgpackType::array) return {};
    return {payload_.elements, size_};
}

inline std::span<const MsgpackEntry> MsgpackValue::entries() const {
    if (type_ != MsgpackType::map) return {};
    return {payload_.entries, size_};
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
// Malformed or truncated input, nesting beyond the budget and a failed allocation give one line of
// error text.
Result<MsgpackDocument> decode_msgpack(std::span<const std::uint8_t> bytes);
// A document of bytes that are about to go away would point at freed memory.
Result<MsgpackDocument> decode_msgpack(std::vector<std::uint8_t>&& bytes) = delete;

// nil, binary and extension become null; a float that is not finite becomes null; a string that is
// not valid UTF-8 becomes the text of its byte list ("[255, 1]"); a map keeps only its entries whose
// key is a valid UTF-8 string, a later entry replacing an earlier one with the same key.
nlohmann::json msgpack_to_json(const MsgpackValue& value);

}  // namespace corvantile::capture
