// CRondel: the update tasks of the cyclic variable lists, their parking, and
// the change detection that turns each read into the list's changed values.
//
// One task per list reads it under the online-access lock, replaces the
// values and runs the callbacks under the list lock, and waits for its next
// cycle. A list's task is never waited for where the list is deleted: it is
// asked to stop and parked with a deadline, and collected later (by the next
// define once the deadline has passed, and by DisconnectPlc after it has left
// the online-access lock). A task that has not ended when it is collected is
// detached, never killed: it keeps its list reference and ends on its own.
#include "handler/CRondel/CRondelCycUpdate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts {

bool CycRecordChanged(const RTS_UI8* pCurrent, const RTS_UI8* pPrevious, RTS_UI32 ulPrevBytes, RTS_UI32 ulSize)
{
    if (pPrevious == nullptr || ulPrevBytes < CYCVARLIST_RECORD_MIN)
        return true;
    if (pCurrent[CYCVARLIST_STATE_OFFSET] != pPrevious[CYCVARLIST_STATE_OFFSET])
        return true;
    if (pCurrent[CYCVARLIST_STATE_OFFSET] == 0)
        return false;
    RTS_UI32 n = CycValueCompareBytes(ulSize);
    if (n > ulPrevBytes - CYCVARLIST_VALUE_OFFSET)
        n = ulPrevBytes - CYCVARLIST_VALUE_OFFSET;
    return std::memcmp(pCurrent + CYCVARLIST_VALUE_OFFSET, pPrevious + CYCVARLIST_VALUE_OFFSET, n) != 0;
}

namespace {

bool SymbolChanged(const CycChangeArrays& a, RTS_UI32 i)
{
    if (a.ppPrevious == nullptr || a.pulSizes == nullptr)
        return true;
    const RTS_UI32 size = a.pulSizes[i];
    const RTS_UI32 held = a.pulPrevBytes != nullptr ? a.pulPrevBytes[i] : CycValueRecordBytes(size);
    return CycRecordChanged(a.ppCurrent[i], a.ppPrevious[i], held, size);
}

} // namespace

RTS_UI32 CycCollectChanges(const CycChangeArrays& a)
{
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < a.ulCount; ++i) {
        if (a.ppCurrent[i] == nullptr || !SymbolChanged(a, i))
            continue;
        a.ppChanged[n] = a.ppCurrent[i];
        a.pulChangedIndices[n] = i;
        ++n;
    }
    return n;
}

RTS_UI32 CycCollectChangesFromIndex(const CycChangeArrays& a, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    if (ulCount > a.ulCount || (ulCount > 0 && pulIndices == nullptr))
        return 0;
    RTS_UI32 n = 0;
    for (RTS_UI32 k = 0; k < ulCount; ++k) {
        const RTS_UI32 i = pulIndices[k];
        // The transport's index list is checked like any other count it gives.
        if (i >= a.ulCount || a.ppCurrent[i] == nullptr || !SymbolChanged(a, i))
            continue;
        a.ppChanged[n] = a.ppCurrent[i];
        a.pulChangedIndices[n] = i;
        ++n;
    }
    return n;
}

bool CycSaveRecords(const CycChangeArrays& a)
{
    bool ok = true;
    for (RTS_UI32 i = 0; i < a.ulCount; ++i) {
        const RTS_UI8* cur = a.ppCurrent[i];
        if (cur == nullptr)
            continue;
        const RTS_UI32 len = CycValueRecordBytes(a.pulSizes[i]);
        const RTS_UI32 held = a.pulPrevBytes != nullptr ? a.pulPrevBytes[i] : (a.ppPrevious[i] != nullptr ? len : 0);
        if (a.ppPrevious[i] != nullptr && held < len) {
            PlcMemFree(a.ppPrevious[i]);
            a.ppPrevious[i] = nullptr;
        }
        if (a.ppPrevious[i] == nullptr) {
            a.ppPrevious[i] = static_cast<RTS_UI8*>(PlcMemAlloc(len));
            if (a.pulPrevBytes != nullptr)
                a.pulPrevBytes[i] = a.ppPrevious[i] != nullptr ? len : 0;
            if (a.ppPrevious[i] == nullptr) {
                ok = false;
                continue;
            }
        }
        std::memcpy(a.ppPrevious[i], cur, len);
    }
    return ok;
}

} // namespace rts

