// Process locks: a process-shared, robust, recursive mutex in a named segment.
// The mutex itself knows its owner: it counts a holder's nested entries and
// forgets an owner that died, so a later thread that happens to get the same
// id is never taken for it.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/SysSemProcess/SysNamedShmInternal.h"
#include "os/SysSemProcess/SysSemProcessItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The thread sanitizer does not intercept pthread_mutex_clocklock, so the
// timed wait tells it about the lock by hand.
int ClockLock(pthread_mutex_t* m, const timespec* deadline)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
    int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
    const bool held = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(m, held ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
    return rc;
#else
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
#endif
}

// The shared part. owner and depth are no longer used (thread ids repeat, and
// differ between pid namespaces); they keep the segment's layout.
struct SharedLock {
    pthread_mutex_t mutex;
    pid_t owner;
    RTS_UI32 depth;
};

// Freed at the last reference, so an enter that waits keeps the segment mapped.
struct ProcessLock {
    SysNamedShm shm{};
    SharedLock* pShared = nullptr;
    ~ProcessLock()
    {
        if (pShared != nullptr)
            SysNamedShmClose(&shm);
    }
};

RTS_RESULT InitLock(void* pPayload)
{
    auto* s = static_cast<SharedLock*>(pPayload);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&s->mutex, &a);
    pthread_mutexattr_destroy(&a);
    s->owner = 0;
    s->depth = 0;
    return rc == 0 ? ERR_OK : ERR_FAILED;
}

// What the mutex granted this thread: the locks it holds, by OS name (one lock
// may have several handles), with its depth in each. A leave by a thread that
// holds nothing is refused here, before the mutex is touched: unlocking a
// mutex that another thread holds is an error. A thread's table ends with the
// thread, so a later thread that gets its id starts with none.
struct Held {
    std::string name;
    RTS_UI32 depth;
};
thread_local std::vector<Held> t_held;

Held* FindHeld(const char* pszOsName)
{
    for (Held& h : t_held)
        if (h.name == pszOsName)
            return &h;
    return nullptr;
}

// Counts one more entry of this thread; false when that takes memory there is not.
bool NoteEntered(const char* pszOsName)
{
    if (Held* h = FindHeld(pszOsName)) {
        ++h->depth;
        return true;
    }
    try {
        t_held.push_back(Held{pszOsName, 1});
    } catch (...) {
        return false;
    }
    return true;
}

std::shared_ptr<ProcessLock> AsLock(RTS_HANDLE h)
{
    return SysSyncHandles_().Acquire<ProcessLock>(h, SYS_KIND_PROCESS_LOCK);
}

} // namespace

RTS_HANDLE SysSemProcessCreate(const char* pszName, RTS_RESULT* pResult)
{
    if (pszName == nullptr || *pszName == '\0') {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::shared_ptr<ProcessLock> p;
    try {
        p = std::make_shared<ProcessLock>();
    } catch (const std::bad_alloc&) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    int created = 0;
    RTS_RESULT r = SysNamedShmOpen("lock", pszName, sizeof(SharedLock), InitLock, &p->shm, &created);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    p->pShared = reinterpret_cast<SharedLock*>(static_cast<char*>(p->shm.pMap) + 64);
    RTS_HANDLE h = SysSyncHandles_().Add(std::move(p), SYS_KIND_PROCESS_LOCK, &r);
    RTS_SETRESULT(pResult, r != ERR_OK ? r : created ? ERR_OK : ERR_DUPLICATE);
    return h;
}

RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeoutMs)
{
    std::shared_ptr<ProcessLock> p = AsLock(hSem);
    if (p == nullptr)
        return ERR_PARAMETER;
    SharedLock* s = p->pShared;
    int rc;
    if (ulTimeoutMs == 0) {
        rc = pthread_mutex_trylock(&s->mutex);
    } else if (ulTimeoutMs == SYSSEMPROCESS_WAIT_INFINITE) {
        rc = pthread_mutex_lock(&s->mutex);
    } else {
        timespec deadline = SysMonotonicDeadline_(ulTimeoutMs);
        rc = ClockLock(&s->mutex, &deadline);
    }
    switch (rc) {
    case EOWNERDEAD:
        // The owner died inside its critical section; what it guarded may be half
        // written, but the lock itself is ours and usable again.
        pthread_mutex_consistent(&s->mutex);
        LogAdd(nullptr, CMPID_SysSemProcess, LOG_WARNING, ERR_OK, 0,
               "Process lock %s was abandoned by its owner; taken over", p->shm.szOsName);
        [[fallthrough]];
    case 0:
        if (!NoteEntered(p->shm.szOsName)) {
            pthread_mutex_unlock(&s->mutex);
            return ERR_NO_MEMORY;
        }
        return ERR_OK;
    case EBUSY:
    case ETIMEDOUT:
        return ERR_TIMEOUT;
    default:
        LogAdd(nullptr, CMPID_SysSemProcess, LOG_ERROR, ERR_FAILED, 0, "Process lock %s: wait failed (%d)",
               p->shm.szOsName, rc);
        return ERR_FAILED;
    }
}

RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem)
{
    std::shared_ptr<ProcessLock> p = AsLock(hSem);
    if (p == nullptr)
        return ERR_PARAMETER;
    Held* h = FindHeld(p->shm.szOsName);
    if (h == nullptr)
        return ERR_FAILED;
    if (pthread_mutex_unlock(&p->pShared->mutex) != 0)
        return ERR_FAILED;
    if (--h->depth == 0) {
        if (h != &t_held.back())
            *h = std::move(t_held.back());
        t_held.pop_back();
    }
    return ERR_OK;
}
