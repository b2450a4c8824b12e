#pragma once
// The start-up sequence: the one place that knows the order of the steps and judges each outcome.
// Only the IL2CPP tables can stop it; every later step may fail alone and degrades its feature.

#include <string_view>

#include "host/host_api.h"
#include "il2cpp/exports.h"
#include "support/result.h"

namespace corvantile::plugin {

inline constexpr std::string_view INITIALIZING_PREFIX = "Corvantile Companion v";
inline constexpr std::string_view INITIALIZING_SUFFIX = " initializing";
inline constexpr const char* INITIALIZATION_COMPLETE = "Corvantile Companion initialization complete";
inline constexpr const char* IL2CPP_NOT_READY = "host IL2CPP API is not ready";
inline constexpr std::string_view MENU_PREFIX = "[menu] ";
inline constexpr std::string_view MENU_REJECTED = "host rejected Corvantile Companion menu section";
inline constexpr std::string_view TRANSPORT_PREFIX = "[transport] ";

Status run_startup(const host::HostApi& bound);

// Steps 3 and 4: the required table, then the optional one with the eight entries start-up needs.
Status resolve_il2cpp_tables(il2cpp::ExportTables& tables);
// Step 5: a host that refuses the section is logged, and start-up goes on.
void register_status_section();

// How a feature step's text is judged: a resolver's text counts when it contains "ready" or
// "installed", a hook's when it begins with "hooked".
bool resolver_step_succeeded(std::string_view text);
bool hook_step_succeeded(std::string_view text);

// Logs "[<step>] <text>"; a failed step also becomes the last error, "<step>: <text>".
void report_step(std::string_view step_name, std::string_view text, bool succeeded);

}  // namespace corvantile::plugin
