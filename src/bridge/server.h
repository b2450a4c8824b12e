#pragma once
// The loopback server: the bridge thread "corvantile-companion-ws", its accept loop, the life of
// one connection (socket options, handshake, session loop) and the disconnect reset.
//
// The thread never waits on one peer. It runs one non-blocking poll loop over the listener, the
// wake-up signal that the snapshot store and the selection coordinator ring on every change, the
// session, every connection still sending its request head, and every connection draining after a
// close; each has its own deadline. What the session sends is written as far as its socket takes
// it and the rest waits in its outbox, so a silent connection, a hung tab or a hostile page costs
// the others nothing. A bootstrap gets its ticket, a refused handshake its refusal, and a session
// with a valid ticket replaces the running one in the same turn, so the tab the player looks at
// always works. The producers are polled every turn, and at least every 100 ms while nothing
// happens.
//
// Every close the server starts is followed by a short drain of what the peer still sends: closing
// with bytes unread makes the system reset the connection, and a reset throws away the close frame
// or error response before the peer has read it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "bridge/handshake.h"
#include "bridge/protocol.h"
#include "platform/platform.h"
#include "support/result.h"

namespace corvantile::bridge {

inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{250};
inline constexpr std::chrono::milliseconds BIND_RETRY_DELAY{2'000};
inline constexpr std::chrono::milliseconds SESSION_RECEIVE_TIMEOUT{100};
// How long, and how much, the peer may still send after a close the server started.
inline constexpr std::chrono::milliseconds CLOSE_DRAIN_TIME{2'000};
inline constexpr std::chrono::milliseconds BOOTSTRAP_DRAIN_TIME{100};
inline constexpr std::size_t CLOSE_DRAIN_BYTES = 1024 * 1024;
// Connections still sending their request head; at this many the oldest is closed for a newcomer,
// so the loop keeps accepting and the system's queue of waiting connections never fills.
inline constexpr std::size_t MAX_PENDING_HANDSHAKES = 16;
// Connections draining after a close; at this many the oldest is closed at once. Together with the
// limit above this bounds the sockets a flood of connections can hold in the game's process.
inline constexpr std::size_t MAX_DRAINING_CONNECTIONS = 64;
// Connections taken from the system's queue in one turn, so that a flood cannot hold up the session.
inline constexpr std::size_t ACCEPTS_PER_TURN = 64;
inline constexpr std::size_t SESSION_READ_SIZE = 16'384;
// The largest client frame: 14 header bytes and MAX_CLIENT_PAYLOAD. One byte more ends the session.
inline constexpr std::size_t MAX_CLIENT_BUFFER = 131'086;
static_assert(MAX_CLIENT_BUFFER == 14 + MAX_CLIENT_PAYLOAD);

inline constexpr const char* BRIDGE_THREAD_NAME = "corvantile-companion-ws";

// The texts start_bridge_server returns.
// Their parts around the bridge's address (handshake.h), which they quote.
inline constexpr std::string_view ALREADY_RUNNING_AT = "already running at ";
inline constexpr std::string_view BIND = "bind ";
inline constexpr std::string_view FAILED_SUFFIX = " failed: ";
inline constexpr std::string_view PROTOCOL_AND_WEBSOCKET = "protocol=v1; websocket=";
inline constexpr std::string_view FRAME_MAX = "; frame_max=131072";
inline constexpr std::string_view LISTENING_ON = "[corvantile] loopback server listening on ";

// "already running at ws://127.0.0.1:17823/corvantile/v1"
inline constexpr std::string_view ALREADY_RUNNING = joined_text<ALREADY_RUNNING_AT, SESSION_URL>;
// "bind 127.0.0.1:17823 failed: "
inline constexpr std::string_view BIND_FAILED = joined_text<BIND, BRIDGE_ADDRESS, FAILED_SUFFIX>;
inline constexpr std::string_view WORKER_FAILED = "websocket worker failed: ";
// "protocol=v1; websocket=ws://127.0.0.1:17823/corvantile/v1; frame_max=131072"
inline constexpr std::string_view SERVER_STARTED = joined_text<PROTOCOL_AND_WEBSOCKET, SESSION_URL, FRAME_MAX>;

// "[corvantile] loopback server listening on 127.0.0.1:17823"
inline constexpr std::string_view LISTENING = joined_text<LISTENING_ON, BRIDGE_ADDRESS>;
inline constexpr std::string_view ACCEPT_FAILED = "[corvantile] accept failed: ";
inline constexpr std::string_view CONNECTION_ENDED = "[corvantile] connection ended: ";
inline constexpr std::string_view BROWSER_CONNECTED = "[corvantile] browser connected";
inline constexpr std::string_view BROWSER_DISCONNECTED = "[corvantile] browser disconnected";
inline constexpr std::string_view CLIENT_BUFFER_EXCEEDED = "client frame buffer exceeded limit";
// The close reason, and the text the replaced session ends with.
inline constexpr std::string_view REPLACED_BY_NEWER_CONNECTION = "replaced by a newer connection";
// The end of a connection closed to make room under MAX_PENDING_HANDSHAKES.
inline constexpr std::string_view CLOSED_FOR_NEWER_CONNECTIONS =
    "request head not received before newer connections took its place";
// Before the step's own text in the last error when the port could not be bound at start.
inline constexpr std::string_view TRANSPORT_ERROR_PREFIX = "transport: ";

// A port the bridge thread binds itself, again every BIND_RETRY_DELAY until it succeeds; then the
// last error the failed start left is cleared, if it is still the one shown.
struct PortToBind {
    std::uint16_t port;
    std::string last_error;
};

// What the bridge thread listens with: a bound listener, or a port still to bind.
using ListenOn = std::variant<platform::Socket, PortToBind>;

// The work of the bridge thread over the records of one context.
class BridgeServer {
public:
    // Creates the wake-up signal and makes the store and the coordinator ring it on every change.
    static Result<std::unique_ptr<BridgeServer>> create(const BridgeContext& context);

    // The thread's body: listens (binding the port first if it was not bound), logs that it
    // listens, then accepts and serves connections until stop() (which the shipped plug-in never
    // calls). `started` is fulfilled once it listens, or at once when it has a port to bind.
    void run_bridge_thread(ListenOn listen_on, std::promise<void>& started);

    // Ends the current session at its next turn and makes run_bridge_thread return.
    void stop();

private:
    class Loop;

    BridgeServer(const BridgeContext& context, std::shared_ptr<platform::WakeSignal> wake);

    // Binds the port, retrying quietly until it succeeds; nothing once stopped.
    std::optional<platform::Socket> bind_when_free(const PortToBind& port);

    BridgeContext context_;
    std::shared_ptr<platform::WakeSignal> wake_;  // shared with the listeners of the store and coordinator
    std::atomic<bool> stopping_{false};
};

// A started bridge thread. Unless detached, destroying it stops the server and waits for the thread.
class BridgeThread {
public:
    // Starts the thread and returns once it listens (or, with a port still to bind, once it runs);
    // the failure is the platform's text for the thread.
    static Result<BridgeThread> start(BridgeServer& server, ListenOn listen_on);

    BridgeThread(BridgeThread&& other) noexcept = default;
    BridgeThread& operator=(BridgeThread&&) = delete;
    ~BridgeThread();

    void detach() { thread_.detach(); }

private:
    BridgeThread(BridgeServer& server, std::thread thread) : server_(&server), thread_(std::move(thread)) {}

    BridgeServer* server_;
    std::thread thread_;
};

// Start-up's transport step: the process-wide server on 127.0.0.1:17823, started once. Returns
// SERVER_STARTED, ALREADY_RUNNING, or BIND_FAILED or WORKER_FAILED followed by the platform's text.
// When the port is taken (a second copy of the game, the simulator, or connections of a game just
// ended), the thread starts all the same and binds it as soon as it is free; the failure is the
// last error meanwhile. After WORKER_FAILED a later call may try again.
std::string start_bridge_server();

}  // namespace corvantile::bridge
