// POSIX part of the exceptions: try frames jumped back into with siglongjmp.
// Every thread has a chain of its own, so a report never lands on another
// thread's stack.
#include <unistd.h>

#include "os/SysExcept/SysExceptInternal.h"

namespace {
thread_local SysExceptTryFrame* tl_chain = nullptr;
} // namespace

SysExceptTryFrame* SysExceptOsChainHead() { return tl_chain; }

void SysExceptOsClearChain() { tl_chain = nullptr; }

void SysExceptOsJump(SysExceptTryFrame* pFrame, RTS_UI32 ulCode, const SysCpuContext* pContext)
{
    pFrame->Context = *pContext;
    pFrame->ulCode = ulCode;
    siglongjmp(pFrame->jmpBuf, 1);
}

RTS_UINTPTR SysExceptOsCurrentThreadId() { return (RTS_UINTPTR)gettid(); }

RTS_RESULT SysExceptTry(SysExceptTryFrame* pFrame)
{
    if (pFrame == nullptr)
        return ERR_PARAMETER;
    if (pFrame->ulEntered == 0) {
        pFrame->ulEntered = 1;
        pFrame->pPrevious = tl_chain;
        pFrame->ulMagic = SYSEXCEPT_TRYFRAME_MAGIC;
        pFrame->ulCaught = 0;
        tl_chain = pFrame;
        return ERR_OK;
    }
    tl_chain = pFrame->pPrevious;
    pFrame->ulMagic = 0;
    return ERR_FAILED;
}

RTS_RESULT SysExceptCatch(SysExceptTryFrame* pFrame)
{
    if (pFrame == nullptr || pFrame->ulCode == 0 || pFrame->ulCaught != 0)
        return ERR_FAILED;
    pFrame->ulCaught = 1;
    return ERR_OK;
}

RTS_RESULT SysExceptCatchException(SysExceptTryFrame* pFrame, RTS_UI32 ulException)
{
    if (pFrame == nullptr || pFrame->ulCode != ulException)
        return ERR_FAILED;
    return SysExceptCatch(pFrame);
}
