#include "plugin/startup.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "bridge/server.h"
#include "capture/favorite_hook.h"
#include "capture/response_hook.h"
#include "capture/roster_hook.h"
#include "game/pumps.h"
#include "game/succession_screen.h"
#include "host/game_calls.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "il2cpp/thread_attachment.h"
#include "plugin/status_section.h"
#include "selection/coordinator.h"
#include "selection/parent_driver.h"
#include "selection/selection_pump.h"
#include "selection/trainee_driver.h"
#include "support/version.h"

namespace corvantile::plugin {
namespace {

// What a start-up step's game exception names as the interrupted call.
constexpr std::string_view STARTUP_WORD = "start-up";

}  // namespace

Status run_startup(const host::HostApi& bound) {
    host::host_binding().bind(bound);  // set once; a table bound earlier stays
    host::log_line(std::string(INITIALIZING_PREFIX) + PLUGIN_VERSION + std::string(INITIALIZING_SUFFIX));
    if (Status tables = resolve_il2cpp_tables(il2cpp::export_tables()); !tables) return tables;
    // Held to the end of start-up: the resolvers and hook installs below allocate on the managed heap.
    const il2cpp::ThreadAttachment attachment;
    host::ProcessFlags& flags = host::process_flags();
    run_step("menu", [] { return register_status_section(); });
    run_step("transport", [] {
        // The coordinator asks the game layer for pumps; linked before the bridge can hand it a plan.
        selection::selection_coordinator().link_game(
            {&game::request_pump, [] { return game::succession_screen().step_shown(); }});
        // The bridge's text is only logged, as for a degraded step: whatever it says, start-up goes on
        // and the last error is left alone.
        return StepResult::degraded(bridge::start_bridge_server());
    });
    run_step("trainee resolver", [&] {
        std::string text = selection::install_trainee_resolver();
        const bool installed = selection::trainee_resolver().installed();
        host::write_flag(flags.trainee_resolver_ready, installed);
        return StepResult::judged(installed, std::move(text));
    });
    run_step("parent resolver", [&] {
        std::string text = selection::install_parent_resolver();
        const bool installed = selection::parent_resolver().installed();
        host::write_flag(flags.parent_resolver_ready, installed);
        return StepResult::judged(installed, std::move(text));
    });
    run_step("favorite hook", [] {
        std::string text = capture::install_favorite_hook();
        return StepResult::judged(capture::update_favorite_data_trampoline.load() != nullptr, std::move(text));
    });
    run_step("guest/favorite response hook", [&] {
        std::string text = capture::install_response_hook();
        return StepResult::judged(host::read_flag(flags.response_hook_ready), std::move(text));
    });
    run_step("roster hook", [&] {
        std::string text = capture::install_roster_hook();
        return StepResult::judged(host::read_flag(flags.roster_hook_ready), std::move(text));
    });
    run_step("game-thread pumps", [] {
        game::set_pump_body(&selection::run_selection_pump);
        game::PumpInstallReport pumps = game::install_pumps();
        return StepResult::judged(pumps.success, std::move(pumps.summary));
    });
    host::log_line(INITIALIZATION_COMPLETE);
    return {};
}

Status resolve_il2cpp_tables(il2cpp::ExportTables& tables) {
    if (!tables.init()) return fail(IL2CPP_NOT_READY);
    if (!tables.load_optional_exports()) return fail(IL2CPP_NOT_READY);
    return {};
}

StepResult register_status_section() {
    if (!host::host_api().gui_register_menu_section(&draw_status_section, nullptr)) {
        return StepResult::degraded(std::string(MENU_REJECTED));
    }
    return StepResult::ready({});
}

void run_step(std::string_view step_name, const std::function<StepResult()>& step) {
    std::string reason = "exception: ";
    try {
        // The steps ask the runtime for classes, methods and fields, which may run game code; an
        // exception the game raises there fails this step and start-up goes on with the next.
        std::optional<StepResult> result;
        if (const std::optional<std::uint32_t> raised = host::raised_by_game_code([&] { result = step(); })) {
            report_step(step_name, StepResult::failed(host::game_exception_text(*raised, STARTUP_WORD)));
            return;
        }
        report_step(step_name, *result);
        return;
    } catch (const std::exception& failure) {
        reason += failure.what();
    } catch (...) {
        reason += "unknown";
    }
    try {
        report_step(step_name, StepResult::failed(std::move(reason)));
    } catch (...) {
        // Not even the failure could be logged; the next step tries again with its own.
    }
}

void report_step(std::string_view step_name, const StepResult& result) {
    if (!result.text.empty()) host::log_line("[" + std::string(step_name) + "] " + result.text);
    if (result.state == StepResult::State::failed) {
        host::set_last_error(std::string(step_name) + ": " + result.text);
    }
}

}  // namespace corvantile::plugin
