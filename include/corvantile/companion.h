/*
 * Corvantile Companion: the functions it exports for another plug-in loaded into the same game
 * process (a companion). Usable from C and C++.
 *
 * The functions are exported by name, undecorated, from corvantile.dll (libcorvantile.so on Linux),
 * with the platform's standard calling convention. A companion usually looks them up at run time
 * (GetProcAddress / dlsym) with the pointer types at the end of this header; it may also link
 * against the library and call them directly.
 *
 * Threads: the apply functions, the card select step and the legacy pump read and call into game
 * objects and must be called on the game's main thread (the thread the callbacks are called on).
 * Called from any other thread they touch nothing of the game: the applies return
 * CORVANTILE_COMPANION_REJECTED with the reason CORVANTILE_COMPANION_REASON_NOT_MAIN_THREAD, the
 * card select step returns NULL and the pump returns false; the first such call of each thread is
 * logged. The other functions may be called from any thread at any time, also before the plug-in
 * has started up.
 *
 * Callbacks must not raise (neither a C++ exception nor an SEH exception). One that does is stopped
 * where the plug-in called it, logged and recorded as the last error once per registration, and the
 * game goes on as if it had returned.
 *
 * docs/companion-abi.md says more; examples/companion/ is a whole companion in C.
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

/* The interface version this header describes. A companion accepts this version; functions added
 * without changing it (such as corvantile_companion_card_select_step and
 * corvantile_companion_last_refusal_reason) are looked up by name and may be missing from an older
 * plug-in. A change that breaks a companion raises the number. */
#define CORVANTILE_COMPANION_ABI_VERSION 2u

/* Returns the interface version of the loaded plug-in. Compare it with
 * CORVANTILE_COMPANION_ABI_VERSION before calling anything else. */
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
    /* Refused: called off the main thread, a step that is not the one shown now, or the game-side
     * checks; corvantile_companion_last_refusal_reason says which. Logged and shown as the
     * plug-in's last error (off the main thread only once per thread). */
    CORVANTILE_COMPANION_REJECTED = -3
} corvantile_companion_status;

/* ---------------------------------------------------------------------------------------------
 * Reasons of the apply functions, as corvantile_companion_last_refusal_reason gives them
 * ------------------------------------------------------------------------------------------- */

/* CORVANTILE_COMPANION_INVALID_ARGUMENTS and CORVANTILE_COMPANION_RESOLVER_NOT_READY. */
#define CORVANTILE_COMPANION_REASON_INVALID_ARGUMENTS "invalid_arguments"
#define CORVANTILE_COMPANION_REASON_RESOLVER_NOT_READY "resolver_not_ready"
/* Rejections of both applies. Not worth retrying on the same step: */
#define CORVANTILE_COMPANION_REASON_NOT_MAIN_THREAD "not_main_thread"
#define CORVANTILE_COMPANION_REASON_STEP_NOT_SHOWN "step_not_shown" /* also: no such screen is shown */
/* Rejections of corvantile_companion_apply_exact_trainee_card. */
#define CORVANTILE_COMPANION_REASON_UNEXPECTED_STEP_CLASS "unexpected_step_class"
#define CORVANTILE_COMPANION_REASON_ENTRY_INFO_OFFSET_INVALID "entry_info_offset_invalid"
#define CORVANTILE_COMPANION_REASON_ENTRY_INFO_UNAVAILABLE "entry_info_unavailable"
#define CORVANTILE_COMPANION_REASON_ENTRY_CARD_ID_OFFSET_INVALID "entry_card_id_offset_invalid"
#define CORVANTILE_COMPANION_REASON_SELECTION_METHODS_UNAVAILABLE "selection_methods_unavailable"
#define CORVANTILE_COMPANION_REASON_SELECTION_NOT_APPLIED "selection_not_applied"
#define CORVANTILE_COMPANION_REASON_SELECTION_CHANGED_DURING_LOAD "selection_changed_during_load"
/* Rejections of corvantile_companion_apply_exact_owned_parents. A step of another class, or one
 * whose screen cannot be read, gives parent_state_unavailable. */
