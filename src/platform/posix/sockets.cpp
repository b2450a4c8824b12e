#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace corvantile::platform {
namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

Failure last_error() { return fail(error_text(errno)); }

// Port and address are stored in network byte order. Port 0 makes bind pick a free port.
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Result<Socket> open_socket(int type) {
    // Close-on-exec is set in the same call that creates the descriptor, so a program started by
    // another thread in between cannot inherit it. The type may carry further flags, such as
    // SOCK_NONBLOCK.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return Socket(static_cast<NativeSocket>(fd));
}

Status set_option(const Socket& socket, int level, int name, const void* value, socklen_t size) {
    if (setsockopt(fd_of(socket), level, name, value, size) != 0) return last_error();
    return {};
}

// Rounded up, so that a wait never ends before the time it was given.
int wait_milliseconds(std::chrono::nanoseconds wait) {
    // 1.2 ms becomes 2 ms. A negative wait becomes 0, because poll takes a negative timeout as
    // waiting without end, and a very long one is capped at INT_MAX.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, INT_MAX));
}

Status set_timeout(const Socket& socket, int name, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The microseconds field has to stay below one million, hence the split: 1500 ms gives 1 s and
    // 500,000 us.
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000) * 1000;
    return set_option(socket, SOL_SOCKET, name, &value, sizeof value);
}

}  // namespace

void Socket::close() {
    if (is_open()) ::close(static_cast<int>(release()));
}

// The buffer must not be empty: recv would then return 0, which is read here as the peer having
// closed its side.
ReceiveResult Socket::receive(std::span<char> buffer) {
    const ssize_t got = ::recv(fd_of(*this), buffer.data(), buffer.size(), 0);
    if (got > 0) return {ReceiveStatus::received, static_cast<std::size_t>(got), {}};
    if (got == 0) return {ReceiveStatus::closed, 0, {}};
    // errno is copied first because later calls may overwrite it. An interrupting signal counts as
    // a timeout, so the caller can simply try again.
    const int code = errno;
    const bool no_data_yet = code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
    return {no_data_yet ? ReceiveStatus::timed_out : ReceiveStatus::failed, 0, error_text(code)};
}

// Gathers the pieces into as few sendmsg calls as possible. With pieces of 10 and 20 bytes and 15
// bytes sent, the first entry is finished and the second moves on by 5, leaving 15 for the next
// round.
Status Socket::send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) {
    const std::chrono::nanoseconds deadline = monotonic_now() + time_limit;
    std::vector<iovec> remaining;
    remaining.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        // An empty piece at the end would make sendmsg return 0 each time, and the loop would
        // never get past it. The const_cast only satisfies iovec; sendmsg reads the data.
        if (!piece.empty()) remaining.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < remaining.size()) {
        msghdr message{};
        message.msg_iov = remaining.data() + first;
        // The kernel refuses more than IOV_MAX entries in one call; the rest go out in later
        // rounds.
        message.msg_iovlen = std::min<std::size_t>(remaining.size() - first, IOV_MAX);
        // Never blocks: the wait for room is the poll below, bounded by what is left of the limit.
        ssize_t sent = ::sendmsg(fd_of(*this), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
            // The clock matters only once the kernel has no room, so even a limit of zero sends
            // what fits at once.
            const std::chrono::nanoseconds left = deadline - monotonic_now();
            if (left <= std::chrono::nanoseconds::zero()) return fail(send_time_limit_passed(time_limit));
            pollfd writable{fd_of(*this), POLLOUT, 0};
            // The outcome of the poll needs no look: room, an error on the socket or a passed
            // limit all show up at the next sendmsg.
            if (::poll(&writable, 1, wait_milliseconds(left)) < 0 && errno != EINTR) return last_error();
            continue;
        }
        // Step over what went out; a partial send leaves the rest of a piece for the next call.
        while (sent > 0) {
            iovec& piece = remaining[first];
            const std::size_t taken = std::min(static_cast<std::size_t>(sent), piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            sent -= static_cast<ssize_t>(taken);
            if (piece.iov_len == 0) ++first;
        }
    }
    return {};
}

