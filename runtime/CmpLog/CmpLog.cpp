// Loggers, their lock-free rings, adding and reading entries, backends and dumps.
#include <cstdio>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "os/SysCpuHandling/SysCpuBarrier.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "os/SysTimeRtc/SysTimeRtcCache.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogInternal.h"

namespace rts::log {

namespace {

constexpr const char* kTag = "CmpLog";
constexpr int kEntryWords = (int)(sizeof(LogEntry) / sizeof(RTS_UI64));
static_assert(offsetof(LogEntry, szInfo) % 8 == 0, "the text starts on a word");
static_assert(sizeof(LogEntry) % sizeof(RTS_UI64) == 0, "entries are copied word by word");
// A writer holds a slot for a few hundred nanoseconds; these bounds only stop a
// wait on a slot or a logger that something has broken.
constexpr int kSpinYieldEvery = 64;
constexpr RTS_UI32 kDeleteWaitMs = 10000;

RingSlot g_earlyRing[LOG_EARLY_ENTRIES];

// The slot this thread's last entry took, and in which logger: only a hint
// for the cache (the logger may be gone), never dereferenced by itself.
struct LastSlot {
    const Logger* logger;
    RTS_I32 slot;
};
thread_local LastSlot t_lastSlot{nullptr, 0};

RTS_UI64* Words(RingSlot* s) { return reinterpret_cast<RTS_UI64*>(&s->entry); }
const RTS_UI64* Words(const RingSlot* s) { return reinterpret_cast<const RTS_UI64*>(&s->entry); }

void Pause(int i)
{
    if (i % kSpinYieldEvery == kSpinYieldEvery - 1)
        std::this_thread::yield();
}

void LockSlot(RingSlot* s)
{
    // Two writers may hold the same slot in a tiny ring: the second waits.
    for (int i = 0; __atomic_fetch_or(&s->state, 1u, __ATOMIC_ACQ_REL) & 1u; ++i)
        Pause(i);
}

// The entry's words up to the end of its text, the bytes behind its NUL in the
// last word zero: the one copy an entry makes on its way into the ring. What
// lies behind in the slot is left; ReadSlot stops at the NUL.
void StoreEntry(RingSlot* s, const LogEntry& e, RTS_UI32 ulTextLength)
{
    const size_t end = std::min(offsetof(LogEntry, szInfo) + ulTextLength + 1, sizeof(LogEntry));
    const int used = (int)((end + 7) / 8);
    const auto* src = reinterpret_cast<const unsigned char*>(&e);
    RTS_UI64* dst = Words(s);
    const size_t tail = end % 8;
    const int whole = tail != 0 ? used - 1 : used;
    for (int i = 0; i < whole; ++i) {
        RTS_UI64 v;
        std::memcpy(&v, src + 8 * i, 8); // whole words: the entry's size is a multiple of 8
        __atomic_store_n(&dst[i], v, __ATOMIC_RELEASE); // after the busy bit, for every reader
    }
    // Bytes behind the text's NUL are not the entry's: they go in as zeros.
    if (tail != 0) {
        RTS_UI64 v;
        std::memcpy(&v, src + 8 * whole, 8);
        if constexpr (std::endian::native == std::endian::little)
            v &= (1ull << (8 * tail)) - 1;
        else
            v &= ~0ull << (8 * (8 - tail));
        __atomic_store_n(&dst[whole], v, __ATOMIC_RELEASE);
    }
}

inline bool HasZeroByte(RTS_UI64 v) { return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0; }

// Formats once, straight into the entry's text; the length of the text.
__attribute__((format(printf, 2, 0))) RTS_UI32 FormatText(LogEntry* e, const char* pszFormat, va_list args)
{
    va_list a;
    va_copy(a, args);
    int n = std::vsnprintf(e->szInfo, sizeof(e->szInfo), pszFormat, a);
    va_end(a);
    if (n < 0) {
        e->szInfo[0] = '\0';
        return 0;
    }
    return n < LOG_MAX_INFO_LEN ? (RTS_UI32)n : LOG_MAX_INFO_LEN - 1;
}

void ClearTail(LogEntry* e, RTS_UI32 ulTextLength)
{
    std::memset(e->szInfo + ulTextLength, 0, sizeof(e->szInfo) - ulTextLength);
}

void UnlockSlot(RingSlot* s)
{
    // Only the holder of the busy bit writes the sequence, and a waiter's
    // fetch_or changes nothing while the bit is set: plain stores do, with no
    // further locked operation on the slot. Sequence 0 marks a slot never
    // written; the count skips it when it wraps.
    RTS_UI32 seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) + 1u;
    __atomic_store_n(&s->sequence, seq != 0 ? seq : 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&s->state, 0u, __ATOMIC_RELEASE);
}

void SetNotify(const LogEntry& e)
{
    State& st = S();
    rts::RtsLockGuard g(st.notifyLock);
    st.notify = e;
    st.hasNotify = true;
}

RTS_I32 LoadI32(const RTS_I32& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
RTS_UI32 LoadU32(const RTS_UI32& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

// Loggers held for a caller: the first few in place, so that the cyclic dump
// of every communication cycle allocates nothing.
class LoggerList {
public:
    void push_back(Logger* p)
    {
        if (n_ < kInPlace)
            inPlace_[n_++] = p;
        else
            more_.push_back(p);
    }
    size_t size() const { return n_ + more_.size(); }
    Logger* operator[](size_t i) const { return i < n_ ? inPlace_[i] : more_[i - n_]; }
    struct Iter {
        const LoggerList* l;
        size_t i;
        Logger* operator*() const { return (*l)[i]; }
        Iter& operator++()
        {
            ++i;
            return *this;
        }
        bool operator!=(const Iter& o) const { return i != o.i; }
    };
    Iter begin() const { return {this, 0}; }
    Iter end() const { return {this, size()}; }

private:
    static constexpr size_t kInPlace = 16;
    Logger* inPlace_[kInPlace] = {};
    size_t n_ = 0;
    std::vector<Logger*> more_;
};

// Every live logger of the handle argument, each held for the caller.
struct LoggerSet {
    LoggerList list;
    ~LoggerSet()
    {
        for (Logger* p : list)
            p->users.fetch_sub(1);
    }
};

// ERR_OK, or ERR_PARAMETER when the handle names no logger (null: the default logger).
RTS_RESULT Collect(RTS_HANDLE hLogger, LoggerSet& set)
{
    State& st = S();
    PoolLock g;
    if (hLogger == RTS_INVALID_HANDLE) {
        for (Logger* p = FirstLogger(); p != nullptr; p = NextLogger(p)) {
            p->users.fetch_add(1);
            set.list.push_back(p);
        }
        return ERR_OK;
    }
    Logger* p = hLogger == nullptr ? st.defaultLogger.load() : static_cast<Logger*>(hLogger);
    if (p == nullptr || p->magic.load() != kLoggerLive)
        return ERR_PARAMETER;
    p->users.fetch_add(1);
    set.list.push_back(p);
    return ERR_OK;
}

bool IsOpen(const BackendSlot& b) { return b.pItf != nullptr && b.pItf != (LogBackendItf*)RTS_INVALID_HANDLE; }

// Closes the first open slot of the class; true when one was closed.
bool CloseBackend(Logger* p, CLASSID classId)
{
    for (BackendSlot& b : p->backends) {
        if (b.classId != classId || !IsOpen(b))
            continue;
        bool held = AcquireDump(p);
        RTS_RESULT r = b.pItf->pfLogBackendClose(b.hBackend);
        if (r == ERR_OK)
            CmDeleteInstance(classId, b.pInstance);
        b.pItf = (LogBackendItf*)RTS_INVALID_HANDLE;
        b.hBackend = RTS_INVALID_HANDLE;
        b.pInstance = nullptr;
        p->backendCount--;
        if (held)
            ReleaseDump(p);
        return true;
    }
    return false;
}

// The format comes from the caller's own format argument, which the compiler
// checks at the call.
__attribute__((format(printf, 7, 0))) RTS_RESULT AddEntry(Logger* p, bool bUseFilter, CMPID cmpId, RTS_UI32 ulClass,
                                                          RTS_RESULT errorId, RTS_UI32 infoId, const char* pszFormat,
                                                          va_list args)
{
    if (LoadI32(p->options.bEnable) == 0)
        return ERR_FAILED;
    const bool rejected = bUseFilter && (ulClass & LoadU32(p->options.uiFilter)) == 0;
    if (rejected && !(ulClass & LOG_USER_NOTIFY))
        return ERR_PARAMETER; // nothing to format
    // The slot behind this thread's last one comes into the cache while the
    // entry is formatted: the one it takes when no other thread wrote since.
    // The claim count itself is not read here; with writers racing, its cache
    // line would move twice per entry.
    if (t_lastSlot.logger == p) {
        const char* slot = reinterpret_cast<const char*>(&p->ring[SlotOf(t_lastSlot.slot + 1, p->ringSize)]);
        __builtin_prefetch(slot, 1);
        __builtin_prefetch(slot + 63, 1);
    }
    LogEntry e;
    const RTS_UI32 type = LoadU32(p->options.uiType);
    // The entry's time is when it is added, before its text is formatted.
    // A rejected entry is still handed out to LogGetUserNotify, without one.
    e.tTimestamp = rejected ? 0 : TimestampNow(type);
    e.CmpId = cmpId;
    e.iClassID = ulClass;
    e.iErrorID = errorId;
    e.iInfoID = infoId;
    RTS_UI32 len = FormatText(&e, pszFormat, args);
    if (rejected) {
        ClearTail(&e, len);
        SetNotify(e);
        return ERR_PARAMETER;
    }
    len = WriteRing(p, &e, len);
    if (ulClass & LOG_USER_NOTIFY) {
        ClearTail(&e, len);
        SetNotify(e);
    }
    if (type & LT_DUMP_ALWAYS)
        DumpLogger(p);
    RTS_HANDLE hEvent = S().hEvent.load();
    if (hEvent != RTS_INVALID_HANDLE) {
        EVTPARAM_CmpLogAdd param{p, cmpId, ulClass, errorId, infoId, pszFormat, e.szInfo};
        EventPost2(hEvent, 1, 2, &param);
    }
    return ERR_OK;
}

} // namespace

void* QueryBackend(void* pInstance)
{
    auto* base = static_cast<CmpInstanceBase*>(pInstance);
    if (base == nullptr || base->pfQueryInterface == nullptr)
        return nullptr;
    return base->pfQueryInterface(pInstance, ITFID_ILogBackend, nullptr);
}

State::State()
{
    early.ring = g_earlyRing;
    early.ringSize = LOG_EARLY_ENTRIES;
    early.staticRing = true;
    early.magic.store(kLoggerLive);
}

State& S()
{
    static State s_state;
    return s_state;
}

RingSlot* EarlyRing() { return g_earlyRing; }

PoolLock::PoolLock() : CmpScopeLock(S().hPool) {}

Logger* FirstLogger()
{
    if (S().hPool == RTS_INVALID_HANDLE)
        return nullptr;
    return static_cast<Logger*>(MemPoolGetFirstBlock(S().hPool, nullptr));
}

Logger* NextLogger(Logger* p) { return static_cast<Logger*>(MemPoolGetNextBlock(S().hPool, p, nullptr)); }

RTS_RESULT CreatePool()
{
    State& st = S();
    RTS_RESULT r = ERR_OK;
    st.hPool = MemPoolCreateStatic(sizeof(Logger), sizeof(st.poolBuffer), st.poolBuffer, &r);
    if (st.hPool == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_FAILED;
    MemPoolCreateSyncObject(st.hPool);
    return ERR_OK;
}

void DeletePool()
{
    State& st = S();
    if (st.hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(st.hPool, kTag);
    st.hPool = RTS_INVALID_HANDLE;
}

// One slot per thread that logs, claimed at its first call and given back
// when it ends: the logger its outermost call holds, or null. A deleter makes
// the handle stale, passes a heavy barrier, and then waits until no slot holds
// the logger; the holder stores its slot, passes a light barrier and only then
// reads the magic word, so it sees the handle stale or the deleter sees it.
struct alignas(64) HazardSlot {
    std::atomic<Logger*> held{nullptr};
    std::atomic<bool> owned{false};
};

namespace {

constexpr int kHazardSlots = 256;
HazardSlot g_hazards[kHazardSlots];
std::atomic<int> g_hazardsUsed{0}; // slots below this index were ever claimed
// A thread beyond the slots, or one that is ending, gets this one, never
// empty: all its calls count.
HazardSlot g_noHazard;
bool g_asymmetric = false; // set before the first slot is handed out
thread_local HazardSlot* t_hazard = nullptr;

struct HazardRelease {
    bool armed = false;
    ~HazardRelease()
    {
        if (t_hazard != nullptr && t_hazard != &g_noHazard)
            t_hazard->owned.store(false, std::memory_order_release);
        t_hazard = &g_noHazard; // a call from a later destructor of this thread counts
    }
};
thread_local HazardRelease t_hazardRelease;

HazardSlot* ClaimHazard()
{
    static const bool s_init = [] {
        g_asymmetric = rts::cpu::AsymmetricBarriers();
        g_noHazard.held.store(reinterpret_cast<Logger*>(&g_noHazard)); // names no logger
        return true;
    }();
    (void)s_init;
    HazardSlot* h = &g_noHazard;
    for (int i = 0; i < kHazardSlots; ++i) {
        bool free = false;
        if (g_hazards[i].owned.compare_exchange_strong(free, true)) {
            h = &g_hazards[i];
            int used = g_hazardsUsed.load();
            while (used < i + 1 && !g_hazardsUsed.compare_exchange_weak(used, i + 1)) {
            }
            break;
        }
    }
    t_hazardRelease.armed = true; // gives the slot back when the thread ends
    t_hazard = h;
    return h;
}

} // namespace

bool Held(const Logger* p)
{
    if (p->users.load() != 0)
        return true;
    const int used = g_hazardsUsed.load();
    for (int i = 0; i < used; ++i)
        if (g_hazards[i].held.load(std::memory_order_acquire) == p)
            return true;
    return false;
}

void StaleHandleSeen() { rts::cpu::HeavyBarrier(); }

LoggerRef::LoggerRef(RTS_HANDLE hLogger, bool bAllowEarly)
{
    State& st = S();
    if (hLogger == RTS_INVALID_HANDLE)
        return;
    Logger* p = static_cast<Logger*>(hLogger);
    if (p == nullptr) {
        p = st.defaultLogger.load();
        if (p == nullptr) {
            if (bAllowEarly && !st.poolExists.load())
                m_p = &st.early;
            return;
        }
    }
    HazardSlot* h = t_hazard;
    if (h == nullptr)
        h = ClaimHazard();
    if (h->held.load(std::memory_order_relaxed) == nullptr) {
        h->held.store(p, std::memory_order_relaxed);
        rts::cpu::LightBarrier(g_asymmetric);
        if (p->magic.load(std::memory_order_acquire) != kLoggerLive) {
            h->held.store(nullptr, std::memory_order_release);
            return;
        }
        m_pHazard = h;
        m_p = p;
        return;
    }
    p->users.fetch_add(1);
    if (p->magic.load() != kLoggerLive) {
        p->users.fetch_sub(1);
        return;
    }
    m_p = p;
}

LoggerRef::~LoggerRef()
{
    if (m_pHazard != nullptr)
        m_pHazard->held.store(nullptr, std::memory_order_release);
    else if (m_p != nullptr && m_p != &S().early)
        m_p->users.fetch_sub(1);
}

RTS_UI32 WriteRing(Logger* p, LogEntry* pEntry, RTS_UI32 ulTextLength)
{
    LogEntry& e = *pEntry;
    const RTS_UI64 tTimestamp = e.tTimestamp;
    const RTS_I32 size = p->ringSize;
    const RTS_I32 w = SlotOf(p->writeIndex.fetch_add(1), size);
    const bool hasPrevious = w > 0 || p->full.load();
    if (w + 1 == size) {
        p->writeIndex.fetch_sub(size); // the lap is closed; later claims keep their slots
        p->full.store(true);
    }
    RingSlot* s = &p->ring[w];
    t_lastSlot = {p, w};
    if (e.iClassID == LOG_TIMESTAMP_RELATIVE) {
        // The prefix needs the claimed slot's neighbour: the text moves behind it.
        RTS_UI32 prev = (RTS_UI32)tTimestamp;
        if (hasPrevious)
            prev = (RTS_UI32)__atomic_load_n(&Words(&p->ring[(w + size - 1) % size])[0], __ATOMIC_RELAXED);
        char prefix[48];
        int n = std::snprintf(prefix, sizeof(prefix), "<TimeRel>%ld</TimeRel> ",
                              (long)(RTS_I32)((RTS_UI32)tTimestamp - prev));
        RTS_UI32 pre = n > 0 ? (RTS_UI32)n : 0;
        RTS_UI32 keep = std::min<RTS_UI32>(ulTextLength, LOG_MAX_INFO_LEN - 1 - pre);
        std::memmove(e.szInfo + pre, e.szInfo, keep);
        std::memcpy(e.szInfo, prefix, pre);
        ulTextLength = pre + keep;
        e.szInfo[ulTextLength] = '\0';
    }
    LockSlot(s);
    StoreEntry(s, e, ulTextLength);
    UnlockSlot(s);
    return ulTextLength;
}

RTS_RESULT ReadSlot(const RingSlot* s, LogEntry* pEntry)
{
    if (__atomic_load_n(&s->state, __ATOMIC_ACQUIRE) & 1u)
        return ERR_FAILED;
    RTS_UI32 seq = __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE);
    if (seq == 0)
        return ERR_FAILED; // claimed, not yet written
    RTS_UI64 w[kEntryWords];
    const RTS_UI64* src = Words(s);
    constexpr int kHeaderWords = (int)(offsetof(LogEntry, szInfo) / 8);
    int i = 0;
    for (; i < kEntryWords; ++i) {
        w[i] = __atomic_load_n(&src[i], __ATOMIC_ACQUIRE); // before the second look at the sequence
        // The writer stored up to the word of the text's NUL, zeros behind it in that word.
        if (i >= kHeaderWords && HasZeroByte(w[i])) {
            ++i;
            break;
        }
    }
    for (; i < kEntryWords; ++i)
        w[i] = 0;
    // The busy bit first, then the sequence: a writer raises the sequence before
    // it clears the bit, so a copy torn by a writer that has just finished shows
    // up in the sequence, and one torn by a writer still at work in the bit.
    // (Looking at the sequence first can miss a writer that finishes between the
    // two looks.)
    if ((__atomic_load_n(&s->state, __ATOMIC_ACQUIRE) & 1u) || __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE) != seq) {
        std::memset(pEntry, 0, sizeof(*pEntry));
        return ERR_FAILED;
    }
    std::memcpy(pEntry, w, sizeof(*pEntry));
    return ERR_OK;
}

bool AcquireDump(Logger* p)
{
    RTS_UI32 start = SysTimeGetMs();
    for (int i = 0; p->dumpFlag.fetch_or(1u) & 1u; ++i) {
        if (SysTimeGetMs() - start > kDeleteWaitMs)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void ReleaseDump(Logger* p) { p->dumpFlag.fetch_and(~1u); }

RTS_RESULT DumpLogger(Logger* p)
{
    if (p->ring == nullptr)
        return ERR_NO_MEMORY;
    if (p->dumpFlag.fetch_or(1u) & 1u)
        return ERR_OK; // another thread is dumping; these entries go out with it or the next dump
    const RTS_I32 size = p->ringSize;
    const bool bCyclic = (LoadU32(p->options.uiType) & LT_DUMP_CYCLIC) != 0;
    for (BackendSlot& b : p->backends) {
        if (!IsOpen(b))
            continue;
        RTS_I32 pos = b.dumpPos;
        if (pos < 0) {
            pos = OldestIndex(p);
            if (pos < 0)
                continue;
            b.dumpPos = pos;
        }
        int handed = 0;
        // At most one lap: writers that keep up with the dump must not hold it for ever.
        for (int step = 0; step < size && pos != NextSlot(p); ++step) {
            LogEntry e;
            // A slot still being written is not skipped: its writer is moments
            // away, and skipping it would lose the entry for this backend.
            if (ReadSlot(&p->ring[pos], &e) != ERR_OK)
                break;
            RTS_RESULT r = ERR_FAILED;
            b.hBackend = b.pItf->pfLogBackendAdd(b.hBackend, &p->options, &e, &r);
            if (r != ERR_OK)
                break; // offered again at the next dump
            ++handed;
            pos = (pos + 1) % size;
            b.dumpPos = pos;
            if (bCyclic && handed >= 4)
                break;
        }
    }
    ReleaseDump(p);
    return ERR_OK;
}

RTS_UI64 TimestampNow(RTS_UI32 uiType)
{
    if (uiType & LT_TIMESTAMP_RTC)
        return RtcGet();
    if (uiType & LT_TIMESTAMP_RTC_HIGH_RES)
        return rts::rtc::HighResMsNow(); // the value of SysTimeRtcHighResGet, read in full once a millisecond
    if (uiType & LT_TIMESTAMP_MS)
        return SysTimeGetMs();
    RTS_UI64 t = 0;
    if (uiType & LT_TIMESTAMP_US)
        SysTimeGetUs(&t);
    else if (uiType & LT_TIMESTAMP_NS)
        SysTimeGetNs(&t);
    return t;
}

RTS_RESULT OpenBackends(Logger* p)
{
    RTS_RESULT result = ERR_OK;
    for (BackendSlot& b : p->backends) {
        if (b.classId == 0)
            break;
        if (IsOpen(b))
            continue;
        RTS_RESULT r = ERR_FAILED;
        void* pInstance = CmCreateInstance(b.classId, &r);
        auto* pItf = static_cast<LogBackendItf*>(QueryBackend(pInstance));
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        if (pItf != nullptr && pItf->pfLogBackendOpen != nullptr)
            h = pItf->pfLogBackendOpen(pItf->pInstance, b.classId, &p->options);
        if (h == RTS_INVALID_HANDLE) {
            if (pInstance != nullptr)
                CmDeleteInstance(b.classId, pInstance);
            b.pItf = (LogBackendItf*)RTS_INVALID_HANDLE;
            if (result == ERR_OK)
                result = ERR_FAILED;
            continue;
        }
        b.pItf = pItf;
        b.hBackend = h;
        b.pInstance = pInstance;
    }
    return result;
}

// A deleted logger that no call holds any longer, made like new, or null; with
// the pool locked. Its users count is left alone: a call with the stale handle
// may be between its count and its look at the magic word.
static Logger* TakeRetired()
{
    State& st = S();
    for (Logger** link = &st.retired; *link != nullptr; link = &(*link)->retired) {
        Logger* p = *link;
        if (Held(p))
            continue;
        *link = p->retired;
        p->options = LogOptions{};
        p->created = 0;
        p->writeIndex.store(0);
        p->full.store(false);
        p->backendCount = 0;
        p->dumpFlag.store(0);
        p->ring = nullptr;
        for (BackendSlot& b : p->backends)
            b = BackendSlot{};
        p->ringSize = 0;
        p->staticRing = false;
        p->retired = nullptr;
        return p;
    }
    return nullptr;
}

Logger* CreateLogger(const LogOptions* pOptions, RTS_RESULT* pResult)
{
    State& st = S();
    PoolLock g;
    for (Logger* p = FirstLogger(); p != nullptr; p = NextLogger(p)) {
        if (std::strncmp(p->options.szName, pOptions->szName, LOG_MAX_NAME_LEN) == 0) {
            RTS_SETRESULT(pResult, ERR_OK);
            return p;
        }
    }
    Logger* p = TakeRetired();
    if (p == nullptr) {
        RTS_RESULT r = ERR_OK;
        void* block = MemPoolGetBlock2(st.hPool, 1, kTag, &r); // one block more when the pool is empty
        if (block == nullptr) {
            RTS_SETRESULT(pResult, ERR_NO_MEMORY);
            return nullptr;
        }
        p = new (block) Logger();
    }
    p->options = *pOptions;
    p->options.szName[LOG_MAX_NAME_LEN - 1] = '\0';
    p->options.pszPath = nullptr;
    p->options.iMaxEntries = ClampEntries(p->options.iMaxEntries);
    bool ok = true;
    if (pOptions->pszPath != nullptr) {
        size_t n = std::strlen(pOptions->pszPath);
        char* copy = static_cast<char*>(SysMemAllocData(kTag, n + 1, nullptr));
        if (copy == nullptr)
            ok = false;
        else {
            std::memcpy(copy, pOptions->pszPath, n + 1);
            p->options.pszPath = copy;
        }
    }
    bool adopt = ok && std::strcmp(p->options.szName, LOG_STD_LOGGER_NAME) == 0;
    for (Logger* q = FirstLogger(); adopt && q != nullptr; q = NextLogger(q))
        adopt = !q->staticRing; // one logger at a time owns the static ring
    if (adopt) {
        p->ring = g_earlyRing;
        p->ringSize = LOG_EARLY_ENTRIES;
        p->staticRing = true;
        p->writeIndex.store(st.early.writeIndex.load());
        p->full.store(st.early.full.load());
        RTS_UI64 now = TimestampNow(p->options.uiType);
        for (RTS_I32 i = 0; i < p->ringSize; ++i) {
            if (__atomic_load_n(&g_earlyRing[i].sequence, __ATOMIC_ACQUIRE) == 0)
                continue; // never written
            LockSlot(&g_earlyRing[i]);
            __atomic_store_n(&Words(&g_earlyRing[i])[0], now, __ATOMIC_RELAXED);
            UnlockSlot(&g_earlyRing[i]);
        }
    } else if (ok) {
        p->ringSize = p->options.iMaxEntries;
        p->ring = static_cast<RingSlot*>(SysMemAllocData(kTag, sizeof(RingSlot) * (size_t)p->ringSize, nullptr));
        ok = p->ring != nullptr;
    }
    if (!ok) {
        SysMemFreeData(kTag, const_cast<char*>(p->options.pszPath));
        p->~Logger();
        MemPoolPutBlock(p);
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    p->created = RtcGet();
    p->magic.store(kLoggerLive);
    MemPoolAppendUsedBlock(p);
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

void DeleteLogger(Logger* p)
{
    State& st = S();
    {
        PoolLock g;
        MemPoolRemoveUsedBlock(p);
        Logger* expected = p;
        st.defaultLogger.compare_exchange_strong(expected, nullptr);
    }
    __atomic_store_n(&p->options.bEnable, 0, __ATOMIC_RELAXED);
    p->magic.store(0);
    StaleHandleSeen();
    // Calls that got in before the handle went stale finish first.
    RTS_UI32 start = SysTimeGetMs();
    bool idle = true;
    for (int i = 0; Held(p); ++i) {
        if (SysTimeGetMs() - start > kDeleteWaitMs) {
            idle = false;
            break;
        }
        std::this_thread::yield();
    }
    if (p->options.uiType & LT_DUMP_ON_CLOSE)
        DumpLogger(p);
    for (BackendSlot& b : p->backends)
        if (b.classId != 0)
            CloseBackend(p, b.classId);
    if (idle) {
        SysMemFreeData(kTag, const_cast<char*>(p->options.pszPath));
        if (!p->staticRing)
            SysMemFreeData(kTag, p->ring);
    }
    p->options.pszPath = nullptr;
    p->ring = nullptr;
    p->ringSize = 0;
    PoolLock g;
    p->retired = st.retired;
    st.retired = p;
}

RTS_RESULT ResizeRing(Logger* p, RTS_I32 iNewSize)
{
    auto* ring = static_cast<RingSlot*>(SysMemAllocData(kTag, sizeof(RingSlot) * (size_t)iNewSize, nullptr));
    if (ring == nullptr)
        return ERR_NO_MEMORY;
    // The entries keep their order, oldest first from slot 0, so a ring that had
    // wrapped reads back without gaps; a smaller ring keeps the newest entries.
    std::vector<LogEntry> kept;
    LogEntry e;
    RTS_RESULT r = ERR_OK;
    for (RTS_I32 i = LogGetFirstEntry(p, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(p, i, &e, &r))
        kept.push_back(e);
    size_t skip = kept.size() > (size_t)iNewSize ? kept.size() - (size_t)iNewSize : 0;
    RTS_I32 n = 0;
    for (size_t i = skip; i < kept.size(); ++i) {
        StoreEntry(&ring[n], kept[i], LOG_MAX_INFO_LEN - 1);
        ring[n].sequence = 1;
        ++n;
    }
    RingSlot* old = p->ring;
    bool wasStatic = p->staticRing;
    p->ring = ring;
    p->ringSize = iNewSize;
    p->staticRing = false;
    p->writeIndex.store(n % iNewSize);
    p->full.store(n == iNewSize);
    for (BackendSlot& b : p->backends)
        b.dumpPos = -1;
    if (!wasStatic)
        SysMemFreeData(kTag, old);
    return ERR_OK;
}

} // namespace rts::log

using namespace rts::log;

// ---- loggers -------------------------------------------------------------------

RTS_HANDLE LogCreate(LogOptions* pOptions, RTS_RESULT* pResult)
{
    if (pOptions == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (!S().poolExists.load()) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    Logger* p = CreateLogger(pOptions, pResult);
    return p != nullptr ? p : RTS_INVALID_HANDLE;
}

RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult)
{
    if (pszName == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    PoolLock g;
    Logger* first = FirstLogger();
    for (Logger* p = first; p != nullptr; p = NextLogger(p)) {
        // "PlcLog" and "" always give the default logger, also after a rename.
        if (p == first && (pszName[0] == '\0' || std::strcmp(pszName, LOG_STD_LOGGER_NAME) == 0)) {
            RTS_SETRESULT(pResult, ERR_OK);
            return p;
        }
        if (std::strncmp(p->options.szName, pszName, LOG_MAX_NAME_LEN) == 0) {
            RTS_SETRESULT(pResult, ERR_OK);
            return p;
        }
    }
    RTS_SETRESULT(pResult, ERR_FAILED);
    return RTS_INVALID_HANDLE;
}

RTS_RESULT LogClose(RTS_HANDLE hLogger) { return hLogger == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_OK; }

RTS_RESULT LogDelete(RTS_HANDLE hLogger)
{
    Logger* p = nullptr;
    {
        LoggerRef ref(hLogger);
        if (!ref)
            return ERR_PARAMETER;
        p = ref.get();
        // Only one deleter wins the handle.
        RTS_UI32 live = kLoggerLive;
        if (!p->magic.compare_exchange_strong(live, kLoggerLive + 1))
            return ERR_PARAMETER;
    }
    DeleteLogger(p);
    return ERR_OK;
}

RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LogOptions** ppOptions)
{
    LoggerRef ref(hLogger);
    if (!ref || ppOptions == nullptr)
        return ERR_PARAMETER;
    *ppOptions = &ref->options;
    return ERR_OK;
}

static RTS_RESULT SetEnable(RTS_HANDLE hLogger, RTS_I32 bEnable)
{
    LoggerRef ref(hLogger);
    if (!ref)
        return ERR_PARAMETER;
    if (ref->options.uiType & LT_NOT_DISABLEABLE)
        return ERR_FAILED;
    __atomic_store_n(&ref->options.bEnable, bEnable, __ATOMIC_RELAXED);
    return ERR_OK;
}

RTS_RESULT LogEnable(RTS_HANDLE hLogger) { return SetEnable(hLogger, 1); }
RTS_RESULT LogDisable(RTS_HANDLE hLogger) { return SetEnable(hLogger, 0); }

RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 uiFilter)
{
    LoggerRef ref(hLogger);
    if (!ref)
        return ERR_PARAMETER;
    __atomic_store_n(&ref->options.uiFilter, uiFilter, __ATOMIC_RELAXED);
    return ERR_OK;
}

RTS_UI32 LogGetFilter(RTS_HANDLE hLogger)
{
    LoggerRef ref(hLogger);
    return ref ? LoadU32(ref->options.uiFilter) : 0;
}

RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult)
{
    State& st = S();
    PoolLock g;
    if (!st.poolExists.load()) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    Logger* first = FirstLogger();
    if (first == nullptr) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return first;
}

RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult)
{
    State& st = S();
    PoolLock g;
    if (!st.poolExists.load()) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    for (Logger* p = FirstLogger(); p != nullptr; p = NextLogger(p)) {
        if (p != hLogger)
            continue;
        Logger* next = NextLogger(p);
        if (next == nullptr)
            break;
        RTS_SETRESULT(pResult, ERR_OK);
        return next;
    }
    RTS_SETRESULT(pResult, hLogger == RTS_INVALID_HANDLE || hLogger == nullptr ? ERR_PARAMETER : ERR_NOT_FOUND);
    return RTS_INVALID_HANDLE;
}

RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_I32 iSize)
{
    LoggerRef ref(hLogger);
    if (!ref || pszName == nullptr || iSize <= 0)
        return ERR_PARAMETER;
    int n = std::snprintf(pszName, (size_t)iSize, "%s", ref->options.szName);
    return n + 1 > iSize ? ERR_BUFFER_TOO_SMALL : ERR_OK;
}

// ---- adding ---------------------------------------------------------------------

RTS_RESULT LogAddArg(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                     const char* pszFormat, va_list args)
{
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    State& st = S();
    if (!st.poolExists.load()) {
        // Before start-up every entry goes into the early ring, unfiltered and
        // without a time stamp.
        LogEntry e;
        e.tTimestamp = 0;
        e.CmpId = cmpId;
        e.iClassID = ulClassId;
        e.iErrorID = errorId;
        e.iInfoID = infoId;
        WriteRing(&st.early, &e, FormatText(&e, pszFormat, args));
        return ERR_OK;
    }
    LoggerRef ref(hLogger);
    if (!ref)
        return ERR_PARAMETER;
    return AddEntry(ref.get(), true, cmpId, ulClassId, errorId, infoId, pszFormat, args);
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                  const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = LogAddArg(hLogger, cmpId, ulClassId, errorId, infoId, pszFormat, args);
    va_end(args);
    return r;
}

RTS_RESULT LogAdd3Arg(LogFilter filter, RTS_UI32 ulClassId, RTS_UI32 ulMask, RTS_RESULT errorId, RTS_UI32 infoId,
                      const char* pszFormat, va_list args)
{
    bool pass = (ulClassId & (LOG_WARNING | LOG_ERROR | LOG_EXCEPTION)) != 0 ||
                ((ulClassId & filter.uiFilter) != 0 && (ulMask == 0 || (ulMask & filter.uiMask) != 0));
    if (!pass)
        return ERR_OK;
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    if (!S().poolExists.load())
        return LogAddArg(filter.hLogger, filter.CmpId, ulClassId, errorId, infoId, pszFormat, args);
    LoggerRef ref(filter.hLogger);
    if (!ref)
        return ERR_PARAMETER;
    return AddEntry(ref.get(), false, filter.CmpId, ulClassId, errorId, infoId, pszFormat, args);
}

RTS_RESULT LogAdd2Arg(LogFilter filter, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId,
                      const char* pszFormat, va_list args)
{
    return LogAdd3Arg(filter, ulClassId, 0, errorId, infoId, pszFormat, args);
}

RTS_RESULT LogAdd2(LogFilter filter, RTS_UI32 ulClassId, RTS_RESULT errorId, RTS_UI32 infoId, const char* pszFormat,
                   ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = LogAdd3Arg(filter, ulClassId, 0, errorId, infoId, pszFormat, args);
    va_end(args);
    return r;
}

RTS_RESULT LogAdd3(LogFilter filter, RTS_UI32 ulClassId, RTS_UI32 ulMask, RTS_RESULT errorId, RTS_UI32 infoId,
                   const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = LogAdd3Arg(filter, ulClassId, ulMask, errorId, infoId, pszFormat, args);
    va_end(args);
    return r;
}

// ---- reading ------------------------------------------------------------------------

RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult)
{
    LoggerRef ref(hLogger, true);
    if (!ref || pEntry == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return -1;
    }
    if (ref->ring == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return -1;
    }
    // The oldest slot may be written or overwritten meanwhile: read again.
    for (int i = 0; i < 100000; ++i) {
        RTS_I32 o = OldestIndex(ref.get());
        if (o < 0) {
            RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
            return -1;
        }
        if (ReadSlot(&ref->ring[o], pEntry) == ERR_OK) {
            RTS_SETRESULT(pResult, ERR_OK);
            return o;
        }
        Pause(i);
    }
    RTS_SETRESULT(pResult, ERR_FAILED);
    return -1;
}

RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry, RTS_RESULT* pResult)
{
    LoggerRef ref(hLogger, true);
    if (!ref || pEntry == nullptr || iQueueIndex < 0 || iQueueIndex >= ref->ringSize) {
        RTS_SETRESULT(pResult, ref && ref->ring == nullptr ? ERR_NO_MEMORY : ERR_PARAMETER);
        return -1;
    }
    RTS_I32 idx = iQueueIndex;
    for (RTS_I32 n = 0; n < ref->ringSize; ++n) {
        idx = (idx + 1) % ref->ringSize;
        if (idx == NextSlot(ref.get()))
            break;
        if (ReadSlot(&ref->ring[idx], pEntry) == ERR_OK) {
            RTS_SETRESULT(pResult, ERR_OK);
            return idx;
        }
    }
    RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
    return -1;
}

RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry)
{
    LoggerRef ref(hLogger, true);
    if (!ref || pEntry == nullptr)
        return ERR_PARAMETER;
    if (ref->ring == nullptr)
        return ERR_NO_MEMORY;
    if (iQueueIndex < 0 || iQueueIndex >= ref->ringSize)
        return ERR_PARAMETER;
    return ReadSlot(&ref->ring[iQueueIndex], pEntry);
}

RTS_I32 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I32 iQueueIndex, LogEntry* pEntry, RTS_RESULT* pResult)
{
    if (iQueueIndex < 0)
        return LogGetFirstEntry(hLogger, pEntry, pResult);
    LoggerRef ref(hLogger, true);
    if (!ref || pEntry == nullptr || iQueueIndex >= ref->ringSize) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return -1;
    }
    if (ReadSlot(&ref->ring[iQueueIndex], pEntry) != ERR_OK) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return -1;
    }
    RTS_I32 next = (iQueueIndex + 1) % ref->ringSize;
    if (next == NextSlot(ref.get())) {
        RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
        return -1;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return next;
}

RTS_I32 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 n, LogEntry* pEntry, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_I32 idx = LogGetFirstEntry(hLogger, pEntry, &r);
    for (RTS_I32 i = 0; i < n && idx >= 0; ++i)
        idx = LogGetNextEntry(hLogger, idx, pEntry, &r);
    RTS_SETRESULT(pResult, r);
    return idx;
}

