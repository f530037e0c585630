// Auto-reset events: unnamed inside the process, named across processes.
// Thread rules: any thread; SysEventWait blocks up to its time-out.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

#define SYSEVENT_WAIT_INFINITE 0xFFFFFFFFu

// Unsignalled auto-reset event; a name gives a process-shared event.
RTS_API RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysEventDelete(RTS_HANDLE hEvent);
RTS_API RTS_RESULT SysEventSet(RTS_HANDLE hEvent);
// ERR_OK signalled (the signal is consumed), ERR_TIMEOUT.
RTS_API RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs);
