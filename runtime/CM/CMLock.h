// Locks the component manager lends to other components (hash tables, the
// log-file backend). They answer ERR_NOT_INITIALIZED while the component
// manager has them disabled: before its CH_INIT_SYSTEM and after CH_EXIT_SYSTEM.
// Thread rules: any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_HANDLE CMLockCreate(RTS_RESULT* pResult);
RTS_API RTS_RESULT CMLockDelete(RTS_HANDLE hLock);
RTS_API RTS_RESULT CMLockEnter(RTS_HANDLE hLock);
RTS_API RTS_RESULT CMLockLeave(RTS_HANDLE hLock);

// Called by the component manager's hook (CH_INIT_SYSTEM: 1, CH_EXIT_SYSTEM: 0)
// and by tests.
void CMLockSetEnabled(int bEnabled);
int CMLockIsEnabled(void);
