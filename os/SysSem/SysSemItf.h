// The in-process lock of the whole system: recursive, so the thread that holds
// it may enter it again.
// Thread rules: any thread; SysSemEnter blocks, SysSemTry never does.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// A new lock; RTS_INVALID_HANDLE with ERR_NO_MEMORY (no memory) or ERR_FAILED (the OS refused).
RTS_API RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
// These four answer ERR_PARAMETER for 0 and RTS_INVALID_HANDLE.
RTS_API RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
RTS_API RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
RTS_API RTS_RESULT SysSemLeave(RTS_HANDLE hSem);
// ERR_OK entered (free, or already held by the caller), ERR_FAILED busy.
RTS_API RTS_RESULT SysSemTry(RTS_HANDLE hSem);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysSem__Entry(CmpEntryInfo* pInfo);
