// The heap of the whole system and byte-order swaps for the wire formats.
// Thread rules: heap and swap functions from any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

// Zero-filled block; the component-name tag is accepted and not stored.
RTS_API void* SysMemAllocData(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pData);
RTS_API void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_SIZE ulSize, RTS_RESULT* pResult);
RTS_API void* SysMemMalloc(RTS_SIZE ulSize);
RTS_API void* SysMemRealloc(void* pData, RTS_SIZE ulSize);
RTS_API void SysMemFree(void* pData);

// Reverses the byte order of ulCount elements of iSize (2, 4 or 8) bytes in
// place; returns the bytes swapped, or -1 for a bad element size.
RTS_API RTS_I32 SysMemForceSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount);
// Does nothing and returns 0.
RTS_API RTS_I32 SysMemSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount);
