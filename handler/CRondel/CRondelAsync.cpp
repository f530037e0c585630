// CRondel: the asynchronous service manager. AsyncSendService queues a copy
// of a raw request in the ring and returns its invoke id; the
// "%s_AsyncMgrThread" task sends the queued requests one after the other
// through SyncSendService while the connection is up and notifies each
// request's callback; AsyncGetServiceReply hands the replies back in the
// order the requests were queued.
#include <cstdio>
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "os/SysEvent/SysEventItf.h"
#include "plccom/PlcConfig/PlcMem.h"

std::atomic<RTS_I32> CRondel::s_iAsyncInvokeId{1};

namespace {

constexpr RTS_UI32 kTaskPriority = 128;
constexpr RTS_UI32 kTaskNameSize = 256;
// The idle task wakes on every new request and on its exit request; this
// bound only limits how late it notices that the connection went down.
constexpr RTS_UI32 kIdleWaitMs = 100;

RTS_I32 Next(RTS_I32 i) { return (i + 1) % RONDEL_ASYNC_ENTRIES; }

void Clear(RondelAsyncEntry& e)
{
    PlcMemFree(e.pbySend);
    PlcMemFree(e.pbyRecv);
    e = RondelAsyncEntry{};
}

} // namespace

RondelAsyncRing::~RondelAsyncRing()
{
    for (RondelAsyncEntry& e : entries)
        Clear(e);
}

bool CRondel::AsyncStateAllows()
{
    const RONDEL_STATE s = GetState();
    return s == STATE_RUNNING || (s == STATE_PLC_CONNECTED && m_bConnectOnly != 0);
}

// ---- the caller's side ------------------------------------------------------------------------

RTS_I32 CRondel::AsyncSendService(RTS_I32* piInvokeId, const RTS_UI8* pbySend, RTS_UI32 ulSendSize,
                                  CRondelCallback* pCallback)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->AsyncSendService(piInvokeId=0x%p, pbySend=0x%p, ulSendSize=%ld, pCallback=0x%p)",
        (void*)piInvokeId, (const void*)pbySend, (long)ulSendSize, (void*)pCallback);
    RTS_I32 result = RESULT_OK;
    if (piInvokeId == nullptr || pbySend == nullptr || ulSendSize == 0) {
        result = RONDEL_INVALID_PARAMETER;
    } else {
        rts::RtsLockGuard g(m_asyncRingLock);
        RondelAsyncRing& ring = m_asyncRing;
        RondelAsyncEntry& e = ring.entries[ring.iWrite];
        if (ring.iInUse >= RONDEL_ASYNC_ENTRIES || e.iState != RONDEL_ASYNC_FREE) {
            result = RONDEL_NOT_FOUND;
        } else {
            auto* copy = static_cast<RTS_UI8*>(PlcMemAlloc(ulSendSize));
            if (copy == nullptr) {
                result = RESULT_FAILED;
            } else {
                std::memcpy(copy, pbySend, ulSendSize);
                e.pbySend = copy;
                e.ulSendSize = ulSendSize;
                e.pbyRecv = nullptr;
                e.ulRecvSize = 0;
                e.pCallback = pCallback;
                e.lServiceResult = RESULT_FAILED;
                e.iState = RONDEL_ASYNC_QUEUED;
                // One counter for the whole process: ids stay unique across handlers.
                e.iInvokeId = s_iAsyncInvokeId.fetch_add(1);
                *piInvokeId = e.iInvokeId;
                ring.iWrite = Next(ring.iWrite);
                ++ring.iInUse;
                ++ring.iQueued;
                if (m_hAsyncWake != RTS_INVALID_HANDLE)
                    SysEventSet(m_hAsyncWake);
            }
        }
    }
    // Queued first, then the task: a reconnect that enters the running state
    // meanwhile either sees the entry or is seen here.
    if (result == RESULT_OK)
        CreateAsyncMgrThread();
    Log(RONDEL_LOG_ENTRY_EXIT, result == RONDEL_INVALID_PARAMETER || result == RONDEL_NOT_FOUND ? 1 : 0,
        "CRondel: <-AsyncSendService(Result=%ld)", (long)result);
    return result;
}

