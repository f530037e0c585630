// Process locks: a process-shared, robust, recursive mutex in a named segment.
#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

#include "os/SysSemProcess/SysNamedShmInternal.h"
#include "os/SysSemProcess/SysSemProcess.h"
#include "os/SysSemProcess/SysSemProcessInternal.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

struct ProcessLock {
    RTS_UI32 kind;
    SysNamedShm shm;
    pthread_mutex_t* pMutex;
};

RTS_RESULT InitMutex(void* pPayload)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(pPayload), &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? ERR_OK : ERR_FAILED;
}

ProcessLock* AsLock(RTS_HANDLE h)
{
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return nullptr;
    auto* p = static_cast<ProcessLock*>(h);
    return p->kind == SYS_KIND_PROCESS_LOCK ? p : nullptr;
}

timespec DeadlineIn(RTS_UI32 ms)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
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
    RTS_RESULT r = SysNamedShmOpen("lock", pszName, sizeof(pthread_mutex_t), InitMutex, &p->shm, &created);
    if (r != ERR_OK) {
        delete p;
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    p->kind = SYS_KIND_PROCESS_LOCK;
    p->pMutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(p->shm.pMap) + 64);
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
    int rc;
    if (ulTimeoutMs == 0) {
        rc = pthread_mutex_trylock(p->pMutex);
    } else if (ulTimeoutMs == SYSSEMPROCESS_WAIT_INFINITE) {
        rc = pthread_mutex_lock(p->pMutex);
    } else {
        timespec deadline = DeadlineIn(ulTimeoutMs);
        rc = pthread_mutex_clocklock(p->pMutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
    case 0:
        return ERR_OK;
    case EOWNERDEAD:
        // The owner died inside its critical section; what it guarded may be half
        // written, but the lock itself is ours and usable again.
        pthread_mutex_consistent(p->pMutex);
        LogAdd(nullptr, CMPID_SysSemProcess, LOG_WARNING, ERR_OK, 0,
               "Process lock %s was abandoned by its owner; taken over", p->shm.szOsName);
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
    return pthread_mutex_unlock(p->pMutex) == 0 ? ERR_OK : ERR_FAILED;
}
