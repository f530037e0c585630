// The heap of the whole system, byte-order swaps for the wire formats, locked
// data areas and the readability probe used by stack walks.
// Thread rules: every function from any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// Zero-filled block; the component-name tag is accepted and not stored, so a
// block may be freed with any tag. Size 0: null with ERR_PARAMETER; no memory: null with ERR_NO_MEMORY.
RTS_API void* SysMemAllocData(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult);
// ERR_PARAMETER for null.
RTS_API RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pData);
// Content kept, added bytes not zeroed; null with ERR_NO_MEMORY when there is no memory
// (the old block stays valid); a null block gives null and leaves *pResult alone.
RTS_API void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_SIZE ulSize, RTS_RESULT* pResult);
// The memory functions handed to the XML parser.
RTS_API void* SysMemMalloc(RTS_SIZE ulSize);
RTS_API void* SysMemRealloc(void* pData, RTS_SIZE ulSize);
RTS_API void SysMemFree(void* pData);
// 0 with ERR_NOT_SUPPORTED.
RTS_API RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT* pResult);
// ERR_OK when the ulSize bytes at pMemory are readable, ERR_FAILED when not or
// for null; the
// write flag plays no part.
RTS_API RTS_RESULT SysMemIsValidPointer(void* pMemory, RTS_SIZE ulSize, RTS_I32 bWrite);

// Reverses the byte order of iCount elements of iSize (2, 4 or 8) bytes in
// place, whatever the host's byte order; returns the bytes swapped (0 for a
// count of 0 or less), or -1 for any other element size without touching the
// buffer.
RTS_API RTS_I32 SysMemForceSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount);
// Does nothing and returns 0.
RTS_API RTS_I32 SysMemSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount);
// Reverses the bytes of one element of 2, 4 or 8 bytes: 1 done, -1 for another
// size or a null pointer.
RTS_API RTS_I32 SysMemSwapElement(void* pElement, RTS_SIZE iSize);

// Area types; tested in the order marker, code, data.
#define SYSMEM_AREA_DATA 0x01
#define SYSMEM_AREA_MARKER 0x10
#define SYSMEM_AREA_CODE 0x40

// Type 0x40: read/write/execute memory of ((size + 15) / 16) * 24 bytes; type 1:
// read/write memory of ulSize bytes; both locked into memory when the OS allows
// and kept in the area list. Marker memory (type 16) needs a physical address
// mapping and is not handed out on this platform: null with ERR_NO_MEMORY, as for any
// other type.
RTS_API void* SysMemAllocArea(const char* pszComponentName, RTS_UI16 usType, RTS_SIZE ulSize, RTS_RESULT* pResult);
// ERR_OK released, ERR_FAILED when the area was not made by SysMemAllocArea.
RTS_API RTS_RESULT SysMemFreeArea(const char* pszComponentName, void* pArea);
// Executable locked memory of ((size + 15) / 16) * 24 bytes, not in the area
// list; null with ERR_PARAMETER for size 0, ERR_NO_MEMORY when the OS refuses.
RTS_API void* SysMemAllocCode(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult);
// Unlocks and releases the region; always ERR_OK.
RTS_API RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode);
// Bytes reserved for a code or data region (0 when unknown); for tests.
RTS_API RTS_SIZE SysMemCodeRegionSize(void* pCode);


// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysMem__Entry(CmpEntryInfo* pInfo);
