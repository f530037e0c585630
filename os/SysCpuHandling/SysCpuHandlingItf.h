// Atomic operations on memory words (every locked operation is a full
// barrier), and the register-context and call-stack helpers of exception
// reports.
// Thread rules: any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// The new value; 0 with ERR_PARAMETER for a null address.
RTS_API RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 nAdd, RTS_RESULT* pResult);
RTS_API RTS_I64 SysCpuAtomicAdd64(RTS_I64* piValue, RTS_I64 nAdd, RTS_RESULT* pResult);
// Size 4 or 8: ERR_OK swapped; ERR_FAILED the memory held another value (the
// memory and *pExpected stay as they were); ERR_PARAMETER for null pointers or another size.
RTS_API RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pExpected,
                                              RTS_SIZE size);
// Sets (bSet nonzero) or clears bit iBit (0 .. nLen*8-1, others: ERR_PARAMETER) of the
// 32-bit word at pAddress + 4*(iBit/32). ERR_OK when this call changed the bit,
// ERR_FAILED when it was already so: a set that gets ERR_OK owns the bit.
RTS_API RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet);
// The same for an address that need not be 4-aligned (nLen is not used): the bit
// is counted from the aligned word below it and may move to the next word.
RTS_API RTS_RESULT SysCpuTestAndSetBit2(void* pAddress, RTS_I32 nLen, RTS_I32 iBit, RTS_I32 bSet);
RTS_API RTS_RESULT SysCpuTestAndSet(RTS_UI32* pul, RTS_I32 iBit);
RTS_API RTS_RESULT SysCpuTestAndReset(RTS_UI32* pul, RTS_I32 iBit);

// Single loads and stores of naturally aligned 64-bit values; ERR_PARAMETER (and 0) for null.
RTS_API RTS_I64 SysCpuReadInt64(RTS_I64* piValue, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysCpuWriteInt64(RTS_I64* piValue, RTS_I64 iValue);
RTS_API RTS_REAL64 SysCpuReadReal64(RTS_REAL64* pfValue, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysCpuWriteReal64(RTS_REAL64* pfValue, RTS_REAL64 fValue);
// One load or store of 1, 2, 4 or 8 bytes; ERR_PARAMETER for null pointers or
// another size.
RTS_API RTS_RESULT SysCpuReadValueAtomic(const void* pSource, void* pDest, RTS_SIZE size);
RTS_API RTS_RESULT SysCpuWriteValueAtomic(void* pDest, const void* pSource, RTS_SIZE size);

// Processor context: instruction, base and stack pointer, in this order. The
// guard lets headers that carried it before this one keep their copy.
#ifndef RTS_SYSCPUCONTEXT_DEFINED
#define RTS_SYSCPUCONTEXT_DEFINED
typedef struct {
    RTS_UINTPTR InstructionPointer;
    RTS_UINTPTR BasePointer;
    RTS_UINTPTR StackPointer;
} SysCpuContext;
#endif

// The caller's base and stack pointer, instruction pointer 0; ERR_PARAMETER for null.
RTS_API RTS_RESULT SysCpuGetContext(SysCpuContext* pContext);
// One step of a frame-pointer walk: stores the return address and moves
// *ppFrame to the previous frame. ERR_NO_MEMORY (frame set to 0) for an
// unreadable frame, ERR_PARAMETER (return address 0) for null.
RTS_API RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR* ppFrame, RTS_UINTPTR* ppReturn);
// Flag 0: ERR_NOT_IMPLEMENTED; else SysCpuGetCallstackEntry.
RTS_API RTS_RESULT SysCpuGetCallstackEntry2(RTS_I32 iFlag, RTS_UINTPTR* ppFrame, RTS_UINTPTR* ppReturn);
// Flag nonzero: a walk step from the context's base pointer. Flag 0 (the
// external-call search) is not built on this platform: ERR_NOT_IMPLEMENTED.
// ERR_PARAMETER for null.
RTS_API RTS_RESULT SysCpuGetCallstackEntry3(RTS_I32 iFlag, SysCpuContext* pContext, RTS_UINTPTR* ppReturn);
// Not built on this platform: null with ERR_NOT_IMPLEMENTED.
RTS_API void* SysCpuSearchOnStack_(void* pStart, RTS_UI64 ullValue, RTS_RESULT* pResult);
// The pointer 16 bytes into the record *ppRecord points to; ERR_PARAMETER unless
// readable.
RTS_API RTS_UINTPTR SysCpuGetInstancePointer(RTS_UINTPTR* ppRecord, RTS_RESULT* pResult);
// Stores value in slot index of an array of pointer-sized slots; ERR_PARAMETER for null.
RTS_API RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisters, RTS_I32 iIndex, RTS_UINTPTR value);
// The undefined-instruction trap: code 0x0B0F, size 2.
RTS_API RTS_RESULT SysCpuGetBreakpointCode(void* pAddress, void* pUnused, RTS_UI16* pusCode, RTS_UI32* pulSize);
RTS_API RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_SIZE ulSize);
// Not built on this platform (it depends on a calling convention this
// platform does not have): ERR_PARAMETER for the argument errors, else
// ERR_NOT_IMPLEMENTED.
RTS_API RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfFunction, void* pParams, RTS_I32 iSize);
RTS_API RTS_UINTPTR SysCpuGetMonitoringBase(void);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysCpuHandling__Entry(CmpEntryInfo* pInfo);
