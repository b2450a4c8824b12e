#include "plugin/status_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantile::plugin {
namespace {

// The defaulted comparison covers the context pointer too, so a call with the right text but the
// wrong context does not match.
struct Call {
    std::string function;
    std::string text;
    void* ui;
    bool operator==(const Call&) const = default;
};

// Shared at namespace scope because the drawing functions are plain function pointers whose
// parameters leave no room for a recorder.
std::vector<Call> drawn;

void record_heading(void* ui, const char* text) { drawn.push_back({"heading", text, ui}); }
void record_label(void* ui, const char* text) { drawn.push_back({"label", text, ui}); }
void record_small(void* ui, const char* text) { drawn.push_back({"small", text, ui}); }
void record_separator(void* ui) { drawn.push_back({"separator", "", ui}); }

class StatusSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        drawn.clear();
        gui.gui_ui_heading = &record_heading;
        gui.gui_ui_label = &record_label;
        gui.gui_ui_small = &record_small;
        gui.gui_ui_separator = &record_separator;
    }

    // Clears the list first, so the result holds the calls of this one drawing even if a test
    // draws several times.
    std::vector<Call> draw() {
        drawn.clear();
        draw_status_section(&ui, gui, flags, status);
        return drawn;
    }

    // Only the address matters: it serves as an opaque handle that must reach each drawing call
    // unchanged.
    int ui = 0;
    host::HostApi gui;
    host::ProcessFlags flags;
    host::StatusRecord status;
};

TEST_F(StatusSectionTest, DrawsTheSectionInOrderWithTheDrawingContext) {
    flags.veterans_count = 42;
    EXPECT_EQ(draw(), (std::vector<Call>{
                          {"heading", "Corvantile Companion", &ui},
                          {"label", "Version 0.3.9", &ui},
                          {"separator", "", &ui},
                          {"label", "Hooks: degraded", &ui},
                          {"label", "Roster: 42 veterans", &ui},
                          {"label", "Browser: disconnected", &ui},
                          {"small", "Last error: none", &ui},
                      }));
}

TEST_F(StatusSectionTest, ShowsTheBrowserAndTheLastErrorWithNulsAsSpaces) {
    host::write_flag(flags.browser_connected, true);
    // The explicit length 31 carries the text past the NUL. Built from the literal alone, the view
    // would end after the 17 characters of "roster hook: game". The drawing functions take C
    // strings, so an unreplaced NUL would cut the line at the same place.
    status.set_last_error(std::string_view("roster hook: game\0image missing", 31));
    const std::vector<Call> calls = draw();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5].text, "Browser: connected");
    EXPECT_EQ(calls[6].text, "Last error: roster hook: game image missing");
}

TEST_F(StatusSectionTest, RosterLineWritesTheCountInUnsignedDecimal) {
    EXPECT_EQ(roster_line(flags), "Roster: 0 veterans");
    flags.veterans_count = UINT64_MAX;
    EXPECT_EQ(roster_line(flags), "Roster: 18446744073709551615 veterans");
}

TEST_F(StatusSectionTest, LastErrorLineSaysNoneOnlyForAnEmptyText) {
    EXPECT_EQ(last_error_line(""), "Last error: none");
    EXPECT_EQ(last_error_line("roster hook: game image missing"), "Last error: roster hook: game image missing");
}

TEST(HooksReady, NeedsTheRosterAndSuccessionHooksAndPumpsUnlessTheLegacyDriverStandsIn) {
    enum : unsigned { ROSTER = 1, SHOW = 2, HIDE = 4, CORE = 8, ALL = 16, LEGACY = 32, UNRELATED = 64 };
    struct Case {
        unsigned set;
        bool ready;
    };
    const Case cases[] = {
        {ROSTER | SHOW | HIDE | CORE | ALL, true},
        {ROSTER | SHOW | HIDE | LEGACY, true},
        {SHOW | HIDE | CORE | ALL | LEGACY | UNRELATED, false},
        {ROSTER | HIDE | CORE | ALL, false},
        {ROSTER | SHOW | CORE | ALL, false},
        {ROSTER | SHOW | HIDE | CORE, false},
        {ROSTER | SHOW | HIDE | ALL, false},
        {ROSTER | SHOW | HIDE | UNRELATED, false},
        {0, false},
    };
    for (const Case& c : cases) {
        host::ProcessFlags flags;
        host::write_flag(flags.roster_hook_ready, (c.set & ROSTER) != 0);
        host::write_flag(flags.succession_show_ready, (c.set & SHOW) != 0);
        host::write_flag(flags.succession_hide_ready, (c.set & HIDE) != 0);
        host::write_flag(flags.core_pumps_ready, (c.set & CORE) != 0);
        host::write_flag(flags.all_pumps_ready, (c.set & ALL) != 0);
        host::write_flag(flags.card_select_driver_enabled, (c.set & LEGACY) != 0);
        // Neither the response hook nor the resolvers enter the hooks line.
        host::write_flag(flags.response_hook_ready, (c.set & UNRELATED) != 0);
        host::write_flag(flags.trainee_resolver_ready, (c.set & UNRELATED) != 0);
        host::write_flag(flags.parent_resolver_ready, (c.set & UNRELATED) != 0);
        EXPECT_EQ(hooks_ready(flags), c.ready) << "flags " << c.set;
    }
}

}  // namespace
}  // namespace corvantile::plugin
