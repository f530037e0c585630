// Tasks: the task list, creating, running and stopping tasks (the stop
// protocol), and finding tasks. Priorities and intervals, task-local storage
// and the component frame have files of their own; the thread itself is
// handled by the platform part.
//
// Task records are kept in a private heap-allocated list (newest first).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "runtime/CmpStd/CmpNoThrow.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTask/SysTaskInternal.h"
#include "os/SysTask/SysTaskProgress.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace systask {

constexpr const char* kMemTag = "SysTask";
constexpr RTS_UI32 kExitDefaultMs = 200;

State& S()
{
    static State* s = new State;
    return *s;
}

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

} // namespace systask

using namespace systask;

SysTaskRecord* SysTaskPeekRecord_(RTS_HANDLE hTask) { return Acquire(hTask).get(); }

// ---- the thread's run -------------------------------------------------------------

void SysTaskRunRecord(SysTaskRecord* r, bool bCancelled)
{
    SysTaskOSPart* os = r->info.pOSPart;
    if (!bCancelled) {
        tl_current.pRecord = r;
        tl_current.bForeign = false;
        SysTaskOsApplyPriority(os, r->info.iOSPriority.load());
        // The result is the exit code; nobody reads it. A body that throws
        // ends its task as if it had returned, not the process.
        (void)rts::NoThrow([&] { return r->info.pfTask(&r->info.RunInfo); });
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
    // A task's end is what an owner waiting for its exit looks for.
    rts::progress::Raise();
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
    if (MarkFlag(hTask, SYSTASK_FLAG_ENDED, true) == nullptr)
        return ERR_PARAMETER;
    rts::progress::Raise();
    return ERR_OK;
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
