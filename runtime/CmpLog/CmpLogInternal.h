// Inside the logging component: the logger record, the ring slot and the
// module state shared by its files. Not for other components.
#pragma once

#include <atomic>

#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CmpStd/CmpScopeLock.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace rts::log {

// Bit 0 of state is set while the slot is written; sequence grows after each
// write. The entry is accessed only with atomic word loads and stores, so a
// reader racing a writer sees a torn copy and drops it by the sequence test.
struct RingSlot {
    RTS_UI32 state;
    RTS_UI32 sequence;
    LogEntry entry;
};
static_assert(sizeof(RingSlot) == 288, "a ring slot is 288 bytes");

struct BackendSlot {
    CLASSID classId = 0;                 // 0: free slot
    LogBackendItf* pItf = nullptr;       // RTS_INVALID_HANDLE while none is open
    RTS_I32 dumpPos = -1;                // ring slot to hand over next; -1: start at the oldest
    RTS_HANDLE hBackend = RTS_INVALID_HANDLE;
    void* pInstance = nullptr;           // as CMCreateInstance gave it, for CMDeleteInstance2
};

constexpr RTS_UI32 kLoggerLive = 0x4C4F4721u;

struct Logger {
    LogOptions options{};
    RTS_UI32 created = 0;
    // The claims so far, less the ring size for every lap closed: the slot the
    // next entry takes is this count modulo the ring size (NextSlot). One
    // atomic add claims a slot, with no retry when writers race; the claim of
    // a lap's last slot takes the ring size off again, which keeps the slot
    // of every later claim, so the count stays within a lap or so of it.
    // The claims go to a cache line of their own: what every call reads (the
    // options, the ring, the magic word) is not taken from the other writers'
    // caches on each claim. Padding, as the record lives in a pool block
    // whose alignment is not that of a cache line.
    char claimPadBefore[64] = {};
    std::atomic<RTS_I32> writeIndex{0};
    // Set once the last slot was claimed: from then on the oldest entry is the
    // one at the write index. Rings fill from slot 0, so before that it is slot 0.
    // (Moving a separate oldest index by compare-and-swap lags behind when
    // writers race, and readers then miss most of a full ring.)
    std::atomic<bool> full{false};
    char claimPadAfter[64] = {};
    RTS_I32 backendCount = 0;
    std::atomic<RTS_UI32> dumpFlag{0};
    RingSlot* ring = nullptr;
    BackendSlot backends[LOG_MAX_BACKENDS];
    // The ring's slot count; MaxEntries only decides it when the ring is made.
    RTS_I32 ringSize = 0;
    bool staticRing = false;
    // kLoggerLive while the handle is valid; blocks stay in the pool until the
    // pool goes, so a stale handle still reads this word safely.
    std::atomic<RTS_UI32> magic{0};
    // Calls inside this logger that hold it by count (the others hold it by
    // their thread's hazard slot); LogDelete waits for both to go before it
    // frees anything.
    std::atomic<RTS_I32> users{0};
    Logger* retired = nullptr; // next deleted logger
};

// Module state. Lock order: the logger pool's lock, then a logger's dump flag.
struct State {
    State();
    // The loggers are the used list of this pool, in creation order; its
    // static buffer holds the first logger, each further one extends it.
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    alignas(8) unsigned char poolBuffer[MEMPOOL_STATIC_SIZE(1, sizeof(Logger))];
    std::atomic<bool> poolExists{false};
    // Deleted loggers stay out of the pool's free list until the pool goes, so
    // that a stale handle still finds a record that says it is gone; the next
    // create reuses one that no call holds any longer.
    Logger* retired = nullptr;
    std::atomic<bool> backendsOpen{false}; // from CH_INIT2 on, registration opens at once
    std::atomic<Logger*> defaultLogger{nullptr};
    Logger early;                    // the early ring's indexes before start-up
    std::atomic<RTS_HANDLE> hEvent{RTS_INVALID_HANDLE};
    // A leaf (one entry copied in or out), so it may be taken under any lock.
    rts::RtsStaticLock notifyLock{RTS_RANK_OS, "log notification"};
    bool hasNotify = false;
    LogEntry notify{};
};

State& S();
RingSlot* EarlyRing();

