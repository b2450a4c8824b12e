#include "options.h"

#include <charconv>

namespace corvantile::sim {

Result<Options> parse_options(std::span<const std::string_view> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const auto value = [&]() -> Result<std::string_view> {
            if (i + 1 >= arguments.size()) return fail(std::string(argument) + " needs a value");
            return arguments[++i];
        };
        if (argument == "--v2") {
            options.version_two_entry = true;
        } else if (argument == "--console") {
            options.console = true;
        } else if (argument == "--no-page") {
            options.serve_page = false;
        } else if (argument == "--help" || argument == "-h") {
            options.show_help = true;
        } else if (argument == "--veterans") {
            Result<std::string_view> text = value();
            if (!text) return fail(text.error());
            std::size_t count = 0;
            const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
            if (error != std::errc{} || end != text->data() + text->size() || count > MAX_DEMO_VETERANS) {
                return fail("--veterans takes a number from 0 to " + std::to_string(MAX_DEMO_VETERANS) + ", not \"" +
                            std::string(*text) + "\"");
            }
            options.veterans = count;
        } else if (argument == "--plugin") {
            Result<std::string_view> text = value();
            if (!text) return fail(text.error());
            options.plugins.emplace_back(*text);
        } else if (argument == "--page-dir") {
            Result<std::string_view> text = value();
            if (!text) return fail(text.error());
            options.page_dir = std::string(*text);
        } else {
            return fail("unknown option \"" + std::string(argument) + "\"");
        }
    }
    return options;
}

}  // namespace corvantile::sim