namespace {

constexpr RTS_UI32 kUpdatePriority = 128;
constexpr RTS_UI32 kTaskNameSize = 256;
constexpr RTS_UI32 kCycleStepMs = 100;
// How often a wait on an event that no stop sets looks at the task's exit request.
constexpr RTS_UI32 kEventPollMs = 50;
// How often a task looks at its list's caller's event.
constexpr RTS_UI32 kCallerPollMs = 10;
constexpr RTS_UI32 kParkedGrowth = 10;
// The least a collected task that has not ended yet is waited for: it was asked
// to stop when it was parked, and its waits look at that within this time.
constexpr RTS_UI32 kCollectGraceMs = 200;

rts::CycChangeArrays ArraysOf(CycVarList* p)
{
    rts::CycChangeArrays a;
    a.ppCurrent = p->m_ppValues;
    a.ulCount = p->m_ulCount;
    a.ppPrevious = p->m_ppPrevValues;
    a.pulPrevBytes = p->m_pulPrevBytes;
    a.pulSizes = p->m_pulSizes;
    a.ppChanged = p->m_ppChangedValues;
    a.pulChangedIndices = p->m_pulChangedIndices;
    return a;
}

// Waits until hEvent is set or ulMs have passed since start on the millisecond clock, in
// slices that look at the calling task's exit request: true when the event came.
bool WaitEventBounded(RTS_HANDLE hEvent, RTS_UI32 start, RTS_UI32 ulMs, const std::atomic<bool>& exit)
{
    for (;;) {
        if (exit.load())
            return false;
        const RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), start);
        if (age >= ulMs)
            return false;
        const RTS_UI32 left = ulMs - age;
        if (SysEventWait(hEvent, left < kEventPollMs ? left : kEventPollMs) == ERR_OK)
            return true;
    }
}

// Waits until the list's caller's event is set or ulMs have passed since
// start. The caller's event is the caller's: it may go as soon as the list is
// deleted or its event replaced, which both happen under the list lock after
// the task was asked to stop. So the event is only looked at (never waited
// on) under the list lock, after checking that the task may still run and the
// list still has that event; between looks the task sleeps on its own wake-up.
void WaitCallerEvent(CycVarList* pList, RTS_HANDLE hCaller, RTS_UI32 start, RTS_UI32 ulMs,
                     rts::RondelTaskShared& task)
{
    for (;;) {
        bool set = false;
        if (!pList->Lock())
            return;
        const bool mine = !task.exit.load() && pList->m_bTaskRun.load() != 0 && pList->m_hCallerEvent == hCaller;
        if (mine)
            set = SysEventWait(hCaller, 0) == ERR_OK;
        pList->Unlock();
        if (!mine || set)
            return;
        const RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), start);
        if (age >= ulMs)
            return;
        const RTS_UI32 left = ulMs - age;
        if (rts::RondelTask::Sleep(left < kCallerPollMs ? left : kCallerPollMs))
            return;
    }
}

} // namespace

// ---- change detection --------------------------------------------------------------------------

RTS_I32 CRondel::CallUpdateCallback(CycVarList* pList)
{
    if (pList == nullptr || !pList->HasStatus(CYCVARLIST_STATUS_VALID) || pList->m_pUpdateCallback == nullptr)
        return 0;
    RondelCallbackEvent ev{RONDEL_EVENT_LIST_UPDATED, reinterpret_cast<RTS_UINTPTR>(pList)};
    pList->m_pUpdateCallback->Notify(this, &ev);
    return 1;
}

RTS_I32 CRondel::CycSaveValues(CycVarList* pList)
{
    if (pList == nullptr || pList->m_hVarList == nullptr || pList->m_pDataChangeCallback == nullptr ||
        pList->m_ppValues == nullptr || pList->m_ppPrevValues == nullptr || pList->m_pulSizes == nullptr)
        return 1;
    if (!rts::CycSaveRecords(ArraysOf(pList)))
        Log(RONDEL_LOG_ERROR, 0, "CRondel: CycSaveValues(pCycVarList=0x%p): no memory for a previous value",
            (void*)pList);
    return 1;
}

