/* Compiled as C (C99, pedantic, warnings as errors): the public companion header must be valid C on
 * its own, and its pointer types must match its declarations. The C++ test calls these. */
#include "corvantile/companion.h"

struct companion_functions {
    corvantile_companion_service_abi_version_fn service_abi_version;
    corvantile_companion_register_roster_callback_fn register_roster_callback;
    corvantile_companion_register_succession_screen_callback_fn register_succession_screen_callback;
    corvantile_companion_enable_legacy_select_driver_fn enable_legacy_select_driver;
    corvantile_companion_pump_legacy_select_button_fn pump_legacy_select_button;
    corvantile_companion_apply_exact_trainee_card_fn apply_exact_trainee_card;
    corvantile_companion_apply_exact_owned_parents_fn apply_exact_owned_parents;
};

static const struct companion_functions functions = {
    &corvantile_companion_service_abi_version,
    &corvantile_companion_register_roster_callback,
    &corvantile_companion_register_succession_screen_callback,
    &corvantile_companion_enable_legacy_select_driver,
    &corvantile_companion_pump_legacy_select_button,
    &corvantile_companion_apply_exact_trainee_card,
    &corvantile_companion_apply_exact_owned_parents,
};

static void on_roster(const char* json, size_t length, uint64_t roster_count, void* context) {
    (void)json;
    (void)length;
    (void)roster_count;
    (void)context;
}

uint32_t companion_header_c_abi_version(void) { return functions.service_abi_version(); }

/* Registers a C callback and takes it back again. */
bool companion_header_c_register_and_unregister(void) {
    const bool registered = functions.register_roster_callback(&on_roster, NULL);
    const bool unregistered = functions.register_roster_callback(NULL, NULL);
    return registered && unregistered;
}

/* Both apply functions with arguments they refuse without looking at anything. */
int32_t companion_header_c_refused_trainee(void) { return functions.apply_exact_trainee_card(NULL, 100101); }
int32_t companion_header_c_refused_parents(void) { return functions.apply_exact_owned_parents(NULL, 7, 8); }

int companion_header_c_status(int index) {
    static const corvantile_companion_status values[] = {
        CORVANTILE_COMPANION_APPLIED, CORVANTILE_COMPANION_INVALID_ARGUMENTS, CORVANTILE_COMPANION_RESOLVER_NOT_READY,
        CORVANTILE_COMPANION_REJECTED};
    return values[index];
}
