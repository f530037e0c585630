// Tasks: the task list, the stop protocol, priorities, intervals, task-local
// storage, the task events and the component frame. The thread itself is
// handled by the platform part.
//
// Task records are kept in a private heap-allocated list (newest first).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "runtime/CmpStd/CmpScopeLock.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTask/SysTaskInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr const char* kSection = "SysTask";
constexpr const char* kMemTag = "SysTask";
constexpr RTS_UI32 kExitDefaultMs = 200;
constexpr RTS_UI32 kBandSize = 32;
constexpr RTS_UI32 kMaxKitPriority = 255;
const char* const kBandNames[] = {"System", "Realtime", "High", "AboveNormal",
                                  "Normal", "BelowNormal", "Low", "Lowest"};

enum EventIndex { kEvCreated, kEvReleased, kEvPriority, kEvLeave, kEvCount };
constexpr RTS_UI32 kEventIds[kEvCount] = {EVT_SysTask_Created, EVT_SysTask_Released, EVT_SysTask_PriorityQuery,
                                          EVT_SysTask_Leave};

struct State {
    // The task-list lock (recursive); taken before a record's local-storage
    // lock and before an OS part's lock. Never held while posting an event.
    // Never deleted: a detached task may end and take it at any time.
    rts::RtsLock listLock{RTS_RANK_OS, "SysTask list"};
    RTS_HANDLE hListLock = listLock.Handle();
    bool bListReady = false; // between CH_INIT_SYSTEM2 and CH_EXIT_SYSTEM2
    SysTaskRecord* pHead = nullptr;
    RTS_UI32 ulCount = 0;
    std::atomic<RTS_UI64> nextKey{0};
    std::atomic<RTS_UI64> nextSerial{0};
    // Changes whenever records of foreign threads are dropped wholesale, so a
    // thread's cached record pointer from before is not used again.
    std::atomic<RTS_UI64> generation{1};
    std::atomic<RTS_HANDLE> hEvents[kEvCount];
    State()
    {
        for (auto& h : hEvents)
            h.store(RTS_INVALID_HANDLE);
    }
};

// Never destroyed: threads may still end while the process exits.
State& S()
{
    static State* s = new State;
    return *s;
}

using ListGuard = rts::CmpScopeLock<SysSemEnter, SysSemLeave>;

// The calling thread's record: its task, or the record made for a thread the
// system did not create (released when that thread ends).
struct CurrentThread {
    SysTaskRecord* pRecord = nullptr;
    RTS_UI64 ulSerial = 0;
    RTS_UI64 ulGeneration = 0;
    bool bForeign = false;
    ~CurrentThread();
};
thread_local CurrentThread tl_current;

bool IsOsPart(const SysTaskOSPart* p) { return p != nullptr && p != (const SysTaskOSPart*)RTS_INVALID_HANDLE; }

using TaskRef = std::shared_ptr<SysTaskRecord>;
constexpr RTS_UI32 kKindTask = 1;

// Never destroyed, like the list.
rts::RtsHandleTable& Handles()
{
    static auto* t = new rts::RtsHandleTable(rts::RTS_HTAG_SYSTASK);
    return *t;
}

// The record of a live handle, held for the caller; null for a released,
// foreign or never-issued handle. Nothing is read through the handle.
TaskRef Acquire(RTS_HANDLE h) { return Handles().Acquire<SysTaskRecord>(h, kKindTask); }

// A handle as the checked operations accept it: a record with a thread.
TaskRef Checked(RTS_HANDLE h)
{
    TaskRef r = Acquire(h);
    return r != nullptr && IsOsPart(r->info.pOSPart) ? r : nullptr;
}

// Under the list lock; compares addresses only.
bool InList(const SysTaskRecord* p)
{
    for (SysTaskRecord* r = S().pHead; r != nullptr; r = r->pNext)
        if (r == p)
            return true;
    return false;
}

// Under the list lock.
void Link(SysTaskRecord* r)
{
    r->pNext = S().pHead;
    S().pHead = r;
    ++S().ulCount;
}

// Under the list lock.
void Unlink(SysTaskRecord* r)
{
    for (SysTaskRecord** pp = &S().pHead; *pp != nullptr; pp = &(*pp)->pNext) {
        if (*pp == r) {
            *pp = r->pNext;
            r->pNext = nullptr;
            --S().ulCount;
            return;
        }
    }
}

void Post(EventIndex idx, RTS_UI16 paramId, void* pParam)
{
    RTS_HANDLE h = S().hEvents[idx].load();
    if (h != RTS_INVALID_HANDLE)
        EventPost2(h, paramId, 1, pParam);
}

void PostTask(EventIndex idx, SysTaskRecord* r)
{
    EVTPARAM_SysTask p{r->hSelf};
    Post(idx, 1, &p);
}

