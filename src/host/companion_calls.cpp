#include "host/companion_calls.h"


namespace corvantile::host {

std::string companion_raise_text(std::string_view callback_name, const std::uint32_t* code) {
    std::string text(callback_name);
    if (code == nullptr) return text + " callback raised a C++ exception";
    return text + " callback raised exception " + exception_code_text(*code);
}

void report_companion_raise(std::string_view callback_name, const std::uint32_t* code) noexcept {
    record_and_log(COMPANION_LOG_PREFIX, [&] { return companion_raise_text(callback_name, code); });
}

}  // namespace corvantile::host
