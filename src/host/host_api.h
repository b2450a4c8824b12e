#pragma once
// The host's functions that the plug-in calls, bound once at start-up and read from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvantile::host {

using MenuCallback = void (*)(void* ui, void* user_data);
using MainThreadCallback = void (*)();
// The version-3 host's lookup of its functions by NUL-terminated ASCII name; null when unknown.
using HostLookup = void* (*)(const char* name);

inline constexpr std::string_view HOST_FUNCTION_MISSING = "required host API missing: ";

struct HostApi {
    void* (*hachimi_instance)() = nullptr;
    void* (*hachimi_get_interceptor)(void* instance) = nullptr;
    void* (*interceptor_hook)(void* interceptor, void* code, void* detour) = nullptr;
    void* (*il2cpp_resolve_symbol)(const char* name) = nullptr;
    void* (*il2cpp_get_main_thread)() = nullptr;  // may be absent
    void (*il2cpp_schedule_on_thread)(void* thread, MainThreadCallback callback) = nullptr;  // may be absent
    void (*log)(std::int32_t level, const char* target, const char* message) = nullptr;
    bool (*gui_register_menu_section)(MenuCallback callback, void* user_data) = nullptr;
    void (*gui_ui_heading)(void* ui, const char* text) = nullptr;
    void (*gui_ui_label)(void* ui, const char* text) = nullptr;
    void (*gui_ui_small)(void* ui, const char* text) = nullptr;
    void (*gui_ui_separator)(void* ui) = nullptr;
};

inline constexpr std::int32_t LOG_LEVEL = 2;
inline constexpr const char* LOG_TARGET = "corvantile-companion";

// Set once by start-up, never replaced. Reads before the table is bound are programming errors.
class HostBinding {
public:
    // Returns false (and changes nothing) when a table is already bound.
    bool bind(const HostApi& table);
    bool is_bound() const { return bound_.load(std::memory_order_acquire); }
    // Stops the process with "host API used before initialization" when unbound.
    const HostApi& api() const;

private:
    HostApi table_{};
    std::atomic<bool> binding_{false};
    std::atomic<bool> bound_{false};
};

HostBinding& host_binding();

// Stops the process on a programming error: the message goes to stderr, to an attached debugger
// and, when the process-wide host table is bound, to the host's log, then the process aborts.
[[noreturn]] void stop_with_message(const char* message) noexcept;
inline const HostApi& host_api() { return host_binding().api(); }

// A NUL-terminated copy in which every NUL byte of the text becomes a space.
std::string to_host_text(std::string_view text);

// Fails with HOST_FUNCTION_MISSING and the name when the host answers null (or has no lookup).
Result<void*> lookup_host_function(HostLookup lookup, const char* name);

// One line through the host's log at level 2 with the plug-in's target.
void log_line(std::string_view message);

}  // namespace corvantile::host
