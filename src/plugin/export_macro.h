#pragma once
// Marks the library's exported C functions: undecorated names in the DLL's export table, default
// visibility in the shared object, whose other symbols are all built hidden.

#if defined(_WIN32)
#define CORVANTILE_EXPORT extern "C" __declspec(dllexport)
#else
#define CORVANTILE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
