// POSIX part of the tasks: pthreads behind a start gate, an "ended" condition
// to wait on, thread names cut to the 15 characters Linux keeps, priorities
// applied as nice values.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "os/SysTask/SysTaskInternal.h"
#include "os/SysTime/SysTimeItf.h"

struct SysTaskOSPart {
    std::atomic<int> refs{2}; // the record and the thread
    std::mutex lock;
    std::condition_variable cv;
    pthread_t thread{};
    SysTaskRecord* pRecord = nullptr;
    std::atomic<pid_t> tid{0};
    // Under lock:
    bool bGateOpen = false;
    bool bStarted = false;
    bool bCancelled = false;
    bool bSuspended = false;
    bool bReturned = false;
    bool bDetached = false;
};

namespace {

// Linux keeps 15 characters of a thread name.
constexpr size_t kOsNameMax = 15;
// Bound on the wait for a new thread to report its id; it starts at once.
constexpr auto kStartReportWait = std::chrono::seconds(10);

void* ThreadMain(void* p)
{
    auto* os = static_cast<SysTaskOSPart*>(p);
    bool cancelled;
    {
        std::unique_lock<std::mutex> g(os->lock);
        os->tid.store(gettid());
        os->cv.notify_all();
        os->cv.wait(g, [os] { return os->bGateOpen || os->bCancelled; });
        os->bStarted = true;
        cancelled = os->bCancelled;
    }
    SysTaskRunRecord(os->pRecord, cancelled);
    SysTaskOsUnref(os);
    return nullptr;
}

} // namespace

SysTaskOSPart* SysTaskOsCreate(SysTaskRecord* pRecord, RTS_UI32 ulStackSize, RTS_RESULT* pResult)
{
    auto* os = new (std::nothrow) SysTaskOSPart;
    if (os == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    os->pRecord = pRecord;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (ulStackSize != 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(ulStackSize, PTHREAD_STACK_MIN));
    int rc = pthread_create(&os->thread, &attr, ThreadMain, os);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete os;
        RTS_SETRESULT(pResult, ERR_FAILED);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> g(os->lock);
        os->cv.wait_for(g, kStartReportWait, [os] { return os->tid.load() != 0; });
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return os;
}

void SysTaskOsAddRef(SysTaskOSPart* pOs) { pOs->refs.fetch_add(1); }

void SysTaskOsUnref(SysTaskOSPart* pOs)
{
    if (pOs->refs.fetch_sub(1) == 1)
        delete pOs;
}

void SysTaskOsSetName(SysTaskOSPart* pOs, const char* pszName)
{
    char shortName[kOsNameMax + 1] = {};
    std::strncpy(shortName, pszName, kOsNameMax);
    pthread_setname_np(pOs->thread, shortName); // an unnamed thread is no error
}

RTS_UI32 SysTaskOsThreadId(const SysTaskOSPart* pOs) { return (RTS_UI32)pOs->tid.load(); }

bool SysTaskOsIsCallerThread(const SysTaskOSPart* pOs) { return pOs->tid.load() == gettid(); }

void SysTaskOsResume(SysTaskOSPart* pOs)
{
    std::lock_guard<std::mutex> g(pOs->lock);
    pOs->bGateOpen = true;
    pOs->bSuspended = false;
    pOs->cv.notify_all();
}

void SysTaskOsCancelStart(SysTaskOSPart* pOs)
{
    std::lock_guard<std::mutex> g(pOs->lock);
    if (!pOs->bStarted) {
        pOs->bCancelled = true;
        pOs->cv.notify_all();
    }
}

void SysTaskOsSuspendSelf(SysTaskOSPart* pOs, const std::atomic<RTS_I32>* pExit, std::atomic<RTS_UI32>* pFlags)
{
    // The flag is set under the lock, so a resume that sees it cannot be lost.
    std::unique_lock<std::mutex> g(pOs->lock);
    pFlags->fetch_or(SYSTASK_FLAG_SUSPENDED);
    pOs->bSuspended = true;
    pOs->cv.wait(g, [pOs, pExit] { return !pOs->bSuspended || pExit->load() != 0; });
    pOs->bSuspended = false;
    pFlags->fetch_and(~(RTS_UI32)SYSTASK_FLAG_SUSPENDED);
}

void SysTaskOsWake(SysTaskOSPart* pOs)
{
    std::lock_guard<std::mutex> g(pOs->lock);
    pOs->cv.notify_all();
}

void SysTaskOsSetReturned(SysTaskOSPart* pOs)
{
    std::lock_guard<std::mutex> g(pOs->lock);
    pOs->bReturned = true;
    pOs->cv.notify_all();
}

RTS_RESULT SysTaskOsWaitReturned(SysTaskOSPart* pOs, RTS_UI32 ulMs)
{
    std::unique_lock<std::mutex> g(pOs->lock);
    auto done = [pOs] { return pOs->bReturned; };
    if (ulMs == SYSTASK_WAIT_INFINITE) {
        pOs->cv.wait(g, done);
        return ERR_OK;
    }
    return pOs->cv.wait_for(g, std::chrono::milliseconds(ulMs), done) ? ERR_OK : ERR_TIMEOUT;
}

void SysTaskOsDetach(SysTaskOSPart* pOs)
{
    std::lock_guard<std::mutex> g(pOs->lock);
    if (!pOs->bDetached) {
        pOs->bDetached = true;
        pthread_detach(pOs->thread);
    }
}

void SysTaskOsFinish(SysTaskOSPart* pOs)
{
    bool join = false;
    {
        std::lock_guard<std::mutex> g(pOs->lock);
        if (!pOs->bDetached) {
            pOs->bDetached = true;
            if (pthread_equal(pOs->thread, pthread_self()))
                pthread_detach(pOs->thread);
            else
                join = true;
        }
    }
    // Only returned threads are finished here, so the join is short.
    if (join)
        pthread_join(pOs->thread, nullptr);
    SysTaskOsUnref(pOs);
}

RTS_RESULT SysTaskOsApplyPriority(SysTaskOSPart* pOs, RTS_I32 iOSPriority)
{
    // Higher OS priority, lower nice value; never a real-time policy.
    int nice = std::clamp(-iOSPriority, -20, 19);
    if (pOs->tid.load() == 0)
        return ERR_OK; // not started yet: applied by the thread itself when it runs
    if (setpriority(PRIO_PROCESS, (id_t)pOs->tid.load(), nice) == 0)
        return ERR_OK;
    if (errno == EPERM || errno == EACCES)
        return ERR_OK;
    return errno == ESRCH ? ERR_PARAMETER : ERR_FAILED;
}

RTS_UI64 SysTaskOsCurrentThreadId() { return (RTS_UI64)gettid(); }

void SysTaskOsSleepMs(RTS_UI32 ulMs)
{
    timespec ts{(time_t)(ulMs / 1000), (long)(ulMs % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void SysTaskOsSleepUs(RTS_UI64 ulUs)
{
    RTS_UI64 start = 0;
    SysTimeGetUs(&start);
    if (ulUs >= 1000)
        SysTaskOsSleepMs((RTS_UI32)std::min<RTS_UI64>(ulUs / 1000, UINT32_MAX));
    RTS_UI64 now = start;
    for (;;) {
        SysTimeGetUs(&now);
        if (now - start >= ulUs)
            break;
        sched_yield();
    }
}
