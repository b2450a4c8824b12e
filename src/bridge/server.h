#pragma once
// The loopback server: the bridge thread "corvantile-companion-ws", its accept loop, the life of
// one connection (socket options, handshake, session loop) and the disconnect reset.
//
// One connection is served at a time; a second browser, or a bootstrap request made while a session
// is open, waits in the listen backlog. The session loop waits on the socket and on a wake-up signal
// that the snapshot store and the selection coordinator ring on every change, so changes reach the
// browser at once; the 100 ms receive timeout stays as the fallback, which keeps the producers
// polled at least ten times a second while the browser is silent.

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

#include "bridge/protocol.h"
#include "platform/platform.h"
#include "support/result.h"

namespace corvantile::bridge {

inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{250};
inline constexpr std::chrono::milliseconds HANDSHAKE_RECEIVE_TIMEOUT{2'000};
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{5'000};
inline constexpr std::chrono::milliseconds SESSION_RECEIVE_TIMEOUT{100};
inline constexpr std::size_t SESSION_READ_SIZE = 16'384;
// The largest client frame: 14 header bytes and MAX_CLIENT_PAYLOAD. One byte more ends the session.
inline constexpr std::size_t MAX_CLIENT_BUFFER = 131'086;
static_assert(MAX_CLIENT_BUFFER == 14 + MAX_CLIENT_PAYLOAD);

inline constexpr const char* BRIDGE_THREAD_NAME = "corvantile-companion-ws";

// The texts start_bridge_server returns.
inline constexpr std::string_view ALREADY_RUNNING = "already running at ws://127.0.0.1:17823/corvantile/v1";
inline constexpr std::string_view BIND_FAILED = "bind 127.0.0.1:17823 failed: ";
inline constexpr std::string_view WORKER_FAILED = "websocket worker failed: ";
inline constexpr std::string_view SERVER_STARTED =
    "protocol=v1; websocket=ws://127.0.0.1:17823/corvantile/v1; frame_max=131072";

inline constexpr std::string_view LISTENING = "[corvantile] loopback server listening on 127.0.0.1:17823";
inline constexpr std::string_view ACCEPT_FAILED = "[corvantile] accept failed: ";
inline constexpr std::string_view CONNECTION_ENDED = "[corvantile] connection ended: ";
inline constexpr std::string_view BROWSER_CONNECTED = "[corvantile] browser connected";
inline constexpr std::string_view BROWSER_DISCONNECTED = "[corvantile] browser disconnected";
inline constexpr std::string_view CLIENT_BUFFER_EXCEEDED = "client frame buffer exceeded limit";

// The work of the bridge thread over the records of one context.
class BridgeServer {
public:
    // Creates the wake-up signal and makes the store and the coordinator ring it on every change.
    static Result<std::unique_ptr<BridgeServer>> create(const BridgeContext& context);

    // The thread's body: logs that it listens, fulfils `listening`, then accepts and serves one
    // connection after another until stop() (which the shipped plug-in never calls).
    void run_bridge_thread(platform::Socket listener, std::promise<void>& listening);

    // Ends the current session at its next turn and makes run_bridge_thread return.
    void stop();

private:
    BridgeServer(const BridgeContext& context, std::shared_ptr<platform::WakeSignal> wake);

    void serve_connection(platform::Socket socket);
    // The text the connection ends with, if any.
    std::optional<std::string> handle_connection(platform::Socket& socket);
    std::optional<std::string> run_session(BridgeSession& session, platform::Socket& socket);
    // After every upgraded session, however it ended.
    void reset_bridge_session();

    BridgeContext context_;
    std::shared_ptr<platform::WakeSignal> wake_;  // shared with the listeners of the store and coordinator
    std::atomic<bool> stopping_{false};
};

// A started bridge thread. Unless detached, destroying it stops the server and waits for the thread.
class BridgeThread {
public:
    // Starts the thread with the listener and returns once it listens; the failure is the
    // platform's text for the thread.
    static Result<BridgeThread> start(BridgeServer& server, platform::Socket listener);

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
// SERVER_STARTED, ALREADY_RUNNING, or BIND_FAILED or WORKER_FAILED followed by the platform's text;
// after a failure a later call may try again.
std::string start_bridge_server();

}  // namespace corvantile::bridge
