#include "handler/CRondel/RondelTask.h"

#include "os/SysEvent/SysEventItf.h"

namespace rts {

namespace {
thread_local RondelTaskShared* t_pCurrent = nullptr;
} // namespace

RondelTaskShared::RondelTaskShared() : hWake(SysEventCreate(nullptr, nullptr)) {}

RondelTaskShared::~RondelTaskShared()
{
    delete pParked.exchange(nullptr);
    if (hWake != RTS_INVALID_HANDLE)
        SysEventDelete(hWake);
}

RTS_RESULT RondelTask::Start(const char* pszName, RTS_UI32 ulPriority, CMPID cmpId, Body body)
{
    if (task_.Running())
        return ERR_FAILED;
    auto shared = std::make_shared<RondelTaskShared>();
    RtsTaskConfig cfg;
    cfg.pszName = pszName;
    cfg.pszGroup = "Rondel";
    cfg.ulPriority = ulPriority;
    cfg.cmpId = cmpId;
    cfg.bRestart = false;
    // The step runs the body once; the frame ends the task when it returns false.
    RTS_RESULT r = task_.Start(
        cfg,
        [shared, body = std::move(body)] {
            RTS_UI64 id = 0;
            SysTaskGetCurrentOSHandle(&id);
            shared->osId.store(id);
            t_pCurrent = shared.get();
            struct Reset {
                RondelTaskShared* s;
                ~Reset()
                {
                    t_pCurrent = nullptr;
                    s->ended.store(true);
                }
            } reset{shared.get()};
            if (!shared->exit.load())
                body(*shared);
            return false;
        },
        [shared] {
            shared->exit.store(true);
            SysEventSet(shared->hWake);
        });
    if (r == ERR_OK)
        shared_ = std::move(shared);
    return r;
}

RTS_RESULT RondelTask::Stop(RTS_UI32 ulTimeoutMs, std::shared_ptr<RondelTaskShared>* ppDetached)
{
    if (shared_ != nullptr && shared_.get() == t_pCurrent) {
        // Asked on the task itself (from a callback it runs): it cannot wait
        // for its own end, so it only asks; a later stop from elsewhere waits.
        shared_->exit.store(true);
        return ERR_OK;
    }
    std::shared_ptr<RondelTaskShared> shared = std::move(shared_);
    RTS_RESULT r = task_.Stop(ulTimeoutMs);
    if (r != ERR_OK && ppDetached != nullptr)
        *ppDetached = std::move(shared);
    return r;
}

RondelTaskShared* RondelTask::Current() { return t_pCurrent; }

bool RondelTask::Sleep(RTS_UI32 ulMs)
{
    RondelTaskShared* s = t_pCurrent;
    if (s == nullptr) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, ulMs);
        return false;
    }
    if (s->exit.load())
        return true;
    SysEventWait(s->hWake, ulMs);
    return s->exit.load();
}

} // namespace rts
