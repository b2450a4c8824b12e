#include "plugin/host_entry.h"

#include <cstring>
#include <string>

namespace corvantile::plugin {
namespace {

void store_function(host::HostApi& api, const HostFunctionSlot& slot, const void* function) {
    std::memcpy(reinterpret_cast<unsigned char*>(&api) + slot.offset, &function, sizeof function);
}

// The steps every entry call shares; check_and_bind does the entry's own version check and binding.
template <class CheckAndBind>
std::int32_t enter(EntryContext& context, CheckAndBind check_and_bind) {
    std::uint8_t held;
    if (!context.state.try_begin(held)) {
        if (held == InitState::RUNNING || held == InitState::SUCCEEDED) return 1;
        context.status.set_last_error(held == InitState::FAILED ? PREVIOUS_INIT_FAILED : INVALID_INIT_STATE);
        return 0;
    }
    try {
        const Result<host::HostApi> bound = check_and_bind();
        const Status started = bound ? context.startup(*bound) : Status(fail(bound.error()));
        if (!started) {
            context.state.finish(false);
            context.status.set_last_error(started.error());
            return 0;
        }
        context.state.finish(true);
        return 1;
    } catch (...) {
        context.state.finish(false);  // a failed allocation during start-up is a failed start-up
        return 0;
    }
}

}  // namespace

Status check_v2_version(std::int32_t version) {
    if (version < V2_MINIMUM_VERSION) return fail(std::string(V2_VERSION_UNSUPPORTED) + std::to_string(version));
    return {};
}

Status check_v3_version(std::int32_t version) {
    if (version < V3_MINIMUM_VERSION) return fail(std::string(V3_VERSION_UNSUPPORTED) + std::to_string(version));
    return {};
}

Result<host::HostApi> bind_v2_table(HostVtable vtable) {
    if (vtable == nullptr) return fail(VTABLE_NULL);
    host::HostApi api;
    for (const HostFunctionSlot& slot : HOST_FUNCTION_SLOTS) {
        if (slot.v2_index == NO_V2_SLOT) continue;
        const void* function = vtable[slot.v2_index];
        if (function == nullptr) return fail(std::string(VTABLE_SLOT_MISSING) + slot.name);
        store_function(api, slot, function);
    }
    return api;
}

Result<host::HostApi> bind_v3_functions(host::HostLookup lookup) {
    host::HostApi api;
    for (const HostFunctionSlot& slot : HOST_FUNCTION_SLOTS) {
        const Result<void*> function = host::lookup_host_function(lookup, slot.name);
        if (!function) return fail(function.error());
        store_function(api, slot, *function);
    }
    return api;
}

std::int32_t enter_v2(EntryContext& context, HostVtable vtable, std::int32_t version) {
    return enter(context, [&]() -> Result<host::HostApi> {
        if (Status supported = check_v2_version(version); !supported) return fail(supported.error());
        return bind_v2_table(vtable);
    });
}

std::int32_t enter_v3(EntryContext& context, host::HostLookup lookup, std::int32_t version) {
    return enter(context, [&]() -> Result<host::HostApi> {
        if (Status supported = check_v3_version(version); !supported) return fail(supported.error());
        return bind_v3_functions(lookup);
    });
}

}  // namespace corvantile::plugin
