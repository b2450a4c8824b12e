#pragma once
// The start-up sequence: the one place that knows the order of the steps and judges each outcome.
// Only the IL2CPP tables can stop it; every later step may fail alone and degrades its feature.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "game/pumps.h"
#include "host/host_api.h"
#include "host/process_flags.h"
#include "host/step_result.h"
#include "il2cpp/exports.h"
#include "support/result.h"

namespace corvantile::plugin {

inline constexpr std::string_view INITIALIZING_PREFIX = "Corvantile Companion v";
inline constexpr std::string_view INITIALIZING_SUFFIX = " initializing";
inline constexpr const char* INITIALIZATION_COMPLETE = "Corvantile Companion initialization complete";
inline constexpr const char* IL2CPP_NOT_READY = "host IL2CPP API is not ready";
inline constexpr std::string_view TRANSPORT_PREFIX = "[transport] ";
inline constexpr std::string_view MENU_REJECTED = "host rejected Corvantile Companion menu section";

Status run_startup(const host::HostApi& bound);

// The runtime tables: the required one, then the optional one with the entries start-up needs.
Status resolve_il2cpp_tables(il2cpp::ExportTables& tables);

// How a step after the tables ended (the type is shared with the install steps of the lower layers).
using host::StepResult;

// The menu section: a host that refuses it degrades it (logged only), and start-up goes on.
StepResult register_status_section();

// Logs "[<step>] <text>" unless the text is empty; a failed step also becomes the last error,
// "<step>: <text>".
void report_step(std::string_view step_name, const StepResult& result);

// Runs one step and reports it, and says whether it ended ready. Nothing it throws leaves it,
// reporting included: an exception is the step's failure with the reason "exception: " and its text,
// and start-up goes on.
bool run_step(std::string_view step_name, const std::function<StepResult()>& step);

// A step after the tables: its name (the log line's and the last error's), its install, and the
// readiness flags it sets, each to whether the step ended ready. Start-up is the only writer of the
// readiness flags.
struct StartupStep {
    std::string_view name;
    StepResult (*install)();
    std::array<std::atomic<bool> host::ProcessFlags::*, 2> ready_flags;
};

// Runs and reports the step, then writes its readiness flags into `flags`.
void run_step(const StartupStep& step, host::ProcessFlags& flags);

// The pumps step's flags, from what it installed; pumps are enabled when their core is ready.
void write_pump_flags(host::ProcessFlags& flags, const game::PumpReadiness& readiness);

}  // namespace corvantile::plugin