const char* NameOf(const SysTaskRecord* r)
{
    return r->info.pszLongName != nullptr ? r->info.pszLongName : r->info.szName;
}

void FreeLocalStorage(SysTaskRecord* r)
{
    std::lock_guard<std::mutex> g(r->localLock);
    for (auto& bucket : r->info.apLocalStorage) {
        while (bucket != nullptr) {
            SysTaskLocalEntry* e = bucket;
            bucket = e->pNext;
            delete e;
        }
    }
}

// Frees a record once its last reference is gone.
void FreeRecord(SysTaskRecord* r)
{
    if (r->info.pszLongName != nullptr)
        SysMemFreeData(kMemTag, r->info.pszLongName);
    FreeLocalStorage(r);
    SysTaskOSPart* os = r->info.pOSPart;
    r->info.pOSPart = nullptr;
    if (IsOsPart(os))
        SysTaskOsFinish(os);
    delete r;
}

// A handle for a new record, which the table then owns; false (the record
// freed) when the table cannot take it.
bool AddRecord(SysTaskRecord* r)
{
    TaskRef ref;
    try {
        ref = TaskRef(r, FreeRecord);
    } catch (const std::bad_alloc&) {
        FreeRecord(r);
        return false;
    }
    r->hSelf = Handles().Add(ref, kKindTask);
    r->info.RunInfo.hTask = r->hSelf;
    return r->hSelf != RTS_INVALID_HANDLE;
}

// Releases an unlinked record whose release this caller has claimed. The
// released event sees the record intact; the handle is refused from here
// on, and the record goes with the last call still holding it.
void ReleaseRecord(SysTaskRecord* r)
{
    PostTask(kEvReleased, r);
    Handles().Close(r->hSelf, kKindTask);
}

// Under the list lock: takes on the release of a linked record once.
bool Claim(SysTaskRecord* r)
{
    if (r->bClaimed)
        return false;
    r->bClaimed = true;
    Unlink(r);
    return true;
}

// Under the list lock, for a task that is to be given up: released now when
// its function has returned (true: the caller releases it), else handed to
// the task itself: it releases its record when it returns, and a task that
// never started is let go without running its function.
bool GiveUp(SysTaskRecord* r)
{
    if (r->bClaimed)
        return false;
    if (r->bReturned)
        return Claim(r);
    r->info.ulOptions.fetch_or(SYSTASK_OPTION_RELEASE_ON_EXIT);
    SysTaskOsDetach(r->info.pOSPart);
    SysTaskOsCancelStart(r->info.pOSPart);
    return false;
}

CurrentThread::~CurrentThread()
{
    if (!bForeign || pRecord == nullptr)
        return;
    SysTaskRecord* mine = nullptr;
    {
        ListGuard g(S().hListLock);
        if (S().bListReady && ulGeneration == S().generation.load() && InList(pRecord) &&
            pRecord->ulSerial == ulSerial && Claim(pRecord))
            mine = pRecord;
    }
    pRecord = nullptr;
    if (mine != nullptr)
        ReleaseRecord(mine);
}

// The calling thread's record; for a thread the system did not create, one
// is made when bCreate is set.
SysTaskRecord* CurrentRecord(bool bCreate)
{
    CurrentThread& t = tl_current;
    if (t.pRecord != nullptr) {
        if (!t.bForeign || t.ulGeneration == S().generation.load())
            return t.pRecord;
        t.pRecord = nullptr;
        t.bForeign = false;
    }
    if (!bCreate)
        return nullptr;
    ListGuard g(S().hListLock);
    if (!S().bListReady)
        return nullptr;
    auto* r = new (std::nothrow) SysTaskRecord();
    if (r == nullptr)
        return nullptr;
    r->info.pOSPart = (SysTaskOSPart*)RTS_INVALID_HANDLE;
    r->info.ulOptions.store(SYSTASK_OPTION_FOREIGN);
    r->info.ulForeignThreadId = SysTaskOsCurrentThreadId();
    if (!AddRecord(r))
        return nullptr;
    r->ulSerial = ++S().nextSerial;
    Link(r);
    t.pRecord = r;
    t.ulSerial = r->ulSerial;
    t.ulGeneration = S().generation.load();
    t.bForeign = true;
    return r;
}

// Kit priority to OS priority when nothing is configured.
RTS_I32 FixedOsPriority(RTS_UI32 kit)
{
    if (kit <= 31)
        return 15;
    if (kit <= 42)
        return 1;
    if (kit <= 52)
        return 0;
    if (kit <= 63)
        return -1;
    if (kit <= 223)
        return -2;
    return -15; // above 255 counts as the lowest band
}

