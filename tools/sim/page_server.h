#pragma once
// The demo page's web server: static files from one folder, GET only, on 127.0.0.1, plus the fake
// game's state at /state for scripts and the browser test. One thread accepts; each connection is
// served on a thread of its own, so an idle connection a browser opens ahead of time blocks nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvantile::sim {

// The web app's local development origin is http://localhost:8787; the bridge admits pages from it.
inline constexpr std::uint16_t PAGE_PORT = 8787;
inline constexpr std::string_view STATE_PATH = "/state";

struct PageRequest {
    std::string method;
    std::string path;  // the target without its query
};

// The request line of a head that ends with an empty line.
Result<PageRequest> parse_page_request(std::string_view head);

// The file a GET path names, relative to the page folder: "/" is index.html; every segment is a
// plain name of letters, digits, ".", "-" and "_" and not "." or ".."; anything else is refused.
Result<std::filesystem::path> page_file_for(std::string_view path);

std::string_view content_type_for(const std::filesystem::path& file);

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The whole answer to one request head, reading files under `page_dir` (a canonical path).
HttpResponse answer_page_request(std::string_view head, const std::filesystem::path& page_dir,
                                 const std::function<std::string()>& state_json);

std::string format_http_response(const HttpResponse& response);

class PageServer {
public:
    // Listens on 127.0.0.1:port (0 picks a free port) and serves until stopped or destroyed.
    // `state_json` is called on a connection's thread for every GET /state.
    static Result<std::unique_ptr<PageServer>> start(std::uint16_t port, const std::filesystem::path& page_dir,
                                                     std::function<std::string()> state_json);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops accepting and waits for the connections being served.
    void stop();

    struct Shared;

private:
    PageServer(std::shared_ptr<Shared> shared, std::uint16_t port);
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_;
};

}  // namespace corvantile::sim
