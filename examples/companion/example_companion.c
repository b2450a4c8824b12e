/*
 * An example companion plug-in for Corvantile Companion, in C. The host loads it after
 * corvantile.dll (libcorvantile.so on Linux) and calls its entry point; it then
 *   - finds Corvantile's exports at run time and checks the interface version,
 *   - registers a roster callback and a succession screen callback and prints what they receive,
 *   - on the shown screen, applies the first veteran's card as the trainee (through the card select
 *     step export) and the first two veterans as parents, printing each refusal's reason,
 *   - shows that an apply from its own thread is refused,
 *   - on Windows, lets its screen callback raise an SEH exception once, which the plug-in survives,
 *   - unregisters when the screen is hidden.
 * Build it as a shared library beside the header: see CMakeLists.txt.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvantile/companion.h"

#if defined(_WIN32)
#include <windows.h>
#define COMPANION_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#include <pthread.h>
#define COMPANION_EXPORT __attribute__((visibility("default")))
#endif

/* Any function pointer type converts to and from this one without a -Wcast-function-type warning. */
typedef void (*any_function)(void);

static struct {
    corvantile_companion_register_roster_callback_fn register_roster;
    corvantile_companion_register_succession_screen_callback_fn register_screen;
    corvantile_companion_card_select_step_fn card_select_step;
    corvantile_companion_apply_exact_trainee_card_fn apply_trainee;
    corvantile_companion_apply_exact_owned_parents_fn apply_parents;
    corvantile_companion_last_refusal_reason_fn last_refusal_reason;
} corvantile;

/* What the roster told: the first veteran's card and the first two veterans. */
static int32_t first_card_id;
static int32_t first_parents[2];
static void* shown_step;

static void say(const char* text) {
    printf("companion: %s\n", text);
    fflush(stdout);
}

static any_function find_export(const char* name) {
#if defined(_WIN32)
    HMODULE library = GetModuleHandleA("corvantile.dll");
    return library == NULL ? NULL : (any_function)GetProcAddress(library, name);
#else
    /* ISO C has no conversion from an object pointer to a function pointer: copy the bytes. */
    void* library = dlopen("libcorvantile.so", RTLD_NOW | RTLD_NOLOAD);
    void* address = library == NULL ? NULL : dlsym(library, name);
    any_function function = NULL;
    memcpy(&function, &address, sizeof function);
    return function;
#endif
}

/* The integer after the first occurrence of "key": at or after start, or 0. */
static int32_t number_after(const char* json, size_t length, const char* key, size_t* position) {
    const size_t key_length = strlen(key);
    size_t i;
    for (i = *position; i + key_length < length; ++i) {
        if (memcmp(json + i, key, key_length) == 0) {
            char digits[16] = {0};
            size_t n = 0;
            i += key_length;
            while (i < length && n + 1 < sizeof digits && json[i] >= '0' && json[i] <= '9') digits[n++] = json[i++];
            *position = i;
            return (int32_t)strtol(digits, NULL, 10);
        }
    }
    *position = length;
    return 0;
}

static void on_roster(const char* json, size_t length, uint64_t roster_count, void* context) {
    size_t position = 0;
    (void)context;
    printf("companion: roster received: %llu veterans, %lu bytes\n", (unsigned long long)roster_count,
           (unsigned long)length);
    fflush(stdout);
    /* The text is valid only during the call: keep what is needed, not the pointer. */
    first_card_id = number_after(json, length, "\"card_id\":", &position);
    position = 0;
    first_parents[0] = number_after(json, length, "\"trained_chara_id\":", &position);
    first_parents[1] = number_after(json, length, "\"trained_chara_id\":", &position);
}

static void print_outcome(const char* what, int32_t status) {
    const char* reason = corvantile.last_refusal_reason != NULL ? corvantile.last_refusal_reason() : "";
    if (status == CORVANTILE_COMPANION_APPLIED) {
        printf("companion: %s selected\n", what);
    } else {
        printf("companion: %s refused: %d %s\n", what, (int)status, reason);
    }
    fflush(stdout);
}

#if defined(_WIN32)
static DWORD WINAPI apply_off_thread(LPVOID step) {
    print_outcome("parents from another thread", corvantile.apply_parents(step, first_parents[0], first_parents[1]));
    return 0;
}
#else
static void* apply_off_thread(void* step) {
    print_outcome("parents from another thread", corvantile.apply_parents(step, first_parents[0], first_parents[1]));
    return NULL;
}
#endif

