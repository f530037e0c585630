/*
 * Performs sequentially consistent atomic operations on memory the caller shares between threads,
 * and reads stack frames for call-stack walks. The typed calls wrap small templates, while the bit
 * calls all end in SysCpuTestAndSetBit. A walk starts with SysCpuGetContext, whose base pointer is
 * then fed to the call-stack functions one frame at a time until one of them reports an error.
 * Addresses met on the way are checked through SysMemIsValidPointer before they are read. The
 * functions keep no state between calls, and the table at the end publishes them by name.
 */
#include "os/SysCpuHandling/SysCpuHandlingItf.h"

#include <cstring>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CmpEntryKit.h"

namespace {

// The shared value's atomic accesses; a null pointer gives 0 (or nothing) and ERR_PARAMETER.
template <typename T>
T AddFetch(T* p, T n, RTS_RESULT* pResult)
{
    if (p == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    // Returns the value after the addition: 5 plus -2 gives 3. Overflow wraps, so 0x7FFFFFFF plus
    // 1 gives the smallest 32-bit number.
    return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}

template <typename T>
T Read(T* p, RTS_RESULT* pResult)
{
    if (p == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    T v;
    // The pointer form of the builtin is used because the form that returns the value does not
    // take floating-point types, and RTS_REAL64 comes through here as well.
    __atomic_load(p, &v, __ATOMIC_SEQ_CST);
    RTS_SETRESULT(pResult, ERR_OK);
    return v;
}

template <typename T>
RTS_RESULT Write(T* p, T v)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    __atomic_store(p, &v, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

} // namespace

RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 nAdd, RTS_RESULT* pResult)
{
    return AddFetch(piValue, nAdd, pResult);
}

RTS_I64 SysCpuAtomicAdd64(RTS_I64* piValue, RTS_I64 nAdd, RTS_RESULT* pResult)
{
    return AddFetch(piValue, nAdd, pResult);
}

namespace {
// The two operands are copied bytewise, so they need no alignment; pAddress itself must be aligned
// for T.
template <typename T>
RTS_RESULT Cas(void* pAddress, const void* pNewValue, const void* pExpected)
{
    T expected, desired;
    std::memcpy(&expected, pExpected, sizeof(T));
    std::memcpy(&desired, pNewValue, sizeof(T));
    // The strong form (false) does not fail spuriously, so ERR_FAILED means the memory really
    // differed. The builtin writes the value it found into the local copy, not into the caller's.
    return __atomic_compare_exchange_n(static_cast<T*>(pAddress), &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? ERR_OK
               : ERR_FAILED;
}
} // namespace

RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pExpected, RTS_SIZE size)
{
    if (pAddress == nullptr || pNewValue == nullptr || pExpected == nullptr)
        return ERR_PARAMETER;
    if (size == 4)
        return Cas<RTS_UI32>(pAddress, pNewValue, pExpected);
    if (size == 8)
        return Cas<RTS_UI64>(pAddress, pNewValue, pExpected);
    return ERR_PARAMETER;
}

RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet)
{
    // nLen counts bytes, so 4 allows bits 0 to 31. The product is taken in 64 bits because nLen *
    // 8 overflows 32 bits from 0x10000000 on.
    if (pAddress == nullptr || nLen <= 0 || iBit < 0 || (RTS_I64)iBit >= (RTS_I64)nLen * 8)
        return ERR_PARAMETER;
    // With nLen 8, bit 37 lies in word 1 under mask 0x20 (bit 5).
    auto* word = static_cast<RTS_UI32*>(pAddress) + (iBit / 32);
    RTS_UI32 mask = 1u << (iBit % 32);
    if (bSet) {
        // The old value comes from the same atomic step, so of several threads setting a clear bit
        // exactly one sees it clear and gets ERR_OK.
        RTS_UI32 old = __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
        return (old & mask) == 0 ? ERR_OK : ERR_FAILED;
    }
    RTS_UI32 old = __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
    return (old & mask) != 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysCpuTestAndSetBit2(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet)
{
    if (pAddress == nullptr || iBit < 0 || iBit > 0x7FFFFFF0)
        return ERR_PARAMETER;
    auto a = reinterpret_cast<RTS_UINTPTR>(pAddress);
    // Moving the address down to its word raises the bit number by 8 for each byte skipped. An
    // address 3 past a word with bit 10 gives 10 + 24 = 34, which becomes bit 2 of the next word.
    iBit += (RTS_I32)(8 * (a % 4));
    a -= a % 4;
    if (iBit >= 32) {
        a += 4;
        iBit -= 32;
    }
    // Only one word is stepped over above; a bit number still at 32 or more is refused here with
    // ERR_PARAMETER.
    return SysCpuTestAndSetBit(reinterpret_cast<void*>(a), 4, iBit, bSet);
}

// The fixed length of 4 limits iBit to 0 to 31; null is refused in the called function.
RTS_RESULT SysCpuTestAndSet(RTS_UI32* pul, RTS_I32 iBit) { return SysCpuTestAndSetBit(pul, 4, iBit, 1); }

RTS_RESULT SysCpuTestAndReset(RTS_UI32* pul, RTS_I32 iBit) { return SysCpuTestAndSetBit(pul, 4, iBit, 0); }

RTS_I64 SysCpuReadInt64(RTS_I64* piValue, RTS_RESULT* pResult) { return Read(piValue, pResult); }

RTS_RESULT SysCpuWriteInt64(RTS_I64* piValue, RTS_I64 iValue) { return Write(piValue, iValue); }

RTS_REAL64 SysCpuReadReal64(RTS_REAL64* pfValue, RTS_RESULT* pResult) { return Read(pfValue, pResult); }

RTS_RESULT SysCpuWriteReal64(RTS_REAL64* pfValue, RTS_REAL64 fValue) { return Write(pfValue, fValue); }

namespace {
// The load and the store are each atomic, but not the pair: another thread may change the source
// between them.
template <typename T>
void Move(const void* pSource, void* pDest)
{
    T v;
    __atomic_load(static_cast<const T*>(pSource), &v, __ATOMIC_SEQ_CST);
    __atomic_store(static_cast<T*>(pDest), &v, __ATOMIC_SEQ_CST);
}

// One atomic access on the side that may be shared; the other side is the
// caller's own variable.
RTS_RESULT MoveValue(const void* pSource, void* pDest, RTS_SIZE size)
{
    if (pSource == nullptr || pDest == nullptr)
        return ERR_PARAMETER;
    // Each size uses the unsigned integer of that width, so the bits of any type, floating point
    // included, pass unchanged.
    switch (size) {
    case 1:
        Move<RTS_UI8>(pSource, pDest);
        return ERR_OK;
    case 2:
        Move<RTS_UI16>(pSource, pDest);
        return ERR_OK;
    case 4:
        Move<RTS_UI32>(pSource, pDest);
        return ERR_OK;
    case 8:
        Move<RTS_UI64>(pSource, pDest);
        return ERR_OK;
    default:
        return ERR_PARAMETER;
    }
}
} // namespace

RTS_RESULT SysCpuReadValueAtomic(const void* pSource, void* pDest, RTS_SIZE size)
{
    return MoveValue(pSource, pDest, size);
}

RTS_RESULT SysCpuWriteValueAtomic(void* pDest, const void* pSource, RTS_SIZE size)
{
    // This signature names the destination first, MoveValue the source first.
    return MoveValue(pSource, pDest, size);
}

// ---- contexts and call stacks ----------------------------------------------

// Never inlined: its own frame is what leads to the caller's. Its frame holds
// the caller's saved frame pointer, then the return address; the caller's stack
// pointer before the call lies just above both. (This frame is gone once it
// returns, so it is never handed out itself.)
__attribute__((noinline)) RTS_RESULT SysCpuGetContext(SysCpuContext* pContext)
{
    if (pContext == nullptr)
        return ERR_PARAMETER;
    auto* own = static_cast<RTS_UINTPTR*>(__builtin_frame_address(0));
    pContext->InstructionPointer = 0;
    // This is the caller's frame only if the caller was built with frame pointers; otherwise the
    // slot holds whatever the register contained.
    pContext->BasePointer = own[0];
    // Two pointer-sized slots are skipped: on 64 bits a frame at 0x1000 gives 0x1010.
    pContext->StackPointer = reinterpret_cast<RTS_UINTPTR>(own + 2);
    return ERR_OK;
}

RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR* ppFrame, RTS_UINTPTR* ppReturn)
{
    // A frame of 0 marks the end of the walk, so a loop that runs while the result is ERR_OK stops
    // here.
    if (ppFrame == nullptr || ppReturn == nullptr || *ppFrame == 0) {
        if (ppReturn != nullptr)
            *ppReturn = 0;
        return ERR_PARAMETER;
    }
    auto* frame = reinterpret_cast<RTS_UINTPTR*>(*ppFrame);
    // Both slots are checked before either is read, since a damaged stack can leave any number in
    // the frame pointer.
    if (SysMemIsValidPointer(frame, 2 * sizeof(RTS_UINTPTR), 0) != ERR_OK) {
        *ppFrame = 0;
        return ERR_NO_MEMORY;
    }
    RTS_UINTPTR previous = frame[0];
    RTS_UINTPTR ret = frame[1];
    // A return address that cannot be read shows that this was no real frame. Clearing *ppFrame
    // makes a further call end with ERR_PARAMETER; *ppReturn keeps its old value. The previous
    // frame is not checked until the next step.
    if (SysMemIsValidPointer(reinterpret_cast<void*>(ret), 1, 0) != ERR_OK) {
        *ppFrame = 0;
        return ERR_NO_MEMORY;
    }
    *ppReturn = ret;
    *ppFrame = previous;
    return ERR_OK;
}

RTS_RESULT SysCpuGetCallstackEntry2(RTS_I32 iFlag, RTS_UINTPTR* ppFrame, RTS_UINTPTR* ppReturn)
{
    // The flag is tested before the pointers, so flag 0 answers ERR_NOT_IMPLEMENTED even for null;
    // SysCpuGetCallstackEntry3 tests its pointers first.
    if (iFlag == 0)
        return ERR_NOT_IMPLEMENTED;
    return SysCpuGetCallstackEntry(ppFrame, ppReturn);
}

RTS_RESULT SysCpuGetCallstackEntry3(RTS_I32 iFlag, SysCpuContext* pContext, RTS_UINTPTR* ppReturn)
{
    if (pContext == nullptr || ppReturn == nullptr)
        return ERR_PARAMETER;
    if (iFlag == 0)
        return ERR_NOT_IMPLEMENTED;
    // The step advances BasePointer inside the caller's context, so repeated calls with the same
    // context walk up the stack; its other two fields stay as they were.
    return SysCpuGetCallstackEntry(&pContext->BasePointer, ppReturn);
}

void* SysCpuSearchOnStack_(void* pStart, RTS_UI64 ullValue, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_IMPLEMENTED);
    return nullptr;
}

