// The simulator's command line and console commands.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "options.h"

namespace corvantile::sim {
namespace {

// Taking a vector lets the tests write the arguments as a brace list. The views point at string
// literals, so they stay valid after the vector is gone.
Result<Options> parse(std::vector<std::string_view> arguments) { return parse_options(arguments); }

TEST(SimOptions, DefaultsStartTheVersionThreeEntryWithFortyVeteransAndThePage) {
    Result<Options> options = parse({});
    ASSERT_TRUE(options) << options.error();
    EXPECT_FALSE(options->version_two_entry);
    EXPECT_EQ(options->veterans, 40u);
    EXPECT_TRUE(options->serve_page);
    EXPECT_FALSE(options->page_dir);
    EXPECT_FALSE(options->console);
    EXPECT_TRUE(options->plugins.empty());
}

TEST(SimOptions, EveryOptionIsRead) {
    Result<Options> options =
        parse({"--v2", "--veterans", "8192", "--no-page", "--page-dir", "/tmp/page", "--console", "--plugin", "a.so",
               "--plugin", "b.so"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->version_two_entry);
    EXPECT_EQ(options->veterans, MAX_DEMO_VETERANS);
    EXPECT_FALSE(options->serve_page);
    EXPECT_EQ(options->page_dir, "/tmp/page");
    EXPECT_TRUE(options->console);
    EXPECT_EQ(options->plugins, (std::vector<std::string>{"a.so", "b.so"})) << "in the order given";
    EXPECT_EQ(parse({"--veterans", "0"})->veterans, 0u);
}

TEST(SimOptions, BadArgumentsAreRefusedWithWhatWasWrong) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"--veterans"}, "--veterans needs a value"},
        {{"--veterans", "8193"}, "--veterans takes a number from 0 to 8192, not \"8193\""},
        {{"--veterans", "-1"}, "--veterans takes a number from 0 to 8192, not \"-1\""},
        {{"--veterans", "40x"}, "--veterans takes a number from 0 to 8192, not \"40x\""},
        {{"--page-dir"}, "--page-dir needs a value"},
        {{"--plugin"}, "--plugin needs a value"},
        {{"--dll"}, "unknown option \"--dll\""},
    };
    for (const Case& c : cases) {
        Result<Options> options = parse(c.arguments);
        ASSERT_FALSE(options) << c.error;
        EXPECT_EQ(options.error(), c.error);
    }
}

TEST(SimConsole, CommandsAndTheirSpellings) {
    struct Case {
        std::string_view line;
        ConsoleAction action;
        std::optional<std::size_t> veterans;
    };
    // White space around the line, including a console's "\r\n", is ignored, and a tab separates
    // words as a space does. "show" alone is short for "show succession". A roster reload without
    // a number leaves `veterans` empty, so the caller can tell it from an explicit count.
    const Case cases[] = {
        {"help", ConsoleAction::help, {}},
        {"guests reload", ConsoleAction::reload_guests, {}},
        {"  ?  ", ConsoleAction::help, {}},
        {"roster reload", ConsoleAction::reload_roster, {}},
        {"roster reload 120\r\n", ConsoleAction::reload_roster, 120},
        {"show succession", ConsoleAction::show_succession, {}},
        {"show", ConsoleAction::show_succession, {}},
        {"hide\tsuccession", ConsoleAction::hide_succession, {}},
        {"state", ConsoleAction::state, {}},
        {"quit", ConsoleAction::quit, {}},
        {"exit", ConsoleAction::quit, {}},
    };
    for (const Case& c : cases) {
        // The result has two layers: the outer one fails for a line that is not a command, the
        // inner one is empty for a blank line. Both must be checked before the command is read.
        Result<std::optional<ConsoleCommand>> command = parse_console_command(c.line);
        ASSERT_TRUE(command) << c.line << ": " << command.error();
        ASSERT_TRUE(*command) << c.line;
        EXPECT_EQ((*command)->action, c.action) << c.line;
        EXPECT_EQ((*command)->veterans, c.veterans) << c.line;
    }
}

TEST(SimConsole, AnEmptyLineDoesNothingAndUnknownCommandsAreNamed) {
    Result<std::optional<ConsoleCommand>> empty = parse_console_command(" \t\r\n");
    // A blank line is a success without a command, so pressing Enter gives no error message.
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    // The message quotes the trimmed line as a whole, so an extra word after a known command, as
    // in "state now", makes it unknown. A roster reload with a bad count is recognised and gets
    // its own message, whether the count is no number ("many") or above 8192 (9000).
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"  dance now ", "unknown command \"dance now\"; type help for the list"},
        {"show rentals", "unknown command \"show rentals\"; type help for the list"},
        {"state now", "unknown command \"state now\"; type help for the list"},
        {"roster reload many", "roster reload takes a number of veterans from 0 to 8192"},
        {"roster reload 9000", "roster reload takes a number of veterans from 0 to 8192"},
    };
    for (const auto& [line, error] : refused) {
        Result<std::optional<ConsoleCommand>> command = parse_console_command(line);
        ASSERT_FALSE(command) << line;
        EXPECT_EQ(command.error(), error);
    }
}

}  // namespace
}  // namespace corvantile::sim
