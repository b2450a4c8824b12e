#pragma once
// An in-memory byte stream: receives follow a script of chunks and events, sends are recorded.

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
    // Adds the bytes one chunk per byte.
    MemoryStream& add_incoming_bytewise(std::string_view bytes);
    MemoryStream& add_timeout(std::string text);
    MemoryStream& add_receive_error(std::string text);

    // Sends fail with `text` once `bytes` bytes have been accepted (the bytes before still count).
    void fail_sends_after(std::size_t bytes, std::string text);

    const std::string& sent() const { return sent_; }
    std::size_t send_calls() const { return send_calls_; }
    // The capacity of every receive call, in order.
    const std::vector<std::size_t>& receive_sizes() const { return receive_sizes_; }

    platform::ReceiveResult receive(std::span<char> buffer) override;
    Status send_pieces(std::span<const std::string_view> pieces) override;

private:
    struct Event {
        platform::ReceiveStatus status;
        std::string bytes;  // the chunk, or the error text
    };
    std::deque<Event> script_;
    std::string sent_;
    std::size_t send_calls_ = 0;
    std::vector<std::size_t> receive_sizes_;
    std::optional<std::size_t> send_limit_;
    std::string send_error_;
};

}  // namespace corvantile::testkit
