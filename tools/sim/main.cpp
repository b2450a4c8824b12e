// corvantile-sim: the plug-in library loaded as the host loads it, into a fake host and game that
// play a career start with demo data, with the bridge on 127.0.0.1:17823 as in the game and a demo
// page on http://localhost:8787.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "bridge/handshake.h"
#include "bridge/server.h"
#include "console.h"
#include "demo_game.h"
#include "main_loop.h"
#include "options.h"
#include "output.h"
#include "page_server.h"
#include "plugin/startup.h"
#include "testkit/fake_host.h"
#include "testkit/plugin_library.h"

namespace corvantile::sim {
namespace {

constexpr auto FRAME_PERIOD = std::chrono::milliseconds(16);
constexpr auto BRIDGE_START_TIMEOUT = std::chrono::seconds(10);

constexpr std::string_view PLUGIN_LOG_PREFIX = "plugin: ";
// What the player reads in the host's log when another program holds the bridge's port:
// " (another program holds 127.0.0.1:17823: the game with the plug-in, or another simulator)".
constexpr std::string_view PORT_TAKEN_HINT_START = " (another program holds ";
constexpr std::string_view PORT_TAKEN_HINT_END = ": the game with the plug-in, or another simulator)";
constexpr std::string_view PORT_TAKEN_HINT =
    joined_text<PORT_TAKEN_HINT_START, bridge::BRIDGE_ADDRESS, PORT_TAKEN_HINT_END>;

#if defined(_WIN32)
constexpr const char* PLUGIN_FILE = "corvantile.dll";
#else
constexpr const char* PLUGIN_FILE = "libcorvantile.so";
#endif

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int) { stop_signal = 1; }

std::filesystem::path executable_directory() {
#if defined(_WIN32)
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

bool standard_input_is_terminal() {
#if defined(_WIN32)
    // A console answers its mode; a file, a pipe or the null device does not (_isatty takes any
    // character device, the null device too).
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// Follows the plug-in's log until its bridge thread is listening or start-up said it is not.
class BridgeWatch {
public:
    void see(std::string_view message) {
        std::lock_guard lock(mutex_);
        if (message.starts_with(plugin::TRANSPORT_PREFIX)) {
            transport_ = std::string(message.substr(plugin::TRANSPORT_PREFIX.size()));
        }
        if (message == bridge::LISTENING) listening_ = true;
        changed_.notify_all();
    }

    Status wait() {
        std::unique_lock lock(mutex_);
        const bool decided = changed_.wait_for(lock, BRIDGE_START_TIMEOUT, [&] {
            return listening_ || (transport_ && *transport_ != bridge::SERVER_STARTED);
        });
        if (listening_) return {};
        if (!decided) return fail("the plug-in's bridge did not report listening within 10 s");
        return fail("the plug-in could not start its bridge: " + *transport_ +
                    (transport_->starts_with(bridge::BIND_FAILED) ? std::string(PORT_TAKEN_HINT) : std::string()));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> transport_;
    bool listening_ = false;
};

void run_console_command(const ConsoleCommand& command, DemoGame& game, MainLoop& loop) {
    switch (command.action) {
        case ConsoleAction::help: {
            std::string_view help = CONSOLE_HELP;
            while (!help.empty()) {
                const std::size_t end = help.find('\n');
                print_line(help.substr(0, end));
                help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
            }
            break;
        }
        case ConsoleAction::reload_roster: game.reload_roster(command.veterans); break;
        case ConsoleAction::reload_guests: game.reload_guests(); break;
        case ConsoleAction::show_succession: game.show_succession(); break;
        case ConsoleAction::hide_succession: game.hide_succession(); break;
        case ConsoleAction::state: print_line(game.describe_state()); break;
        case ConsoleAction::quit: loop.request_stop(); break;
    }
}

// Reads commands from the terminal; the main loop runs them. End of input stops the simulator.
void read_console(DemoGame& game, MainLoop& loop) {
    std::string line;
    while (std::getline(std::cin, line)) {
        Result<std::optional<ConsoleCommand>> command = parse_console_command(line);
        if (!command) {
            print_line("sim: " + command.error());
        } else if (*command) {
            loop.post([&game, &loop, run = **command] { run_console_command(run, game, loop); });
            if ((*command)->action == ConsoleAction::quit) return;
        }
    }
    loop.request_stop();
}

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The plug-in has no shutdown and its bridge thread runs until the process ends: leave without
    // running destructors under it.
    std::_Exit(status);
}

// The host calls a plug-in's entry point on a thread of its own (PluginLibrary does), before the
// game's frames go on.
std::int32_t start_plugin(const testkit::PluginLibrary& plugin, const Options& options) {
    if (options.version_two_entry) {
        const std::vector<void*> table = testkit::FakeHost::instance().v2_table();
        return plugin.hachimi_init(table.data(), 2);
    }
    return plugin.hachimi_init_v3(&testkit::FakeHost::lookup, 3);
}

// Never returns: once the plug-in is in, its threads outlive everything here (see finish).
[[noreturn]] void run(const Options& options) {
    testkit::FakeHost& host = testkit::FakeHost::instance();
    host.reset();
    static BridgeWatch bridge;  // the plug-in's threads may log until the process ends
    host.set_log_listener([](const testkit::LoggedLine& line) {
        print_line(std::string(PLUGIN_LOG_PREFIX) + line.message);
        bridge.see(line.message);
    });

    DemoGame game(options.veterans);

    const std::filesystem::path here = executable_directory();
    const std::filesystem::path plugin_path = here / PLUGIN_FILE;
    print_line("sim: loading " + plugin_path.string());
    Result<testkit::PluginLibrary> plugin = testkit::PluginLibrary::load(plugin_path.string().c_str());
    if (!plugin) {
        print_line("sim: " + plugin.error());
        finish(1);
    }

    const char* entry = options.version_two_entry ? "hachimi_init" : "hachimi_init_v3";
    const std::int32_t started = start_plugin(*plugin, options);
    if (started != 1) {
        const std::string last_error = host.drawn_last_error();
        print_line("sim: " + std::string(entry) + " returned " + std::to_string(started) +
                   (last_error.empty() ? std::string() : "; " + last_error));
        finish(1);
    }
    if (Status listening = bridge.wait(); !listening) {
        print_line("sim: " + listening.error());
        finish(1);
    }

    // The host loads the other plug-ins after ours, each through its own entry point.
    for (const std::string& path : options.plugins) {
        Result<testkit::PluginLibrary> other = testkit::PluginLibrary::load(path.c_str());
        if (!other) {
            print_line("sim: " + other.error());
            finish(1);
        }
        print_line("sim: " + path + ": " + entry + " returned " + std::to_string(start_plugin(*other, options)));
    }

    MainLoop loop(FRAME_PERIOD);
    game.play_opening();
    host.run_main_thread_queue();

    std::unique_ptr<PageServer> page;
    if (options.serve_page) {
        const std::filesystem::path page_dir = options.page_dir ? std::filesystem::path(*options.page_dir) : here / "sim-page";
        Result<std::unique_ptr<PageServer>> started_page =
            PageServer::start(PAGE_PORT, page_dir, [&loop, &game] { return loop.call([&game] { return game.state().dump(); }); });
        if (!started_page) {
            print_line("sim: demo page: " + started_page.error());
            finish(1);
        }
        page = std::move(*started_page);
    }

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    const bool console = options.console || standard_input_is_terminal();
    print_line("sim: ready: bootstrap " + std::string(bridge::BOOTSTRAP_URL) + ", session " + std::string(bridge::SESSION_URL) +
               (page ? "; demo page http://localhost:" + std::to_string(PAGE_PORT) + "/" : std::string()) +
               (console ? "; type help for the commands" : ""));
    if (console) std::thread(read_console, std::ref(game), std::ref(loop)).detach();

    loop.run([&host] { host.run_main_thread_queue(); }, [] { return stop_signal == 0; });
    print_line("sim: stopped");
    finish(0);
}

}  // namespace
}  // namespace corvantile::sim

int main(int argc, char** argv) {
    using namespace corvantile::sim;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    corvantile::Result<Options> options = parse_options(arguments);
    if (!options) {
        std::fprintf(stderr, "corvantile-sim: %s\n%s", options.error().c_str(), std::string(USAGE).c_str());
        return 2;
    }
    if (options->show_help) {
        std::fputs(std::string(USAGE).c_str(), stdout);
        return 0;
    }
    run(*options);
}
