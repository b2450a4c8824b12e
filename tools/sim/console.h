#pragma once
// The commands the simulator's terminal console takes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace corvantile::sim {

inline constexpr std::string_view CONSOLE_HELP =
    "commands:\n"
    "  help               this list\n"
    "  roster reload [N]  the game receives its roster again, changed (with N veterans if given)\n"
    "  guests reload      the game receives the server's response with the guests again; the\n"
    "                     plug-in takes it while the succession screen is hidden (full records,\n"
    "                     until the screen's own lists replace them when it shows)\n"
    "  show succession    the career-start screen opens again (a new succession step)\n"
    "  hide succession    the career-start screen closes\n"
    "  state              the fake game's screens: entered card, parents, succession shown\n"
    "  quit               stop the simulator\n";

enum class ConsoleAction { help, reload_roster, reload_guests, show_succession, hide_succession, state, quit };

struct ConsoleCommand {
    ConsoleAction action = ConsoleAction::help;
    std::optional<std::size_t> veterans;  // roster reload only
};

// An empty line gives nothing to do; a failure is one line for the user.
Result<std::optional<ConsoleCommand>> parse_console_command(std::string_view line);

}  // namespace corvantile::sim
