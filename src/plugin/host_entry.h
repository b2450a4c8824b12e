#pragma once
// What both entry points do before and around the start-up sequence: claim the start-up once, check
// the host's API version, bind the host's functions and record how it ended. The entry points never
// log; their failure texts go to the status record only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/host_api.h"
#include "host/status_record.h"
#include "plugin/init_state.h"
#include "support/result.h"

namespace corvantile::plugin {

inline constexpr std::string_view V2_VERSION_UNSUPPORTED = "compatible host API v2+ required; host reported v";
inline constexpr std::string_view V3_VERSION_UNSUPPORTED = "Hachimi API v3 required; host reported v";
inline constexpr const char* VTABLE_NULL = "host vtable is null";
inline constexpr std::string_view VTABLE_SLOT_MISSING = "required host vtable slot missing: ";
inline constexpr const char* PREVIOUS_INIT_FAILED = "previous initialization failed";
inline constexpr const char* INVALID_INIT_STATE = "invalid initialization state";

inline constexpr std::int32_t V2_MINIMUM_VERSION = 2;
inline constexpr std::int32_t V3_MINIMUM_VERSION = 3;

// A host function: its name, where it goes in HostApi, and its slot in the version-2 table (none for
// the scheduler functions, which that table does not carry). In the order the version-3 entry binds.
struct HostFunctionSlot {
    const char* name;
    std::size_t offset;
    int v2_index;
};

inline constexpr int NO_V2_SLOT = -1;

inline constexpr HostFunctionSlot HOST_FUNCTION_SLOTS[] = {
    {"hachimi_instance", offsetof(host::HostApi, hachimi_instance), 0},
    {"hachimi_get_interceptor", offsetof(host::HostApi, hachimi_get_interceptor), 1},
    {"interceptor_hook", offsetof(host::HostApi, interceptor_hook), 2},
    {"il2cpp_resolve_symbol", offsetof(host::HostApi, il2cpp_resolve_symbol), 6},
    {"il2cpp_get_main_thread", offsetof(host::HostApi, il2cpp_get_main_thread), NO_V2_SLOT},
    {"il2cpp_schedule_on_thread", offsetof(host::HostApi, il2cpp_schedule_on_thread), NO_V2_SLOT},
    {"log", offsetof(host::HostApi, log), 30},
    {"gui_register_menu_section", offsetof(host::HostApi, gui_register_menu_section), 32},
    {"gui_ui_heading", offsetof(host::HostApi, gui_ui_heading), 34},
    {"gui_ui_label", offsetof(host::HostApi, gui_ui_label), 35},
    {"gui_ui_small", offsetof(host::HostApi, gui_ui_small), 36},
    {"gui_ui_separator", offsetof(host::HostApi, gui_ui_separator), 37},
};

// The host's version-2 function table: an array of 8-byte function addresses.
using HostVtable = const void* const*;

Status check_v2_version(std::int32_t version);
Status check_v3_version(std::int32_t version);
// Reads the ten slots in table order; the first null one fails. The scheduler functions stay absent.
Result<host::HostApi> bind_v2_table(HostVtable vtable);
// Looks the twelve names up in order; the first the host does not know fails.
Result<host::HostApi> bind_v3_functions(host::HostLookup lookup);

using StartupSequence = Status (*)(const host::HostApi& bound);

// The process-wide pieces an entry call works on; tests hand in fresh ones.
struct EntryContext {
    InitState& state;
    host::StatusRecord& status;
    StartupSequence startup;
};

// 1 when the plug-in is initialised or being initialised, 0 on failure.
std::int32_t enter_v2(EntryContext& context, HostVtable vtable, std::int32_t version);
std::int32_t enter_v3(EntryContext& context, host::HostLookup lookup, std::int32_t version);

}  // namespace corvantile::plugin
