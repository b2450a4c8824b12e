#include "demo_game.h"

#include "output.h"
#include "capture/marker_scan.h"
#include "support/utf8.h"
#include "testkit/fake_host.h"
#include "testkit/msgpack_from_json.h"
#include "testkit/veterans_fixture.h"

namespace corvantile::sim {
namespace {

// deliver_roster adds its delivery count to the first seed, so each reload differs. The guest seed
// changes only by kind, which keeps the response and the screen in step.
constexpr std::uint32_t ROSTER_SEED = 8787;
constexpr std::uint32_t GUEST_SEED = 17823;
constexpr std::int64_t PLAYER_VIEWER_ID = 184467440737;

// CharaIdentity::source keeps these as bare pointers, which stay valid because string literals
// live as long as the process.
constexpr const char* OWNED = "owned";
constexpr const char* RENTAL = "rental";
constexpr const char* EVENT_RENTAL = "event_rental";

}  // namespace

// show_succession enters front() as the chosen card, so the list must not be empty.
const std::vector<std::int32_t> DEMO_TRAINEE_CARDS = {100101, 100201, 100302, 100402, 100601, 100701, 101001,
                                                      101101, 101301, 101802, 102301, 103001};

// Rows of one owner must stand together and be of one kind: the loops below add a user only when
// the owner differs from the row before. An owner split over two places would be listed twice. An
// owner id of 0 would get no user if it came first, since 0 is the loops' starting value.
const std::vector<DemoGuest> DEMO_GUESTS = {
    {58210431, 100101, 211806734455, u"Sakura Trainer", false}, {58210977, 101301, 211806734455, u"Sakura Trainer", false},
    {40377102, 100601, 305512098231, u"Hokuto", false},         {40377855, 102301, 305512098231, u"Hokuto", false},
    {71930018, 100402, 418820337104, u"Mira Okada", false},     {71930266, 101001, 418820337104, u"Mira Okada", false},
    {66012004, 100201, 529031845512, u"タキオン研究会", false}, {66012391, 103001, 529031845512, u"タキオン研究会", false},
    {90000101, 100701, 900000000001, u"Spring Cup event", true}, {90000102, 101101, 900000000001, u"Spring Cup event", true},
    {90000103, 101802, 900000000001, u"Spring Cup event", true},
};

// Each fake is built on one before it, so runtime_, game_, career_ and responses_ must stay
// declared in this order in the class. Members are initialised in declaration order, whatever the
// order written here.
DemoGame::DemoGame(std::size_t veterans)
    : game_(runtime_), career_(game_), responses_(game_), veterans_(veterans) {
    // The game's character data on the succession screen holds what the screen shows of a rental
    // character, under the game's own field names, beside the identity the fake game gives it.
    const testkit::FakeRuntime::SystemClasses& system = runtime_.system;
    // The classes are made from the inside out: the factor class first, then its array class, then
    // the parent class with a field of that array type. The field names are C# backing-field names
    // and must match the strings that factor_array and new_screen_guest write to.
    screen_factor_ = runtime_.add_class(game_.image, "Gallop", "SuccessionFactorData")
                         .field("<FactorId>k__BackingField", system.int32)
                         .field("<Level>k__BackingField", system.int32);
    il2cpp::Class* int_array_class = runtime_.array_class(system.int32);
    il2cpp::Class* factor_array_class = runtime_.array_class(screen_factor_);
    screen_succession_chara_ = runtime_.add_class(game_.image, "Gallop", "SuccessionCharaData")
                                   .field("_positionId", system.int32)
                                   .field("_cardId", system.int32)
                                   .field("_rank", system.int32)
                                   .field("<FactorDataArray>k__BackingField", factor_array_class)
                                   .field("_winSaddleIdArray", int_array_class);
    il2cpp::Class* succession_array_class = runtime_.array_class(screen_succession_chara_);
    // The fake game has already made this class, so it is extended in place rather than added.
    // Without these fields new_screen_guest would have nowhere to put the rank, factors, saddles
    // and parents.
    runtime_.edit(game_.trained_chara_data)
        .field("_rank", system.int32)
        .field("_rankScore", system.int32)
        .field("<FactorDataArray>k__BackingField", factor_array_class)
        .field("_winSaddleIdArray", int_array_class)
        .field("<SuccessionCharaList>k__BackingField", succession_array_class);
}

// The roster comes first because deliver_favorites picks from veteran_ids_, which is empty until
// then and would give no markers.
void DemoGame::play_opening() {
    deliver_roster();
    deliver_favorites();
    deliver_guest_response();
    show_succession();
}

void DemoGame::deliver_roster() {
    const std::vector<testkit::VeteranRecord> records =
        testkit::generate_veteran_records(veterans_, ROSTER_SEED + roster_deliveries_);
    ++roster_deliveries_;
    veteran_ids_.clear();
    for (const testkit::VeteranRecord& record : records) {
        veteran_ids_.push_back(record.trained_chara_id);
        il2cpp::Object* chara = game_.add_trained_chara_data(record.trained_chara_id);
        runtime_.set_field<std::int32_t>(chara, "_cardId", record.card_id);
        charas_[chara] = {record.trained_chara_id, std::nullopt, OWNED};
    }
    career_.hooks.deliver_roster(testkit::build_veterans(runtime_, career_.hooks.roster, records));
    print_line("sim: the game received its roster of " + std::to_string(records.size()) + " veterans");
}

// A given count is kept: after a reload with 30, a reload without a number delivers 30 again. The
// favourite markers are not sent again.
void DemoGame::reload_roster(std::optional<std::size_t> veterans) {
    if (veterans) veterans_ = *veterans;
    deliver_roster();
}

// Marks every sixth veteran, starting with the first. The number runs through 1 to 4 and the memo
// through the five texts: index 0 gets 1 and "Mile ace", while index 24 is marker 4 and gets 1 + 4
// % 4 = 1 and "Keep for the cup". The empty and the Japanese memo bring those cases into the demo.
void DemoGame::deliver_favorites() {
    static const char* const memos[] = {"Mile ace", "Stamina parent", "", "ダート用", "Keep for the cup"};
    std::vector<testkit::FavoriteMarker> markers;
    for (std::size_t i = 0; i < veteran_ids_.size(); i += 6) {
        markers.push_back({veteran_ids_[i], static_cast<std::int32_t>(1 + i / 6 % 4), memos[i / 6 % 5]});
    }
    responses_.update_favorites(responses_.new_favorites(markers));
    print_line("sim: the game updated " + std::to_string(markers.size()) + " favourite markers");
}

namespace {

// Starting from an explicit array makes an empty list come out as [] and not as null, which a
// default JSON value would be.
nlohmann::json factors_json(const std::vector<testkit::FactorRecord>& factors) {
    nlohmann::json array = nlohmann::json::array();
    for (const testkit::FactorRecord& factor : factors) array.push_back({{"factor_id", factor.factor_id}, {"level", factor.level}});
    return array;
}

// A guest as the server sends it in succession data, with the fields of a trained character.
nlohmann::json guest_json(const DemoGuest& guest, const testkit::VeteranRecord& r) {
    nlohmann::json skills = nlohmann::json::array();
    for (const testkit::SkillRecord& skill : r.skill_array) skills.push_back({{"skill_id", skill.skill_id}, {"level", skill.level}});
    nlohmann::json parents = nlohmann::json::array();
    for (const testkit::SuccessionCharaRecord& s : r.succession_chara_array) {
        parents.push_back({{"position_id", s.position_id}, {"card_id", s.card_id}, {"rank", s.rank},
                           {"owner_viewer_id", s.owner_viewer_id}, {"factor_info_array", factors_json(s.factor_info_array)},
                           {"win_saddle_id_array", s.win_saddle_id_array}});
    }
    return {
        {"trained_chara_id", guest.trained_chara_id}, {"viewer_id", guest.owner_viewer_id},
        {"owner_viewer_id", guest.owner_viewer_id},   {"card_id", guest.card_id},
        {"rank", r.rank},                             {"rank_score", r.rank_score},
        {"speed", r.speed},                           {"stamina", r.stamina},
        {"power", r.power},                           {"guts", r.guts},
        {"wiz", r.wiz},                               {"fans", r.fans},
        {"running_style", r.running_style},           {"proper_distance_short", r.proper_distance_short},
        {"proper_distance_middle", r.proper_distance_middle}, {"proper_distance_long", r.proper_distance_long},
        {"proper_ground_turf", r.proper_ground_turf}, {"proper_ground_dirt", r.proper_ground_dirt},
        {"is_locked", r.is_locked},                   {"create_time", r.create_time},
        {"nickname", utf8_of_utf16(r.nickname)},                       {"factor_info_array", factors_json(r.factor_info_array)},
        {"win_saddle_id_array", r.win_saddle_id_list}, {"skill_array", skills},
        {"succession_chara_array", parents},
    };
}

// What the server knows of each demo guest (indexed as DEMO_GUESTS); the screen shows the same.
std::vector<testkit::VeteranRecord> guest_records(bool event_rental) {
    return testkit::generate_veteran_records(DEMO_GUESTS.size(), GUEST_SEED + (event_rental ? 1 : 0));
}

nlohmann::json succession_data(bool event_rental) {
    const std::vector<testkit::VeteranRecord> records = guest_records(event_rental);
    nlohmann::json charas = nlohmann::json::array();
    nlohmann::json users = nlohmann::json::array();
    std::int64_t last_owner = 0;
    for (std::size_t i = 0; i < DEMO_GUESTS.size(); ++i) {
        const DemoGuest& guest = DEMO_GUESTS[i];
        if (guest.event_rental != event_rental) continue;
        charas.push_back(guest_json(guest, records[i]));
        if (guest.owner_viewer_id != last_owner) {
            users.push_back({{"viewer_id", guest.owner_viewer_id}, {"name", utf8_of_utf16(guest.owner_name)},
                             {"honor_id", 1000 + i}, {"leader_chara_id", guest.card_id / 100}});
            last_owner = guest.owner_viewer_id;
        }
    }
    return {{capture::GUEST_MARKER, charas}, {"summary_user_info_array", users}};
}

}  // namespace

// Wraps both sections in the response envelope and passes it on as bytes. It touches neither
// screen_ nor charas_, so it works the same with the screen open or closed.
void DemoGame::deliver_guest_response() {
    const nlohmann::json response = {
        {"data_headers", {{"viewer_id", PLAYER_VIEWER_ID}, {"sid", "5f0c2a7e9b1d4c3a8e6f0b2d4a6c8e01"},
                          {"servertime", 1767225600}, {"result_code", 1}}},
        {"data", {{"succession_trained_chara_data", succession_data(false)},
                  {"event_succession_trained_chara_data", succession_data(true)}}},
    };
    const std::vector<std::uint8_t> bytes = testkit::msgpack_from_json(response);
    responses_.receive_response(bytes);
    print_line("sim: the game decompressed a server response of " + std::to_string(bytes.size()) +
               " bytes with rental and event-rental guests");
}

// new_array takes the class of the elements, unlike the field declarations, which need the array
// class. Empty input gives an array of length zero, not null.
il2cpp::Array* DemoGame::int_array(const std::vector<std::int32_t>& values) {
    il2cpp::Array* array = runtime_.new_array(runtime_.system.int32, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) runtime_.set_element(array, i, values[i]);
    return array;
}

il2cpp::Array* DemoGame::factor_array(const std::vector<testkit::FactorRecord>& factors) {
    il2cpp::Array* array = runtime_.new_array(screen_factor_, factors.size());
    for (std::size_t i = 0; i < factors.size(); ++i) {
        il2cpp::Object* factor = runtime_.new_object(screen_factor_);
        runtime_.set_field<std::int32_t>(factor, "<FactorId>k__BackingField", factors[i].factor_id);
        runtime_.set_field<std::int32_t>(factor, "<Level>k__BackingField", factors[i].level);
        runtime_.set_element(array, i, factor);
    }
    return array;
}

il2cpp::Object* DemoGame::new_screen_guest(const DemoGuest& guest, const testkit::VeteranRecord& record) {
    il2cpp::Object* chara = game_.new_trained_chara_data(guest.trained_chara_id, guest.owner_viewer_id);
    runtime_.set_field<std::int32_t>(chara, "_cardId", guest.card_id);
    runtime_.set_field<std::int32_t>(chara, "_rank", record.rank);
    runtime_.set_field<std::int32_t>(chara, "_rankScore", record.rank_score);
    runtime_.set_field(chara, "<FactorDataArray>k__BackingField", factor_array(record.factor_info_array));
    runtime_.set_field(chara, "_winSaddleIdArray", int_array(record.win_saddle_id_list));
    il2cpp::Array* parents = runtime_.new_array(screen_succession_chara_, record.succession_chara_array.size());
    for (std::size_t i = 0; i < record.succession_chara_array.size(); ++i) {
        const testkit::SuccessionCharaRecord& source = record.succession_chara_array[i];
        il2cpp::Object* parent = runtime_.new_object(screen_succession_chara_);
        runtime_.set_field<std::int32_t>(parent, "_positionId", source.position_id);
        runtime_.set_field<std::int32_t>(parent, "_cardId", source.card_id);
        runtime_.set_field<std::int32_t>(parent, "_rank", source.rank);
        runtime_.set_field(parent, "<FactorDataArray>k__BackingField", factor_array(source.factor_info_array));
        runtime_.set_field(parent, "_winSaddleIdArray", int_array(source.win_saddle_id_array));
        runtime_.set_element(parents, i, parent);
    }
    runtime_.set_field(chara, "<SuccessionCharaList>k__BackingField", parents);
    return chara;
}

// An open screen keeps the objects it has; only the response goes out again, with the same guests.
void DemoGame::reload_guests() { deliver_guest_response(); }

void DemoGame::show_succession() {
    if (screen_) hide_succession();
    screen_ = career_.new_screen(DEMO_TRAINEE_CARDS, DEMO_TRAINEE_CARDS.front());
    const std::vector<testkit::VeteranRecord> rental_records = guest_records(false);
    const std::vector<testkit::VeteranRecord> event_records = guest_records(true);
    std::vector<il2cpp::Object*> rentals, rental_users, event_rentals, event_users;
    std::int64_t last_owner = 0;
    for (std::size_t i = 0; i < DEMO_GUESTS.size(); ++i) {
        const DemoGuest& guest = DEMO_GUESTS[i];
        il2cpp::Object* chara = new_screen_guest(guest, (guest.event_rental ? event_records : rental_records)[i]);
        charas_[chara] = {guest.trained_chara_id, guest.owner_viewer_id, guest.event_rental ? EVENT_RENTAL : RENTAL};
        (guest.event_rental ? event_rentals : rentals).push_back(chara);
        if (guest.owner_viewer_id != last_owner) {
            (guest.event_rental ? event_users : rental_users)
                .push_back(career_.new_rental_user(guest.owner_viewer_id, guest.owner_name));
            last_owner = guest.owner_viewer_id;
        }
    }
    career_.set_rentals(screen_->entry, rentals, rental_users);
    career_.set_event_rentals(screen_->entry, event_rentals, event_users);
    ++screens_shown_;
    career_.hooks.show(screen_->succession_step);
    print_line("sim: the career start is shown: " + std::to_string(DEMO_TRAINEE_CARDS.size()) +
               " owned trainee cards, succession screen with " + std::to_string(rentals.size()) + " rental and " +
               std::to_string(event_rentals.size()) + " event-rental parents");
}

void DemoGame::hide_succession() {
    if (!screen_) {
        print_line("sim: the succession screen is not shown");
        return;
    }
    // The hook needs the step held in screen_, so the reset has to come after it.
    career_.hooks.hide(screen_->succession_step, false);
    screen_.reset();
    print_line("sim: the succession screen is hidden");
}

// Needs an open screen, since screen_ is read unchecked. An empty slot gives JSON null, and an
// object missing from charas_ gives source "unknown" without an owner key. For an owned veteran
// the owner key is there but null.
nlohmann::json DemoGame::parent_state(int slot) const {
    il2cpp::Object* chara = career_.parent_in_slot(screen_->entry, slot);
    if (chara == nullptr) return nullptr;
    const auto known = charas_.find(chara);
    if (known == charas_.end()) return {{"trained_chara_id", game_.trained_chara_id(chara)}, {"source", "unknown"}};
    const CharaIdentity& identity = known->second;
    return {{"trained_chara_id", identity.trained_chara_id},
            {"owner_viewer_id", identity.owner_viewer_id ? nlohmann::json(*identity.owner_viewer_id) : nlohmann::json()},
            {"source", identity.source}};
}

// Each call has the fake host draw the menu anew, so the texts are current. The card_select and
// parents keys exist only while a screen is open, so readers must check for that first.
nlohmann::json DemoGame::state() {
    nlohmann::json menu = nlohmann::json::array();
    for (const testkit::MenuCall& call : testkit::FakeHost::instance().draw_menu()) {
        if (call.function != "separator") menu.push_back(call.text);
    }
    nlohmann::json now = {
        {"succession_shown", screen_.has_value()},
        {"screens_shown", screens_shown_},
        {"roster_veterans", veterans_},
        {"menu", menu},
    };
    if (screen_) {
        now["card_select"] = {{"entered_card_id", career_.entered_card(screen_->entry)},
                              {"member_card_ids", DEMO_TRAINEE_CARDS}};
        now["parents"] = {{"a", parent_state(1)}, {"b", parent_state(2)}};
    }
    return now;
}

// Gives one line such as "state: succession=shown; entered card=100101; parent a=58210431 (rental
// from 211806734455); parent b=empty; roster=60 veterans; menu: ...".
std::string DemoGame::describe_state() {
    const nlohmann::json now = state();
    std::string line = "state: succession=" + std::string(screen_ ? "shown" : "hidden");
    // The const lookups below need their keys to exist, and state() adds them under this same
    // condition.
    if (screen_) {
        line += "; entered card=" + now["card_select"]["entered_card_id"].dump();
        for (const char* slot : {"a", "b"}) {
            const nlohmann::json& parent = now["parents"][slot];
            line += "; parent " + std::string(slot) + "=";
            if (parent.is_null()) {
                line += "empty";
            } else {
                line += parent["trained_chara_id"].dump() + " (" + parent["source"].get<std::string>();
                // The key is tested before it is read because an unknown parent has none; the null
                // test then leaves out the owner of the player's own veterans.
                if (parent.contains("owner_viewer_id") && !parent["owner_viewer_id"].is_null()) {
                    line += " from " + parent["owner_viewer_id"].dump();
                }
                line += ")";
            }
        }
    }
    line += "; roster=" + std::to_string(veterans_) + " veterans; menu:";
    // The first menu text follows a space and later ones a bar, so no bar is left at the end and
    // an empty menu adds nothing.
    const char* separator = " ";
    for (const auto& text : now["menu"]) {
        line += separator + text.get<std::string>();
        separator = " | ";
    }
    return line;
}

}  // namespace corvantile::sim
