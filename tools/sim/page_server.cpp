/*
 * Answers HTTP requests from a folder of files and a state callback, one request per connection.
 * The accepting thread hands each socket to a detached thread, which reads the head, turns it into
 * a response and sends that as one string. All these threads share one Shared object through
 * shared_ptr copies, and its mutex guards the stop flag and the connection count. Stopping sets
 * the flag, wakes and joins the accepting thread, and only then waits for the count to reach zero.
 */
#include "page_server.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace corvantile::sim {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 8192;
constexpr auto CONNECTION_TIMEOUT = std::chrono::seconds(5);
constexpr auto ACCEPT_WAKE_PERIOD = std::chrono::milliseconds(500);
// serve() compares error text with this value to tell a closed connection from a bad request, so
// read_head() must return exactly this string.
constexpr std::string_view PEER_CLOSED = "connection closed";

std::string_view status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Internal Server Error";
    }
}

// The added newline is part of the body and counts in Content-Length: "not found" goes out as 10
// bytes.
HttpResponse plain(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body) + "\n"}; }

// Plain ASCII ranges keep the answer independent of the locale. Slashes, backslashes, colons and
// percent signs all fail, so an escaped path is refused, not decoded.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

Result<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open " + file.string());
    std::ostringstream bytes;
    // An empty file sets the fail bit on bytes, not on in, so it is returned as an empty string
    // and not as an error.
    bytes << in.rdbuf();
    if (in.bad()) return fail("cannot read " + file.string());
    return bytes.str();
}

Result<std::string> read_head(platform::Socket& socket) {
    std::string head;
    char buffer[1024];
    // The whole head is searched after each receive, so an end marker split between two receives
    // is still found. Bytes after the marker may be in the result; the parser looks only at the
    // first line.
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The size is tested before a receive, not after it, so a head can grow to 8191 + 1024 =
        // 9215 bytes before it is refused.
        if (head.size() >= MAX_HEAD_BYTES) return fail("request head too large");
        const platform::ReceiveResult got = socket.receive(buffer);
        if (got.status == platform::ReceiveStatus::closed) return fail(std::string(PEER_CLOSED));
        if (got.status != platform::ReceiveStatus::received) return fail(got.error);
        head.append(buffer, got.size);
    }
    return head;
}

}  // namespace

Result<PageRequest> parse_page_request(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return fail("no request line");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    // A missing first space is carried over as npos, so the next test covers both cases. Exactly
    // two spaces must be present.
    const std::size_t second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos || line.find(' ', second_space + 1) != std::string_view::npos) {
        return fail("malformed request line");
    }
    const std::string_view version = line.substr(second_space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("unsupported HTTP version");
    // For "GET /app.js?v=2 HTTP/1.1" the spaces are at 3 and 15, which gives the 11 characters
    // "/app.js?v=2"; the next line cuts that to "/app.js". Without a query or fragment, the search
    // gives npos and the target stays whole.
    std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/')) return fail("the target must be a path");
    return PageRequest{std::string(line.substr(0, first_space)), std::string(target)};
}

Result<std::filesystem::path> page_file_for(std::string_view path) {
    if (!path.starts_with('/')) return fail("not a path");
    // Handled before the loop, which would refuse the empty segment after the slash.
    if (path == "/") return std::filesystem::path("index.html");
    std::filesystem::path file;
    std::string_view rest = path.substr(1);
    // Checks and appends one segment per round: "/css/main.css" becomes css/main.css. A doubled or
    // trailing slash leaves an empty segment and is refused.
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return fail("not a page file");
        for (const char c : segment) {
            if (!is_name_character(c)) return fail("not a page file");
        }
        file /= std::filesystem::path(std::string(segment));
        if (slash == std::string_view::npos) return file;
        rest = rest.substr(slash + 1);
    }
}

// The comparison is case-sensitive, so "logo.PNG" gets the general binary type. The nosniff header
// tells browsers not to guess a better one, so a new kind of page file needs its own line here.
std::string_view content_type_for(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".json") return "application/json";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".png") return "image/png";
    return "application/octet-stream";
}

// The method is checked before the path, so a POST to any path gets 405. The state path comes
// before the file lookup, so a file of that name in the folder is never served.
HttpResponse answer_page_request(std::string_view head, const std::filesystem::path& page_dir,
                                 const std::function<std::string()>& state_json) {
    Result<PageRequest> request = parse_page_request(head);
    if (!request) return plain(400, request.error());
    if (request->method != "GET") return plain(405, "only GET is served");
    if (request->path == STATE_PATH) return {200, "application/json", state_json() + "\n"};
    Result<std::filesystem::path> relative = page_file_for(request->path);
    if (!relative) return plain(404, "not found");
    // A link inside the folder could still lead out of it; only what resolves inside is served.
    std::error_code error;
    // canonical() resolves links and fails when the file does not exist, so a missing file ends in
    // the 404 below.
    const std::filesystem::path file = std::filesystem::canonical(page_dir / *relative, error);
    if (error || !std::filesystem::is_regular_file(file, error)) return plain(404, "not found");
    const auto [outside, unused] = std::mismatch(page_dir.begin(), page_dir.end(), file.begin(), file.end());
    if (outside != page_dir.end()) return plain(404, "not found");
    Result<std::string> bytes = read_file(file);
    if (!bytes) return plain(500, bytes.error());
    return {200, std::string(content_type_for(file)), std::move(*bytes)};
}

