// The event manager: events and callback records are pool blocks; each event
// embeds the pool header whose used list is its list of callback records.
//
// Lock order: the event pool (or wildcard pool) lock before a list lock.
// Posts take references (never locks) while callbacks run.
#include <atomic>
#include <cstring>
#include <new>

#include "os/SysTask/SysTaskProgress.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace {

// Keeps a registry of events keyed by id and component, and calls the registered callbacks when an
// event is posted. A post takes a reference on the event's pool, walks the event's callback list,
// then walks the matching wildcard events, and finally sweeps up removals that had to wait.
// Creating, opening, deleting and registering work under the pool locks instead, and check the
// handle against the pools first. The state shared by all calls sits in one ModuleState, which the
// component hook completes at start-up and takes down at exit.
constexpr const char* TAG = "CmpEventMgr";

// Callback-record flags.
constexpr RTS_UI32 CB_IEC = 0x1;
// Set when a removal meets a post that still holds the list. The record stays linked, but Call,
// Register and Unregister pass over it until a sweep releases it.
constexpr RTS_UI32 CB_REMOVED = 0x4;
constexpr RTS_UI32 CB_REMOVAL_COUNTED = 0x100; // counted in the event's removals pending
// Event flag set when its deletion has started; such an event is not found any more.
constexpr RTS_UI32 EV_DELETING = 0x80000000u;

// One event, which is also what an event handle points to. ulCallbacks counts records until they
// are released, so it still includes those marked CB_REMOVED; iRemovalsPending says how many of
// them a sweep has yet to finish.
struct EventRecord {
    RTS_UI32 ulEventId;
    RTS_HANDLE hList;
    CMPID cmpId;
    RTS_I32 iMaxCallbacks;
    std::atomic<RTS_UI32> ulCallbacks;
    std::atomic<RTS_I32> iRemovalsPending;
    std::atomic<RTS_UI32> ulFlags;
    alignas(8) unsigned char list[80];
};
// The fields before the list take 40 bytes with padding, and the list adds 80. The buffer sizes in
// ModuleState are worked out from this total, so a new field means resizing them too.
static_assert(sizeof(EventRecord) == 120, "event records are 120 bytes");

// One registration. The exported functions fill either pInterface or pfCallback and leave the
// other null; pEvent leads back to the counters that ReleaseCallback must correct.
struct CallbackRecord {
    ICmpEventCallback* pInterface;
    PF_EVENTCALLBACKFUNCTION pfCallback;
    void* pUserParameter;
    std::atomic<RTS_UI32> ulFlags;
    std::atomic<RTS_I32> iCallsInProgress;
    EventRecord* pEvent;
    void* pReserved;
};
static_assert(sizeof(CallbackRecord) == 48, "callback records are 48 bytes");

void ReleaseEvent(void* pBlock, void* pUser);
void ReleaseCallback(void* pBlock, void* pUser);

// The buffers fit the pattern 80 + n * (block size + 24): 80 + 50 * (120 + 24) = 7280 for the
// events, 80 + 1 * 144 = 224 for the wildcard and 80 + 10 * (48 + 24) = 800 for the callbacks. The
// 10 callback records are shared by all events.
struct ModuleState {
    alignas(8) unsigned char events[7280];   // 50 events
    alignas(8) unsigned char wildcards[224]; // 1 wildcard event
    alignas(8) unsigned char callbacks[800]; // 10 callback records
    alignas(8) unsigned char spare[640];     // 88-byte blocks, no reachable user
    RTS_HANDLE hEvents = RTS_INVALID_HANDLE;
    RTS_HANDLE hWildcards = RTS_INVALID_HANDLE;
    RTS_HANDLE hCallbacks = RTS_INVALID_HANDLE;
    RTS_HANDLE hSpare = RTS_INVALID_HANDLE;
    // Events of the manager itself, with ids EVT_EventCreate + index: 0 is posted after a create,
    // 1 before a delete, 2 on open, 3 on close and 4 in each communication cycle.
    RTS_HANDLE own[5] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                         RTS_INVALID_HANDLE};
    // Tells PostValid that some removal or delete was put off, so that an ordinary post costs one
    // load here and no sweep.
    std::atomic<int> bRemovalsPending{0};
};

ModuleState& S()
{
    // Built at the first call, so an EventCreate that runs before this file's own statics are
    // initialised still finds valid state.
    static ModuleState s;
    return s;
}

// Both forms count as no handle, because FindIn reports a miss as null while the pools and
// exported functions use RTS_INVALID_HANDLE.
bool Bad(const void* h) { return h == nullptr || h == RTS_INVALID_HANDLE; }
EventRecord* Ev(RTS_HANDLE h) { return static_cast<EventRecord*>(h); }

// Takes and gives back the event pool's lock (no-op for a pool without one).
using PoolLock = rts::CmpScopeLock<MemPoolLock, MemPoolUnlock>;

