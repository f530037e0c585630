// Named locks shared between the processes of this user (the shared-memory
// communication). Recursive for the owning thread; a lock whose owner died is
// handed to the next caller.
// Thread rules: any thread; SysSemProcessEnter blocks up to its time-out.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define SYSSEMPROCESS_WAIT_INFINITE 0xFFFFFFFFu

// Handle of the lock with this name, created not owned. ERR_DUPLICATE with a
// valid handle when another handle (of any process) held it already; ERR_PARAMETER for a
// null or empty name; ERR_NO_MEMORY no memory; ERR_FAILED OS refusal.
RTS_API RTS_HANDLE SysSemProcessCreate(const char* pszName, RTS_RESULT* pResult);
// Closes the handle (the same as SysEventDelete); the last close removes the lock.
RTS_API RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem);
// ERR_OK entered (also when the previous owner died holding it: then the lock is
// made consistent and a warning logged), ERR_TIMEOUT, ERR_FAILED when the wait
// failed (the lock is not held then), ERR_PARAMETER for an invalid handle.
RTS_API RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeoutMs);
// ERR_OK, ERR_FAILED when the caller does not hold it, ERR_PARAMETER for an
// invalid handle.
RTS_API RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysSemProcess__Entry(CmpEntryInfo* pInfo);
