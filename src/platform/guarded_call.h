#pragma once
// Calls into game code from a boundary where the host or a companion called us. A managed exception
// of the game is an SEH exception on Windows: it passes g++ frames without running their destructors
// or stopping at catch (...). The guard is a frame-based handler that stops it and says its code.
// Elsewhere the body simply runs, and whatever it throws passes through.
//
// Shared by the C file that implements the Windows guard and by C++ callers.

#ifdef __cplusplus
extern "C" {
#endif

// Runs body(context). Returns 1 when it returned, 0 when an exception raised below it was stopped
// here, with its code in *exception_code.
int corvantile_guarded_call(void (*body)(void*), void* context, unsigned long* exception_code);

#ifdef __cplusplus
}
#endif
