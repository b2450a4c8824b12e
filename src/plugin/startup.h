#pragma once
// The start-up sequence: the one place that knows the order of the steps and judges each outcome.
// Only the IL2CPP tables can stop it; every later step may fail alone and degrades its feature.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host_api.h"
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

// The runtime tables: the required one, then the optional one with the eight entries start-up needs.
Status resolve_il2cpp_tables(il2cpp::ExportTables& tables);

// How a step after the tables ended, with the line it logs. Start-up reads the state; the text is
// only logged (and recorded), never searched for words.
struct StepResult {
    enum class State : std::uint8_t {
        ready,     // the feature is installed; the text, if any, is logged
        degraded,  // the feature is missing; the text is logged, the last error is left alone
        failed,    // the feature is missing; the text is logged and becomes the last error
    };
    State state = State::failed;
    std::string text;

    static StepResult ready(std::string text) { return {State::ready, std::move(text)}; }
    static StepResult degraded(std::string text) { return {State::degraded, std::move(text)}; }
    static StepResult failed(std::string text) { return {State::failed, std::move(text)}; }
    // Ready when the feature's own state says it is installed.
    static StepResult judged(bool installed, std::string text) {
        return {installed ? State::ready : State::failed, std::move(text)};
    }
};

// The menu section: a host that refuses it degrades it (logged only), and start-up goes on.
StepResult register_status_section();

// Logs "[<step>] <text>" unless the text is empty; a failed step also becomes the last error,
// "<step>: <text>".
void report_step(std::string_view step_name, const StepResult& result);

// Runs one step and reports it. Nothing it throws leaves it, reporting included: an exception is
// the step's failure with the reason "exception: " and its text, and start-up goes on.
void run_step(std::string_view step_name, const std::function<StepResult()>& step);

}  // namespace corvantile::plugin