RTS_UINTPTR SysCpuGetInstancePointer(RTS_UINTPTR* ppRecord, RTS_RESULT* pResult)
{
    if (ppRecord == nullptr || SysMemIsValidPointer(ppRecord, sizeof(RTS_UINTPTR), 0) != ERR_OK) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    // The record's address is read from *ppRecord, and the wanted pointer sits 16 bytes in: a
    // record at 0x2000 is read at 0x2010. This second address needs its own check because the
    // first covered only ppRecord.
    auto* slot = reinterpret_cast<RTS_UINTPTR*>(*ppRecord + 16);
    if (SysMemIsValidPointer(slot, sizeof(RTS_UINTPTR), 0) != ERR_OK) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return *slot;
}

RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisters, RTS_I32 iIndex, RTS_UINTPTR value)
{
    // The length of the array is not known here; the caller must keep iIndex inside it.
    if (pRegisters == nullptr || iIndex < 0)
        return ERR_PARAMETER;
    pRegisters[iIndex] = value;
    return ERR_OK;
}

RTS_RESULT SysCpuGetBreakpointCode(void* pAddress, void* pUnused, RTS_UI16* pusCode, RTS_UI32* pulSize)
{
    if (pusCode != nullptr)
        *pusCode = 0x0B0F;
    if (pulSize != nullptr)
        *pulSize = 2;
    return ERR_OK;
}

RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_SIZE ulSize)
{
    if (pAddress == nullptr)
        return ERR_FAILED;
    auto* b = static_cast<char*>(pAddress);
    // The end is exclusive, so size 0 is an empty range. Needed after code has been written to
    // memory, on processors that do not keep their instruction cache in step themselves.
    __builtin___clear_cache(b, b + ulSize);
    return ERR_OK;
}

RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfFunction, void* pParams, RTS_I32 iSize)
{
    // Parameters and size must be given together or not at all: null with size 8 is refused, and
    // so is a pointer with size 0.
    if (pfFunction == nullptr || (pParams == nullptr) != (iSize == 0))
        return ERR_PARAMETER;
    return ERR_NOT_IMPLEMENTED;
}

RTS_UINTPTR SysCpuGetMonitoringBase(void) { return 0; }

// ---- lower-case names -------------------------------------------------------
namespace {
// The lower-case form receives the function as a pointer to the function pointer.
RTS_RESULT LcCallIecFuncWithParams(RTS_VOID_FCTPTR* ppfFunction, void* pParams, RTS_I32 iSize)
{
    // A null outer pointer is passed on as a null function, so both cases get the same
    // ERR_PARAMETER.
    return SysCpuCallIecFuncWithParams(ppfFunction != nullptr ? *ppfFunction : nullptr, pParams, iSize);
}
// Does nothing; it gives the exported name syscpudebughandler a function that can be called.
void LcDebugHandler(void) {}
} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysCpuSearchOnStack_, Value)

