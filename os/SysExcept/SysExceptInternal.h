// Between the exception component and its platform part. Not for other components.
#pragma once

#include "os/SysExcept/SysExceptItf.h"

// The calling thread's innermost try frame, or null.
SysExceptTryFrame* SysExceptOsChainHead();
// Drops every frame of the calling thread's chain.
void SysExceptOsClearChain();
// Stores the context and code in the frame and jumps back into it.
[[noreturn]] void SysExceptOsJump(SysExceptTryFrame* pFrame, RTS_UI32 ulCode, const SysCpuContext* pContext);
RTS_UINTPTR SysExceptOsCurrentThreadId();
