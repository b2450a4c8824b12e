#pragma once
// The log lines of refused connections, at most a few per window: a page that floods the bridge
// with connections the browser itself refuses (or a local process doing the same) must not fill
// the host's log. The first refusals of a window are logged as they come; the rest are counted,
// and one summary line gives their number once the window is over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantile::bridge {

inline constexpr std::chrono::seconds REFUSAL_LOG_WINDOW{10};
inline constexpr std::size_t REFUSALS_LOGGED_PER_WINDOW = 10;

// "[corvantile] 1843 more connections refused in the last 10 s"
std::string refusals_summary(std::uint64_t count);

class RefusalLog {
public:
    // Logs "[corvantile] connection ended: " + text, unless the window's lines are used up.
    void refused(std::string_view text, std::chrono::nanoseconds now);
    // Logs the summary of a window that is over, if refusals went unlogged in it.
    void tick(std::chrono::nanoseconds now);
    // When tick() has a summary to write.
    std::optional<std::chrono::nanoseconds> summary_due() const;

private:
    std::optional<std::chrono::nanoseconds> window_end_;
    std::size_t logged_ = 0;
    std::uint64_t unlogged_ = 0;
};

}  // namespace corvantile::bridge