// Holds the logger pool's lock (when the pool exists and has one).
struct PoolLock : CmpScopeLock<MemPoolLock, MemPoolUnlock> {
    PoolLock();
};
// Loggers in creation order; call with the pool locked.
Logger* FirstLogger();
Logger* NextLogger(Logger* p);
// Creates the pool (CH_INIT_SYSTEM2) and deletes it (CH_EXIT_SYSTEM).
RTS_RESULT CreatePool();
void DeletePool();

struct HazardSlot;

// Holds a logger for one call: null when the handle is bad or being deleted.
// The outermost call of a thread holds it in the thread's hazard slot, with
// no locked operation; a nested call, or a thread without a slot, counts it
// in users.
class LoggerRef {
public:
    // bAllowEarly: a null handle reads the early ring before start-up.
    explicit LoggerRef(RTS_HANDLE hLogger, bool bAllowEarly = false);
    ~LoggerRef();
    LoggerRef(const LoggerRef&) = delete;
    LoggerRef& operator=(const LoggerRef&) = delete;
    Logger* get() const { return m_p; }
    Logger* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Logger* m_p = nullptr;
    HazardSlot* m_pHazard = nullptr;
};
// Whether a call holds the logger, by count or by hazard slot. Deleting
// callers make the handle stale first and then pass HeavyBarrier (see
// StaleHandleSeen), so that a call either sees the handle stale or is seen here.
bool Held(const Logger* p);
// After the magic word went stale: every call that read it live is seen by Held.
void StaleHandleSeen();

// Ring access shared by the files of the component.
// The ring slot of a claim count (see Logger::writeIndex); unsigned, so that
// no count, however it came about, gives a slot outside the ring.
inline RTS_I32 SlotOf(RTS_I32 iCount, RTS_I32 iSize)
{
    if (iCount >= 0 && iCount < iSize)
        return iCount;
    return (RTS_I32)((RTS_UI32)iCount % (RTS_UI32)iSize);
}
// The ring slot that the next entry takes.
inline RTS_I32 NextSlot(const Logger* p)
{
    const RTS_I32 size = p->ringSize;
    return size > 0 ? SlotOf(p->writeIndex.load(), size) : 0;
}
// Slot of the oldest entry, or -1 while the ring is empty.
inline RTS_I32 OldestIndex(const Logger* p)
{
    RTS_I32 w = NextSlot(p);
    if (p->full.load())
        return w;
    return w > 0 ? 0 : -1;
}
// Claims the next slot and stores the entry (header and formatted text of
// ulTextLength bytes) in it once; a relative-time prefix goes in front of the
// text. The final text length.
RTS_UI32 WriteRing(Logger* p, LogEntry* pEntry, RTS_UI32 ulTextLength);
RTS_RESULT ReadSlot(const RingSlot* pSlot, LogEntry* pEntry); // ERR_OK, or ERR_FAILED while written
RTS_UI64 TimestampNow(RTS_UI32 uiType);
RTS_RESULT DumpLogger(Logger* p);
// Takes the dump flag, waiting while a dump runs (bounded); true when taken.
bool AcquireDump(Logger* p);
void ReleaseDump(Logger* p);
RTS_RESULT OpenBackends(Logger* p);
// The backend interface an instance answers, or null.
void* QueryBackend(void* pInstance);
// A ring size that can be used: the index arithmetic divides by it.
inline RTS_I32 ClampEntries(RTS_I32 iMaxEntries)
{
    if (iMaxEntries < 1)
        return 1;
    return iMaxEntries > LOG_MAX_ENTRIES_LIMIT ? LOG_MAX_ENTRIES_LIMIT : iMaxEntries;
}
Logger* CreateLogger(const LogOptions* pOptions, RTS_RESULT* pResult);
void DeleteLogger(Logger* p);
RTS_RESULT ResizeRing(Logger* p, RTS_I32 iNewSize);
// Instances through the component manager's services (null / ERR_FAILED without them).
void* CmCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT CmDeleteInstance(CLASSID classId, void* pInstance);

// Calendar time now: UTC seconds, UTC milliseconds.
RTS_UI32 RtcGet();
RTS_UI64 RtcHighResGet();

} // namespace rts::log