RTS_I32 CRondel::AsyncGetServiceReply(RTS_I32* piInvokeId, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize,
                                      RTS_I32* plServiceResult)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->AsyncGetServiceReply(piInvokeId=0x%p, ppbyRecv=0x%p, pulRecvSize=0x%p, plServiceResult=0x%p)",
        (void*)piInvokeId, (void*)ppbyRecv, (void*)pulRecvSize, (void*)plServiceResult);
    RTS_I32 result = RESULT_OK;
    if (piInvokeId == nullptr || ppbyRecv == nullptr || pulRecvSize == nullptr) {
        result = RONDEL_INVALID_PARAMETER;
    } else {
        rts::RtsLockGuard g(m_asyncRingLock);
        RondelAsyncRing& ring = m_asyncRing;
        RondelAsyncEntry& e = ring.entries[ring.iRead];
        const RTS_UI32 capacity = *pulRecvSize;
        if (ring.iInUse == 0) {
            result = RONDEL_NOT_FOUND;
        } else if (e.iState != RONDEL_ASYNC_COMPLETE) {
            // Strictly in order: a finished later reply waits behind this one.
            result = RONDEL_NOT_READY;
        } else if (capacity > 0 && *ppbyRecv == nullptr) {
            // A capacity without a buffer to hold it: refused, the reply stays.
            result = RONDEL_INVALID_PARAMETER;
        } else {
            *piInvokeId = e.iInvokeId;
            if (e.pbyRecv != nullptr && e.ulRecvSize > 0 && capacity >= e.ulRecvSize)
                std::memcpy(*ppbyRecv, e.pbyRecv, e.ulRecvSize);
            else if (capacity > 0 && e.ulRecvSize > capacity)
                result = RONDEL_TEXT_TOO_LONG; // the size is written; the entry goes, as with capacity 0
            *pulRecvSize = e.ulRecvSize;
            if (plServiceResult != nullptr)
                *plServiceResult = e.lServiceResult;
            Clear(e);
            ring.iRead = Next(ring.iRead);
            --ring.iInUse;
        }
    }
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-AsyncGetServiceReply(Result=%ld)", (long)result);
    return result;
}

// ---- the manager task -------------------------------------------------------------------------

RTS_I32 CRondel::CreateAsyncMgrThread()
{
    rts::RondelTaskShared* current = rts::RondelTask::Current();
    if (current != nullptr) {
        {
            rts::RtsLockGuard g(m_asyncRingLock);
            if (m_hAsyncWake != RTS_INVALID_HANDLE && current->hWake == m_hAsyncWake)
                return RESULT_OK; // asked from a callback on the task itself: it runs
        }
        if (current->exit.load())
            return RESULT_FAILED; // a task on its way out starts nothing
    }
    // Off the connection the task would end at once: the reconnect step starts
    // it when the connection is up again and requests are waiting.
    if (!AsyncStateAllows())
        return RESULT_OK;
    rts::RtsLockGuard g(m_asyncTaskLock);
    if (m_asyncTask.Exists()) {
        if (m_bAsyncEnding.load() == 0)
            return RESULT_OK;
        // It has left its loop: let it end and start a new one.
        RTS_UI64 osId = 0;
        if (!StopTask(m_asyncTask, TaskExitTimeout(RONDEL_RECONNECT_EXIT_BASE_MS), &osId))
            m_ulAsyncGeneration.fetch_add(1);
    }
    char name[kTaskNameSize];
    std::snprintf(name, sizeof(name), "%s_AsyncMgrThread",
                  m_pPlcConfig != nullptr && m_pPlcConfig->pszName != nullptr ? m_pPlcConfig->pszName : "");
    const RTS_UI32 generation = m_ulAsyncGeneration.fetch_add(1) + 1;
    m_bAsyncEnding.store(0);
    if (m_asyncTask.Start(name, kTaskPriority, PLCCOM_LOG_CMPID, [this, generation](rts::RondelTaskShared& task) {
            AsyncMgrBody(task, generation);
        }) != ERR_OK)
        return m_asyncTask.Exists() ? RESULT_OK : RESULT_FAILED;
    return RESULT_OK;
}

