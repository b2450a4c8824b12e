#pragma once
// The two functions the host calls, once, on a thread of its own.

#include <cstdint>

#include "host/host_api.h"
#include "plugin/export_macro.h"

// The version-2 host: its function table (see HOST_FUNCTION_SLOTS for the slots read) and version.
CORVANTILE_EXPORT std::int32_t hachimi_init(const void* const* vtable, std::int32_t version);
// The version-3 host: its lookup of host functions by name, and its version.
CORVANTILE_EXPORT std::int32_t hachimi_init_v3(corvantile::host::HostLookup lookup, std::int32_t version);
