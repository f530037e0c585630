// The shared-memory block driver: the own number and its area, send channels
// to the other nodes' areas, the broadcast area, the task and the hooks.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "comm/CmpBlkDrvShm/CmpBlkDrvShmInternal.h"
#include "comm/CmpRouter/CmpRouterItf.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysSemProcess/SysSemProcessItf.h"
#include "os/SysShm/SysShmItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTask/RtsTask.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace {

constexpr const char* kSection = "CmpBlkDrvShm";
constexpr RTS_UI32 kTaskWaitMs = 500;
constexpr RTS_UI32 kBroadcastEnterMs = 100;
constexpr RTS_UI32 kBroadcastReadMs = 5;
constexpr RTS_UI32 kIdleMs = 10000;
constexpr RTS_UI32 kOverwriteWarnMs = 50;
// A sender fills a claimed slot in microseconds: a slot of the own area claimed
// this long without its full bit belongs to a sender that died in between.
constexpr RTS_UI32 kStaleClaimMs = 10000;
// The error id of the log line for a slot with a bad length.
constexpr RTS_RESULT kBadSizeErrorId = 5;

struct Area {
    RTS_HANDLE hShm = RTS_INVALID_HANDLE;
    RTS_UI8* p = nullptr;
};

struct SendChannel {
    Area area;
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    RTS_UI32 ulLastUse = 0;
};

// The driver's record, shared by the hooks and the task: a task that outlives
// its stop keeps the record it runs on, and the record gives back the named
// objects it still holds when the last of them lets it go.
struct Driver {
    Driver() = default;
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpBlkDrvShm"}; // the send channels; never held while calling the router
    std::string base = "BlkDrvShm";
    RTS_I32 forced = -1;
    bool bMultitasking = true;
    std::atomic<bool> bRunning{false};
    bool bStartupFailed = false;
    RTS_I32 own = -1;
    Area ownArea;
    RTS_HANDLE hOwnEvent = RTS_INVALID_HANDLE;
    Area bc;
    RTS_HANDLE hBcSem = RTS_INVALID_HANDLE;
    RTS_UI32 bcRead = 0; // highest broadcast sequence number handed up
    SendChannel channels[BLKDRVSHM_MAX_NODES];
    RTS_HANDLE hItf = RTS_INVALID_HANDLE;
    bool bTask = false;     // the task runs
    bool bTaskLeft = false; // the task did not stop in time and still runs
    RTS_UI32 cycle = 0;
    // Slots of the own area seen claimed without their full bit, and since when
    // (communication cycle only).
    RTS_UI32 ulClaimedMask = 0;
    RTS_UI32 claimedSince[BLKDRVSHM_SLOTS] = {};
};

// Null before CH_INIT and after CH_EXIT3.
std::shared_ptr<Driver>& DriverState()
{
    // Never destroyed: the runtime may unload this driver at the process's
    // exit, after the static destructors, and its exit hooks still use it.
    static auto* d = new std::shared_ptr<Driver>();
    return *d;
}

rts::RtsTask& DriverTask()
{
    static auto* task = new rts::RtsTask(); // never destroyed, as the state above
    return *task;
}

std::atomic<bool> g_bNoTask{false}; // test seam

RTS_I32 ReadOwn(Driver& d);
RTS_I32 ReadBroadcast(Driver& d);
void ReleaseIdle(Driver& d, RTS_UI32 ulIdleMs);
RTS_I32 TaskStep(Driver& d, RTS_UI32 ulWaitMs);
bool DeliverSlot(Driver& d, const RTS_UI8* pSlot, RTS_UI32 ulSlotSize);

// The shared words are changed by other processes: atomic access only.
std::atomic_ref<RTS_UI32> Word(RTS_UI8* p, RTS_UI32 off)
{
    return std::atomic_ref<RTS_UI32>(*reinterpret_cast<RTS_UI32*>(p + off));
}

std::string Name(const Driver& d, const char* prefix, RTS_I32 i)
{
    std::string n = std::string(prefix) + d.base + "_";
    if (i >= 0)
        n += std::to_string(i);
    return n + "_0";
}

