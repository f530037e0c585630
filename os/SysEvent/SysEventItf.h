// Auto-reset events: unnamed inside the process, named across the processes of
// this user. Events start unsignalled; a successful wait consumes the signal,
// and one SysEventSet releases at most one waiter.
// Thread rules: any thread; SysEventWait blocks up to its time-out.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define SYSEVENT_WAIT_INFINITE 0xFFFFFFFFu

// Unsignalled auto-reset event; a name gives the event of that name shared by
// every process of this user (opened when it exists). ERR_NO_MEMORY no memory,
// ERR_FAILED when the OS refuses.
RTS_API RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult);
// Closes an event or a process-lock handle; ERR_PARAMETER for an invalid handle.
RTS_API RTS_RESULT SysEventDelete(RTS_HANDLE hEvent);
RTS_API RTS_RESULT SysEventSet(RTS_HANDLE hEvent);
// ERR_OK signalled (the signal is consumed), ERR_TIMEOUT, ERR_FAILED on an OS failure,
// ERR_PARAMETER for an invalid handle. SYSEVENT_WAIT_INFINITE waits without limit.
RTS_API RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysEvent__Entry(CmpEntryInfo* pInfo);
