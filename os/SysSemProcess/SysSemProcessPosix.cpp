// Process locks: a process-shared robust mutex in a named segment, with the
// owner's thread id and depth beside it for recursion and for refusing a leave
// by a thread that does not hold it.
#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "os/SysSemProcess/SysNamedShmInternal.h"
#include "os/SysSemProcess/SysSemProcessItf.h"
#include "os/SysSemProcess/SysSemProcessInternal.h"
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

// The shared part; owner and depth are written only by the holder of the mutex.
struct SharedLock {
    pthread_mutex_t mutex;
    pid_t owner; // thread id of the holder, 0 when free
    RTS_UI32 depth;
};

struct ProcessLock {
    RTS_UI32 kind;
    SysNamedShm shm;
    SharedLock* pShared;
};

RTS_RESULT InitLock(void* pPayload)
{
    auto* s = static_cast<SharedLock*>(pPayload);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&s->mutex, &a);
    pthread_mutexattr_destroy(&a);
    s->owner = 0;
    s->depth = 0;
    return rc == 0 ? ERR_OK : ERR_FAILED;
}

ProcessLock* AsLock(RTS_HANDLE h)
{
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return nullptr;
    auto* p = static_cast<ProcessLock*>(h);
    return p->kind == SYS_KIND_PROCESS_LOCK ? p : nullptr;
}

} // namespace

RTS_HANDLE SysSemProcessCreate(const char* pszName, RTS_RESULT* pResult)
{
    if (pszName == nullptr || *pszName == '\0') {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    auto* p = new (std::nothrow) ProcessLock{};
    if (p == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    int created = 0;
    RTS_RESULT r = SysNamedShmOpen("lock", pszName, sizeof(SharedLock), InitLock, &p->shm, &created);
    if (r != ERR_OK) {
        delete p;
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    p->kind = SYS_KIND_PROCESS_LOCK;
    p->pShared = reinterpret_cast<SharedLock*>(static_cast<char*>(p->shm.pMap) + 64);
    RTS_SETRESULT(pResult, created ? ERR_OK : ERR_DUPLICATE);
    return p;
}

RTS_RESULT SysSemProcessClose_(RTS_HANDLE hSem)
{
    ProcessLock* p = AsLock(hSem);
    if (p == nullptr)
        return ERR_PARAMETER;
    p->kind = 0;
    SysNamedShmClose(&p->shm);
    delete p;
    return ERR_OK;
}

RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeoutMs)
{
    ProcessLock* p = AsLock(hSem);
    if (p == nullptr)
        return ERR_PARAMETER;
    SharedLock* s = p->pShared;
    const pid_t self = gettid();
    if (__atomic_load_n(&s->owner, __ATOMIC_RELAXED) == self) {
        ++s->depth;
        return ERR_OK;
    }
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
        __atomic_store_n(&s->owner, self, __ATOMIC_RELAXED);
        s->depth = 1;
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
    ProcessLock* p = AsLock(hSem);
    if (p == nullptr)
        return ERR_PARAMETER;
    SharedLock* s = p->pShared;
    if (__atomic_load_n(&s->owner, __ATOMIC_RELAXED) != gettid())
        return ERR_FAILED;
    if (--s->depth > 0)
        return ERR_OK;
    __atomic_store_n(&s->owner, 0, __ATOMIC_RELAXED);
    return pthread_mutex_unlock(&s->mutex) == 0 ? ERR_OK : ERR_FAILED;
}
