#include "plugin/status_section.h"

#include "support/version.h"

namespace corvantile::plugin {
namespace {

using host::read_flag;

}  // namespace

bool hooks_ready(const host::ProcessFlags& flags) {
    const bool legacy = read_flag(flags.card_select_driver_enabled);
    return read_flag(flags.roster_hook_ready) && read_flag(flags.succession_show_ready) &&
           read_flag(flags.succession_hide_ready) && (legacy || read_flag(flags.core_pumps_ready)) &&
           (legacy || read_flag(flags.all_pumps_ready));
}

std::string roster_line(const host::ProcessFlags& flags) {
    return std::string(ROSTER_LABEL) + std::to_string(flags.veterans_count.load(std::memory_order_relaxed)) +
           std::string(ROSTER_UNIT);
}

std::string last_error_line(std::string_view last_error) {
    if (last_error.empty()) return LAST_ERROR_NONE;
    return std::string(LAST_ERROR_LABEL) + std::string(last_error);
}

void draw_status_section(void* ui, const host::HostApi& host, const host::ProcessFlags& flags,
                         const host::StatusRecord& status) {
    using host::to_host_text;
    host.gui_ui_heading(ui, to_host_text(STATUS_HEADING).c_str());
    host.gui_ui_label(ui, to_host_text(std::string(VERSION_LABEL) + PLUGIN_VERSION).c_str());
    host.gui_ui_separator(ui);
    host.gui_ui_label(ui, to_host_text(hooks_ready(flags) ? HOOKS_READY : HOOKS_DEGRADED).c_str());
    host.gui_ui_label(ui, to_host_text(roster_line(flags)).c_str());
    host.gui_ui_label(
        ui, to_host_text(read_flag(flags.browser_connected) ? BROWSER_CONNECTED : BROWSER_DISCONNECTED).c_str());
    // The copy keeps the text valid for the draw call even if another thread records a new error
    // meanwhile.
    const std::string last_error = status.last_error();  // copied under the record's lock, drawn outside it
    host.gui_ui_small(ui, to_host_text(last_error_line(last_error)).c_str());
}

void draw_status_section(void* ui, void* /*user_data*/) {
    try {
        draw_status_section(ui, host::host_api(), host::process_flags(), host::status_record());
    } catch (...) {
        // A failed allocation leaves the rest of the section undrawn this frame.
    }
}

}  // namespace corvantile::plugin
