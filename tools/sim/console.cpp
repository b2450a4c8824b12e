/*
 * Turns one line typed at the simulator's console into a command, or into a message for the user.
 * The line is split into words, and each known form is matched by its first word and its exact
 * word count, so extra words make a command unknown. A blank line is neither a command nor an
 * error: it succeeds with an empty optional.
 */
#include "console.h"

#include <charconv>
#include <string>
#include <vector>

#include "options.h"

namespace corvantile::sim {
namespace {

// The words are views into the line and copy nothing, so they are usable only while its text
// lives.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r\n", position);
        if (start == std::string_view::npos) break;
        // The last word may have no blank after it; the search then returns npos, which is cut
        // down to the line's length.
        const std::size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
        words.push_back(line.substr(start, end - start));
        position = end;
    }
    return words;
}

}  // namespace

Result<std::optional<ConsoleCommand>> parse_console_command(std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty()) return std::optional<ConsoleCommand>();
    const auto command = [](ConsoleAction action) { return std::optional<ConsoleCommand>(ConsoleCommand{action, {}}); };
    const std::string_view first = words[0];
    const bool alone = words.size() == 1;
    if (alone && (first == "help" || first == "?")) return command(ConsoleAction::help);
    if (alone && (first == "quit" || first == "exit")) return command(ConsoleAction::quit);
    if (alone && first == "state") return command(ConsoleAction::state);
    // The word succession may be left out: "show" and "show succession" mean the same.
    if ((first == "show" || first == "hide") && (alone || (words.size() == 2 && words[1] == "succession"))) {
        return command(first == "show" ? ConsoleAction::show_succession : ConsoleAction::hide_succession);
    }
    if (first == "guests" && words.size() == 2 && words[1] == "reload") return command(ConsoleAction::reload_guests);
    if (first == "roster" && words.size() >= 2 && words.size() <= 3 && words[1] == "reload") {
        ConsoleCommand reload{ConsoleAction::reload_roster, {}};
        if (words.size() == 3) {
            std::size_t count = 0;
            const std::string_view text = words[2];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
            // The whole word must be a number: for "12x" the conversion stops at the x, short of
            // the end. An unsigned count also refuses "-1", and a number too large for it gives an
            // error.
            if (error != std::errc{} || end != text.data() + text.size() || count > MAX_DEMO_VETERANS) {
                return fail("roster reload takes a number of veterans from 0 to " + std::to_string(MAX_DEMO_VETERANS));
            }
            reload.veterans = count;
        }
        return std::optional<ConsoleCommand>(reload);
    }
    // At least one word exists here, so both searches find a position. The message quotes the line
    // as typed, without its outer blanks.
    const std::size_t start = line.find_first_not_of(" \t\r\n");
    const std::size_t end = line.find_last_not_of(" \t\r\n");
    return fail("unknown command \"" + std::string(line.substr(start, end - start + 1)) + "\"; type help for the list");
}

}  // namespace corvantile::sim
