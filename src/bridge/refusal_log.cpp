#include "bridge/refusal_log.h"

#include "bridge/server.h"
#include "host/host_api.h"

namespace corvantile::bridge {

std::string refusals_summary(std::uint64_t count) {
    return "[corvantile] " + std::to_string(count) + " more connections refused in the last " +
           std::to_string(REFUSAL_LOG_WINDOW.count()) + " s";
}

void RefusalLog::refused(std::string_view text, std::chrono::nanoseconds now) {
    tick(now);
    if (!window_end_) {
        window_end_ = now + REFUSAL_LOG_WINDOW;
        logged_ = 0;
    }
    if (logged_ < REFUSALS_LOGGED_PER_WINDOW) {
        ++logged_;
        host::log_line(std::string(CONNECTION_ENDED) + std::string(text));
    } else {
        ++unlogged_;
    }
}

void RefusalLog::tick(std::chrono::nanoseconds now) {
    if (!window_end_ || now < *window_end_) return;
    if (unlogged_ > 0) host::log_line(refusals_summary(unlogged_));
    window_end_.reset();
    unlogged_ = 0;
}

std::optional<std::chrono::nanoseconds> RefusalLog::summary_due() const {
    if (unlogged_ == 0) return std::nullopt;
    return window_end_;
}

}  // namespace corvantile::bridge
