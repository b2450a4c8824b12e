#include "capture/json_output.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "support/json_escape.h"
#include "support/utf8.h"

namespace corvantile::capture {

JsonOutput::JsonOutput(std::size_t initial_capacity, std::size_t limit) : limit_(limit) {
    buffer_.resize_and_overwrite(initial_capacity, [](char*, std::size_t n) { return n; });
}

void JsonOutput::grow(std::size_t n) {
    if (length_ > limit_) throw OutputTooLarge{};
    // Doubling, but not far past the limit: an output near it would otherwise take twice its room.
    const std::size_t near_limit = limit_ > SIZE_MAX - n ? SIZE_MAX : limit_ + n;
    const std::size_t wanted = std::max(length_ + n, std::min(buffer_.size() * 2, near_limit));
    // The bytes past length_ are written before they are read, so the new room is left as it comes.
    buffer_.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
}

std::string JsonOutput::take() {
    if (length_ > limit_) throw OutputTooLarge{};
    buffer_.resize(length_);
    length_ = 0;
    return std::move(buffer_);
}

void JsonOutput::put_int(std::int64_t value) {
    char* out = buffer_.data() + length_;
    length_ += static_cast<std::size_t>(std::to_chars(out, out + MAX_NUMBER_LENGTH, value).ptr - out);
}

void JsonOutput::put_uint(std::uint64_t value) {
    char* out = buffer_.data() + length_;
    length_ += static_cast<std::size_t>(std::to_chars(out, out + MAX_NUMBER_LENGTH, value).ptr - out);
}

// The JSON library's own double form (Grisu2 digits: always read back to the same value, but not
// always the shortest, so the standard library's shortest form would differ from a dump).
void JsonOutput::put_double(double value) {
    char* out = buffer_.data() + length_;
    length_ += static_cast<std::size_t>(nlohmann::detail::to_chars(out, out + MAX_NUMBER_LENGTH, value) - out);
}

void JsonOutput::put_utf16_string(const char16_t* units, std::size_t count) {
    require_room_for_at_least(count);
    reserve(count * 6 + 2);  // the longest form of one code unit is a six-byte escape
    char* out = buffer_.data() + length_;
    char* p = out;
    *p++ = '"';
    const auto put_ascii = [](char* at, unsigned char ascii) { return put_json_string_byte(at, ascii); };
    p = write_utf16_as_utf8(p, units, count, put_ascii);
    *p++ = '"';
    length_ += static_cast<std::size_t>(p - out);
}

void JsonOutput::put_utf8_string(std::string_view valid_utf8) {
    require_room_for_at_least(valid_utf8.size());
    reserve(valid_utf8.size() * 6 + 2);
    char* out = buffer_.data() + length_;
    char* p = out;
    *p++ = '"';
    for (const char c : valid_utf8) p = put_json_string_byte(p, static_cast<unsigned char>(c));
    *p++ = '"';
    length_ += static_cast<std::size_t>(p - out);
}

std::string encode_json_string(std::string_view valid_utf8) {
    JsonOutput output(valid_utf8.size() * 6 + 2);
    output.put_utf8_string(valid_utf8);
    return output.take();
}

}  // namespace corvantile::capture