// Opens the area, creating it when nobody has it; ERR_NOT_FOUND with bOpenOnly.
RTS_RESULT OpenArea(const std::string& name, RTS_UI64 size, bool bOpenOnly, Area* a)
{
    RTS_RESULT r = ERR_OK;
    RTS_UI64 s = size;
    RTS_HANDLE h = SysSharedMemoryOpen(name.c_str(), 0, &s, &r);
    if (r == ERR_NOT_FOUND && !bOpenOnly) {
        s = size;
        h = SysSharedMemoryCreate(name.c_str(), 0, &s, &r);
    }
    if (h == RTS_INVALID_HANDLE)
        return r == ERR_NOT_FOUND ? ERR_NOT_FOUND : ERR_NO_MEMORY;
    a->hShm = h;
    a->p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr));
    return ERR_OK;
}

void CloseArea(Area* a)
{
    if (a->hShm != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(a->hShm);
    *a = Area{};
}

void CloseEvent(RTS_HANDLE* ph)
{
    if (*ph != RTS_INVALID_HANDLE)
        SysEventDelete(*ph);
    *ph = RTS_INVALID_HANDLE;
}

void CloseChannel(SendChannel& c)
{
    CloseArea(&c.area);
    CloseEvent(&c.hEvent);
    c.ulLastUse = 0;
}

void WriteSlot(RTS_UI8* slot, RTS_UI8 sender, const DataUnit& data)
{
    slot[0] = (RTS_UI8)(data.ulCount & 0xFF);
    slot[1] = (RTS_UI8)(data.ulCount >> 8);
    slot[2] = sender;
    slot[3] = 0;
    if (data.ulCount > 0)
        std::memcpy(slot + 4, data.pData, data.ulCount);
}

// Claims a number: its area and the area's owner mark. A number whose owner
// bit is set but whose mark is free belonged to a node that died: taken over.
RTS_RESULT ClaimNumber(Driver& d, RTS_I32 i)
{
    Area a;
    RTS_RESULT r = OpenArea(Name(d, "SHM", i), BLKDRVSHM_AREA_SIZE, false, &a);
    if (r != ERR_OK)
        return r;
    if (SysSharedMemoryTakeOwnerMark(a.hShm) != ERR_OK) {
        CloseArea(&a);
        return ERR_DUPLICATE;
    }
    if (d.bMultitasking) {
        RTS_RESULT re = ERR_OK;
        d.hOwnEvent = SysEventCreate(Name(d, "EVT", i).c_str(), &re);
        if (d.hOwnEvent == RTS_INVALID_HANDLE) {
            LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, re, 6, "Creating the event for receiving data failed");
            CloseArea(&a);
            return ERR_NOT_FOUND;
        }
    }
    Word(a.p, BLKDRVSHM_OFF_STATE).fetch_or(BLKDRVSHM_STATE_OWNED);
    Word(a.p, BLKDRVSHM_OFF_COUNT).store(BLKDRVSHM_SLOTS);
    Word(a.p, BLKDRVSHM_OFF_CLAIM).store(0);
    Word(a.p, BLKDRVSHM_OFF_FULL).store(0);
    Word(a.p, BLKDRVSHM_OFF_STATE).fetch_or(BLKDRVSHM_STATE_READY);
    d.ownArea = a;
    d.own = i;
    d.ulClaimedMask = 0;
    return ERR_OK;
}

void ReleaseOwn(Driver& d, bool bClearState)
{
    if (d.ownArea.p != nullptr && bClearState)
        Word(d.ownArea.p, BLKDRVSHM_OFF_STATE).fetch_and(~(BLKDRVSHM_STATE_OWNED | BLKDRVSHM_STATE_READY));
    CloseArea(&d.ownArea); // the owner mark goes with the last close
    CloseEvent(&d.hOwnEvent);
    d.own = -1;
}

void ReleaseBroadcast(Driver& d)
{
    CloseArea(&d.bc);
    if (d.hBcSem != RTS_INVALID_HANDLE)
        SysSemProcessDelete(d.hBcSem);
    d.hBcSem = RTS_INVALID_HANDLE;
}

