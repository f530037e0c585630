// SysShm: the per-process table of shared-memory objects, its component frame
// and its instance (the function table and the ShmLog backend).
#include "os/SysShm/SysShmItf.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "os/SysSem/RtsLock.h"
#include "os/SysShm/SysShmInternal.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace {

// The same tag goes into Add, Acquire and Close of the handle table, so the three calls must keep
// using this one constant for a handle to resolve.
constexpr RTS_UI32 kKindShm = 0x53484D31;

// One record stands for one name in this process, however often it is opened. Its destructor
// unmaps, so the mapping ends when the last shared_ptr goes, which may be later than the close of
// the handle.
struct ShmObject {
    std::string name;
    SysShmOs os;
    // Separate from the shared_ptr count: this one decides when the handle dies, the other when
    // the memory is unmapped. It starts at 1 for the call that makes the record, and FindLocked
    // adds one per further create or open.
    RTS_I32 refs = 1; // creates and opens of this process not yet closed
    bool bOwnerMark = false;
    // Also runs for a record whose OS open failed, because OpenOrCreate simply drops it;
    // SysShmOsClose_ therefore has to cope with the default values (fd -1, null address).
    ~ShmObject() { SysShmOsClose_(&os); }
};

// The table lock guards the name lookup and the reference counts; the objects
// themselves are kept alive by the handle table's references.
struct ShmTable {
    rts::RtsLock lock{RTS_RANK_OS, "SysShm table"};
    rts::RtsHandleTable handles{rts::RTS_HTAG_SYSSHM};
    // Holds plain handles, which keep no object alive. OpenOrCreate enters a name after its handle
    // exists, and CloseHandle erases it in the same locked section that closes the handle.
    std::map<std::string, RTS_HANDLE> byName;
};

ShmTable& T()
{
    static auto* t = new ShmTable; // never destroyed: handles may be closed while the process exits
    return *t;
}

// The returned reference keeps the object mapped for as long as the caller holds it, even when
// another thread closes the handle meanwhile. Null means the handle does not resolve.
std::shared_ptr<ShmObject> Get(RTS_HANDLE h)
{
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return nullptr;
    return T().handles.Acquire<ShmObject>(h, kKindShm);
}

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT r)
{
    RTS_SETRESULT(pResult, r);
    return RTS_INVALID_HANDLE;
}

// Name, size pointer and physical address as both create and open need them.
RTS_RESULT CheckArgs(const char* pszName, RTS_UI64 ulPhysicalAddress, const RTS_UI64* pulSize)
{
    // The null tests come first because the rest dereferences. strnlen looks at 246 bytes at most:
    // a name of 245 characters passes, one of 246 or more is refused without reading further. A
    // slash is refused since the OS layer puts its own in front. Size 0 passes here, as an open
    // uses it for "whatever the object has".
    if (pszName == nullptr || pulSize == nullptr || pszName[0] == '\0' ||
        strnlen(pszName, SYSSHM_MAX_NAME + 1) > SYSSHM_MAX_NAME || std::strchr(pszName, '/') != nullptr ||
        *pulSize > SYSSHM_MAX_SIZE)
        return ERR_PARAMETER;
    // Physical memory needs a kernel driver this platform does not have: the device is missing.
    if (ulPhysicalAddress != 0)
        return ERR_FAILED;
    return ERR_OK;
}

// The object of this process with that name, under the table lock: the same
// handle once more when the size fits.
bool FindLocked(const char* pszName, RTS_UI64* pulSize, RTS_RESULT found, RTS_HANDLE* ph, RTS_RESULT* pr)
{
    auto it = T().byName.find(pszName);
    if (it == T().byName.end())
        return false;
    // An entry whose handle no longer resolves counts as not found; the caller then opens the
    // object anew and overwrites the entry.
    std::shared_ptr<ShmObject> o = Get(it->second);
    if (o == nullptr)
        return false;
    // Within the process the size must match exactly, in both directions. With an object of 4096
    // bytes, asking for 1024 or 8192 gives ERR_BUFFER_TOO_SMALL and writes back 4096, while 0
    // accepts it. The count stays as it was, so no close is owed.
    if (*pulSize != 0 && *pulSize != o->os.size) {
        *pulSize = o->os.size;
        *ph = RTS_INVALID_HANDLE;
        *pr = ERR_BUFFER_TOO_SMALL;
        // True means the question is answered, not that it succeeded: the caller must return *ph
        // and *pr as they are and not go on to the OS.
        return true;
    }
    ++o->refs;
    *pulSize = o->os.size;
    *ph = it->second;
    *pr = found;
    return true;
}