Result<std::size_t> Socket::send_some(std::span<const std::string_view> pieces) {
    std::vector<iovec> buffers;
    buffers.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    for (std::string_view piece : pieces) {
        if (buffers.size() == IOV_MAX) break;
        if (!piece.empty()) buffers.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (buffers.empty()) return std::size_t{0};
    msghdr message{};
    message.msg_iov = buffers.data();
    message.msg_iovlen = buffers.size();
    for (;;) {
        const ssize_t sent = ::sendmsg(fd_of(*this), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return last_error();
    }
}

Status Socket::set_non_blocking() {
    const int flags = ::fcntl(fd_of(*this), F_GETFL);
    if (flags < 0 || ::fcntl(fd_of(*this), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

// Closes only the sending half: the peer sees the end of the stream, while receive() can still
// read what it sends.
Status Socket::shutdown_send() {
    if (::shutdown(fd_of(*this), SHUT_WR) != 0) return last_error();
    return {};
}

// Turns off Nagle's algorithm, so small writes do not wait for earlier data to be acknowledged.
Status Socket::set_no_delay() {
    const int enabled = 1;
    return set_option(*this, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
}

Status Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    // Zero would mean no timeout at all.
    return set_timeout(*this, SO_RCVTIMEO, std::max(timeout, std::chrono::milliseconds(1)));
}

// Tells which port the kernel chose after a bind to port 0.
Result<std::uint16_t> Socket::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_of(*this), reinterpret_cast<sockaddr*>(&address), &size) != 0) return last_error();
    return ntohs(address.sin_port);
}

Result<Socket> listen_on_loopback(std::uint16_t port, int backlog) {
    Result<Socket> listener = open_socket(SOCK_STREAM);
    if (!listener) return listener;
    // Lets a restarted process bind while connections of the last one linger in TIME_WAIT; a second
    // live listener on the port is still refused.
    const int enabled = 1;
    if (Status reuse = set_option(*listener, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled); !reuse) {
        return fail(reuse.error());
    }
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd_of(*listener), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_error();
    }
    if (::listen(fd_of(*listener), backlog) != 0) return last_error();
    return listener;
}

Result<Socket> accept_connection(const Socket& listener) {
    for (;;) {
        // Accepted descriptors do not inherit close-on-exec from the listener on Linux, so it is
        // asked for again.
        const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(static_cast<NativeSocket>(fd));
        if (errno != EINTR) return last_error();
    }
}

Result<Socket> accept_waiting_connection(const Socket& listener) {
    for (;;) {
        const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(static_cast<NativeSocket>(fd));
        // A connection that was reset while it waited is gone; the next one may be behind it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Socket();
        return last_error();
    }
}

Result<Socket> connect_to_loopback(std::uint16_t port) {
    Result<Socket> socket = open_socket(SOCK_STREAM);
    if (!socket) return socket;
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd_of(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_error();
    }
    return socket;
}

// Builds a UDP socket connected to itself, so that what notify() sends arrives on the same socket.
// It must not block, or the draining loop in wait_for_readable would hang once the queue is empty.
Result<WakeSignal> WakeSignal::create() {
    Result<Socket> socket = open_socket(SOCK_DGRAM | SOCK_NONBLOCK);
    if (!socket) return fail(socket.error());
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    // The order matters: bind picks the port, getsockname writes it into address, and connect then
    // needs it as the target.
    if (::bind(fd_of(*socket), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        getsockname(fd_of(*socket), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(fd_of(*socket), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        return last_error();
    }
    return WakeSignal(std::move(*socket));
}

Status WakeSignal::notify() {
    const char byte = 1;
    if (::send(fd_of(socket_), &byte, 1, MSG_NOSIGNAL) == 1) return {};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};  // a wake-up is already pending
    return last_error();
}

void WakeSignal::consume() const {
    char drained[64];
    while (::recv(fd_of(socket_), drained, sizeof drained, 0) > 0) {
    }
}

Status poll_sockets(std::span<PolledSocket> sockets, std::chrono::milliseconds timeout) {
    // A plain local rather than a thread_local buffer: the leak checker misreads the dynamic
    // thread-local block of a library loaded with dlopen (as the tests load this one) and crashes;
    // one small allocation a turn is nothing beside the system call.
    std::vector<pollfd> watched;
    watched.reserve(sockets.size());
    for (const PolledSocket& polled : sockets) {
        const short events = static_cast<short>(POLLIN | (polled.want_write ? POLLOUT : 0));
        watched.push_back({fd_of(*polled.socket), events, 0});
    }
    for (PolledSocket& polled : sockets) polled.readable = polled.writable = false;
    const int ready = ::poll(watched.data(), watched.size(), wait_milliseconds(timeout));
    if (ready < 0) {
        if (errno == EINTR) return {};
        return last_error();
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const short found = watched[i].revents;
        sockets[i].readable = (found & (POLLIN | POLLHUP | POLLERR)) != 0;
        sockets[i].writable = sockets[i].want_write && (found & (POLLOUT | POLLHUP | POLLERR)) != 0;
    }
    return {};
}

}  // namespace corvantile::platform