RTS_HANDLE Create(const char* pszName, SysTaskFunction pfTask, void* pParam, RTS_UI32 ulPriority,
                  RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler, RTS_RESULT* pResult)
{
    if (pfTask == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    {
        ListGuard g(S().hListLock);
        if (!S().bListReady) {
            RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
            return RTS_INVALID_HANDLE;
        }
    }
    auto* r = new (std::nothrow) SysTaskRecord();
    if (r == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    const char* name = pszName != nullptr ? pszName : "";
    size_t len = std::strlen(name);
    std::memcpy(r->info.szName, name, std::min<size_t>(len, SYSTASK_NAME_INLINE - 1));
    if (len >= SYSTASK_NAME_INLINE) {
        r->info.pszLongName = static_cast<char*>(SysMemAllocData(kMemTag, len + 1, nullptr));
        if (r->info.pszLongName == nullptr) {
            delete r;
            RTS_SETRESULT(pResult, ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
        std::memcpy(r->info.pszLongName, name, len + 1);
    }
    r->info.ulKitPriority.store(ulPriority);
    r->info.ulInterval.store(ulInterval);
    r->info.RunInfo.ulInterval.store(ulInterval);
    r->info.ulStackSize = ulStackSize;
    r->info.pfTask = pfTask;
    r->info.RunInfo.pParameter = pParam;
    r->info.pfExceptionHandler = pfHandler;
    r->info.ulFlags.store(SYSTASK_FLAG_SUSPENDED);
    r->ulSerial = ++S().nextSerial;
    // The handle exists before the thread, which gets it in its run info.
    if (!AddRecord(r)) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    const RTS_HANDLE h = r->hSelf;

    RTS_RESULT res = ERR_OK;
    SysTaskOSPart* os = SysTaskOsCreate(r, ulStackSize, &res);
    if (os == nullptr) {
        Handles().Close(h, kKindTask);
        RTS_SETRESULT(pResult, res);
        return RTS_INVALID_HANDLE;
    }
    r->info.pOSPart = os;
    SysTaskOsSetName(os, name);
    {
        ListGuard g(S().hListLock);
        Link(r);
    }
    SysTaskSetPriority(h, ulPriority);
    PostTask(kEvCreated, r);
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

} // namespace

SysTaskRecord* SysTaskPeekRecord_(RTS_HANDLE hTask) { return Acquire(hTask).get(); }

// ---- the thread's run -------------------------------------------------------------

void SysTaskRunRecord(SysTaskRecord* r, bool bCancelled)
{
    SysTaskOSPart* os = r->info.pOSPart;
    if (!bCancelled) {
        tl_current.pRecord = r;
        tl_current.bForeign = false;
        SysTaskOsApplyPriority(os, r->info.iOSPriority.load());
        r->info.pfTask(&r->info.RunInfo); // the result is the exit code; nobody reads it
        tl_current.pRecord = nullptr;
    }
    bool release = false;
    {
        ListGuard g(S().hListLock);
        r->bReturned = true;
        SysTaskOsSetReturned(os);
        if ((r->info.ulOptions.load() & SYSTASK_OPTION_RELEASE_ON_EXIT) != 0)
            release = Claim(r);
    }
    // From here on the record is touched only when this thread releases it.
    if (release)
        ReleaseRecord(r);
}

RTS_UI32 SysTaskIntervalSleepMs(RTS_UI32 ulPeriodMs, RTS_UI32 ulLastWake, RTS_UI32 ulNow)
{
    if (ulLastWake == 0)
        return ulPeriodMs - 1;
    RTS_UI32 elapsed = ulNow - ulLastWake;
    if (elapsed == 0)
        elapsed = 1;
    // An overrun realigns to the next period boundary.
    return elapsed < ulPeriodMs ? ulPeriodMs - elapsed : ulPeriodMs - (elapsed % ulPeriodMs);
}

// ---- creating, running, stopping -------------------------------------------------

RTS_HANDLE SysTaskCreate(const char* pszName, SysTaskFunction pfTask, void* pParam, RTS_UI32 ulPriority,
                         RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler,
                         RTS_RESULT* pResult)
{
    return Create(pszName, pfTask, pParam, ulPriority, ulInterval, ulStackSize, pfHandler, pResult);
}

RTS_HANDLE SysTaskCreate2(const char* pszName, const char* pszGroup, SysTaskFunction pfTask, void* pParam,
                          RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                          SysTaskExceptionHandler pfHandler, RTS_RESULT* pResult)
{
    return Create(pszName, pfTask, pParam, ulPriority, ulInterval, ulStackSize, pfHandler, pResult);
}

RTS_RESULT SysTaskResume(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    if ((r->info.ulFlags.load() & SYSTASK_FLAG_SUSPENDED) == 0)
        return ERR_OK;
    r->info.ulFlags.fetch_and(~(RTS_UI32)SYSTASK_FLAG_SUSPENDED);
    SysTaskOsResume(r->info.pOSPart);
    return ERR_OK;
}

RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    if ((r->info.ulFlags.load() & SYSTASK_FLAG_SUSPENDED) != 0)
        return ERR_OK;
    // Another running thread cannot be stopped where it stands.
    if (!SysTaskOsIsCallerThread(r->info.pOSPart))
        return ERR_FAILED;
    SysTaskOsSuspendSelf(r->info.pOSPart, &r->info.RunInfo.bExit, &r->info.ulFlags);
    return ERR_OK;
}

namespace {

// Sets or clears a flag of a checked task; the record, or null for a handle
// that is none.
TaskRef MarkFlag(RTS_HANDLE hTask, RTS_UI32 flag, bool set)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return nullptr;
    if (set)
        r->info.ulFlags.fetch_or(flag);
    else
        r->info.ulFlags.fetch_and(~flag);
    return r;
}

} // namespace

RTS_RESULT SysTaskEnter(RTS_HANDLE hTask)
{
    return MarkFlag(hTask, SYSTASK_FLAG_ENTERED, true) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT SysTaskLeave(RTS_HANDLE hTask)
{
    TaskRef r = MarkFlag(hTask, SYSTASK_FLAG_ENTERED, false);
    if (r == nullptr)
        return ERR_PARAMETER;
    PostTask(kEvLeave, r.get());
    return ERR_OK;
}

RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_RESULT exitCode)
{
    // With release on exit the record goes once the function has returned,
    // so the task may still return through it safely.
    return MarkFlag(hTask, SYSTASK_FLAG_ENDED, true) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->info.RunInfo.bExit.store(1);
    SysTaskOsWake(r->info.pOSPart);
    return ERR_OK;
}

RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs)
{
    if (hTask == nullptr || hTask == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    TaskRef ref = Acquire(hTask);
    if (ref == nullptr)
        return ERR_NOT_FOUND;
    SysTaskRecord* r = ref.get();
    SysTaskOSPart* os;
    RTS_UI64 serial;
    char name[SYSTASK_NAME_INLINE];
    {
        ListGuard g(S().hListLock);
        if (!InList(r))
            return ERR_NOT_FOUND;
        if (!IsOsPart(r->info.pOSPart))
            return ERR_PARAMETER;
        r->info.RunInfo.bExit.store(1);
        os = r->info.pOSPart;
        SysTaskOsAddRef(os);
        serial = r->ulSerial;
        std::snprintf(name, sizeof(name), "%s", r->info.szName);
        if (ulTimeoutMs == SYSTASK_TIMEOUT_INTERVAL) {
            ulTimeoutMs = r->info.ulInterval.load() / 1000 * 2;
            if (ulTimeoutMs == 0)
                ulTimeoutMs = kExitDefaultMs;
        }
    }
    SysTaskOsWake(os);
    RTS_RESULT waited = SysTaskOsWaitReturned(os, ulTimeoutMs);
    RTS_RESULT result = waited;
    bool release = false;
    {
        // A task with release on exit may be gone by now (it released itself).
        ListGuard g(S().hListLock);
        if (InList(r) && r->ulSerial == serial && !r->bClaimed) {
            // It counts as ended only when it called SysTaskEnd; one that
            // returned without is released all the same.
            bool ended = (r->info.ulFlags.load() & SYSTASK_FLAG_ENDED) != 0;
            result = (waited == ERR_OK && ended) ? ERR_OK : ERR_TIMEOUT;
            release = GiveUp(r);
        }
    }
    if (result != ERR_OK && !release)
        LogAdd(nullptr, CMPID_SysTask, LOG_WARNING, ERR_TIMEOUT, 0,
               "Task %s did not end within %u ms: detached, it releases itself when it ends", name,
               (unsigned)ulTimeoutMs);
    if (release)
        ReleaseRecord(r);
    SysTaskOsUnref(os);
    return result;
}

RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs)
{
    if (hTask == nullptr || hTask == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    SysTaskOSPart* os;
    {
        TaskRef r = Acquire(hTask);
        ListGuard g(S().hListLock);
        if (r == nullptr || !InList(r.get()) || !IsOsPart(r->info.pOSPart))
            return ERR_FAILED;
        os = r->info.pOSPart;
        SysTaskOsAddRef(os);
    }
    RTS_RESULT res = SysTaskOsWaitReturned(os, ulTimeoutMs);
    SysTaskOsUnref(os);
    return res;
}

RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask)
{
    if (hTask == nullptr || hTask == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    TaskRef ref = Acquire(hTask);
    if (ref == nullptr)
        return ERR_NOT_FOUND;
    SysTaskRecord* r = ref.get();
    bool release = false;
    {
        ListGuard g(S().hListLock);
        if (!InList(r))
            return ERR_NOT_FOUND;
        if (!IsOsPart(r->info.pOSPart))
            return ERR_PARAMETER;
        r->info.RunInfo.bExit.store(1);
        SysTaskOsWake(r->info.pOSPart);
        if ((r->info.ulFlags.load() & SYSTASK_FLAG_ENDED) != 0)
            return ERR_OK;
        release = GiveUp(r);
    }
    // Logged with the list lock released: the logger is a layer above. The
    // reference keeps the name readable even if the task ended meanwhile.
    if (!release)
        LogAdd(nullptr, CMPID_SysTask, LOG_WARNING, ERR_OK, 0,
               "Task %s destroyed while running: detached, it releases itself when it ends", r->info.szName);
    if (release)
        ReleaseRecord(r);
    return ERR_OK;
}

RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask)
{
    if (hTask == nullptr || hTask == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    TaskRef ref = Acquire(hTask);
    if (ref == nullptr)
        return ERR_PARAMETER;
    SysTaskRecord* r = ref.get();
    bool release = false;
    {
        ListGuard g(S().hListLock);
        if (!InList(r) || r->bClaimed)
            return ERR_PARAMETER;
        r->info.ulOptions.fetch_or(SYSTASK_OPTION_RELEASE_ON_EXIT);
        // Already returned: nobody else would release it now.
        if (r->bReturned && IsOsPart(r->info.pOSPart))
            release = Claim(r);
    }
    if (release)
        ReleaseRecord(r);
    return ERR_OK;
}

RTS_RESULT SysTaskRemoveAutoReleaseOnExit(RTS_HANDLE hTask)
{
    if (hTask == nullptr || hTask == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    TaskRef r = Acquire(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    ListGuard g(S().hListLock);
    if (!InList(r.get()) || r->bClaimed)
        return ERR_PARAMETER;
    r->info.ulOptions.fetch_and(~(RTS_UI32)SYSTASK_OPTION_RELEASE_ON_EXIT);
    return ERR_OK;
}

// ---- priorities and intervals ----------------------------------------------------

RTS_I32 SysTaskGetConfiguredPriority2(RTS_HANDLE hTask, RTS_UI32 ulPriority, RTS_I32* pbNotConfigured)
{
    RTS_I32 notConfigured = 1;
    RTS_I32 os = FixedOsPriority(ulPriority);
    EVTPARAM_SysTaskPriority p{hTask, ulPriority, ulPriority, ERR_NOT_SUPPORTED};
    Post(kEvPriority, 2, &p);
    if (p.result == ERR_OK && p.ulPriority != ulPriority) {
        notConfigured = 0;
        os = (RTS_I32)p.ulPriority;
    } else if (ulPriority <= kMaxKitPriority) {
        RTS_UI32 band = ulPriority / kBandSize;
        RTS_UI32 offset = ulPriority - band * kBandSize;
        char key[48];
        RTS_I32 base = 0;
        std::snprintf(key, sizeof(key), "OSPriority.%s.Base", kBandNames[band]);
        if (SettgGetIntValue(kSection, key, &base, (RTS_I32)(band * kBandSize), 0) == ERR_OK) {
            RTS_I32 end = 0;
            std::snprintf(key, sizeof(key), "OSPriority.%s.End", kBandNames[band]);
            bool hasEnd = SettgGetIntValue(kSection, key, &end, (RTS_I32)(band * kBandSize + kBandSize - 1), 0) ==
                          ERR_OK;
            if (hasEnd && offset > (RTS_UI32)(end - base))
                os = end;
            else
                os = base + (RTS_I32)offset;
            notConfigured = 0;
        }
    }
    if (pbNotConfigured != nullptr)
        *pbNotConfigured = notConfigured;
    return os;
}

RTS_I32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_I32* pbNotConfigured)
{
    return SysTaskGetConfiguredPriority2(RTS_INVALID_HANDLE, ulPriority, pbNotConfigured);
}

RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->info.ulKitPriority.store(ulPriority);
    // Not configured: the fixed table's value, which the call answers then.
    RTS_I32 os = SysTaskGetConfiguredPriority2(hTask, ulPriority, nullptr);
    r->info.iOSPriority.store(os);
    return SysTaskOsApplyPriority(r->info.pOSPart, os);
}

RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32* pulPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || pulPriority == nullptr)
        return ERR_PARAMETER;
    *pulPriority = r->info.ulKitPriority.load();
    return ERR_OK;
}

RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_I32* piPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || piPriority == nullptr)
        return ERR_PARAMETER;
    *piPriority = r->info.iOSPriority.load();
    return ERR_OK;
}

RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 current = r->info.ulInterval.load();
    if (current == 0 || current % 1000 != 0)
        return ERR_FAILED;
    r->info.ulInterval.store(ulInterval);
    r->info.RunInfo.ulInterval.store(ulInterval);
    return ERR_OK;
}

RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32* pulInterval)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || pulInterval == nullptr)
        return ERR_PARAMETER;
    *pulInterval = r->info.ulInterval.load();
    return *pulInterval == 0 ? ERR_FAILED : ERR_OK;
}

// ---- waiting -------------------------------------------------------------------------

RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    SysTaskInfo& t = r->info;
    if (t.RunInfo.bExit.load() != 0)
        return ERR_FAILED;
    RTS_UI32 period = std::max<RTS_UI32>(t.ulInterval.load() / 1000, 1);
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 last = t.ulLastWake.load();
    if (last != 0)
        t.ulElapsed.store(now - last);
    SysTaskOsSleepMs(SysTaskIntervalSleepMs(period, last, now));
    now = SysTimeGetMs();
    t.ulLastWake.store(now != 0 ? now : 1); // 0 stands for "not yet"
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMs)
{
    SysTaskOsSleepMs(ulMs);
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE hTask, RTS_UI64* pulUs)
{
    if (pulUs == nullptr || *pulUs == 0)
        return ERR_PARAMETER;
    SysTaskOsSleepUs(*pulUs);
    return ERR_OK;
}

