#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace corvantile::platform {
namespace {

constexpr std::string_view WINSOCK_START_FAILED = "WSAStartup failed: ";

SOCKET handle_of(const Socket& socket) { return static_cast<SOCKET>(socket.native()); }

Failure last_error() { return fail(error_text(WSAGetLastError())); }

// Winsock is started once for the process and never cleaned up: the plug-in lives until exit.
Status start_winsock() {
    // A static local is initialised once even when several threads arrive together. The result is
    // kept, so a failed start is reported again to each later caller and not retried.
    static const Status started = []() -> Status {
        WSADATA data;
        // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before
        // Winsock is running.
        if (const int code = WSAStartup(MAKEWORD(2, 2), &data); code != 0) {
            return fail(std::string(WINSOCK_START_FAILED) + error_text(code));
        }
        return {};
    }();
    return started;
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Result<Socket> open_socket(int type, int protocol) {
    if (Status started = start_winsock(); !started) return fail(started.error());
    // Receive and send timeouts only work on overlapped sockets; accepted sockets inherit the flag.
    const SOCKET handle =
        WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return last_error();
    return Socket(static_cast<NativeSocket>(handle));
}

Status set_option(const Socket& socket, int level, int name, const void* value, int size) {
    if (setsockopt(handle_of(socket), level, name, static_cast<const char*>(value), size) != 0) {
        return last_error();
    }
    return {};
}

Status set_timeout(const Socket& socket, int name, std::chrono::milliseconds timeout) {
    // Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval. Zero means
    // waiting without limit, so callers pass at least 1.
    const DWORD value = static_cast<DWORD>(timeout.count());
    return set_option(socket, SOL_SOCKET, name, &value, sizeof value);
}

}  // namespace

void Socket::close() {
    if (is_open()) closesocket(static_cast<SOCKET>(release()));
}

ReceiveResult Socket::receive(std::span<char> buffer) {
    // recv takes an int length, so a larger buffer is filled only up to INT_MAX in one call. An
    // empty buffer must not be passed, since a result of 0 is read as closed.
    const int capacity = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int got = ::recv(handle_of(*this), buffer.data(), capacity, 0);
    if (got > 0) return {ReceiveStatus::received, static_cast<std::size_t>(got), {}};
    if (got == 0) return {ReceiveStatus::closed, 0, {}};
    const int code = WSAGetLastError();
    // With a receive timeout set, a blocking recv ends in WSAETIMEDOUT when nothing arrives. These
    // three codes leave it to the caller to try again; other codes are failures.
    const bool no_data_yet = code == WSAETIMEDOUT || code == WSAEWOULDBLOCK || code == WSAEINTR;
    return {no_data_yet ? ReceiveStatus::timed_out : ReceiveStatus::failed, 0, error_text(code)};
}

// Sends the pieces in order as one gathered write, repeated until everything is out or the limit
// has passed. The limit covers the whole call, not each round, and is checked before the first
// send, so a limit of zero fails unless there is nothing to send.
Status Socket::send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) {
    const std::chrono::nanoseconds deadline = monotonic_now() + time_limit;
    std::vector<WSABUF> remaining;
    remaining.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        // Empty pieces are dropped because the stepping loop below moves only when bytes were
        // sent; an empty last piece would keep the outer loop going until the limit. WSABUF wants
        // a non-const pointer, though sending only reads the data.
        if (!piece.empty()) remaining.push_back({static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())});
    }
    std::size_t first = 0;
    while (first < remaining.size()) {
        // Each call may wait only for what is left of the limit, so partial sends cannot stretch it.
        const std::chrono::nanoseconds left = deadline - monotonic_now();
        if (left <= std::chrono::nanoseconds::zero()) return fail(send_time_limit_passed(time_limit));
        // Rounding up keeps the value above zero: 0.3 ms left becomes 1 ms, where 0 would switch
        // the timeout off.
        if (Status set = set_timeout(*this, SO_SNDTIMEO, std::chrono::ceil<std::chrono::milliseconds>(left)); !set) {
            return set;
        }
        DWORD sent = 0;
        // Without an overlapped structure or completion routine the call blocks, even though the
        // socket was opened as overlapped, and sent holds the count on return.
        if (WSASend(handle_of(*this), remaining.data() + first, static_cast<DWORD>(remaining.size() - first), &sent,
                    0, nullptr, nullptr) != 0) {
            const int code = WSAGetLastError();
            if (code == WSAEINTR) continue;
            if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) return fail(send_time_limit_passed(time_limit));
            return fail(error_text(code));
        }
        // Step over what went out; a partial send leaves the rest of a piece for the next call.
        while (sent > 0) {
            WSABUF& piece = remaining[first];
            // With pieces of 10 and 20 bytes and sent at 15, the first pass takes 10 and moves
            // first on; the second takes 5 and leaves 15 bytes in place.
            const ULONG taken = std::min<ULONG>(sent, piece.len);
            piece.buf += taken;
            piece.len -= taken;
            sent -= taken;
            if (piece.len == 0) ++first;
        }
    }
    return {};
}

Result<std::size_t> Socket::send_some(std::span<const std::string_view> pieces) {
    std::vector<WSABUF> buffers;
    buffers.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        if (!piece.empty()) buffers.push_back({static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())});
    }
    if (buffers.empty()) return std::size_t{0};
    for (;;) {
        DWORD sent = 0;
        if (WSASend(handle_of(*this), buffers.data(), static_cast<DWORD>(buffers.size()), &sent, 0, nullptr, nullptr) ==
            0) {
            return static_cast<std::size_t>(sent);
        }
        const int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (code == WSAEWOULDBLOCK) return std::size_t{0};
        return fail(error_text(code));
    }
}

