#pragma once
// What the bridge writes to one non-blocking connection: every send goes to the socket at once as
// far as the socket takes it, and the rest waits here until the bridge thread's poll finds the
// socket writable again. So a peer that reads slowly, or not at all, holds only its own
// connection, never the thread.
//
// Each send keeps its own time limit, counted from the moment its first byte may go out (at once,
// or when the sends queued before it are out): the same limit a blocking send had. Past it the
// outbox has failed, and so does every later send.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/result.h"

namespace corvantile::bridge {

class Outbox final : public platform::ByteStream {
public:
    // The socket must be non-blocking and outlive the outbox.
    explicit Outbox(platform::Socket& socket) : socket_(&socket) {}

    // The socket's own receive: what has arrived, at once.
    platform::ReceiveResult receive(std::span<char> buffer) override { return socket_->receive(buffer); }
    // Nothing waits on a non-blocking socket; the bridge keeps its deadlines itself.
    Status set_receive_timeout(std::chrono::milliseconds) override { return {}; }

    // Copies what the socket does not take at once.
    Status send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) override;
    // Keeps large pieces in place instead, with `owner` holding them until they are out.
    Status send_pieces_kept(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit,
                            std::shared_ptr<const void> owner) override;

    // Writes what the socket takes now. Fails with the socket's error, or when the send at the
    // front has not gone out within its time limit.
    Status flush();

    bool empty() const { return queued_.empty(); }
    // When the send at the front runs out of time, while something waits.
    std::optional<std::chrono::nanoseconds> deadline() const;
    // Moves to another socket object holding the same connection.
    void rebind(platform::Socket& socket) { socket_ = &socket; }

private:
    struct Queued {
        std::vector<std::string_view> pieces;  // what is left, into `copied` or the owner's bytes
        std::vector<char> copied;  // a vector: its bytes stay in place when it moves
        std::shared_ptr<const void> owner;
        std::chrono::milliseconds time_limit{};
        std::optional<std::chrono::nanoseconds> deadline;  // set once it is at the front
        std::size_t first = 0;                             // pieces before it are out
    };

    Status send(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit,
                std::shared_ptr<const void> owner);
    static void step_over(Queued& queued, std::size_t sent);

    platform::Socket* socket_;
    std::deque<Queued> queued_;
    std::optional<std::string> failure_;
};

}  // namespace corvantile::bridge
