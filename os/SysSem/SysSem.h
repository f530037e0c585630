// The in-process lock of the whole system: recursive.
// Thread rules: any thread; SysSemEnter blocks, SysSemTry never does.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
RTS_API RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
RTS_API RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
RTS_API RTS_RESULT SysSemLeave(RTS_HANDLE hSem);
// ERR_OK entered, ERR_FAILED busy.
RTS_API RTS_RESULT SysSemTry(RTS_HANDLE hSem);