#define SYSCPUHANDLING_EXPORTS(BOTH, LC, OWN, C)                   \
    BOTH(syscpuatomicadd, SysCpuAtomicAdd)                       \
    BOTH(syscpuatomicadd64, SysCpuAtomicAdd64)                   \
    BOTH(syscpuatomiccompareandswap, SysCpuAtomicCompareAndSwap) \
    BOTH(syscputestandset, SysCpuTestAndSet)                     \
    BOTH(syscputestandreset, SysCpuTestAndReset)                 \
    BOTH(syscputestandsetbit, SysCpuTestAndSetBit)               \
    LC(syscpucalliecfuncwithparams, LcCallIecFuncWithParams)     \
    LC(syscpudebughandler, LcDebugHandler)                       \
    C(SysCpuTestAndSetBit2)                                      \
    C(SysCpuReadInt64)                                           \
    C(SysCpuWriteInt64)                                          \
    C(SysCpuReadReal64)                                          \
    C(SysCpuWriteReal64)                                         \
    C(SysCpuReadValueAtomic)                                     \
    C(SysCpuWriteValueAtomic)                                    \
    C(SysCpuGetContext)                                          \
    C(SysCpuGetCallstackEntry)                                   \
    C(SysCpuGetCallstackEntry2)                                  \
    C(SysCpuGetCallstackEntry3)                                  \
    C(SysCpuSearchOnStack_)                                      \
    C(SysCpuGetInstancePointer)                                  \
    C(SysCpuSetRegisterValue)                                    \
    C(SysCpuGetBreakpointCode)                                   \
    C(SysCpuFlushInstructionCache)                               \
    C(SysCpuCallIecFuncWithParams)                               \
    C(SysCpuGetMonitoringBase)
CMP_EXPORT_TABLES(SysCpuHandling, SYSCPUHANDLING_EXPORTS)

CMP_ENTRY(SysCpuHandling, {})
