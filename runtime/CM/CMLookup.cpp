// Lookup of exported functions by name. Every component's export callback
// lists its rows once into a name index, rebuilt by the first lookup after a
// component got its callback or left the list; a lookup then costs one hash
// probe, however many components and rows there are. Export callbacks are
// called with no lock held (the list is walked under a pool reference) and
// see the lookup that rebuilt the index; they list all their rows whatever
// name is being resolved.
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CM/CMInternal.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace {

// One exported row as its component registered it.
struct Row {
    CmpRecord* pCmp;
    std::string name;
    RTS_UI32 ulTableFlag;
    RTS_VOID_FCTPTR pf;
    RTS_UI32 ulSignature;
    RTS_UI32 ulVersion;
};

// Rows by ASCII-lower-cased name, in list order and, within a component, in
// the order it registered them.
struct Index {
    RTS_UI64 generation = 0;
    std::unordered_map<std::string, std::vector<Row>> byName;
};

struct Lookup {
    CmpResolveInfo want; // name, flags, and the caller's wanted signature and version
    Index* pBuilding;    // the index being filled
    CmpRecord* pAsked;   // the component whose callback runs
};

std::atomic<RTS_UI64> g_exportsGeneration{1};
constexpr int kIndexAttempts = 8; // list changes racing one lookup before it gives up
// A leaf: guards only the pointer swap and calls nothing, so it ranks lowest
// and may be taken under any lock.
rts::RtsStaticLock g_indexLock{RTS_RANK_OS, "component manager export index"};
std::shared_ptr<const Index> g_index;

std::string Folded(const char* s)
{
    std::string out(s);
    for (char& c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

// The lookup in progress on this thread; export callbacks are called on the
// looking-up thread, so this is what CMRegisterAPI2 and CMGetAPIToResolve see.
thread_local Lookup* t_pLookup = nullptr;

bool Major(RTS_UI32 v) { return CMP_VERSION_MAJOR(v) != 0; }

// The index for the current list; rebuilt when the exports changed, walking
// the list under a reference (so no record goes while its callback runs) and
// with no lock held.
std::shared_ptr<const Index> CurrentIndex(Lookup* pLookup)
{
    const RTS_UI64 generation = g_exportsGeneration.load();
    {
        rts::RtsLockGuard g(g_indexLock);
        if (g_index != nullptr && g_index->generation == generation)
            return g_index;
    }
    auto built = std::make_shared<Index>();
    built->generation = generation;
    rts::cm::ListRef ref;
    RTS_HANDLE hList = ref.Pool();
    if (hList != RTS_INVALID_HANDLE) {
        pLookup->pBuilding = built.get();
        t_pLookup = pLookup;
        for (void* p = MemPoolGetFirstBlock(hList, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(hList, p, nullptr)) {
            auto* cmp = static_cast<CmpRecord*>(p);
            if (cmp->pfExportFunctions == nullptr || cmp->usState == CMP_STATE_UNLOADED)
                continue;
            pLookup->pAsked = cmp;
            RTS_VOID_FCTPTR pfOut = nullptr;
            rts::NoThrow([&] {
                return cmp->pfExportFunctions(pLookup->want.szName, (pLookup->want.ulFlags & CM_IMPORT_IEC) ? 1 : 0, cmp,
                                              &pfOut);
            });
        }
        t_pLookup = nullptr;
        pLookup->pBuilding = nullptr;
    }
    rts::RtsLockGuard g(g_indexLock);
    // A newer index built meanwhile stays.
    if (g_index == nullptr || g_index->generation <= generation)
        g_index = built;
    return built;
}

} // namespace

namespace rts::cm {

void NoteExportsChanged() { g_exportsGeneration.fetch_add(1); }

} // namespace rts::cm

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
    if (l == nullptr || l->pBuilding == nullptr || pszName == nullptr)
        return ERR_OK;
    try {
        l->pBuilding->byName[Folded(pszName)].push_back(
            Row{l->pAsked, pszName, ulTableFlag, pfFunction, ulSignature, ulVersion});
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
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
    // Exported from the library itself, so it carries the barrier the rows have.
    return rts::NoThrow([&] { return CMGetAPI3(pszName, ppfFunction, ulFlags, &ulSignature, &ulVersion); });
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
    // The index is built with no lock held; its rows are then read under the
    // list lock, which keeps the records they name from being removed. An
    // index that the list outran meanwhile is built again.
    for (int attempt = 0; hList != RTS_INVALID_HANDLE && attempt < kIndexAttempts; ++attempt) {
        std::shared_ptr<const Index> index;
        std::string key;
        try {
            index = CurrentIndex(&l);
            key = Folded(pszName);
        } catch (const std::bad_alloc&) {
            t_pLookup = nullptr;
            return ERR_NO_MEMORY;
        }
        rts::cm::ListGuard g(hList);
        if (index->generation != g_exportsGeneration.load())
            continue;
        auto it = index->byName.find(key);
        const std::vector<Row>* rows = it != index->byName.end() ? &it->second : nullptr;
        for (size_t i = 0; rows != nullptr && i < rows->size();) {
            // The first matching row of each component, components in list order.
            CmpRecord* cmp = (*rows)[i].pCmp;
            const Row* found = nullptr;
            for (; i < rows->size() && (*rows)[i].pCmp == cmp; ++i) {
                const Row& row = (*rows)[i];
                if (found == nullptr &&
                    (row.name == pszName ||
                     (row.ulTableFlag == CM_TABLE_LOWERCASE && iec && strcasecmp(row.name.c_str(), pszName) == 0)))
                    found = &row;
            }
            if (found == nullptr || cmp->usState == CMP_STATE_UNLOADED)
                continue;
            if (found->ulSignature != 0 && wantSig != 0 && found->ulSignature != wantSig) {
                pending = ERR_SIGNATURE_MISMATCH;
                mismatchSig = found->ulSignature;
                continue;
            }
            if (found->ulVersion != 0 && wantVer != 0) {
                bool differ = CMP_VERSION_MAJOR(wantVer) != CMP_VERSION_MAJOR(found->ulVersion);
                if (differ && (!iec || Major(wantVer))) {
                    pending = ERR_VERSION_MISMATCH;
                    mismatchVer = found->ulVersion;
                    continue;
                }
            }
            if (cmp->usFlags & CMP_FLAG_CMODULE) {
                if (taken != nullptr || !iec || std::strstr(pszName, "_CEXT") == nullptr)
                    continue;
            }
            taken = found->pf;
            if (!overload || cmp->ulId == CMPID_NOT_OVERLOADABLE)
                break;
        }
        break;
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