RTS_HANDLE CreatePool(RTS_SIZE blockSize, unsigned char* buffer, RTS_SIZE size, PF_MEMPOOL_RELEASE pfRelease,
                      RTS_RESULT* pResult)
{
    MemPoolCreateInfo ci{};
    ci.ulFlags = MEMPOOL_FLAG_STATIC;
    ci.pfRelease = pfRelease;
    ci.u.Static = {blockSize, size, buffer};
    return MemPoolCreate(&ci, pResult);
}

// Can be called again at any time: a pool whose handle is set is left alone. The first failure
// stops the chain, and a later call goes on with the handles that are still invalid.
RTS_RESULT CreatePools()
{
    ModuleState& s = S();
    RTS_RESULT r = ERR_OK;
    if (s.hEvents == RTS_INVALID_HANDLE)
        s.hEvents = CreatePool(sizeof(EventRecord), s.events, sizeof(s.events), ReleaseEvent, &r);
    if (r == ERR_OK && s.hWildcards == RTS_INVALID_HANDLE)
        s.hWildcards = CreatePool(sizeof(EventRecord), s.wildcards, sizeof(s.wildcards), ReleaseEvent, &r);
    if (r == ERR_OK && s.hCallbacks == RTS_INVALID_HANDLE)
        s.hCallbacks = CreatePool(sizeof(CallbackRecord), s.callbacks, sizeof(s.callbacks), ReleaseCallback, &r);
    if (r == ERR_OK && s.hSpare == RTS_INVALID_HANDLE)
        s.hSpare = CreatePool(88, s.spare, sizeof(s.spare), nullptr, &r);
    return r;
}

// The pool an event handle belongs to, with that pool left LOCKED; or
// RTS_INVALID_HANDLE (nothing locked) when the handle is no event.
RTS_HANDLE LockValid(RTS_HANDLE hEvent)
{
    ModuleState& s = S();
    if (Bad(hEvent))
        return RTS_INVALID_HANDLE;
    for (RTS_HANDLE hPool : {s.hEvents, s.hWildcards}) {
        if (hPool != RTS_INVALID_HANDLE && MemPoolIsValidBlock(hPool, hEvent) == ERR_OK) {
            // An event whose deletion has begun can still be a valid block, so the flag decides.
            // In that case the lock taken by the check is given back here, since the caller will
            // not unlock anything on RTS_INVALID_HANDLE.
            if (!(Ev(hEvent)->ulFlags.load() & EV_DELETING))
                return hPool;
            MemPoolUnlock(hPool);
            return RTS_INVALID_HANDLE;
        }
    }
    return RTS_INVALID_HANDLE;
}

// The pool of an event with one reference taken on it, so that the event
// outlives the post; RTS_INVALID_HANDLE when the handle is no event.
RTS_HANDLE RefValid(RTS_HANDLE hEvent)
{
    ModuleState& s = S();
    if (Bad(hEvent))
        return RTS_INVALID_HANDLE;
    // Success leaves a reference on the pool, which the caller must hand back with
    // MemPoolReleaseRef_LF once the callbacks are through.
    for (RTS_HANDLE hPool : {s.hEvents, s.hWildcards})
        if (hPool != RTS_INVALID_HANDLE && MemPoolIsValidBlock_LF(hPool, hEvent) == ERR_OK)
            return hPool;
    return RTS_INVALID_HANDLE;
}

// The caller holds the pool's lock during the walk. Id and component must both be equal, without
// wildcard matching, and a miss is null, not RTS_INVALID_HANDLE.
EventRecord* FindIn(RTS_HANDLE hPool, RTS_UI32 id, CMPID cmp)
{
    if (hPool == RTS_INVALID_HANDLE)
        return nullptr;
    for (void* p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(hPool, p, nullptr)) {
        EventRecord* e = static_cast<EventRecord*>(p);
        if (e->ulEventId == id && e->cmpId == cmp && !(e->ulFlags.load() & EV_DELETING))
            return e;
    }
    return nullptr;
}

void PostOwn(int index, RTS_UI32 id, CMPID cmp)
{
    RTS_HANDLE h = S().own[index];
    // The manager's events do not exist before CH_INIT and are gone after CH_EXIT; notices are
    // silently dropped then. This also covers the creation of own[0], whose handle is not stored
    // yet when its own notice is due.
    if (h == RTS_INVALID_HANDLE)
        return;
    // The parameter lives on this stack frame, so a callback must copy what it wants to keep.
    EventParamEvent param{id, cmp};
    EventPost2(h, 1, 1, &param);
}

// ---- removal and release ------------------------------------------------------------------

void ReleaseCallback(void* pBlock, void*)
{
    auto* cb = static_cast<CallbackRecord*>(pBlock);
    EventRecord* e = cb->pEvent;
    if (e == nullptr)
        return;
    e->ulCallbacks.fetch_sub(1);
    // Only records that RemoveCallback counted are subtracted. Records that go because their whole
    // event is released were never added, and would drive the counter below zero.
    if (cb->ulFlags.load() & CB_REMOVAL_COUNTED)
        e->iRemovalsPending.fetch_sub(1);
}

