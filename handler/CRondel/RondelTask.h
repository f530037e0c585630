// One task of a handler (the reconnect and keep-alive tasks): a named kit
// task that runs a body once, with an exit request the body polls, a wake-up
// that ends its waits early, and a stop bounded in time. A task that does not
// stop in time is logged and detached by the task frame; its shared record
// (and what was parked in it) lives until the body has returned.
//
// Thread rules: any thread (the handler starts and stops its tasks from the
// caller's threads and from its other tasks); the record is under the
// object's own lock, never held while a stop waits; the body on the task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "os/SysSem/RtsLock.h"
#include "os/SysTask/RtsTask.h"
#include "plccom/CPLCComBase/CPLCComBase.h"

namespace rts {

// What a handler task and its owner share.
struct RondelTaskShared {
    RondelTaskShared();
    ~RondelTaskShared();
    RondelTaskShared(const RondelTaskShared&) = delete;
    RondelTaskShared& operator=(const RondelTaskShared&) = delete;

    std::atomic<bool> exit{false};  // the owner asked the task to stop
    std::atomic<bool> ended{false}; // the body has returned
    std::atomic<RTS_UI64> osId{0};  // the operating system's thread id, once running
    RTS_HANDLE hWake;               // auto-reset event: ends a wait of the body early
    // A transport the owner could not free while the detached task may still
    // be inside it: freed with this record, after the body has returned.
    std::atomic<CPLCComBase*> pParked{nullptr};
};

class RondelTask {
public:
    using Body = std::function<void(RondelTaskShared&)>;

    RondelTask() = default;
    ~RondelTask() = default; // the owner stops it first (the frame's own stop is the last resort)
    RondelTask(const RondelTask&) = delete;
    RondelTask& operator=(const RondelTask&) = delete;

    // ERR_OK; ERR_FAILED when one exists already; the task frame's result otherwise.
    RTS_RESULT Start(const char* pszName, RTS_UI32 ulPriority, CMPID cmpId, Body body);
    // Asks the task to stop, wakes it, waits up to ulTimeoutMs. ERR_OK ended
    // (or none); ERR_TIMEOUT still running and detached: *ppDetached (when
    // given) receives its shared record, which outlives the task's body.
    RTS_RESULT Stop(RTS_UI32 ulTimeoutMs, std::shared_ptr<RondelTaskShared>* ppDetached = nullptr);
    // Asks the task to stop and wakes it, without waiting (a later Stop waits).
    void RequestExit();
    bool Exists() const;
    RTS_HANDLE Handle() const;
    RTS_UI64 OsId() const;

    // The record of the handler task running on the calling thread; null on other threads.
    static RondelTaskShared* Current();
    // Whether the calling thread is a handler task that has been asked to stop.
    static bool ExitRequested()
    {
        RondelTaskShared* s = Current();
        return s != nullptr && s->exit.load();
    }
    // Sleeps up to ulMs, ending early when the calling handler task is woken
    // or asked to stop: true when it was asked to stop.
    static bool Sleep(RTS_UI32 ulMs);

private:
    mutable RtsLock lock_{RTS_RANK_HANDLER, "CRondel task"};
    std::unique_ptr<RtsTask> task_; // null when none runs
    std::shared_ptr<RondelTaskShared> shared_;
};

} // namespace rts