// ---- finding tasks ------------------------------------------------------------------

RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask)
{
    if (phTask == nullptr)
        return ERR_PARAMETER;
    const CurrentThread& t = tl_current;
    if (t.pRecord != nullptr && !t.bForeign && (t.pRecord->info.ulFlags.load() & SYSTASK_FLAG_ENDED) == 0) {
        *phTask = t.pRecord->hSelf;
        return ERR_OK;
    }
    *phTask = RTS_INVALID_HANDLE;
    return ERR_FAILED;
}

RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI64* pulOSId)
{
    if (pulOSId == nullptr)
        return ERR_PARAMETER;
    *pulOSId = SysTaskOsCurrentThreadId();
    return ERR_OK;
}

// Answers the OS thread id in every phase; nothing needs to be installed first.
RTS_UINTPTR SysTaskGetOSHandle(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    return r != nullptr ? (RTS_UINTPTR)SysTaskOsThreadId(r->info.pOSPart) : ~(RTS_UINTPTR)0;
}

RTS_HANDLE SysTaskGetByOSHandle(RTS_UINTPTR ulOSId)
{
    ListGuard g(S().hListLock);
    for (SysTaskRecord* r = S().pHead; r != nullptr; r = r->pNext)
        if (IsOsPart(r->info.pOSPart) && (RTS_UINTPTR)SysTaskOsThreadId(r->info.pOSPart) == ulOSId)
            return r->hSelf;
    return nullptr;
}

