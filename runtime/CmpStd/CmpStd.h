// Basic types of the kit, shared by every component.
// Thread rules: constants and types only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int8_t RTS_I8;
typedef uint8_t RTS_UI8;
typedef int16_t RTS_I16;
typedef uint16_t RTS_UI16;
typedef int32_t RTS_I32;
typedef uint32_t RTS_UI32;
typedef int64_t RTS_I64;
typedef uint64_t RTS_UI64;
typedef double RTS_REAL64;
typedef float RTS_REAL32;
typedef int RTS_BOOL;
typedef size_t RTS_SIZE;
typedef intptr_t RTS_INTPTR;
typedef uintptr_t RTS_UINTPTR;
typedef char RTS_CSTRING;
// Wide text is 16-bit wherever it reaches a file, the wire or a caller.
typedef char16_t RTS_WCHAR;

typedef RTS_UI32 RTS_RESULT;
typedef void* RTS_HANDLE;
typedef RTS_UI32 CMPID;
typedef RTS_UI32 CLASSID;

#define RTS_INVALID_HANDLE ((RTS_HANDLE)(~(RTS_UINTPTR)0))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef void (*RTS_VOID_FCTPTR)(void);

// Marks a name that the driver library exports. Everything else is hidden.
#define RTS_EXPORT extern "C" __attribute__((visibility("default")))
// A kit function with C linkage that stays inside the library.
#define RTS_API extern "C"

// Writes a result through an optional result pointer.
#define RTS_SETRESULT(pResult, value)    \
    do {                                 \
        if ((pResult) != nullptr)        \
            *(pResult) = (RTS_RESULT)(value); \
    } while (0)
