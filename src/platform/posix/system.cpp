/*
 * Supplies error texts, thread names, clocks and sleeping through Linux and POSIX calls. The
 * monotonic clock suits deadlines because changes to the system time do not move it; the Unix time
 * follows them.
 */
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace corvantile::platform {
namespace {

constexpr std::string_view SET_THREAD_NAME_FAILED = "pthread_setname_np failed: ";
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;  // Linux refuses longer names (16 with the NUL)

}  // namespace

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// There is no debugger channel here, so the line is dropped.
void write_to_debugger(const char*) noexcept {}

Status set_current_thread_name(std::string_view name) {
    // The copy adds the closing NUL that a string_view may lack. The cut counts bytes, not
    // characters.
    const std::string cut(name.substr(0, MAX_THREAD_NAME_BYTES));
    // pthread functions return their error code instead of setting errno.
    if (const int code = pthread_setname_np(pthread_self(), cut.c_str()); code != 0) {
        return fail(std::string(SET_THREAD_NAME_FAILED) + error_text(code));
    }
    return {};
}

std::chrono::nanoseconds monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::int64_t unix_time_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    timespec remaining{static_cast<time_t>(duration.count() / 1000),
                       static_cast<long>(duration.count() % 1000) * 1'000'000};
    // nanosleep writes the unslept time back, so a signal does not lengthen or shorten the total.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace corvantile::platform
