// The frame-based guard around a call into game code. It is C, not C++: the compiler's own C++
// exception handler must not sit on the same function as the scope table installed here.
#include <windows.h>
#include <excpt.h>

#include "platform/guarded_call.h"

// Our own C++ exceptions are raised as SEH exceptions with this code; they keep their C++ meaning.
#define GCC_CXX_EXCEPTION_CODE 0x20474343UL

static __thread unsigned long raised_code;

// The scope table names the filter by symbol only, so the compiler must keep it.
__attribute__((used)) static long guard_filter(EXCEPTION_POINTERS* info, void* frame) {
    (void)frame;
    const unsigned long code = info->ExceptionRecord->ExceptionCode;
    if (code == GCC_CXX_EXCEPTION_CODE) return EXCEPTION_CONTINUE_SEARCH;
    raised_code = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

int corvantile_guarded_call(void (*body)(void*), void* context, unsigned long* exception_code) {
    volatile int raised = 1;
    __try1(guard_filter)
    body(context);
    raised = 0;
    __except1
    if (raised) {
        *exception_code = raised_code;
        return 0;
    }
    return 1;
}
