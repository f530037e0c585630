// Unnamed events: a mutex, a condition on the monotonic clock and a flag.
#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

#include "os/SysEvent/SysEvent.h"

namespace {

struct LocalEvent {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool signalled;
};

bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

} // namespace

RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult)
{
    auto* e = new (std::nothrow) LocalEvent;
    if (e == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_mutex_init(&e->lock, nullptr);
    pthread_cond_init(&e->cond, &ca);
    pthread_condattr_destroy(&ca);
    e->signalled = false;
    RTS_SETRESULT(pResult, ERR_OK);
    return e;
}

RTS_RESULT SysEventDelete(RTS_HANDLE hEvent)
{
    if (Bad(hEvent))
        return ERR_PARAMETER;
    auto* e = static_cast<LocalEvent*>(hEvent);
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->lock);
    delete e;
    return ERR_OK;
}

RTS_RESULT SysEventSet(RTS_HANDLE hEvent)
{
    if (Bad(hEvent))
        return ERR_PARAMETER;
    auto* e = static_cast<LocalEvent*>(hEvent);
    pthread_mutex_lock(&e->lock);
    e->signalled = true;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->lock);
    return ERR_OK;
}

RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs)
{
    if (Bad(hEvent))
        return ERR_PARAMETER;
    auto* e = static_cast<LocalEvent*>(hEvent);
    timespec deadline{};
    if (ulTimeoutMs != SYSEVENT_WAIT_INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ulTimeoutMs / 1000;
        deadline.tv_nsec += (long)(ulTimeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    RTS_RESULT result = ERR_OK;
    pthread_mutex_lock(&e->lock);
    while (!e->signalled) {
        int rc = ulTimeoutMs == SYSEVENT_WAIT_INFINITE ? pthread_cond_wait(&e->cond, &e->lock)
                                                       : pthread_cond_timedwait(&e->cond, &e->lock, &deadline);
        if (rc == ETIMEDOUT) {
            result = ERR_TIMEOUT;
            break;
        }
        if (rc != 0 && rc != EINTR) {
            result = ERR_FAILED;
            break;
        }
    }
    if (result == ERR_OK)
        e->signalled = false;
    pthread_mutex_unlock(&e->lock);
    return result;
}
