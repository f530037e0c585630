// The component list, classes and instances, loading, and the start and stop
// of single components.
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CM/CMInternal.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr const char* TAG = "CM";
constexpr RTS_SIZE kComponentBuffer = 5480; // 45 records
constexpr RTS_SIZE kClassBuffer = 280;      // 5 records, grows by 10
constexpr RTS_SIZE kInstanceBuffer = 320;   // 5 records, grows by 1

// Storage and handles of the three pools. The arrays back the pools made in CMRegistryCreate and
// so must outlive them; a handle equal to RTS_INVALID_HANDLE stands for a pool not created yet or
// already cleaned up.
struct RegistryState {
    alignas(8) unsigned char components[kComponentBuffer];
    alignas(8) unsigned char classes[kClassBuffer];
    alignas(8) unsigned char instances[kInstanceBuffer];
    RTS_HANDLE hComponents = RTS_INVALID_HANDLE;
    RTS_HANDLE hClasses = RTS_INVALID_HANDLE;
    RTS_HANDLE hInstances = RTS_INVALID_HANDLE;
    // Raised by CMAddComponent and lowered by CMRemoveComponent, even when the record itself is
    // released later by the last list walker.
    RTS_UI32 ulCount = 0;
    RTS_UI32 ulLastHook = 0;
    RTS_UI32 ulCurrentHook = 0;
    RTS_UI32 ulInitErrors = 0;
    // While true, a name lookup goes on past the first usable exporter, so a later component can
    // replace a function of an earlier one.
    bool bOverloadable = true;
    // Not null at any time: CMSetComponentLoader puts CMLoadModuleEntry back when handed null, so
    // CMLoadComponent3 calls it untested.
    PF_CMComponentLoader pfLoader = CMLoadModuleEntry;
    // Serialises loads by name, so that an entry function is never called twice
    // at once and one name gets one record. Taken before the list lock, and
    // held (unlike the list lock) while CH_ON_LOAD_COMPONENT is sent. The entry
    // and the hooks that run under it may take a lock of any layer, so it ranks
    // highest: a component is loaded with no other lock held.
    rts::RtsStaticLock loadLock{RTS_RANK_DRIVER, "component load"};
};

// A function-local static is constructed on first use, so a caller that runs during static
// initialisation of another file still finds the handles set to RTS_INVALID_HANDLE.
RegistryState& S()
{
    static RegistryState s;
    return s;
}

bool Bad(const void* h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

// Frees what a component record owns, when it goes back to its pool.
void ReleaseRecord(void* pBlock, void*)
{
    auto* r = static_cast<CmpRecord*>(pBlock);
    // With bNameNotOwned set the record merely borrows its name, and whoever supplied it must keep
    // the string alive as long as the record.
    if (!r->bNameNotOwned && r->pszName != nullptr)
        SysMemFreeData(TAG, const_cast<char*>(r->pszName));
    // Cleared so that a second release of the same record frees nothing.
    r->pszName = nullptr;
}
// A component handle is the address of its record. The cast checks nothing, so a handle from
// outside goes through IsListed or the pool's own validity test first.
CmpRecord* Rec(RTS_HANDLE h) { return static_cast<CmpRecord*>(h); }

RTS_RESULT SafeCopy(char* dst, RTS_SIZE size, const char* src) { return CMUtlSafeStrCpy(dst, size, src); }

// A record being removed stays listed in state 6 while a hook walk holds the
// list; it is skipped, so no lookup hands out a record about to be released
// and the walk agrees with the count.
bool Dying(const void* p) { return static_cast<const CmpRecord*>(p)->usState == CMP_STATE_UNLOADED; }

// Returns p itself, or the next record after it that is not in state 6, or null at the end. With
// records A, B (state 6), C (state 6), D and p at B, it steps twice and returns D.
void* Live(RTS_HANDLE h, void* p)
{
    while (p != nullptr && Dying(p))
        p = MemPoolGetNextBlock(h, p, nullptr);
    return p;
}

// Visits the records in list order until f returns false. It takes no lock itself; its callers
// here hold the component list lock. The successor is read from the record just visited, so f must
// not release that record.
template <typename F>
void ForEachComponent(F&& f)
{
    RTS_HANDLE h = S().hComponents;
    if (h == RTS_INVALID_HANDLE)
        return;
    for (void* p = Live(h, MemPoolGetFirstBlock(h, nullptr)); p != nullptr;
         p = Live(h, MemPoolGetNextBlock(h, p, nullptr)))
        if (!f(static_cast<CmpRecord*>(p)))
            return;
}

// The first record of that name, in any state or (bLoadedOnly) in state 2.
CmpRecord* FindByName(const char* name, bool bLoadedOnly = false)
{
    CmpRecord* found = nullptr;
    ForEachComponent([&](CmpRecord* r) {
        // The comparison is case-sensitive, and a record without a name is passed over before
        // strcmp could read it.
        if (r->pszName != nullptr && std::strcmp(r->pszName, name) == 0 &&
            (!bLoadedOnly || r->usState == CMP_STATE_LOADED)) {
            found = r;
            return false;
        }
        return true;
    });
    return found;
}

// A linear search under the class list lock, which the caller holds. CMRegisterClass keeps one
// record per class id, so the first match is the only one.
CmpClassRecord* FindClass(CLASSID classId)
{
    RTS_HANDLE h = S().hClasses;
    if (h == RTS_INVALID_HANDLE)
        return nullptr;
    for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr))
        if (static_cast<CmpClassRecord*>(p)->ClassId == classId)
            return static_cast<CmpClassRecord*>(p);
    return nullptr;
}

