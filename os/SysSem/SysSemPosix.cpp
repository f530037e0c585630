#include <new>
#include <pthread.h>

#include "os/SysSem/SysSemItf.h"

namespace {
pthread_mutex_t* AsMutex(RTS_HANDLE h) { return static_cast<pthread_mutex_t*>(h); }
bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }
} // namespace

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult)
{
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return m;
}

RTS_RESULT SysSemDelete(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    pthread_mutex_destroy(AsMutex(hSem));
    delete AsMutex(hSem);
    return ERR_OK;
}

RTS_RESULT SysSemEnter(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    return pthread_mutex_lock(AsMutex(hSem)) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemLeave(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    return pthread_mutex_unlock(AsMutex(hSem)) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemTry(RTS_HANDLE hSem)
{
    if (Bad(hSem))
        return ERR_PARAMETER;
    return pthread_mutex_trylock(AsMutex(hSem)) == 0 ? ERR_OK : ERR_FAILED;
}
