#pragma once
// The game as the simulator plays it: the fake runtime and game with demo data, and the moves the
// game makes on its main thread: the roster, favourite and guest deliveries and the career-start
// screens with their owned trainee cards and rental lists. Every member function runs on the main
// loop's thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_runtime.h"

namespace corvantile::sim {

// A friend's or an event's trained character offered as a parent.
struct DemoGuest {
    std::int32_t trained_chara_id;
    std::int32_t card_id;
    std::int64_t owner_viewer_id;
    std::u16string_view owner_name;
    bool event_rental;
};

// Cards the player owns, offered on the card select step; the first is entered when it opens.
extern const std::vector<std::int32_t> DEMO_TRAINEE_CARDS;
extern const std::vector<DemoGuest> DEMO_GUESTS;

class DemoGame {
public:
    // Builds the game's classes; the plug-in is loaded after this and hooks them.
    explicit DemoGame(std::size_t veterans);
    DemoGame(const DemoGame&) = delete;
    DemoGame& operator=(const DemoGame&) = delete;

    // What the game does once the plug-in is in: it receives the roster, the favourite markers and
    // the server's response with the guests, and opens the career start.
    void play_opening();

    // The game receives its roster again, each time a little changed (a new revision for the browser).
    void reload_roster(std::optional<std::size_t> veterans);
    // The server's response with the guests arrives again, as when the player refreshes the list.
    void reload_guests();
    // Opens the career start anew (a new succession step); an open one is hidden first.
    void show_succession();
    void hide_succession();

    // The fake game's screens and the plug-in's menu section, for GET /state and the console.
    nlohmann::json state();
    std::string describe_state();

private:
    void deliver_roster();
    void deliver_favorites();
    void deliver_guest_response();
    il2cpp::Object* new_screen_guest(const DemoGuest& guest, const testkit::VeteranRecord& record);
    il2cpp::Array* int_array(const std::vector<std::int32_t>& values);
    il2cpp::Array* factor_array(const std::vector<testkit::FactorRecord>& factors);
    nlohmann::json parent_state(int slot) const;

    testkit::FakeRuntime runtime_;
    testkit::FakeGame game_;
    testkit::FakeCareerStart career_;
    testkit::FakeGameResponses responses_;
    // The screen's own classes for what a rental character shows: its factors and its parents.
    il2cpp::Class* screen_factor_ = nullptr;
    il2cpp::Class* screen_succession_chara_ = nullptr;
    std::size_t veterans_;
    std::uint32_t roster_deliveries_ = 0;
    std::vector<std::int32_t> veteran_ids_;  // of the roster delivered last
    std::optional<testkit::CareerStartScreen> screen_;
    std::uint32_t screens_shown_ = 0;

    struct CharaIdentity {
        std::int32_t trained_chara_id;
        std::optional<std::int64_t> owner_viewer_id;
        const char* source;
    };
    std::map<il2cpp::Object*, CharaIdentity> charas_;  // every trained character object the game holds
};

}  // namespace corvantile::sim