// The table lock is held from the name lookup until the new handle is entered. Without that, two
// threads creating the same name could both miss it and map the object twice, with two separate
// counts.
RTS_HANDLE OpenOrCreate(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize, bool bCreate,
                        RTS_RESULT* pResult)
{
    RTS_RESULT r = CheckArgs(pszName, ulPhysicalAddress, pulSize);
    if (r != ERR_OK)
        return Fail(pResult, r);
    rts::RtsLockGuard g(T().lock);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (FindLocked(pszName, pulSize, bCreate ? ERR_DUPLICATE : ERR_OK, &h, &r)) {
        RTS_SETRESULT(pResult, r);
        return h;
    }
    // Tested after the lookup, so a create with size 0 still gets an object this process already
    // has, with ERR_DUPLICATE; for a name new to the process it is refused.
    if (bCreate && *pulSize == 0)
        return Fail(pResult, ERR_PARAMETER);
    auto o = std::shared_ptr<ShmObject>(new (std::nothrow) ShmObject);
    if (o == nullptr)
        return Fail(pResult, ERR_NO_MEMORY);
    o->name = pszName;
    // Decides the result of a create: if it stays false the caller gets ERR_DUPLICATE, even when
    // the memory could not be locked into RAM.
    bool fresh = false;
    // The OS call works on a copy, so the caller's size changes just on success or
    // ERR_BUFFER_TOO_SMALL. LcOpen relies on this when it retries with the same pointer after
    // ERR_NOT_FOUND.
    RTS_UI64 size = *pulSize;
    r = SysShmOsOpen_(pszName, bCreate, &size, &o->os, &fresh);
    // ERR_LOCK_MEMORY is no failure here: the object is mapped and usable, and the code is passed
    // on next to a valid handle.
    if (r != ERR_OK && r != ERR_LOCK_MEMORY) {
        if (r == ERR_BUFFER_TOO_SMALL)
            *pulSize = size;
        return Fail(pResult, r);
    }
    *pulSize = size;
    // Kept apart from r, which may hold ERR_LOCK_MEMORY and is still needed for the final result.
    RTS_RESULT add = ERR_OK;
    h = T().handles.Add(o, kKindShm, &add);
    if (h == RTS_INVALID_HANDLE)
        return Fail(pResult, add);
    T().byName[o->name] = h;
    // A create that found the object says so; an unlockable memory is told otherwise.
    RTS_SETRESULT(pResult, bCreate && !fresh ? ERR_DUPLICATE : r);
    return h;
}

// Counts down and closes the handle at zero. After a create and an open of the same name refs is
// 2: the first close leaves 1 and the handle valid, the second erases the name and closes it.
RTS_RESULT CloseHandle(RTS_HANDLE hShm)
{
    std::shared_ptr<void> last; // dropped outside the lock: the unmap and the OS close run there
    {
        rts::RtsLockGuard g(T().lock);
        // This reference ends while the lock is still held, but it is not the last one: the
        // reference moved into the outer variable outlives it, so the unmap does not run here.
        std::shared_ptr<ShmObject> o = Get(hShm);
        if (o == nullptr)
            return ERR_PARAMETER;
        if (o->refs <= 0)
            return ERR_FAILED;
        if (--o->refs > 0)
            return ERR_OK;
        T().byName.erase(o->name);
        // If a copy in another thread still holds the object, dropping this reference does not
        // unmap it; the end of that copy does.
        last = T().handles.Close(hShm, kKindShm);
    }
    return ERR_OK;
}

RTS_HANDLE Guarded(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize, bool bCreate,
                   RTS_RESULT* pResult)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // The lambda answers ERR_OK even when OpenOrCreate failed, because that has already written
    // pResult. A different r therefore means an exception, such as a failed allocation for the
    // name or the map, and then the result is written here.
    RTS_RESULT r = rts::NoThrow([&] {
        h = OpenOrCreate(pszName, ulPhysicalAddress, pulSize, bCreate, pResult);
        return ERR_OK;
    });
    return r == ERR_OK ? h : Fail(pResult, r);
}

