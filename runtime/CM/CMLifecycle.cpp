// Start-up, hook dispatch, hook sequences and exit of the component manager.
#include "runtime/CM/CMLifecycle.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "os/SysTask/SysTaskItf.h"
#include "os/SysTask/SysTaskProgress.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CMInternal.h"
#include "runtime/CM/CMLock.h"
#include "runtime/CM/CMSelfTest.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"


namespace {

constexpr const char* kProduct = "Kelvra Control";
constexpr RTS_UI32 kDefaultHookRepeatMs = 10000;
constexpr RTS_UI32 kDefaultPrepareExitMs = 32000;
constexpr RTS_UI32 kDefaultExitPaceMs = 10;
// The manager's events have consecutive ids from EVT_CM_EXIT on, so an event's index in ahEvents
// is its id minus EVT_CM_EXIT. A further event has to keep the ids free of gaps and raise this
// count and the initialiser of ahEvents.
constexpr int kEventCount = 8;
constexpr RTS_I32 kMaxCommCycleInterval = 10000;

// One instance serves every start and exit in the process, so CMInit3 has to reset whatever must
// not carry over. The atomic fields may be read from other threads while the runtime works; the
// plain ones are written by the start-up and exit steps.
struct LifecycleState {
    std::atomic<RTS_UI32> ulLastHook{0};
    std::atomic<RTS_UI32> ulCurrentHook{0};
    std::atomic<RTS_UI32> ulLastCommCycle{0};
    std::atomic<bool> bStartupInProgress{false};
    // Set at the end of CMInitEnd, cleared by CMExit: a second CMInitEnd is refused.
    std::atomic<bool> bInitEnded{false};
    // Its address goes out as the first parameter of CH_INIT. A component that writes a value
    // other than 0 makes CMInit3 return without calling CMInitEnd, which then has to be called
    // separately.
    RTS_UI32 ulDelayInitEnd = 0;
    std::atomic<RTS_UI32> bExitRequested{0};
    std::atomic<RTS_UI32> ulInitErrors{0};
    std::atomic<bool> bSafeMode{false};
    std::atomic<bool> bExtraCycle{false};
    RTS_UI32 ulOptions = 0;
    // With 0, CMIsOperationDisabled answers ERR_NOT_SUPPORTED without asking anyone.
    RTS_I32 iDisablingOperations = 1;
    RTS_I32 iMinimalCommCycleInterval = 250;
    RTS_I32 iCommCycleInterval = 10;
    // Called by CMCallHook ahead of the components. CMInit3 does not clear it, so an observer
    // stays installed over later starts.
    PF_CMHookObserver pfObserver = nullptr;
    void* pObserverUser = nullptr;
    RTS_HANDLE ahEvents[kEventCount] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                        RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                        RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    std::atomic<RTS_UI32> ulHookRepeatMs{kDefaultHookRepeatMs};
    std::atomic<RTS_UI32> ulPrepareExitMs{kDefaultPrepareExitMs};
    std::atomic<RTS_UI32> ulExitPaceMs{kDefaultExitPaceMs};
};

// A local static is built on first use, so the state is ready even for a call made while other
// static objects are still being constructed.
LifecycleState& S()
{
    static LifecycleState s;
    return s;
}

CmpRecord* Rec(void* p) { return static_cast<CmpRecord*>(p); }
const char* NameOf(const CmpRecord* r) { return r->pszName != nullptr ? r->pszName : ""; }

// The start-up hooks, whose failures count as init errors: the block from
// CH_INIT_SYSTEM to CH_INIT_SYSTEM2, and the system tasks' start.
constexpr RTS_UI32 kFirstInitHook = CH_INIT_SYSTEM;
constexpr RTS_UI32 kLastInitHook = CH_INIT_SYSTEM2;
// Notification hooks, which never become the current hook: the block that
// starts with CH_ON_IMPORT (kept for notices up to its last id), and one more.
constexpr RTS_UI32 kFirstNoticeHook = CH_ON_IMPORT;
constexpr RTS_UI32 kLastNoticeHook = 40;
constexpr RTS_UI32 kLateNoticeHook = 290;

bool IsInitHook(RTS_UI32 h) { return (h >= kFirstInitHook && h <= kLastInitHook) || h == CH_INIT_SYSTEM_TASKS; }
// Keeping notices out matters because they are sent in the middle of other steps: the current and
// last hook must go on naming the surrounding phase.
bool IsNotice(RTS_UI32 h) { return (h >= kFirstNoticeHook && h <= kLastNoticeHook) || h == kLateNoticeHook; }

using rts::cm::HasMask;
using rts::cm::ReceivesHook;

// Visits the records in the order of adding until the callback returns false. The callback runs
// without the list lock, so it may send hooks or unload components. The reference is what keeps
// block p valid for the step to its successor, even if the callback had that very record removed.
template <typename F>
void WalkComponents(F&& f)
{
    rts::cm::ListRef ref;
    RTS_HANDLE hPool = ref.Pool();
    if (hPool == RTS_INVALID_HANDLE)
        return;
    for (void* p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(hPool, p, nullptr))
        if (Rec(p)->usState != CMP_STATE_UNLOADED && !f(Rec(p)))
            break;
}

void LogFailure(const CmpRecord* r, RTS_UI32 ulHook)
{
    LogAdd(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, 78, "Error: Component <cmp>%s</cmp> init (%ld) failed", NameOf(r),
           (long)ulHook);
}

// Once per start (the latch is reset by CMInit3).
void EnterSafeMode(RTS_RESULT errorId)
{
    // The exchange lets exactly one caller through. The latch is set before CH_SAFEMODE goes out,
    // so a failure met while that hook is being handled finds it set and does not enter again.
    bool expected = false;
    if (!S().bSafeMode.compare_exchange_strong(expected, true))
        return;
    CMCallHook(CH_SAFEMODE, 0, 0, 0);
    LogAdd(nullptr, CMPID_CM, LOG_ERROR, errorId, 69, "Init components failed. Switch to safe mode!");
}

// Called after a walk has ended, so the remaining components have already seen the failing hook.
// The count covers the whole start: one failure from an earlier start-up hook is enough at the
// next one.
void SafeModeCheck(RTS_UI32 ulHook)
{
    if (IsInitHook(ulHook) && S().ulInitErrors.load() > 0)
        EnterSafeMode(ERR_FAILED);
}

// One component's answer, under the rules of the dispatcher; true ends the walk.
bool Answer(CmpRecord* r, RTS_UI32 ulHook, RTS_RESULT hr, RTS_RESULT& result, bool forward)
{
    if (hr == ERR_OK)
        return false;
    if (hr == ERR_REQUEST_PENDING) {
        result = ERR_REQUEST_PENDING;
        return false;
    }
    // Only a forward walk ends here; a backward walk notes the answer and goes on to the remaining
    // components, whose later answers may replace it.
    if (hr == ERR_HOOK_STOP) {
        result = ERR_HOOK_STOP;
        return forward;
    }
    // Other errors never reach the result. If one component answers ERR_NO_MEMORY to CH_INIT, the
    // count rises by 1 and a line is logged, but CMCallHook still returns ERR_OK; the failure
    // shows through safe mode instead. Outside the start-up hooks such an answer is dropped.
    if (IsInitHook(ulHook)) {
        S().ulInitErrors.fetch_add(1);
        LogFailure(r, ulHook);
    }
    return false;
}

// Does nothing while the event does not exist, that is before CreateEvents and after DeleteEvents,
// so the exit sequence may post at any stage. Callers pass parameter blocks from their own stack
// and read answers from them at once, so handlers must have finished when EventPost2 returns.
void PostEvent(int index, RTS_UI16 usParamId, void* pParam)
{
    RTS_HANDLE h = S().ahEvents[index];
    if (h != RTS_INVALID_HANDLE)
        EventPost2(h, usParamId, 1, pParam);
}

void PostExitPhase(int index)
{
    RTS_UI32 zero[2] = {0, 0};
    PostEvent(index, 1, zero);
}

// Milliseconds from now to a tick (0 when it has passed).
RTS_UI32 MsUntil(RTS_UI32 ulTick) { return SysTimeAgeMs(ulTick, SysTimeGetMs()); }

// Lets listeners of the prepare-exit event keep the exit waiting, bounded.
// It stands in for the idle task meanwhile: cycles keep the configured pace,
// and the listeners are asked again after each cycle and as soon as progress
// elsewhere (a task's end, an event) may have let one go.
void WaitPrepareExit(const rts::progress::Watch& watch)
{
    LifecycleState& s = S();
    EVTPARAM_CmPrepareExit p{0, 0};
    // The mark is taken before the listeners are asked. Progress that happens between their answer
    // and the wait is then already past the mark, and WaitPast does not sleep through it.
    RTS_UI64 mark = watch.Mark();
    PostEvent(EVT_CM_PREPARE_EXIT - EVT_CM_EXIT, 3, &p);
    const RTS_UI32 start = SysTimeGetMs();
    // The configured interval is capped only upwards, so 0 or a negative value can arrive here; it
    // is raised to 1 ms before it becomes unsigned.
    const RTS_UI32 interval = (RTS_UI32)std::max<RTS_I32>(s.iCommCycleInterval, 1);
    RTS_UI32 nextCycle = start;
    // Runs on while a listener has set bBusy in the latest round and the bound is not used up.
    // When nobody objects in the first round there is no wait and no cycle.
    while (p.bBusy != 0) {
        const RTS_UI32 bound = s.ulPrepareExitMs.load();
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 0x20, which is 32 ms.
        const RTS_UI32 elapsed = SysTimeGetMs() - start;
        if (elapsed >= bound)
            break;
        if (MsUntil(nextCycle) == 0) {
            CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
            nextCycle = SysTimeGetMs() + interval;
        }
        // The shortest of three limits wins: with a pace of 10 ms, a cycle due in 3 ms and 500 ms
        // left of the bound, the wait lasts at most 3 ms. The last term cannot wrap below 0,
        // because the check above has already left the loop when elapsed reached the bound.
        watch.WaitPast(mark, std::min({s.ulExitPaceMs.load(), MsUntil(nextCycle), bound - elapsed}));
        mark = watch.Mark();
        // Cleared before each round, so a listener that still needs time has to say so again every
        // time it is asked.
        p.bBusy = 0;
        PostEvent(EVT_CM_PREPARE_EXIT - EVT_CM_EXIT, 3, &p);
    }
    // The last round goes out whether the listeners let go or the time ran out. bFinal tells them
    // that the exit goes on now, and bBusy is not looked at afterwards.
    p.bFinal = 1;
    p.bBusy = 0;
    PostEvent(EVT_CM_PREPARE_EXIT - EVT_CM_EXIT, 3, &p);
}

// Sends an exit hook again while a component answers pending, at most the
// hook bound from the first send. A pending component waits for work on
// another thread (its task's end, a last reply), so the repeat waits for
// progress there, and at most the pace, so an idle wait asks no more often.
void RepeatWhilePending(RTS_UI32 hook, const rts::progress::Watch& watch)
{
    LifecycleState& s = S();
    const RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        // Taken before the hook is sent, so that work finished by another thread during the send
        // ends the wait at once.
        const RTS_UI64 mark = watch.Mark();
        // Each repeat goes to all receiving components, including those that already answered
        // ERR_OK, so an exit hook handler has to bear being called several times.
        if (CMCallHook(hook, 0, 0, 0) != ERR_REQUEST_PENDING)
            return;
        const RTS_UI32 elapsed = SysTimeGetMs() - start;
        // Read anew in every turn, so a change through CMSetExitBounds also reaches a wait in
        // progress. The hook goes out at least once, however small the bound is.
        const RTS_UI32 bound = s.ulHookRepeatMs.load();
        if (elapsed >= bound)
            return;
        watch.WaitPast(mark, std::min(s.ulExitPaceMs.load(), bound - elapsed));
    }
}

