// The demo page's web server: which paths name a page file, and a real server on a free port.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "page_server.h"
#include "platform/platform.h"

namespace corvantile::sim {
namespace {

TEST(PageFiles, PlainNamesUnderTheFolderAreServedAndEverythingElseIsRefused) {
    // The bare root is the one path ending in a slash that is accepted, and it stands for the
    // index page.
    EXPECT_EQ(page_file_for("/").value(), std::filesystem::path("index.html"));
    EXPECT_EQ(page_file_for("/app.js").value(), std::filesystem::path("app.js"));
    EXPECT_EQ(page_file_for("/img/logo-2_x.png").value(), std::filesystem::path("img") / "logo-2_x.png");

    // The entries break different rules: no leading slash, dot segments, empty segments, a
    // trailing slash, and characters such as percent, colon, backslash, tilde and space. The
    // explicit length of 9 keeps the NUL and the x after it in the view; without it the view would
    // end at the NUL and equal the accepted "/app.js".
    const std::string_view refused[] = {
        "",        "app.js",       "/..",         "/../secret",    "/img/../../secret", "/./app.js",
        "//etc",   "/img/",        "/a%2e%2e",    "/C:/windows",   "/a\\..\\b",         std::string_view("/app.js\0x", 9),
        "/~user",  "/app js",
    };
    for (std::string_view path : refused) EXPECT_FALSE(page_file_for(path)) << path;
}

TEST(PageRequests, TheRequestLineGivesMethodAndPathWithoutQuery) {
    // The path is cut at the question mark, so "/app.js?v=3#top" leaves "/app.js" and file lookup
    // need not know about queries.
    Result<PageRequest> request = parse_page_request("GET /app.js?v=3#top HTTP/1.1\r\nHost: localhost:8787\r\n\r\n");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/app.js");

    // In turn: no version, two spaces before the version's path, another protocol version, a full
    // URL in place of a path, and a word after the version.
    const std::string_view malformed[] = {
        "GET /\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/2\r\n\r\n", "GET http://x/ HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1 extra\r\n\r\n",
    };
    for (std::string_view head : malformed) EXPECT_FALSE(parse_page_request(head)) << head;
}

// Gives each test a real server over a fresh folder. The page folder is a child of `root`, so a
// test can keep files that exist on disk but lie outside what may be served.
class PageServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reading keeps the folder names of successive tests apart.
        root = std::filesystem::temp_directory_path() /
               ("corvantile-page-test-" + std::to_string(platform::monotonic_now().count()));
        page = root / "page";
        std::filesystem::create_directories(page);
        write(page / "index.html", "<p>demo</p>");
        write(page / "app.js", "console.log(1);");
        // Because this file really exists one level above the page folder, a 404 for
        // "/../secret.txt" shows a refusal and not just a missing file.
        write(root / "secret.txt", "outside");
        // Port 0 lets the system pick a free port, which `fetch` later asks the server for. The
        // callback holds `this`, so the server must not outlive the fixture's members.
        Result<std::unique_ptr<PageServer>> started = PageServer::start(0, page, [this] {
            ++state_requests;
            return std::string(R"({"succession_shown":true})");
        });
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    void TearDown() override {
        // The server goes before its folder does. Left to the destructor, it would also outlive
        // `state_requests`, which is declared after it and therefore destroyed first.
        server.reset();
        std::filesystem::remove_all(root);
    }

    static void write(const std::filesystem::path& file, std::string_view text) {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // this returns.
        std::ofstream(file, std::ios::binary) << text;
    }

    // The whole response to one request; the server closes every connection after answering.
    std::string fetch(std::string_view request) const {
        Result<platform::Socket> socket = platform::connect_to_loopback(server->port());
        // Failures come back as text, so the caller's status line check fails and prints the
        // reason.
        if (!socket) return "connect failed: " + socket.error();
        (void)socket->set_receive_timeout(std::chrono::seconds(5));
        if (!socket->send_all(request, std::chrono::seconds(5))) return "send failed";
        std::string response;
        char buffer[4096];
        // A response can arrive in several pieces, so they are gathered until the status is
        // something other than received. A timeout ends the loop too and leaves whatever came
        // before it.
        while (true) {
            const platform::ReceiveResult got = socket->receive(buffer);
            if (got.status != platform::ReceiveStatus::received) break;
            response.append(buffer, got.size);
        }
        return response;
    }
    std::string get(std::string_view path) const {
        return fetch("GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:8787\r\n\r\n");
    }
    // Without a line break `find` gives npos and the whole text is returned, which keeps the
    // failure messages of `fetch` readable.
    static std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
    // Needs a response that has the blank line after its headers; the 4 skips the two line breaks.
    static std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

