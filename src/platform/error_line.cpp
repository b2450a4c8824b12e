#include <string>

#include "platform/platform.h"

namespace corvantile::platform {

std::string system_error_line(std::string_view message, int code) {
    std::string line;
    line.reserve(message.size() + 24);
    bool in_break = false;
    for (char c : message) {
        if (c == '\r' || c == '\n') {
            in_break = true;
            continue;
        }
        if (in_break && !line.empty() && line.back() != ' ') line += ' ';
        in_break = false;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const std::string code_text = "(os error " + std::to_string(code) + ")";
    return line.empty() ? code_text : line + " " + code_text;
}

}  // namespace corvantile::platform
