/*
 * Opens a shared library with the platform's loader, looks up its two entry points by name and
 * calls each on a fresh thread. load is the way in: it yields an object only when both pointers
 * are set, which is why the calling methods use them without a null check.
 */
#include "testkit/plugin_library.h"

#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace corvantile::testkit {
namespace {

void* open_library(const char* path, std::string& error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
#else
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // rather than a later call; RTLD_LOCAL keeps its symbols from serving libraries loaded
    // afterwards.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = dlerror();
    return handle;
#endif
}

}  // namespace

Result<PluginLibrary> PluginLibrary::load(const char* path) {
    std::string error;
    void* handle = open_library(path, error);
    if (handle == nullptr) return fail(std::string(path) + ": " + error);
    PluginLibrary library(handle);
    library.v2_entry_ = reinterpret_cast<V2Entry>(library.symbol("hachimi_init"));
    library.v3_entry_ = reinterpret_cast<V3Entry>(library.symbol("hachimi_init_v3"));
    if (library.v2_entry_ == nullptr || library.v3_entry_ == nullptr) {
        return fail(std::string(path) + ": entry points not exported");
    }
    return library;
}

std::int32_t PluginLibrary::hachimi_init(const void* const* vtable, std::int32_t version) const {
    std::int32_t result = 0;
    // The lambda writes to a local by reference, which holds because join returns before result is
    // read or leaves scope.
    std::thread([&] { result = v2_entry_(vtable, version); }).join();
    return result;
}

std::int32_t PluginLibrary::hachimi_init_v3(host::HostLookup lookup, std::int32_t version) const {
    std::int32_t result = 0;
    std::thread([&] { result = v3_entry_(lookup, version); }).join();
    return result;
}

void* PluginLibrary::symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

}  // namespace corvantile::testkit
