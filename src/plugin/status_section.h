#pragma once
// The plug-in's section of the host menu: name, version, hooks, roster size, browser, last error.
// Drawn on whatever thread the host draws on, at any time after registration, also during start-up.

#include <string>
#include <string_view>

#include "host/host_api.h"
#include "host/process_flags.h"
#include "host/status_record.h"

namespace corvantile::plugin {

inline constexpr const char* STATUS_HEADING = "Corvantile Companion";
inline constexpr std::string_view VERSION_LABEL = "Version ";
inline constexpr const char* HOOKS_READY = "Hooks: ready";
inline constexpr const char* HOOKS_DEGRADED = "Hooks: degraded";
inline constexpr std::string_view ROSTER_LABEL = "Roster: ";
inline constexpr std::string_view ROSTER_UNIT = " veterans";
inline constexpr const char* BROWSER_CONNECTED = "Browser: connected";
inline constexpr const char* BROWSER_DISCONNECTED = "Browser: disconnected";
inline constexpr const char* LAST_ERROR_NONE = "Last error: none";
inline constexpr std::string_view LAST_ERROR_LABEL = "Last error: ";

// The roster hook, both succession hooks, and the pumps unless the card select driver stands in.
bool hooks_ready(const host::ProcessFlags& flags);
std::string roster_line(const host::ProcessFlags& flags);
std::string last_error_line(std::string_view last_error);

void draw_status_section(void* ui, const host::HostApi& host, const host::ProcessFlags& flags,
                         const host::StatusRecord& status);
// The callback registered with the host menu.
void draw_status_section(void* ui, void* user_data);

}  // namespace corvantile::plugin