void ReleaseEvent(void* pBlock, void*)
{
    auto* e = static_cast<EventRecord*>(pBlock);
    if (Bad(e->hList))
        return;
    // No post holds the event any more: every record can go.
    MemPoolReleaseBlocks(e->hList, 0, e);
    // The records go back before the list pool is deleted, as they are linked in it. The handle is
    // then invalidated so that PostList, SweepList and a second release leave the event alone.
    MemPoolDelete(e->hList, TAG);
    e->hList = RTS_INVALID_HANDLE;
}

// Removes one record from the event's list, or marks it (10) while a post holds the list.
RTS_RESULT RemoveCallback(EventRecord* e, CallbackRecord* cb)
{
    // fetch_or returns the old flags, so only the call that sets the bit raises the counter. A
    // second attempt on the same record would otherwise add two while ReleaseCallback subtracts
    // one.
    if (!(cb->ulFlags.fetch_or(CB_REMOVAL_COUNTED) & CB_REMOVAL_COUNTED))
        e->iRemovalsPending.fetch_add(1);
    RTS_RESULT r = MemPoolRemoveUsedBlockFromPool_LF(cb, e->hList);
    if (r == ERR_OK)
        return MemPoolPutBlock_LF(cb, e);
    // A post is walking the list, so the record must stay linked for it. The mark keeps later
    // passes from calling it, and the module flag makes a later Sweep finish the job.
    if (r == ERR_REQUEST_PENDING) {
        cb->ulFlags.fetch_or(CB_REMOVED);
        S().bRemovalsPending.store(1);
    }
    return r;
}

// Finishes the deferred removals of one event's list, when no post holds it.
void SweepList(EventRecord* e)
{
    if (!Bad(e->hList) && e->iRemovalsPending.load() > 0)
        MemPoolReleaseBlocks(e->hList, 1, e);
}

void Sweep()
{
    ModuleState& s = S();
    // The flag is cleared before the work, not after it: a removal put off while the sweep runs
    // sets it again and is not lost.
    if (!s.bRemovalsPending.exchange(0))
        return;
    bool again = false;
    for (RTS_HANDLE hPool : {s.hEvents, s.hWildcards}) {
        if (hPool == RTS_INVALID_HANDLE)
            continue;
        PoolLock g(hPool);
        for (void* p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(hPool, p, nullptr)) {
            SweepList(static_cast<EventRecord*>(p));
            again |= static_cast<EventRecord*>(p)->iRemovalsPending.load() > 0;
        }
        // Deletes deferred while posts held the pool.
        if (MemPoolReleaseBlocks(hPool, 1, nullptr) == ERR_REQUEST_PENDING) {
            if (MemPoolLock_LF(hPool) == ERR_IN_USE)
                again = true;
            MemPoolUnlock_LF(hPool);
        }
    }
    // Something was still held, so the flag goes back up and the next post or communication cycle
    // tries again.
    if (again)
        s.bRemovalsPending.store(1);
}

// ---- posting ---------------------------------------------------------------------------------

// A wildcard matches on the event's class and number; the component ids are
// not compared (the post data names the poster).
bool Matches(const EventRecord* w, RTS_UI32 id)
{
    // The class is the upper half of the id and the number the lower. A wildcard with class 2 and
    // number EVT_ANY matches 0x00020005, whose upper half is 2, but not 0x00030005.
    RTS_UI32 wNum = w->ulEventId & 0xFFFF, wCls = w->ulEventId >> 16;
    if (wNum != EVT_ANY && wNum != (id & 0xFFFF))
        return false;
    return wCls == EVT_ANY || wCls == (id >> 16);
}

void Call(CallbackRecord* cb, EventPostData* pData)
{
    RTS_UI32 flags = cb->ulFlags.load(std::memory_order_acquire);
    if (flags & (CB_REMOVED | CB_IEC))
        return; // this system runs no IEC code
    // The same post data goes to each callback in turn, and this field is rewritten before every
    // call. A callback must therefore read it during the call; afterwards it belongs to the next
    // one.
    if (pData != nullptr)
        pData->pUserParameter = cb->pUserParameter;
    cb->iCallsInProgress.fetch_add(1);
    // For an interface record, the first argument is the second pointer stored at pBase, or null
    // when pBase is null. An interface without pfOnEvent is skipped without an error.
    if (cb->pfCallback != nullptr)
        cb->pfCallback(pData);
    else if (cb->pInterface != nullptr && cb->pInterface->pfOnEvent != nullptr)
        cb->pInterface->pfOnEvent(cb->pInterface->pBase != nullptr ? static_cast<void**>(cb->pInterface->pBase)[1]
                                                                   : nullptr,
                                  pData);
    cb->iCallsInProgress.fetch_sub(1);
}

