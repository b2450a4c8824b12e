/*
 * Installs one detour through the host; each step needs the previous answer, so the first null
 * ends the chain.
 */
#include "host/hooks.h"

#include "host/host_api.h"

namespace corvantile::host {

Result<void*> install_hook(void* code, void* detour) {
    // Tested before host_api(), which stops the process when no table is bound.
    if (code == nullptr || detour == nullptr) return fail(HOOK_REFUSED_NULL);
    const HostApi& api = host_api();
    void* instance = api.hachimi_instance();
    if (instance == nullptr) return fail(HOOK_NO_INSTANCE);
    void* interceptor = api.hachimi_get_interceptor(instance);
    if (interceptor == nullptr) return fail(HOOK_NO_INTERCEPTOR);
    void* trampoline = api.interceptor_hook(interceptor, code, detour);
    if (trampoline == nullptr) return fail(HOOK_REJECTED);
    return trampoline;
}

}  // namespace corvantile::host
