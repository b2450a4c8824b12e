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

    // The entry points, each called as the host calls it: on a thread of its own, which the runtime
    // does not know, waiting for it to return.
    std::int32_t hachimi_init(const void* const* vtable, std::int32_t version) const;
    std::int32_t hachimi_init_v3(host::HostLookup lookup, std::int32_t version) const;

private:
    explicit PluginLibrary(void* handle) : handle_(handle) {}
    void* handle_;
    V2Entry v2_entry_ = nullptr;
    V3Entry v3_entry_ = nullptr;
};

}  // namespace corvantile::testkit