void ReadSettings(Driver& d)
{
    char base[BLKDRVSHM_MAX_BASENAME + 1] = {};
    RTS_I32 size = (RTS_I32)sizeof(base);
    SettgGetStringValue(kSection, "BaseName", base, &size, "BlkDrvShm", 0);
    d.base = base;
    RTS_I32 forced = -1;
    SettgGetIntValue(kSection, "ForcedAddress", &forced, -1, 0);
    d.forced = forced;
}

RTS_RESULT Startup(Driver& d)
{
    d.bMultitasking = true;
    {
        rts::RtsLockGuard g(d.lock);
        for (auto& c : d.channels)
            CloseChannel(c);
    }
    ReadSettings(d);
    RTS_RESULT r = ERR_FAILED;
    for (RTS_I32 i = 0; i < BLKDRVSHM_MAX_NODES && r != ERR_OK; ++i) {
        if (d.forced >= 0 && i != d.forced)
            continue;
        r = ClaimNumber(d, i);
        if (r == ERR_NOT_FOUND) // the event could not be made
            break;
    }
    if (r != ERR_OK) {
        r = r == ERR_NOT_FOUND ? ERR_NOT_FOUND : ERR_FAILED;
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, r, 7, "Allocating the receive channel failed");
        if (d.forced >= 0)
            LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_INFO, r, 7, "Local address was forced to <address>%d</address>",
                   (int)d.forced);
        d.bStartupFailed = true;
        return r;
    }
    if (OpenArea(Name(d, "BCSHM", -1), BLKDRVSHM_BC_AREA_SIZE, false, &d.bc) != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, ERR_NO_MEMORY, 8, "Allocating the broadcast channel failed");
        ReleaseOwn(d, true);
        d.bStartupFailed = true;
        return ERR_NO_MEMORY;
    }
    // The lock guards the broadcast area in both modes: a reader must never see
    // a block half written by another process.
    RTS_RESULT rs = ERR_OK;
    d.hBcSem = SysSemProcessCreate(Name(d, "BCSEM", -1).c_str(), &rs);
    if (d.hBcSem == RTS_INVALID_HANDLE) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, ERR_NO_MEMORY, 8, "Allocating the broadcast channel failed");
        ReleaseBroadcast(d);
        ReleaseOwn(d, true);
        d.bStartupFailed = true;
        return ERR_NO_MEMORY;
    }
    // Older broadcasts are never delivered.
    d.bcRead = Word(d.bc.p, BLKDRVSHM_BC_OFF_COUNTER).load();

    NetworkInterfaceDesc desc{};
    desc.pfBlkDrvSend = RTS_NOTHROW_FN(BlkDrvShmSend);
    desc.hBlkDrv = 0;
    desc.ulMaxBlockSize = BLKDRVSHM_MAX_BLOCK;
    desc.ulAddressSize = 8;
    desc.addrOwn.nLength = 1;
    desc.addrOwn.address[0] = (RTS_UI8)d.own;
    std::snprintf(desc.szName, sizeof(desc.szName), "%.19s", d.base.c_str());
    desc.usType = BLKDRV_TYPE_SHM;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT rr = RouterRegisterNetworkInterface2(&desc, &h);
    if (rr != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, 0, 2, "Registering interface in the router failed");
        ReleaseBroadcast(d);
        ReleaseOwn(d, false);
        d.bStartupFailed = true;
        h = RTS_INVALID_HANDLE;
    }
    d.hItf = h;
    LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_INFO, rr, 9, "Local address (BlkDrvShm) set to <address>%d</address>",
           (int)(rr == ERR_OK ? d.own : -1));
    return ERR_OK;
}