RTS_HANDLE SysTaskGetHandleByOSHandle(RTS_UINTPTR ulOSId, RTS_RESULT* pResult)
{
    RTS_HANDLE h = SysTaskGetByOSHandle(ulOSId);
    RTS_SETRESULT(pResult, h != nullptr ? ERR_OK : ERR_FAILED);
    return h != nullptr ? h : RTS_INVALID_HANDLE;
}

const char* SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT* pResult)
{
    TaskRef r = Checked(hTask);
    RTS_SETRESULT(pResult, r != nullptr ? ERR_OK : ERR_PARAMETER);
    return r != nullptr ? NameOf(r.get()) : nullptr;
}

RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SysTaskInfo** ppInfo)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || ppInfo == nullptr)
        return ERR_PARAMETER;
    *ppInfo = &r->info;
    return ERR_OK;
}

RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, SysCpuContext* pContext)
{
    if (Checked(hTask) == nullptr || pContext == nullptr)
        return ERR_PARAMETER;
    return ERR_FAILED; // another thread's registers cannot be read here
}

RTS_RESULT SysTaskGenerateException(RTS_UINTPTR ulOSIdOrTask, RTS_UI32 ulException, SysCpuContext* pContext)
{
    RTS_UINTPTR id = ulOSIdOrTask == ~(RTS_UINTPTR)0 ? (RTS_UINTPTR)SysTaskOsCurrentThreadId() : ulOSIdOrTask;
    TaskRef byHandle = Checked((RTS_HANDLE)ulOSIdOrTask);
    SysTaskRecord* found = nullptr;
    SysTaskExceptionHandler handler = nullptr;
    SysCpuContext copy{};
    RTS_HANDLE hFound = RTS_INVALID_HANDLE;
    {
        ListGuard g(S().hListLock);
        for (SysTaskRecord* r = S().pHead; r != nullptr && found == nullptr; r = r->pNext)
            if (IsOsPart(r->info.pOSPart) && (RTS_UINTPTR)SysTaskOsThreadId(r->info.pOSPart) == id)
                found = r;
        if (found == nullptr && byHandle != nullptr && InList(byHandle.get()))
            found = byHandle.get();
        if (found == nullptr)
            return ERR_PARAMETER;
        hFound = found->hSelf;
        found->info.ulFlags.fetch_or(SYSTASK_FLAG_EXCEPTION);
        if (pContext != nullptr)
            found->info.ExceptionContext = *pContext;
        copy = found->info.ExceptionContext;
        handler = found->info.pfExceptionHandler;
    }
    return handler != nullptr ? handler(hFound, ulException, &copy) : ERR_OK;
}

