#pragma once
// Decoded MessagePack values written straight as compact JSON text: byte for byte what
// write_json(msgpack_to_json(value)) gives, without building the JSON value in between. Guest
// responses run to megabytes, and the value path spends most of its time allocating and sorting
// object members one by one.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "capture/json_output.h"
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
    explicit MsgpackJsonWriter(JsonOutput& output) : output_(output) {}

    void write(const MsgpackValue& value);
    // A map as an object together with `added` (ascending by key, each key once); any other value
    // as write() gives it.
    void write_object(const MsgpackValue& map, std::span<const AddedMember> added);

private:
    void write_string(const MsgpackValue& string);
    void write_array(const MsgpackValue& array);
    // Appends the entries that the object keeps to members_, in key order.
    void collect_members(const MsgpackValue& map);

    JsonOutput& output_;
    // The kept entries of every map being written, the innermost last.
    std::vector<const MsgpackEntry*> members_;
};

// A string whose bytes are not valid UTF-8, as the JSON text of its byte list: "[255, 1]".
void put_byte_list_string(JsonOutput& output, std::string_view bytes);

}  // namespace corvantile::capture
