#pragma once
// The one-time install of a driver's resolver: the first call that finds the runtime ready resolves
// the game's classes and hooks; later calls report that it is done.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "il2cpp/exports.h"
#include "support/result.h"

namespace corvantile::selection {

// Ends the install's line for a field the driver follows as an address whose type is a value type:
// "_entryInfo is not an object reference".
inline constexpr std::string_view FIELD_NOT_A_REFERENCE = " is not an object reference";

// `resolve` gives the status text of a successful install or its one line of failure, which is
// returned as it is; the driver's own texts start with `prefix`.
template <class Resolve>
std::string install_resolver_once(std::mutex& mutex, std::atomic<bool>& installed, std::string_view prefix,
                                  Resolve&& resolve) {
    std::lock_guard lock(mutex);
    if (installed.load(std::memory_order_acquire)) return std::string(prefix) + "already installed";
    if (!il2cpp::export_tables().is_initialized() && !il2cpp::init()) {
        return std::string(prefix) + "il2cpp not ready";
    }
    Result<std::string> resolved = resolve();
    if (!resolved) return resolved.error();
    installed.store(true, std::memory_order_release);
    return *resolved;
}

}  // namespace corvantile::selection