RTS_RESULT SendBroadcast(Driver& d, const DataUnit& data)
{
    RTS_RESULT r = SysSemProcessEnter(d.hBcSem, kBroadcastEnterMs);
    if (r == ERR_TIMEOUT)
        return ERR_OVERFLOW;
    if (r != ERR_OK)
        return r;
    RTS_UI8* p = d.bc.p;
    RTS_UI32 n = Word(p, BLKDRVSHM_BC_OFF_COUNTER).fetch_add(1) + 1;
    RTS_UI32 s = n % BLKDRVSHM_SLOTS;
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 t = Word(p, BLKDRVSHM_BC_OFF_TIME + 4 * s).load();
    Word(p, BLKDRVSHM_BC_OFF_SEQ + 4 * s).store(n);
    Word(p, BLKDRVSHM_BC_OFF_TIME + 4 * s).store(now);
    WriteSlot(p + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * s, (RTS_UI8)d.own, data);
    SysSemProcessLeave(d.hBcSem);
    if (t != 0 && now - t < kOverwriteWarnMs)
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_WARNING, 0, 0,
               "Overwriting broadcast block after less than <timediff>%d<timediff> ms, <oldTime>%u</oldTime>, "
               "<newTime>%u</newTime>",
               (int)kOverwriteWarnMs, (unsigned)t, (unsigned)now);
    return ERR_OK;
}

RTS_RESULT SendUnicast(Driver& d, RTS_UI8 n, const DataUnit& data)
{
    rts::RtsLockGuard g(d.lock);
    SendChannel& c = d.channels[n];
    if (c.area.hShm == RTS_INVALID_HANDLE) {
        // Only an area some node has open can have an owner: nothing is made for a number nobody owns.
        RTS_RESULT r = OpenArea(Name(d, "SHM", n), BLKDRVSHM_AREA_SIZE, true, &c.area);
        if (r != ERR_OK)
            return r == ERR_NOT_FOUND ? ERR_NOT_INITIALIZED : ERR_NO_MEMORY;
        RTS_UI32 state = Word(c.area.p, BLKDRVSHM_OFF_STATE).load();
        if ((state & (BLKDRVSHM_STATE_OWNED | BLKDRVSHM_STATE_READY)) !=
            (BLKDRVSHM_STATE_OWNED | BLKDRVSHM_STATE_READY)) {
            CloseChannel(c);
            return ERR_NOT_INITIALIZED;
        }
        if (d.bMultitasking) {
            c.hEvent = SysEventCreate(Name(d, "EVT", n).c_str(), nullptr);
            if (c.hEvent == RTS_INVALID_HANDLE) {
                CloseChannel(c);
                return ERR_NOT_FOUND;
            }
        }
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_DEBUG, 0, 0,
               "Shared memory channel for sending to <address>%d</address> created", (int)n);
    }
    RTS_UI8* p = c.area.p;
    RTS_I32 slot = -1;
    for (RTS_UI32 s = 0; s < BLKDRVSHM_SLOTS && slot < 0; ++s)
        if ((Word(p, BLKDRVSHM_OFF_CLAIM).fetch_or(1u << s) & (1u << s)) == 0)
            slot = (RTS_I32)s;
    if (slot < 0) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_DEBUG, 0, 0,
               "All shared memory blocks are full, let the router try again later");
        return ERR_OVERFLOW;
    }
    WriteSlot(p + BLKDRVSHM_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * slot, (RTS_UI8)d.own, data);
    Word(p, BLKDRVSHM_OFF_FULL).fetch_or(1u << slot); // publishes the slot (sequentially consistent)
    c.ulLastUse = SysTimeGetMs();
    if (c.hEvent != RTS_INVALID_HANDLE)
        SysEventSet(c.hEvent);
    return ERR_OK;
}

// Gives back the slots of the own area that a sender claimed and never filled.
// Only a slot seen claimed and empty at every cycle for kStaleClaimMs goes back;
// a slot that filled, or was released and claimed anew, starts its time again.
void ReclaimStaleSlots(Driver& d, RTS_UI32 now)
{
    RTS_UI8* p = d.ownArea.p;
    if (p == nullptr)
        return;
    const RTS_UI32 claim = Word(p, BLKDRVSHM_OFF_CLAIM).load();
    const RTS_UI32 full = Word(p, BLKDRVSHM_OFF_FULL).load();
    for (RTS_UI32 s = 0; s < BLKDRVSHM_SLOTS; ++s) {
        const RTS_UI32 bit = 1u << s;
        if ((claim & bit) == 0 || (full & bit) != 0) {
            d.ulClaimedMask &= ~bit;
            continue;
        }
        if ((d.ulClaimedMask & bit) == 0) {
            d.ulClaimedMask |= bit;
            d.claimedSince[s] = now;
            continue;
        }
        if (now - d.claimedSince[s] < kStaleClaimMs)
            continue;
        d.ulClaimedMask &= ~bit;
        // A sender that still sets the full bit after this hands its block up
        // all the same: the reader takes a full slot whatever its claim bit says.
        if ((Word(p, BLKDRVSHM_OFF_FULL).load() & bit) == 0) {
            Word(p, BLKDRVSHM_OFF_CLAIM).fetch_and(~bit);
            LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_WARNING, ERR_TIMEOUT, 0,
                   "Receive block <slot>%u</slot> was claimed for <timediff>%u</timediff> ms and never filled; "
                   "released",
                   (unsigned)s, (unsigned)(now - d.claimedSince[s]));
        }
    }
}

