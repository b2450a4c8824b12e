#include "bridge/server.h"

#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "bridge/frame_codec.h"
#include "bridge/handshake.h"
#include "host/host_api.h"
#include "host/process_flags.h"

namespace corvantile::bridge {
namespace {

// Only a connection or a wake-up ends the wait of the accept loop; the time-out merely bounds it.
constexpr std::chrono::milliseconds ACCEPT_WAIT{60'000};

// How long a paired browser may take to answer the close frame and end its side of the connection.
constexpr std::chrono::milliseconds BOOTSTRAP_DRAIN_TIME{100};

std::string connection_ended(std::string_view text) { return std::string(CONNECTION_ENDED) + std::string(text); }

// Steps 1 and 2 of a session: hello, then the forced first sends.
Status send_first_messages(BridgeSession& session) {
    if (Status sent = send_hello(session, HELLO_TYPE); !sent) return sent;
    if (Status sent = send_snapshot_if_changed(session, true); !sent) return sent;
    selection::SelectionCoordinator& coordinator = session.context.coordinator;
    if (Status sent = coordinator.send_observed_if_changed(session.send_envelope, session.last_observed_marker, true);
        !sent) {
        return sent;
    }
    return coordinator.send_screen_if_changed(session.send_envelope, session.last_screen_state, true);
}

// Step 3: whatever changed since the last send on this connection.
Status poll_producers(BridgeSession& session) {
    selection::SelectionCoordinator& coordinator = session.context.coordinator;
    if (Status sent = coordinator.send_screen_if_changed(session.send_envelope, session.last_screen_state, false);
        !sent) {
        return sent;
    }
    if (Status sent = send_snapshot_if_changed(session, false); !sent) return sent;
    if (Status sent = coordinator.send_observed_if_changed(session.send_envelope, session.last_observed_marker, false);
        !sent) {
        return sent;
    }
    return coordinator.flush_selection_status(session.send_envelope);
}

// The browser answers the bootstrap's close frame with its own. Closing while that is unread makes
// the system reset the connection, and a reset can throw the ticket away before the page has read
// it. So stop sending, let the browser's close frame and the end of its stream arrive, then close.
void finish_bootstrap(platform::Socket& socket) {
    if (!socket.shutdown_send() || !socket.set_receive_timeout(BOOTSTRAP_DRAIN_TIME)) return;
    const auto deadline = platform::monotonic_now() + BOOTSTRAP_DRAIN_TIME;
    char drained[512];
    while (platform::monotonic_now() < deadline &&
           socket.receive(drained).status == platform::ReceiveStatus::received) {
    }
}

Status configure_accepted_socket(platform::Socket& socket) {
    if (Status set = socket.set_no_delay(); !set) return set;
    if (Status set = socket.set_receive_timeout(HANDSHAKE_RECEIVE_TIMEOUT); !set) return set;
    return socket.set_send_timeout(SEND_TIMEOUT);
}

}  // namespace

// ---- BridgeServer ------------------------------------------------------------------------------

Result<std::unique_ptr<BridgeServer>> BridgeServer::create(const BridgeContext& context) {
    Result<platform::WakeSignal> signal = platform::WakeSignal::create();
    if (!signal) return fail(signal.error());
    auto wake = std::make_shared<platform::WakeSignal>(std::move(*signal));
    // A failed wake-up only delays the change until the next poll.
    context.store.set_change_listener([wake] { (void)wake->notify(); });
    context.coordinator.set_change_listener([wake] { (void)wake->notify(); });
    return std::unique_ptr<BridgeServer>(new BridgeServer(context, std::move(wake)));
}

BridgeServer::BridgeServer(const BridgeContext& context, std::shared_ptr<platform::WakeSignal> wake)
    : context_(context), wake_(std::move(wake)) {}

void BridgeServer::stop() {
    stopping_.store(true, std::memory_order_relaxed);
    (void)wake_->notify();
}

void BridgeServer::run_bridge_thread(platform::Socket listener, std::promise<void>& listening) {
    host::log_line(LISTENING);
    listening.set_value();
    while (!stopping_.load(std::memory_order_relaxed)) {
        const Result<platform::Readiness> ready = platform::wait_for_readable(listener, *wake_, ACCEPT_WAIT);
        if (ready && !ready->readable) continue;
        Result<platform::Socket> accepted = ready ? platform::accept_connection(listener) : fail(ready.error());
        if (!accepted) {
            host::log_line(std::string(ACCEPT_FAILED) + accepted.error());
            platform::sleep_for(ACCEPT_RETRY_DELAY);
            continue;
        }
        serve_connection(std::move(*accepted));
    }
}

void BridgeServer::serve_connection(platform::Socket socket) {
    std::optional<std::string> end_text;
    try {
        end_text = handle_connection(socket);
    } catch (const std::exception& error) {
        end_text = error.what();
    }
    socket.close();
    if (end_text) host::log_line(connection_ended(*end_text));
}

std::optional<std::string> BridgeServer::handle_connection(platform::Socket& socket) {
    if (Status configured = configure_accepted_socket(socket); !configured) return configured.error();

    HandshakeOutcome outcome = perform_handshake(socket, context_.tickets);
    switch (outcome.end) {
        case HandshakeEnd::rejected:
        case HandshakeEnd::failed:
            return std::move(outcome.end_text);
        case HandshakeEnd::bootstrap_finished:
            finish_bootstrap(socket);
            return std::nullopt;
        case HandshakeEnd::session_admitted:
            break;
    }

    if (Status set = socket.set_receive_timeout(SESSION_RECEIVE_TIMEOUT); !set) return set.error();
    host::write_flag(context_.flags.browser_connected, true);
    host::log_line(BROWSER_CONNECTED);
    BridgeSession session(socket, context_);
    std::optional<std::string> ended;
    try {
        ended = run_session(session, socket);
    } catch (const std::exception& error) {
        ended = error.what();
    }
    reset_bridge_session();
    return ended;
}

std::optional<std::string> BridgeServer::run_session(BridgeSession& session, platform::Socket& socket) {
    if (Status sent = send_first_messages(session); !sent) return sent.error();
    std::string& buffer = session.receive_buffer;
    for (;;) {
        if (Status polled = poll_producers(session); !polled) return polled.error();

        // Every frame already buffered is handled before the producers are polled again.
        for (;;) {
            DecodeResult decoded = decode_client_frame(buffer);
            if (Frame* frame = std::get_if<Frame>(&decoded)) {
                buffer.erase(0, frame->consumed);
                const Result<Dispatch> dispatched = dispatch_frame(session, *frame);
                if (!dispatched) return dispatched.error();
                if (*dispatched == Dispatch::stop_session) return std::nullopt;
                continue;
            }
            if (const ProtocolError* error = std::get_if<ProtocolError>(&decoded)) {
                (void)write_close(socket, error->close_code, error->reason);
                return std::string(error->reason);
            }
            break;
        }

        if (stopping_.load(std::memory_order_relaxed)) return std::nullopt;
        const Result<platform::Readiness> ready = platform::wait_for_readable(socket, *wake_, SESSION_RECEIVE_TIMEOUT);
        if (!ready) return ready.error();
        if (!ready->readable) continue;

        const std::size_t held = buffer.size();
        buffer.resize(held + SESSION_READ_SIZE);
        const platform::ReceiveResult got = socket.receive(std::span(buffer.data() + held, SESSION_READ_SIZE));
        buffer.resize(held + (got.status == platform::ReceiveStatus::received ? got.size : 0));
        switch (got.status) {
            case platform::ReceiveStatus::timed_out:
                continue;
            case platform::ReceiveStatus::failed:
                return got.error;
            case platform::ReceiveStatus::closed:
                return std::nullopt;
            case platform::ReceiveStatus::received:
                break;
        }
        if (buffer.size() > MAX_CLIENT_BUFFER) {
            (void)write_close(socket, CLOSE_TOO_LARGE, FRAME_TOO_LARGE);
            return std::string(CLIENT_BUFFER_EXCEEDED);
        }
    }
}

void BridgeServer::reset_bridge_session() {
    std::lock_guard gate(context_.gate);
    context_.coordinator.reset_selection();
    host::write_flag(context_.flags.browser_connected, false);
    host::log_line(BROWSER_DISCONNECTED);
}

// ---- BridgeThread ------------------------------------------------------------------------------

Result<BridgeThread> BridgeThread::start(BridgeServer& server, platform::Socket listener) {
    // Not std::latch: the mingw-w64 standard library's latch can miss its wake-up and wait forever.
    std::promise<void> listening;
    std::future<void> listened = listening.get_future();
    try {
        std::thread thread([&server, listening = std::move(listening), listener = std::move(listener)]() mutable {
            try {
                // A name only helps a debugger: a thread that cannot take it still serves.
                try {
                    (void)platform::set_current_thread_name(BRIDGE_THREAD_NAME);
                } catch (...) {
                }
                server.run_bridge_thread(std::move(listener), listening);
            } catch (...) {
                // Nothing may escape into the game's process; the server is gone from here on, and
                // the start must not wait for it.
                try {
                    listening.set_value();
                } catch (...) {
                }
            }
        });
        listened.wait();
        return BridgeThread(server, std::move(thread));
    } catch (const std::system_error& error) {
        return fail(error.code().message());
    }
}

BridgeThread::~BridgeThread() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

// ---- the process-wide server -------------------------------------------------------------------

std::string start_bridge_server() {
    static std::atomic<bool> server_started{false};
    if (server_started.exchange(true)) return std::string(ALREADY_RUNNING);

    Result<platform::Socket> listener = platform::listen_on_loopback(BRIDGE_PORT, LISTEN_BACKLOG);
    if (!listener) {
        server_started.store(false);
        return std::string(BIND_FAILED) + listener.error();
    }
    static const BridgeContext context{store::snapshot_store(), selection::selection_coordinator(),
                                       host::process_flags(), session_gate(), pair_ticket_store()};
    Result<std::unique_ptr<BridgeServer>> server = BridgeServer::create(context);
    if (!server) {
        server_started.store(false);
        return std::string(WORKER_FAILED) + server.error();
    }
    Result<BridgeThread> thread = BridgeThread::start(**server, std::move(*listener));
    if (!thread) {
        server_started.store(false);
        return std::string(WORKER_FAILED) + thread.error();
    }
    thread->detach();
    (void)server->release();  // the detached thread uses it until the process ends
    return std::string(SERVER_STARTED);
}

}  // namespace corvantile::bridge
