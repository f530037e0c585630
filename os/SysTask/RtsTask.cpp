#include "os/SysTask/RtsTask.h"

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "os/SysSem/RtsLock.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace rts {

// What the owner and every task of one RtsTask share; the tasks hold it, so
// it outlives an owner that gave up waiting.
struct RtsTaskControl {
    std::string name;
    std::string group;
    RtsTaskConfig cfg;
    RtsTask::Step step;
    RtsTask::Wake wake;
    // hTask, bStopping and bReplacing; held for no call but the task's exit
    // request, never across creating a task or a step.
    RtsLock lock{RTS_RANK_OS, "RtsTask"};
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    bool bStopping = false;
    bool bReplacing = false; // a report is creating the task's replacement
    std::atomic<int> stepping{0}; // 1 while a task of this control runs steps
    std::atomic<RTS_UI32> restarts{0};
};

namespace {

using ControlRef = std::shared_ptr<RtsTaskControl>;

// Which control a task handle belongs to, for exceptions reported by handle.
struct Registry {
    RtsLock lock{RTS_RANK_OS, "RtsTask registry"};
    std::vector<std::pair<RTS_HANDLE, std::weak_ptr<RtsTaskControl>>> entries;
};

// Never destroyed: a detached task may end while the process exits.
Registry& Reg()
{
    static Registry* r = new Registry;
    return *r;
}

void Register(RTS_HANDLE h, const ControlRef& ctl)
{
    RtsLockGuard g(Reg().lock);
    Reg().entries.emplace_back(h, ctl);
}

void Unregister(RTS_HANDLE h)
{
    RtsLockGuard g(Reg().lock);
    auto& e = Reg().entries;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].first == h) {
            e[i] = std::move(e.back());
            e.pop_back();
            return;
        }
    }
}

ControlRef Find(RTS_HANDLE h)
{
    RtsLockGuard g(Reg().lock);
    for (auto& e : Reg().entries) {
        if (e.first == h)
            return e.second.lock();
    }
    return nullptr;
}

void LogException(const RtsTaskControl& c, RTS_UI32 ulException)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is the component's own literal (RtsTaskConfig), never outside text.
    LogAdd(nullptr, c.cfg.cmpId, LOG_EXCEPTION, (RTS_RESULT)ulException, c.cfg.ulExceptionInfoId,
           c.cfg.pszExceptionFormat, c.name.c_str(), 0u, 0u, 0u);
#pragma GCC diagnostic pop
}

RTS_RESULT OnReportedException(RTS_HANDLE hTask, RTS_UI32 ulException, SysCpuContext*);

RTS_RESULT Body(SysTaskRunInfo* p)
{
    // The task owns its reference from here on.
    auto* holder = static_cast<ControlRef*>(p->pParameter);
    ControlRef ctl = std::move(*holder);
    delete holder;
    SysTaskEnter(p->hTask);
    // A task that replaces one after an exception waits until the old one has
    // left its loop: the step never runs twice at once.
    bool mine = false;
    while (!p->bExit.load()) {
        int idle = 0;
        if (ctl->stepping.compare_exchange_strong(idle, 1)) {
            mine = true;
            break;
        }
        SysTaskWaitSleep(p->hTask, 2);
    }
    while (mine && !p->bExit.load()) {
        bool more = true;
        try {
            more = ctl->step();
        } catch (...) {
            LogException(*ctl, ERR_EXCEPTION);
            more = ctl->cfg.bRestart;
            if (more)
                ctl->restarts.fetch_add(1);
        }
        if (!more)
            break;
    }
    if (mine)
        ctl->stepping.store(0);
    Unregister(p->hTask);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, ERR_OK);
}