// The areas, events and channels; the interface is gone already.
void Release(Driver& d)
{
    ReleaseBroadcast(d);
    ReleaseOwn(d, true);
    rts::RtsLockGuard g(d.lock);
    for (auto& c : d.channels)
        CloseChannel(c);
}

Driver::~Driver() { Release(*this); }

void StartTask(const std::shared_ptr<Driver>& d)
{
    rts::RtsTaskConfig cfg;
    cfg.pszName = "BlkDrvShm";
    cfg.cmpId = CMPID_CmpBlkDrvShm;
    cfg.ulExceptionInfoId = 4;
    RTS_RESULT r = DriverTask().Start(
        cfg,
        [d] {
            TaskStep(*d, kTaskWaitMs);
            return true;
        },
        [d] {
            if (d->hOwnEvent != RTS_INVALID_HANDLE)
                SysEventSet(d->hOwnEvent);
        });
    d->bTask = r == ERR_OK;
    if (r != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, r, 3,
               "Could not create the communication thread. Running in singletasking mode");
        d->bMultitasking = false;
    }
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    std::shared_ptr<Driver>& dp = DriverState();
    if (ulHook == CH_INIT && dp == nullptr)
        dp = std::make_shared<Driver>();
    if (dp == nullptr)
        return ERR_OK;
    Driver& d = *dp;
    switch (ulHook) {
    case CH_INIT:
        d.bRunning = false;
        d.bStartupFailed = false;
        d.forced = -1;
        d.cycle = 0;
        return ERR_OK;
    case CH_INIT3:
        if (d.own >= 0)
            return ERR_OK; // started already
        return Startup(d);
    case CH_INIT_COMM:
        if (d.bStartupFailed || d.own < 0)
            return ERR_OK;
        if (d.bMultitasking && !d.bTask && !g_bNoTask)
            StartTask(dp);
        d.bRunning = true;
        return ERR_OK;
    case CH_EXIT_COMM:
        d.bRunning = false;
        if (d.bTask)
            d.bTaskLeft = DriverTask().Stop(5000) == ERR_TIMEOUT;
        d.bTask = false;
        return ERR_OK;
    case CH_EXIT3:
        if (d.hItf != RTS_INVALID_HANDLE)
            RouterUnregisterNetworkInterface(d.hItf); // no send runs after this returns
        d.hItf = RTS_INVALID_HANDLE;
        // What a task that did not stop in time may still touch goes with its
        // record, when the task lets it go.
        if (!d.bTaskLeft)
            Release(d);
        dp.reset();
        return ERR_OK;
    case CH_COMM_CYCLE:
        if (!d.bRunning)
            return ERR_OK;
        ++d.cycle;
        ReadOwn(d);
        ReclaimStaleSlots(d, SysTimeGetMs());
        if (d.cycle % 7 == 0)
            ReadBroadcast(d);
        if (d.cycle % 577 == 0)
            ReleaseIdle(d, kIdleMs);
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

RTS_RESULT Send(Driver& d, RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data)
{
    if (hBlkDrv != 0 || addr.nLength > 1 || data.ulCount > BLKDRVSHM_MAX_BLOCK ||
        (data.ulCount > 0 && data.pData == nullptr))
        return ERR_PARAMETER;
    if (!d.bRunning || d.own < 0)
        return ERR_NOT_INITIALIZED;
    if (addr.nLength == 0 || addr.address[0] == BLKDRVSHM_BROADCAST)
        return SendBroadcast(d, data);
    if (addr.address[0] >= BLKDRVSHM_MAX_NODES)
        return ERR_BAD_RELATIVE_ADDRESS; // the kit's result for an address outside the network
    return SendUnicast(d, addr.address[0], data);
}

bool DeliverSlot(Driver& d, const RTS_UI8* pSlot, RTS_UI32 ulSlotSize)
{
    if (pSlot == nullptr || ulSlotSize < 4)
        return false;
    RTS_UI32 len = (RTS_UI32)pSlot[0] | (RTS_UI32)pSlot[1] << 8;
    if (len > BLKDRVSHM_MAX_BLOCK || len + 4 > ulSlotSize) {
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_ERROR, kBadSizeErrorId, 0,
               "Invalid receive block size detected (<size>%d</size>); dropped", (int)len);
        return false;
    }
    if (len == 0)
        return false;
    // The sender's number is outside input too: no node is 100 or more (255 is no sender either).
    if (pSlot[3] != 0 || pSlot[2] >= BLKDRVSHM_MAX_NODES || (RTS_I32)pSlot[2] == d.own)
        return false;
    if (d.hItf == RTS_INVALID_HANDLE)
        return false;
    RTS_UI8 block[BLKDRVSHM_MAX_BLOCK];
    std::memcpy(block, pSlot + 4, len);
    BlkDrvAddress from{};
    from.nLength = 1;
    from.address[0] = pSlot[2];
    RouterHandleData(d.hItf, from, DataUnit{block, len}, 0);
    return true;
}