// Content-Length is the body's size in bytes, and the body is appended unchanged, so binary files
// pass through intact. "Connection: close" matches serve(), which answers once and then drops the
// socket.
std::string format_http_response(const HttpResponse& response) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(status_text(response.status)) +
                       "\r\nContent-Type: " + response.content_type +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    if (response.status == 405) text += "Allow: GET\r\n";
    // Each header has already ended its own line, so this makes the empty line that separates the
    // head from the body.
    text += "\r\n";
    text += response.body;
    return text;
}

// Owned jointly by the PageServer, the accepting thread and every connection thread. The mutex
// guards active_connections and stopping; the folder and the callback are set before any thread
// starts and are not changed afterwards.
struct PageServer::Shared {
    platform::Socket listener;
    platform::WakeSignal wake;
    std::filesystem::path page_dir;
    std::function<std::string()> state_json;
    std::thread acceptor;

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active_connections = 0;
    bool stopping = false;

    Shared(platform::Socket socket, platform::WakeSignal signal, std::filesystem::path dir,
           std::function<std::string()> state)
        : listener(std::move(socket)), wake(std::move(signal)), page_dir(std::move(dir)), state_json(std::move(state)) {}

    // Runs on several connection threads at once without the mutex, so state_json must cope with
    // overlapping calls.
    void serve(platform::Socket connection) const {
        // Without a limit, a silent client would hold its thread, and stop() would wait for it. If
        // the limit cannot be set, the connection is dropped unanswered.
        if (!connection.set_receive_timeout(CONNECTION_TIMEOUT)) return;
        Result<std::string> head = read_head(connection);
        if (!head && head.error() == PEER_CLOSED) return;  // a connection opened ahead of time and left unused
        const HttpResponse response = head ? answer_page_request(*head, page_dir, state_json)
                                           : plain(400, head.error());
        (void)connection.send_all(format_http_response(response), CONNECTION_TIMEOUT);
    }

    static void accept_loop(const std::shared_ptr<Shared>& shared) {
        (void)platform::set_current_thread_name("sim-page");
        while (true) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stopping) return;
            }
            Result<platform::Readiness> ready =
                platform::wait_for_readable(shared->listener, shared->wake, ACCEPT_WAKE_PERIOD);
            // A failed wait, or one that ends without a client, goes back to the top, where the
            // stop flag is read again.
            if (!ready || !ready->readable) continue;
            Result<platform::Socket> connection = platform::accept_connection(shared->listener);
            if (!connection) continue;
            {
                // Counted here and not in the new thread: once stop() has joined the accepting
                // thread, the count includes every accepted connection, even one whose thread has
                // not begun to run.
                std::lock_guard lock(shared->mutex);
                ++shared->active_connections;
            }
            std::thread([shared, socket = std::move(*connection)]() mutable {
                shared->serve(std::move(socket));
                std::lock_guard lock(shared->mutex);
                --shared->active_connections;
                shared->idle.notify_all();
            }).detach();
        }
    }
};

Result<std::unique_ptr<PageServer>> PageServer::start(std::uint16_t port, const std::filesystem::path& page_dir,
                                                      std::function<std::string()> state_json) {
    std::error_code error;
    // answer_page_request() compares resolved files with this path, so it must be canonical before
    // it is stored.
    std::filesystem::path dir = std::filesystem::canonical(page_dir, error);
    if (error || !std::filesystem::is_directory(dir)) return fail("no page folder at " + page_dir.string());
    Result<platform::Socket> listener = platform::listen_on_loopback(port, 16);
    if (!listener) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + listener.error());
    // Read back because port 0 lets the system choose, and read now because the listener is moved
    // into Shared below.
    Result<std::uint16_t> bound = listener->local_port();
    if (!bound) return fail(bound.error());
    Result<platform::WakeSignal> wake = platform::WakeSignal::create();
    if (!wake) return fail(wake.error());
    auto shared = std::make_shared<Shared>(std::move(*listener), std::move(*wake), std::move(dir), std::move(state_json));
    // Started after construction because the thread needs its own shared_ptr copy, which keeps
    // Shared alive while it runs.
    shared->acceptor = std::thread(&Shared::accept_loop, shared);
    return std::unique_ptr<PageServer>(new PageServer(std::move(shared), *bound));
}

PageServer::PageServer(std::shared_ptr<Shared> shared, std::uint16_t port) : shared_(std::move(shared)), port_(port) {}

PageServer::~PageServer() { stop(); }

// The first call does the work; a later one finds the flag set and returns at once, so the
// destructor may follow an explicit stop().
void PageServer::stop() {
    {
        // Released before the join, because the accepting thread takes the same mutex on every
        // round and could not finish while it was held here.
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->stopping = true;
    }
    (void)shared_->wake.notify();
    if (shared_->acceptor.joinable()) shared_->acceptor.join();
    std::unique_lock lock(shared_->mutex);
    // The wait gives up the mutex while it sleeps, so connection threads can lower the count and
    // signal.
    shared_->idle.wait(lock, [&] { return shared_->active_connections == 0; });
}

}  // namespace corvantile::sim
