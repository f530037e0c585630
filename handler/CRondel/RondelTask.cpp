/*
 * Runs one body on its own task and lets other threads ask it to end. Start creates a fresh shared
 * state that both the task's functions and this object hold, so the state outlives whichever lets
 * go first. An exit request sets a flag and then wakes the event on which Sleep waits; the body
 * must notice the flag and return. A thread-local pointer tells code on the task which state is
 * its own, which lets Stop avoid waiting for itself.
 */
#include "handler/CRondel/RondelTask.h"

#include "os/SysEvent/SysEventItf.h"

namespace rts {

namespace {
thread_local RondelTaskShared* t_pCurrent = nullptr;
} // namespace

RondelTaskShared::RondelTaskShared() : hWake(SysEventCreate(nullptr, nullptr)) {}

RondelTaskShared::~RondelTaskShared()
{
    // Whatever is still parked belongs to this state and is freed with the last reference.
    delete pParked.exchange(nullptr);
    if (hWake != RTS_INVALID_HANDLE)
        SysEventDelete(hWake);
}

RTS_RESULT RondelTask::Start(const char* pszName, RTS_UI32 ulPriority, CMPID cmpId, Body body)
{
    RtsLockGuard g(lock_);
    if (task_ != nullptr && task_->Running())
        return ERR_FAILED;
    auto shared = std::make_shared<RondelTaskShared>();
    auto task = std::make_unique<RtsTask>();
    RtsTaskConfig cfg;
    cfg.pszName = pszName;
    cfg.pszGroup = "Rondel";
    cfg.ulPriority = ulPriority;
    cfg.cmpId = cmpId;
    cfg.bRestart = false;
    // The step runs the body once; the frame ends the task when it returns false.
    RTS_RESULT r = task->Start(
        cfg,
        [shared, body = std::move(body)] {
            RTS_UI64 id = 0;
            SysTaskGetCurrentOSHandle(&id);
            shared->osId.store(id);
            t_pCurrent = shared.get();
            // The destructor clears the thread's pointer on every way out of the step, before
            // ended is reported.
            struct Reset {
                RondelTaskShared* s;
                ~Reset()
                {
                    t_pCurrent = nullptr;
                    s->ended.store(true);
                }
            } reset{shared.get()};
            // An exit requested before the first run skips the body altogether.
            if (!shared->exit.load())
                body(*shared);
            return false;
        },
        [shared] {
            shared->exit.store(true);
            SysEventSet(shared->hWake);
        });
    // After a failed start the members keep their former values.
    if (r == ERR_OK) {
        task_ = std::move(task);
        shared_ = std::move(shared);
    }
    return r;
}

RTS_RESULT RondelTask::Stop(RTS_UI32 ulTimeoutMs, std::shared_ptr<RondelTaskShared>* ppDetached)
{
    std::unique_ptr<RtsTask> task;
    std::shared_ptr<RondelTaskShared> shared;
    {
        RtsLockGuard g(lock_);
        if (shared_ != nullptr && shared_.get() == t_pCurrent) {
            // Asked on the task itself (from a callback it runs): it cannot wait
            // for its own end, so it only asks; a later stop from elsewhere waits.
            shared_->exit.store(true);
            return ERR_OK;
        }
        // Both are moved out under the lock, so a second Stop finds nothing and returns ERR_OK at
        // once, even while the first still waits.
        task = std::move(task_);
        shared = std::move(shared_);
    }
    if (task == nullptr)
        return ERR_OK;
    // Waited for outside the lock: the task may look at this object meanwhile.
    RTS_RESULT r = task->Stop(ulTimeoutMs);
    if (r != ERR_OK && ppDetached != nullptr)
        *ppDetached = std::move(shared);
    return r;
}

void RondelTask::RequestExit()
{
    RtsLockGuard g(lock_);
    if (shared_ == nullptr)
        return;
    shared_->exit.store(true);
    SysEventSet(shared_->hWake);
}

bool RondelTask::Exists() const
{
    RtsLockGuard g(lock_);
    return task_ != nullptr && task_->Running();
}

RTS_HANDLE RondelTask::Handle() const
{
    RtsLockGuard g(lock_);
    return task_ != nullptr ? task_->Handle() : RTS_INVALID_HANDLE;
}

RTS_UI64 RondelTask::OsId() const
{
    RtsLockGuard g(lock_);
    return shared_ != nullptr ? shared_->osId.load() : 0;
}

RondelTaskShared* RondelTask::Current() { return t_pCurrent; }

bool RondelTask::Sleep(RTS_UI32 ulMs)
{
    RondelTaskShared* s = t_pCurrent;
    if (s == nullptr) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs);
        return false;
    }
    // Stop called on the task itself sets the flag without the event, so the flag must be tested
    // before waiting.
    if (s->exit.load())
        return true;
    SysEventWait(s->hWake, ulMs);
    return s->exit.load();
}

} // namespace rts