namespace {

// Hands the changes to the data-change callback; the copies are saved unless it did not take them.
RTS_I32 ReportChanges(CRondel* pRondel, CycVarList* pList, RTS_UI32 ulChanged)
{
    pList->m_ulChangedCount = ulChanged;
    if (ulChanged == 0)
        return 0;
    RondelCallbackEvent ev{RONDEL_EVENT_LIST_CHANGED, reinterpret_cast<RTS_UINTPTR>(pList)};
    if (pList->m_pDataChangeCallback->Notify(pRondel, &ev) != RONDEL_CHANGES_NOT_TAKEN)
        pRondel->CycSaveValues(pList);
    return 1;
}

bool CanReport(CycVarList* p)
{
    return p != nullptr && p->m_hVarList != nullptr && p->m_pDataChangeCallback != nullptr &&
           p->m_ppValues != nullptr && p->m_ppChangedValues != nullptr && p->m_pulChangedIndices != nullptr;
}

} // namespace

RTS_I32 CRondel::CycBuildChangedList(CycVarList* pList)
{
    if (!CanReport(pList) || pList->m_ppPrevValues == nullptr)
        return 0;
    pList->m_ulChangedCount = 0;
    return ReportChanges(this, pList, rts::CycCollectChanges(ArraysOf(pList)));
}

RTS_I32 CRondel::CycBuildChangedListFromIndex(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    if (!CanReport(pList) || ulCount > pList->m_ulCount)
        return 0;
    pList->m_ulChangedCount = 0;
    return ReportChanges(this, pList, rts::CycCollectChangesFromIndex(ArraysOf(pList), pulIndices, ulCount));
}

// ---- creating, stopping and parking the tasks ------------------------------------------------------

RTS_I32 CRondel::CreateUpdateThread(CycVarList* pList)
{
    if (pList == nullptr)
        return RESULT_FAILED;
    // The task's own reference; a record no table owns gets no task.
    CycVarListRef ref = pList->weak_from_this().lock();
    if (ref == nullptr)
        return RESULT_FAILED;
    char name[kTaskNameSize];
    std::snprintf(name, sizeof(name), "%s_UpdateThread%p",
                  m_pPlcConfig != nullptr && m_pPlcConfig->pszName != nullptr ? m_pPlcConfig->pszName : "",
                  (void*)pList);
    rts::RtsLockGuard g(m_updateTaskLock);
    if (pList->m_pUpdateTask != nullptr)
        return RESULT_OK; // its task runs on
    auto task = std::make_unique<rts::RondelTask>();
    pList->m_bTaskRun.store(1);
    // The body drops the reference when it ends, not when the frame lets the closure go.
    const RTS_RESULT r =
        task->Start(name, kUpdatePriority, PLCCOM_LOG_CMPID, [this, ref](rts::RondelTaskShared& t) mutable {
            CycVarListRef mine = std::move(ref);
            UpdateBody(t, mine.get());
        });
    if (r != ERR_OK) {
        pList->m_bTaskRun.store(0);
        Log(RONDEL_LOG_ERROR, 0, "UpdateThread %d could not be created. Result = %d", 0, (int)r);
        return RESULT_FAILED;
    }
    Log(RONDEL_LOG_TASK, 0, "CRondel: UpdateThread (Id = 0x%X) created", (unsigned)(RTS_UINTPTR)task->Handle());
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "UpdateThread started for pCycVarList=0x%p", (void*)pList);
    pList->m_pUpdateTask = std::move(task);
    return RESULT_OK;
}

RTS_UI32 CRondel::UpdateTaskParkTimeout(CycVarList* pList)
{
    const RTS_UI64 twice = 2ull * pList->m_ulUpdateRate.load();
    const RTS_UI64 exchange = m_pplccom != nullptr ? (RTS_UI64)m_pplccom->GetNumTries() * m_pplccom->GetTimeout() : 0;
    const RTS_UI64 t = twice > exchange ? twice : exchange;
    return t >= 0xFFFFFFFEull ? 0xFFFFFFFEu : (RTS_UI32)t;
}

