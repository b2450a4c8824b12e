// The process a real browser pairs with: the bridge on 127.0.0.1:17823 under the fake host, either
// in this process with demo contents and a stand-in for the game's drivers ("core"), or inside the
// built library after start-up, with a roster the fake game delivers ("library <path>"). Both
// rosters hold the trained characters 101 and 102.
//
// It prints "ready" once the bridge listens, serves until its standard input ends, then judges the
// bridge's log: every session connected and disconnected again, and no connection ended with a
// fault. The exit code is the verdict; the log is printed when it fails. With "--log" (core only)
// the log is always printed and connections may end with a text: the browser test that ends them
// on purpose checks those lines itself.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/handshake.h"
#include "bridge/server.h"
#include "host/process_flags.h"
#include "platform/platform.h"
#include "selection/coordinator.h"
#include "store/snapshot_store.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/plugin_library.h"

namespace corvantile {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHost;

// What the browser test expects of the "core" contents.
constexpr const char* DEMO_VETERANS =
    R"([{"trained_chara_id":101,"card_id":100101},{"trained_chara_id":102,"card_id":100201}])";
constexpr const char* DEMO_RENTAL_GUESTS = R"([{"trained_chara_id":201,"viewer_id":9001}])";
constexpr const char* DEMO_FAVORITES = R"([{"trained_chara_id":101,"is_favorite":true}])";

// Carries out every pending request on its own thread, as the game's pump would.
class StandInDrivers {
public:
    explicit StandInDrivers(selection::SelectionCoordinator& coordinator) : coordinator_(coordinator) {
        worker_ = std::thread([this] { run(); });
    }
    ~StandInDrivers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wanted_.notify_one();
        worker_.join();
    }
    void request_pump() {
        {
            std::lock_guard lock(mutex_);
            pumps_ += 1;
        }
        wanted_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wanted_.wait(lock, [this] { return stopping_ || pumps_ > 0; });
            if (stopping_) return;
            pumps_ = 0;
            lock.unlock();
            pump();
            lock.lock();
        }
    }
    void pump() {
        using selection::ReportState;
        {
            auto held = coordinator_.trainee().lock();
            if (const auto pending = held.pending()) held.report_pending_outcome(*pending, ReportState::Selected);
        }
        auto held = coordinator_.parents().lock();
        if (const auto pending = held.pending()) held.report_pending_outcome(*pending, ReportState::Selected);
    }

    selection::SelectionCoordinator& coordinator_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    int pumps_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

void offer_every_capability(host::ProcessFlags& flags) {
    for (auto flag : {&host::ProcessFlags::roster_hook_ready, &host::ProcessFlags::trainee_resolver_ready,
                      &host::ProcessFlags::parent_resolver_ready, &host::ProcessFlags::core_pumps_ready,
                      &host::ProcessFlags::all_pumps_ready, &host::ProcessFlags::succession_show_ready,
                      &host::ProcessFlags::succession_hide_ready, &host::ProcessFlags::rental_fields_ready}) {
        host::write_flag(flags.*flag, true);
    }
}

bool wait_until_listening() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!FakeHost::instance().logged(bridge::LISTENING)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::sleep_for(50ms);
    }
    return true;
}

bool starts_with_any(const std::string& line, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

// Every session that connected has disconnected again, and unless ended texts are allowed, no
// connection ended with a fault.
int judge_log(bool ended_texts_allowed) {
    const std::vector<std::string> lines = FakeHost::instance().log_messages();
    std::size_t connected = 0, disconnected = 0, faults = 0;
    for (const std::string& line : lines) {
        connected += line == bridge::BROWSER_CONNECTED;
        disconnected += line == bridge::BROWSER_DISCONNECTED;
        faults += starts_with_any(line, {bridge::CONNECTION_ENDED, bridge::ACCEPT_FAILED});
    }
    const bool sound = connected > 0 && connected == disconnected && (ended_texts_allowed || faults == 0);
    std::cout << "sessions: " << connected << " connected, " << disconnected << " disconnected; faults: " << faults
              << std::endl;
    if (!sound || ended_texts_allowed) {
        for (const std::string& line : lines) std::cout << "log: " << line << '\n';
    }
    return sound ? 0 : 1;
}

// Waits for the end of standard input, then for the last session to be reset.
int serve_until_told(const host::ProcessFlags* flags, bool ended_texts_allowed) {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> lines = FakeHost::instance().log_messages();
        const auto count = [&](std::string_view line) { return std::count(lines.begin(), lines.end(), line); };
        const bool reset = flags ? !host::read_flag(flags->browser_connected)
                                 : count(bridge::BROWSER_CONNECTED) == count(bridge::BROWSER_DISCONNECTED);
        if (reset) break;
        platform::sleep_for(10ms);
    }
    return judge_log(ended_texts_allowed);
}

