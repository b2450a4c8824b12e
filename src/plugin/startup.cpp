#include "plugin/startup.h"

#include <string>

#include "bridge/server.h"
#include "capture/favorite_hook.h"
#include "capture/response_hook.h"
#include "capture/roster_hook.h"
#include "game/pumps.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "plugin/status_section.h"
#include "selection/coordinator.h"
#include "selection/parent_driver.h"
#include "selection/trainee_driver.h"
#include "support/version.h"

namespace corvantile::plugin {

Status run_startup(const host::HostApi& bound) {
    host::host_binding().bind(bound);  // set once; a table bound earlier stays
    host::log_line(std::string(INITIALIZING_PREFIX) + PLUGIN_VERSION + std::string(INITIALIZING_SUFFIX));
    if (Status tables = resolve_il2cpp_tables(il2cpp::export_tables()); !tables) return tables;
    register_status_section();
    // The coordinator asks the game layer for pumps; linked before the bridge can hand it a plan.
    selection::selection_coordinator().link_game(
        {&game::request_pump, [] { return game::current_succession_step() != nullptr; }});
    host::log_line(std::string(TRANSPORT_PREFIX) + bridge::start_bridge_server());
    const std::string trainee = selection::install_trainee_resolver();
    const bool trainee_ready = resolver_step_succeeded(trainee);
    host::write_flag(host::process_flags().trainee_resolver_ready, trainee_ready);
    report_step("trainee resolver", trainee, trainee_ready);
    const std::string parents = selection::install_parent_resolver();
    const bool parents_ready = resolver_step_succeeded(parents);
    host::write_flag(host::process_flags().parent_resolver_ready, parents_ready);
    report_step("parent resolver", parents, parents_ready);
    const std::string favorite_hook = capture::install_favorite_hook();
    report_step("favorite hook", favorite_hook, hook_step_succeeded(favorite_hook));
    const std::string response_hook = capture::install_response_hook();
    report_step("guest/favorite response hook", response_hook, hook_step_succeeded(response_hook));
    const std::string roster_hook = capture::install_roster_hook();
    report_step("roster hook", roster_hook, hook_step_succeeded(roster_hook));
    game::set_pump_body(&selection::run_selection_pump);
    const game::PumpInstallReport pumps = game::install_pumps();
    report_step("game-thread pumps", pumps.summary, pumps.success);
    host::log_line(INITIALIZATION_COMPLETE);
    return {};
}

Status resolve_il2cpp_tables(il2cpp::ExportTables& tables) {
    if (!tables.init()) return fail(IL2CPP_NOT_READY);
    if (!tables.load_optional_exports()) return fail(IL2CPP_NOT_READY);
    return {};
}

void register_status_section() {
    if (!host::host_api().gui_register_menu_section(&draw_status_section, nullptr)) {
        host::log_line(std::string(MENU_PREFIX) + std::string(MENU_REJECTED));
    }
}

bool resolver_step_succeeded(std::string_view text) {
    return text.find("ready") != std::string_view::npos || text.find("installed") != std::string_view::npos;
}

bool hook_step_succeeded(std::string_view text) { return text.starts_with("hooked"); }

void report_step(std::string_view step_name, std::string_view text, bool succeeded) {
    host::log_line("[" + std::string(step_name) + "] " + std::string(text));
    if (!succeeded) host::set_last_error(std::string(step_name) + ": " + std::string(text));
}

}  // namespace corvantile::plugin