RTS_RESULT LogGetUserNotify(LogEntry** ppEntry)
{
    if (ppEntry == nullptr)
        return ERR_PARAMETER;
    // The caller passes the address of one pointer: the entry itself stays
    // here, one copy per thread, so another thread's call cannot change it.
    thread_local LogEntry t_notify;
    State& st = S();
    rts::RtsLockGuard g(st.notifyLock);
    if (!st.hasNotify) {
        *ppEntry = nullptr;
        return ERR_NOT_FOUND;
    }
    t_notify = st.notify;
    st.hasNotify = false;
    *ppEntry = &t_notify;
    return ERR_OK;
}

// ---- backends and dumps -------------------------------------------------------------

RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, CLASSID classId)
{
    LoggerSet set;
    RTS_RESULT r = Collect(hLogger, set);
    if (r != ERR_OK)
        return r;
    for (Logger* p : set.list) {
        for (const BackendSlot& b : p->backends)
            if (b.classId == classId)
                return ERR_DUPLICATE;
        for (BackendSlot& b : p->backends) {
            if (b.classId == 0) {
                b.classId = classId;
                b.dumpPos = -1;
                b.pItf = nullptr;
                p->backendCount++;
                break;
            }
        }
    }
    if (!S().backendsOpen.load())
        return ERR_OK;
    RTS_RESULT result = ERR_OK;
    for (Logger* p : set.list) {
        RTS_RESULT ro = OpenBackends(p);
        if (result == ERR_OK)
            result = ro;
    }
    return result;
}

RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, CLASSID classId)
{
    LoggerSet set;
    RTS_RESULT r = Collect(hLogger, set);
    if (r != ERR_OK)
        return r;
    for (Logger* p : set.list)
        CloseBackend(p, classId);
    return ERR_OK;
}

RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, CLASSID classId, LogBackendItf* pItf)
{
    return LogRegisterBackend(hLogger, classId);
}

RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, LogBackendItf* pItf)
{
    if (pItf == nullptr || pItf == (LogBackendItf*)RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    CLASSID classId = 0;
    {
        LoggerSet set;
        RTS_RESULT r = Collect(hLogger, set);
        if (r != ERR_OK)
            return r;
        for (Logger* p : set.list)
            for (const BackendSlot& b : p->backends)
                if (b.pItf == pItf && classId == 0)
                    classId = b.classId;
    }
    if (classId == 0)
        return ERR_NOT_FOUND;
    return LogUnregisterBackend(hLogger, classId);
}

RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger)
{
    LoggerRef ref(hLogger);
    if (!ref)
        return ERR_PARAMETER;
    return DumpLogger(ref.get());
}

RTS_RESULT LogDumpAll(RTS_UI32 uiTypeMask)
{
    LoggerSet set;
    Collect(RTS_INVALID_HANDLE, set);
    for (Logger* p : set.list)
        if (LoadI32(p->options.bEnable) != 0 && (LoadU32(p->options.uiType) & uiTypeMask) != 0)
            DumpLogger(p);
    return ERR_OK;
}