// Calls every callback of one event's list, holding the list by a reference.
void PostList(EventRecord* e, EventPostData* pData)
{
    if (e->ulCallbacks.load() == 0 || Bad(e->hList))
        return;
    // The reference, not the lock, keeps the list stable, so callbacks run unlocked. An unregister
    // that comes meanwhile gets ERR_REQUEST_PENDING and marks its record instead of unlinking it.
    if (MemPoolAddRef_LF(e->hList, nullptr) != ERR_OK)
        return;
    for (void* p = MemPoolGetFirstBlock(e->hList, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(e->hList, p, nullptr))
        Call(static_cast<CallbackRecord*>(p), pData);
    MemPoolReleaseRef_LF(e->hList, nullptr);
    // Must follow the release of the reference, since this post's own hold would keep the removals
    // waiting. If another post still holds the list, they are left for a later sweep.
    SweepList(e);
}

// The caller holds a reference on the pool of e. The event's own callbacks run first, then those
// of the matching wildcard events.
void PostHeld(EventRecord* e, EventPostData* pData)
{
    ModuleState& s = S();
    PostList(e, pData);
    RTS_HANDLE hW = s.hWildcards;
    if (hW == RTS_INVALID_HANDLE || MemPoolGetFirstBlock(hW, nullptr) == nullptr)
        return;
    RTS_I32 n = 0;
    // The wildcard events live in a pool of their own, which the caller's reference need not
    // cover, so it is held separately while their callbacks run.
    if (MemPoolAddRef_LF(hW, &n) != ERR_OK)
        return;
    for (void* p = MemPoolGetFirstBlock(hW, nullptr); p != nullptr; p = MemPoolGetNextBlock(hW, p, nullptr)) {
        auto* w = static_cast<EventRecord*>(p);
        // Leaving out e matters when the posted event is itself a wildcard: its callbacks have
        // already run above and would be called twice.
        if (w != e && !(w->ulFlags.load() & EV_DELETING) && Matches(w, e->ulEventId))
            PostList(w, pData);
    }
    MemPoolReleaseRef_LF(hW, nullptr);
}

// ---- registration ------------------------------------------------------------------------------

RTS_RESULT Register(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, ICmpEventCallback* pInterface,
                    RTS_UI32 bIec, void* pUser)
{
    if (pfCallback == nullptr && pInterface == nullptr)
        return ERR_PARAMETER;
    // The pool stays locked until the end of the function, so the event cannot be deleted between
    // the check of the handle and the linking of the record.
    RTS_HANDLE hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    EventRecord* e = Ev(hEvent);
    RTS_RESULT r = ERR_OK;
    if (bIec && (e->ulFlags.load() & EVENT_FLAG_NO_IEC))
        r = ERR_NOT_SUPPORTED;
    else if (e->ulCallbacks.load() == 0) {
        // NewEvent makes the list with MEMPOOL_FLAG_LATE_LOCK, so its lock is created here, while
        // the event has no callbacks, and before the PoolLock below needs it.
        r = MemPoolCreateSyncObject(e->hList);
        if (r == ERR_NOT_INITIALIZED)
            r = ERR_OK; // no locks before the pool component is enabled: one thread only
    }
    if (r == ERR_OK) {
        PoolLock g(e->hList);
        // Counts only records not marked as removed, unlike ulCallbacks. With a maximum of 2 and
        // two linked records, one of them marked, live is 1 and a new registration is still
        // accepted.
        RTS_UI32 live = 0;
        for (void* p = MemPoolGetFirstBlock(e->hList, nullptr); p != nullptr && r == ERR_OK;
             p = MemPoolGetNextBlock(e->hList, p, nullptr)) {
            auto* cb = static_cast<CallbackRecord*>(p);
            if (cb->ulFlags.load() & CB_REMOVED)
                continue;
            ++live;
            // Function, interface and user parameter together identify a registration, so the same
            // function may be registered again with a different parameter.
            if (cb->pfCallback == pfCallback && cb->pInterface == pInterface && cb->pUserParameter == pUser)
                r = ERR_DUPLICATE;
        }
        // A negative maximum means no limit, while 0 refuses every registration, as live is then
        // already 0 >= 0.
        if (r == ERR_OK && e->iMaxCallbacks >= 0 && live >= (RTS_UI32)e->iMaxCallbacks)
            r = ERR_LIMIT_REACHED;
        if (r == ERR_OK) {
            auto* cb = static_cast<CallbackRecord*>(MemPoolGetBlock2(S().hCallbacks, 1, TAG, nullptr));
            if (cb == nullptr) {
                r = ERR_NO_MEMORY;
            } else {
                cb->pInterface = pInterface;
                cb->pfCallback = pfCallback;
                cb->pUserParameter = pUser;
                // Overwrites the whole word, so removal bits from an earlier use of the block
                // cannot carry over and hide the new callback.
                cb->ulFlags.store(bIec ? CB_IEC : 0);
                cb->pEvent = e;
                // Raised before the record is linked, because PostList leaves at once on a count
                // of 0. All fields are set by now too, since posts walk the list without taking
                // its lock.
                e->ulCallbacks.fetch_add(1);
                r = MemPoolAddUsedBlockToPool(cb, e->hList);
            }
        }
    }
    MemPoolUnlock(hPool);
    return r;
}

RTS_RESULT Unregister(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, ICmpEventCallback* pInterface,
                      void* pUser, bool anyUser)
{
    if (pfCallback == nullptr && pInterface == nullptr)
        return ERR_PARAMETER;
    RTS_HANDLE hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    EventRecord* e = Ev(hEvent);
    RTS_RESULT r = ERR_NOT_FOUND;
    {
        PoolLock g(e->hList);
        for (void* p = MemPoolGetFirstBlock(e->hList, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(e->hList, p, nullptr)) {
            auto* cb = static_cast<CallbackRecord*>(p);
            if (cb->ulFlags.load() & CB_REMOVED)
                continue;
            // Only the first match is removed. If one function was registered with two user
            // parameters, a call with anyUser takes away one registration and a second call is
            // needed for the other.
            if (cb->pfCallback == pfCallback && cb->pInterface == pInterface &&
                (anyUser || cb->pUserParameter == pUser)) {
                // ERR_REQUEST_PENDING is handed to the caller: the registration is marked, but its
                // record is released later, so a callback may still be running on return.
                r = RemoveCallback(e, cb);
                // The walk has to stop here, because the record may already be back in its pool
                // and its link to the next block can no longer be followed.
                break;
            }
        }
    }
    MemPoolUnlock(hPool);
    return r;
}

// The caller holds hPool's lock, so its search for an existing event and this creation are one
// step for other threads.
RTS_HANDLE NewEvent(RTS_HANDLE hPool, RTS_UI32 id, CMPID cmp, RTS_I32 max, RTS_UI32 flags, RTS_RESULT* pResult)
{
    auto* e = static_cast<EventRecord*>(MemPoolGetBlock2(hPool, 1, TAG, nullptr));
    if (e == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    // Constructs the record afresh, because the block may carry bytes from an earlier event, and
    // the atomics need a defined start value.
    new (e) EventRecord{};
    e->ulEventId = id;
    e->cmpId = cmp;
    e->iMaxCallbacks = max;
    // A caller's flags cannot include EV_DELETING; with it set, no lookup would find the new
    // event.
    e->ulFlags.store(flags & ~EV_DELETING);
    MemPoolCreateInfo ci{};
    ci.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_LATE_LOCK;
    // The 80 bytes hold just the pool header and no blocks of its own. The records linked in it
    // come from hCallbacks.
    ci.u.Static = {sizeof(CallbackRecord), sizeof(e->list), e->list};
    RTS_RESULT r = ERR_OK;
    e->hList = MemPoolCreate(&ci, &r);
    if (r != ERR_OK) {
        MemPoolPutBlock(e);
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Linked last, so a walk through the pool meets only events with complete fields and a list.
    MemPoolAddUsedBlock(e);
    RTS_SETRESULT(pResult, ERR_OK);
    return e;
}

} // namespace

// ---- creation, opening and deletion -------------------------------------------------------------

RTS_HANDLE EventCreate(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult)
{
    return EventCreate3(ulEventId, cmpId, nullptr, pResult);
}

RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, CMPID cmpId, RTS_I32 nMaxCallbacks, RTS_RESULT* pResult)
{
    const RTS_I32 params[2] = {nMaxCallbacks, 0};
    return EventCreate3(ulEventId, cmpId, params, pResult);
}

// pParams, when given, must point to two values: the maximum number of callbacks and the event
// flags. Null means no limit and no flags.
RTS_HANDLE EventCreate3(RTS_UI32 ulEventId, CMPID cmpId, const RTS_I32* pParams, RTS_RESULT* pResult)
{
    RTS_RESULT r = CreatePools();
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE h;
    {
        // One lock spans the search and the creation, so two threads cannot both create the same
        // event. An existing one gives ERR_DUPLICATE and not its handle; EventOpen is the way to
        // get that.
        PoolLock g(S().hEvents);
        if (FindIn(S().hEvents, ulEventId, cmpId) != nullptr) {
            RTS_SETRESULT(pResult, ERR_DUPLICATE);
            return RTS_INVALID_HANDLE;
        }
        h = NewEvent(S().hEvents, ulEventId, cmpId, pParams != nullptr ? pParams[0] : -1,
                     pParams != nullptr ? (RTS_UI32)pParams[1] : 0, pResult);
    }
    // Posted only after the lock's scope has ended, so the callbacks of the notice do not run
    // under the pool lock.
    if (h != RTS_INVALID_HANDLE)
        PostOwn(0, ulEventId, cmpId);
    return h;
}

RTS_HANDLE EventOpen(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult)
{
    ModuleState& s = S();
    RTS_RESULT r = CreatePools();
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Sent before either lock is taken, and so also for an open that then fails with
    // ERR_NOT_FOUND.
    PostOwn(2, ulEventId, cmpId);
    PoolLock g(s.hEvents);
    if (EventRecord* e = FindIn(s.hEvents, ulEventId, cmpId)) {
        RTS_SETRESULT(pResult, ERR_OK);
        return e;
    }
    // Taken while the event pool's lock is still held; the two are always nested in this order
    // here. Both stay held through NewEvent.
    PoolLock gw(s.hWildcards);
    if (EventRecord* w = FindIn(s.hWildcards, ulEventId, cmpId)) {
        RTS_SETRESULT(pResult, ERR_OK);
        return w;
    }
    // Only an id or component with a wildcard part is created on opening. An ordinary event must
    // already have been made by EventCreate.
    if (cmpId == EVT_ANY_COMPONENT || (ulEventId >> 16) == EVT_ANY || (ulEventId & 0xFFFF) == EVT_ANY)
        return NewEvent(s.hWildcards, ulEventId, cmpId, -1, 0, pResult);
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return RTS_INVALID_HANDLE;
}

// Releases nothing and only posts the notice. The handle goes on working until the event is
// deleted.
RTS_RESULT EventClose(RTS_HANDLE hEvent)
{
    RTS_HANDLE hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // Copied under the lock, because after the unlock the event may be deleted and its block may
    // hold another one.
    RTS_UI32 id = Ev(hEvent)->ulEventId;
    CMPID cmp = Ev(hEvent)->cmpId;
    MemPoolUnlock(hPool);
    PostOwn(3, id, cmp);
    return ERR_OK;
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent)
{
    RTS_HANDLE hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE) {
        LogAdd(nullptr, CMPID_CmpEventMgr, LOG_ERROR, ERR_FAILED, 1,
               "EventDelete() is called with an invalid event handle or invalid event pool");
        return ERR_PARAMETER;
    }
    EventRecord* e = Ev(hEvent);
    RTS_UI32 id = e->ulEventId;
    CMPID cmp = e->cmpId;
    MemPoolUnlock(hPool);
    PostOwn(1, id, cmp);

    // The pool was open while the notice went out: another thread may have
    // deleted the event meanwhile, and its block may serve a new event now.
    hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // The identity is compared before the flag is set, and the short circuit keeps a new event in
    // the same block from being marked. The old flags from fetch_or let just one of several
    // deleting threads go on.
    if (e->ulEventId != id || e->cmpId != cmp || (e->ulFlags.fetch_or(EV_DELETING) & EV_DELETING)) {
        MemPoolUnlock(hPool);
        return ERR_PARAMETER; // deleted by another thread, or another event by now
    }
    // Posts hold the event pool by a reference; while they run, the delete waits.
    RTS_RESULT r = MemPoolRemoveUsedBlock_LF(e);
    MemPoolUnlock(hPool);
    if (r == ERR_OK)
        return MemPoolPutBlock_LF(e, nullptr);
    // The event can no longer be found or opened, but its block is only released by a later Sweep.
    // The caller sees the pending code as the result.
    if (r == ERR_REQUEST_PENDING)
        S().bRemovalsPending.store(1);
    return r;
}

RTS_RESULT EventDeleteAll(void)
{
    ModuleState& s = S();
    for (RTS_HANDLE hPool : {s.hEvents, s.hWildcards}) {
        if (hPool == RTS_INVALID_HANDLE)
            continue;
        // Each round searches again from the first block, since EventDelete needs the pool
        // unlocked and its notice may change the list. The loop ends although pending deletes stay
        // linked, because they carry EV_DELETING and are skipped.
        for (;;) {
            void* p = nullptr;
            {
                PoolLock g(hPool);
                for (p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr;
                     p = MemPoolGetNextBlock(hPool, p, nullptr))
                    if (!(Ev(p)->ulFlags.load() & EV_DELETING))
                        break;
            }
            if (p == nullptr)
                break;
            EventDelete(p);
        }
    }
    return ERR_OK;
}

// ---- callbacks ----------------------------------------------------------------------------------

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec)
{
    return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter)
{
    if (pfCallback == nullptr)
        return ERR_PARAMETER;
    return Register(hEvent, pfCallback, nullptr, bIec, pUserParameter);
}

RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pInterface)
{
    return EventRegisterCallback3(hEvent, pInterface, 0, nullptr);
}

RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback* pInterface, void* pUserParameter)
{
    return EventRegisterCallback3(hEvent, pInterface, 0, pUserParameter);
}

RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback* pInterface, RTS_UI32 bIec,
                                  void* pUserParameter)
{
    if (pInterface == nullptr)
        return ERR_PARAMETER;
    return Register(hEvent, nullptr, pInterface, bIec, pUserParameter);
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback)
{
    return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter)
{
    if (pfCallback == nullptr)
        return ERR_PARAMETER;
    // A null parameter removes a registration whatever its user parameter is, so one made with
    // null cannot be singled out from others of the same function.
    return Unregister(hEvent, pfCallback, nullptr, pUserParameter, pUserParameter == nullptr);
}

RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pInterface)
{
    if (pInterface == nullptr)
        return ERR_PARAMETER;
    return Unregister(hEvent, nullptr, pInterface, nullptr, true);
}

RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult)
{
    return EventRegisteredCallbacks2(hEvent, 1, pResult);
}

RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bCheck, RTS_RESULT* pResult)
{
    // Without the check the handle is read directly, so the caller must know that the event still
    // exists. The count on either path includes removals that are not yet finished.
    if (!bCheck && !Bad(hEvent)) {
        RTS_SETRESULT(pResult, ERR_OK);
        return Ev(hEvent)->ulCallbacks.load();
    }
    RTS_HANDLE hPool = LockValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_UI32 n = Ev(hEvent)->ulCallbacks.load();
    MemPoolUnlock(hPool);
    RTS_SETRESULT(pResult, ERR_OK);
    return n;
}