RTS_I32 ReadOwn(Driver& d)
{
    RTS_UI8* p = d.ownArea.p;
    if (p == nullptr)
        return 0;
    RTS_I32 n = 0;
    for (RTS_UI32 s = 0; s < BLKDRVSHM_SLOTS; ++s) {
        const RTS_UI32 bit = 1u << s;
        // Taking the full bit atomically makes the task and the cycle hand each block up once.
        if ((Word(p, BLKDRVSHM_OFF_FULL).fetch_and(~bit) & bit) == 0)
            continue;
        RTS_UI8 slot[BLKDRVSHM_SLOT_SIZE];
        std::memcpy(slot, p + BLKDRVSHM_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * s, sizeof(slot));
        Word(p, BLKDRVSHM_OFF_CLAIM).fetch_and(~bit); // the slot is the senders' again
        n += DeliverSlot(d, slot, sizeof(slot)) ? 1 : 0;
    }
    return n;
}

RTS_I32 ReadBroadcast(Driver& d)
{
    RTS_UI8* p = d.bc.p;
    if (p == nullptr || Word(p, BLKDRVSHM_BC_OFF_COUNTER).load() == d.bcRead)
        return 0;
    if (SysSemProcessEnter(d.hBcSem, kBroadcastReadMs) != ERR_OK)
        return 0; // not free: a later cycle reads them
    // The area is outside input: the counter and the sequence numbers are
    // believed only as far as the writers' rule goes. Broadcast n lies in slot
    // n mod 5, so the area holds no broadcast above the counter or five or more
    // below it; any other number would hold back every broadcast after it.
    const RTS_UI32 counter = Word(p, BLKDRVSHM_BC_OFF_COUNTER).load();
    if ((RTS_I32)(counter - d.bcRead) < 0)
        d.bcRead = counter; // the counter went back: the area was started afresh
    else if (counter - d.bcRead > BLKDRVSHM_SLOTS)
        d.bcRead = counter - BLKDRVSHM_SLOTS; // what lies further back is overwritten
    RTS_UI8 slots[BLKDRVSHM_SLOTS][BLKDRVSHM_SLOT_SIZE];
    bool fresh[BLKDRVSHM_SLOTS] = {};
    RTS_UI32 highest = d.bcRead;
    for (RTS_UI32 s = 0; s < BLKDRVSHM_SLOTS; ++s) {
        RTS_UI32 seq = Word(p, BLKDRVSHM_BC_OFF_SEQ + 4 * s).load();
        if ((RTS_I32)(seq - d.bcRead) <= 0 || counter - seq >= BLKDRVSHM_SLOTS || seq % BLKDRVSHM_SLOTS != s)
            continue;
        fresh[s] = true;
        std::memcpy(slots[s], p + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * s, BLKDRVSHM_SLOT_SIZE);
        if ((RTS_I32)(seq - highest) > 0)
            highest = seq;
    }
    SysSemProcessLeave(d.hBcSem);
    d.bcRead = highest;
    RTS_I32 n = 0;
    for (RTS_UI32 s = 0; s < BLKDRVSHM_SLOTS; ++s)
        if (fresh[s])
            n += DeliverSlot(d, slots[s], BLKDRVSHM_SLOT_SIZE) ? 1 : 0;
    return n;
}