RTS_RESULT SysTaskCheckStack(RTS_HANDLE hTask) { return ERR_NOT_IMPLEMENTED; }

RTS_HANDLE SysTaskGetFirst(RTS_RESULT* pResult)
{
    ListGuard g(S().hListLock);
    if (!S().bListReady) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, S().pHead != nullptr ? ERR_OK : ERR_FAILED);
    return S().pHead != nullptr ? S().pHead->hSelf : RTS_INVALID_HANDLE;
}

RTS_HANDLE SysTaskGetNext(RTS_HANDLE hTask, RTS_RESULT* pResult)
{
    if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    TaskRef r = Acquire(hTask);
    ListGuard g(S().hListLock);
    // A record no longer in the list ends the walk.
    SysTaskRecord* next = r != nullptr && InList(r.get()) ? r->pNext : nullptr;
    RTS_SETRESULT(pResult, next != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return next != nullptr ? next->hSelf : RTS_INVALID_HANDLE;
}

RTS_RESULT SysTaskLock(RTS_HANDLE hTask)
{
    TaskRef r = Acquire(hTask);
    SysSemEnter(S().hListLock);
    if (r != nullptr && InList(r.get()))
        return ERR_OK;
    SysSemLeave(S().hListLock);
    return ERR_FAILED;
}

RTS_RESULT SysTaskUnlock(void) { return SysSemLeave(S().hListLock); }

// ---- task-local storage ------------------------------------------------------------

RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI64* pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 k = S().nextKey.fetch_add(1) + 1;
    *pKey = k;
    return k == SYSTASK_INVALID_KEY ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI64* pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 key = *pKey;
    {
        ListGuard g(S().hListLock);
        for (SysTaskRecord* r = S().pHead; r != nullptr; r = r->pNext) {
            std::lock_guard<std::mutex> lg(r->localLock);
            for (SysTaskLocalEntry** pp = &r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS];
                 *pp != nullptr;) {
                SysTaskLocalEntry* e = *pp;
                if (e->key == key) {
                    *pp = e->pNext;
                    delete e;
                } else {
                    pp = &e->pNext;
                }
            }
        }
    }
    *pKey = SYSTASK_INVALID_KEY;
    return ERR_OK;
}

RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI64 key, void* pValue)
{
    SysTaskRecord* r = CurrentRecord(true);
    if (r == nullptr)
        return ERR_FAILED;
    std::lock_guard<std::mutex> g(r->localLock);
    SysTaskLocalEntry*& bucket = r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS];
    for (SysTaskLocalEntry* e = bucket; e != nullptr; e = e->pNext) {
        if (e->key == key) {
            e->pValue = pValue;
            return ERR_OK;
        }
    }
    auto* e = new (std::nothrow) SysTaskLocalEntry{key, pValue, bucket};
    if (e == nullptr)
        return ERR_FAILED;
    bucket = e;
    return ERR_OK;
}

// A thread that never stored anything gets no record from a read.
void* SysTaskGetThreadLocalStorage(RTS_UI64 key, RTS_RESULT* pResult)
{
    SysTaskRecord* r = CurrentRecord(false);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(r->localLock);
        for (SysTaskLocalEntry* e = r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS]; e != nullptr;
             e = e->pNext) {
            if (e->key == key)
                return e->pValue; // the result is left as it was: only a miss is reported
        }
    }
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return nullptr;
}

// ---- component frame ----------------------------------------------------------------

