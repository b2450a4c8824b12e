#pragma once
// Decoded MessagePack values written straight as compact JSON text: byte for byte what write_json
// gives of the value's JSON form (as the test kit's msgpack_to_json builds it), without building
// that value in between. Guest responses run to megabytes, and the value path spends most of its
// time allocating and sorting object members one by one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/msgpack.h"

namespace corvantile::capture {

// A member added to an object written from a map: `json` is its value as JSON text. It replaces an
// entry of the map with the same key.
struct AddedMember {
    std::string_view key;
    std::string_view json;
};

class MsgpackJsonWriter {
public:
    // The text starts with room for `expected_length` bytes.
    explicit MsgpackJsonWriter(std::size_t expected_length);

    void write(const MsgpackValue& value);
    // A map as an object together with `added` (ascending by key, each key once); any other value
    // as write() gives it.
    void write_object(const MsgpackValue& map, std::span<const AddedMember> added);
    // JSON text of the caller's own between values, such as the brackets and commas of an array.
    void put(std::string_view json);

    // The text written so far; the writer starts again empty.
    std::string take();

    // The JSON text of one value.
    static std::string text_of(const MsgpackValue& value);

private:
    // What writing a map needs from its keys alone: which entries the object keeps, in key order,
    // and their keys already encoded. The records of a response share a few key sequences, so the
    // shapes last seen at each nesting depth are kept, and a map whose keys match one is neither
    // sorted nor escaped again.
    struct MapShape {
        struct Key {
            MsgpackValue inline_key;  // the key itself when it is an inline string
            std::uint32_t begin;      // otherwise its bytes in keys
            std::uint32_t length;
            bool is_text;
        };
        struct Member {
            std::uint32_t entry;         // index of the kept entry
            std::uint32_t prefix_begin;  // its `,"key":` in encoded
            std::uint32_t prefix_length;
        };
        bool valid = false;
        std::string keys;             // the bytes of every text key that is not inline, back to back
        std::vector<Key> entry_keys;  // per entry
        std::vector<Member> members;  // the kept entries in key order, one per key
        std::string encoded;          // the members' `,"key":` back to back, then padding
    };
    static constexpr std::size_t CACHED_DEPTHS = 8;
    static constexpr std::size_t SHAPES_PER_DEPTH = 4;

    // Each writer takes the cursor and gives back the cursor after what it wrote.
    char* write_value(char* out, const MsgpackValue& value);
    char* write_roomy_value(char* out, const MsgpackValue& value);
    char* write_string(char* out, const MsgpackValue& value);
    char* write_array(char* out, const MsgpackValue& array);
    char* write_map(char* out, const MsgpackValue& map);
    char* write_map_with_added(char* out, const MsgpackValue& map, std::span<const AddedMember> added);
    char* write_uncached_map(char* out, const MsgpackValue& map, std::span<const AddedMember> added);
    char* write_members(char* out, const MsgpackValue& map, const MapShape& shape, std::span<const AddedMember> added);
    // The cursor with at least `n` bytes of room after it.
    char* room(char* out, std::size_t n) { return static_cast<std::size_t>(limit_ - out) >= n ? out : grow(out, n); }
    char* grow(char* out, std::size_t n);

    const MapShape& cached_shape(std::span<const MsgpackEntry> entries);
    static bool shape_matches(const MapShape& shape, std::span<const MsgpackEntry> entries);
    static void build_shape(std::span<const MsgpackEntry> entries, MapShape& shape);

    std::string buffer_;  // its size is the capacity; the text ends at cursor_
    char* cursor_;
    char* limit_;
    std::size_t depth_ = 0;  // of maps being written
    std::array<std::array<MapShape, SHAPES_PER_DEPTH>, CACHED_DEPTHS> shapes_;
    std::array<std::size_t, CACHED_DEPTHS> last_matched_{};
    std::array<std::size_t, CACHED_DEPTHS> next_replaced_{};
};

}  // namespace corvantile::capture
