#include "platform/guarded_call.h"

// Without structured exceptions nothing is stopped here: a C++ exception thrown below passes on to
// the caller's own handlers.
extern "C" int corvantile_guarded_call(void (*body)(void*), void* context, unsigned long* exception_code) {
    (void)exception_code;
    body(context);
    return 1;
}