RTS_I32 CRondel::DeleteAsyncMgrThread()
{
    rts::RondelTaskShared* current = rts::RondelTask::Current();
    if (current != nullptr) {
        bool own = false;
        {
            rts::RtsLockGuard g(m_asyncRingLock);
            own = m_hAsyncWake != RTS_INVALID_HANDLE && current->hWake == m_hAsyncWake;
        }
        if (own) {
            // From a callback on the task: it is only asked, and ends after the callback.
            m_asyncTask.Stop(0);
            return RESULT_OK;
        }
    }
    rts::RtsLockGuard g(m_asyncTaskLock);
    RTS_UI64 osId = 0;
    if (StopTask(m_asyncTask, TaskExitTimeout(RONDEL_RECONNECT_EXIT_BASE_MS), &osId))
        return RESULT_OK;
    // Never killed: left to end on its own, it calls no callback any more.
    m_ulAsyncGeneration.fetch_add(1);
    Log(RONDEL_LOG_ERROR, 0,
        "CRondel::DeleteAsyncMgrThread(): Exit AsyncMgrThread failed, please check the timeout settings");
    Log(RONDEL_LOG_TASK, 0, "CRondel::DeleteAsyncMgrThread(): AsyncMgrThread (Id = 0x%X) detached", (unsigned)osId);
    return RESULT_FAILED;
}

void CRondel::ResumeAsyncRequests()
{
    RTS_I32 queued = 0;
    {
        rts::RtsLockGuard g(m_asyncRingLock);
        queued = m_asyncRing.iQueued;
    }
    if (queued > 0)
        CreateAsyncMgrThread();
}

void CRondel::AsyncMgrBody(rts::RondelTaskShared& task, RTS_UI32 ulGeneration)
{
    Log(RONDEL_LOG_TASK, 0, "CRondel: AsyncMgrThread (Id = 0x%X) started", (unsigned)task.osId.load());
    {
        rts::RtsLockGuard g(m_asyncRingLock);
        m_hAsyncWake = task.hWake;
    }
    while (!task.exit.load()) {
        if (!AsyncStateAllows()) {
            // Marked before the state is looked at again: a creator that sets
            // the state and then reads the mark either finds it or is found here.
            if (m_ulAsyncGeneration.load() != ulGeneration)
                break;
            m_bAsyncEnding.store(1);
            if (!AsyncStateAllows())
                break;
            m_bAsyncEnding.store(0);
            continue;
        }
        RTS_I32 index = -1;
        const RTS_UI8* pbySend = nullptr;
        RTS_UI32 ulSendSize = 0;
        {
            rts::RtsLockGuard g(m_asyncRingLock);
            RondelAsyncEntry& e = m_asyncRing.entries[m_asyncRing.iProcess];
            if (m_asyncRing.iQueued > 0 && e.iState == RONDEL_ASYNC_QUEUED) {
                e.iState = RONDEL_ASYNC_SENDING;
                index = m_asyncRing.iProcess;
                pbySend = e.pbySend;
                ulSendSize = e.ulSendSize;
            }
        }
        if (index < 0) {
            rts::RondelTask::Sleep(kIdleWaitMs);
            continue;
        }
        // The entry's copy stays put while it is being sent: nothing else frees an entry in flight.
        RTS_UI8* pbyRecv = nullptr;
        RTS_UI32 ulRecvSize = 0;
        const RTS_I32 result = SyncSendService(pbySend, ulSendSize, &pbyRecv, &ulRecvSize);
        CRondelCallback* pCallback = nullptr;
        RTS_I32 iInvokeId = 0;
        {
            rts::RtsLockGuard g(m_asyncRingLock);
            RondelAsyncEntry& e = m_asyncRing.entries[index];
            PlcMemFree(e.pbySend);
            e.pbySend = nullptr;
            e.ulSendSize = 0;
            e.pbyRecv = pbyRecv;
            e.ulRecvSize = pbyRecv != nullptr ? ulRecvSize : 0;
            e.lServiceResult = result;
            e.iState = RONDEL_ASYNC_COMPLETE;
            m_asyncRing.iProcess = Next(index);
            --m_asyncRing.iQueued;
            pCallback = e.pCallback;
            iInvokeId = e.iInvokeId;
        }
        if (pCallback != nullptr && m_ulAsyncGeneration.load() == ulGeneration) {
            RondelCallbackEvent event{RONDEL_EVENT_ASYNC_REPLY, (RTS_UINTPTR)(RTS_UI32)iInvokeId};
            pCallback->Notify(this, &event);
        }
    }
    {
        rts::RtsLockGuard g(m_asyncRingLock);
        if (m_hAsyncWake == task.hWake)
            m_hAsyncWake = RTS_INVALID_HANDLE;
    }
    Log(RONDEL_LOG_TASK, 0, "CRondel: AsyncMgrThread (Id = 0x%X) terminates", (unsigned)task.osId.load());
}