// ---- posting ------------------------------------------------------------------------------------

namespace {

// Posts to the event of a handle; the data is taken (pfData) only once the
// event is held. A stale handle is looked up, never read: the block may be
// free (0xAA) by now.
template <typename F>
RTS_RESULT PostValid(RTS_HANDLE hEvent, F&& pfData)
{
    RTS_HANDLE hPool = RefValid(hEvent);
    if (hPool == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // pfData runs here, after the reference is taken, so EventPost2 can read id and component from
    // a block that stays in place.
    PostHeld(Ev(hEvent), pfData(Ev(hEvent)));
    MemPoolReleaseRef_LF(hPool, nullptr);
    // A post from another thread can be what a waiting exit looks for.
    rts::progress::Raise();
    // Comes after the reference is given back; otherwise this post itself would keep deletes in
    // the pool pending.
    if (S().bRemovalsPending.load())
        Sweep();
    return ERR_OK;
}

} // namespace

RTS_RESULT EventPost(RTS_HANDLE hEvent, EventPostData* pEventPostData)
{
    return PostValid(hEvent, [pEventPostData](EventRecord*) { return pEventPostData; });
}

RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter)
{
    // Lives outside the lambda because the callbacks use it until PostValid returns.
    EventPostData d{};
    return PostValid(hEvent, [&](EventRecord* e) {
        d = EventPostData{e->ulEventId, e->cmpId, usParamId, usVersion, pParameter, nullptr};
        return &d;
    });
}

RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, CMPID cmpId, EventPostData* pEventPostData)
{
    RTS_HANDLE h;
    {
        PoolLock g(S().hEvents);
        // Only the ordinary events are searched by id; wildcard events get their share through
        // PostHeld.
        h = FindIn(S().hEvents, ulEventId, cmpId);
    }
    if (h == nullptr)
        return ERR_NOT_FOUND;
    RTS_RESULT r = EventPost(h, pEventPostData);
    // The lock is released before the post, so the event can vanish in between. The caller gave no
    // handle, so that case is reported as not found.
    return r == ERR_PARAMETER ? ERR_NOT_FOUND : r;
}

// For 0x00020005 this gives the number 5, and EventGetClass gives the class 2.
RTS_UI16 EventGetEvent(RTS_UI32 ulEventId) { return (RTS_UI16)(ulEventId & 0xFFFF); }
RTS_UI16 EventGetClass(RTS_UI32 ulEventId) { return (RTS_UI16)(ulEventId >> 16); }

// ---- lower-case functions that do more than forward ------------------------------------------------

namespace {

// This system runs no IEC code: the IEC registrations register nothing.
RTS_RESULT LcRegisterFunction(RTS_HANDLE, void*, RTS_UI32) { return ERR_NOT_SUPPORTED; }
RTS_RESULT LcRegisterFunction2(RTS_HANDLE, void*, RTS_UI32, void*) { return ERR_NOT_SUPPORTED; }
RTS_RESULT LcRegister(RTS_HANDLE, void*, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
}
RTS_RESULT LcRegister2(RTS_HANDLE, void*, void*, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
}

RTS_HANDLE LcOpen(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult)
{
    RTS_HANDLE h = EventOpen(ulEventId, cmpId, pResult);
    // Checked after the open, so the open notice has gone out even when the event is refused. The
    // event itself stays as it was.
    if (h != RTS_INVALID_HANDLE && (Ev(h)->ulFlags.load() & EVENT_FLAG_NO_IEC)) {
        RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

RTS_RESULT LcPost(RTS_HANDLE hEvent, const EventPostData* pData)
{
    EventPostData d{};
    if (pData != nullptr)
        d = *pData;
    // The copy is needed because Call writes pUserParameter into the data, and the caller's record
    // is const here. A null pData becomes a zeroed record, so callbacks still get a valid pointer.
    d.pUserParameter = nullptr;
    return EventPost(hEvent, &d);
}

RTS_RESULT LcPostByEvent(RTS_UI32 ulEventId, CMPID cmpId, const EventPostData* pData)
{
    EventPostData d{};
    if (pData != nullptr)
        d = *pData;
    d.pUserParameter = nullptr;
    return EventPostByEvent(ulEventId, cmpId, &d);
}

RTS_RESULT LcPostByEvent2(RTS_UI32 ulEventId, CMPID cmpId, RTS_UI16 usParamId, RTS_UI16 usVersion,
                          void* pParameter)
{
    EventPostData d{ulEventId, cmpId, usParamId, usVersion, pParameter, nullptr};
    return EventPostByEvent(ulEventId, cmpId, &d);
}

RTS_RESULT LcUnregisterFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pf)
{
    return EventUnregisterCallbackFunction(hEvent, pf);
}

RTS_RESULT EventMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = S();
    switch (ulHook) {
    case CH_INIT: {
        // Keeps the first error while the rest of the set-up goes on, so one failure does not
        // leave the remaining events uncreated.
        RTS_RESULT first = CreatePools();
        // Pools made by an early EventCreate, before the pool component was
        // enabled, get their locks now.
        for (RTS_HANDLE h : {s.hEvents, s.hWildcards, s.hCallbacks, s.hSpare})
            if (h != RTS_INVALID_HANDLE)
                MemPoolCreateSyncObject(h);
        for (int i = 0; i < 5; ++i) {
            // A repeated CH_INIT keeps the handles it has; creating them again would give
            // ERR_DUPLICATE.
            if (s.own[i] != RTS_INVALID_HANDLE)
                continue;
            RTS_RESULT r = ERR_OK;
            s.own[i] = EventCreate(EVT_EventCreate + (RTS_UI32)i, CMPID_CmpEventMgr, &r);
            if (first == ERR_OK)
                first = r;
        }
        return first;
    }
    case CH_EXIT3:
        Sweep();
        return ERR_OK;
    case CH_EXIT:
        // The manager's events go first. Once own[1] is invalid, the deletions that follow,
        // including those of EventDeleteAll, post no more notices.
        for (RTS_HANDLE& h : s.own) {
            if (h != RTS_INVALID_HANDLE)
                EventDelete(h);
            h = RTS_INVALID_HANDLE;
        }
        EventDeleteAll();
        // Set by hand because Sweep returns at once without it, and deletes that were put off must
        // be finished before the pools go.
        s.bRemovalsPending.store(1);
        Sweep();
        // The callback pool is deleted after both event pools, since the events' lists link blocks
        // that belong to it. Invalid handles let CreatePools build everything again later.
        for (RTS_HANDLE* h : {&s.hEvents, &s.hWildcards, &s.hCallbacks, &s.hSpare}) {
            if (*h != RTS_INVALID_HANDLE)
                MemPoolDelete(*h, TAG);
            *h = RTS_INVALID_HANDLE;
        }
        return ERR_OK;
    case CH_COMM_CYCLE: {
        unsigned char zero[8] = {};
        if (s.own[4] != RTS_INVALID_HANDLE)
            EventPost2(s.own[4], 1, 1, zero);
        // Forces a full sweep in every cycle, so leftovers are cleared even when nothing is
        // posted.
        s.bRemovalsPending.store(1);
        Sweep();
        return ERR_OK;
    }
    default:
        return ERR_OK;
    }
}

} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(LcOpen, Handle)
RTS_ON_THROW(EventCreate, Handle)
RTS_ON_THROW(EventCreate2, Handle)
RTS_ON_THROW(EventCreate3, Handle)
RTS_ON_THROW(EventOpen, Handle)
RTS_ON_THROW(EventRegisteredCallbacks, Value)
RTS_ON_THROW(EventRegisteredCallbacks2, Value)

