// The one task frame of the kit: a named task that runs a one-step function
// until it is asked to stop, with one log line on an exception and a stop
// bounded in time. Every driver, transport and service task is one of these;
// tests call the same step function by hand instead of starting the task.
//
//   struct Driver { rts::SysSockWait wait; ... };     // what the task touches
//   auto d = std::make_shared<Driver>();
//   rts::RtsTaskConfig cfg;
//   cfg.pszName = "BlkDrvTcp";
//   cfg.cmpId = CMPID_CmpBlkDrvTcp;
//   cfg.ulExceptionInfoId = 1;
//   task.Start(cfg, [d] { Cycle(*d, 100); return true; }, [d] { d->wait.Wake(); });
//   ...
//   if (task.Stop(1000) == ERR_TIMEOUT) ... // still running: d lives until it ends
//
// Lifetime: the step and the wake-up function (with all they capture) belong
// to the task; they are destroyed only after the task has ended, whatever Stop
// answered. So what a task touches is captured by shared_ptr, never borrowed
// from state the owner frees after Stop. A thread is never killed: a task that
// does not end within the bound is logged, detached and ends on its own.
//
// Exceptions: a C++ exception out of the step, and an exception reported for
// the task (SysExcept), each log the component's exception line once. With
// bRestart the loop goes on: after a thrown exception the next step runs, after
// a reported one the task is replaced by a new one that starts stepping once
// the old one has returned (never two steps of one task at a time). Without
// bRestart the task ends.
//
// Thread rules: Start and Stop on the owner's thread (one owner); the step on
// the task; the wake-up on the stopping thread.
#pragma once

#include <functional>
#include <memory>

#include "os/SysTask/SysTaskItf.h"

// The usual exception line: the task's name, then IP, BP and SP (given as 0).
#define RTS_TASK_EXCEPTION_FORMAT "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>"

namespace rts {

struct RtsTaskConfig {
    const char* pszName = "";               // the task's name (copied); also %s of the exception line
    const char* pszGroup = "Communication"; // copied
    RTS_UI32 ulPriority = 95;               // kit priority
    CMPID cmpId = 0;                        // component of the exception line
    RTS_UI32 ulExceptionInfoId = 0;         // info id of the exception line
    // A literal with one %s and three %x, as RTS_TASK_EXCEPTION_FORMAT.
    const char* pszExceptionFormat = RTS_TASK_EXCEPTION_FORMAT;
    bool bRestart = true; // go on after an exception (else the task ends)
};

struct RtsTaskControl;

class RtsTask {
  public:
    // One turn of the loop, with its own bounded wait; false ends the task.
    using Step = std::function<bool()>;
    // Ends the step's wait early (a SysSockWait's Wake, an event); may be empty.
    using Wake = std::function<void()>;

    static constexpr RTS_UI32 kDefaultStopMs = 1000;

    RtsTask() = default;
    // Stops a running task with kDefaultStopMs.
    ~RtsTask();
    RtsTask(const RtsTask&) = delete;
    RtsTask& operator=(const RtsTask&) = delete;

    // Creates and resumes the task. ERR_OK; ERR_FAILED when it runs already;
    // ERR_PARAMETER without a step or name; ERR_NO_MEMORY; else SysTaskCreate2's result.
    RTS_RESULT Start(const RtsTaskConfig& cfg, Step step, Wake wake = nullptr);
    // Asks the task to stop, wakes it and waits up to ulTimeoutMs. ERR_OK: it
    // has ended (also when it was not running); ERR_TIMEOUT: it still runs,
    // logged and detached, and ends by itself later.
    RTS_RESULT Stop(RTS_UI32 ulTimeoutMs = kDefaultStopMs);
    // Between a successful Start and Stop (the task itself may have ended).
    bool Running() const { return ctl_ != nullptr; }
    // The current task's handle (a restart replaces it); RTS_INVALID_HANDLE when not running.
    RTS_HANDLE Handle() const;
    // How often the loop went on after an exception (tests).
    RTS_UI32 Restarts() const;

  private:
    RTS_RESULT StartControl(const RtsTaskConfig& cfg, Step step, Wake wake);
    std::shared_ptr<RtsTaskControl> ctl_;
};

} // namespace rts