Status Socket::set_non_blocking() {
    u_long non_blocking = 1;
    if (ioctlsocket(handle_of(*this), FIONBIO, &non_blocking) != 0) return last_error();
    return {};
}

// Ends only the sending direction; data from the peer can still be received.
Status Socket::shutdown_send() {
    if (::shutdown(handle_of(*this), SD_SEND) != 0) return last_error();
    return {};
}

// Turns off Nagle's algorithm, so a small write leaves without waiting for an acknowledgement.
Status Socket::set_no_delay() {
    const BOOL enabled = TRUE;
    return set_option(*this, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
}

Status Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    // Zero would mean no timeout at all.
    return set_timeout(*this, SO_RCVTIMEO, std::max(timeout, std::chrono::milliseconds(1)));
}

// After a bind to port 0 this is the way to learn the port that was chosen. It is converted back
// to host byte order.
Result<std::uint16_t> Socket::local_port() const {
    sockaddr_in address{};
    int size = sizeof address;
    if (getsockname(handle_of(*this), reinterpret_cast<sockaddr*>(&address), &size) != 0) return last_error();
    return ntohs(address.sin_port);
}

Result<Socket> listen_on_loopback(std::uint16_t port, int backlog) {
    Result<Socket> listener = open_socket(SOCK_STREAM, IPPROTO_TCP);
    if (!listener) return listener;
    // No other process may bind the same address over ours and read the browser's traffic.
    const BOOL exclusive = TRUE;
    // The option has to be set before bind, which is when it takes effect.
    if (Status set = set_option(*listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &exclusive, sizeof exclusive); !set) {
        return fail(set.error());
    }
    const sockaddr_in address = loopback_address(port);
    if (::bind(handle_of(*listener), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_error();
    }
    if (::listen(handle_of(*listener), backlog) != 0) return last_error();
    return listener;
}

Result<Socket> accept_connection(const Socket& listener) {
    const SOCKET handle = ::accept(handle_of(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) return last_error();
    return Socket(static_cast<NativeSocket>(handle));
}

Result<Socket> accept_waiting_connection(const Socket& listener) {
    for (;;) {
        // An accepted socket takes over the listener's non-blocking mode.
        const SOCKET handle = ::accept(handle_of(listener), nullptr, nullptr);
        if (handle != INVALID_SOCKET) return Socket(static_cast<NativeSocket>(handle));
        const int code = WSAGetLastError();
        // A connection that was reset while it waited is gone; the next one may be behind it.
        if (code == WSAEINTR || code == WSAECONNRESET) continue;
        if (code == WSAEWOULDBLOCK) return Socket();
        return fail(error_text(code));
    }
}

Result<Socket> connect_to_loopback(std::uint16_t port) {
    Result<Socket> socket = open_socket(SOCK_STREAM, IPPROTO_TCP);
    if (!socket) return socket;
    const sockaddr_in address = loopback_address(port);
    if (::connect(handle_of(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_error();
    }
    return socket;
}

// The socket is bound to a free loopback port and then connected to its own address, so each byte
// sent comes back to it. Being connected, it also ignores datagrams from other addresses.
Result<WakeSignal> WakeSignal::create() {
    Result<Socket> socket = open_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (!socket) return fail(socket.error());
    u_long non_blocking = 1;
    sockaddr_in address = loopback_address(0);
    int size = sizeof address;
    // Non-blocking mode lets the draining loop end and keeps notify() from waiting. getsockname
    // must come between bind and connect, as it replaces port 0 with the real one.
    if (ioctlsocket(handle_of(*socket), FIONBIO, &non_blocking) != 0 ||
        ::bind(handle_of(*socket), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        getsockname(handle_of(*socket), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(handle_of(*socket), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        return last_error();
    }
    return WakeSignal(std::move(*socket));
}

Status WakeSignal::notify() {
    // The value of the byte is never looked at; its arrival alone is the signal.
    const char byte = 1;
    if (::send(handle_of(socket_), &byte, 1, 0) == 1) return {};
    if (WSAGetLastError() == WSAEWOULDBLOCK) return {};  // a wake-up is already pending
    return last_error();
}

void WakeSignal::consume() const {
    char drained[64];
    while (::recv(handle_of(socket_), drained, sizeof drained, 0) > 0) {
    }
}

Status poll_sockets(std::span<PolledSocket> sockets, std::chrono::milliseconds timeout) {
    // A plain local, as on the POSIX side: one small allocation a turn is nothing beside the system
    // call.
    std::vector<WSAPOLLFD> watched;
    watched.reserve(sockets.size());
    for (const PolledSocket& polled : sockets) {
        const SHORT events = static_cast<SHORT>(POLLRDNORM | (polled.want_write ? POLLWRNORM : 0));
        watched.push_back({handle_of(*polled.socket), events, 0});
    }
    for (PolledSocket& polled : sockets) polled.readable = polled.writable = false;
    const int ready = WSAPoll(watched.data(), static_cast<ULONG>(watched.size()),
                              static_cast<INT>(std::min<std::int64_t>(timeout.count(), INT_MAX)));
    if (ready == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEINTR) return {};
        return last_error();
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const SHORT found = watched[i].revents;
        sockets[i].readable = (found & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        sockets[i].writable = sockets[i].want_write && (found & (POLLWRNORM | POLLHUP | POLLERR)) != 0;
    }
    return {};
}

}  // namespace corvantile::platform
