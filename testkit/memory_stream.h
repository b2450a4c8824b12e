#pragma once
// An in-memory byte stream: receives follow a script of chunks and events, sends are recorded.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace corvantile::testkit {

class MemoryStream final : public platform::ByteStream {
public:
    // Each chunk is handed out by receives of at most the requested size, never joined with the
    // next chunk. Once the script is used up every receive reports a close.
    MemoryStream& add_incoming(std::string bytes);
    MemoryStream& add_timeout(std::string text);
    MemoryStream& add_receive_error(std::string text);

    // Sends fail with `text` once `bytes` bytes have been accepted (the bytes before still count).
    void fail_sends_after(std::size_t bytes, std::string text);

    const std::string& sent() const { return sent_; }
    // The capacity of every receive call, in order.
    const std::vector<std::size_t>& receive_sizes() const { return receive_sizes_; }
    // Every receive timeout set, in order, and the time limit of every send.
    const std::vector<std::chrono::milliseconds>& receive_timeouts() const { return receive_timeouts_; }
    const std::vector<std::chrono::milliseconds>& send_time_limits() const { return send_time_limits_; }

    platform::ReceiveResult receive(std::span<char> buffer) override;
    // Receives follow the script, whatever the timeout; it is only recorded.
    Status set_receive_timeout(std::chrono::milliseconds timeout) override;
    Status send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) override;

private:
    struct Event {
        platform::ReceiveStatus status;
        std::string bytes;  // the chunk, or the error text
    };
    std::deque<Event> script_;
    std::string sent_;
    std::vector<std::size_t> receive_sizes_;
    std::vector<std::chrono::milliseconds> receive_timeouts_;
    std::vector<std::chrono::milliseconds> send_time_limits_;
    std::optional<std::size_t> send_limit_;
    std::string send_error_;
};

}  // namespace corvantile::testkit
