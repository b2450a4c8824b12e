/*
 * Plays back a scripted queue on the receiving side and collects sent bytes in one string. A chunk
 * stays at the front of the queue until it has been read completely, while a timeout or error is
 * reported once and then removed. Each call's buffer size, timeout or time limit is also recorded,
 * whether or not the call succeeds.
 */
#include "testkit/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace corvantile::testkit {

MemoryStream& MemoryStream::add_incoming(std::string bytes) {
    if (bytes.empty()) return *this;  // a receive always delivers at least one byte
    script_.push_back({platform::ReceiveStatus::received, std::move(bytes)});
    return *this;
}

MemoryStream& MemoryStream::add_timeout(std::string text) {
    script_.push_back({platform::ReceiveStatus::timed_out, std::move(text)});
    return *this;
}

MemoryStream& MemoryStream::add_receive_error(std::string text) {
    script_.push_back({platform::ReceiveStatus::failed, std::move(text)});
    return *this;
}

// The limit counts all bytes ever sent, including those sent before this call.
void MemoryStream::fail_sends_after(std::size_t bytes, std::string text) {
    send_limit_ = bytes;
    send_error_ = std::move(text);
}

platform::ReceiveResult MemoryStream::receive(std::span<char> buffer) {
    receive_sizes_.push_back(buffer.size());
    if (script_.empty()) return {platform::ReceiveStatus::closed, 0, {}};
    Event& next = script_.front();
    if (next.status != platform::ReceiveStatus::received) {
        // The text is moved out before the pop, which destroys the event that `next` refers to.
        platform::ReceiveResult result{next.status, 0, std::move(next.bytes)};
        script_.pop_front();
        return result;
    }
    // The chunk "hello" read with a two-byte buffer arrives as "he", "ll" and "o".
    const std::size_t size = std::min(buffer.size(), next.bytes.size());
    std::memcpy(buffer.data(), next.bytes.data(), size);
    next.bytes.erase(0, size);
    if (next.bytes.empty()) script_.pop_front();
    return {platform::ReceiveStatus::received, size, {}};
}

Status MemoryStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    receive_timeouts_.push_back(timeout);
    return {};
}

Status MemoryStream::send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) {
    send_time_limits_.push_back(time_limit);
    for (std::string_view piece : pieces) {
        if (send_limit_) {
            // The inner minimum keeps the unsigned subtraction from wrapping when more than the
            // limit has already been sent.
            const std::size_t room = *send_limit_ - std::min(*send_limit_, sent_.size());
            if (piece.size() > room) {
                // With a limit of 10 and 8 bytes sent, a piece of 5 leaves 2 bytes behind and
                // fails. Later pieces then find no room, and any that is not empty fails.
                sent_.append(piece.substr(0, room));
                return fail(send_error_);
            }
        }
        sent_.append(piece);
    }
    return {};
}

}  // namespace corvantile::testkit