#define CMPEVENTMGR_EXPORTS(BOTH, LC, OWN, C)                                  \
    BOTH(eventunregistercallbackfunction2, EventUnregisterCallbackFunction2) \
    LC(eventunregistercallbackfunction, LcUnregisterFunction)                \
    BOTH(eventunregistercallback, EventUnregisterCallback)                   \
    BOTH(eventregisteredcallbacks, EventRegisteredCallbacks)                 \
    LC(eventregistercallbackfunction2, LcRegisterFunction2)                  \
    LC(eventregistercallbackfunction, LcRegisterFunction)                    \
    LC(eventregistercallback2, LcRegister2)                                  \
    LC(eventregistercallback, LcRegister)                                    \
    LC(eventpostbyevent2, LcPostByEvent2)                                    \
    LC(eventpostbyevent, LcPostByEvent)                                      \
    BOTH(eventpost2, EventPost2)                                             \
    LC(eventpost, LcPost)                                                    \
    LC(eventopen, LcOpen)                                                    \
    BOTH(eventgetevent, EventGetEvent)                                       \
    BOTH(eventgetclass, EventGetClass)                                       \
    BOTH(eventdelete, EventDelete)                                           \
    BOTH(eventcreate2, EventCreate2)                                         \
    BOTH(eventcreate, EventCreate)                                           \
    BOTH(eventclose, EventClose)                                             \
    C(EventPostByEvent)                                                      \
    C(EventPost)                                                             \
    C(EventRegisteredCallbacks2)                                             \
    C(EventUnregisterCallbackFunction)                                       \
    C(EventRegisterCallbackFunction2)                                        \
    C(EventRegisterCallbackFunction)                                         \
    C(EventRegisterCallback3)                                                \
    C(EventRegisterCallback2)                                                \
    C(EventRegisterCallback)                                                 \
    C(EventOpen)                                                             \
    C(EventDeleteAll)                                                        \
    C(EventCreate3)
CMP_EXPORT_TABLES(CmpEventMgr, CMPEVENTMGR_EXPORTS)

CMP_ENTRY(CmpEventMgr, {.pfHook = EventMgrHook})