void ReleaseIdle(Driver& d, RTS_UI32 ulIdleMs)
{
    RTS_UI32 now = SysTimeGetMs();
    rts::RtsLockGuard g(d.lock);
    for (RTS_I32 i = 0; i < BLKDRVSHM_MAX_NODES; ++i) {
        SendChannel& c = d.channels[i];
        if (c.area.hShm == RTS_INVALID_HANDLE || SysTimeAgeMs(now, c.ulLastUse) <= ulIdleMs)
            continue;
        LogAdd(nullptr, CMPID_CmpBlkDrvShm, LOG_DEBUG, 0, 0,
               "Shared memory channel for <address>%d</address> has not been used for <timediff>%d</timediff> ms; "
               "will be released",
               (int)i, (int)(now - c.ulLastUse));
        CloseChannel(c);
    }
}

RTS_I32 TaskStep(Driver& d, RTS_UI32 ulWaitMs)
{
    if (d.hOwnEvent == RTS_INVALID_HANDLE || SysEventWait(d.hOwnEvent, ulWaitMs) != ERR_OK)
        return 0;
    return ReadOwn(d);
}

} // namespace

RTS_RESULT BlkDrvShmSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data)
{
    std::shared_ptr<Driver> d = DriverState();
    if (d == nullptr)
        return hBlkDrv != 0 ? ERR_PARAMETER : ERR_NOT_INITIALIZED;
    return Send(*d, hBlkDrv, addr, data);
}

bool BlkDrvShmDeliverSlot(const RTS_UI8* pSlot, RTS_UI32 ulSlotSize)
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr && DeliverSlot(*d, pSlot, ulSlotSize);
}

RTS_I32 BlkDrvShmReadOwn()
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr ? ReadOwn(*d) : 0;
}

RTS_I32 BlkDrvShmReadBroadcast()
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr ? ReadBroadcast(*d) : 0;
}

void BlkDrvShmReleaseIdle(RTS_UI32 ulIdleMs)
{
    if (std::shared_ptr<Driver> d = DriverState())
        ReleaseIdle(*d, ulIdleMs);
}

RTS_I32 BlkDrvShmTaskStep(RTS_UI32 ulWaitMs)
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr ? TaskStep(*d, ulWaitMs) : 0;
}

void BlkDrvShmTestNoTask(bool bNoTask) { g_bNoTask = bNoTask; }

RTS_I32 BlkDrvShmOwnNumber()
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr ? d->own : -1;
}

RTS_HANDLE BlkDrvShmInterface()
{
    std::shared_ptr<Driver> d = DriverState();
    return d != nullptr ? d->hItf : RTS_INVALID_HANDLE;
}

RTS_I32 BlkDrvShmChannelCount()
{
    std::shared_ptr<Driver> d = DriverState();
    if (d == nullptr)
        return 0;
    rts::RtsLockGuard g(d->lock);
    RTS_I32 n = 0;
    for (const auto& c : d->channels)
        n += c.area.hShm != RTS_INVALID_HANDLE ? 1 : 0;
    return n;
}

// The driver exports nothing by name.
#define CMPBLKDRVSHM_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpBlkDrvShm, CMPBLKDRVSHM_EXPORTS)

CMP_ENTRY(CmpBlkDrvShm, {
    .pfHook = Hook,
})