// Offset and count within the size, without overflow.
std::shared_ptr<ShmObject> Span(RTS_HANDLE hShm, RTS_SIZE ulOffset, const void* pbyData, RTS_SIZE ulSize,
                                RTS_RESULT* pResult)
{
    // A null buffer leaves the object null, so it is refused by the same test as a bad handle,
    // even for a count of 0.
    std::shared_ptr<ShmObject> o = pbyData != nullptr ? Get(hShm) : nullptr;
    // The offset is checked first, so the subtraction cannot wrap, as a sum of offset and count
    // could. In an object of 100 bytes, offset 90 with count 20 fails since 20 > 10, while offset
    // 100 with count 0 passes.
    if (o == nullptr || ulOffset > o->os.size || ulSize > o->os.size - ulOffset) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return o;
}

} // namespace

RTS_HANDLE SysSharedMemoryCreate(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize,
                                 RTS_RESULT* pResult)
{
    return Guarded(pszName, ulPhysicalAddress, pulSize, true, pResult);
}

RTS_HANDLE SysSharedMemoryOpen(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize,
                               RTS_RESULT* pResult)
{
    return Guarded(pszName, ulPhysicalAddress, pulSize, false, pResult);
}

RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm) { return CloseHandle(hShm); }

// Does not force the object away: other opens of this process still count and keep the handle
// valid.
RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm) { return CloseHandle(hShm); }

// The reference taken here ends on return, so the raw pointer keeps nothing mapped. It must not be
// used after the last close of the handle.
void* SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Get(hShm);
    RTS_SETRESULT(pResult, o != nullptr ? ERR_OK : ERR_PARAMETER);
    return o != nullptr ? o->os.pAddress : nullptr;
}

RTS_UI64 SysSharedMemoryGetSize(RTS_HANDLE hShm, RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Get(hShm);
    RTS_SETRESULT(pResult, o != nullptr ? ERR_OK : ERR_PARAMETER);
    return o != nullptr ? o->os.size : 0;
}

RTS_SIZE SysSharedMemoryRead(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8* pbyData, RTS_SIZE ulSize,
                             RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Span(hShm, ulOffset, pbyData, ulSize, pResult);
    if (o == nullptr)
        return 0;
    // The reference in o keeps the source mapped during the copy. No lock orders it against
    // writers, so a write running at the same time may be seen in part.
    std::memcpy(pbyData, static_cast<const RTS_UI8*>(o->os.pAddress) + ulOffset, ulSize);
    return ulSize;
}

// Answers the full count or 0, not a partial one; the log backend adds up these counts to tell
// whether a whole line went in.
RTS_SIZE SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8* pbyData, RTS_SIZE ulSize,
                              RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Span(hShm, ulOffset, pbyData, ulSize, pResult);
    if (o == nullptr)
        return 0;
    std::memcpy(static_cast<RTS_UI8*>(o->os.pAddress) + ulOffset, pbyData, ulSize);
    return ulSize;
}

RTS_SIZE SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8* pbyData, RTS_SIZE ulSize,
                                 RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Span(hShm, ulOffset, pbyData, ulSize, pResult);
    if (o == nullptr)
        return 0;
    // Volatile makes the compiler do each byte access as written; without it the loop could become
    // a memcpy or wider loads.
    const volatile RTS_UI8* src = static_cast<const volatile RTS_UI8*>(o->os.pAddress) + ulOffset;
    for (RTS_SIZE i = 0; i < ulSize; ++i)
        pbyData[i] = src[i];
    return ulSize;
}

RTS_SIZE SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8* pbyData, RTS_SIZE ulSize,
                                  RTS_RESULT* pResult)
{
    std::shared_ptr<ShmObject> o = Span(hShm, ulOffset, pbyData, ulSize, pResult);
    if (o == nullptr)
        return 0;
    volatile RTS_UI8* dst = static_cast<volatile RTS_UI8*>(o->os.pAddress) + ulOffset;
    for (RTS_SIZE i = 0; i < ulSize; ++i)
        dst[i] = pbyData[i];
    return ulSize;
}