// Unlike FindClass this does not test the pool handle, so the caller rules out RTS_INVALID_HANDLE
// and takes the lock beforehand. Registration does not look for duplicates: an address registered
// twice has two records, and the first in list order is returned.
CmpInstanceRecord* FindInstance(void* pInstance)
{
    RTS_HANDLE h = S().hInstances;
    for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr))
        if (static_cast<CmpInstanceRecord*>(p)->pInstance == pInstance)
            return static_cast<CmpInstanceRecord*>(p);
    return nullptr;
}

// A hook to one component, under the state rules of CMCallHook, not logged.
RTS_RESULT CallOne(CmpRecord* r, RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2)
{
    // A hook the component's state rules out yields ERR_OK, so a skipped hook does not count as a
    // failure in the loops of CMInitComponent and CMExitComponent.
    return rts::cm::ReceivesHook(r, ulHook) ? rts::cm::SendHook(r, ulHook, p1, p2) : ERR_OK;
}

// Builds the log prefix in buf and returns buf. A disabled component with the flags DYNAMIC and
// IEC gives "[DISABLED] IEC|Dynamic: "; one with neither the system nor the dynamic flag gets no
// kind at all.
const char* Prefix(const CmpRecord* r, char* buf, RTS_SIZE size)
{
    const char* state = r->usState == CMP_STATE_DISABLED ? "[DISABLED] "
                        : r->usState == CMP_STATE_UNLOADED ? "[UNLOADED] "
                                                           : "";
    const RTS_UI16 f = r->usFlags;
    const char* kind = "";
    // The combined flags are tested before the single ones; with the plain dynamic test first, the
    // C-module and IEC texts would not be reached.
    if ((f & CMP_FLAG_SYSTEM) && (f & CMP_FLAG_DYNAMIC))
        kind = "System|Dynamic: ";
    else if (f & CMP_FLAG_SYSTEM)
        kind = "System: ";
    else if ((f & CMP_FLAG_DYNAMIC) && (f & CMP_FLAG_CMODULE))
        kind = "C-Module|Dynamic: ";
    else if ((f & CMP_FLAG_DYNAMIC) && (f & CMP_FLAG_IEC))
        kind = "IEC|Dynamic: ";
    else if (f & CMP_FLAG_DYNAMIC)
        kind = "Dynamic: ";
    std::snprintf(buf, size, "%s%s", state, kind);
    return buf;
}

// v is preset to 1, so overloading stays on when the settings call leaves it untouched; any value
// other than 0 counts as on.
RTS_RESULT ReadOverloadable()
{
    RTS_I32 v = 1;
    RTS_RESULT r = SettgGetIntValue("ComponentManager", "OverloadableFunctions", &v, 1, 0);
    S().bOverloadable = v != 0;
    return r;
}

} // namespace

// ---- shared with the lookup -------------------------------------------------------------

namespace rts::cm {

// Invalid before CMRegistryCreate and after CMRegistryDelete, so users test it before they lock or
// walk the list.
RTS_HANDLE ComponentPool() { return S().hComponents; }
bool Overloadable() { return S().bOverloadable; }

// Tells by address whether the handle is a record of the list, without reading the record. The
// answer holds for the moment of the call: nothing keeps the record in place once this has
// returned.
bool IsListed(RTS_HANDLE hCmp)
{
    RTS_HANDLE h = S().hComponents;
    if (Bad(hCmp) || h == RTS_INVALID_HANDLE || MemPoolIsValidBlock_LF(h, hCmp) != ERR_OK)
        return false;
    // The successful test above leaves a reference on the pool. Without giving it back, the count
    // would not return to 0 and records marked for removal would stay unreleased.
    MemPoolReleaseRef_LF(h, nullptr);
    return true;
}

// Holds the list by a reference count instead of the lock, so code called during a walk may itself
// take locks or remove components. A removal in that time only marks its record. The handle is
// kept in the object so that the destructor releases the same pool.
ListRef::ListRef() : m_hPool(ComponentPool())
{
    if (m_hPool != RTS_INVALID_HANDLE)
        MemPoolAddRef_LF(m_hPool, nullptr);
}

ListRef::~ListRef()
{
    if (m_hPool == RTS_INVALID_HANDLE)
        return;
    // n receives the count that is left. With two walks in progress the first to end sees 1 and
    // leaves; the second sees 0 and releases the blocks whose removal was put off, each through
    // ReleaseRecord.
    RTS_I32 n = 0;
    MemPoolReleaseRef_LF(m_hPool, &n);
    if (n == 0)
        MemPoolReleaseBlocks(m_hPool, 1, nullptr);
}

} // namespace rts::cm

using rts::cm::ListGuard;

// ---- registries ------------------------------------------------------------------------------

RTS_RESULT CMRegistryCreate(void)
{
    RegistryState& s = S();
    // The component pool is created last, so a valid handle here means the class and instance
    // pools exist too and a repeated call changes nothing.
    if (s.hComponents != RTS_INVALID_HANDLE)
        return ERR_OK;
    // Unlocked at first: only the start-up thread uses the lists until the locks exist.
    MemPoolCreateInfo ci{};
    ci.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_LATE_LOCK;
    RTS_RESULT r = ERR_OK;
    ci.u.Static = {sizeof(CmpClassRecord), sizeof(s.classes), s.classes};
    s.hClasses = MemPoolCreate(&ci, &r);
    if (r == ERR_OK) {
        ci.u.Static = {sizeof(CmpInstanceRecord), sizeof(s.instances), s.instances};
        s.hInstances = MemPoolCreate(&ci, &r);
    }
    if (r == ERR_OK) {
        // Set only now because the same ci served the other two pools, whose records own no name
        // to free.
        ci.pfRelease = ReleaseRecord;
        ci.u.Static = {sizeof(CmpRecord), sizeof(s.components), s.components};
        s.hComponents = MemPoolCreate(&ci, &r);
    }
    s.ulCount = 0;
    s.ulLastHook = 0;
    s.ulCurrentHook = 0;
    // A failure to read the setting does not fail the creation: r still holds the result of the
    // pools.
    ReadOverloadable();
    return r;
}