// A row that does not answer ERR_OK does not stop the sequence: the later rows are still sent and
// the first such answer is returned. Null rows give ERR_OK.
RTS_RESULT RunInitRows(const CmpHookEntry* pRows, RTS_UI32 ulCount)
{
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 i = 0; pRows != nullptr && i < ulCount; ++i) {
        // Only CH_INIT carries a parameter, the address through which a component can delay the
        // end of the start.
        RTS_UINTPTR p1 = pRows[i].ulHook == CH_INIT ? (RTS_UINTPTR)&S().ulDelayInitEnd : 0;
        RTS_RESULT r = CMCallHook(pRows[i].ulHook, p1, 0, 0);
        if (r != ERR_OK && first == ERR_OK)
            first = r;
    }
    return first;
}

RTS_RESULT RunExitRows(const CmpHookEntry* pRows, RTS_UI32 ulCount)
{
    // Null rows are the request to announce the exit and nothing more: EVT_CM_EXIT is posted and
    // no hook is sent.
    if (pRows == nullptr) {
        PostExitPhase(0);
        return ERR_OK;
    }
    // Armed for the whole sequence: once, and before the first send of any row.
    rts::progress::Watch watch;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        RTS_UI32 hook = pRows[i].ulHook;
        // The event of a phase goes out before its hook, so listeners can react before the
        // components begin to close. CH_EXIT_COMM is the one phase that also waits for them, while
        // communication is still up.
        if (hook == CH_EXIT_COMM) {
            PostExitPhase(EVT_CM_EXIT_COMM - EVT_CM_EXIT);
            WaitPrepareExit(watch);
        } else if (hook == CH_EXIT_TASKS) {
            PostExitPhase(EVT_CM_EXIT_TASKS - EVT_CM_EXIT);
        } else if (hook == CH_EXIT3) {
            PostExitPhase(EVT_CM_EXIT3 - EVT_CM_EXIT);
        } else if (hook == CH_EXIT2) {
            PostExitPhase(EVT_CM_EXIT2 - EVT_CM_EXIT);
        }
        RepeatWhilePending(hook, watch);
    }
    return ERR_OK;
}