void CRondel::ParkUpdateTask(std::unique_ptr<rts::RondelTask> task, RTS_UI32 ulTimeoutMs)
{
    rts::RtsLockGuard g(m_updateTaskLock);
    if (m_parkedUpdateTasks.size() == m_parkedUpdateTasks.capacity())
        m_parkedUpdateTasks.reserve(m_parkedUpdateTasks.size() + kParkedGrowth);
    m_parkedUpdateTasks.push_back(ParkedUpdateTask{std::move(task), SysTimeGetMs(), ulTimeoutMs});
}

RTS_I32 CRondel::ExitUpdateThread(CycVarList* pList)
{
    if (pList == nullptr)
        return RESULT_FAILED;
    std::unique_ptr<rts::RondelTask> task;
    {
        rts::RtsLockGuard g(m_updateTaskLock);
        if (pList->m_pUpdateTask == nullptr)
            return RESULT_OK;
        pList->m_bTaskRun.store(0);
        task = std::move(pList->m_pUpdateTask);
    }
    Log(RONDEL_LOG_TASK, 0, "CRondel: UpdateThread (Id = 0x%X) set exit", (unsigned)(RTS_UINTPTR)task->Handle());
    task->RequestExit();
    ParkUpdateTask(std::move(task), UpdateTaskParkTimeout(pList));
    return RESULT_OK;
}

RTS_I32 CRondel::ExitAllUpdateThreads(RTS_I32 bWait)
{
    RTS_UI64 self = 0;
    SysTaskGetCurrentOSHandle(&self);
    std::vector<ParkedUpdateTask> collect;
    {
        rts::RtsLockGuard g(m_updateTaskLock);
        const RTS_UI32 now = SysTimeGetMs();
        std::vector<ParkedUpdateTask> keep;
        size_t i = 0;
        for (; i < m_parkedUpdateTasks.size(); ++i) {
            ParkedUpdateTask& p = m_parkedUpdateTasks[i];
            // A task never waits for itself (a callback on it that deletes or disconnects).
            if (p.task->OsId() != 0 && p.task->OsId() == self) {
                keep.push_back(std::move(p));
                continue;
            }
            if (bWait == 0 && SysTimeAgeMs(now, p.ulParkedMs) < p.ulTimeoutMs)
                break; // the oldest still within its time-out: the younger ones are too
            collect.push_back(std::move(p));
        }
        for (; i < m_parkedUpdateTasks.size(); ++i)
            keep.push_back(std::move(m_parkedUpdateTasks[i]));
        if (bWait != 0 && keep.empty())
            std::vector<ParkedUpdateTask>().swap(m_parkedUpdateTasks);
        else
            m_parkedUpdateTasks = std::move(keep);
    }
    // Waited for outside the lock: a task on its way out may park itself.
    RTS_I32 killed = 0;
    for (ParkedUpdateTask& p : collect) {
        RTS_UI32 rest = 0;
        if (bWait != 0) {
            const RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), p.ulParkedMs);
            rest = age < p.ulTimeoutMs ? p.ulTimeoutMs - age : 0;
        }
        if (rest < kCollectGraceMs)
            rest = kCollectGraceMs;
        const unsigned id = (unsigned)(RTS_UINTPTR)p.task->Handle();
        std::shared_ptr<rts::RondelTaskShared> detached;
        if (p.task->Stop(rest, &detached) == ERR_OK)
            continue;
        // Not killed: left to end on its own, holding what it still uses.
        killed = 1;
        KeepDetached(std::move(detached));
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel::ExitAllUpdateThreads(%d): Exit UpdateThread failed, please check the timeout settings",
            (int)bWait);
        Log(RONDEL_LOG_TASK, 0, "CRondel: UpdateThread (Id = 0x%X) detached", id);
    }
    return killed;
}

// ---- the task --------------------------------------------------------------------------------------

