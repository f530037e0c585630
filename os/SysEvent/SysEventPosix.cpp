// Unnamed events: a mutex, a condition on the monotonic clock and a flag.
// Named events: a flag word in a named segment, waited on with a shared futex,
// so that no process can die holding anything that blocks the others.
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <atomic>
#include <memory>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysNamedShm/SysNamedShm.h"
#include "os/SysTask/SysTaskProgress.h"

namespace {

// Objects are freed at the last reference, so a waiter keeps what it sleeps
// on; a delete wakes the waiters, which then answer ERR_FAILED.
struct LocalEvent {
    // Guards signalled and closed; both are read and written only while it is held.
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool signalled = false;
    bool closed = false;
    bool ready = false; // lock and cond initialised
    // CreateLocal destroys whichever half was initialised when one init fails, and leaves ready
    // false, so the destructor does not destroy it a second time.
    ~LocalEvent()
    {
        if (ready) {
            pthread_cond_destroy(&cond);
            pthread_mutex_destroy(&lock);
        }
    }
};

// The flag belongs to every process that opened the name, while closed belongs to this object
// alone. A delete therefore fails only the waits made through this handle.
struct NamedEvent {
    SysNamedShm shm{};
    RTS_UI32* pFlag = nullptr; // 1 signalled, 0 not
    std::atomic<bool> closed{false};
    // pFlag is set only after the segment was opened, so it also tells whether there is something
    // to close.
    ~NamedEvent()
    {
        if (pFlag != nullptr)
            SysNamedShmClose(&shm);
    }
};

// Time left until the deadline; false when it has passed.
bool Remaining(const timespec& deadline, timespec* left)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A negative nanosecond difference is absorbed by the seconds: deadline 5 s 100 ns and now 4 s
    // 999999900 ns give 1000000000 - 999999800 = 200 ns.
    long long ns = (long long)(deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return false;
    left->tv_sec = (time_t)(ns / 1000000000LL);
    left->tv_nsec = (long)(ns % 1000000000LL);
    return true;
}

// The op carries no private flag, so the kernel matches sleepers and wakers across processes. A
// wake returns the number of threads woken, a failure -1 with errno set.
long Futex(RTS_UI32* addr, int op, RTS_UI32 val, const timespec* timeout)
{
    return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

RTS_HANDLE CreateLocal(RTS_RESULT* pResult)
{
    std::shared_ptr<LocalEvent> e(new (std::nothrow) LocalEvent);
    if (e == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // A timed wait compares its deadline with the condition's own clock, which is the real-time
    // clock by default. Without this line a monotonic deadline would be measured against the wrong
    // clock.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    // Both inits are tried before either result is looked at, so the failure branch can undo
    // exactly the one that worked.
    int rc = pthread_mutex_init(&e->lock, nullptr);
    int rc2 = pthread_cond_init(&e->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (rc != 0 || rc2 != 0) {
        if (rc == 0)
            pthread_mutex_destroy(&e->lock);
        if (rc2 == 0)
            pthread_cond_destroy(&e->cond);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    e->ready = true;
    // The table takes over the reference. The kind stored with it is what set, wait and delete use
    // to cast the untyped pointer back to the right struct.
    return SysSyncHandles_().Add(std::move(e), SYS_KIND_LOCAL_EVENT, pResult);
}

RTS_RESULT InitFlag(void* pPayload)
{
    *static_cast<RTS_UI32*>(pPayload) = 0;
    return ERR_OK;
}

RTS_HANDLE CreateNamed(const char* pszName, RTS_RESULT* pResult)
{
    std::shared_ptr<NamedEvent> e(new (std::nothrow) NamedEvent);
    if (e == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = SysNamedShmOpen("event", pszName, sizeof(RTS_UI32), InitFlag, &e->shm, nullptr);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // The flag word lies 64 bytes into the mapping, which keeps the four-byte alignment a futex
    // needs as long as pMap is aligned.
    e->pFlag = reinterpret_cast<RTS_UI32*>(static_cast<char*>(e->shm.pMap) + 64);
    return SysSyncHandles_().Add(std::move(e), SYS_KIND_NAMED_EVENT, pResult);
}

RTS_RESULT WaitLocal(LocalEvent* e, RTS_UI32 ulTimeoutMs)
{
    // The deadline is absolute and computed once, so repeated wake-ups do not lengthen the wait.
    // An infinite wait never reads it.
    timespec deadline = ulTimeoutMs != SYSEVENT_WAIT_INFINITE ? SysMonotonicDeadline_(ulTimeoutMs) : timespec{};
    RTS_RESULT result = ERR_OK;
    pthread_mutex_lock(&e->lock);
    // A wake-up proves nothing by itself: it may be spurious, or another waiter may have taken the
    // signal first. An event already signalled skips the loop, so even a time-out of 0 succeeds.
    while (!e->signalled && !e->closed) {
        if (ulTimeoutMs == 0) { // a poll: no timed wait with a deadline already past
            result = ERR_TIMEOUT;
            break;
        }
        int rc = ulTimeoutMs == SYSEVENT_WAIT_INFINITE ? pthread_cond_wait(&e->cond, &e->lock)
                                                       : pthread_cond_timedwait(&e->cond, &e->lock, &deadline);
        // If a signal arrives just as the time runs out, the answer is still ERR_TIMEOUT and
        // signalled stays set for the next wait.
        if (rc == ETIMEDOUT) {
            result = ERR_TIMEOUT;
            break;
        }
        if (rc != 0 && rc != EINTR) {
            result = ERR_FAILED;
            break;
        }
    }
    // A closed event fails the wait even when a signal is pending; only a successful wait clears
    // the signal.
    if (result == ERR_OK && e->closed)
        result = ERR_FAILED;
    else if (result == ERR_OK)
        e->signalled = false;
    pthread_mutex_unlock(&e->lock);
    return result;
}

RTS_RESULT WaitNamed(NamedEvent* e, RTS_UI32 ulTimeoutMs)
{
    const bool infinite = ulTimeoutMs == SYSEVENT_WAIT_INFINITE;
    timespec deadline = infinite ? timespec{} : SysMonotonicDeadline_(ulTimeoutMs);
    for (;;) {
        RTS_UI32 one = 1;
        // Swapping 1 for 0 in one atomic step lets exactly one waiter in any process consume a
        // signal. A failed swap overwrites one, which is why it is set afresh in each round.
        if (__atomic_compare_exchange_n(e->pFlag, &one, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return ERR_OK;
        if (e->closed.load())
            return ERR_FAILED;
        timespec left{};
        // The futex takes a relative time, so the rest is recomputed each round: a 100 ms wait
        // woken after 30 ms without getting the signal sleeps for at most 70 ms more.
        if (ulTimeoutMs == 0 || (!infinite && !Remaining(deadline, &left)))
            return ERR_TIMEOUT;
        // Sleeps only while the flag is still 0; a set in between wakes at once.
        if (Futex(e->pFlag, FUTEX_WAIT, 0, infinite ? nullptr : &left) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT)
            return ERR_FAILED;
    }
}

} // namespace

RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult)
{
    // The shared_ptr constructor allocates its control block with a throwing new, so memory can
    // run out even after the nothrow allocation succeeded.
    try {
        return pszName == nullptr ? CreateLocal(pResult) : CreateNamed(pszName, pResult);
    } catch (const std::bad_alloc&) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
}

RTS_RESULT SysEventDelete(RTS_HANDLE hEvent)
{
    RTS_UI32 kind = 0;
    std::shared_ptr<void> p = SysSyncHandles_().Close(hEvent, rts::RtsHandleTable::kAnyKind, &kind);
    switch (kind) {
    case SYS_KIND_LOCAL_EVENT: {
        auto* e = static_cast<LocalEvent*>(p.get());
        // Changing closed under the lock means no waiter can slip between its check and its sleep
        // and miss the broadcast.
        pthread_mutex_lock(&e->lock);
        e->closed = true;
        pthread_cond_broadcast(&e->cond);
        pthread_mutex_unlock(&e->lock);
        return ERR_OK;
    }
    case SYS_KIND_NAMED_EVENT: {
        auto* e = static_cast<NamedEvent*>(p.get());
        e->closed.store(true);
        Futex(e->pFlag, FUTEX_WAKE, INT_MAX, nullptr); // others re-check the flag and sleep on
        return ERR_OK;
    }
    case SYS_KIND_PROCESS_LOCK:
        return ERR_OK; // the segment goes with the last reference
    default:
        return ERR_PARAMETER;
    }
}

RTS_RESULT SysEventSet(RTS_HANDLE hEvent)
{
    RTS_UI32 kind = 0;
    std::shared_ptr<void> p = SysSyncHandles_().AcquireAny(hEvent, rts::RtsHandleTable::kAnyKind, &kind);
    switch (kind) {
    case SYS_KIND_LOCAL_EVENT: {
        auto* e = static_cast<LocalEvent*>(p.get());
        pthread_mutex_lock(&e->lock);
        // This is a flag and not a counter: two sets before a wait release one waiter.
        e->signalled = true;
        pthread_cond_signal(&e->cond);
        pthread_mutex_unlock(&e->lock);
        rts::progress::Raise();
        return ERR_OK;
    }
    case SYS_KIND_NAMED_EVENT: {
        auto* e = static_cast<NamedEvent*>(p.get());
        // The store must come before the wake. A waiter that saw 0 but is not yet asleep then
        // finds 1 in the kernel's own check and returns to the loop.
        __atomic_store_n(e->pFlag, 1u, __ATOMIC_RELEASE);
        // Waking nobody also counts as success, since the flag stays set for the next wait.
        RTS_RESULT r = Futex(e->pFlag, FUTEX_WAKE, 1, nullptr) >= 0 ? ERR_OK : ERR_FAILED;
        rts::progress::Raise();
        return r;
    }
    // Process-lock handles share the table but are not events, so they end here too.
    default:
        return ERR_PARAMETER;
    }
}

RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs)
{
    RTS_UI32 kind = 0;
    // p holds a reference for the whole wait, so a delete on another thread cannot free the lock
    // or unmap the flag under a sleeper.
    std::shared_ptr<void> p = SysSyncHandles_().AcquireAny(hEvent, rts::RtsHandleTable::kAnyKind, &kind);
    switch (kind) {
    case SYS_KIND_LOCAL_EVENT:
        return WaitLocal(static_cast<LocalEvent*>(p.get()), ulTimeoutMs);
    case SYS_KIND_NAMED_EVENT:
        return WaitNamed(static_cast<NamedEvent*>(p.get()), ulTimeoutMs);
    default:
        return ERR_PARAMETER;
    }
}