void ExitRange(RTS_UI32 first, RTS_UI32 last)
{
    RTS_UI32 n = 0;
    const CmpHookEntry* rows = CMGetHookEntries(first, last, &n);
    RunExitRows(rows, n);
}

RTS_RESULT InitRange(RTS_UI32 first, RTS_UI32 last)
{
    RTS_UI32 n = 0;
    const CmpHookEntry* rows = CMGetHookEntries(first, last, &n);
    return RunInitRows(rows, n);
}

// Compares with case. A component in any other state, such as one whose entry failed, does not
// count as present.
bool InList(const char* name)
{
    bool found = false;
    WalkComponents([&](CmpRecord* r) {
        if (r->pszName != nullptr && std::strcmp(r->pszName, name) == 0 &&
            (r->usState == CMP_STATE_LOADED || r->usState == CMP_STATE_ENTRY_DONE)) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// The setter is the only access to the loader, so it is read by swapping it out and putting it
// back. In between the built-in loader is installed, so this belongs to the start-up thread, where
// all its callers run.
PF_CMComponentLoader CurrentLoader()
{
    PF_CMComponentLoader cur = CMSetComponentLoader(nullptr);
    CMSetComponentLoader(cur);
    return cur;
}

// Without bCopyName the record keeps the caller's pointer, so the text must outlive the record.
// That holds for string literals and for static tables that stay in place; a name in a local
// buffer has to be copied.
RTS_HANDLE AddRecord(const char* name, bool bCopyName, PF_CmpEntry pfEntry, RTS_HANDLE hModule, RTS_UI16 usFlags)
{
    CmpRecord t{};
    t.pszName = name;
    t.bNameNotOwned = bCopyName ? 0 : 1;
    t.hModule = hModule;
    t.pfEntry = pfEntry;
    t.usState = CMP_STATE_LOADED;
    t.usFlags = usFlags;
    return CMAddComponent(&t, nullptr);
}

// Entry functions of every component still in state 2; ERR_FAILED when one failed.
RTS_RESULT CallEntries()
{
    RTS_RESULT result = ERR_OK;
    // Records without an entry function are collected and unloaded after the walk, so that the
    // list is not taken apart by the walk that is reading it.
    std::vector<CmpRecord*> noEntry;
    WalkComponents([&](CmpRecord* r) {
        if (r->usState != CMP_STATE_LOADED)
            return true;
        if (r->pfEntry == nullptr) {
            noEntry.push_back(r);
            return true;
        }
        // Success moves the record to the next state, so a later call of CallEntries handles only
        // records added since. A failed entry leaves the record in the disabled state set by
        // CMCallEntry, where it receives no hooks.
        if (CMCallEntry(r, 0) == ERR_OK) {
            r->usState = CMP_STATE_ENTRY_DONE;
            CMSetClassOwners(r);
        } else {
            result = ERR_FAILED;
        }
        return true;
    });
    for (CmpRecord* r : noEntry)
        CMUnloadComponent(r);
    return result;
}

// Lets the start go on after a failure and still report the earliest cause: ERR_OK, then
// ERR_FAILED, then ERR_NO_MEMORY leaves ERR_FAILED.
void Keep(RTS_RESULT& first, RTS_RESULT r)
{
    if (first == ERR_OK && r != ERR_OK)
        first = r;
}

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A core name is taken from the first row named like it, or like it with
// "Embedded" or "Flash" behind it.
PF_CmpEntry CoreEntry(const CmpStaticEntry* table, const char* core)
{
    for (const CmpStaticEntry* row = table; row != nullptr && row->pszName != nullptr && row->pszName[0] != '\0';
         ++row) {
        if (row->pfEntry == nullptr)
            continue;
        // The name must begin with the core name and end there or with one of the two endings. For
        // the core "CmpLog", "CmpLog" and "CmpLogEmbedded" match, while "CmpLogger" leaves "ger"
        // and is passed over.
        RTS_SIZE n = std::strlen(core);
        if (std::strncmp(row->pszName, core, n) != 0)
            continue;
        const char* rest = row->pszName + n;
        if (*rest == '\0' || std::strcmp(rest, "Embedded") == 0 || std::strcmp(rest, "Flash") == 0)
            return row->pfEntry;
    }
    return nullptr;
}

bool IsSystemRow(const CmpStaticEntry* row)
{
    return row->bSystem != 0 || StartsWith(row->pszName, "Sys") || std::strcmp(row->pszName, "CmpMemGC") == 0;
}

void AddStaticRow(const CmpStaticEntry* row, bool systemPass)
{
    // The core components are listed before the table is gone through, so their rows would
    // otherwise be added a second time.
    if (InList(row->pszName))
        return;
    RTS_UI16 sysBit = IsSystemRow(row) ? CMP_FLAG_SYSTEM : 0;
    if (row->pfEntry != nullptr) {
        AddRecord(row->pszName, false, row->pfEntry, RTS_INVALID_HANDLE,
                  systemPass ? (RTS_UI16)(CMP_FLAG_STATIC | CMP_FLAG_SYSTEM) : (RTS_UI16)CMP_FLAG_STATIC);
        return;
    }
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_CmpEntry pfEntry = nullptr;
    if (CurrentLoader()(row->pszName, nullptr, &hModule, &pfEntry) != ERR_OK)
        return;
    // The module handle decides the kind: a loader may find an entry without loading a module, and
    // such a component counts as static. CMExit picks its unload passes by these flags.
    RTS_UI16 f = hModule != RTS_INVALID_HANDLE ? CMP_FLAG_DYNAMIC : CMP_FLAG_STATIC;
    AddRecord(row->pszName, false, pfEntry, hModule, (RTS_UI16)(f | sysBit));
}

// Configured components: [ComponentManager] Component.<n>. Keys 0 and 1 may be
// missing; a missing key from 2 on ends the list.
void AddConfiguredComponents()
{
    for (int n = 0;; ++n) {
        char key[32];
        std::snprintf(key, sizeof(key), "Component.%d", n);
        char name[32] = {0};
        // Set again in every turn, because the call receives its address and may change it.
        RTS_I32 size = sizeof(name);
        // A value too long for the buffer arrives cut to 31 characters.
        SettgGetStringValue("ComponentManager", key, name, &size, "", 0);
        // With Component.0 missing, Component.1 and Component.2 set and Component.3 missing, two
        // components are loaded and the search ends at 3. Entries behind a gap from 2 on are not
        // read.
        if (name[0] == '\0') {
            if (n >= 2)
                break;
            continue;
        }
        if (InList(name))
            continue;
        // A configured name is a module name, never a path: it would be read
        // relative to whatever directory the host runs in.
        RTS_RESULT lr = ERR_PARAMETER;
        RTS_HANDLE hModule = RTS_INVALID_HANDLE;
        PF_CmpEntry pfEntry = nullptr;
        if (std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr)
            lr = CurrentLoader()(name, nullptr, &hModule, &pfEntry);
        if (lr != ERR_OK) {
            LogAdd(nullptr, CMPID_CM, LOG_ERROR, lr, 12, "*** Error: Component <cmp>%s</cmp> NOT loaded", name);
            continue;
        }
        // The system flag brings the component into the early import pass of CMInit3 and moves its
        // unloading behind the ordinary components.
        RTS_UI16 flags = StartsWith(name, "Sys") ? (RTS_UI16)(CMP_FLAG_DYNAMIC | CMP_FLAG_SYSTEM) : CMP_FLAG_DYNAMIC;
        // The name lives in a buffer of this loop turn, so the record needs its own copy.
        AddRecord(name, true, pfEntry, hModule, flags);
    }
}

RTS_RESULT OpenSettings(const char* pszSettingsFile, RTS_UI32 ulOptions)
{
    // With optional settings a file that cannot be opened is no error: the result of the call is
    // dropped and the start goes on with default values.
    if (ulOptions & CM_OPTION_SETTINGS_OPTIONAL) {
        if (pszSettingsFile != nullptr)
            SettgSetDatabaseName(pszSettingsFile);
        return ERR_OK;
    }
    RTS_RESULT r = ERR_FAILED;
    // The given file is tried first, then "KelvraControl", and "KelvraSP" only when no file was
    // given. Each attempt overwrites r, so the code logged below belongs to the last attempt,
    // while the text names the file that was asked for.
    if (pszSettingsFile != nullptr && (r = SettgSetDatabaseName(pszSettingsFile)) == ERR_OK)
        return ERR_OK;
    if ((r = SettgSetDatabaseName("KelvraControl")) == ERR_OK)
        return ERR_OK;
    if (pszSettingsFile == nullptr && (r = SettgSetDatabaseName("KelvraSP")) == ERR_OK)
        return ERR_OK;
    // A missing file of this name is reported to the caller by its code alone, without an error
    // line in the log.
    if (pszSettingsFile != nullptr && std::strstr(pszSettingsFile, "GWClient.cfg") != nullptr)
        return r;
    LogAdd(nullptr, CMPID_CM, LOG_ERROR, r, 3, "Cannot find configuration <file>%s</file>",
           pszSettingsFile != nullptr ? pszSettingsFile : "KelvraControl");
    return ERR_FAILED;
}

void LogComponentGroups()
{
    // Each pair is a mask and the bits wanted under it. Flags 0x5 match the first row; in the
    // third, 0x5 & 0x5 gives 5 and not 1, so the component is not logged again. Flags 0x1 match
    // only the third row.
    static const RTS_UI16 groups[4][2] = {{0x5, 0x5}, {0x6, 0x6}, {0x5, 0x1}, {0x6, 0x2}};
    for (const auto& g : groups)
        WalkComponents([&](CmpRecord* r) {
            if ((r->usFlags & g[0]) == g[1])
                CMLogComponent(r, LOG_INFO);
            return true;
        });
}

RTS_RESULT CreateEvents()
{
    RTS_RESULT first = ERR_OK;
    for (int i = 0; i < kEventCount; ++i) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = EventCreate(EVT_CM_EXIT + (RTS_UI32)i, CMPID_CM, &r);
        // A null handle is turned into RTS_INVALID_HANDLE, the one value that PostEvent and
        // DeleteEvents test for.
        S().ahEvents[i] = h != nullptr ? h : RTS_INVALID_HANDLE;
        // An event that could not be made counts as a failure even when the call left its result
        // at ERR_OK. The other events are still created.
        Keep(first, S().ahEvents[i] == RTS_INVALID_HANDLE && r == ERR_OK ? ERR_FAILED : r);
    }
    return first;
}

void DeleteEvents()
{
    for (RTS_HANDLE& h : S().ahEvents) {
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
        h = RTS_INVALID_HANDLE;
    }
}

// Components with these ids stay loaded through the ordinary unload passes and go only after
// CH_EXIT_GARBAGEMEMORY, in the last pass of CMExit.
bool IsProtectedId(CMPID id)
{
    switch (id) {
    case 1: case 0x13: case 0x1E: case 0x1F: case 0x101: case 0x108: case 0x10B:
        return true;
    default:
        return false;
    }
}

// One unload pass: repeated from the head until nothing of the pass is left
// that can be unloaded.
template <typename Sel>
void UnloadPass(Sel&& selected)
{
    // Each unload changes the list, so the search starts again at the head instead of going on
    // from a removed record. Only records in the loaded state qualify, which is why CMExit resets
    // the states first.
    for (;;) {
        CmpRecord* victim = nullptr;
        WalkComponents([&](CmpRecord* r) {
            if (r->usState == CMP_STATE_LOADED && selected(r)) {
                victim = r;
                return false;
            }
            return true;
        });
        // A refusal has to end the pass: the same record would be found again in the next turn and
        // the loop would never finish.
        if (victim == nullptr || CMUnloadComponent(victim) != ERR_OK)
            return;
    }
}

void Banner()
{
    static const char kLine[] = "=========================================================================";
    static_assert(sizeof(kLine) == 74, "73 '=' characters");
    char product[64];
    std::snprintf(product, sizeof(product), "%s V3", kProduct);
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", kLine);
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 4, "%s", product);
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 4, "OS=%s, CPU=%s, Arch=%s, Coding=%s", "---", "---", "64Bit", "C");
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 6, "<version>%s</version> <builddate>%s</builddate>", "3.5.18.30",
           "Sep 28 2022");
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", kLine);
}

} // namespace

