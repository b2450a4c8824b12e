#include "testkit/plugin_library.h"

#include <string>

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
    library.hachimi_init = reinterpret_cast<V2Entry>(library.symbol("hachimi_init"));
    library.hachimi_init_v3 = reinterpret_cast<V3Entry>(library.symbol("hachimi_init_v3"));
    if (library.hachimi_init == nullptr || library.hachimi_init_v3 == nullptr) {
        return fail(std::string(path) + ": entry points not exported");
    }
    return library;
}

void* PluginLibrary::symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

}  // namespace corvantile::testkit
