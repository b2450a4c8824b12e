#pragma once
// The simulator's command line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvantile::sim {

// The serializer's array limit. The store's text limit is lower: the plug-in refuses a roster of
// more than about 5,000 demo veterans with its own log line, which is worth seeing too.
inline constexpr std::size_t MAX_DEMO_VETERANS = 8192;
inline constexpr std::size_t DEFAULT_DEMO_VETERANS = 40;

inline constexpr std::string_view USAGE =
    "usage: corvantile-sim [--v2] [--veterans N] [--no-page] [--page-dir DIR] [--console] [--plugin PATH]...\n"
    "  --v2            start the plug-in through hachimi_init with the version-2 host table\n"
    "                  (default: hachimi_init_v3 with the name lookup)\n"
    "  --veterans N    trained characters in the demo roster, 0 to 8192 (default 40); the plug-in\n"
    "                  refuses a roster of more than about 5,000 as too large for the bridge\n"
    "  --no-page       do not serve the demo page on http://localhost:8787\n"
    "  --page-dir DIR  serve the demo page from DIR (default: sim-page beside the program)\n"
    "  --console       take the console's commands from standard input even when it is not a\n"
    "                  terminal, as a script sends them; the end of the input stops the simulator\n"
    "  --plugin PATH   load another host plug-in (a companion) after ours, through its own entry\n"
    "                  point as the host does (hachimi_init_v3, or hachimi_init with --v2); repeatable\n";

struct Options {
    bool version_two_entry = false;
    std::size_t veterans = DEFAULT_DEMO_VETERANS;
    bool serve_page = true;
    std::optional<std::string> page_dir;
    bool console = false;
    bool show_help = false;
    std::vector<std::string> plugins;  // in the order given, each loaded after ours
};

// The arguments after the program name; a failure is one line for the user, shown above USAGE.
Result<Options> parse_options(std::span<const std::string_view> arguments);

}  // namespace corvantile::sim
