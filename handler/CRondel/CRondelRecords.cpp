// The caller-owned copies of the transport's records (CRondelRecords.h).
#include "handler/CRondel/CRondelRecords.h"

#include <cstring>

#include "plccom/PlcConfig/PlcMem.h"

namespace {

// A copy of a text that may be null; false when memory ran out.
bool Dup(char*& pszTarget, const char* pszSource)
{
    // The old value of the target is overwritten, not freed, because in a byte-copied record it
    // still points at the source's text.
    pszTarget = pszSource != nullptr ? PlcStrDup(pszSource) : nullptr;
    return pszSource == nullptr || pszTarget != nullptr;
}

bool DupW(RTS_WCHAR*& pwszTarget, const RTS_WCHAR* pwszSource)
{
    pwszTarget = pwszSource != nullptr ? PlcWStrDup(pwszSource) : nullptr;
    return pwszSource == nullptr || pwszTarget != nullptr;
}

// The five texts of the PrjInfo-shaped head; false when one could not be copied.
bool DupTexts(char* (&apszTarget)[5], char* const (&apszSource)[5])
{
    bool ok = true;
    // Dup stands left of the && so that it runs even after a failure. If text 1 fails, slots 2 to
    // 4 must still lose the source's pointers, or the cleanup would free texts the source owns.
    for (int i = 0; i < 5; ++i)
        ok = Dup(apszTarget[i], apszSource[i]) && ok;
    return ok;
}

void FreeTexts(char* (&apsz)[5])
{
    for (char*& psz : apsz) {
        PlcMemFree(psz);
        psz = nullptr;
    }
}

// A PrjInfo or a PlcAppInfo: the numbers (and identities) as they are, the
// five texts of the common head copied.
template <class Info>
void FreeInfo(Info* pInfo)
{
    if (pInfo == nullptr)
        return;
    FreeTexts(pInfo->apszText);
    PlcMemFree(pInfo);
}

template <class Info>
RTS_I32 CopyInfo(Info** ppTarget, const Info* pSource)
{
    *ppTarget = nullptr;
    if (pSource == nullptr)
        return 0;
    auto* p = static_cast<Info*>(PlcMemAlloc(sizeof(Info)));
    if (p == nullptr)
        return -1;
    // Until DupTexts has run, the five text pointers in the copy are the source's own, so the copy
    // must not be freed between these two steps.
    std::memcpy(static_cast<void*>(p), pSource, sizeof(Info));
    if (!DupTexts(p->apszText, pSource->apszText)) {
        // Each slot now holds either its own copy or null, so this frees nothing of the source's.
        FreeInfo(p);
        return -1;
    }
    *ppTarget = p;
    return 0;
}

} // namespace

RTS_I32 RondelCopyPrjInfo(PrjInfo** ppTarget, const PrjInfo* pSource)
{
    return CopyInfo(ppTarget, pSource);
}

RTS_I32 RondelCopyAppInfo(PlcAppInfo** ppTarget, const PlcAppInfo* pSource)
{
    return CopyInfo(ppTarget, pSource);
}

