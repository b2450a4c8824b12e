#pragma once
// What a debugger would receive, made visible to a death test: on Windows every OutputDebugStringA
// line of the process is echoed to stderr as "debugger: " and the line. Elsewhere there is no such
// channel and nothing is echoed.

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>

namespace corvantile::testkit {

inline LONG CALLBACK echo_debugger_output(EXCEPTION_POINTERS* exception) {
    constexpr DWORD DEBUG_PRINT = 0x40010006;  // DBG_PRINTEXCEPTION_C, raised by OutputDebugStringA
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode == DEBUG_PRINT && record->NumberParameters >= 2) {
        std::fprintf(stderr, "debugger: %s\n", reinterpret_cast<const char*>(record->ExceptionInformation[1]));
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

inline void echo_debugger_output_to_stderr() { AddVectoredExceptionHandler(1, &echo_debugger_output); }

}  // namespace corvantile::testkit

inline constexpr bool DEBUGGER_OUTPUT_ECHOED = true;
#else
namespace corvantile::testkit {
inline void echo_debugger_output_to_stderr() {}
}  // namespace corvantile::testkit
inline constexpr bool DEBUGGER_OUTPUT_ECHOED = false;
#endif