    std::filesystem::path root;
    std::filesystem::path page;
    std::unique_ptr<PageServer> server;
    // Atomic because the test thread blocks in `fetch` while the server answers, so the callback
    // counts on another thread.
    std::atomic<int> state_requests{0};
};

TEST_F(PageServerTest, FilesAreServedWithTheirTypeAndLength) {
    const std::string index = get("/");
    EXPECT_EQ(status_line(index), "HTTP/1.1 200 OK");
    EXPECT_NE(index.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << index;
    // "<p>demo</p>" is 3 + 4 + 4 = 11 bytes.
    EXPECT_NE(index.find("\r\nContent-Length: 11\r\n"), std::string::npos) << index;
    EXPECT_EQ(body(index), "<p>demo</p>");

    const std::string script = get("/app.js?cache=1");
    EXPECT_EQ(status_line(script), "HTTP/1.1 200 OK");
    EXPECT_NE(script.find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"), std::string::npos) << script;
    EXPECT_EQ(body(script), "console.log(1);");
}

TEST_F(PageServerTest, TheStateComesFromTheGameOnEveryRequest) {
    const std::string state = get("/state");
    EXPECT_EQ(status_line(state), "HTTP/1.1 200 OK");
    EXPECT_NE(state.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << state;
    // The body is the callback's text with a line break added by the server.
    EXPECT_EQ(body(state), "{\"succession_shown\":true}\n");
    (void)get("/state?again");
    // One callback run for each request: the answer is not cached, and the query does not keep
    // "/state" from matching.
    EXPECT_EQ(state_requests.load(), 2);
}

TEST_F(PageServerTest, NothingOutsideTheFolderAndNothingButGetIsServed) {
    EXPECT_EQ(status_line(get("/../secret.txt")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(get("/missing.html")), "HTTP/1.1 404 Not Found");
    // The escapes are not decoded into dots; the percent sign alone makes the name unacceptable.
    EXPECT_EQ(status_line(get("/%2e%2e/secret.txt")), "HTTP/1.1 404 Not Found");

    // A link inside the folder that leads out of it (where the system lets a test make one).
    std::error_code error;
    // The overload with an error code does not throw where links are not permitted, and the check
    // is then skipped.
    std::filesystem::create_symlink(root / "secret.txt", page / "link.txt", error);
    if (!error) {
        // The name itself is as plain as "/app.js", so the refusal has to come from where the link
        // leads.
        EXPECT_EQ(status_line(get("/link.txt")), "HTTP/1.1 404 Not Found");
    }

    const std::string post = fetch("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_line(post), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(post.find("\r\nAllow: GET\r\n"), std::string::npos) << post;
    EXPECT_EQ(status_line(fetch("GET /\r\n\r\n")), "HTTP/1.1 400 Bad Request");
    // None of the refused requests reached the state callback.
    EXPECT_EQ(state_requests.load(), 0);
}

TEST_F(PageServerTest, AConnectionLeftIdleDoesNotHoldUpTheNextRequest) {
    // Connects but sends nothing, and stays open until the end of the test because the socket
    // lives in this scope.
    Result<platform::Socket> idle = platform::connect_to_loopback(server->port());
    ASSERT_TRUE(idle) << idle.error();
    const auto start = platform::monotonic_now();
    EXPECT_EQ(status_line(get("/")), "HTTP/1.1 200 OK");
    EXPECT_LT(platform::monotonic_now() - start, std::chrono::seconds(2));
}

TEST(PageServerStart, AMissingFolderOrAPortInUseIsReported) {
    Result<std::unique_ptr<PageServer>> missing =
        PageServer::start(0, std::filesystem::temp_directory_path() / "corvantile-no-such-folder", [] { return std::string(); });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("no page folder at ")) << missing.error();

    // Holds a port picked by the system for the rest of the test, so the start below is sure to
    // collide with it. The folder given there exists, which leaves the port as the only reason to
    // fail.
    Result<platform::Socket> holder = platform::listen_on_loopback(0, 1);
    ASSERT_TRUE(holder) << holder.error();
    const std::uint16_t port = holder->local_port().value();
    Result<std::unique_ptr<PageServer>> taken =
        PageServer::start(port, std::filesystem::temp_directory_path(), [] { return std::string(); });
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ")) << taken.error();
}

}  // namespace
}  // namespace corvantile::sim
