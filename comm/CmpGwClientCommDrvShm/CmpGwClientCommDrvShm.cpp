// The gateway client's comm driver over shared memory: registration, the slot
// protocol of the service area, the five operations and the readiness task.
#include "comm/CmpGwClientCommDrvShm/CmpGwClientCommDrvShmItf.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysShm/SysShmItf.h"
#include "os/SysTask/RtsTask.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::gwshm {
namespace {

constexpr const char* kGuid = "77c2d5b4-316f-4d7c-b2db-fc66496d8828";
constexpr RTS_UI32 kProgressEvery = 47;
constexpr RTS_UI32 kPhaseIdle = 0, kPhaseWaiting = 1, kPhaseConnected = 2;
constexpr RTS_UI32 kGenerationLimit = 1u << 27;
// An End call looks at the connect time-out this often while it waits.
constexpr RTS_UI32 kEndSliceMs = 10;

struct SlotRecord {
    // A cleared record belongs to no connect (its id alone cannot tell: slot 0's id was 0).
    bool inUse = false;
    RTS_RESULT connectResult = ERR_FAILED;
    RTS_HANDLE hConn = RTS_INVALID_HANDLE; // slot and generation
    RTS_HANDLE hToGateway = RTS_INVALID_HANDLE;
    RTS_HANDLE hToClient = RTS_INVALID_HANDLE;
    bool readReported = false;
    bool writeReported = false;
    RTS_UI32 askedAt = 0;   // the slot was claimed (phase 0)
    RTS_UI32 offeredAt = 0; // the data areas were offered to the gateway (phase 1)
    GwAsyncResult rec{};
    RTS_UI32 phase = kPhaseIdle;
    bool finished = false; // the connect has its result
};

struct ModuleState {
    // Guards everything below and every access to the service area; taken
    // under the gateway client's lock, never around it.
    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpGwClientCommDrvShm"};
    bool started = false;
    std::string base;
    RTS_HANDLE hService = RTS_INVALID_HANDLE;
    RTS_UI8* pService = nullptr;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
    rts::RtsTask task; // the readiness task; it touches only this record, which lives as long as the process
    RTS_UI32 cycle = 0;
    SlotRecord slots[GWSHM_SLOTS];
    RTS_UI32 generation[GWSHM_SLOTS] = {};
    std::atomic<ReadyFn> ready{nullptr};
    bool startTask = true;
};

// Never destroyed: the exit of the process does not stop a task.
ModuleState& DriverState()
{
    static ModuleState* s = new ModuleState;
    return *s;
}

const char16_t kName[] = u"SharedMemory";
char g_defaultBase[] = GWSHM_DEFAULT_BASE;
GwCommDrvParam g_params[1] = {{u"ShmBaseName", 0, GW_PARAM_TYPE_STRING, g_defaultBase}};

void Log(RTS_UI32 cls, RTS_RESULT err, RTS_I32 info, const char* text)
{
    LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, cls, err, info, "%s", text);
}

