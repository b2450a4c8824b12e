// The corvantile_companion_ exports: thin wrappers that keep every exception inside the
// plug-in. What they do is in selection/service.h and the drivers.

#include <type_traits>

#include "capture/roster_hook.h"
#include "corvantile/companion.h"
#include "game/pumps.h"
#include "game/succession_screen.h"
#include "plugin/export_macro.h"
#include "selection/card_select_driver.h"
#include "selection/service.h"

static_assert(std::is_same_v<corvantile_companion_roster_callback, corvantile::capture::RosterCallback>);
static_assert(
    std::is_same_v<corvantile_companion_succession_screen_callback, corvantile::game::SuccessionScreenCallback>);

namespace {

corvantile::il2cpp::Object* as_object(void* pointer) { return static_cast<corvantile::il2cpp::Object*>(pointer); }

}  // namespace

CORVANTILE_EXPORT std::uint32_t corvantile_companion_service_abi_version(void) {
    return corvantile::selection::SERVICE_ABI_VERSION;
}

CORVANTILE_EXPORT bool corvantile_companion_register_roster_callback(corvantile_companion_roster_callback callback,
                                                                     void* context) {
    const bool registered = corvantile::capture::roster_callback_registration().register_callback(callback, context);
    corvantile::game::request_delivery_pump();
    return registered;
}

CORVANTILE_EXPORT bool corvantile_companion_register_succession_screen_callback(
    corvantile_companion_succession_screen_callback callback, void* context) {
    const bool registered = corvantile::game::succession_screen().register_callback(callback, context);
    corvantile::game::request_delivery_pump();
    return registered;
}

// The exported names keep the word "legacy" they were published with; the driver is the card select one.
CORVANTILE_EXPORT bool corvantile_companion_enable_legacy_select_driver(void) {
    try {
        corvantile::selection::card_select_driver().enable();
    } catch (...) {
    }
    return true;
}

CORVANTILE_EXPORT bool corvantile_companion_pump_legacy_select_button(void* button) {
    try {
        if (!corvantile::selection::companion_service().on_main_thread("corvantile_companion_pump_legacy_select_button")) {
            return false;
        }
        return corvantile::selection::card_select_driver().pump_button(as_object(button));
    } catch (...) {
        return false;
    }
}

CORVANTILE_EXPORT std::int32_t corvantile_companion_apply_exact_trainee_card(void* step, std::int32_t card_id) {
    try {
        return corvantile::selection::companion_service().apply_exact_trainee_card(as_object(step), card_id);
    } catch (...) {
        return CORVANTILE_COMPANION_REJECTED;
    }
}

CORVANTILE_EXPORT std::int32_t corvantile_companion_apply_exact_owned_parents(void* step, std::int32_t parent_a,
                                                                              std::int32_t parent_b) {
    try {
        return corvantile::selection::companion_service().apply_exact_owned_parents(as_object(step), parent_a,
                                                                                    parent_b);
    } catch (...) {
        return CORVANTILE_COMPANION_REJECTED;
    }
}

CORVANTILE_EXPORT void* corvantile_companion_card_select_step(void) {
    try {
        return corvantile::selection::companion_service().card_select_step();
    } catch (...) {
        return nullptr;
    }
}

CORVANTILE_EXPORT const char* corvantile_companion_last_refusal_reason(void) {
    return corvantile::selection::CompanionService::last_refusal_reason().c_str();
}
