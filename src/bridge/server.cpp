#include "bridge/server.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/frame_codec.h"
#include "bridge/handshake.h"
#include "bridge/outbox.h"
#include "bridge/refusal_log.h"
#include "host/host_api.h"
#include "host/process_flags.h"
#include "host/status_record.h"

namespace corvantile::bridge {
namespace {

using std::chrono::nanoseconds;

// Only a connection or a wake-up ends the wait of an idle loop; the time-out merely bounds it.
constexpr std::chrono::milliseconds IDLE_WAIT{60'000};
// Bytes a draining connection may hand over in one turn, so that one peer cannot hold up the loop.
constexpr std::size_t DRAIN_READ_PER_TURN = 4 * SESSION_READ_SIZE;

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

// An accepted socket and what waits to be written to it. It stays in place (connections are held
// by pointer), since the outbox and a session refer to its socket.
struct Connection {
    explicit Connection(platform::Socket accepted) : socket(std::move(accepted)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    platform::Socket socket;
    Outbox outbox{socket};
    // What the last poll found, for this turn only.
    bool readable = false;
    bool writable = false;
};

// A connection whose request head has not arrived whole yet.
struct PendingHandshake {
    std::unique_ptr<Connection> connection;
    RequestHeadReader head;
    nanoseconds deadline;
};

// A connection the server closes: what is still queued goes out, then the server ends its side and
// reads away what the peer still sends, until the peer ends its side, the bytes run over or the
// time is up.
struct Draining {
    std::unique_ptr<Connection> connection;
    nanoseconds deadline;
    std::size_t drained = 0;
    bool sending_ended = false;
};

// How a session ended: the text to log, and whether the server wrote a close frame (so the
// connection drains before its socket closes).
struct SessionEnd {
    std::optional<std::string> text;
    bool close_sent = false;
};

nanoseconds earliest(nanoseconds a, std::optional<nanoseconds> b) { return b && *b < a ? *b : a; }

}  // namespace

// The state of the running loop; lives on the bridge thread's stack.
class BridgeServer::Loop {
public:
    Loop(BridgeServer& server, platform::Socket& listener, std::uint16_t port)
        : server_(server), context_(server.context_), listener_(listener), port_(port) {}
    ~Loop() {
        if (session_) end_session({});
    }

    void run();

private:
    struct Session {
        std::unique_ptr<Connection> connection;
        std::unique_ptr<BridgeSession> state;
    };

    void poll_once();
    void accept_waiting();
    void serve_pending(nanoseconds now);
    // Returns whether the handshake is over (answered, refused or failed).
    bool read_head(PendingHandshake& pending, nanoseconds now);
    void answer(std::unique_ptr<Connection> connection, HandshakeOutcome outcome, nanoseconds now);
    void serve_draining(nanoseconds now);
    void start_draining(std::unique_ptr<Connection> connection, std::chrono::milliseconds time_limit);

    void start_session(std::unique_ptr<Connection> connection);
    void serve_session();
    std::optional<SessionEnd> session_turn();
    std::optional<SessionEnd> handle_buffered_frames();
    void end_session(SessionEnd end);
    // After every upgraded session, however it ended.
    void reset_bridge_session();

    BridgeServer& server_;
    const BridgeContext& context_;
    platform::Socket& listener_;
    std::uint16_t port_;
    bool listener_readable_ = false;
    nanoseconds accepting_again_at_{};  // after a failed accept
    std::optional<Session> session_;
    std::deque<PendingHandshake> pending_;  // oldest first
    std::deque<Draining> draining_;         // oldest first
    RefusalLog refusals_;
    std::vector<platform::PolledSocket> polled_;
    std::vector<Connection*> polled_connections_;
};

void BridgeServer::Loop::run() {
    while (!server_.stopping_.load(std::memory_order_relaxed)) {
        try {
            poll_once();
            const nanoseconds now = platform::monotonic_now();
            // The session first: it is what the player looks at.
            if (session_) serve_session();
            serve_pending(now);
            serve_draining(now);
            if (listener_readable_ && now >= accepting_again_at_) accept_waiting();
            refusals_.tick(now);
        } catch (const std::exception& error) {
            // A failed allocation costs at most the connection it was for; the loop goes on.
            host::log_line(connection_ended(error.what()));
        }
    }
}

void BridgeServer::Loop::poll_once() {
    polled_.clear();
    polled_connections_.clear();
    const nanoseconds now = platform::monotonic_now();
    nanoseconds wake_at = now + IDLE_WAIT;
    const auto watch = [&](Connection& connection, bool read) {
        connection.readable = connection.writable = false;
        const bool write = !connection.outbox.empty();
        if (!read && !write) return;
        polled_.push_back({&connection.socket, write});
        polled_connections_.push_back(&connection);
        wake_at = earliest(wake_at, connection.outbox.deadline());
    };

    // While accepting pauses, the signal stands in the listener's place, so the places stay fixed.
    const bool accepting = now >= accepting_again_at_;
    polled_.push_back({accepting ? &listener_ : &server_.wake_->socket(), false});
    polled_.push_back({&server_.wake_->socket(), false});
    if (!accepting) wake_at = std::min(wake_at, accepting_again_at_);
    if (session_) {
        // While its output waits, a session reads nothing more: a peer that does not read cannot
        // make it queue without bound.
        watch(*session_->connection, session_->connection->outbox.empty());
        wake_at = std::min(wake_at, now + SESSION_RECEIVE_TIMEOUT);
    }
    for (PendingHandshake& pending : pending_) {
        watch(*pending.connection, true);
        wake_at = std::min(wake_at, pending.deadline);
    }
    for (Draining& draining : draining_) {
        watch(*draining.connection, true);
        wake_at = std::min(wake_at, draining.deadline);
    }
    wake_at = earliest(wake_at, refusals_.summary_due());

    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake_at - now, nanoseconds::zero()));
    listener_readable_ = false;
    if (Status polled = platform::poll_sockets(polled_, wait); !polled) {
        // Nothing a peer does makes poll fail; wait a moment rather than spin if the system does.
        host::log_line(std::string(ACCEPT_FAILED) + polled.error());
        platform::sleep_for(ACCEPT_RETRY_DELAY);
        return;
    }
    listener_readable_ = accepting && polled_[0].readable;
    if (polled_[1].readable) server_.wake_->consume();
    for (std::size_t i = 0; i < polled_connections_.size(); ++i) {
        polled_connections_[i]->readable = polled_[i + 2].readable;
        polled_connections_[i]->writable = polled_[i + 2].writable;
    }
}

void BridgeServer::Loop::accept_waiting() {
    for (std::size_t taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
        Result<platform::Socket> accepted = platform::accept_waiting_connection(listener_);
        const nanoseconds now = platform::monotonic_now();
        if (!accepted) {
            // Out of descriptors, for one: try again a little later, serving the others meanwhile.
            host::log_line(std::string(ACCEPT_FAILED) + accepted.error());
            accepting_again_at_ = now + ACCEPT_RETRY_DELAY;
            return;
        }
        if (!accepted->is_open()) return;
        if (Status configured = accepted->set_no_delay(); !configured) {
            refusals_.refused(configured.error(), now);
            continue;
        }
        if (pending_.size() >= MAX_PENDING_HANDSHAKES) {
            pending_.pop_front();
            refusals_.refused(CLOSED_FOR_NEWER_CONNECTIONS, now);
        }
        pending_.push_back({std::make_unique<Connection>(std::move(*accepted)), {}, now + HANDSHAKE_TIME_LIMIT});
    }
}

void BridgeServer::Loop::serve_pending(nanoseconds now) {
    // Answering may start a session or a drain, never another handshake, so the list only shrinks here.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (read_head(*it, now)) {
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

bool BridgeServer::Loop::read_head(PendingHandshake& pending, nanoseconds now) {
    Connection& connection = *pending.connection;
    if (connection.readable) {
        for (;;) {
            char bytes[HANDSHAKE_READ_SIZE];
            const platform::ReceiveResult got = connection.socket.receive(bytes);
            if (got.status == platform::ReceiveStatus::timed_out) break;
            if (got.status == platform::ReceiveStatus::closed) {
                answer(std::move(pending.connection),
                       refuse_unfinished_head(connection.outbox, std::string(CONNECTION_CLOSED_DURING_HANDSHAKE)), now);
                return true;
            }
            if (got.status == platform::ReceiveStatus::failed) {
                answer(std::move(pending.connection), refuse_unfinished_head(connection.outbox, got.error), now);
                return true;
            }
            switch (pending.head.add(std::string_view(bytes, got.size))) {
                case RequestHeadReader::Progress::incomplete:
                    continue;
                case RequestHeadReader::Progress::too_large:
                    answer(std::move(pending.connection),
                           refuse_unfinished_head(connection.outbox, std::string(HEADERS_TOO_LARGE)), now);
                    return true;
                case RequestHeadReader::Progress::complete: {
                    HandshakeOutcome outcome;
                    try {
                        outcome = answer_request_head(connection.outbox, context_.tickets, pending.head.head(), port_);
                    } catch (const std::exception& error) {
                        outcome = {HandshakeEnd::failed, error.what()};
                    }
                    answer(std::move(pending.connection), std::move(outcome), now);
                    return true;
                }
            }
        }
    }
    if (now >= pending.deadline) {
        answer(std::move(pending.connection),
               refuse_unfinished_head(connection.outbox, std::string(HEAD_NOT_RECEIVED_IN_TIME)), now);
        return true;
    }
    return false;
}

void BridgeServer::Loop::answer(std::unique_ptr<Connection> connection, HandshakeOutcome outcome, nanoseconds now) {
    switch (outcome.end) {
        case HandshakeEnd::session_admitted:
            start_session(std::move(connection));
            return;
        case HandshakeEnd::bootstrap_finished:
            // The browser answers the close frame with its own; a reset could lose the ticket.
            start_draining(std::move(connection), BOOTSTRAP_DRAIN_TIME);
            return;
        case HandshakeEnd::rejected:
            start_draining(std::move(connection), CLOSE_DRAIN_TIME);
            refusals_.refused(outcome.end_text, now);
            return;
        case HandshakeEnd::failed:
            connection.reset();
            refusals_.refused(outcome.end_text, now);
            return;
    }
}

void BridgeServer::Loop::start_draining(std::unique_ptr<Connection> connection, std::chrono::milliseconds time_limit) {
    if (draining_.size() >= MAX_DRAINING_CONNECTIONS) draining_.pop_front();
    draining_.push_back({std::move(connection), platform::monotonic_now() + time_limit});
}

void BridgeServer::Loop::serve_draining(nanoseconds now) {
    std::erase_if(draining_, [&](Draining& draining) {
        Connection& connection = *draining.connection;
        if (now >= draining.deadline) return true;
        if (!draining.sending_ended) {
            // Also when the socket did not turn writable: a send that ran out of time ends the
            // drain here, or the poll would find that time passed and return at once every turn.
            if (!connection.outbox.flush()) return true;
            if (connection.outbox.empty()) {
                if (!connection.socket.shutdown_send()) return true;
                draining.sending_ended = true;
            }
        }
        if (!connection.readable) return false;
        for (std::size_t turn = 0; turn < DRAIN_READ_PER_TURN;) {
            char dropped[SESSION_READ_SIZE];
            const platform::ReceiveResult got = connection.socket.receive(dropped);
            if (got.status == platform::ReceiveStatus::timed_out) return false;
            if (got.status != platform::ReceiveStatus::received) return true;
            turn += got.size;
            draining.drained += got.size;
            if (draining.drained >= CLOSE_DRAIN_BYTES) return true;
        }
        return false;
    });
}

void BridgeServer::Loop::start_session(std::unique_ptr<Connection> connection) {
    // A valid ticket wins: the tab the player opened last is the one that works.
    if (session_) {
        (void)write_close(session_->connection->outbox, CLOSE_REPLACED, REPLACED_BY_NEWER_CONNECTION);
        end_session({std::string(REPLACED_BY_NEWER_CONNECTION), true});
    }
    host::write_flag(context_.flags.browser_connected, true);
    host::log_line(BROWSER_CONNECTED);
    Session& session = session_.emplace();
    session.connection = std::move(connection);
    session.state = std::make_unique<BridgeSession>(session.connection->outbox, context_);
    Status sent;
    try {
        sent = send_first_messages(*session.state);
    } catch (const std::exception& error) {
        sent = fail(error.what());
    }
    if (!sent) end_session({sent.error()});
}

void BridgeServer::Loop::serve_session() {
    std::optional<SessionEnd> end;
    try {
        end = session_turn();
    } catch (const std::exception& error) {
        end = SessionEnd{error.what()};
    }
    if (end) end_session(std::move(*end));
}

std::optional<SessionEnd> BridgeServer::Loop::session_turn() {
    Connection& connection = *session_->connection;
    BridgeSession& session = *session_->state;
    // Also when the socket did not turn writable: a send that ran out of time fails here.
    if (!connection.outbox.empty()) {
        if (Status flushed = connection.outbox.flush(); !flushed) return SessionEnd{flushed.error()};
    }
    if (connection.readable && connection.outbox.empty()) {
        std::string& buffer = session.receive_buffer;
        const std::size_t held = buffer.size();
        buffer.resize(held + SESSION_READ_SIZE);
        const platform::ReceiveResult got = connection.socket.receive(std::span(buffer.data() + held, SESSION_READ_SIZE));
        buffer.resize(held + (got.status == platform::ReceiveStatus::received ? got.size : 0));
        switch (got.status) {
            case platform::ReceiveStatus::timed_out:
            case platform::ReceiveStatus::received:
                break;
            case platform::ReceiveStatus::failed:
                return SessionEnd{got.error};
            case platform::ReceiveStatus::closed:
                return SessionEnd{};
        }
        if (buffer.size() > MAX_CLIENT_BUFFER) {
            (void)write_close(connection.outbox, CLOSE_TOO_LARGE, FRAME_TOO_LARGE);
            return SessionEnd{std::string(CLIENT_BUFFER_EXCEEDED), true};
        }
    }
    if (std::optional<SessionEnd> end = handle_buffered_frames()) return end;
    if (!connection.outbox.empty()) return std::nullopt;
    if (Status polled = poll_producers(session); !polled) return SessionEnd{polled.error()};
    return std::nullopt;
}

std::optional<SessionEnd> BridgeServer::Loop::handle_buffered_frames() {
    Connection& connection = *session_->connection;
    BridgeSession& session = *session_->state;
    std::string& buffer = session.receive_buffer;
    // Every frame already buffered is handled before the producers are polled again, as long as
    // the answers go out; the rest waits for the outbox to empty.
    while (connection.outbox.empty()) {
        DecodeResult decoded = decode_client_frame(buffer);
        if (Frame* frame = std::get_if<Frame>(&decoded)) {
            buffer.erase(0, frame->consumed);
            const Result<Dispatch> dispatched = dispatch_frame(session, *frame);
            if (!dispatched) return SessionEnd{dispatched.error()};
            switch (*dispatched) {
                case Dispatch::continue_session:
                    continue;
                case Dispatch::stop_session:
                    // Only a close frame stops a session, and it has been answered with one.
                    return SessionEnd{std::nullopt, true};
                case Dispatch::close_not_utf8:
                    (void)write_close(connection.outbox, CLOSE_INVALID_PAYLOAD, INVALID_UTF8_TEXT_FRAME);
                    return SessionEnd{std::string(INVALID_UTF8_TEXT_FRAME), true};
            }
        }
        if (const ProtocolError* error = std::get_if<ProtocolError>(&decoded)) {
            (void)write_close(connection.outbox, error->close_code, error->reason);
            return SessionEnd{std::string(error->reason), true};
        }
        break;
    }
    return std::nullopt;
}

void BridgeServer::Loop::end_session(SessionEnd end) {
    std::unique_ptr<Connection> connection = std::move(session_->connection);
    session_.reset();
    reset_bridge_session();
    if (end.close_sent) start_draining(std::move(connection), CLOSE_DRAIN_TIME);
    if (end.text) host::log_line(connection_ended(*end.text));
}

void BridgeServer::Loop::reset_bridge_session() {
    std::lock_guard gate(context_.gate);
    context_.coordinator.reset_selection();
    host::write_flag(context_.flags.browser_connected, false);
    host::log_line(BROWSER_DISCONNECTED);
}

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
    // A listener that cannot be made non-blocking or named would make every accept wait.
    const Result<std::uint16_t> port = listener.local_port();
    for (Status ready = port ? listener.set_non_blocking() : Status(fail(port.error())); !ready;
         ready = listener.set_non_blocking()) {
        host::log_line(std::string(ACCEPT_FAILED) + ready.error());
        platform::sleep_for(ACCEPT_RETRY_DELAY);
        if (stopping_.load(std::memory_order_relaxed)) return;
    }
    Loop loop(*this, listener, port ? *port : BRIDGE_PORT);
    loop.run();
}

std::optional<platform::Socket> BridgeServer::bind_when_free(const PortToBind& port) {
    for (;;) {
        // Waiting on the wake-up signal lets stop() end the wait at once; the store's and the
        // coordinator's wake-ups only shorten one wait each.
        const std::chrono::nanoseconds retry_at = platform::monotonic_now() + BIND_RETRY_DELAY;
        for (auto left = BIND_RETRY_DELAY; left > std::chrono::milliseconds::zero();
             left = std::chrono::ceil<std::chrono::milliseconds>(retry_at - platform::monotonic_now())) {
            (void)platform::wait_for_readable(nullptr, *wake_, left);
            if (stopping_.load(std::memory_order_relaxed)) return std::nullopt;
        }
        Result<platform::Socket> listener = platform::listen_on_loopback(port.port, LISTEN_BACKLOG);
        if (listener) return std::move(*listener);
    }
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