namespace {

RTS_RESULT LcCreate(RTS_HANDLE* phTask, const char* pszName, SysTaskFunction* ppfTask, void* pParam,
                    RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler)
{
    if (ppfTask == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(pszName, "IEC-Tasks", *ppfTask, pParam, ulPriority, ulInterval, ulStackSize,
                                  pfHandler, &res);
    if (phTask != nullptr)
        *phTask = h;
    if (h != RTS_INVALID_HANDLE)
        SysTaskResume(h);
    return res;
}

RTS_HANDLE LcCreate2(const char* pszName, SysTaskFunction* ppfTask, void* pParam, RTS_UI32 ulPriority,
                     RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler,
                     RTS_RESULT* pResult)
{
    if (ppfTask == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return SysTaskCreate2(pszName, "IEC-Tasks", *ppfTask, pParam, ulPriority, ulInterval, ulStackSize, pfHandler,
                          pResult);
}

RTS_HANDLE LcGetTaskHandle(RTS_HANDLE hTask) { return hTask; }

} // namespace

namespace {

void CreateEvents()
{
    for (int i = 0; i < kEvCount; ++i) {
        if (S().hEvents[i].load() != RTS_INVALID_HANDLE)
            continue;
        RTS_HANDLE h = EventCreate(kEventIds[i], CMPID_SysTask, nullptr);
        if (h == RTS_INVALID_HANDLE)
            h = EventOpen(kEventIds[i], CMPID_SysTask, nullptr);
        S().hEvents[i].store(h);
    }
}

void DeleteEvents()
{
    for (auto& ev : S().hEvents) {
        RTS_HANDLE h = ev.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
    }
}

// Records of threads the system did not create go; task records stay with
// their tasks (a running task's record is never freed under it).
void ExitList()
{
    SysTaskRecord* foreign = nullptr;
    {
        ListGuard g(S().hListLock);
        if (!S().bListReady)
            return;
        S().bListReady = false;
        for (SysTaskRecord* r = S().pHead; r != nullptr;) {
            SysTaskRecord* next = r->pNext;
            if (r->info.pOSPart == (SysTaskOSPart*)RTS_INVALID_HANDLE && Claim(r)) {
                r->pNext = foreign;
                foreign = r;
            }
            r = next;
        }
        S().generation.fetch_add(1);
    }
    while (foreign != nullptr) {
        SysTaskRecord* next = foreign->pNext;
        ReleaseRecord(foreign);
        foreign = next;
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        CreateEvents();
        break;
    case CH_INIT_SYSTEM2: {
        ListGuard g(S().hListLock);
        if (!S().bListReady) {
            S().bListReady = true;
            SysExceptRegisterInterface(SysTaskGenerateException);
        }
        break;
    }
    case CH_EXIT2:
        DeleteEvents();
        break;
    case CH_EXIT_SYSTEM2:
        SysExceptUnregisterInterface(SysTaskGenerateException);
        ExitList();
        break;
    default:
        break;
    }
    return ERR_OK;
}

void* CreateInstance(CLASSID, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    return nullptr;
}

} // namespace

// Every exported function of the component, once.
#define SYSTASK_EXPORTS(BOTH, LC, OWN, C)                        \
    BOTH(systaskautoreleaseonexit, SysTaskAutoReleaseOnExit)   \
    BOTH(systaskcheckstack, SysTaskCheckStack)                 \
    LC(systaskcreate, LcCreate)                                \
    LC(systaskcreate2, LcCreate2)                              \
    BOTH(systaskdestroy, SysTaskDestroy)                       \
    BOTH(systaskend, SysTaskEnd)                               \
    BOTH(systaskenter, SysTaskEnter)                           \
    BOTH(systaskexit, SysTaskExit)                             \
    BOTH(systaskgenerateexception, SysTaskGenerateException)   \
    BOTH(systaskgetcontext, SysTaskGetContext)                 \
    BOTH(systaskgetcurrent, SysTaskGetCurrent)                 \
    BOTH(systaskgetcurrentoshandle, SysTaskGetCurrentOSHandle) \
    BOTH(systaskgetinfo, SysTaskGetInfo)                       \
    BOTH(systaskgetinterval, SysTaskGetInterval)               \
    BOTH(systaskgetname, SysTaskGetName)                       \
    BOTH(systaskgetoshandle, SysTaskGetOSHandle)               \
    BOTH(systaskgetospriority, SysTaskGetOSPriority)           \
    BOTH(systaskgetpriority, SysTaskGetPriority)               \
    BOTH(systaskjoin, SysTaskJoin)                             \
    BOTH(systaskleave, SysTaskLeave)                           \
    BOTH(systaskresume, SysTaskResume)                         \
    BOTH(systasksetexit, SysTaskSetExit)                       \
    BOTH(systasksetinterval, SysTaskSetInterval)               \
    BOTH(systasksetpriority, SysTaskSetPriority)               \
    BOTH(systasksuspend, SysTaskSuspend)                       \
    BOTH(systaskwaitinterval, SysTaskWaitInterval)             \
    BOTH(systaskwaitsleep, SysTaskWaitSleep)                   \
    BOTH(systaskwaitsleepus, SysTaskWaitSleepUs)               \
    LC(systaskgettaskhandle, LcGetTaskHandle)                  \
    C(SysTaskCreate)                                           \
    C(SysTaskCreate2)                                          \
    C(SysTaskRemoveAutoReleaseOnExit)                          \
    C(SysTaskGetByOSHandle)                                    \
    C(SysTaskGetHandleByOSHandle)                              \
    C(SysTaskGetConfiguredPriority)                            \
    C(SysTaskGetConfiguredPriority2)                           \
    C(SysTaskCreateThreadLocalStorageKey)                      \
    C(SysTaskDeleteThreadLocalStorageKey)                      \
    C(SysTaskSetThreadLocalStorage)                            \
    C(SysTaskGetThreadLocalStorage)                            \
    C(SysTaskLock)                                             \
    C(SysTaskUnlock)                                           \
    C(SysTaskGetFirst)                                         \
    C(SysTaskGetNext)
CMP_EXPORT_TABLES(SysTask, SYSTASK_EXPORTS)

CMP_ENTRY(SysTask, {.pfHook = HookFunction, .pfCreate = CreateInstance})