// To be called after CMRegistryCreate and before a second thread touches the lists. All three
// locks are attempted even if one fails, and the first error in call order is returned.
RTS_RESULT CMRegistryCreateLocks(void)
{
    RTS_RESULT r = MemPoolCreateSyncObject(S().hClasses);
    RTS_RESULT r2 = MemPoolCreateSyncObject(S().hInstances);
    RTS_RESULT r3 = MemPoolCreateSyncObject(S().hComponents);
    return r != ERR_OK ? r : r2 != ERR_OK ? r2 : r3;
}

// Removes the locks in the reverse order of their creation. From here on the lists are unguarded
// again, so just one thread may use them.
RTS_RESULT CMRegistryDeleteLocks(void)
{
    MemPoolDeleteSyncObject(S().hComponents);
    MemPoolDeleteSyncObject(S().hInstances);
    MemPoolDeleteSyncObject(S().hClasses);
    return ERR_OK;
}

RTS_RESULT CMRegistryDelete(void)
{
    RegistryState& s = S();
    // The cached name index holds plain record addresses; raising the generation first makes it
    // stale before those records go.
    rts::cm::NoteExportsChanged();
    // Iterates over the addresses of the handles so that the members themselves are reset.
    // CMRegistryCreate can then build new pools over the same arrays.
    for (RTS_HANDLE* h : {&s.hComponents, &s.hInstances, &s.hClasses}) {
        if (*h != RTS_INVALID_HANDLE)
            MemPoolCleanup(*h, TAG, 1);
        *h = RTS_INVALID_HANDLE;
    }
    s.ulCount = 0;
    return ERR_OK;
}

// Lets a later call replace the value that CMRegistryCreate read.
RTS_RESULT CMReadSettings(void) { return ReadOverloadable(); }

// Returns the previous loader so that the caller can put it back afterwards. No lock is taken, so
// it belongs in a phase where no component is being loaded.
PF_CMComponentLoader CMSetComponentLoader(PF_CMComponentLoader pfLoader)
{
    PF_CMComponentLoader old = S().pfLoader;
    S().pfLoader = pfLoader != nullptr ? pfLoader : CMLoadModuleEntry;
    return old;
}

// ---- component list -----------------------------------------------------------------------

