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

// Thrown by the writers once the output has passed its limit: the whole output is then given up.
struct OutputTooLarge {};

class JsonOutput {
public:
    // Writing stops (OutputTooLarge) once more than `limit` bytes have been written. It is checked
    // when the buffer must grow and by each string, so the work done past the limit stays within
    // one reservation; take() checks the final length exactly.
    explicit JsonOutput(std::size_t initial_capacity, std::size_t limit = SIZE_MAX);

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
    // The text written; OutputTooLarge when it is longer than the limit.
    std::string take();

private:
    void grow(std::size_t n);
    // A string of `count` code units writes at least `count` bytes.
    void require_room_for_at_least(std::size_t count) const {
        if (count > limit_ || length_ > limit_ - count) throw OutputTooLarge{};
    }

    std::string buffer_;  // its size is the capacity; only the first length_ bytes are written
    std::size_t length_ = 0;
    std::size_t limit_;
};

// `text` as a quoted, escaped JSON string (for texts that are encoded once and copied often).
std::string encode_json_string(std::string_view valid_utf8);

}  // namespace corvantile::capture
