#include "host/host_api.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace corvantile::host {

bool HostBinding::bind(const HostApi& table) {
    bool expected = false;
    if (!binding_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    table_ = table;
    bound_.store(true, std::memory_order_release);
    return true;
}

const HostApi& HostBinding::api() const {
    if (!bound_.load(std::memory_order_acquire)) stop_with_message("host API used before initialization");
    return table_;
}

HostBinding& host_binding() {
    static HostBinding binding;
    return binding;
}

void stop_with_message(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    platform::write_to_debugger(message);
    // A Windows game has no stderr: the host's log is where its player looks. Nothing here may
    // allocate, and the message is a fixed text without NUL bytes, so it goes as it is.
    if (const HostBinding& binding = host_binding(); binding.is_bound()) {
        if (const HostApi& api = binding.api(); api.log != nullptr) api.log(LOG_LEVEL, LOG_TARGET, message);
    }
    std::abort();
}

std::string to_host_text(std::string_view text) {
    std::string copy(text);
    for (char& c : copy) {
        if (c == '\0') c = ' ';
    }
    return copy;  // std::string keeps its own terminating NUL
}

Result<void*> lookup_host_function(HostLookup lookup, const char* name) {
    // A host that hands over no lookup function knows no name; calling through null would crash.
    void* function = lookup != nullptr ? lookup(name) : nullptr;
    if (function == nullptr) return fail(std::string(HOST_FUNCTION_MISSING) + name);
    return function;
}

void log_line(std::string_view message) {
    const std::string text = to_host_text(message);
    host_api().log(LOG_LEVEL, LOG_TARGET, text.c_str());
}

}  // namespace corvantile::host
