#pragma once
// Calls into game code from our side of a boundary (the host's scheduler, its menu, a companion's
// export). A managed exception of the game is, on Windows, an SEH exception that our frames can
// neither catch nor clean up after: the guard stops it right at the call, so nothing of ours is
// unwound, and the caller turns the interrupted call into the failure it already has.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/guarded_call.h"

namespace corvantile::host {

inline constexpr std::string_view PUMPS_LOG_PREFIX = "[pumps] ";

// "0xE06D7363": an exception code as every log line spells it.
std::string exception_code_text(std::uint32_t code);

// "game code raised exception 0xE06D7363 in UpdateEntryInfo"
std::string game_exception_text(std::uint32_t code, std::string_view where);

// Records make_text() as the last error and logs it behind `log_prefix`. Never throws: a text that
// cannot be built (out of memory) is dropped.
void record_and_log(std::string_view log_prefix, std::string (*make_text)(const void* parts), const void* parts) noexcept;
template <class MakeText>
void record_and_log(std::string_view log_prefix, const MakeText& make_text) noexcept {
    record_and_log(log_prefix, [](const void* parts) { return (*static_cast<const MakeText*>(parts))(); }, &make_text);
}

// Logs "<log_prefix><game_exception_text>" once and records the text as the last error. Never throws.
void report_game_exception(std::string_view log_prefix, std::string_view where, std::uint32_t code) noexcept;

// Runs `call`, which calls game code, behind the guard: the code of the exception the game raised,
// or nothing when the call returned.
template <class Call>
std::optional<std::uint32_t> raised_by_game_code(Call&& call) {
    unsigned long code = 0;
    auto* target = &call;
    const int completed = corvantile_guarded_call(
        [](void* context) { (*static_cast<decltype(target)>(context))(); }, target, &code);
    if (completed != 0) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

// As raised_by_game_code; false when the game raised an exception, which has then been reported
// with `log_prefix` and `where`.
template <class Call>
bool guard_game_call(std::string_view log_prefix, std::string_view where, Call&& call) {
    const std::optional<std::uint32_t> raised = raised_by_game_code(std::forward<Call>(call));
    if (!raised) return true;
    report_game_exception(log_prefix, where, *raised);
    return false;
}

}  // namespace corvantile::host