int run_core(bool ended_texts_allowed) {
    testkit::bind_fake_host();
    host::ProcessFlags& flags = host::process_flags();
    offer_every_capability(flags);
    selection::SelectionCoordinator& coordinator = selection::selection_coordinator();
    StandInDrivers drivers(coordinator);
    coordinator.link_game({[&drivers] { drivers.request_pump(); }, [] { return false; }});
    const std::int32_t cards[] = {100101, 100201};
    coordinator.observed().observe_trainee(100101, cards);

    store::SnapshotStore& store = store::snapshot_store();
    store.publish_veterans(DEMO_VETERANS);
    store.publish_guests(DEMO_RENTAL_GUESTS, "[]");
    store.publish_favorites(DEMO_FAVORITES);

    // With the port taken the bridge binds it by itself once it is free.
    const std::string started = bridge::start_bridge_server();
    if (started.starts_with(bridge::BIND_FAILED) && !wait_until_listening()) {
        std::cout << "port 17823 stayed busy" << std::endl;
        return 1;
    }
    if (!started.starts_with(bridge::BIND_FAILED) && started != bridge::SERVER_STARTED) {
        std::cout << "bridge did not start: " << started << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    return serve_until_told(&flags, ended_texts_allowed);
}

int run_library(const char* path) {
    FakeHost::instance().reset();
    if (!testkit::wait_until_the_bridge_port_is_free()) {
        std::cout << "port 17823 stayed busy" << std::endl;
        return 1;
    }
    testkit::FakeRuntime runtime;
    testkit::FakeGame game(runtime);
    testkit::FakeGameHooks hooks(game);  // the roster delivery the library's roster hook installs on
    Result<testkit::PluginLibrary> library = testkit::PluginLibrary::load(path);
    if (!library) {
        std::cout << library.error() << std::endl;
        return 1;
    }
    if (library->hachimi_init_v3(&FakeHost::lookup, 3) != 1 ||
        !FakeHost::instance().logged("[transport] " + std::string(bridge::SERVER_STARTED))) {
        std::cout << "start-up did not start the bridge" << std::endl;
        for (const std::string& line : FakeHost::instance().log_messages()) std::cout << "log: " << line << '\n';
        return 1;
    }
    // The game receives the player's roster; the library captures it for the browser.
    std::vector<testkit::VeteranRecord> records = testkit::generate_veteran_records(2, 1);
    records[0].trained_chara_id = 101;
    records[1].trained_chara_id = 102;
    hooks.deliver_roster(testkit::build_veterans(runtime, hooks.roster, records));
    std::cout << "ready" << std::endl;
    return serve_until_told(nullptr, false);
}

}  // namespace
}  // namespace corvantile

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int verdict = 2;
    if (mode == "core" && (argc == 2 || (argc == 3 && std::string(argv[2]) == "--log"))) {
        verdict = corvantile::run_core(argc == 3);
    } else if (mode == "library" && argc == 3) {
        verdict = corvantile::run_library(argv[2]);
    } else {
        std::cout << "usage: corvantile_bridge_host core [--log] | library <path of the plug-in>" << std::endl;
    }
    std::cout.flush();
    // The bridge thread runs on; leave without tearing down what it may still touch.
    std::_Exit(verdict);
}
