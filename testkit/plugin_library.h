#pragma once
// The built plug-in loaded as the host loads it, reached only through its exports. The library keeps
// its own process-wide state, apart from the copy of the plug-in objects linked into the test kit.

#include <cstdint>

#include "host/host_api.h"
#include "support/result.h"

namespace corvantile::testkit {

class PluginLibrary {
public:
    using V2Entry = std::int32_t (*)(const void* const* vtable, std::int32_t version);
    using V3Entry = std::int32_t (*)(host::HostLookup lookup, std::int32_t version);

    // Never unloaded: the plug-in has no shutdown, and its threads outlive any test.
    static Result<PluginLibrary> load(const char* path);

    // Null when the library exports no such name.
    void* symbol(const char* name) const;

    V2Entry hachimi_init = nullptr;
    V3Entry hachimi_init_v3 = nullptr;

private:
    explicit PluginLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace corvantile::testkit