static void try_from_another_thread(void* step) {
#if defined(_WIN32)
    HANDLE thread = CreateThread(NULL, 0, apply_off_thread, step, 0, NULL);
    if (thread == NULL) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_t thread;
    if (pthread_create(&thread, NULL, apply_off_thread, step) != 0) return;
    pthread_join(thread, NULL);
#endif
}

static void on_screen(uint8_t shown, void* step, void* context);

#if defined(_WIN32)
/* Registered once only: each registration brings the shown screen again on the next pump, so a
   callback that kept swapping itself for the raising one would never see the screen hidden. */
static int raising_callback_registered;

/* A callback that raises, as a careless companion's might: the plug-in stops it and goes on. */
static void raising_screen_callback(uint8_t shown, void* step, void* context) {
    (void)step;
    (void)context;
    corvantile.register_screen(&on_screen, NULL);
    say(shown ? "raising from the screen callback" : "raising from the screen callback on hide");
    RaiseException(0xE0001234u, 0, 0, NULL);
}
#endif

static void on_screen(uint8_t shown, void* step, void* context) {
    void* card_step;
    (void)context;
    if (!shown) {
        say("succession screen hidden");
        if (shown_step != NULL) {
            /* A step kept past its screen is refused. */
            print_outcome("parents on the hidden screen",
                          corvantile.apply_parents(shown_step, first_parents[0], first_parents[1]));
            shown_step = NULL;
        }
        corvantile.register_roster(NULL, NULL);
        corvantile.register_screen(NULL, NULL);
        say("unregistered");
        return;
    }
    say("succession screen shown");
    shown_step = step;
    card_step = corvantile.card_select_step != NULL ? corvantile.card_select_step() : NULL;
    if (card_step == NULL) {
        say("no card select step");
    } else {
        print_outcome("trainee", corvantile.apply_trainee(card_step, first_card_id));
    }
    print_outcome("parents", corvantile.apply_parents(step, first_parents[0], first_parents[1]));
    print_outcome("parents with one not owned", corvantile.apply_parents(step, first_parents[0], 999999));
    try_from_another_thread(step);
#if defined(_WIN32)
    if (!raising_callback_registered) {
        raising_callback_registered = 1;
        corvantile.register_screen(&raising_screen_callback, NULL);
    }
#endif
}

static int32_t connect_to_corvantile(void) {
    corvantile_companion_service_abi_version_fn version =
        (corvantile_companion_service_abi_version_fn)find_export("corvantile_companion_service_abi_version");
    if (version == NULL) {
        say("Corvantile Companion is not loaded");
        return 0;
    }
    /* Version 2 grows only by exports, looked up by name below. */
    if (version() != CORVANTILE_COMPANION_ABI_VERSION) {
        say("unknown interface version");
        return 0;
    }
    corvantile.register_roster =
        (corvantile_companion_register_roster_callback_fn)find_export("corvantile_companion_register_roster_callback");
    corvantile.register_screen = (corvantile_companion_register_succession_screen_callback_fn)find_export(
        "corvantile_companion_register_succession_screen_callback");
    corvantile.apply_trainee =
        (corvantile_companion_apply_exact_trainee_card_fn)find_export("corvantile_companion_apply_exact_trainee_card");
    corvantile.apply_parents =
        (corvantile_companion_apply_exact_owned_parents_fn)find_export("corvantile_companion_apply_exact_owned_parents");
    /* Added within version 2: an older plug-in lacks these two. */
    corvantile.card_select_step =
        (corvantile_companion_card_select_step_fn)find_export("corvantile_companion_card_select_step");
    corvantile.last_refusal_reason =
        (corvantile_companion_last_refusal_reason_fn)find_export("corvantile_companion_last_refusal_reason");
    if (corvantile.register_roster == NULL || corvantile.register_screen == NULL || corvantile.apply_trainee == NULL ||
        corvantile.apply_parents == NULL) {
        say("an export is missing");
        return 0;
    }
    corvantile.register_roster(&on_roster, NULL);
    corvantile.register_screen(&on_screen, NULL);
    say("registered");
    return 1;
}

/* The host's entry points: the companion needs none of the host's functions. */
COMPANION_EXPORT int32_t hachimi_init_v3(void* lookup, int32_t version) {
    (void)lookup;
    (void)version;
    return connect_to_corvantile();
}

COMPANION_EXPORT int32_t hachimi_init(const void* const* table, int32_t version) {
    (void)table;
    (void)version;
    return connect_to_corvantile();
}