// ---- hook dispatch --------------------------------------------------------------------

RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse)
{
    LifecycleState& s = S();
    if (rts::cm::ComponentPool() == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    // The time is taken before the components run, so CMCallExtraCommCycleHook measures from the
    // beginning of a cycle and not from its end.
    if (ulHook == CH_COMM_CYCLE)
        s.ulLastCommCycle.store(SysTimeGetMs());
    if (s.pfObserver != nullptr)
        s.pfObserver(ulHook, ulParam1, ulParam2, s.pObserverUser);
    const bool notice = IsNotice(ulHook);
    if (!notice)
        s.ulCurrentHook.store(ulHook);
    RTS_RESULT result = ERR_OK;
    if (!bReverse) {
        WalkComponents([&](CmpRecord* r) {
            if (!ReceivesHook(r, ulHook))
                return true;
            return !Answer(r, ulHook, rts::cm::SendHook(r, ulHook, ulParam1, ulParam2), result, true);
        });
    } else {
        // No caller of this system walks backwards; it may allocate. The
        // reference spans the copy too, so no record in it is released meanwhile.
        rts::cm::ListRef ref;
        std::vector<CmpRecord*> order;
        // The list can only be stepped forward, so the records are collected first and then
        // visited from the back. A component may be unloaded after the copy was made; that is why
        // its state is looked at again before the hook goes out.
        WalkComponents([&](CmpRecord* r) {
            order.push_back(r);
            return true;
        });
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            if ((*it)->usState != CMP_STATE_UNLOADED && ReceivesHook(*it, ulHook))
                Answer(*it, ulHook, rts::cm::SendHook(*it, ulHook, ulParam1, ulParam2), result, false);
    }
    // Notices are sent inside other steps; "last hook" tells the phase.
    if (ulHook != CH_SAFEMODE && !notice)
        s.ulLastHook.store(ulHook);
    // Comes after the last hook has been stored. Safe mode sends CH_SAFEMODE through this same
    // function, and that hook leaves the stored value alone.
    SafeModeCheck(ulHook);
    return result;
}

// Sends to the components selected by flags and differs from CMCallHook in its bookkeeping: the
// observer is not called and neither the current nor the last hook changes.
RTS_RESULT CMCallHook2(RTS_UI16 usMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    if (rts::cm::ComponentPool() == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    WalkComponents([&](CmpRecord* r) {
        if (!HasMask(r, usMask) || !ReceivesHook(r, ulHook))
            return true;
        RTS_RESULT hr = rts::cm::SendHook(r, ulHook, ulParam1, ulParam2);
        // There is no early stop here: ERR_HOOK_STOP counts as a failure like any other error. The
        // last answer other than ERR_OK decides the result, so a failure followed by a pending
        // answer gives ERR_REQUEST_PENDING.
        if (hr == ERR_REQUEST_PENDING) {
            result = ERR_REQUEST_PENDING;
        } else if (hr != ERR_OK) {
            if (IsInitHook(ulHook)) {
                S().ulInitErrors.fetch_add(1);
                LogFailure(r, ulHook);
            }
            result = ERR_FAILED;
        }
        return true;
    });
    SafeModeCheck(ulHook);
    return result;
}

RTS_UI32 CMGetLastHook(void) { return S().ulLastHook.load(); }
RTS_UI32 CMGetCurrentHook(void) { return S().ulCurrentHook.load(); }
RTS_UI32 CMGetLastCommCycle(void) { return S().ulLastCommCycle.load(); }

const CmpHookEntry* CMGetHookEntries(RTS_UI32 ulFirstHook, RTS_UI32 ulLastHook, RTS_UI32* pulCount)
{
    int first = -1;
    for (int i = 0; i < CMP_HOOK_COUNT && first < 0; ++i)
        if (g_CmpHookTable[i].ulHook == ulFirstHook)
            first = i;
    if (first < 0) {
        if (pulCount != nullptr)
            *pulCount = 0;
        return nullptr;
    }
    RTS_UI32 n = 1;
    // The last hook is not part of the range, except when it equals the first. In a table A, B, C,
    // D the call (A, C) gives two rows, (B, B) gives one, and (C, A) gives C and D, because a last
    // hook not found behind the first means up to the end of the table. Adjoining ranges can
    // therefore share a bound without sending a hook twice.
    if (ulLastHook != ulFirstHook) {
        int end = CMP_HOOK_COUNT;
        for (int i = first + 1; i < CMP_HOOK_COUNT; ++i)
            if (g_CmpHookTable[i].ulHook == ulLastHook) {
                end = i;
                break;
            }
        n = (RTS_UI32)(end - first);
    }
    if (pulCount != nullptr)
        *pulCount = n;
    return &g_CmpHookTable[first];
}

RTS_RESULT CMInitSequence(const CmpHookEntry* pRows, RTS_UI32 ulCount) { return RunInitRows(pRows, ulCount); }

RTS_RESULT CMExitSequence(const CmpHookEntry* pRows, RTS_UI32 ulCount) { return RunExitRows(pRows, ulCount); }

const char* CMGetHookName(RTS_UI32 ulHook, RTS_RESULT* pResult)
{
    for (const CmpHookEntry& e : g_CmpHookTable)
        if (e.ulHook == ulHook) {
            RTS_SETRESULT(pResult, ERR_OK);
            return e.pszName;
        }
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return nullptr;
}

// Every bit of the mask must be set. CMInit3 stores only the options it honours, so a task option
// is answered ERR_NOT_SUPPORTED even if the caller passed it; a mask of 0 gives ERR_OK.
RTS_RESULT CMIsOptionSupported(RTS_UI32 ulMask)
{
    return (S().ulOptions & ulMask) == ulMask ? ERR_OK : ERR_NOT_SUPPORTED;
}

RTS_RESULT CMIsOptionSet(void) { return ERR_OK; }
RTS_RESULT CMProfiling(void) { return ERR_OK; }
RTS_RESULT CMReleaseAPI(void) { return ERR_OK; }

RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    LifecycleState& s = S();
    // Meant for a component that works long inside its cycle hook: in any other phase an extra
    // cycle is refused.
    if (s.ulCurrentHook.load() != CH_COMM_CYCLE)
        return ERR_FAILED;
    bool expected = false;
    // The extra cycle reaches the calling component too, and it may ask again from there. The flag
    // refuses that nested request and so bounds the recursion.
    if (!s.bExtraCycle.compare_exchange_strong(expected, true))
        return ERR_FAILED;
    RTS_RESULT r = ERR_OK;
    // With the default of 250, a call 249 ms after the last cycle began sends nothing and still
    // returns ERR_OK; at 250 ms the cycle is sent, and CMCallHook starts the measurement anew.
    if ((RTS_I32)(SysTimeGetMs() - s.ulLastCommCycle.load()) >= s.iMinimalCommCycleInterval)
        r = CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
    s.bExtraCycle.store(false);
    return r;
}

RTS_RESULT CMIsOperationDisabled(RTS_UI32 ulOperation, RTS_UI32 ulArgument, RTS_UI32* pbDisabled)
{
    if (S().iDisablingOperations == 0)
        return ERR_NOT_SUPPORTED;
    EVTPARAM_CmOperationDisabled p{ulOperation, ulArgument, 0, 0};
    PostEvent(EVT_CM_OPERATION_DISABLED - EVT_CM_EXIT, 2, &p);
    // Without an answer from a handler the operation counts as not disabled: the flag is set to 0
    // and ERR_FAILED tells that nobody decided.
    if (p.bAnswered) {
        if (pbDisabled != nullptr)
            *pbDisabled = p.bDisabled;
        return ERR_OK;
    }
    if (pbDisabled != nullptr)
        *pbDisabled = 0;
    return ERR_FAILED;
}

RTS_RESULT CMSetExit(void)
{
    // Only leaves a request that CMGetExit reports; no exit hook is sent from here, so any thread
    // may call it.
    S().bExitRequested.store(1);
    return ERR_OK;
}

RTS_UI32 CMGetExit(void) { return S().bExitRequested.load(); }

namespace {
RTS_RESULT CMShutdown(RTS_UI32) { return CMSetExit(); }
} // namespace
CMP_LOWERCASE(cmshutdown, CMShutdown)
RTS_RESULT CMDebugOut(const char*, ...) { return ERR_NOT_SUPPORTED; }
RTS_RESULT CMDebugOutArg(const char*, void*) { return ERR_NOT_SUPPORTED; }

// A value of 0 restores the default, so there is no way to ask for a wait of no length.
void CMSetExitBounds(RTS_UI32 ulHookRepeatMs, RTS_UI32 ulPrepareExitMs)
{
    S().ulHookRepeatMs.store(ulHookRepeatMs != 0 ? ulHookRepeatMs : kDefaultHookRepeatMs);
    S().ulPrepareExitMs.store(ulPrepareExitMs != 0 ? ulPrepareExitMs : kDefaultPrepareExitMs);
}

void CMSetExitPace(RTS_UI32 ulPaceMs) { S().ulExitPaceMs.store(ulPaceMs != 0 ? ulPaceMs : kDefaultExitPaceMs); }

// ---- start-up -------------------------------------------------------------------------

RTS_RESULT CMInit(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable)
{
    return CMInit2(pszSettingsFile, pStaticTable, 0);
}

RTS_RESULT CMInit2(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_I32 bSettingsOptional)
{
    return CMInit3(pszSettingsFile, pStaticTable, bSettingsOptional ? CM_OPTION_SETTINGS_OPTIONAL : 0);
}

RTS_RESULT CMInit4(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_UI32 ulOptions,
                   PF_CMHookObserver pfObserver, void* pUser)
{
    // Stored before CMInit3 runs, so that the observer sees the first start-up hook too. A null
    // observer leaves an earlier one installed.
    if (pfObserver != nullptr) {
        S().pfObserver = pfObserver;
        S().pObserverUser = pUser;
    }
    return CMInit3(pszSettingsFile, pStaticTable, ulOptions);
}

RTS_RESULT CMInit3(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_UI32 ulOptions)
{
    LifecycleState& s = S();
    // A fresh state. The init-error count and the safe-mode latch are
    // reset too: a start after a failed one must see its own failures.
    s.bStartupInProgress.store(true);
    s.bInitEnded.store(false);
    s.ulDelayInitEnd = 0;
    // The locks stay off until CMHook sees CH_INIT_SYSTEM; up to then only the start-up thread is
    // at work.
    CMLockSetEnabled(0);
    s.bExitRequested.store(0);
    s.ulLastHook.store(0);
    s.ulCurrentHook.store(0);
    s.iDisablingOperations = 1;
    s.ulInitErrors.store(0);
    s.bSafeMode.store(false);
    // Exit events may be posted before CreateEvents has run, for instance after a start that broke
    // off, so the handles have to be recognisable as unset.
    for (RTS_HANDLE& h : s.ahEvents)
        h = RTS_INVALID_HANDLE;
    RTS_RESULT first = CMRegistryCreate();

    // The core components: from the static table, else loaded by name.
    static const char* const kCore[] = {"CM", "CmpMemPool", "CmpLog", "CmpSettings", "SysFile"};
    for (const char* core : kCore) {
        if (InList(core))
            continue;
        PF_CmpEntry pfEntry = CoreEntry(pStaticTable, core);
        RTS_HANDLE hModule = RTS_INVALID_HANDLE;
        // The manager can always supply its own entry, so a static table without a row for it, or
        // no table at all, still gives a listed CM component.
        if (pfEntry == nullptr && std::strcmp(core, "CM") == 0)
            pfEntry = CM__Entry;
        if (pfEntry == nullptr && CurrentLoader()(core, nullptr, &hModule, &pfEntry) != ERR_OK)
            continue;
        AddRecord(core, false, pfEntry, hModule,
                  (RTS_UI16)(hModule != RTS_INVALID_HANDLE ? (CMP_FLAG_DYNAMIC | CMP_FLAG_SYSTEM)
                                                           : (CMP_FLAG_STATIC | CMP_FLAG_SYSTEM)));
    }
    // Their entries, then their imports.
    Keep(first, CallEntries());
    // Imports wait until all entries of the group have run, because the entries supply the
    // callbacks that exports and imports go through. The same order is kept for every later group.
    CMImportFunctions();

    // The system rows of the static table, their entries and imports.
    for (const CmpStaticEntry* row = pStaticTable; row != nullptr && row->pszName != nullptr && row->pszName[0];
         ++row)
        if (IsSystemRow(row))
            AddStaticRow(row, true);
    Keep(first, CallEntries());
    CMImportFunctions();

    // The self test.
    if (CMBasicChecks() == 0) {
        LogAdd(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, 2, "RtsBasicChecks failed. Cannot start the runtime system");
        return ERR_FAILED;
    }

    // The rest of the static table.
    // The task options are not offered: every sequence runs on the caller.
    s.ulOptions = ulOptions & (CM_OPTION_SETTINGS_OPTIONAL | CM_OPTION_NO_INIT_END);
    for (const CmpStaticEntry* row = pStaticTable; row != nullptr && row->pszName != nullptr && row->pszName[0];
         ++row)
        if (!IsSystemRow(row))
            AddStaticRow(row, false);
    Keep(first, CallEntries());

    // CH_INIT_SYSTEM, then the settings and the manager's own keys.
    Keep(first, CMCallHook(CH_INIT_SYSTEM, 0, 0, 0));
    // Must come after the entries and imports of the settings component and before the first key
    // is read below.
    Keep(first, OpenSettings(pszSettingsFile, ulOptions));
    SettgGetIntValue("ComponentManager", "DisablingOperations", &s.iDisablingOperations, 1, 0);
    CMReadSettings();
    SettgGetIntValue("ComponentManager", "MinimalCommCycleHookInterval", &s.iMinimalCommCycleInterval, 250, 0);

    // The configured components: their entries, the system components'
    // imports, CH_INIT_SYSTEM for the loaded ones, then CH_INIT_SYSTEM2.
    AddConfiguredComponents();
    Keep(first, CallEntries());
    CMImportFunctionsMasked(CMP_FLAG_SYSTEM);
    // The configured components were not listed when CH_INIT_SYSTEM went out above, so it is sent
    // again by flag. The import pass just before gives the system components among them their
    // functions first.
    Keep(first, CMCallHook2(CMP_FLAG_DYNAMIC, CH_INIT_SYSTEM, 0, 0));
    Keep(first, CMCallHook(CH_INIT_SYSTEM2, 0, 0, 0));

    // The component groups are logged; every import is resolved, and a
    // failure enters safe mode.
    LogComponentGroups();
    RTS_RESULT importResult = CMImportFunctions();
    if (importResult != ERR_OK)
        EnterSafeMode(importResult);

    // CH_INIT, the manager's events, and the end of the start unless it is
    // delayed or not wanted.
    InitRange(CH_INIT, CH_INIT);
    Keep(first, CreateEvents());
    // The delay value is read only after CH_INIT has gone to all components, since any of them may
    // have set it.
    if (s.ulDelayInitEnd == 0 && !(ulOptions & CM_OPTION_NO_INIT_END))
        Keep(first, CMInitEnd());
    // An import failure outranks an earlier error in the returned value.
    return importResult != ERR_OK ? importResult : first;
}

RTS_RESULT CMInitEnd(void)
{
    LifecycleState& s = S();
    // Refused after a completed start and also when there is no component list, so the call has an
    // effect only between a CMInit call and CMExit.
    if (s.bInitEnded.load() || rts::cm::ComponentPool() == RTS_INVALID_HANDLE)
        return ERR_DUPLICATE;
    s.bStartupInProgress.store(true);
    // The locks must exist before the hooks below let system tasks start; from then on other
    // threads may walk and change the lists.
    CMRegistryCreateLocks();
    InitRange(CH_POST_INIT, CH_INIT_SYSTEM_TASKS);
    Banner();
    // Starts with the hook at which the range above stopped and ends before CH_COMM_CYCLE, so no
    // cycle is sent while the components are not yet running.
    InitRange(CH_INIT_SYSTEM_TASKS, CH_COMM_CYCLE);
    // Only this step opens the components to CH_COMM_CYCLE. Those whose entry failed are in
    // another state and stay out.
    WalkComponents([](CmpRecord* r) {
        if (r->usState == CMP_STATE_ENTRY_DONE)
            r->usState = CMP_STATE_RUNNING;
        return true;
    });
    RTS_I32 interval = 10;
    SettgGetIntValue("CM", "CommCycleInterval", &interval, 10, 0);
    s.iCommCycleInterval = interval > kMaxCommCycleInterval ? kMaxCommCycleInterval : interval;
    // Gives CMCallExtraCommCycleHook a starting point before the first real cycle.
    s.ulLastCommCycle.store(SysTimeGetMs());
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 34, "%s ready", kProduct);
    s.bInitEnded.store(true);
    s.bStartupInProgress.store(false);
    return ERR_OK;
}