// A field of the service area, shared with the gateway process.
std::atomic_ref<RTS_UI32> Field(RTS_UI32 slot, RTS_UI32 offset)
{
    return std::atomic_ref<RTS_UI32>(
        *reinterpret_cast<RTS_UI32*>(DriverState().pService + GWSHM_SLOT_OFFSET(slot) + offset));
}
RTS_UI32 Get(RTS_UI32 slot, RTS_UI32 offset) { return Field(slot, offset).load(std::memory_order_acquire); }
void Put(RTS_UI32 slot, RTS_UI32 offset, RTS_UI32 v) { Field(slot, offset).store(v, std::memory_order_release); }
bool Swap(RTS_UI32 slot, RTS_UI32 from, RTS_UI32 to)
{
    return Field(slot, GWSHM_STATE).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool ValidBase(const char* p)
{
    const size_t n = std::strlen(p);
    if (n == 0 || n > GWSHM_MAX_BASE)
        return false;
    return std::all_of(p, p + n, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

void DeleteAreas(SlotRecord& r)
{
    for (RTS_HANDLE* h : {&r.hToGateway, &r.hToClient}) {
        if (*h != RTS_INVALID_HANDLE)
            SysSharedMemoryDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
}

void Clear(SlotRecord& r)
{
    DeleteAreas(r);
    r = SlotRecord{};
}

// The slot record of a connection handle, or null for a handle that is not (or
// no longer) a connection of this driver.
SlotRecord* Owned(RTS_HANDLE h)
{
    const RTS_UI32 slot = SlotOf(h);
    if (h == RTS_INVALID_HANDLE || slot >= GWSHM_SLOTS)
        return nullptr;
    SlotRecord& r = DriverState().slots[slot];
    return r.inUse && r.hConn == h ? &r : nullptr;
}

// Opens the service area when needed (under the lock): true when it is open
// and carries both magics.
bool ServiceAvailable()
{
    ModuleState& s = DriverState();
    if (s.hService == RTS_INVALID_HANDLE) {
        RTS_UI64 size = GWSHM_SERVICE_SIZE;
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSharedMemoryOpen(s.base.c_str(), 0, &size, &r);
        // Memory that could not be locked into RAM is usable all the same.
        if (h == RTS_INVALID_HANDLE || (r != ERR_OK && r != ERR_LOCK_MEMORY)) {
            LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, LOG_ERROR, r, 0,
                   "Could not open service channel sharedmemory <name>%s</name>", s.base.c_str());
            return false;
        }
        void* p = SysSharedMemoryGetPointer(h, &r);
        if (p == nullptr || SysSharedMemoryGetSize(h, &r) < GWSHM_SERVICE_SIZE) {
            Log(LOG_ERROR, r, 0, "Could not get pointer to sharedmemory");
            SysSharedMemoryClose(h);
            return false;
        }
        s.hService = h;
        s.pService = static_cast<RTS_UI8*>(p);
    }
    auto magic = [&](RTS_UI32 off) {
        return std::atomic_ref<RTS_UI32>(*reinterpret_cast<RTS_UI32*>(s.pService + off))
            .load(std::memory_order_acquire);
    };
    return magic(0) == GWSHM_MAGIC1 && magic(4) == GWSHM_MAGIC2;
}

// Creates one data area of its own: an area that exists already (someone else
// made it, or it outlived its connection) could be read or fed by another
// process, so it is refused.
RTS_HANDLE CreateArea(RTS_UI32 slot, const char* suffix, RTS_RESULT* pResult)
{
    char name[128];
    std::snprintf(name, sizeof(name), "%s_%u_%s", DriverState().base.c_str(), (unsigned)slot, suffix);
    RTS_UI64 size = GWSHM_AREA_SIZE;
    RTS_HANDLE h = SysSharedMemoryCreate(name, 0, &size, pResult);
    if (h != RTS_INVALID_HANDLE && (*pResult == ERR_OK || *pResult == ERR_LOCK_MEMORY) && size == GWSHM_AREA_SIZE) {
        *pResult = ERR_OK;
        return h;
    }
    if (h != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(h);
    if (*pResult == ERR_OK || *pResult == ERR_LOCK_MEMORY)
        *pResult = ERR_FAILED;
    return RTS_INVALID_HANDLE;
}

// Whether the connect has waited longer than the connect time-out in its
// phase (under the lock).
bool ConnectTimedOut(const SlotRecord& r, RTS_UI32 now)
{
    const RTS_UI32 since = r.phase == kPhaseWaiting ? r.offeredAt : r.askedAt;
    return SysTimeAgeMs(now, since) > GWSHM_CONNECT_TIMEOUT_MS;
}

// Ends a connect that the gateway refused, freed or never took up (under the
// lock; state st as read last). The slot is given back only from a state this
// connect put it in or the gateway's refusal; a slot freed by the gateway may
// belong to another client by now.
void FailConnect(RTS_UI32 slot, SlotRecord& r, RTS_UI32 st)
{
    DeleteAreas(r);
    if (st == GWSHM_ASKED || st == GWSHM_AREAS_READY || st == GWSHM_CLOSED_BY_GATEWAY)
        Swap(slot, st, GWSHM_FREE);
    r.connectResult = ERR_FAILED;
    r.phase = kPhaseIdle;
    r.finished = true;
}

void Notify(const GwAsyncResult& rec)
{
    SysEventSet(rec.hEvent);
    if (rec.pfCallback != nullptr) {
        GwAsyncResult copy = rec;
        rec.pfCallback(&copy);
    }
}

} // namespace

// ---- the operations ------------------------------------------------------------

RTS_RESULT CommDrvBeginConnect(RTS_UI32 nParams, const GwCommDrvParamValue* pParams, RTS_HANDLE* phConn,
                               GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, 0, "Synchronous calls to BeginConnect not yet supported");
        return ERR_FAILED;
    }
    if (nParams > 1 || (nParams == 1 && pParams == nullptr))
        return ERR_PARAMETER;
    const char* text = nullptr;
    if (nParams == 1) {
        if (pParams[0].dwId != 0 || pParams[0].dwType != GW_PARAM_TYPE_STRING)
            return ERR_PARAMETER;
        text = static_cast<const char*>(pParams[0].pValue);
    }
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    if (!s.started)
        return ERR_NOT_INITIALIZED;
    try {
        if (text != nullptr && text[0] != 0) {
            if (!s.base.empty() && s.base != text)
                return ERR_PARAMETER;
            // Two area names cut to one text would make one area serve both directions.
            if (!ValidBase(text))
                return ERR_PARAMETER;
            s.base = text;
        } else if (s.base.empty()) {
            s.base = GWSHM_DEFAULT_BASE;
        }
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    if (!ServiceAvailable()) {
        Log(LOG_ERROR, ERR_FAILED, 0, "Service shared memory not available");
        return ERR_FAILED;
    }
    // Another client process may claim at the same moment: only a swap from free wins.
    RTS_UI32 slot = GWSHM_SLOTS;
    for (RTS_UI32 i = 0; i < GWSHM_SLOTS && slot == GWSHM_SLOTS; ++i)
        if (!s.slots[i].inUse && Swap(i, GWSHM_FREE, GWSHM_ASKED))
            slot = i;
    if (slot == GWSHM_SLOTS)
        return ERR_NO_FREE_ENTRY;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE ev = SysEventCreate(nullptr, &r);
    if (ev == RTS_INVALID_HANDLE || ev == nullptr) {
        Swap(slot, GWSHM_ASKED, GWSHM_FREE);
        return ERR_NO_MEMORY;
    }
    s.generation[slot] = s.generation[slot] + 1 < kGenerationLimit ? s.generation[slot] + 1 : 1;
    SlotRecord& rec = s.slots[slot];
    rec = SlotRecord{};
    rec.inUse = true;
    rec.askedAt = SysTimeGetMs();
    rec.hConn = (RTS_HANDLE)(RTS_UINTPTR)((s.generation[slot] << 4) | slot);
    pAsyncRes->hEvent = ev;
    pAsyncRes->ulRequestId = (RTS_UI32)(RTS_UINTPTR)rec.hConn;
    rec.rec = *pAsyncRes;
    if (phConn != nullptr)
        *phConn = RTS_INVALID_HANDLE;
    return ERR_REQUEST_PENDING;
}

SlotRecord* FindConnect(RTS_UI32 connectId)
{
    SlotRecord* r = Owned((RTS_HANDLE)(RTS_UINTPTR)connectId);
    return r != nullptr && r->rec.hEvent != nullptr ? r : nullptr;
}

RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn)
{
    if (pAsyncRes == nullptr)
        return ERR_PARAMETER;
    ModuleState& s = DriverState();
    RTS_HANDLE ev;
    {
        rts::RtsLockGuard g(s.lock);
        SlotRecord* r = FindConnect(pAsyncRes->ulRequestId);
        if (r == nullptr)
            return ERR_PARAMETER;
        ev = r->rec.hEvent;
    }
    // The progress step answers the connect; when it does not run, this wait
    // applies the connect time-out of each phase itself. A connect given up
    // here is answered by this call alone: its record is not notified.
    for (unsigned doneSlices = 0;;) {
        if (SysEventWait(ev, kEndSliceMs) == ERR_OK)
            break;
        rts::RtsLockGuard g(s.lock);
        SlotRecord* r = FindConnect(pAsyncRes->ulRequestId);
        if (r == nullptr)
            return ERR_PARAMETER;
        if (r->finished) {
            // The notifier sets the event right after it left the lock.
            if (++doneSlices > 1000 / kEndSliceMs)
                break;
            continue;
        }
        if (ConnectTimedOut(*r, SysTimeGetMs())) {
            FailConnect(SlotOf(r->hConn), *r, Get(SlotOf(r->hConn), GWSHM_STATE));
            break;
        }
    }
    SysEventDelete(ev);
    rts::RtsLockGuard g(s.lock);
    SlotRecord* r = FindConnect(pAsyncRes->ulRequestId);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->rec.hEvent = nullptr;
    const RTS_RESULT result = r->connectResult;
    if (result == ERR_OK) {
        if (phConn != nullptr)
            *phConn = r->hConn;
    } else {
        // The progress step gave the slot back already; by now another client
        // may own it, so the shared state is not written here.
        Clear(*r);
    }
    return result;
}

RTS_RESULT CommDrvSend(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pdwSent)
{
    if (pdwSent == nullptr || pData == nullptr || (pData->pData == nullptr && pData->ulCount != 0))
        return ERR_PARAMETER;
    *pdwSent = 0;
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    SlotRecord* r = Owned(hConn);
    const RTS_UI32 slot = SlotOf(hConn);
    if (r == nullptr || r->phase != kPhaseConnected || r->hToGateway == RTS_INVALID_HANDLE ||
        Get(slot, GWSHM_STATE) != GWSHM_CONNECTED)
        return ERR_COMMDRV_CONNECTION_LOST;
    if (Get(slot, GWSHM_TOGW_FLAG) != 0)
        return ERR_REQUEST_PENDING;
    const RTS_UI32 n = std::min(pData->ulCount, GWSHM_AREA_SIZE);
    RTS_RESULT res = ERR_OK;
    if (n != 0 && SysSharedMemoryWrite(r->hToGateway, 0, pData->pData, n, &res) != n)
        return res != ERR_OK ? res : ERR_FAILED;
    r->writeReported = false;
    Field(slot, GWSHM_TOGW_LENGTH).store(n, std::memory_order_relaxed);
    Field(slot, GWSHM_TOGW_POSITION).store(0, std::memory_order_relaxed);
    Put(slot, GWSHM_TOGW_FLAG, 1);
    *pdwSent = n;
    return ERR_OK;
}

RTS_RESULT CommDrvReceive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted)
{
    if (pData == nullptr || (pData->pData == nullptr && dwWanted != 0))
        return ERR_PARAMETER;
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    pData->ulCount = 0;
    SlotRecord* r = Owned(hConn);
    const RTS_UI32 slot = SlotOf(hConn);
    if (r == nullptr || r->phase != kPhaseConnected || r->hToClient == RTS_INVALID_HANDLE ||
        Get(slot, GWSHM_STATE) != GWSHM_CONNECTED)
        return ERR_COMMDRV_CONNECTION_LOST;
    if (Get(slot, GWSHM_TOCLIENT_FLAG) != 1)
        return ERR_REQUEST_PENDING;
    const RTS_UI32 len = Field(slot, GWSHM_TOCLIENT_LENGTH).load(std::memory_order_relaxed);
    const RTS_UI32 pos = Field(slot, GWSHM_TOCLIENT_POSITION).load(std::memory_order_relaxed);
    if (len > GWSHM_AREA_SIZE || pos > len) {
        LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, LOG_ERROR, ERR_COMMDRV_CONNECTION_LOST, (RTS_I32)slot,
               "Gateway buffer out of bounds: <length>%u</length>, <position>%u</position>", (unsigned)len,
               (unsigned)pos);
        return ERR_COMMDRV_CONNECTION_LOST;
    }
    const RTS_UI32 n = std::min(len - pos, dwWanted);
    RTS_RESULT res = ERR_OK;
    if (n != 0 && SysSharedMemoryRead(r->hToClient, pos, pData->pData, n, &res) != n)
        return res != ERR_OK ? res : ERR_FAILED;
    pData->ulCount = n;
    r->readReported = false;
    if (pos + n < len) {
        Field(slot, GWSHM_TOCLIENT_POSITION).store(pos + n, std::memory_order_relaxed);
    } else {
        // The next buffer starts at 0 again, whatever the gateway writes.
        Field(slot, GWSHM_TOCLIENT_POSITION).store(0, std::memory_order_relaxed);
        Put(slot, GWSHM_TOCLIENT_FLAG, 0);
    }
    return ERR_OK;
}

