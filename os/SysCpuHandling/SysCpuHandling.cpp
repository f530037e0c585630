#include "os/SysCpuHandling/SysCpuHandling.h"

#include <cstring>

RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 nAdd, RTS_RESULT* pResult)
{
    if (piValue == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return __atomic_add_fetch(piValue, nAdd, __ATOMIC_SEQ_CST);
}

RTS_I64 SysCpuAtomicAdd64(RTS_I64* piValue, RTS_I64 nAdd, RTS_RESULT* pResult)
{
    if (piValue == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return __atomic_add_fetch(piValue, nAdd, __ATOMIC_SEQ_CST);
}

RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pExpected, RTS_SIZE size)
{
    if (pAddress == nullptr || pNewValue == nullptr || pExpected == nullptr)
        return ERR_PARAMETER;
    if (size == 4) {
        RTS_UI32 expected, desired;
        std::memcpy(&expected, pExpected, 4);
        std::memcpy(&desired, pNewValue, 4);
        return __atomic_compare_exchange_n(static_cast<RTS_UI32*>(pAddress), &expected, desired, false,
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
                   ? ERR_OK
                   : ERR_FAILED;
    }
    if (size == 8) {
        RTS_UI64 expected, desired;
        std::memcpy(&expected, pExpected, 8);
        std::memcpy(&desired, pNewValue, 8);
        return __atomic_compare_exchange_n(static_cast<RTS_UI64*>(pAddress), &expected, desired, false,
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
                   ? ERR_OK
                   : ERR_FAILED;
    }
    return ERR_PARAMETER;
}

RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet)
{
    if (pAddress == nullptr || nLen <= 0 || iBit < 0 || iBit >= nLen * 8)
        return ERR_PARAMETER;
    auto* word = static_cast<RTS_UI32*>(pAddress) + (iBit / 32);
    RTS_UI32 mask = 1u << (iBit % 32);
    if (bSet) {
        RTS_UI32 old = __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
        return (old & mask) == 0 ? ERR_OK : ERR_FAILED;
    }
    RTS_UI32 old = __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
    return (old & mask) != 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysCpuTestAndSet(RTS_UI32* pul, RTS_I32 iBit) { return SysCpuTestAndSetBit(pul, 4, iBit, 1); }

RTS_RESULT SysCpuTestAndReset(RTS_UI32* pul, RTS_I32 iBit) { return SysCpuTestAndSetBit(pul, 4, iBit, 0); }
