#include "host/game_calls.h"

#include "host/host_api.h"
#include "host/status_record.h"
#include "support/text.h"

namespace corvantile::host {

std::string exception_code_text(std::uint32_t code) {
    std::string digits = hex_lower(code);
    for (char& digit : digits) {
        if (digit >= 'a' && digit <= 'f') digit = static_cast<char>(digit - 'a' + 'A');
    }
    if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
    return "0x" + digits;
}

std::string game_exception_text(std::uint32_t code, std::string_view where) {
    return "game code raised exception " + exception_code_text(code) + " in " + std::string(where);
}

void record_and_log(std::string_view log_prefix, std::string (*make_text)(const void* parts), const void* parts) noexcept {
    try {
        const std::string text = make_text(parts);
        set_last_error(text);
        log_line(std::string(log_prefix) + text);
    } catch (...) {
    }
}

void report_game_exception(std::string_view log_prefix, std::string_view where, std::uint32_t code) noexcept {
    record_and_log(log_prefix, [&] { return game_exception_text(code, where); });
}

}  // namespace corvantile::host