void CRondel::UpdateBody(rts::RondelTaskShared& task, CycVarList* pList)
{
    const unsigned id = (unsigned)task.osId.load();
    // The event the transport sets when a read it did not finish at once is
    // done; the task's own, so that no change of the list can free it under it.
    RTS_HANDLE hUpdate = SysEventCreate(nullptr, nullptr);
    Log(RONDEL_LOG_TASK, 0, "CRondel: UpdateThread (Id = 0x%X) started", id);
    UpdateTaskState st;
    st.hUpdateEvent = hUpdate;
    while (!task.exit.load() && pList->m_bTaskRun.load() != 0 && pList->HasStatus(CYCVARLIST_STATUS_VALID)) {
        const RTS_UI32 start = SysTimeGetMs();
        if (GetState() == STATE_RUNNING && pList->HasStatus(CYCVARLIST_STATUS_ENABLED)) {
            if (!UpdatePass(task, pList, st, start))
                break;
        }
        if (task.exit.load())
            break;
        if (pList->m_bTaskRun.load() == 0)
            break;
        RTS_HANDLE hCaller = RTS_INVALID_HANDLE;
        if (pList->Lock()) {
            hCaller = pList->m_hCallerEvent;
            pList->Unlock();
        }
        RTS_UI32 rate = pList->m_ulUpdateRate.load();
        if (hCaller == RTS_INVALID_HANDLE) {
            // A rate set meanwhile counts from this pass's start.
            WaitLiveCycle(pList->m_ulUpdateRate, nullptr, start, kCycleStepMs);
        } else {
            // At most 5 x the rate from the pass's start, as the cycle counts.
            const RTS_UI64 most = 5ull * rate;
            WaitCallerEvent(pList, hCaller, start, most >= 0xFFFFFFFFull ? 0xFFFFFFFEu : (RTS_UI32)most, task);
        }
    }
    // A task that ends by itself leaves its list: the handler keeps the task
    // object until it is collected, never the list (whose last reference this
    // task may hold).
    std::unique_ptr<rts::RondelTask> own;
    {
        rts::RtsLockGuard g(m_updateTaskLock);
        if (pList->m_pUpdateTask != nullptr && pList->m_pUpdateTask->OsId() == task.osId.load()) {
            own = std::move(pList->m_pUpdateTask);
            pList->m_bTaskRun.store(0);
        }
    }
    // Its deadline needs no transport (which a disconnect may be releasing): it has all but ended.
    if (own != nullptr)
        ParkUpdateTask(std::move(own), (RTS_UI32)std::min<RTS_UI64>(2ull * pList->m_ulUpdateRate.load(), 0xFFFFFFFEull));
    if (hUpdate != RTS_INVALID_HANDLE)
        SysEventDelete(hUpdate);
    Log(RONDEL_LOG_TASK, 0, "CRondel: UpdateThread (Id = 0x%X) terminates", id);
}