// Creates one task of the control, still suspended; RTS_INVALID_HANDLE with
// the result on failure. Called with no lock held: creating a task allocates
// and posts the task event, which reaches other layers.
RTS_HANDLE Create(const ControlRef& ctl, RTS_RESULT* pResult)
{
    auto* holder = new (std::nothrow) ControlRef(ctl);
    if (holder == nullptr) {
        *pResult = ERR_NO_MEMORY;
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(ctl->name.c_str(), ctl->group.c_str(), &Body, holder, ctl->cfg.ulPriority, 0, 0,
                                  &OnReportedException, &res);
    if (h == RTS_INVALID_HANDLE) {
        delete holder;
        *pResult = res != ERR_OK ? res : ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return h;
}

// Lets a created task run; registered first, so a report for it finds the control.
void Go(RTS_HANDLE h, const ControlRef& ctl)
{
    Register(h, ctl);
    SysTaskResume(h);
}

RTS_RESULT OnReportedException(RTS_HANDLE hTask, RTS_UI32 ulException, SysCpuContext*)
{
    ControlRef ctl = Find(hTask);
    if (ctl == nullptr)
        return ERR_OK;
    LogException(*ctl, ulException);
    {
        RtsLockGuard g(ctl->lock);
        if (ctl->bStopping || ctl->hTask != hTask || ctl->bReplacing)
            return ERR_OK; // stopping, or replaced (or being replaced) already
        ctl->bReplacing = ctl->cfg.bRestart;
    }
    if (!ctl->cfg.bRestart) {
        SysTaskSetExit(hTask);
        return ERR_OK;
    }
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE hNew = Create(ctl, &res);
    bool bTakeOver = false;
    {
        RtsLockGuard g(ctl->lock);
        ctl->bReplacing = false;
        bTakeOver = hNew != RTS_INVALID_HANDLE && !ctl->bStopping;
        if (bTakeOver) {
            ctl->hTask = hNew;
            ctl->restarts.fetch_add(1);
        }
    }
    if (hNew == RTS_INVALID_HANDLE)
        return res; // the old task goes on
    if (!bTakeOver) {
        // A stop came meanwhile and took the old task: the new one ends
        // before its first step.
        SysTaskSetExit(hNew);
        SysTaskAutoReleaseOnExit(hNew);
        Go(hNew, ctl);
        return ERR_OK;
    }
    Go(hNew, ctl);
    // The old task leaves its loop and releases itself; nobody waits for it.
    SysTaskSetExit(hTask);
    SysTaskAutoReleaseOnExit(hTask);
    return ERR_OK;
}

} // namespace

RtsTask::~RtsTask() { Stop(kDefaultStopMs); }

RTS_RESULT RtsTask::Start(const RtsTaskConfig& cfg, Step step, Wake wake)
{
    if (ctl_ != nullptr)
        return ERR_FAILED;
    if (!step || cfg.pszName == nullptr || cfg.pszName[0] == 0)
        return ERR_PARAMETER;
    try {
        return StartControl(cfg, std::move(step), std::move(wake));
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT RtsTask::StartControl(const RtsTaskConfig& cfg, Step step, Wake wake)
{
    auto ctl = std::make_shared<RtsTaskControl>();
    ctl->name = cfg.pszName;
    ctl->group = cfg.pszGroup != nullptr ? cfg.pszGroup : "";
    ctl->cfg = cfg;
    if (ctl->cfg.pszExceptionFormat == nullptr)
        ctl->cfg.pszExceptionFormat = RTS_TASK_EXCEPTION_FORMAT;
    ctl->step = std::move(step);
    ctl->wake = std::move(wake);
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = Create(ctl, &res);
    if (h == RTS_INVALID_HANDLE)
        return res;
    {
        RtsLockGuard g(ctl->lock);
        ctl->hTask = h;
    }
    Go(h, ctl);
    ctl_ = std::move(ctl);
    return ERR_OK;
}

RTS_RESULT RtsTask::Stop(RTS_UI32 ulTimeoutMs)
{
    if (ctl_ == nullptr)
        return ERR_OK;
    ControlRef ctl = std::move(ctl_);
    RTS_HANDLE h;
    {
        RtsLockGuard g(ctl->lock);
        ctl->bStopping = true;
        h = ctl->hTask;
        ctl->hTask = RTS_INVALID_HANDLE;
    }
    if (h == RTS_INVALID_HANDLE)
        return ERR_OK;
    SysTaskSetExit(h);
    if (ctl->wake)
        ctl->wake();
    // On a time-out SysTaskExit logs and detaches the task; it keeps its
    // reference to the control, so the step's captures outlive it.
    return SysTaskExit(h, ulTimeoutMs) == ERR_OK ? ERR_OK : ERR_TIMEOUT;
}

RTS_HANDLE RtsTask::Handle() const
{
    if (ctl_ == nullptr)
        return RTS_INVALID_HANDLE;
    RtsLockGuard g(ctl_->lock);
    return ctl_->hTask;
}

RTS_UI32 RtsTask::Restarts() const { return ctl_ != nullptr ? ctl_->restarts.load() : 0; }

} // namespace rts
