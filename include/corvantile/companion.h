/*
 * Corvantile Companion: the functions it exports for another plug-in loaded into the same game
 * process (a companion). Usable from C and C++.
 *
 * The functions are exported by name, undecorated, from corvantile.dll (libcorvantile.so on Linux),
 * with the platform's standard calling convention. A companion usually looks them up at run time
 * (GetProcAddress / dlsym) with the pointer types at the end of this header; it may also link
 * against the library and call them directly.
 *
 * Threads: the two apply functions and the legacy pump read and call into game objects and must be
 * called on the game's main thread. The other functions may be called from any thread at any time,
 * also before the plug-in has started up.
 */
#ifndef CORVANTILE_COMPANION_H
#define CORVANTILE_COMPANION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Interface version
 * ------------------------------------------------------------------------------------------- */

/* The interface version this header describes. */
#define CORVANTILE_COMPANION_ABI_VERSION 2u

/* Returns the interface version of the loaded plug-in: CORVANTILE_COMPANION_ABI_VERSION. Compare
 * it before calling anything else. */
uint32_t corvantile_companion_service_abi_version(void);

/* ---------------------------------------------------------------------------------------------
 * Status values of the apply functions
 * ------------------------------------------------------------------------------------------- */

typedef enum corvantile_companion_status {
    /* Applied (or already in place) and verified by reading the game's state back. */
    CORVANTILE_COMPANION_APPLIED = 1,
    /* A null step, an id below 1, or the same id for both parents. Nothing was looked at. */
    CORVANTILE_COMPANION_INVALID_ARGUMENTS = -1,
    /* The plug-in could not resolve the game's screen at start-up (or has not started up yet). */
    CORVANTILE_COMPANION_RESOLVER_NOT_READY = -2,
    /* The game-side checks refused; the reason is logged and shown as the plug-in's last error. */
    CORVANTILE_COMPANION_REJECTED = -3
} corvantile_companion_status;

/* ---------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------- */

/* Called on the game's main thread after each roster the plug-in captured: the roster as a JSON
 * array text (json, length bytes, not NUL-terminated, valid only during the call), the number of
 * trained characters in it, and the context given at registration. */
typedef void (*corvantile_companion_roster_callback)(const char* json, size_t length, uint64_t roster_count,
                                                     void* context);

/* Called on the game's main thread when the career-start succession screen is shown (shown = 1,
 * step = the Gallop.SingleModeStartStepSuccessionSelect object) or hidden (shown = 0, step = NULL),
 * with the context given at registration. */
typedef void (*corvantile_companion_succession_screen_callback)(uint8_t shown, void* step, void* context);

/* Stores callback and context together, replacing an earlier registration; a NULL callback
 * unregisters. A capture running at that moment may still use the previous registration, whole:
 * a callback is only ever called with its own context. Returns true, or false when the plug-in
 * could not allocate the registration (the earlier one then stays). */
bool corvantile_companion_register_roster_callback(
    corvantile_companion_roster_callback callback, void* context);

/* Stores callback and context together, replacing an earlier registration; a NULL callback
 * unregisters. A Show or Hide running at that moment may still use the previous registration,
 * whole. Returns true, or false when the plug-in could not allocate the registration (the earlier
 * one then stays). */
bool corvantile_companion_register_succession_screen_callback(
    corvantile_companion_succession_screen_callback callback, void* context);

/* ---------------------------------------------------------------------------------------------
 * Legacy select driver
 * ------------------------------------------------------------------------------------------- */

/* Lets corvantile_companion_pump_legacy_select_button drive the selection from card buttons, in
 * place of the plug-in's own game-thread pumps. Cannot be disabled again. Returns true. */
bool corvantile_companion_enable_legacy_select_driver(void);

/* Main thread. button: a UnityEngine.Component of the card select screen, normally a card button.
 * Carries out the browser's pending trainee and parents requests from it (the trainee step at most
 * once per 200 ms burst of calls). Returns false, doing nothing, when button is NULL, the driver is
 * not enabled or no succession screen is shown; otherwise true. */
bool corvantile_companion_pump_legacy_select_button(void* button);

/* ---------------------------------------------------------------------------------------------
 * Exact selection
 * ------------------------------------------------------------------------------------------- */

/* Main thread. step: a Gallop.SingleModeStartStepCardSelect object; card_id: the trainee card.
 * Enters the card through the step's own methods and reads it back. Does not check that the card
 * is among the player's cards, and does not touch the browser's requests. Returns a
 * corvantile_companion_status value. */
int32_t corvantile_companion_apply_exact_trainee_card(void* step, int32_t card_id);

/* Main thread. step: a Gallop.SingleModeStartStepSuccessionSelect object; parent_a and parent_b:
 * trained_chara_ids of two different trained characters the player owns. Chooses each one that is
 * not yet in its slot through the screen's own decision method and verifies both slots. Does not
 * touch the browser's requests. Returns a corvantile_companion_status value. */
int32_t corvantile_companion_apply_exact_owned_parents(void* step, int32_t parent_a,
                                                                                int32_t parent_b);

/* ---------------------------------------------------------------------------------------------
 * Pointer types, for looking the functions up at run time
 * ------------------------------------------------------------------------------------------- */

typedef uint32_t (*corvantile_companion_service_abi_version_fn)(void);
typedef bool (*corvantile_companion_register_roster_callback_fn)(corvantile_companion_roster_callback callback,
                                                                 void* context);
typedef bool (*corvantile_companion_register_succession_screen_callback_fn)(
    corvantile_companion_succession_screen_callback callback, void* context);
typedef bool (*corvantile_companion_enable_legacy_select_driver_fn)(void);
typedef bool (*corvantile_companion_pump_legacy_select_button_fn)(void* button);
typedef int32_t (*corvantile_companion_apply_exact_trainee_card_fn)(void* step, int32_t card_id);
typedef int32_t (*corvantile_companion_apply_exact_owned_parents_fn)(void* step, int32_t parent_a, int32_t parent_b);

#ifdef __cplusplus
}
#endif

#endif /* CORVANTILE_COMPANION_H */