RTS_RESULT CommDrvClose(RTS_HANDLE hConn)
{
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    SlotRecord* r = Owned(hConn);
    if (r == nullptr || r->rec.hEvent != nullptr)
        return ERR_OK; // not a connection (any more), or a connect still to be ended
    const RTS_UI32 slot = SlotOf(hConn);
    Clear(*r);
    const RTS_UI32 st = Get(slot, GWSHM_STATE);
    if (st == GWSHM_CLOSED_BY_GATEWAY)
        Swap(slot, st, GWSHM_FREE);
    else if (st == GWSHM_ASKED || st == GWSHM_AREAS_READY || st == GWSHM_CONNECTED)
        Swap(slot, st, GWSHM_CLOSED_BY_CLIENT);
    return ERR_OK;
}

namespace {

const GwCommDrvOps kOps = {RTS_NOTHROW_FN(CommDrvBeginConnect), RTS_NOTHROW_FN(CommDrvEndConnect),
                           RTS_NOTHROW_FN(CommDrvSend), RTS_NOTHROW_FN(CommDrvReceive),
                           RTS_NOTHROW_FN(CommDrvClose)};

// ---- start-up, task and exit ---------------------------------------------------

RTS_RESULT Startup()
{
    ModuleState& s = DriverState();
    if (s.started)
        return ERR_OK;
    GwCommDrvDesc desc{};
    desc.hDriver = RTS_INVALID_HANDLE;
    CMUtlStringToGUID(kGuid, &desc.guid);
    desc.pwszName = kName;
    desc.nParams = 1;
    desc.pParams = g_params;
    desc.dwDriverValue = 5;
    GwCommDrvOps ops = kOps;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = GWClientRegisterCommDrv(&ops, &desc, &h);
    if (r != ERR_OK) {
        Log(LOG_ERROR, r, 0, "Failed to register with the gwclient");
        return r;
    }
    rts::RtsLockGuard g(s.lock);
    s.hDriver = h;
    s.started = true;
    s.cycle = 0;
    return ERR_OK;
}

RTS_RESULT StartTask()
{
    rts::RtsTaskConfig cfg;
    cfg.pszName = "GwClientCommDrvShm";
    cfg.cmpId = CMPID_CmpGwClientCommDrvShm;
    return DriverState().task.Start(cfg, [] {
        TaskStep();
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
        return true;
    });
}

void Exit3()
{
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    for (RTS_UI32 i = 0; i < GWSHM_SLOTS; ++i) {
        SlotRecord& r = s.slots[i];
        if (!r.inUse)
            continue;
        if (r.rec.hEvent != nullptr)
            SysEventDelete(r.rec.hEvent);
        // A failed connect has given its slot back already.
        const bool holdsSlot = !(r.finished && r.connectResult != ERR_OK);
        Clear(r);
        if (s.pService != nullptr && holdsSlot) {
            const RTS_UI32 st = Get(i, GWSHM_STATE);
            if (st == GWSHM_CLOSED_BY_GATEWAY)
                Swap(i, st, GWSHM_FREE);
            else if (st == GWSHM_ASKED || st == GWSHM_AREAS_READY || st == GWSHM_CONNECTED)
                Swap(i, st, GWSHM_CLOSED_BY_CLIENT);
        }
    }
    if (s.hService != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(s.hService);
    s.hService = RTS_INVALID_HANDLE;
    s.pService = nullptr;
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = DriverState();
    switch (ulHook) {
    case CH_INIT3:
        return Startup();
    case CH_INIT_COMM:
        if (s.started && s.startTask && !s.task.Running())
            StartTask();
        return ERR_OK;
    case CH_COMM_CYCLE:
        if (s.started && ++s.cycle >= kProgressEvery) {
            s.cycle = 0;
            ProgressStep();
        }
        return ERR_OK;
    case CH_EXIT_COMM:
        s.task.Stop(100);
        return ERR_OK;
    case CH_EXIT3:
        Exit3();
        return ERR_OK;
    case CH_EXIT2: {
        rts::RtsLockGuard g(s.lock);
        s.base.clear();
        s.started = false;
        s.hDriver = RTS_INVALID_HANDLE;
        return ERR_OK;
    }
    default:
        return ERR_OK;
    }
}

} // namespace

const GwCommDrvOps& Ops() { return kOps; }
RTS_HANDLE DriverHandle() { return DriverState().hDriver; }

void ProgressStep()
{
    ModuleState& s = DriverState();
    std::vector<GwAsyncResult> notify;
    {
        rts::RtsLockGuard g(s.lock);
        if (s.pService == nullptr)
            return;
        const RTS_UI32 now = SysTimeGetMs();
        for (RTS_UI32 i = 0; i < GWSHM_SLOTS; ++i) {
            SlotRecord& r = s.slots[i];
            if (!r.inUse || r.rec.hEvent == nullptr || r.finished)
                continue;
            const RTS_UI32 st = Get(i, GWSHM_STATE);
            if (r.phase == kPhaseIdle && (st != GWSHM_ASKED || ConnectTimedOut(r, now))) {
                // Refused (GWSHM_CLOSED_BY_GATEWAY) or freed (GWSHM_FREE) before the data areas were made.
                FailConnect(i, r, st);
                notify.push_back(r.rec);
            } else if (r.phase == kPhaseIdle) {
                RTS_RESULT res = ERR_OK;
                r.hToGateway = CreateArea(i, "ToGateway", &res);
                if (r.hToGateway == RTS_INVALID_HANDLE) {
                    LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, LOG_ERROR, res, (RTS_I32)i,
                           "%s", "Could not create sharedmemory to Gateway");
                } else if ((r.hToClient = CreateArea(i, "ToGwClient", &res)) == RTS_INVALID_HANDLE) {
                    LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, LOG_ERROR, res, (RTS_I32)i,
                           "%s", "Could not create sharedmemory to GwClient");
                    DeleteAreas(r);
                }
                if (r.hToClient != RTS_INVALID_HANDLE) {
                    // An earlier connection on this slot may have left a buffer
                    // half read or never taken: the new one starts with none,
                    // before the gateway is told the areas are ready.
                    for (RTS_UI32 off : {GWSHM_TOGW_FLAG, GWSHM_TOGW_LENGTH, GWSHM_TOGW_POSITION,
                                         GWSHM_TOCLIENT_FLAG, GWSHM_TOCLIENT_LENGTH, GWSHM_TOCLIENT_POSITION})
                        Put(i, off, 0);
                }
                if (r.hToClient == RTS_INVALID_HANDLE || !Swap(i, GWSHM_ASKED, GWSHM_AREAS_READY)) {
                    // The gateway may have changed the state meanwhile.
                    FailConnect(i, r, Get(i, GWSHM_STATE));
                    notify.push_back(r.rec);
                    continue;
                }
                r.phase = kPhaseWaiting;
                r.offeredAt = now;
            } else if (r.phase == kPhaseWaiting) {
                if (st == GWSHM_CONNECTED) {
                    r.connectResult = ERR_OK;
                    r.phase = kPhaseConnected;
                    r.finished = true;
                    notify.push_back(r.rec);
                } else if (st != GWSHM_AREAS_READY || ConnectTimedOut(r, now)) {
                    // Refused or given up; a slot the gateway has freed (or
                    // another client has taken since) is not written.
                    FailConnect(i, r, st == GWSHM_ASKED ? GWSHM_FREE : st);
                    notify.push_back(r.rec);
                }
            }
        }
        // Clean-up of own connections the gateway closed; slots of other
        // clients are theirs to clean.
        for (RTS_UI32 i = 0; i < GWSHM_SLOTS; ++i) {
            SlotRecord& r = s.slots[i];
            if (r.inUse && r.phase == kPhaseConnected && r.rec.hEvent == nullptr &&
                Get(i, GWSHM_STATE) == GWSHM_CLOSED_BY_GATEWAY) {
                Clear(r);
                Swap(i, GWSHM_CLOSED_BY_GATEWAY, GWSHM_FREE);
            }
        }
    }
    for (const GwAsyncResult& rec : notify)
        Notify(rec);
}

