#pragma once
// The game as the simulator plays it: the fake runtime and game with demo data, and the moves the
// game makes on its main thread: the roster delivery and the career-start screens. Every member
// function runs on the main loop's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_runtime.h"

namespace corvantile::sim {

class DemoGame {
public:
    // Builds the game's classes; the plug-in is loaded after this and hooks them.
    explicit DemoGame(std::size_t veterans);
    DemoGame(const DemoGame&) = delete;
    DemoGame& operator=(const DemoGame&) = delete;

    // What the game does once the plug-in is in: it receives the roster and opens the career start.
    void play_opening();

    // The game receives its roster again, each time a little changed (a new revision for the browser).
    void reload_roster(std::optional<std::size_t> veterans);
    void show_succession();
    void hide_succession();

    // The fake game's screens and the plug-in's menu section, for GET /state and the console.
    nlohmann::json state();
    std::string describe_state();

private:
    void deliver_roster();

    testkit::FakeRuntime runtime_;
    testkit::FakeGame game_;
    testkit::FakeGameHooks hooks_;
    std::size_t veterans_;
    std::uint32_t roster_deliveries_ = 0;
    il2cpp::Object* shown_step_ = nullptr;
};

}  // namespace corvantile::sim