// ---- exit ---------------------------------------------------------------------------------

RTS_RESULT CMExit(void)
{
    LifecycleState& s = S();
    // Nothing started, or already exited: the events and records are gone.
    if (rts::cm::ComponentPool() == RTS_INVALID_HANDLE)
        return ERR_OK;
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 35, "%s shutdown...", kProduct);
    // One watch for every sequence below: the ones inside it cost nothing.
    rts::progress::Watch watch;
    RunExitRows(nullptr, 0);
    const bool started = s.bInitEnded.load();
    // CMInitEnd creates the registry locks and starts the tasks, so a start that never got that
    // far has neither communication phases to close nor locks to delete.
    if (started) {
        ExitRange(CH_EXIT_COMM, CH_EXIT3);
        CMRegistryDeleteLocks();
    }
    ExitRange(CH_EXIT3, CH_EXIT);
    // From here on PostEvent finds no handles, so the remaining sequences send hooks without
    // events.
    DeleteEvents();
    ExitRange(CH_EXIT, CH_EXIT);
    LogAdd(nullptr, CMPID_CM, LOG_INFO, ERR_OK, 36, "%s shutdown done", kProduct);
    ExitRange(CH_EXIT_SYSTEM2, CH_EXIT_GARBAGEMEMORY);
    // Brings disabled components back to the loaded state as well, since the unload passes accept
    // no other. Loaded components still receive hooks, so those left over can be sent
    // CH_EXIT_GARBAGEMEMORY below.
    WalkComponents([](CmpRecord* r) {
        if (r->usState == CMP_STATE_DISABLED || r->usState == CMP_STATE_ENTRY_DONE || r->usState == CMP_STATE_RUNNING)
            r->usState = CMP_STATE_LOADED;
        return true;
    });
    // The order runs from the dependent to the depended on: dynamic components without the system
    // flag, then static ones without it, then the system components. Those with protected ids are
    // left for the end.
    UnloadPass([](CmpRecord* r) {
        return (r->usFlags & 0x6) == CMP_FLAG_DYNAMIC && !IsProtectedId(r->ulId);
    });
    UnloadPass([](CmpRecord* r) { return (r->usFlags & 0x5) == CMP_FLAG_STATIC && !IsProtectedId(r->ulId); });
    UnloadPass([](CmpRecord* r) { return (r->usFlags & CMP_FLAG_SYSTEM) && !IsProtectedId(r->ulId); });
    ExitRange(CH_EXIT_GARBAGEMEMORY, CH_EXIT_GARBAGEMEMORY);
    UnloadPass([](CmpRecord* r) { return IsProtectedId(r->ulId); });
    // The pools go last: records of the last unload pass may sit in extensions.
    CMRegistryDelete();
    // Allows a complete new start. A second CMExit without one finds no component pool and returns
    // ERR_OK at the top.
    s.bInitEnded.store(false);
    s.bStartupInProgress.store(false);
    return ERR_OK;
}
