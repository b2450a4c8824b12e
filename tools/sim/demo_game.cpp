#include "demo_game.h"

#include "output.h"
#include "testkit/fake_host.h"
#include "testkit/roster_fixture.h"

namespace corvantile::sim {
namespace {

constexpr std::uint32_t ROSTER_SEED = 8787;

}  // namespace

DemoGame::DemoGame(std::size_t veterans) : game_(runtime_), hooks_(game_), veterans_(veterans) {}

void DemoGame::play_opening() {
    deliver_roster();
    show_succession();
}

void DemoGame::deliver_roster() {
    const std::vector<testkit::TrainedCharaRecord> records =
        testkit::generate_roster_records(veterans_, ROSTER_SEED + roster_deliveries_);
    ++roster_deliveries_;
    for (const testkit::TrainedCharaRecord& record : records) game_.add_trained_chara_data(record.trained_chara_id);
    hooks_.deliver_roster(testkit::build_roster(runtime_, hooks_.roster, records));
    print_line("sim: the game received its roster of " + std::to_string(records.size()) + " veterans");
}

void DemoGame::reload_roster(std::optional<std::size_t> veterans) {
    if (veterans) veterans_ = *veterans;
    deliver_roster();
}

void DemoGame::show_succession() {
    if (shown_step_ != nullptr) hide_succession();
    shown_step_ = hooks_.new_succession_step();
    hooks_.show(shown_step_);
    print_line("sim: the career-start succession screen is shown");
}

void DemoGame::hide_succession() {
    if (shown_step_ == nullptr) {
        print_line("sim: the succession screen is not shown");
        return;
    }
    hooks_.hide(shown_step_, false);
    shown_step_ = nullptr;
    print_line("sim: the succession screen is hidden");
}

nlohmann::json DemoGame::state() {
    nlohmann::json menu = nlohmann::json::array();
    for (const testkit::MenuCall& call : testkit::FakeHost::instance().draw_menu()) {
        if (call.function != "separator") menu.push_back(call.text);
    }
    return {
        {"succession_shown", shown_step_ != nullptr},
        {"roster_veterans", veterans_},
        {"menu", menu},
    };
}

std::string DemoGame::describe_state() {
    const nlohmann::json now = state();
    std::string line = "state: succession=" + std::string(now["succession_shown"] ? "shown" : "hidden") +
                       "; roster=" + std::to_string(veterans_) + " veterans";
    for (const auto& text : now["menu"]) line += "; " + text.get<std::string>();
    return line;
}

}  // namespace corvantile::sim