#define CORVANTILE_COMPANION_REASON_PARENT_STATE_UNAVAILABLE "parent_state_unavailable"
#define CORVANTILE_COMPANION_REASON_PARENT_A_NOT_OWNED "parent_a_not_owned"
#define CORVANTILE_COMPANION_REASON_PARENT_B_NOT_OWNED "parent_b_not_owned"
#define CORVANTILE_COMPANION_REASON_UNEXPECTED_TRAINED_CHARA_CLASS "unexpected_trained_chara_class"
#define CORVANTILE_COMPANION_REASON_SELECTED_PARENT_IDENTITY_UNAVAILABLE "selected_parent_identity_unavailable"
#define CORVANTILE_COMPANION_REASON_SELECTION_METHOD_UNAVAILABLE "selection_method_unavailable"
#define CORVANTILE_COMPANION_REASON_PARENT_STATE_UNAVAILABLE_AFTER_SELECTION "parent_state_unavailable_after_selection"
#define CORVANTILE_COMPANION_REASON_PARENT_A_SELECTION_NOT_APPLIED "parent_a_selection_not_applied"
#define CORVANTILE_COMPANION_REASON_PARENT_B_SELECTION_NOT_APPLIED "parent_b_selection_not_applied"
/* Game code raised inside an apply: the reason is this prefix and what was raised. */
#define CORVANTILE_COMPANION_REASON_EXCEPTION_PREFIX "exception: "

/* The reason of the calling thread's last apply (one of the texts above), or "" when it was applied
 * or the thread has made none. Never NULL; valid until the thread's next apply. */
const char* corvantile_companion_last_refusal_reason(void);

/* ---------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------- */

/* Called on the game's main thread after each roster the plug-in captured: the roster as a JSON
 * array text (json, length bytes, UTF-8, not NUL-terminated, valid only during the call), the
 * number of trained characters in it, and the context given at registration. A roster of more than
 * 8192 characters, or whose text would pass 33553920 bytes, is not handed over (the last error says
 * why). */
typedef void (*corvantile_companion_roster_callback)(const char* json, size_t length, uint64_t roster_count,
                                                     void* context);

/* Called on the game's main thread when the career-start succession screen is shown (shown = 1,
 * step = the Gallop.SingleModeStartStepSuccessionSelect object) or hidden (shown = 0, step = NULL),
 * with the context given at registration. */
typedef void (*corvantile_companion_succession_screen_callback)(uint8_t shown, void* step, void* context);

/* Stores callback and context together, replacing an earlier registration (there is one for all
 * companions: a second companion's registration replaces the first's); a NULL callback unregisters.
 * A capture running at that moment may still use the previous registration, whole: a callback is
 * only ever called with its own context. A roster captured before the registration is handed to it
 * once on the next main-thread pump. Returns true, or false when the plug-in could not allocate the
 * registration (the earlier one then stays). */
bool corvantile_companion_register_roster_callback(
    corvantile_companion_roster_callback callback, void* context);

/* Stores callback and context together, replacing an earlier registration (one for all
 * companions); a NULL callback unregisters. A Show or Hide running at that moment may still use the
 * previous registration, whole. A screen shown at registration is told to it once on the next
 * main-thread pump. Returns true, or false when the plug-in could not allocate the registration
 * (the earlier one then stays). */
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
 * not enabled, no succession screen is shown or the caller is off the main thread; otherwise true. */
bool corvantile_companion_pump_legacy_select_button(void* button);

/* ---------------------------------------------------------------------------------------------
 * Exact selection
 * ------------------------------------------------------------------------------------------- */

/* Main thread. The Gallop.SingleModeStartStepCardSelect object of the succession screen shown now,
 * for corvantile_companion_apply_exact_trainee_card; NULL when none is shown or off the main thread.
 * Valid until the screen is hidden: fetch it again for each apply. */
void* corvantile_companion_card_select_step(void);

/* Main thread. step: the card select step of the shown screen (corvantile_companion_card_select_step);
 * card_id: the trainee card.
 * Enters the card through the step's own methods and reads it back. Does not check that the card
 * is among the player's cards, and does not touch the browser's requests. Returns a
 * corvantile_companion_status value. */
int32_t corvantile_companion_apply_exact_trainee_card(void* step, int32_t card_id);

/* Main thread. step: the Gallop.SingleModeStartStepSuccessionSelect object of the screen shown now
 * (as the screen callback handed it); parent_a and parent_b: trained_chara_ids of two different
 * trained characters the player owns. Finds both first and, when both are owned, chooses each one
 * that is not yet in its slot through the screen's own decision method and verifies both slots; a
 * rejection by the checks leaves the screen as it was. Does not touch the browser's requests.
 * Returns a corvantile_companion_status value. */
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
typedef void* (*corvantile_companion_card_select_step_fn)(void);
typedef const char* (*corvantile_companion_last_refusal_reason_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANTILE_COMPANION_H */