void TaskStep()
{
    ModuleState& s = DriverState();
    std::vector<std::pair<RTS_HANDLE, RTS_UI32>> reports;
    RTS_HANDLE hDriver;
    {
        rts::RtsLockGuard g(s.lock);
        hDriver = s.hDriver;
        if (s.pService == nullptr)
            return;
        for (RTS_UI32 i = 0; i < GWSHM_SLOTS; ++i) {
            SlotRecord& r = s.slots[i];
            if (!r.inUse || r.phase != kPhaseConnected || Get(i, GWSHM_STATE) != GWSHM_CONNECTED)
                continue;
            if (Get(i, GWSHM_TOGW_FLAG) == 0 && !r.writeReported) {
                r.writeReported = true;
                reports.emplace_back(r.hConn, 0);
            }
            if (Get(i, GWSHM_TOCLIENT_FLAG) == 1 && !r.readReported) {
                r.readReported = true;
                reports.emplace_back(r.hConn, 1);
            }
        }
    }
    ReadyFn fn = s.ready.load();
    if (fn == nullptr)
        fn = &GWClientConnectionReady;
    for (const auto& [h, dir] : reports)
        fn(hDriver, h, dir);
}

void SetReadyHook(ReadyFn fn) { DriverState().ready = fn; }
void SetStartTask(bool bStart) { DriverState().startTask = bStart; }

} // namespace rts::gwshm

// The driver exports no function.
#define CMPGWCLIENTCOMMDRVSHM_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpGwClientCommDrvShm, CMPGWCLIENTCOMMDRVSHM_EXPORTS)

CMP_ENTRY(CmpGwClientCommDrvShm, {.pfHook = rts::gwshm::Hook})
