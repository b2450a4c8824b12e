#pragma once
// The operating system beneath the plug-in: cryptographic randomness, SHA-1, TCP on the IPv4
// loopback interface, error descriptions, thread names, clocks and sleeping.
// Implemented once for Windows (src/platform/windows) and once for POSIX (src/platform/posix).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace corvantile::platform {

// ---- randomness and hashing ------------------------------------------------------------------

// Fills the bytes from the system's preferred cryptographic random generator. The failure text
// names the call and its status code, e.g. "BCryptGenRandom failed: 0xc0000001" on Windows.
Status fill_random_bytes(std::span<std::uint8_t> bytes);

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1 from the system's cryptography library (BCrypt on Windows, libcrypto elsewhere).
Result<Sha1Digest> sha1(std::string_view data);

// ---- errors ----------------------------------------------------------------------------------

// The platform's description of an error code (errno, or a Winsock / Win32 error code), on one line.
std::string error_text(int code);

// A system's message for `code` as one line with the code at its end: "Access is denied. (os error 5)".
// Windows texts follow the system's language and may break inside; every break (CR, LF or a run of
// them) becomes one space, so that a log line or a wire text stays one line.
std::string system_error_line(std::string_view message, int code);

// ---- byte streams ----------------------------------------------------------------------------

enum class ReceiveStatus {
    received,   // size bytes arrived
    closed,     // the peer closed its side (zero bytes)
    timed_out,  // the receive timeout expired, or the call would block or was interrupted
    failed,     // any other error
};

struct ReceiveResult {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t size = 0;
    std::string error;  // the platform's text, for timed_out and failed
};

// What the handshake and the frame writer talk to: a real socket, or an in-memory fake in tests.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Receives at least one and at most buffer.size() bytes (buffer must not be empty), waiting
    // at most the receive timeout.
    virtual ReceiveResult receive(std::span<char> buffer) = 0;
    // How long each later receive may wait (at least a millisecond).
    virtual Status set_receive_timeout(std::chrono::milliseconds timeout) = 0;

    // Sends every byte of the pieces in order, as one contiguous stream, without joining them
    // first, all within the time limit: a peer that reads slowly cannot stretch it. Interrupted
    // sends are retried; the failure is the platform's text, or send_time_limit_passed().
    virtual Status send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) = 0;

    // The same, where the pieces stay valid as long as `owner` lives: a stream that keeps bytes for
    // later may keep them in place instead of copying them.
    virtual Status send_pieces_kept(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit,
                                    std::shared_ptr<const void> owner) {
        (void)owner;
        return send_pieces(pieces, time_limit);
    }

    Status send_all(std::string_view bytes, std::chrono::milliseconds time_limit) {
        return send_pieces(std::span(&bytes, 1), time_limit);
    }
};

// The failure of a send that did not finish within its limit: "send not finished within 9000 ms".
inline std::string send_time_limit_passed(std::chrono::milliseconds time_limit) {
    return "send not finished within " + std::to_string(time_limit.count()) + " ms";
}

// ---- sockets ---------------------------------------------------------------------------------

// A SOCKET on Windows, a file descriptor elsewhere; both use all bits set for "none".
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket NO_SOCKET = ~NativeSocket{0};

// Owns one socket and closes it when destroyed.
class Socket final : public ByteStream {
public:
    Socket() = default;
    explicit Socket(NativeSocket handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() override { close(); }

    bool is_open() const { return handle_ != NO_SOCKET; }
    NativeSocket native() const { return handle_; }
    NativeSocket release() { return std::exchange(handle_, NO_SOCKET); }
    void close();

    ReceiveResult receive(std::span<char> buffer) override;
    Status set_receive_timeout(std::chrono::milliseconds timeout) override;
    Status send_pieces(std::span<const std::string_view> pieces, std::chrono::milliseconds time_limit) override;

    // Sends what the socket takes at once, never waiting: the number of bytes it took from the
    // front of the pieces (0 when its buffer is full). For sockets made non-blocking.
    Result<std::size_t> send_some(std::span<const std::string_view> pieces);

    // Makes receives, sends and accepts return at once instead of waiting; a receive with nothing
    // to read reports timed_out.
    Status set_non_blocking();
    // Stops sending: the peer reads the end of the stream once it has everything sent before.
    Status shutdown_send();
    Status set_no_delay();
    // The port the socket is bound to (useful after listening on port 0).
    Result<std::uint16_t> local_port() const;

private:
    NativeSocket handle_ = NO_SOCKET;
};

// A TCP listener on 127.0.0.1:port (port 0 picks a free one). On Windows the address is bound
// exclusively so that no other process can bind over it. The failure text is the platform's text
// of the step that failed.
Result<Socket> listen_on_loopback(std::uint16_t port, int backlog);
Result<Socket> accept_connection(const Socket& listener);
// The next connection waiting on a non-blocking listener, or a socket that is not open when none
// is waiting.
Result<Socket> accept_waiting_connection(const Socket& listener);
Result<Socket> connect_to_loopback(std::uint16_t port);

// Lets another thread interrupt wait_for_readable at once; notify() may be called from any thread.
class WakeSignal {
public:
    static Result<WakeSignal> create();
    Status notify();
    // Reads away the pending wake-ups, after a poll found the signal's socket readable.
    void consume() const;
    const Socket& socket() const { return socket_; }

private:
    explicit WakeSignal(Socket socket) : socket_(std::move(socket)) {}
    Socket socket_;  // a loopback datagram socket connected to itself
};

// One socket of a poll_sockets call: what to wait for, and what was found.
struct PolledSocket {
    const Socket* socket = nullptr;
    bool want_write = false;  // besides readability (data, a waiting connection, or the peer's end)
    bool readable = false;
    bool writable = false;
};

// Waits until one of the sockets is ready as asked or the timeout expires (then nothing is ready).
// Readable includes the peer's end and errors, so that the next call reports them. Natively poll,
// on Windows WSAPoll.
Status poll_sockets(std::span<PolledSocket> sockets, std::chrono::milliseconds timeout);

struct Readiness {
    bool readable = false;  // the socket has data, or its peer closed it
    bool woken = false;     // notify() was called since the last wait (the wake-up is consumed)
};

// Waits until the socket is readable, the signal is notified, or the timeout expires (all false).
// Without a socket, only the signal or the timeout ends the wait.
Result<Readiness> wait_for_readable(const Socket* socket, const WakeSignal& wake, std::chrono::milliseconds timeout);

inline Result<Readiness> wait_for_readable(const Socket& socket, const WakeSignal& wake,
                                           std::chrono::milliseconds timeout) {
    return wait_for_readable(&socket, wake, timeout);
}

// ---- the debugger ------------------------------------------------------------------------------

// Hands one NUL-terminated line to an attached debugger (OutputDebugStringA on Windows, where a game
// has no stderr); where the system has no such channel this does nothing. Allocates nothing, so it
// serves on the way to a stop.
void write_to_debugger(const char* line) noexcept;

// ---- threads and time ------------------------------------------------------------------------

// Names the calling thread for debuggers. Where the system offers no way to name threads this
// succeeds without effect; natively a name is cut to the 15 bytes the system allows.
Status set_current_thread_name(std::string_view name);

// Time since an arbitrary fixed instant; never goes backwards.
std::chrono::nanoseconds monotonic_now();

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unix_time_ms();

void sleep_for(std::chrono::milliseconds duration);

}  // namespace corvantile::platform
