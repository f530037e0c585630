/*
 * Puts one process-wide atomic switch, initially 0, in front of the system semaphore calls:
 * entering and leaving test it on each call, while creating and deleting work in either state.
 */
#include "runtime/CM/CMLock.h"

#include <atomic>

#include "os/SysSem/RtsLock.h"

namespace {
std::atomic<int> s_enabled{0};
}

void CMLockSetEnabled(int bEnabled) { s_enabled.store(bEnabled ? 1 : 0); }

int CMLockIsEnabled(void) { return s_enabled.load(); }

RTS_HANDLE CMLockCreate(RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    RTS_HANDLE h = SysSemCreate(pResult);
    SysSemSetRank(h, RTS_RANK_RUNTIME, "component manager lock");
    return h;
}

RTS_RESULT CMLockDelete(RTS_HANDLE hLock)
{
    if (hLock == RTS_INVALID_HANDLE)
        return ERR_OK;
    return SysSemDelete(hLock);
}

RTS_RESULT CMLockEnter(RTS_HANDLE hLock)
{
    // The switch is tested before the handle, so an invalid handle too gets ERR_NOT_INITIALIZED
    // while it is 0.
    if (!s_enabled.load())
        return ERR_NOT_INITIALIZED;
    if (hLock == RTS_INVALID_HANDLE)
        return ERR_NOT_SUPPORTED;
    return SysSemEnter(hLock);
}

RTS_RESULT CMLockLeave(RTS_HANDLE hLock)
{
    if (!s_enabled.load())
        return ERR_NOT_INITIALIZED;
    if (hLock == RTS_INVALID_HANDLE)
        return ERR_NOT_SUPPORTED;
    return SysSemLeave(hLock);
}