bool CRondel::UpdatePass(rts::RondelTaskShared& task, CycVarList* pList, UpdateTaskState& st, RTS_UI32 ulStartMs)
{
    const unsigned id = (unsigned)task.osId.load();
    // A stop request ends this wait (the lock is taken in slices that look at it).
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return false;
    if (task.exit.load() || pList->m_hVarList == nullptr || !pList->HasStatus(CYCVARLIST_STATUS_VALID)) {
        LeaveOnlineAccess();
        return false;
    }
    if (!pList->Lock()) {
        LeaveOnlineAccess();
        return true;
    }
    pList->Unlock();
    CPLCComBase* t = m_pplccom;
    const RTS_UI32 online = SysTimeGetMs();
    RTS_I32 done = 1;
    RTS_I32 r = t != nullptr ? t->SendVarList(pList->m_hVarList, st.hUpdateEvent, pList->m_hsemList, &done,
                                              st.bChangedOnly, pList->m_piWrittenMarks)
                             : PLCCOM_FAILED;
    // From now on the transport asks only for what changed, where the device offers it.
    if (m_bCheckDataChangeOnPlc != 0)
        st.bChangedOnly = 1;
    r = HandleCommError(r);
    if (pList->m_hVarList == nullptr || task.exit.load() || (r != 0 && r != PLCCOM_CONSISTENCY_TIMEOUT)) {
        LeaveOnlineAccess();
        return EndOnFailedRead(pList, r);
    }
    if (done == 0 && !WaitEventBounded(st.hUpdateEvent, SysTimeGetMs(), GetTimeout(), task.exit)) {
        LeaveOnlineAccess();
        if (!task.exit.load())
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel: UpdateThread (Id = 0x%X): the read of pCycVarList=0x%p was not done within %lu ms, the "
                "list gets no more updates until it is defined again",
                id, (void*)pList, (unsigned long)GetTimeout());
        return false;
    }
    if (pList->m_bTaskRun.load() == 0) {
        LeaveOnlineAccess();
        return false;
    }
    if (pList->Lock()) {
        const RTS_I32 rr = ReadValuesLocked(pList);
        if (rr != 0) {
            pList->Unlock();
            LeaveOnlineAccess();
            return EndOnFailedRead(pList, rr);
        }
        CallUpdateCallback(pList);
        pList->Unlock();
    }
    LeaveOnlineAccess();
    const RTS_UI32 now = SysTimeGetMs();
    const RTS_UI32 duration = SysTimeAgeMs(now, ulStartMs);
    Log(RONDEL_LOG_DURATION, 0, "CRondel: UpdateThread (Id = 0x%X): Update duration: %ld ms, online-duration: %ld ms",
        id, (long)duration, (long)SysTimeAgeMs(now, online));
    const RTS_UI32 rate = pList->m_ulUpdateRate.load();
    pList->m_iOperatingRate.store(rate == 0 || rate == 0xFFFFFFFFu ? -1
                                                                   : (RTS_I32)(((RTS_UI64)duration * 100u) / rate));
    return true;
}

RTS_I32 CRondel::ReadValuesLocked(CycVarList* pList)
{
    CPLCComBase* t = m_pplccom;
    if (t == nullptr)
        return PLCCOM_FAILED;
    RTS_UI8** values = nullptr;
    RTS_UI32 count = 0;
    if (m_bCheckDataChangeOnPlc != 0) {
        RTS_UI32* changed = nullptr;
        RTS_UI32 changedCount = 0;
        RTS_I32 r = t->GetChangedValues(pList->m_hVarList, pList->m_piWrittenMarks, &values, &count, &changed,
                                        &changedCount);
        // The marks went to the transport with this read.
        if (pList->m_piWrittenMarks != nullptr)
            std::memset(pList->m_piWrittenMarks, 0, sizeof(RTS_I32) * pList->m_ulCount);
        if (r != PLCCOM_NOT_SUPPORTED) {
            r = HandleCommError(r);
            if (r != 0)
                return r;
            if (!TakeValues(pList, values, count))
                return 0;
            CycBuildChangedListFromIndex(pList, changed, changedCount);
            return 0;
        }
    }
    RTS_I32 r = HandleCommError(t->GetValues(pList->m_hVarList, &values, &count));
    if (r != 0)
        return r;
    if (TakeValues(pList, values, count))
        CycBuildChangedList(pList);
    return 0;
}

bool CRondel::TakeValues(CycVarList* pList, RTS_UI8** ppValues, RTS_UI32 ulCount)
{
    // Every per-symbol array is m_ulCount long: fewer records than that are not taken.
    if (ppValues == nullptr || ulCount < pList->m_ulCount) {
        pList->m_ppValues = nullptr; // what the transport gave before may be gone
        Log(RONDEL_LOG_ERROR, 0, "CRondel: UpdateThread: pCycVarList=0x%p: %lu values read for %lu symbols, not taken",
            (void*)pList, (unsigned long)ulCount, (unsigned long)pList->m_ulCount);
        return false;
    }
    pList->m_ppValues = ppValues;
    return true;
}

bool CRondel::EndOnFailedRead(CycVarList* pList, RTS_I32 result)
{
    if (result != 0 && result != PLCCOM_CONSISTENCY_TIMEOUT) {
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel: UpdateThread: the read of pCycVarList=0x%p failed (Result=%ld), the list gets no more updates "
            "until it is deleted or defined again",
            (void*)pList, (long)result);
        StartReconnect(result);
    }
    return false;
}
