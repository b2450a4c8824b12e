#include "capture/msgpack_json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvantile::capture {
namespace {

constexpr std::string_view NULL_TEXT = "null";
constexpr std::string_view TRUE_TEXT = "true";
constexpr std::string_view FALSE_TEXT = "false";

// Members in ascending byte order of their keys; among entries with the same key the later one
// sorts last, which is the one a JSON object keeps.
bool member_before(const MsgpackEntry* a, const MsgpackEntry* b) {
    const int order = a->key.bytes().compare(b->key.bytes());
    return order != 0 ? order < 0 : a < b;
}

}  // namespace

void put_byte_list_string(JsonOutput& output, std::string_view bytes) {
    output.reserve(bytes.size() * 5 + 4);  // "255, " per byte, the brackets and the quotes
    output.put("\"[", 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) output.put(", ", 2);
        char digits[3];
        const char* end = std::to_chars(digits, digits + 3, static_cast<unsigned char>(bytes[i])).ptr;
        output.put(digits, static_cast<std::size_t>(end - digits));
    }
    output.put("]\"", 2);
}

void MsgpackJsonWriter::write(const MsgpackValue& value) {
    switch (value.type()) {
        case MsgpackType::nil:
        case MsgpackType::binary:
        case MsgpackType::extension:
            output_.reserve(NULL_TEXT.size());
            output_.put(NULL_TEXT);
            return;
        case MsgpackType::boolean: {
            const std::string_view text = value.boolean() ? TRUE_TEXT : FALSE_TEXT;
            output_.reserve(text.size());
            output_.put(text);
            return;
        }
        case MsgpackType::unsigned_integer:
            output_.reserve(JsonOutput::MAX_NUMBER_LENGTH);
            output_.put_uint(value.unsigned_integer());
            return;
        case MsgpackType::signed_integer:
            output_.reserve(JsonOutput::MAX_NUMBER_LENGTH);
            output_.put_int(value.signed_integer());
            return;
        case MsgpackType::float32:
        case MsgpackType::float64:
            output_.reserve(JsonOutput::MAX_NUMBER_LENGTH);
            if (std::isfinite(value.floating())) {
                output_.put_double(value.floating());
            } else {
                output_.put(NULL_TEXT);
            }
            return;
        case MsgpackType::string: write_string(value); return;
        case MsgpackType::array: write_array(value); return;
        case MsgpackType::map: write_object(value, {}); return;
    }
}

void MsgpackJsonWriter::write_string(const MsgpackValue& string) {
    if (string.is_text()) {
        output_.put_utf8_string(string.bytes());
    } else {
        put_byte_list_string(output_, string.bytes());
    }
}

void MsgpackJsonWriter::write_array(const MsgpackValue& array) {
    output_.reserve(1);
    output_.put('[');
    bool first = true;
    for (const MsgpackValue& element : array.elements()) {
        if (!first) {
            output_.reserve(1);
            output_.put(',');
        }
        first = false;
        write(element);
    }
    output_.reserve(1);
    output_.put(']');
}

void MsgpackJsonWriter::collect_members(const MsgpackValue& map) {
    const std::size_t base = members_.size();
    bool ascending = true;  // strictly, so also without repeated keys
    for (const MsgpackEntry& entry : map.entries()) {
        if (!entry.key.is_text()) continue;
        if (members_.size() > base && members_.back()->key.bytes() >= entry.key.bytes()) ascending = false;
        members_.push_back(&entry);
    }
    if (ascending) return;
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), member_before);
    // Of a run of equal keys only the last entry stays.
    std::size_t kept = base;
    for (std::size_t i = base; i < members_.size(); ++i) {
        if (i + 1 < members_.size() && members_[i + 1]->key.bytes() == members_[i]->key.bytes()) continue;
        members_[kept++] = members_[i];
    }
    members_.resize(kept);
}

void MsgpackJsonWriter::write_object(const MsgpackValue& map, std::span<const AddedMember> added) {
    if (map.type() != MsgpackType::map) {
        write(map);
        return;
    }
    const std::size_t base = members_.size();
    collect_members(map);
    const std::size_t end = members_.size();

    output_.reserve(1);
    output_.put('{');
    bool first = true;
    auto separate = [&] {
        output_.reserve(1);
        if (!first) output_.put(',');
        first = false;
    };
    auto put_added = [&](const AddedMember& member) {
        separate();
        output_.put_utf8_string(member.key);
        output_.reserve(member.json.size() + 1);
        output_.put(':');
        output_.put(member.json);
    };
    std::size_t next_added = 0;
    // Indices, not iterators: the members of nested maps are appended to the same vector.
    for (std::size_t i = base; i < end; ++i) {
        const MsgpackEntry* entry = members_[i];
        const std::string_view key = entry->key.bytes();
        while (next_added < added.size() && added[next_added].key < key) put_added(added[next_added++]);
        if (next_added < added.size() && added[next_added].key == key) continue;  // replaced
        separate();
        output_.put_utf8_string(key);
        output_.reserve(1);
        output_.put(':');
        write(entry->value);
    }
    while (next_added < added.size()) put_added(added[next_added++]);
    output_.reserve(1);
    output_.put('}');
    members_.resize(base);
}

}  // namespace corvantile::capture
