#include "os/SysMem/SysMem.h"

#include <cstdlib>
#include <cstring>
#include <utility>

void* SysMemAllocData(const char* pszComponentName, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    if (ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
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

void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    if (pData == nullptr)
        return nullptr;
    void* p = std::realloc(pData, ulSize == 0 ? 1 : ulSize);
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

void* SysMemMalloc(RTS_SIZE ulSize) { return SysMemAllocData("SysMem", ulSize, nullptr); }

void* SysMemRealloc(void* pData, RTS_SIZE ulSize)
{
    if (pData == nullptr)
        return SysMemMalloc(ulSize);
    return SysMemReallocData("SysMem", pData, ulSize, nullptr);
}

void SysMemFree(void* pData) { SysMemFreeData("SysMem", pData); }

RTS_I32 SysMemForceSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount)
{
    if (iSize < 1 || iSize > 8 || (iSize != 1 && (iSize & 1) != 0) || iSize == 6)
        return -1;
    if (pBuffer == nullptr || iCount <= 0)
        return 0;
    auto* b = static_cast<unsigned char*>(pBuffer);
    if (iSize > 1) {
        for (RTS_I32 e = 0; e < iCount; ++e) {
            unsigned char* el = b + (RTS_SIZE)e * iSize;
            for (RTS_SIZE i = 0; i < iSize / 2; ++i)
                std::swap(el[i], el[iSize - 1 - i]);
        }
    }
    return (RTS_I32)(iSize * (RTS_SIZE)iCount);
}

RTS_I32 SysMemSwap(void* pBuffer, RTS_SIZE iSize, RTS_I32 iCount) { return 0; }
