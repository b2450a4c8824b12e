// The game's side of a managed exception, compiled for the MSVC target as the game's own code is:
// IL2CPP raises a managed exception as an SEH exception with the C++ exception code, and a
// __try/__except frame of the game or the engine higher up the stack catches it. No windows.h: the
// MSVC headers are not at hand in the cross build, so the one system call is declared here.

typedef void (*game_body)(void*);

__declspec(dllimport) void __stdcall RaiseException(unsigned long code, unsigned long flags, unsigned long count,
                                                    const unsigned long long* arguments);

static __declspec(thread) unsigned long caught_code;

static int game_filter(unsigned long code) {
    caught_code = code;
    return 1;  // EXCEPTION_EXECUTE_HANDLER
}

// Runs body(context) under the game's handler: 0 when it returned, else the code that reached it.
unsigned long game_run_under_except(game_body body, void* context) {
    __try {
        body(context);
    } __except (game_filter(__exception_code())) {
        return caught_code;
    }
    return 0;
}

void game_raise_exception(unsigned long code) { RaiseException(code, 1, 0, 0); }