RTS_HANDLE CMAddComponent(const CmpRecord* pTemplate, RTS_RESULT* pResult)
{
    // Copies the template into a pool block and appends it to the list as the last step, so that a
    // walk does not meet a half-filled record. The duplicate test and the insertion happen under
    // one hold of the list lock; otherwise two threads could both pass the test and add the same
    // name.
    RegistryState& s = S();
    if (pTemplate == nullptr || pTemplate->pszName == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (s.hComponents == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    ListGuard g(s.hComponents);
    // Only a component of that name still in state 2 (loaded, not started or
    // exited again) makes the add a duplicate; callers that add by name look
    // the name up first (CMLoadComponent3, cmaddcomponent2).
    if (FindByName(pTemplate->pszName, true) != nullptr) {
        RTS_SETRESULT(pResult, ERR_DUPLICATE);
        return RTS_INVALID_HANDLE;
    }
    auto* rec = static_cast<CmpRecord*>(MemPoolGetBlock(s.hComponents, nullptr));
    // With the static array used up the pool grows by one record and the fetch is repeated.
    // ERR_NO_MEMORY is returned only when this second try brings no block either.
    if (rec == nullptr && MemPoolExtendDynamic(s.hComponents, TAG, 1) == ERR_OK)
        rec = static_cast<CmpRecord*>(MemPoolGetBlock(s.hComponents, nullptr));
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    std::memcpy(rec, pTemplate, sizeof(*rec));
    // A stored record thus carries ADDED or NOT_ADDED, the two flags that CMImportFunctions passes
    // together as its mask.
    if (!(rec->usFlags & CMP_FLAG_NOT_ADDED))
        rec->usFlags |= CMP_FLAG_ADDED;
    // The memcpy has copied just the name pointer. Unless the name is borrowed, the record gets
    // its own string here, since the template's may vanish after the call. The size includes the
    // terminator: "Abc" takes 4 bytes.
    if (!rec->bNameNotOwned) {
        RTS_SIZE n = std::strlen(pTemplate->pszName) + 1;
        char* copy = static_cast<char*>(SysMemAllocData(TAG, n, nullptr));
        if (copy == nullptr) {
            // The block was not listed yet, so it goes straight back to the pool and the count
            // stays as it was.
            MemPoolPutBlock(rec);
            RTS_SETRESULT(pResult, ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
        std::memcpy(copy, pTemplate->pszName, n);
        rec->pszName = copy;
    }
    MemPoolAppendUsedBlock(rec);
    ++s.ulCount;
    RTS_SETRESULT(pResult, ERR_OK);
    return rec;
}

RTS_RESULT CMRemoveComponent(RTS_HANDLE hCmp)
{
    // Takes the record off the list, detaches its classes, then frees the name and returns the
    // block. That last step is left to the final ListRef when a walk is in progress. The module is
    // not closed here; CMUnloadComponent does that beforehand.
    RegistryState& s = S();
    if (Bad(hCmp))
        return ERR_PARAMETER;
    if (s.hComponents == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    bool deferred;
    {
        ListGuard g(s.hComponents);
        // Compared with the listed records by address first: a stale handle is not read.
        if (MemPoolIsValidBlock_LF(s.hComponents, hCmp) != ERR_OK)
            return ERR_PARAMETER;
        // Gives back the reference the validity test took. Kept until the removal, it would look
        // like a list walk in progress and put off the release of the record.
        MemPoolReleaseRef_LF(s.hComponents, nullptr);
        // Under the list lock, so that a lookup holding it never reads a
        // removed record through an index built before.
        rts::cm::NoteExportsChanged();
        // While a hook walk holds the list, the record is only marked; the last
        // walker releases it (and its name, see ReleaseRecord).
        RTS_RESULT rr = MemPoolRemoveUsedBlockFromPool_LF(hCmp, s.hComponents);
        if (rr != ERR_OK && rr != ERR_REQUEST_PENDING)
            return ERR_PARAMETER;
        deferred = rr == ERR_REQUEST_PENDING;
        --s.ulCount;
        // Under the list lock, so a lookup never sees it listed and alive.
        Rec(hCmp)->usState = CMP_STATE_UNLOADED;
    }
    CmpRecord* r = Rec(hCmp);
    // Its classes lose their owner: the record (and the module) go away now.
    if (s.hClasses != RTS_INVALID_HANDLE) {
        // The class records stay in their pool with a null owner, so CMCreateInstance returns null
        // for them until a component registers the class again or CMSetClassOwners finds a
        // matching id. The component lock was dropped above, so the two locks are not nested here.
        ListGuard gc(s.hClasses);
        for (void* p = MemPoolGetFirstBlock(s.hClasses, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(s.hClasses, p, nullptr))
            if (static_cast<CmpClassRecord*>(p)->pOwner == r)
                static_cast<CmpClassRecord*>(p)->pOwner = nullptr;
    }
    // The last walker may release the record at any moment now, so it must not be read here; the
    // loop above used r only as an address to compare.
    if (deferred)
        return ERR_OK;
    ReleaseRecord(r, nullptr);
    return MemPoolPutBlock(hCmp);
}

// Finds a record in any state except 6. A missing name gives ERR_FAILED, a null name or a missing
// list ERR_PARAMETER. The handle alone does not keep the component from being removed.
RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult)
{
    if (pszName == nullptr || S().hComponents == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    ListGuard g(S().hComponents);
    CmpRecord* r = FindByName(pszName);
    RTS_SETRESULT(pResult, r != nullptr ? ERR_OK : ERR_FAILED);
    return r != nullptr ? (RTS_HANDLE)r : RTS_INVALID_HANDLE;
}

// Returns the first record with that id, or null. The lock ends with the return, so a caller that
// goes on to read the record has to hold the list itself, as CMGetCmpName does.
CmpRecord* CMGetComponent(CMPID cmpId)
{
    ListGuard g(S().hComponents);
    CmpRecord* found = nullptr;
    ForEachComponent([&](CmpRecord* r) {
        if (r->ulId == cmpId)
            found = r;
        return found == nullptr;
    });
    return found;
}

RTS_RESULT CMGetCmpId(const char* pszName, CMPID* pCmpId)
{
    if (pszName == nullptr || pCmpId == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = CMGetComponentByName(pszName, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    *pCmpId = Rec(h)->ulId;
    return ERR_OK;
}

// Tries three sources in turn: id 0 is the component manager itself, then comes the name of a
// listed component, and last a text made from an id that carries the IEC bit. Any other id gives
// ERR_FAILED and leaves the buffer as it was.
RTS_RESULT CMGetCmpName(CMPID cmpId, char* pszName, RTS_I32 iSize)
{
    if (pszName == nullptr || iSize <= 0)
        return ERR_PARAMETER;
    if (cmpId == 0)
        return SafeCopy(pszName, (RTS_SIZE)iSize, "CM");
    {
        // Held across the lookup and the copy, so the name cannot be freed in between.
        // CMGetComponent enters the same lock again, which therefore has to admit nested entry by
        // one thread.
        ListGuard g(S().hComponents);
        if (CmpRecord* r = CMGetComponent(cmpId); r != nullptr && r->pszName != nullptr)
            return SafeCopy(pszName, (RTS_SIZE)iSize, r->pszName);
    }
    if (cmpId & CMPID_IEC_BIT) {
        char text[24];
        // The bare bit reads "IEC"; with further bits set the whole id is shown in hexadecimal,
        // padded to eight digits.
        if (cmpId == CMPID_IEC_BIT)
            std::snprintf(text, sizeof(text), "IEC");
        else
            std::snprintf(text, sizeof(text), "IEC=0x%08lx", (unsigned long)cmpId);
        return SafeCopy(pszName, (RTS_SIZE)iSize, text);
    }
    return ERR_FAILED;
}

RTS_UI32 CMGetNumOfComponents(void) { return S().ulCount; }

CmpRecord* CMGetComponentByIndex(RTS_I32 iIndex)
{
    // The count is 0 as long as there is no component pool, so this test also turns back every
    // index before the invalid handle would be locked.
    if (iIndex < 0 || (RTS_UI32)iIndex >= S().ulCount)
        return nullptr;
    ListGuard g(S().hComponents);
    CmpRecord* found = nullptr;
    RTS_I32 i = 0;
    ForEachComponent([&](CmpRecord* r) {
        // i counts just the records that are not being removed. With A, B (state 6) and C, index 0
        // gives A and index 1 gives C; a removal moves the later components down by one index.
        if (i++ == iIndex)
            found = r;
        return found == nullptr;
    });
    return found;
}

// Takes no lock. A caller that walks with this and CMGetNextComponent holds the list over the
// whole walk, by lock or by reference. An empty or missing list gives null and ERR_NOT_FOUND.
CmpRecord* CMGetFirstComponent(RTS_RESULT* pResult)
{
    void* p = S().hComponents != RTS_INVALID_HANDLE
                  ? Live(S().hComponents, MemPoolGetFirstBlock(S().hComponents, nullptr))
                  : nullptr;
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return static_cast<CmpRecord*>(p);
}

// The successor is read from pCmp, which must therefore still belong to the list. The end of the
// list and a null pCmp both give null with ERR_NOT_FOUND.
CmpRecord* CMGetNextComponent(CmpRecord* pCmp, RTS_RESULT* pResult)
{
    void* p = pCmp != nullptr && S().hComponents != RTS_INVALID_HANDLE
                  ? Live(S().hComponents, MemPoolGetNextBlock(S().hComponents, pCmp, nullptr))
                  : nullptr;
    RTS_SETRESULT(pResult, p != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return static_cast<CmpRecord*>(p);
}

RTS_RESULT CMGetCoreVersion(RTS_UI32* pulVersion)
{
    if (pulVersion == nullptr)
        return ERR_PARAMETER;
    *pulVersion = CMPVERSION_CM;
    return ERR_OK;
}

void CMLogComponent(const CmpRecord* pCmp, RTS_UI32 ulClass)
{
    char prefix[60];
    // One byte per version part, highest first: 0x03051400 is logged as 3.5.20.0.
    RTS_UI32 v = pCmp->ulVersion;
    LogAdd(nullptr, CMPID_CM, ulClass, ERR_OK, 10, "%s<cmp>%s</cmp>, <id>0x%08x</id> <ver>%d.%d.%d.%d</ver>",
           Prefix(pCmp, prefix, sizeof(prefix)), pCmp->pszName != nullptr ? pCmp->pszName : "", (unsigned)pCmp->ulId,
           (int)((v >> 24) & 0xFF), (int)((v >> 16) & 0xFF), (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
}

// ---- entry call, hooks and imports -----------------------------------------------------

RTS_RESULT CMCallEntry(CmpRecord* pCmp, RTS_UI32 bLog)
{
    // Hands the manager's functions to the component in info.in and takes the component's
    // callbacks, id and version from the same struct. pCmp may be a listed record or a template on
    // the stack, as in CMLoadComponent3. When the entry fails only the state changes; the
    // callbacks are not overwritten.
    if (pCmp == nullptr)
        return ERR_PARAMETER;
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = RTS_NOTHROW_FN(CMRegisterAPI);
    info.in.pfCMGetAPI = RTS_NOTHROW_FN(CMGetAPI);
    info.in.pfCMCallHook = RTS_NOTHROW_FN(CMCallHook);
    info.in.pfCMRegisterClass = RTS_NOTHROW_FN(CMRegisterClass);
    info.in.pfCMCreateInstance = RTS_NOTHROW_FN(CMCreateInstance);
    info.in.pfCMRegisterAPI2 = RTS_NOTHROW_FN(CMRegisterAPI2);
    info.in.pfCMGetAPI2 = RTS_NOTHROW_FN(CMGetAPI2);
    info.in.pfCMDeleteInstance2 = RTS_NOTHROW_FN(CMDeleteInstance2);
    if (pCmp->pfEntry == nullptr || rts::NoThrow([&] { return pCmp->pfEntry(&info); }) != ERR_OK) {
        pCmp->usState = CMP_STATE_DISABLED;
        if (bLog)
            LogAdd(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, 16, "Init function failed of <cmp>%s</cmp>",
                   pCmp->pszName != nullptr ? pCmp->pszName : "");
        return ERR_FAILED;
    }
    pCmp->ulId = (CMPID)info.ulComponentId;
    pCmp->pfExportFunctions = info.pfExportFunctions;
    // Comes after the export callback is stored, so a lookup that sees the new generation also
    // finds the new callback.
    rts::cm::NoteExportsChanged();
    pCmp->pfImportFunctions = info.pfImportFunctions;
    pCmp->pfGetVersion = info.pfGetVersion;
    pCmp->pfHookFunction = info.pfHookFunction;
    pCmp->pfCreateInstance = info.pfCreateInstance;
    pCmp->pfDeleteInstance = info.pfDeleteInstance;
    pCmp->ulVersion = 0;
    // The comma expression stores the version and then yields ERR_OK, the result the wrapper
    // expects. A component without pfGetVersion keeps version 0.
    if (info.pfGetVersion != nullptr)
        rts::NoThrow([&] { return pCmp->ulVersion = info.pfGetVersion(), ERR_OK; });
    if (bLog) {
        RTS_UI32 v = pCmp->ulVersion;
        LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 15, "%s<cmp>%s</cmp> init, <id>0x%08x</id> <version>%d.%d.%d.%d</version>",
               (pCmp->usFlags & CMP_FLAG_DYNAMIC) ? "Dynamic: " : "", pCmp->pszName != nullptr ? pCmp->pszName : "",
               (unsigned)pCmp->ulId, (int)((v >> 24) & 0xFF), (int)((v >> 16) & 0xFF), (int)((v >> 8) & 0xFF),
               (int)(v & 0xFF));
    }
    return ERR_OK;
}

// Connects classes to their component by id. In CMLoadComponent3 the entry function runs before
// the record is listed, so a class registered there finds no component and gets a null owner,
// which is filled in here.
void CMSetClassOwners(CmpRecord* pCmp)
{
    RTS_HANDLE h = S().hClasses;
    if (pCmp == nullptr || h == RTS_INVALID_HANDLE)
        return;
    ListGuard g(h);
    for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr))
        if (static_cast<CmpClassRecord*>(p)->OwnerId == pCmp->ulId)
            static_cast<CmpClassRecord*>(p)->pOwner = pCmp;
}

// CMCallHook and CMGetLastHook: CMLifecycle.cpp, with the start-up and exit.

RTS_RESULT CMImportFunctionsMasked(RTS_UI16 usMask)
{
    // Runs the import callbacks under the list lock. One failure disables that component and makes
    // the overall result ERR_FAILED, but the walk goes on, so the remaining components still
    // import and every failure is logged.
    RTS_RESULT result = ERR_OK;
    ListGuard g(S().hComponents);
    ForEachComponent([&](CmpRecord* r) {
        if (rts::cm::HasMask(r, usMask) && r->pfImportFunctions != nullptr &&
            rts::NoThrow([&] { return r->pfImportFunctions(); }) != ERR_OK) {
            r->usState = CMP_STATE_DISABLED;
            LogAdd(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, 22, "Import function(s) failed of <name>%s</name>",
                   r->pszName != nullptr ? r->pszName : "");
            result = ERR_FAILED;
        }
        return true;
    });
    return result;
}

RTS_RESULT CMImportFunctions(void) { return CMImportFunctionsMasked(CMP_FLAG_ADDED | CMP_FLAG_NOT_ADDED); }

// ---- loading, start and stop --------------------------------------------------------------

RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult)
{
    return CMLoadComponent3(pszName, nullptr, CMP_FLAG_DYNAMIC, pResult);
}

// The dynamic flag need not be passed: CMLoadComponent3 adds it to whatever flags it gets.
RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult)
{
    return CMLoadComponent3(pszName, nullptr, usFlags, pResult);
}

RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszModulePath, RTS_UI16 usFlags, RTS_RESULT* pResult)
{
    // Opens the module, calls its entry, export and import functions, sends the load hook and then
    // adds the record. This all works on a template on the stack, so the component is listed only
    // once every step has succeeded. r carries the first error past the steps that remain.
    RegistryState& s = S();
    if (pszName == nullptr || s.hComponents == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    rts::RtsLockGuard load(s.loadLock);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE existing = CMGetComponentByName(pszName, &r);
    if (existing != RTS_INVALID_HANDLE) {
        // A component already listed is returned as it is, in whatever state; the module path and
        // flags of this call have no effect then.
        RTS_SETRESULT(pResult, ERR_OK);
        return existing;
    }
    CmpRecord tmpl{};
    tmpl.pszName = pszName;
    // Preset so that the clean-up below can tell whether a module was opened. A loader may fail
    // after it has set the handle, as CMLoadModuleEntry does when the module has no entry
    // function.
    tmpl.hModule = RTS_INVALID_HANDLE;
    r = s.pfLoader(pszName, pszModulePath, &tmpl.hModule, &tmpl.pfEntry);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (r == ERR_OK) {
        tmpl.usState = CMP_STATE_LOADED;
        tmpl.usFlags = (RTS_UI16)(usFlags | CMP_FLAG_DYNAMIC);
        if (CMCallEntry(&tmpl, 1) != ERR_OK)
            r = ERR_FAILED;
    }
    if (r == ERR_OK) {
        tmpl.usState = CMP_STATE_LOADED;
        RTS_VOID_FCTPTR pfFound = nullptr;
        // Outside a lookup CMRegisterAPI2 drops the rows and answers ERR_OK, so what counts here
        // is the callback's own result. The rows enter the name index later, when a lookup walks
        // the list.
        if (tmpl.pfExportFunctions != nullptr)
            r = rts::NoThrow([&] { return tmpl.pfExportFunctions(pszName, 0, &tmpl, &pfFound); });
    }
    if (r == ERR_OK && tmpl.pfImportFunctions != nullptr)
        r = rts::NoThrow([&] { return tmpl.pfImportFunctions(); });
    if (r == ERR_OK) {
        // The record is not listed yet, so a receiver gets the name but cannot find the component
        // by it.
        CMCallHook(CH_ON_LOAD_COMPONENT, (RTS_UINTPTR)pszName, 0, 0);
        // A component added meanwhile by other means (CMAddComponent, still in
        // state 2) is refused by the add's name test, which runs under the list lock.
        h = CMAddComponent(&tmpl, &r);
        if (h != RTS_INVALID_HANDLE)
            CMLogComponent(Rec(h), LOG_DEBUG);
    }
    // A module that got no record is never unloaded by anyone else.
    if (h == RTS_INVALID_HANDLE && tmpl.hModule != RTS_INVALID_HANDLE)
        CMUnloadModule(tmpl.hModule);
    RTS_SETRESULT(pResult, r);
    return h;
}

// Takes a component from state 2 through its init hooks to state 4 and then, if none of them
// failed, to running. Returns the first result other than ERR_OK, which may be a pending or stop
// answer even though the component runs.
RTS_RESULT CMInitComponent(RTS_HANDLE hCmp)
{
    if (!rts::cm::IsListed(hCmp))
        return ERR_PARAMETER;
    CmpRecord* c = Rec(hCmp);
    if (c->usState != CMP_STATE_LOADED)
        return ERR_FAILED;
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 49, "Call <cmp>%s</cmp> init hooks", c->pszName);
    // Must precede the hooks: an init hook may create instances, and that needs the owner of the
    // class.
    CMSetClassOwners(c);
    static const RTS_UI32 kHooks[] = {CH_INIT,  CH_INIT2,      CH_PRE_INIT3,  CH_INIT3,
                                      CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};
    RTS_UI32 ulDelay = 0;
    RTS_RESULT first = ERR_OK;
    bool failed = false;
    for (RTS_UI32 hook : kHooks) {
        RTS_RESULT r = CallOne(c, hook, hook == CH_INIT ? (RTS_UINTPTR)&ulDelay : 0, 0);
        if (r != ERR_OK && first == ERR_OK)
            first = r;
        // Pending and stop are answers, not failures. If CH_INIT2 returns ERR_REQUEST_PENDING and
        // the others ERR_OK, first holds the pending code, failed stays false and the component
        // ends up running.
        if (r != ERR_OK && r != ERR_REQUEST_PENDING && r != ERR_HOOK_STOP)
            failed = true;
    }
    c->usState = CMP_STATE_ENTRY_DONE;
    CMCallHook(CH_ON_IMPORT, (RTS_UINTPTR)c->pszName, 0, 0);
    // A component whose init hooks failed stays out of the cycle (state 4).
    if (!failed)
        c->usState = CMP_STATE_RUNNING;
    return first;
}

// Undoes CMInitComponent and puts the component back in state 2, from where it can be started
// again or unloaded. A disabled component and one whose init hooks failed are accepted as well.
RTS_RESULT CMExitComponent(RTS_HANDLE hCmp)
{
    if (!rts::cm::IsListed(hCmp))
        return ERR_PARAMETER;
    CmpRecord* c = Rec(hCmp);
    if (c->usState != CMP_STATE_DISABLED && c->usState != CMP_STATE_ENTRY_DONE && c->usState != CMP_STATE_RUNNING)
        return ERR_FAILED;
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 50, "Call <cmp>%s</cmp> exit hooks", c->pszName);
    CMCallHook(CH_ON_IMPORT_RELEASE, (RTS_UINTPTR)c->pszName, 0, 0);
    // Set before the exit hooks are sent, so rts::cm::ReceivesHook judges each of them by state 2
    // and not by the state the component came from.
    c->usState = CMP_STATE_LOADED;
    static const RTS_UI32 kHooks[] = {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT};
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 hook : kHooks) {
        RTS_RESULT r = CallOne(c, hook, 0, 0);
        // An error is remembered but does not end the loop, so the later exit hooks still get
        // their turn to release things.
        if (r != ERR_OK && first == ERR_OK)
            first = r;
    }
    return first;
}

// Accepts state 2 only, so a running component has to pass through CMExitComponent first, while
// one that was loaded but not started can go at once.
RTS_RESULT CMUnloadComponent(RTS_HANDLE hCmp)
{
    if (!rts::cm::IsListed(hCmp))
        return ERR_PARAMETER;
    CmpRecord* c = Rec(hCmp);
    if (c->usState != CMP_STATE_LOADED)
        return ERR_FAILED;
    CMCallHook(CH_ON_IMPORT_RELEASE, (RTS_UINTPTR)c->pszName, 0, 0);
    if ((c->usFlags & CMP_FLAG_DYNAMIC) && c->hModule != RTS_INVALID_HANDLE) {
        CMUnloadModule(c->hModule);
        // Cleared so that the closed module is not closed a second time through this record.
        c->hModule = RTS_INVALID_HANDLE;
    }
    c->usState = CMP_STATE_UNLOADED;
    if (CMGetLastHook() == CH_COMM_CYCLE)
        CMLogComponent(c, LOG_DEBUG);
    return CMRemoveComponent(hCmp);
}

// ---- classes and instances ------------------------------------------------------------------

RTS_HANDLE CMRegisterClass(CMPID cmpId, CLASSID classId)
{
    // Adds the class or takes over its existing record: when two components register the same
    // class id, the later one becomes the owner. An unknown component id is accepted and leaves
    // the owner null until CMSetClassOwners runs.
    RTS_HANDLE h = S().hClasses;
    if (h == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    // Looked up before the class lock is taken, so the component lock is not entered while the
    // class lock is held.
    CmpRecord* owner = CMGetComponent(cmpId);
    ListGuard g(h);
    CmpClassRecord* c = FindClass(classId);
    if (c == nullptr) {
        c = static_cast<CmpClassRecord*>(MemPoolGetBlock(h, nullptr));
        // Grows by ten at a time: the sixth class finds the 5 static records used and brings the
        // pool to 15.
        if (c == nullptr && MemPoolExtendDynamic(h, TAG, 10) == ERR_OK)
            c = static_cast<CmpClassRecord*>(MemPoolGetBlock(h, nullptr));
        if (c == nullptr)
            return RTS_INVALID_HANDLE;
        // Listed before its fields are filled, which is harmless to other threads only because the
        // class lock is held until the return.
        MemPoolAppendUsedBlock(c);
    }
    c->ClassId = classId;
    c->OwnerId = cmpId;
    c->pOwner = owner;
    return c;
}

void* CMCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    // The owner is copied under the class lock and its callback runs after the lock is dropped, so
    // the component may register classes or instances from inside it. For an unknown or ownerless
    // class pResult is not written; the null return is the sign.
    CmpRecord* owner;
    {
        ListGuard g(S().hClasses);
        CmpClassRecord* c = FindClass(classId);
        owner = c != nullptr ? c->pOwner : nullptr;
    }
    if (owner == nullptr || owner->pfCreateInstance == nullptr)
        return nullptr;
    return rts::NoThrowPtr<void>(pResult, [&] { return owner->pfCreateInstance(classId, pResult); });
}

// Finds the owner by class id, so it also works for an instance that was not registered. An
// unknown class gives ERR_PARAMETER, a class without a usable owner ERR_FAILED. The instance's
// registration, if any, is left to CMUnregisterInstance.
RTS_RESULT CMDeleteInstance2(CLASSID classId, void* pInstance)
{
    CmpRecord* owner;
    {
        ListGuard g(S().hClasses);
        CmpClassRecord* c = FindClass(classId);
        if (c == nullptr)
            return ERR_PARAMETER;
        owner = c->pOwner;
    }
    if (owner == nullptr || owner->pfDeleteInstance == nullptr)
        return ERR_FAILED;
    return rts::NoThrow([&] { return owner->pfDeleteInstance(pInstance); });
}

RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 ulKey, void* pInstance)
{
    RTS_HANDLE h = S().hInstances;
    if (h == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    // Stays null for a class nobody registered. The instance is recorded all the same, but
    // CMGetInstance does not find it and CMDeleteInstance answers ERR_FAILED.
    CmpClassRecord* c;
    {
        ListGuard gc(S().hClasses);
        // The pointer may be kept after the lock is dropped, because class records are released
        // only together with the whole registry.
        c = FindClass(classId);
    }
    {
        ListGuard g(h);
        auto* rec = static_cast<CmpInstanceRecord*>(MemPoolGetBlock2(h, 1, TAG, nullptr));
        if (rec == nullptr)
            return ERR_NO_MEMORY;
        rec->pClass = c;
        rec->ulKey = ulKey;
        rec->pInstance = pInstance;
        MemPoolAddUsedBlock(rec);
    }
    // Sent with the lock dropped and the record in place, so a receiver can already look the
    // instance up.
    CMCallHook(CH_ON_REGISTER_INSTANCE, classId, (RTS_UINTPTR)pInstance, 0);
    return ERR_OK;
}

RTS_RESULT CMUnregisterInstance(void* pInstance)
{
    RTS_HANDLE h = S().hInstances;
    if (h == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    CLASSID classId;
    {
        ListGuard g(h);
        CmpInstanceRecord* rec = FindInstance(pInstance);
        if (rec == nullptr)
            return ERR_FAILED;
        // An instance whose class has no record is announced with class id 0.
        classId = rec->pClass != nullptr ? rec->pClass->ClassId : 0;
    }
    // Sent with the registry unlocked (hooks may wait for other threads); the
    // instance stays registered until the hook has run.
    CMCallHook(CH_ON_UNREGISTER_INSTANCE, classId, (RTS_UINTPTR)pInstance, 0);
    // The lock was dropped for the hook, so the earlier rec may be gone and is searched for again.
    // If somebody else unregistered the instance meanwhile, the goal is reached and the result is
    // ERR_OK.
    ListGuard g(h);
    CmpInstanceRecord* rec = FindInstance(pInstance);
    if (rec == nullptr)
        return ERR_OK;
    MemPoolRemoveUsedBlock(rec);
    MemPoolPutBlock(rec);
    return ERR_OK;
}

// Returns the first instance in list order whose class id and key both match; keys need be
// distinct only within one class.
void* CMGetInstance(CLASSID classId, RTS_UI32 ulKey, RTS_RESULT* pResult)
{
    RTS_HANDLE h = S().hInstances;
    if (h != RTS_INVALID_HANDLE) {
        ListGuard g(h);
        for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr)) {
            auto* rec = static_cast<CmpInstanceRecord*>(p);
            // An instance without class record matches no class id.
            if (rec->pClass != nullptr && rec->pClass->ClassId == classId && rec->ulKey == ulKey) {
                RTS_SETRESULT(pResult, ERR_OK);
                return rec->pInstance;
            }
        }
    }
    RTS_SETRESULT(pResult, ERR_FAILED);
    return nullptr;
}

// Finds the owner through the instance's own record, so unlike CMDeleteInstance2 it needs a
// registered instance. The record itself is not removed here.
RTS_RESULT CMDeleteInstance(void* pInstance)
{
    RTS_HANDLE h = S().hInstances;
    if (h == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    CmpRecord* owner = nullptr;
    {
        ListGuard g(h);
        CmpInstanceRecord* rec = FindInstance(pInstance);
        if (rec == nullptr)
            return ERR_PARAMETER;
        owner = rec->pClass != nullptr ? rec->pClass->pOwner : nullptr;
    }
    if (owner == nullptr || owner->pfDeleteInstance == nullptr)
        return ERR_FAILED;
    return rts::NoThrow([&] { return owner->pfDeleteInstance(pInstance); });
}

// Success is ERR_OK, also when no instance answered; callers count the blocks.
RTS_RESULT CMGetInstanceList(RTS_UI32 ulInterfaceId, RTS_HANDLE hPool)
{
    // Copies the instance pointers under the lock, then queries them with the lock dropped, since
    // pfQueryInterface is component code that may call back into the registry. Each interface
    // found goes into one block of the caller's pool, whose blocks must be large enough for a
    // pointer.
    RTS_HANDLE h = S().hInstances;
    if (h == RTS_INVALID_HANDLE || Bad(hPool))
        return ERR_FAILED;
    std::vector<void*> instances;
    {
        ListGuard g(h);
        for (void* p = MemPoolGetFirstBlock(h, nullptr); p != nullptr; p = MemPoolGetNextBlock(h, p, nullptr))
            instances.push_back(static_cast<CmpInstanceRecord*>(p)->pInstance);
    }
    for (void* inst : instances) {
        // Requires that every registered instance begins with the CmpInstanceBase layout; one
        // without a query function is skipped.
        auto* base = static_cast<CmpInstanceBase*>(inst);
        if (base == nullptr || base->pfQueryInterface == nullptr)
            continue;
        void* itf = base->pfQueryInterface(inst, ulInterfaceId, nullptr);
        if (itf == nullptr)
            continue;
        auto* block = static_cast<void**>(MemPoolGetBlock2(hPool, 1, TAG, nullptr));
        // Blocks appended before this point stay in the caller's pool.
        if (block == nullptr)
            return ERR_NO_MEMORY;
        *block = itf;
        MemPoolAppendUsedBlock(block);
    }
    return ERR_OK;
}