RTS_I32 RondelCopyDeviceInfo(PlcDeviceInfo** ppTarget, const PlcDeviceInfo* pSource)
{
    *ppTarget = nullptr;
    if (pSource == nullptr)
        return 0;
    auto* p = static_cast<PlcDeviceInfo*>(PlcMemAlloc(sizeof(PlcDeviceInfo)));
    if (p == nullptr)
        return -1;
    *p = *pSource; // the numbers; every pointer is replaced below
    // Cleared before any step that can fail, since RondelFreeDeviceInfo would otherwise free the
    // source's address array.
    p->pIpAddresses = nullptr;
    p->usNumIpAddresses = 0;
    bool ok = Dup(p->pszNodeAddress, pSource->pszNodeAddress);
    // As in DupTexts, the copy comes before && ok, so each pointer is replaced even when an
    // earlier text failed.
    ok = DupW(p->pwszNodeName, pSource->pwszNodeName) && ok;
    ok = DupW(p->pwszDeviceName, pSource->pwszDeviceName) && ok;
    ok = DupW(p->pwszVendorName, pSource->pwszVendorName) && ok;
    ok = Dup(p->pszTargetVersion, pSource->pszTargetVersion) && ok;
    ok = Dup(p->pszSerialNumber, pSource->pszSerialNumber) && ok;
    ok = Dup(p->pszRtsCoreVersion, pSource->pszRtsCoreVersion) && ok;
    // A null array or a count of 0 leaves the copy with null and 0, so the pointer and the count
    // agree.
    if (ok && pSource->pIpAddresses != nullptr && pSource->usNumIpAddresses > 0) {
        const RTS_SIZE n = pSource->usNumIpAddresses;
        p->pIpAddresses = static_cast<PlcIpAddress*>(PlcMemAlloc(n * sizeof(PlcIpAddress)));
        if (p->pIpAddresses != nullptr) {
            std::memcpy(p->pIpAddresses, pSource->pIpAddresses, n * sizeof(PlcIpAddress));
            // Set only once the array is filled; after a failed allocation the count stays 0.
            p->usNumIpAddresses = pSource->usNumIpAddresses;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        RondelFreeDeviceInfo(p);
        return -1;
    }
    *ppTarget = p;
    return 0;
}

RTS_I32 RondelCopyTexts(char*** pppszTarget, const char* const* ppszSource, RTS_UI32 ulCount)
{
    *pppszTarget = nullptr;
    if (ppszSource == nullptr)
        ulCount = 0;
    // The cast comes first so that the + 1 is done in RTS_SIZE; 3 texts take 4 pointers.
    auto** pp = static_cast<char**>(PlcMemAlloc(((RTS_SIZE)ulCount + 1) * sizeof(char*)));
    if (pp == nullptr)
        return -1;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        // A null stored here would end the walk in RondelFreeTexts early: "a", null, "b" becomes
        // "a", "", "b", and without the empty text "b" would never be freed.
        pp[i] = PlcStrDup(ppszSource[i] != nullptr ? ppszSource[i] : "");
        if (pp[i] == nullptr) {
            RondelFreeTexts(pp);
            return -1;
        }
    }
    *pppszTarget = pp;
    return 0;
}

void RondelFreePrjInfo(PrjInfo* pInfo)
{
    FreeInfo(pInfo);
}

void RondelFreeAppInfo(PlcAppInfo* pInfo)
{
    FreeInfo(pInfo);
}

void RondelFreeDeviceInfo(PlcDeviceInfo* pInfo)
{
    if (pInfo == nullptr)
        return;
    PlcMemFree(pInfo->pszNodeAddress);
    PlcMemFree(pInfo->pwszNodeName);
    PlcMemFree(pInfo->pwszDeviceName);
    PlcMemFree(pInfo->pwszVendorName);
    PlcMemFree(pInfo->pszTargetVersion);
    PlcMemFree(pInfo->pszSerialNumber);
    PlcMemFree(pInfo->pszRtsCoreVersion);
    PlcMemFree(pInfo->pIpAddresses);
    // The record goes last because the calls above read their pointers from it.
    PlcMemFree(pInfo);
}

void RondelFreeTexts(char** ppsz)
{
    if (ppsz == nullptr)
        return;
    // No count is needed, as the walk stops at the first null entry; an array with only the end
    // mark frees no text.
    for (char** p = ppsz; *p != nullptr; ++p)
        PlcMemFree(*p);
    PlcMemFree(ppsz);
}

void RondelFreeDirectory(StringPairList* pList)
{
    if (pList == nullptr)
        return;
    // The entries go first, while the record that leads to them still exists.
    StringPairListFree(pList);
    PlcMemFree(pList);
}