// Takes the table lock, unlike read and write, because it changes the OS record and bOwnerMark,
// which must stay in step.
RTS_RESULT SysSharedMemoryTakeOwnerMark(RTS_HANDLE hShm)
{
    rts::RtsLockGuard g(T().lock);
    std::shared_ptr<ShmObject> o = Get(hShm);
    if (o == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = SysShmOsTakeOwnerMark_(&o->os);
    // Set on success alone: a refusal leaves the flag as it was. The mark is a flag, not a count,
    // so taking it twice still needs one release.
    if (r == ERR_OK)
        o->bOwnerMark = true;
    return r;
}

RTS_RESULT SysSharedMemoryReleaseOwnerMark(RTS_HANDLE hShm)
{
    rts::RtsLockGuard g(T().lock);
    std::shared_ptr<ShmObject> o = Get(hShm);
    if (o == nullptr)
        return ERR_PARAMETER;
    // Without a mark of ours the OS layer is not called, and the caller gets ERR_OK all the same.
    if (o->bOwnerMark)
        SysShmOsReleaseOwnerMark_(&o->os);
    o->bOwnerMark = false;
    return ERR_OK;
}

namespace {

// ---- lower-case entries ------------------------------------------------------
// These take the size by pointer and write the resulting size back; the read
// and write entries answer the count as a 32-bit result.

// Opens, and creates the object when the open finds none.
RTS_HANDLE LcOpen(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSharedMemoryOpen(pszName, ulPhysicalAddress, pulSize, &r);
    // Another process may create the object between the two calls; the create then returns its
    // handle with ERR_DUPLICATE. Other failures, such as a size mismatch, are passed on without a
    // create. A size of 0 can open an object but not make one: the create answers ERR_PARAMETER.
    if (r == ERR_NOT_FOUND)
        h = SysSharedMemoryCreate(pszName, ulPhysicalAddress, pulSize, &r);
    RTS_SETRESULT(pResult, r);
    return h;
}

RTS_UI32 LcRead(RTS_HANDLE h, RTS_SIZE off, RTS_UI8* p, RTS_SIZE n, RTS_RESULT* pr)
{
    // The size a caller may ask for ends at SYSSHM_MAX_SIZE, 0xFFFFFFFF, which is also the largest
    // count a 32-bit result can hold.
    return (RTS_UI32)SysSharedMemoryRead(h, off, p, n, pr);
}
RTS_UI32 LcWrite(RTS_HANDLE h, RTS_SIZE off, const RTS_UI8* p, RTS_SIZE n, RTS_RESULT* pr)
{
    return (RTS_UI32)SysSharedMemoryWrite(h, off, p, n, pr);
}
RTS_UI32 LcReadByte(RTS_HANDLE h, RTS_SIZE off, RTS_UI8* p, RTS_SIZE n, RTS_RESULT* pr)
{
    return (RTS_UI32)SysSharedMemoryReadByte(h, off, p, n, pr);
}
RTS_UI32 LcWriteByte(RTS_HANDLE h, RTS_SIZE off, const RTS_UI8* p, RTS_SIZE n, RTS_RESULT* pr)
{
    return (RTS_UI32)SysSharedMemoryWriteByte(h, off, p, n, pr);
}

// Declared ahead of its body because the throw rules below name it, and they must come before
// CreateInstance uses it.
void* InstQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult);

} // namespace

// How the functions whose type leaves it open answer a throw, for the export
// rows and the instance tables alike.
RTS_ON_THROW(SysSharedMemoryCreate, Handle)
RTS_ON_THROW(SysSharedMemoryOpen, Handle)
RTS_ON_THROW(LcOpen, Handle)
RTS_ON_THROW(SysSharedMemoryGetPointer, Value)
RTS_ON_THROW(LcRead, Value)
RTS_ON_THROW(LcWrite, Value)
RTS_ON_THROW(LcReadByte, Value)
RTS_ON_THROW(LcWriteByte, Value)
RTS_ON_THROW(SysShmLogBackendOpen, Handle)
RTS_ON_THROW(SysShmLogBackendAdd, Handle)
RTS_ON_THROW(InstQuery, Value)

