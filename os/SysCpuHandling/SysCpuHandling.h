// Atomic operations on memory words; every locked operation is a full barrier.
// Thread rules: any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 nAdd, RTS_RESULT* pResult);
RTS_API RTS_I64 SysCpuAtomicAdd64(RTS_I64* piValue, RTS_I64 nAdd, RTS_RESULT* pResult);
// ERR_OK swapped; ERR_FAILED the memory held another value; size 4 or 8.
RTS_API RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pExpected,
                                              RTS_SIZE size);
// ERR_OK when this call changed the bit (a set that gets ERR_OK owns the bit).
RTS_API RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet);
RTS_API RTS_RESULT SysCpuTestAndSet(RTS_UI32* pul, RTS_I32 iBit);
RTS_API RTS_RESULT SysCpuTestAndReset(RTS_UI32* pul, RTS_I32 iBit);
