#pragma once
// Hooks through the host's interceptor: the detour runs for every caller of the hooked code, and the
// returned trampoline runs the game's code as it was.

#include "support/result.h"

namespace corvantile::host {

inline constexpr const char* HOOK_REFUSED_NULL = "refused null hook address";
inline constexpr const char* HOOK_NO_INSTANCE = "host instance unavailable";
inline constexpr const char* HOOK_NO_INTERCEPTOR = "host interceptor unavailable";
inline constexpr const char* HOOK_REJECTED = "host interceptor rejected hook";

// Asks the host for its instance and interceptor on every call; nothing is cached.
Result<void*> install_hook(void* code, void* detour);

}  // namespace corvantile::host
