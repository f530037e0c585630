// The start-up component: reference-counted start and stop of the runtime,
// the idle task, the component loader and the unload step.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpRondel/CmpRondelInternal.h"

namespace {

constexpr RTS_UI32 kDefaultStartWaitMs = 20000;
constexpr RTS_UI32 kDefaultStopWaitMs = 2000;
constexpr RTS_UI32 kIdlePriority = 128;
// Cycle period of the idle task, and the longest a start/stop waits on another
// before it looks again (it is woken when the other ends).
constexpr RTS_UI32 kCycleMs = 10;
constexpr RTS_UI32 kLockRetryMs = 100;
constexpr RTS_SIZE kNameSize = 256;

struct RondelState {
    std::atomic<RTS_UI32> ulLockWord{0}; // bit 0 guards InitComponents and ExitComponents
    // Below: only under the spin bit.
    RTS_I32 iRefCount = 0;
    RTS_HANDLE hIdle = RTS_INVALID_HANDLE;
    RTS_UI32 bFullStart = 1;
    char szSettings[kNameSize] = {0};
    char szSettingsOverride[kNameSize] = {0};
    const CmpStaticEntry* pTable = nullptr;
    bool bUnloadRegistered = false;
    // Written by the hook (idle task or the starting thread), read anywhere.
    std::atomic<RTS_I32> iInitState{RONDEL_STATE_STARTING};
    std::atomic<RTS_I32> iCycleCounter{0};
    // A registration claims its slot with one atomic step, so two at once
    // never take the same slot; a hook calls whatever slots are filled.
    std::atomic<PF_RondelHookCallback> apfCallbacks[2] = {nullptr, nullptr};
    std::atomic<int> nCallbacks{0}; // slots claimed; never goes down
    std::atomic<RTS_UI32> bFullExitOnDelete{0};
    std::atomic<RTS_UI32> ulStartWaitMs{kDefaultStartWaitMs};
    std::atomic<RTS_UI32> ulStopWaitMs{kDefaultStopWaitMs};
    // Wakes the idle task's wait for its exit request, and start-up's wait when
    // the start-up state leaves "starting". Made once, kept for the process.
    std::atomic<RTS_HANDLE> hIdleWake{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hStateChanged{RTS_INVALID_HANDLE};
    // Set when the lock word is freed: wakes one start or stop waiting for it
    // (the others look again after kLockRetryMs or at the next release).
    std::atomic<RTS_HANDLE> hLockFree{RTS_INVALID_HANDLE};
};

RondelState& S()
{
    static RondelState s;
    return s;
}

// The event of the slot, made on first use; invalid when none can be made
// (the waits then fall back to their time-outs).
RTS_HANDLE Event(std::atomic<RTS_HANDLE>& slot)
{
    RTS_HANDLE h = slot.load();
    if (h != RTS_INVALID_HANDLE)
        return h;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE made = SysEventCreate(nullptr, &r);
    if (made == nullptr || made == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    if (!slot.compare_exchange_strong(h, made)) {
        SysEventDelete(made);
        return h;
    }
    return made;
}

void Signal(std::atomic<RTS_HANDLE>& slot)
{
    RTS_HANDLE h = slot.load();
    if (h != RTS_INVALID_HANDLE)
        SysEventSet(h);
}

// Waits up to ulMs on the event, or sleeps when there is none.
void WaitOn(RTS_HANDLE hEvent, RTS_UI32 ulMs)
{
    if (hEvent == RTS_INVALID_HANDLE || SysEventWait(hEvent, ulMs) == ERR_PARAMETER)
        SysTaskWaitSleep(nullptr, ulMs);
}

void SpinLock()
{
    RondelState& s = S();
    // Made before the lock word is tried, so that the holder's unlock sees it.
    RTS_HANDLE hFree = Event(s.hLockFree);
    while (s.ulLockWord.fetch_or(1) & 1)
        WaitOn(hFree, kLockRetryMs);
}

void SpinUnlock()
{
    RondelState& s = S();
    s.ulLockWord.fetch_and(~1u);
    Signal(s.hLockFree);
}

RTS_RESULT IdleTask(SysTaskRunInfo* pInfo)
{
    SysTaskEnter(pInfo->hTask);
    unsigned osId = (unsigned)SysTaskGetOSHandle(pInfo->hTask);
    LogAdd(nullptr, CMPID_CmpRondel, LOG_DEBUG, ERR_FAILED, 0, "Rondel: IdleTask (Id = 0x%X) started", osId);
    RTS_HANDLE hWake = Event(S().hIdleWake);
    while (!pInfo->bExit.load()) {
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        if (!pInfo->bExit.load())
            WaitOn(hWake, kCycleMs);
    }
    LogAdd(nullptr, CMPID_CmpRondel, LOG_DEBUG, ERR_FAILED, 0, "Rondel: IdleTask (Id = 0x%X) terminates", osId);
    SysTaskLeave(pInfo->hTask);
    return SysTaskEnd(pInfo->hTask, ERR_OK);
}

// Waits until the idle task has ended, however long that takes: the exit
// hooks must never run while it may still be inside CMCallHook.
void StopIdleTask(const char* pszCaller)
{
    RondelState& s = S();
    if (s.hIdle == RTS_INVALID_HANDLE)
        return;
    SysTaskSetExit(s.hIdle);
    Signal(s.hIdleWake);
    while (SysTaskJoin(s.hIdle, s.ulStopWaitMs.load()) != ERR_OK)
        LogAdd(nullptr, CMPID_CmpRondel, LOG_ERROR, ERR_FAILED, 0,
               "Rondel: %s(): Exit IdleTask failed, please check the timeout settings", pszCaller);
    SysTaskExit(s.hIdle, s.ulStopWaitMs.load());
    s.hIdle = RTS_INVALID_HANDLE;
}

void ChooseSettingsFile()
{
    RondelState& s = S();
    if (s.szSettings[0] != '\0')
        return;
    if (s.szSettingsOverride[0] != '\0') {
        std::snprintf(s.szSettings, sizeof(s.szSettings), "%s", s.szSettingsOverride);
        return;
    }
    // Beside the library, never in whatever directory the host runs in.
    static const char kFile[] = "/Rondel.ini";
    char dir[kNameSize];
    RTS_SIZE n = 0;
    if (rts::rondel::OwnDirectory(dir, sizeof(dir)) && (n = std::strlen(dir)) + sizeof(kFile) <= kNameSize) {
        std::memcpy(s.szSettings, dir, n);
        std::memcpy(s.szSettings + n, kFile, sizeof(kFile));
    } else {
        std::snprintf(s.szSettings, sizeof(s.szSettings), "%s", kFile + 1);
    }
}

RTS_RESULT RestartSequence()
{
    RTS_UI32 n = 0;
    const CmpHookEntry* rows = CMGetHookEntries(CH_INIT_SYSTEM_TASKS, CH_INIT_FINISHED, &n);
    RTS_RESULT r = CMInitSequence(rows, n);
    if (r == ERR_OK) {
        rows = CMGetHookEntries(CH_INIT_FINISHED, CH_INIT_FINISHED, &n);
        r = CMInitSequence(rows, n);
    }
    return r;
}

void CallCallbacks(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2)
{
    for (auto& slot : S().apfCallbacks) {
        PF_RondelHookCallback pf = slot.load();
        if (pf != nullptr)
            pf(ulHook, p1, p2);
    }
}

RTS_RESULT RondelHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    RondelState& s = S();
    switch (ulHook) {
    case CH_INIT: {
        // Safe mode stays: a failure before CH_INIT must not turn into success.
        RTS_I32 expected = s.iInitState.load();
        if (expected != RONDEL_STATE_SAFEMODE)
            s.iInitState.compare_exchange_strong(expected, RONDEL_STATE_STARTING);
        s.iCycleCounter.store(0);
        break;
    }
    case CH_EXIT_COMM:
        s.iInitState.store(RONDEL_STATE_STARTING);
        s.iCycleCounter.store(0);
        break;
    case CH_INIT2:
    case CH_EXIT2:
        CallCallbacks(ulHook, ulParam1, ulParam2);
        break;
    case CH_COMM_CYCLE:
        if (s.iCycleCounter.load() < 1) {
            s.iCycleCounter.store(1);
            RTS_I32 expected = RONDEL_STATE_STARTING;
            s.iInitState.compare_exchange_strong(expected, RONDEL_STATE_RUNNING);
            Signal(s.hStateChanged);
        }
        break;
    case CH_SAFEMODE:
        s.iInitState.store(RONDEL_STATE_SAFEMODE);
        Signal(s.hStateChanged);
        break;
    default:
        break;
    }
    return ERR_OK;
}

void UnloadStepOnce() { RondelUnloadStep(); }

} // namespace

// ---- start and stop ---------------------------------------------------------------------

RTS_I32 InitComponents(void) { return RondelInitComponents(nullptr); }

RTS_I32 RondelInitComponents(RTS_UI32* pbCounted)
{
    RondelState& s = S();
    if (pbCounted != nullptr)
        *pbCounted = 0;
    SpinLock();
    if (s.iRefCount > 0) {
        ++s.iRefCount;
        if (pbCounted != nullptr)
            *pbCounted = 1;
        SpinUnlock();
        return s.iInitState.load();
    }
    ChooseSettingsFile();
    // Each start begins as "starting"; a safe mode of an earlier failed start is over.
    s.iInitState.store(RONDEL_STATE_STARTING);
    RTS_RESULT result;
    if (s.bFullStart) {
        CMSetComponentLoader(RondelGetComponentEntry);
        result = CMInit2(s.szSettings, s.pTable != nullptr ? s.pTable : RondelStaticTable(), 1);
        s.bFullStart = 0;
        // Registered after the first start, so it runs before the statics that
        // the start brought to life are destroyed.
        if (!s.bUnloadRegistered) {
            s.bUnloadRegistered = true;
            rts::rondel::RegisterUnloadStep(UnloadStepOnce);
        }
    } else {
        result = RestartSequence();
    }
    if (result == ERR_OK) {
        s.hIdle = SysTaskCreate("RondelIdle", IdleTask, nullptr, kIdlePriority, 0, 0, nullptr, &result);
        if (s.hIdle == nullptr)
            s.hIdle = RTS_INVALID_HANDLE;
        if (s.hIdle == RTS_INVALID_HANDLE && result == ERR_OK)
            result = ERR_FAILED;
    }
    if (result == ERR_OK) {
        RTS_HANDLE hChanged = Event(s.hStateChanged);
        // A signal left from an earlier start must not end this wait early.
        if (hChanged != RTS_INVALID_HANDLE)
            SysEventWait(hChanged, 0);
        RTS_UI32 start = SysTimeGetMs();
        SysTaskResume(s.hIdle);
        for (;;) {
            RTS_UI32 waited = SysTimeGetMs() - start;
            if (s.iInitState.load() != RONDEL_STATE_STARTING || waited > s.ulStartWaitMs.load())
                break;
            // Woken by the first cycle (or safe mode); bounded by the start-up time-out.
            WaitOn(hChanged, s.ulStartWaitMs.load() - waited + 1);
        }
        if (s.iInitState.load() == RONDEL_STATE_RUNNING) {
            s.iRefCount = 1;
            if (pbCounted != nullptr)
                *pbCounted = 1;
            SpinUnlock();
            return RONDEL_STATE_RUNNING;
        }
        StopIdleTask("InitComponents");
        result = ERR_FAILED;
    }
    // Failure: the runtime goes down completely; the next start is a full one.
    s.iInitState.store((RTS_I32)result);
    LogAdd(nullptr, CMPID_CmpRondel, LOG_ERROR, result, 0, "ERROR Rondel: CMInit or SysTaskCreate failed!");
    s.bFullStart = 1;
    CMExit();
    // The exit's CH_EXIT_COMM set "starting"; a caller waiting for that to end
    // would wait for ever, so the failure stays visible.
    s.iInitState.store((RTS_I32)result);
    s.szSettings[0] = '\0';
    SpinUnlock();
    return s.iInitState.load();
}

RTS_RESULT ExitComponents(RTS_UI32 bFullExit)
{
    RondelState& s = S();
    SpinLock();
    bool last = false;
    if (s.iRefCount > 0) {
        --s.iRefCount;
        last = s.iRefCount == 0;
    } else if (s.iRefCount == 0) {
        last = true;
    }
    RTS_RESULT result = ERR_OK;
    if (last && s.iInitState.load() == RONDEL_STATE_RUNNING) {
        StopIdleTask("ExitComponents");
        if (bFullExit) {
            s.bFullStart = 1;
            CMExit();
        } else {
            RTS_UI32 n = 0;
            const CmpHookEntry* rows = CMGetHookEntries(CH_EXIT_COMM, CH_EXIT3, &n);
            result = CMExitSequence(rows, n);
        }
        s.szSettings[0] = '\0';
    }
    SpinUnlock();
    return result;
}

RTS_I32 RondelGetInitState(void) { return S().iInitState.load(); }
void RondelSetInitState(RTS_I32 iState)
{
    S().iInitState.store(iState);
    Signal(S().hStateChanged);
}

RTS_RESULT RondelRegisterHookCallback(PF_RondelHookCallback pfCallback)
{
    RondelState& s = S();
    int n = s.nCallbacks.load();
    do {
        if (n >= 2)
            return ERR_FAILED;
    } while (!s.nCallbacks.compare_exchange_weak(n, n + 1));
    s.apfCallbacks[n].store(pfCallback);
    return ERR_OK;
}

void RondelSetFullExitOnDelete(void) { S().bFullExitOnDelete.store(1); }
RTS_UI32 RondelGetFullExitOnDelete(void) { return S().bFullExitOnDelete.load(); }

void RondelUnloadStep(void)
{
    RondelState& s = S();
    SpinLock();
    // Other threads may still run here (handlers never destroyed): the idle
    // task goes first, so no cycle runs into the exit.
    StopIdleTask("ExitComponents");
    if (s.bFullExitOnDelete.load() == 0) {
        s.bFullStart = 1;
        s.iRefCount = 0;
        CMExit();
    }
    SpinUnlock();
}

void RondelSetSettingsFile(const char* pszPath)
{
    std::snprintf(S().szSettingsOverride, kNameSize, "%s", pszPath != nullptr ? pszPath : "");
}

void RondelSetTimeouts(RTS_UI32 ulStartWaitMs, RTS_UI32 ulStopWaitMs)
{
    S().ulStartWaitMs.store(ulStartWaitMs != 0 ? ulStartWaitMs : kDefaultStartWaitMs);
    S().ulStopWaitMs.store(ulStopWaitMs != 0 ? ulStopWaitMs : kDefaultStopWaitMs);
}

void RondelSetStaticTable(const CmpStaticEntry* pTable) { S().pTable = pTable; }

// ---- the component loader -------------------------------------------------------------

RTS_RESULT RondelGetComponentEntry(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                                   PF_CmpEntry* ppfEntry)
{
    if (pszName == nullptr || phModule == nullptr || ppfEntry == nullptr)
        return ERR_PARAMETER;
    if (PF_CmpEntry pf = rts::rondel::BuiltInEntry(pszName); pf != nullptr) {
        *ppfEntry = pf;
        return ERR_OK;
    }
    // A component name is never a path, and a module path must be absolute:
    // both would otherwise be read relative to the current directory.
    if (std::strchr(pszName, '/') != nullptr || std::strchr(pszName, '\\') != nullptr)
        return ERR_FAILED;
    if (pszModulePath != nullptr && pszModulePath[0] != '/')
        return ERR_FAILED;
    return CMLoadModuleEntry(pszName, pszModulePath, phModule, ppfEntry);
}

// ---- the component ----------------------------------------------------------------------

namespace {

// A stand-in that cannot throw: registered by hand, it needs no barrier.
RTS_RESULT SysOutPrintf(const char*, ...) noexcept { return ERR_NOT_IMPLEMENTED; }

// Outside callers that loaded the library without a handler (the demo tool)
// start and stop the runtime through these rows of the exported entry.

// The one name registered beside the tables; its result does not count.
RTS_RESULT RondelExtraExports(const CmpServices* pServices)
{
    if (pServices->pfCMRegisterAPI2 != nullptr)
        pServices->pfCMRegisterAPI2("SysOutPrintf", (RTS_VOID_FCTPTR)SysOutPrintf, 0, 0, 0);
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
#define CMPRONDEL_EXPORTS(BOTH, LC, OWN, C) \
    C(InitComponents)                  \
    C(ExitComponents)                  \
    C(RondelGetInitState)
CMP_EXPORT_TABLES(CmpRondel, CMPRONDEL_EXPORTS)

// Its own class is registered only so that creating an instance of it answers
// null; a host whose registration refuses it still starts the runtime.
CMP_ENTRY(CmpRondel, {
    .pfHook = RondelHook,
    .classes = {CLASSID_CCmpRondel},
    .bClassesOptional = true,
    .pfExtraExports = RondelExtraExports,
})
