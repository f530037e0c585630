// Lookup of exported functions by name: every component's export callback is
// asked to list its tables again, and CMRegisterAPI2 keeps the matching row.
#include <cstring>
#include <strings.h>

#include "runtime/CM/CMInternal.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace {

struct Lookup {
    CmpResolveInfo want; // name, flags, and the caller's wanted signature and version
    // Match inside the component being asked.
    bool bMatched;
    RTS_VOID_FCTPTR pfFound;
    RTS_UI32 ulFoundSignature;
    RTS_UI32 ulFoundVersion;
};

// The lookup in progress on this thread; export callbacks are called on the
// looking-up thread, so this is what CMRegisterAPI2 and CMGetAPIToResolve see.
thread_local Lookup* t_pLookup = nullptr;

bool Major(RTS_UI32 v) { return CMP_VERSION_MAJOR(v) != 0; }

} // namespace

RTS_RESULT CMRegisterAPI(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                         RTS_UI32 ulFourth)
{
    if (pTableOrName == nullptr)
        return ERR_NOT_INITIALIZED;
    if (pfFunction != nullptr)
        return CMRegisterAPI2(static_cast<const char*>(pTableOrName), pfFunction, ulTableFlag, ulFourth, 0);
    for (auto* row = static_cast<const CmpExportEntry*>(pTableOrName); row->pfExportFunction != nullptr; ++row)
        CMRegisterAPI2(row->pszName, row->pfExportFunction, ulTableFlag, row->ulSignature, row->ulVersion);
    return ERR_OK;
}

RTS_RESULT CMRegisterAPI2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                          RTS_UI32 ulSignature, RTS_UI32 ulVersion)
{
    Lookup* l = t_pLookup;
    if (l == nullptr || l->bMatched || pszName == nullptr)
        return ERR_OK;
    bool match = std::strcmp(pszName, l->want.szName) == 0 ||
                 (ulTableFlag == CM_TABLE_LOWERCASE && (l->want.ulFlags & CM_IMPORT_IEC) &&
                  strcasecmp(pszName, l->want.szName) == 0);
    if (match) {
        l->bMatched = true;
        l->pfFound = pfFunction;
        l->ulFoundSignature = ulSignature;
        l->ulFoundVersion = ulVersion;
    }
    return ERR_OK;
}

RTS_RESULT CMGetAPI(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature)
{
    return CMGetAPI2(pszName, ppfFunction, 0, ulSignature, 0);
}

RTS_RESULT CMGetAPI2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32 ulSignature,
                     RTS_UI32 ulVersion)
{
    return CMGetAPI3(pszName, ppfFunction, ulFlags, &ulSignature, &ulVersion);
}

RTS_RESULT CMGetAPI3(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32* pulSignature,
                     RTS_UI32* pulVersion)
{
    if (pszName == nullptr || ppfFunction == nullptr)
        return ERR_PARAMETER;
    if (std::strlen(pszName) >= CMP_MAX_API_NAME)
        return ERR_BUFFER_TOO_SMALL;
    // An export callback that looks up again would overwrite the state of the
    // lookup that called it.
    if (t_pLookup != nullptr)
        return ERR_NOT_PERMITTED;

    Lookup l{};
    std::strcpy(l.want.szName, pszName);
    l.want.ulFlags = ulFlags;
    l.want.ulSignature = pulSignature != nullptr ? *pulSignature : 0;
    l.want.ulVersion = pulVersion != nullptr ? *pulVersion : 0;
    const bool iec = (ulFlags & CM_IMPORT_IEC) != 0;
    // Each exporter is compared with the caller's wanted values, not with an
    // earlier exporter's, so that the last exporter can still win.
    const RTS_UI32 wantSig = l.want.ulSignature;
    const RTS_UI32 wantVer = l.want.ulVersion;

    RTS_RESULT pending = ERR_FAILED;
    RTS_UI32 mismatchSig = wantSig, mismatchVer = wantVer;
    RTS_VOID_FCTPTR taken = nullptr;
    const bool overload = rts::cm::Overloadable() && strncasecmp(pszName, "SysTarget", 9) != 0;

    RTS_HANDLE hList = rts::cm::ComponentPool();
    if (hList != RTS_INVALID_HANDLE) {
        rts::cm::ListGuard g(hList);
        t_pLookup = &l;
        for (void* p = MemPoolGetFirstBlock(hList, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(hList, p, nullptr)) {
            auto* cmp = static_cast<CmpRecord*>(p);
            if (cmp->pfExportFunctions == nullptr)
                continue;
            l.bMatched = false;
            l.pfFound = nullptr;
            RTS_VOID_FCTPTR pfOut = nullptr;
            cmp->pfExportFunctions(pszName, iec ? 1 : 0, cmp, &pfOut);
            if (!l.bMatched)
                continue;
            if (l.ulFoundSignature != 0 && wantSig != 0 && l.ulFoundSignature != wantSig) {
                pending = ERR_SIGNATURE_MISMATCH;
                mismatchSig = l.ulFoundSignature;
                continue;
            }
            if (l.ulFoundVersion != 0 && wantVer != 0) {
                bool differ = CMP_VERSION_MAJOR(wantVer) != CMP_VERSION_MAJOR(l.ulFoundVersion);
                if (differ && (!iec || Major(wantVer))) {
                    pending = ERR_VERSION_MISMATCH;
                    mismatchVer = l.ulFoundVersion;
                    continue;
                }
            }
            if (cmp->usFlags & CMP_FLAG_CMODULE) {
                if (taken != nullptr || !iec || std::strstr(pszName, "_CEXT") == nullptr)
                    continue;
            }
            taken = l.pfFound;
            if (!overload || cmp->ulId == CMPID_NOT_OVERLOADABLE)
                break;
        }
        t_pLookup = nullptr;
    }

    if (taken != nullptr) {
        *ppfFunction = taken;
        return ERR_OK;
    }
    *ppfFunction = nullptr;
    if (pending == ERR_SIGNATURE_MISMATCH && pulSignature != nullptr)
        *pulSignature = mismatchSig;
    if (pending == ERR_VERSION_MISMATCH && pulVersion != nullptr)
        *pulVersion = mismatchVer;
    if (ulFlags & CM_IMPORT_OPTIONAL)
        return ERR_OK;
    LogAdd(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, 22, "Failed to resolve <name>%s</name>", pszName);
    return pending;
}

RTS_RESULT CMGetAPIToResolve(CmpResolveInfo* pInfo)
{
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    if (t_pLookup == nullptr)
        return ERR_NOT_INITIALIZED;
    *pInfo = t_pLookup->want;
    return ERR_OK;
}
