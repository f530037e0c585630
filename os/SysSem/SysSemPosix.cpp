#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pthread.h>

#include "os/SysSem/RtsLock.h"

namespace {

// The mutex comes first: the handle is the record's address. Each record has
// a cache line of its own, so a lock taken on one thread never shares its line
// with what another thread writes (a lock's first touch after a wake-up is
// otherwise a miss every time).
struct alignas(64) Sem {
    pthread_mutex_t mutex;
    std::atomic<int> rank{RTS_RANK_NONE};
    std::atomic<const char*> name{""};
};
static_assert(sizeof(Sem) == 64, "one cache line a lock");

Sem* AsSem(RTS_HANDLE h) { return static_cast<Sem*>(h); }
bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

#if !defined(NDEBUG) || defined(RTS_SANITIZER_BUILD)
constexpr bool kCheckByDefault = true;
#else
constexpr bool kCheckByDefault = false;
#endif
std::atomic<bool> g_check{kCheckByDefault};

// The ranked locks this thread holds, innermost last; deeper nesting than
// this is not tracked (and not checked).
struct Held {
    const Sem* sem;
    int rank;
};
constexpr int kMaxHeld = 32;
thread_local Held t_held[kMaxHeld];
thread_local int t_depth = 0;

void CheckOrder(const Sem* s, int rank)
{
    for (int i = 0; i < t_depth && i < kMaxHeld; ++i) {
        if (t_held[i].sem == s)
            return; // re-entered: allowed
    }
    for (int i = 0; i < t_depth && i < kMaxHeld; ++i) {
        if (t_held[i].rank < rank) {
            std::fprintf(stderr, "Lock order violated: %s (rank %d) taken while holding %s (rank %d)\n",
                         s->name.load(), rank, t_held[i].sem->name.load(), t_held[i].rank);
            std::fflush(stderr);
            std::abort();
        }
    }
}

void Push(const Sem* s, int rank)
{
    if (t_depth < kMaxHeld)
        t_held[t_depth] = {s, rank};
    ++t_depth;
}

void Pop(const Sem* s)
{
    // Leaves come innermost first as a rule; search anyway so that an
    // out-of-order leave does not corrupt the record.
    const int top = t_depth < kMaxHeld ? t_depth : kMaxHeld;
    for (int i = top - 1; i >= 0; --i) {
        if (t_held[i].sem == s) {
            for (int j = i; j + 1 < top; ++j)
                t_held[j] = t_held[j + 1];
            --t_depth;
            return;
        }
    }
    if (t_depth > kMaxHeld)
        --t_depth;
}

// Whether the order bookkeeping applies to this lock now.
int TrackedRank(const Sem* s) { return g_check.load(std::memory_order_relaxed) ? s->rank.load() : RTS_RANK_NONE; }

} // namespace

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult)
{
    auto* s = new (std::nothrow) Sem;
    if (s == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete s;
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return s;
}

RTS_RESULT SysSemDelete(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    pthread_mutex_destroy(&AsSem(hSem)->mutex);
    delete AsSem(hSem);
    return ERR_OK;
}

namespace {

// The order bookkeeping around a lock and an unlock, out of the common road
// (a release build with the check off takes neither).
[[gnu::noinline]] RTS_RESULT EnterTracked(Sem* s)
{
    const int rank = TrackedRank(s);
    if (rank != RTS_RANK_NONE)
        CheckOrder(s, rank);
    if (pthread_mutex_lock(&s->mutex) != 0)
        return ERR_FAILED;
    if (rank != RTS_RANK_NONE)
        Push(s, rank);
    return ERR_OK;
}

[[gnu::noinline]] RTS_RESULT LeaveTracked(Sem* s)
{
    // Read before the unlock: once it is unlocked, another thread may delete it.
    const bool ranked = s->rank.load() != RTS_RANK_NONE;
    if (pthread_mutex_unlock(&s->mutex) != 0)
        return ERR_FAILED;
    if (ranked)
        Pop(s);
    return ERR_OK;
}

} // namespace

RTS_RESULT SysSemEnter(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    Sem* s = AsSem(hSem);
    if (g_check.load(std::memory_order_relaxed)) [[unlikely]]
        return EnterTracked(s);
    return pthread_mutex_lock(&s->mutex) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemLeave(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    Sem* s = AsSem(hSem);
    // A thread that holds no tracked lock has nothing to pop, whatever the
    // check says now (it may have been switched off since an enter).
    if (t_depth != 0) [[unlikely]]
        return LeaveTracked(s);
    return pthread_mutex_unlock(&s->mutex) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemTry(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    Sem* s = AsSem(hSem);
    if (pthread_mutex_trylock(&s->mutex) != 0)
        return ERR_FAILED;
    const int rank = TrackedRank(s);
    if (rank != RTS_RANK_NONE)
        Push(s, rank);
    return ERR_OK;
}

RTS_RESULT SysSemSetRank(RTS_HANDLE hSem, RtsLockRank rank, const char* pszName)
{
    if (Bad(hSem) || rank < RTS_RANK_NONE || rank > RTS_RANK_LAST)
        return ERR_PARAMETER;
    AsSem(hSem)->name.store(pszName != nullptr ? pszName : "");
    AsSem(hSem)->rank.store(rank);
    return ERR_OK;
}

void SysSemSetOrderCheck(int bOn) { g_check.store(bOn != 0); }

int SysSemGetOrderCheck(void) { return g_check.load() ? 1 : 0; }
