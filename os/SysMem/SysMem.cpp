/*
 * Serves memory blocks from the C heap, reverses byte order in place, and lists the component's
 * functions for export. The short heap calls go through the tagged ones with a fixed tag and no
 * result pointer, so both kinds work on the same heap and their blocks can be mixed. Swaps share
 * one test for the element size and work on raw bytes, so alignment does not matter. The export
 * list at the end pairs lower-case names with the functions, using small wrappers for the memory
 * primitives of the C library.
 */
#include "os/SysMem/SysMemItf.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/CM/CmpEntryKit.h"

void* SysMemAllocData(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    if (ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // calloc provides the zero filling that callers rely on.
    void* p = std::calloc(1, ulSize);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pData)
{
    if (pData == nullptr)
        return ERR_PARAMETER;
    std::free(pData);
    return ERR_OK;
}

// On failure the old block is still allocated and still the caller's, so its pointer must not be
// overwritten with the null result before it is freed.
void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    if (pData == nullptr)
        return nullptr;
    // Size 0 keeps a small block, so that the caller's pointer stays one to free.
    void* p = std::realloc(pData, ulSize == 0 ? 1 : ulSize);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

void* SysMemMalloc(RTS_SIZE ulSize) { return SysMemAllocData("SysMem", ulSize, nullptr); }

// A null block makes this an allocation, zero-filled, where size 0 gives null. With an existing
// block, size 0 shrinks it and does not free it.
void* SysMemRealloc(void* pData, RTS_SIZE ulSize)
{
    if (pData == nullptr)
        return SysMemMalloc(ulSize);
    return SysMemReallocData("SysMem", pData, ulSize, nullptr);
}

void SysMemFree(void* pData) { SysMemFreeData("SysMem", pData); }

RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return 0;
}

namespace {

bool SwappableSize(RTS_SIZE n) { return n == 2 || n == 4 || n == 8; }

// Swaps from both ends towards the middle: for n = 4, the pairs 0 and 3, then 1 and 2, turn 01 02
// 03 04 into 04 03 02 01.
inline void ReverseElement(unsigned char* el, RTS_SIZE n)
{
    for (RTS_SIZE i = 0; i < n / 2; ++i)
        std::swap(el[i], el[n - 1 - i]);
}

// Byte-reverses iCount elements of type T in place; the buffer need not be aligned.
template <typename T, typename Swap>
void SwapEach(unsigned char* b, RTS_I32 iCount, Swap swap)
{
    for (RTS_I32 e = 0; e < iCount; ++e) {
        // Each element passes through a local by memcpy, because reading a T directly from an
        // unaligned address is undefined behaviour.
        T v;
        std::memcpy(&v, b + sizeof(T) * (RTS_SIZE)e, sizeof(T));
        v = swap(v);
        std::memcpy(b + sizeof(T) * (RTS_SIZE)e, &v, sizeof(T));
    }
}

} // namespace

RTS_I32 SysMemForceSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount)
{
    // The size is tested first, so a bad size gives -1 even with a null buffer or a count of 0.
    if (!SwappableSize(iSize))
        return -1;
    if (pBuffer == nullptr || iCount <= 0)
        return 0;
    auto* b = static_cast<unsigned char*>(pBuffer);
    if (iSize == 2)
        SwapEach<RTS_UI16>(b, iCount, [](RTS_UI16 v) { return __builtin_bswap16(v); });
    else if (iSize == 4)
        SwapEach<RTS_UI32>(b, iCount, [](RTS_UI32 v) { return __builtin_bswap32(v); });
    else
        SwapEach<RTS_UI64>(b, iCount, [](RTS_UI64 v) { return __builtin_bswap64(v); });
    // Counts bytes, not elements: 3 elements of 4 bytes return 12.
    return (RTS_I32)(iSize * (RTS_SIZE)iCount);
}

RTS_I32 SysMemSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount) { return 0; }

// Unlike SysMemForceSwap, null is an error here, and success returns 1 rather than a byte count.
RTS_I32 SysMemSwapElement(void* pElement, RTS_SIZE iSize)
{
    if (pElement == nullptr || !SwappableSize(iSize))
        return -1;
    ReverseElement(static_cast<unsigned char*>(pElement), iSize);
    return 1;
}

// ---- lower-case names -------------------------------------------------------
namespace {
// These wrappers give the C functions fixed signatures in the component's own types, so that the
// export list can name them. As with memcpy, the two ranges must not overlap; LcMemMove allows
// that.
void* LcMemCpy(void* pDest, const void* pSrc, RTS_SIZE n) { return std::memcpy(pDest, pSrc, n); }
void* LcMemMove(void* pDest, const void* pSrc, RTS_SIZE n) { return std::memmove(pDest, pSrc, n); }
void* LcMemSet(void* pDest, RTS_I32 iValue, RTS_SIZE n) { return std::memset(pDest, iValue, n); }
// Only the sign of the result has a meaning, not its size.
RTS_I32 LcMemCmp(const void* p1, const void* p2, RTS_SIZE n) { return std::memcmp(p1, p2, n); }
} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(LcMemCpy, Value)
RTS_ON_THROW(LcMemMove, Value)
RTS_ON_THROW(LcMemSet, Value)
RTS_ON_THROW(SysMemAllocArea, Value)
RTS_ON_THROW(SysMemAllocCode, Value)
RTS_ON_THROW(SysMemAllocData, Value)
RTS_ON_THROW(SysMemMalloc, Value)
RTS_ON_THROW(SysMemRealloc, Value)
RTS_ON_THROW(SysMemReallocData, Value)

#define SYSMEM_EXPORTS(BOTH, LC, OWN, C)                       \
    BOTH(sysmemallocarea, SysMemAllocArea)                   \
    BOTH(sysmemalloccode, SysMemAllocCode)                   \
    BOTH(sysmemallocdata, SysMemAllocData)                   \
    BOTH(sysmemfreearea, SysMemFreeArea)                     \
    BOTH(sysmemfreecode, SysMemFreeCode)                     \
    BOTH(sysmemfreedata, SysMemFreeData)                     \
    BOTH(sysmemreallocdata, SysMemReallocData)               \
    BOTH(sysmemisvalidpointer, SysMemIsValidPointer)         \
    BOTH(sysmemgetcurrentheapsize, SysMemGetCurrentHeapSize) \
    BOTH(sysmemforceswap, SysMemForceSwap)                   \
    BOTH(sysmemswap, SysMemSwap)                             \
    LC(sysmemcpy, LcMemCpy)                                  \
    LC(sysmemmove, LcMemMove)                                \
    LC(sysmemset, LcMemSet)                                  \
    LC(sysmemcmp, LcMemCmp)                                  \
    C(SysMemMalloc)                                          \
    C(SysMemRealloc)                                         \
    C(SysMemFree)
CMP_EXPORT_TABLES(SysMem, SYSMEM_EXPORTS)

CMP_ENTRY(SysMem, {})
