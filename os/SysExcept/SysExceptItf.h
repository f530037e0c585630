// Exceptions: kit exception codes and their names, software exception reports,
// try frames that a report jumps back into, registered exception handlers and
// the two exception events.
//
// Processor faults are not caught: a report is always made by code that calls
// SysExceptGenerateException itself.
//
// Thread rules: any thread. A report runs on the reporting thread; it jumps only
// into a try frame of that same thread (each thread has its own chain).
#pragma once

#include <csetjmp>

#include "os/SysCpuHandling/SysCpuHandlingItf.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"


// ---- kit exception codes ------------------------------------------------------
#define RTSEXCPT_NOEXCEPTION 0x0
#define RTSEXCPT_WATCHDOG 0x10
#define RTSEXCPT_CYCLE_TIME_EXCEED 0x16
#define RTSEXCPT_ILLEGAL_INSTRUCTION 0x50
#define RTSEXCPT_ACCESS_VIOLATION 0x51
#define RTSEXCPT_DIVIDEBYZERO 0x102
#define RTSEXCPT_NONCONTINUABLE 0x104
#define RTSEXCPT_FPU_DIVIDEBYZERO 0x152
#define RTSEXCPT_VENDOR_EXCEPTION_BASE 0x2000

// ---- the report argument -----------------------------------------------------
#define SYSEXCEPT_KIND_KIT 0      // the code is a kit code
#define SYSEXCEPT_KIND_OS 1       // the code is an OS code, mapped first
#define SYSEXCEPT_KIND_ANNOUNCE 2 // announce on event 0x80001 only

typedef struct {
    RTS_UI32 ulCode;
    RTS_UI32 ulKind;
} SysExceptCode;
static_assert(sizeof(SysExceptCode) == 8, "the report argument is one 64-bit value");

// ---- events of CMPID_SysExcept -----------------------------------------------
#define EVT_SysExcept_Announce 0x80001u // every report, before anything else
#define EVT_SysExcept_Handlers 0x80002u // a report that reaches the handlers
#define EVTPARAMID_SysExcept 1
#define EVTVERSION_SysExcept 2

typedef struct {
    RTS_UINTPTR ulThreadId; // OS thread id; all bits set when unknown
    RTS_UI32 ulException;
    SysCpuContext Context;
} EVTPARAM_SysExcept;

// A registered exception handler: (OS thread id, kit code, copy of the context).
// Returning ERR_TASK_SUSPENDED makes the report answer it too.
typedef RTS_RESULT (*SysExceptHandler)(RTS_UINTPTR ulThreadId, RTS_UI32 ulException, SysCpuContext* pContext);

// ---- try frames -----------------------------------------------------------------
#define SYSEXCEPT_TRYFRAME_MAGIC 0xA5A5ACDCu

typedef struct SysExceptTryFrame_ {
    struct SysExceptTryFrame_* pPrevious;
    RTS_UI32 ulMagic;    // SYSEXCEPT_TRYFRAME_MAGIC while linked
    RTS_UI32 ulCode;     // 0 until an exception jumps back
    sigjmp_buf jmpBuf;   // where a report jumps back to
    SysCpuContext Context;
    RTS_UI32 ulCaught;
    RTS_UI32 ulEntered;
} SysExceptTryFrame;

// Guarded code, used like this (the frame lives in the caller's function):
//
//   SysExceptTryFrame f;
//   SYSEXCEPT_TRY_PREPARE(f);
//   while (SysExceptTry(&f) == 0) { ...guarded code... }
//   if (SysExceptCatch(&f) == 0) { ...handling, f.ulCode holds the code... }
//
// A jump back skips every frame between the report and the guard: keep the
// guarded code tiny and C-style, with no lock held and no object whose
// destructor must run.
#define SYSEXCEPT_TRY_PREPARE(frame)       \
    do {                                   \
        (frame).ulEntered = 0;             \
        (frame).ulCode = 0;                \
        (void)sigsetjmp((frame).jmpBuf, 0); \
    } while (0)

// First call: links the frame into the calling thread's chain, ERR_OK. Second
// call (after the guarded code ran or a report jumped back): unlinks it,
// ERR_FAILED.
RTS_API RTS_RESULT SysExceptTry(SysExceptTryFrame* pFrame);
// ERR_OK once when an exception was caught in the frame; ERR_FAILED otherwise.
RTS_API RTS_RESULT SysExceptCatch(SysExceptTryFrame* pFrame);
// As SysExceptCatch, for the given code only.
RTS_API RTS_RESULT SysExceptCatchException(SysExceptTryFrame* pFrame, RTS_UI32 ulException);

// ---- reports --------------------------------------------------------------------
// Reports an exception of the thread ulThreadId (all bits set: the caller).
// Posts 0x80001; kind 2 stops there. A catchable code (kind not 0, codes
// 0x50..0x104, 0x150..0x157, bit 0x2000) jumps into the innermost try frame of
// the calling thread when the report is for the caller and it has one (the
// call does not return). A code that is not catchable empties the caller's
// chain. Otherwise posts 0x80002 and calls every handler: ERR_TASK_SUSPENDED
// when one answered it, else ERR_OK. ERR_NOT_INITIALIZED before CH_INIT_SYSTEM.
RTS_API RTS_RESULT SysExceptGenerateException(RTS_UINTPTR ulThreadId, SysExceptCode exception,
                                              SysCpuContext* pContext);
// Reports, then suspends the failing task (a task can only suspend itself
// here): ERR_TASK_SUSPENDED when suspended; ERR_OK when it already was;
// ERR_NOT_SUPPORTED when the caller is no task; ERR_FAILED when no task has
// that id. With bSuspendAlways 0, a report that answered ERR_TASK_SUSPENDED is
// passed on without suspending.
RTS_API RTS_RESULT SysExceptGenerateException2(RTS_UINTPTR ulThreadId, SysExceptCode exception,
                                               SysCpuContext* pContext, RTS_UI32 bSuspendAlways);

// Handlers: ERR_NO_MEMORY when the table cannot grow, ERR_NOT_INITIALIZED
// before CH_INIT_SYSTEM; ERR_FAILED for unregistering a handler that is not registered.
RTS_API RTS_RESULT SysExceptRegisterInterface(SysExceptHandler pfHandler);
RTS_API RTS_RESULT SysExceptUnregisterInterface(SysExceptHandler pfHandler);

// OS exception code to kit code; codes without a mapping pass unchanged.
RTS_API RTS_UI32 SysExceptMapException(RTS_UI32 ulOSException);
// The code's name, ERR_OK; a code above 0x2000 not in the table gives
// "VendorException <code & 0xFFF>"; any other code "UNKNOWN" with ERR_PARAMETER. A name
// that does not fit is cut (always terminated) and gives ERR_BUFFER_TOO_SMALL.
RTS_API RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char* pszBuffer, RTS_I32 iBufferSize);

RTS_EXPORT RTS_RESULT SysExcept__Entry(CmpEntryInfo* pInfo);
