#pragma once
// One growing output buffer that compact JSON is written straight into: numbers, strings and
// pre-encoded keys, with the number and escape forms of the project's JSON library, so that a text
// written here is byte for byte what a dump of the same value would be.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvantile::capture {

class JsonOutput {
public:
    explicit JsonOutput(std::size_t initial_capacity);

    // Makes room for n more bytes; the writers below rely on a preceding call of it.
    void reserve(std::size_t n) {
        if (buffer_.size() - length_ < n) grow(n);
    }

    void put(char c) { buffer_[length_++] = c; }
    void put(const char* text, std::size_t n) {
        std::memcpy(buffer_.data() + length_, text, n);
        length_ += n;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

    // Bounded writers: each needs at most this many bytes reserved.
    static constexpr std::size_t MAX_NUMBER_LENGTH = 32;
    void put_int(std::int64_t value);
    void put_uint(std::uint64_t value);
    // A finite double, exactly as the JSON library dumps it.
    void put_double(double value);

    // Strings reserve their own room.
    void put_utf16_string(const char16_t* units, std::size_t count);
    void put_utf8_string(std::string_view valid_utf8);

    std::size_t length() const { return length_; }
    std::string take();

private:
    void grow(std::size_t n);

    std::string buffer_;  // its size is the capacity; only the first length_ bytes are written
    std::size_t length_ = 0;
};

// `text` as a quoted, escaped JSON string (for texts that are encoded once and copied often).
std::string encode_json_string(std::string_view valid_utf8);

}  // namespace corvantile::capture