namespace {

// ---- instance ----------------------------------------------------------------

// The function interface: the instance followed by the functions in this order.
struct SysShmFunctions {
    void* pInstance;
    // Callers find a function by its position alone, so the order must match the assignments in
    // CreateInstance, and a new slot means changing both.
    RTS_VOID_FCTPTR pf[9];
};

// One allocation carries the base and both interfaces. InstQuery hands out addresses inside it, so
// they all become invalid when DeleteInstance frees it.
struct SysShmInstance {
    CmpInstanceBase base;
    SysShmFunctions itf;
    LogBackendItf logItf;
};

void* InstQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult)
{
    auto* p = static_cast<SysShmInstance*>(pInstance);
    // Id 0 asks for the base itself. An unknown id leaves the reference count untouched.
    void* itf = itfId == 0                   ? static_cast<void*>(&p->base)
                : itfId == ITFID_ISysShm     ? static_cast<void*>(&p->itf)
                : itfId == ITFID_ILogBackend ? static_cast<void*>(&p->logItf)
                                             : nullptr;
    if (itf == nullptr) {
        RTS_SETRESULT(pResult, ERR_NOT_IMPLEMENTED);
        return nullptr;
    }
    ++p->base.iRefCount;
    RTS_SETRESULT(pResult, ERR_OK);
    return itf;
}

void* CreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CSysShm) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto* p = new (std::nothrow) SysShmInstance{};
    if (p == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // The creator holds the first reference; each successful InstQuery adds one.
    p->base.iRefCount = 1;
    p->base.pfQueryInterface = RTS_NOTHROW_FN(InstQuery);
    p->itf.pInstance = p;
    // The casts below drop the signatures, so a caller has to cast a slot back to the exact type
    // of its function.
    RTS_VOID_FCTPTR* f = p->itf.pf;
    f[0] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryCreate);
    f[1] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryDelete);
    // The plain open, which does not create, unlike LcOpen in the export table. The read and write
    // slots likewise take the full-size versions, not the 32-bit ones.
    f[2] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryOpen);
    f[3] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryClose);
    f[4] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryGetPointer);
    f[5] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryRead);
    f[6] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryReadByte);
    f[7] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryWrite);
    f[8] = (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryWriteByte);
    p->logItf = {p, RTS_NOTHROW_FN(SysShmLogBackendOpen), RTS_NOTHROW_FN(SysShmLogBackendClose),
                 RTS_NOTHROW_FN(SysShmLogBackendAdd)};
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

// Frees the function tables without looking at iRefCount. The shared objects belong to the
// process-wide table, so their handles stay open.
RTS_RESULT DeleteInstance(void* pInstance)
{
    delete static_cast<SysShmInstance*>(pInstance);
    return ERR_OK;
}

RTS_RESULT SysShmHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // Objects are owner-only on this platform, so there is no access list to
    // build at init; at exit the ShmLog backends go before their areas.
    if (ulHook == CH_EXIT)
        LogUnregisterBackend(RTS_INVALID_HANDLE, LOG_BACKEND_CLASS_SHM);
    // The other hooks need no work and are answered with success.
    return ERR_OK;
}

} // namespace

// (how the exports answer a throw is declared above, before the instance tables)

// Every exported function of the component, once.
#define SYSSHM_EXPORTS(BOTH, LC, OWN, C)                         \
    BOTH(syssharedmemorycreate, SysSharedMemoryCreate)         \
    BOTH(syssharedmemorydelete, SysSharedMemoryDelete)         \
    LC(syssharedmemoryopen, LcOpen)                            \
    LC(syssharedmemoryopen2, SysSharedMemoryOpen)              \
    BOTH(syssharedmemoryclose, SysSharedMemoryClose)           \
    BOTH(syssharedmemorygetpointer, SysSharedMemoryGetPointer) \
    LC(syssharedmemoryread, LcRead)                            \
    LC(syssharedmemoryreadbyte, LcReadByte)                    \
    LC(syssharedmemorywrite, LcWrite)                          \
    LC(syssharedmemorywritebyte, LcWriteByte)                  \
    C(SysSharedMemoryOpen)                                     \
    C(SysSharedMemoryRead)                                     \
    C(SysSharedMemoryReadByte)                                 \
    C(SysSharedMemoryWrite)                                    \
    C(SysSharedMemoryWriteByte)
// In the list above the lower-case open leads to LcOpen, which creates a missing object, while the
// name ending in 2 and the mixed-case name lead to the plain open.
CMP_EXPORT_TABLES(SysShm, SYSSHM_EXPORTS)

CMP_ENTRY(SysShm, {
    .pfHook = SysShmHook,
    .pfCreate = CreateInstance,
    .pfDelete = DeleteInstance,
    .classes = {CLASSID_CSysShm},
})
