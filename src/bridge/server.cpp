#include "bridge/server.h"

#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "bridge/frame_codec.h"
#include "bridge/handshake.h"
#include "host/host_api.h"
#include "host/process_flags.h"
#include "host/status_record.h"

namespace corvantile::bridge {
namespace {

// Only a connection or a wake-up ends the wait of the accept loop; the time-out merely bounds it.
constexpr std::chrono::milliseconds ACCEPT_WAIT{60'000};

std::string connection_ended(std::string_view text) { return std::string(CONNECTION_ENDED) + std::string(text); }

// The opening of a session: hello, then the forced first sends.
Status send_first_messages(BridgeSession& session) {
    if (Status sent = send_hello(session, HELLO_TYPE); !sent) return sent;
    if (Status sent = send_snapshot_if_changed(session, true); !sent) return sent;
    if (Status sent = send_observed_if_changed(session, true); !sent) return sent;
    return send_screen_if_changed(session, true);
}

// Each turn of a session: whatever changed since the last send on this connection.
Status poll_producers(BridgeSession& session) {
    if (Status sent = send_screen_if_changed(session, false); !sent) return sent;
    if (Status sent = send_snapshot_if_changed(session, false); !sent) return sent;
    if (Status sent = send_observed_if_changed(session, false); !sent) return sent;
    return send_selection_status(session);
}

// After the server's close frame or error response: stop sending, read and drop what the peer
// still sends (the rest of a refused message, its own close frame) until it ends its side, the time
// is up or the bytes run over, then close. Closing with bytes unread would reset the connection,
// and a reset can throw our answer away before the peer has read it.
void drain_then_close(platform::Socket& socket, std::chrono::milliseconds time_limit) {
    if (socket.shutdown_send()) {
        const std::chrono::nanoseconds deadline = platform::monotonic_now() + time_limit;
        char drained[SESSION_READ_SIZE];
        for (std::size_t total = 0; total < CLOSE_DRAIN_BYTES;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::monotonic_now());
            if (left <= std::chrono::milliseconds::zero() || !socket.set_receive_timeout(left)) break;
            const platform::ReceiveResult got = socket.receive(drained);
            if (got.status != platform::ReceiveStatus::received) break;
            total += got.size;
        }
    }
    socket.close();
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

void BridgeServer::run_bridge_thread(ListenOn listen_on, std::promise<void>& started) {
    platform::Socket listener;
    if (platform::Socket* bound = std::get_if<platform::Socket>(&listen_on)) {
        listener = std::move(*bound);
        host::log_line(LISTENING);
        started.set_value();
    } else {
        started.set_value();
        const PortToBind& port = std::get<PortToBind>(listen_on);
        std::optional<platform::Socket> bound_later = bind_when_free(port);
        if (!bound_later) return;
        listener = std::move(*bound_later);
        host::log_line(LISTENING);
        host::status_record().clear_last_error_if(port.last_error);
    }

    std::optional<platform::Socket> admitted;
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (admitted) {
            platform::Socket session = std::move(*admitted);
            admitted = serve_session(std::move(session), listener);
            continue;
        }
        const Result<platform::Readiness> ready = platform::wait_for_readable(listener, *wake_, ACCEPT_WAIT);
        if (!ready) {
            host::log_line(std::string(ACCEPT_FAILED) + ready.error());
            platform::sleep_for(ACCEPT_RETRY_DELAY);
            continue;
        }
        if (ready->readable) admitted = accept_and_answer(listener);
    }
}

std::optional<platform::Socket> BridgeServer::bind_when_free(const PortToBind& port) {
    for (;;) {
        // Waiting on the wake-up signal lets stop() end the wait at once; the store's and the
        // coordinator's wake-ups only shorten one wait each.
        const std::chrono::nanoseconds retry_at = platform::monotonic_now() + BIND_RETRY_DELAY;
        for (auto left = BIND_RETRY_DELAY; left > std::chrono::milliseconds::zero();
             left = std::chrono::ceil<std::chrono::milliseconds>(retry_at - platform::monotonic_now())) {
            (void)platform::wait_for_readable(nullptr, nullptr, *wake_, left);
            if (stopping_.load(std::memory_order_relaxed)) return std::nullopt;
        }
        Result<platform::Socket> listener = platform::listen_on_loopback(port.port, LISTEN_BACKLOG);
        if (listener) return std::move(*listener);
    }
}

std::optional<platform::Socket> BridgeServer::accept_and_answer(const platform::Socket& listener) {
    Result<platform::Socket> accepted = platform::accept_connection(listener);
    if (!accepted) {
        host::log_line(std::string(ACCEPT_FAILED) + accepted.error());
        platform::sleep_for(ACCEPT_RETRY_DELAY);
        return std::nullopt;
    }
    return answer_connection(std::move(*accepted));
}

std::optional<platform::Socket> BridgeServer::answer_connection(platform::Socket socket) {
    std::optional<std::string> end_text;
    try {
        // The head reader sets its own receive timeouts, and every send brings its own limit.
        if (Status configured = socket.set_no_delay(); !configured) {
            end_text = configured.error();
        } else {
            HandshakeOutcome outcome = perform_handshake(socket, context_.tickets);
            switch (outcome.end) {
                case HandshakeEnd::session_admitted:
                    return socket;
                case HandshakeEnd::bootstrap_finished:
                    // The browser answers the close frame with its own; a reset could lose the ticket.
                    drain_then_close(socket, BOOTSTRAP_DRAIN_TIME);
                    break;
                case HandshakeEnd::rejected:
                    drain_then_close(socket, CLOSE_DRAIN_TIME);
                    end_text = std::move(outcome.end_text);
                    break;
                case HandshakeEnd::failed:
                    end_text = std::move(outcome.end_text);
                    break;
            }
        }
    } catch (const std::exception& error) {
        end_text = error.what();
    }
    socket.close();
    if (end_text) host::log_line(connection_ended(*end_text));
    return std::nullopt;
}

std::optional<platform::Socket> BridgeServer::serve_session(platform::Socket socket, const platform::Socket& listener) {
    if (Status set = socket.set_receive_timeout(SESSION_RECEIVE_TIMEOUT); !set) {
        socket.close();
        host::log_line(connection_ended(set.error()));
        return std::nullopt;
    }
    host::write_flag(context_.flags.browser_connected, true);
    host::log_line(BROWSER_CONNECTED);
    SessionEnd end;
    try {
        BridgeSession session(socket, context_);
        end = run_session(session, socket, listener);
    } catch (const std::exception& error) {
        end.text = error.what();
    }
    reset_bridge_session();
    if (end.close_sent) {
        drain_then_close(socket, CLOSE_DRAIN_TIME);
    } else {
        socket.close();
    }
    if (end.text) host::log_line(connection_ended(*end.text));
    return std::move(end.replaced_by);
}

BridgeServer::SessionEnd BridgeServer::run_session(BridgeSession& session, platform::Socket& socket,
                                                   const platform::Socket& listener) {
    if (Status sent = send_first_messages(session); !sent) return {sent.error()};
    std::string& buffer = session.receive_buffer;
    for (;;) {
        if (Status polled = poll_producers(session); !polled) return {polled.error()};

        // Every frame already buffered is handled before the producers are polled again.
        for (;;) {
            DecodeResult decoded = decode_client_frame(buffer);
            if (Frame* frame = std::get_if<Frame>(&decoded)) {
                buffer.erase(0, frame->consumed);
                const Result<Dispatch> dispatched = dispatch_frame(session, *frame);
                if (!dispatched) return {dispatched.error()};
                // Only a close frame stops a session, and it has been answered with one.
                if (*dispatched == Dispatch::stop_session) return {std::nullopt, true};
                continue;
            }
            if (const ProtocolError* error = std::get_if<ProtocolError>(&decoded)) {
                (void)write_close(socket, error->close_code, error->reason);
                return {std::string(error->reason), true};
            }
            break;
        }

        if (stopping_.load(std::memory_order_relaxed)) return {};
        const Result<platform::Readiness> ready =
            platform::wait_for_readable(&socket, &listener, *wake_, SESSION_RECEIVE_TIMEOUT);
        if (!ready) return {ready.error()};
        if (ready->second_readable) {
            if (std::optional<platform::Socket> newcomer = accept_and_answer(listener)) {
                (void)write_close(socket, CLOSE_REPLACED, REPLACED_BY_NEWER_CONNECTION);
                return {std::string(REPLACED_BY_NEWER_CONNECTION), true, std::move(newcomer)};
            }
        }
        if (!ready->readable) continue;

        const std::size_t held = buffer.size();
        buffer.resize(held + SESSION_READ_SIZE);
        const platform::ReceiveResult got = socket.receive(std::span(buffer.data() + held, SESSION_READ_SIZE));
        buffer.resize(held + (got.status == platform::ReceiveStatus::received ? got.size : 0));
        switch (got.status) {
            case platform::ReceiveStatus::timed_out:
                continue;
            case platform::ReceiveStatus::failed:
                return {got.error};
            case platform::ReceiveStatus::closed:
                return {};
            case platform::ReceiveStatus::received:
                break;
        }
        if (buffer.size() > MAX_CLIENT_BUFFER) {
            (void)write_close(socket, CLOSE_TOO_LARGE, FRAME_TOO_LARGE);
            return {std::string(CLIENT_BUFFER_EXCEEDED), true};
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

Result<BridgeThread> BridgeThread::start(BridgeServer& server, ListenOn listen_on) {
    // Not std::latch: the mingw-w64 standard library's latch can miss its wake-up and wait forever.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    try {
        std::thread thread([&server, started = std::move(started), listen_on = std::move(listen_on)]() mutable {
            try {
                // A name only helps a debugger: a thread that cannot take it still serves.
                try {
                    (void)platform::set_current_thread_name(BRIDGE_THREAD_NAME);
                } catch (...) {
                }
                server.run_bridge_thread(std::move(listen_on), started);
            } catch (...) {
                // Nothing may escape into the game's process; the server is gone from here on, and
                // the start must not wait for it.
                try {
                    started.set_value();
                } catch (...) {
                }
            }
        });
        running.wait();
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

    std::string outcome(SERVER_STARTED);
    ListenOn listen_on = PortToBind{BRIDGE_PORT, {}};
    if (Result<platform::Socket> listener = platform::listen_on_loopback(BRIDGE_PORT, LISTEN_BACKLOG)) {
        listen_on = std::move(*listener);
    } else {
        // Start-up logs this once; the thread tries again quietly until the port is free.
        outcome = std::string(BIND_FAILED) + listener.error();
        PortToBind& port = std::get<PortToBind>(listen_on);
        port.last_error = std::string(TRANSPORT_ERROR_PREFIX) + outcome;
        host::set_last_error(port.last_error);
    }
    static const BridgeContext context{store::snapshot_store(), selection::selection_coordinator(),
                                       host::process_flags(), session_gate(), pair_ticket_store()};
    Result<std::unique_ptr<BridgeServer>> server = BridgeServer::create(context);
    if (!server) {
        server_started.store(false);
        return std::string(WORKER_FAILED) + server.error();
    }
    Result<BridgeThread> thread = BridgeThread::start(**server, std::move(listen_on));
    if (!thread) {
        server_started.store(false);
        return std::string(WORKER_FAILED) + thread.error();
    }
    thread->detach();
    (void)server->release();  // the detached thread uses it until the process ends
    return outcome;
}

}  // namespace corvantile::bridge
