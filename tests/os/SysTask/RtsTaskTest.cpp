/*
 * Drives RtsTask, which runs a step function again and again on a system task, through start,
 * stop, restart after an exception and refused starts. Tests that watch a running step share a
 * Work with it through a shared_ptr captured by the step, so counters and events stay valid for as
 * long as the task can touch them, and a weak_ptr shows when the captures are gone. A step counts
 * itself first and sets hStepped afterwards; the test thread waits for that count with StepsReach
 * before it stops the task or reports an exception.
 */
#include "os/SysTask/RtsTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysTime/SysTimeItf.h"
#include "support/LogCapture.h"
#include "support/SysTaskTestKit.h"

namespace {

using rts::RtsTask;
using rts::RtsTaskConfig;
using rts::test::TaskKit;

constexpr RTS_UI32 kWait = 10000; // bound on every wait for something that must happen
constexpr CMPID kCmp = 0x4242;

// What a test step touches: owned by the task through the step's capture.
struct Work {
    rts::SysSockWait wait;
    std::atomic<int> steps{0};
    // Number of threads between Enter and Leave: 0 or 1 unless two tasks run the step at once.
    std::atomic<int> inStep{0};
    std::atomic<int> overlaps{0}; // a step began while another ran
    RTS_HANDLE hStepped = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE hRelease = SysEventCreate(nullptr, nullptr);
    // Runs when the last shared_ptr goes, so a detached task that still holds its capture keeps
    // both events usable.
    ~Work()
    {
        SysEventDelete(hStepped);
        SysEventDelete(hRelease);
    }
    // fetch_add gives the value before the increment: a lone runner reads 0, while a second one
    // arriving before Leave reads 1 and counts an overlap.
    void Enter()
    {
        if (inStep.fetch_add(1) != 0)
            overlaps.fetch_add(1);
    }
    void Leave() { inStep.fetch_sub(1); }
};

RtsTaskConfig Config(const char* name, bool restart = true)
{
    RtsTaskConfig c;
    c.pszName = name;
    c.cmpId = kCmp;
    c.ulExceptionInfoId = 7;
    c.bRestart = restart;
    return c;
}

// Waits (bounded) until the step has run n times.
bool StepsReach(Work& w, int n)
{
    RTS_UI32 start = SysTimeGetMs();
    while (w.steps.load() < n) {
        // The unsigned difference stays right when the millisecond clock wraps between the two
        // readings.
        if (SysTimeGetMs() - start > kWait)
            return false;
        // The result is ignored because the count decides; waiting in slices of 100 ms means that
        // a signal used up earlier only delays the next look.
        SysEventWait(w.hStepped, 100);
    }
    return true;
}

// Polls the weak_ptr, since the events of a Work are deleted together with it and cannot announce
// its end.
bool Expires(const std::weak_ptr<Work>& weak)
{
    RTS_UI32 start = SysTimeGetMs();
    while (!weak.expired()) {
        if (SysTimeGetMs() - start > kWait)
            return false;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 2);
    }
    return true;
}

// Log text expected for a step that threw, with all three registers as 0x0. The task's name is
// part of it, so a count of this line covers one task only.
std::string ExceptionLine(const char* task)
{
    return std::string("*EXCEPTION* <task>") + task + "</task> <IP>0x0</IP> <BP>0x0</BP> <SP>0x0</SP>";
}

using RtsTaskTest = TaskKit;

TEST_F(RtsTaskTest, StopWakesTheStepsWaitAndFreesWhatTheTaskHeld)
{
    auto w = std::make_shared<Work>();
    std::weak_ptr<Work> weak = w;
    RtsTask task;
    ASSERT_EQ(task.Start(
                  Config("Waiter"),
                  [w] {
                      // Cleared before the step is counted and announced: the test stops the task
                      // only after it has seen the count, so this Clear cannot wipe out the
                      // wake-up sent by Stop.
                      w->wait.Clear();
                      w->steps.fetch_add(1);
                      SysEventSet(w->hStepped);
                      w->wait.Wait(60000); // only the wake-up ends it
                      return true;
                  },
                  [w] { w->wait.Wake(); }),
              ERR_OK);
    EXPECT_TRUE(task.Running());
    EXPECT_STREQ(SysTaskGetName(task.Handle(), nullptr), "Waiter");
    ASSERT_TRUE(StepsReach(*w, 1));
    // From here on only the task's captures hold the Work, which makes weak a measure of when they
    // are destroyed.
    w.reset();
    RTS_UI32 before = SysTimeGetMs();
    EXPECT_EQ(task.Stop(kWait), ERR_OK);
    // The step would sleep for 60000 ms, so an end within 5 s shows that Stop called the wake
    // function.
    EXPECT_LT(SysTimeGetMs() - before, 5000u);
    EXPECT_FALSE(task.Running());
    EXPECT_TRUE(weak.expired()); // ended: the captures went with it
    EXPECT_EQ(task.Stop(), ERR_OK); // again: nothing to stop
}

TEST_F(RtsTaskTest, StopThatTimesOutDetachesAndTheStateLivesUntilTheTaskEnds)
{
    auto w = std::make_shared<Work>();
    std::weak_ptr<Work> weak = w;
    RtsTask task;
    ASSERT_EQ(task.Start(Config("Stuck"),
                         [w] {
                             w->steps.fetch_add(1);
                             SysEventSet(w->hStepped);
                             SysEventWait(w->hRelease, kWait); // deaf to the exit request
                             return true;
                         }),
              ERR_OK);
    ASSERT_TRUE(StepsReach(*w, 1));
    // Copied out before the reset because the test still has to set this event; the Work that owns
    // it lives on in the step's capture.
    RTS_HANDLE hRelease = w->hRelease;
    w.reset();
    EXPECT_EQ(task.Stop(20), ERR_TIMEOUT);
    EXPECT_FALSE(task.Running());
    EXPECT_TRUE(rts::test::LogContains("Task Stuck did not end within 20 ms", CMPID_SysTask, LOG_WARNING));
    // The owner has let go; the task still holds its state.
    ASSERT_FALSE(weak.expired());
    // Ends the step's wait. The task may then drop the Work and delete the event, so the handle is
    // not used again.
    SysEventSet(hRelease);
    EXPECT_TRUE(Expires(weak));
}

struct ThrowCase {
    const char* label;
    bool restart;
    // With restart 3: step 1 throws, step 2 returns true, step 3 returns false. Without restart 1:
    // the throw ends the task.
    int stepsAfter; // steps the task runs in all
};

class RtsTaskThrow : public TaskKit, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(RtsTaskThrow, AThrowingStepLogsOneLineAndGoesOnOrEnds)
{
    const ThrowCase& c = GetParam();
    auto w = std::make_shared<Work>();
    std::string name = std::string("Throw") + c.label;
    RtsTask task;
    ASSERT_EQ(task.Start(Config(name.c_str(), c.restart),
                         [w] {
                             // The count lives in the shared Work, so it carries on across a
                             // restart and only the very first step throws.
                             int n = w->steps.fetch_add(1) + 1;
                             SysEventSet(w->hStepped);
                             if (n == 1)
                                 throw std::runtime_error("first step");
                             return n < 3;
                         }),
              ERR_OK);
    ASSERT_TRUE(StepsReach(*w, c.stepsAfter));
    // The task ends on its own (a step said no more, or it did not restart).
    ASSERT_EQ(SysTaskJoin(task.Handle(), kWait), ERR_OK);
    // Read after the join, so no further step can change it.
    EXPECT_EQ(w->steps.load(), c.stepsAfter);
    EXPECT_EQ(rts::test::LogCount(ExceptionLine(name.c_str())), 1);
    EXPECT_TRUE(rts::test::LogContains(ExceptionLine(name.c_str()), kCmp, LOG_EXCEPTION));
    EXPECT_EQ(task.Restarts(), c.restart ? 1u : 0u);
    EXPECT_EQ(task.Stop(), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Restart, RtsTaskThrow,
                         ::testing::Values(ThrowCase{"Restarts", true, 3}, ThrowCase{"Ends", false, 1}),
                         [](const ::testing::TestParamInfo<ThrowCase>& i) { return std::string(i.param.label); });

TEST_F(RtsTaskTest, AReportedExceptionReplacesTheTaskAndNeverRunsTwoSteps)
{
    ASSERT_EQ(except_(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    ASSERT_EQ(task_(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    auto w = std::make_shared<Work>();
    RtsTask task;
    RtsTaskConfig cfg = Config("Reported");
    // A driver whose line differs keeps its own text.
    cfg.pszExceptionFormat = "*EXCEPTION* task=<task>%s</task>, IP=<IP>0x%x</IP>, BP=<BP>0x%x</BP>, SP=<SP>0x%x</SP>";
    ASSERT_EQ(task.Start(cfg,
                         [w] {
                             w->Enter();
                             w->steps.fetch_add(1);
                             SysEventSet(w->hStepped);
                             SysTaskWaitSleep(RTS_INVALID_HANDLE, 1); // a step that lasts: an overlap shows
                             w->Leave();
                             return true;
                         }),
              ERR_OK);
    ASSERT_TRUE(StepsReach(*w, 2));
    RTS_HANDLE hOld = task.Handle();
    SysCpuContext ctx{};
    // Reported from the test thread while the old task is still looping, perhaps in the middle of
    // a step; that is when a replacement could overlap it.
    EXPECT_EQ(SysTaskGenerateException((RTS_UINTPTR)hOld, 0x16, &ctx), ERR_OK);
    RTS_HANDLE hNew = task.Handle();
    EXPECT_NE(hNew, hOld);
    EXPECT_EQ(task.Restarts(), 1u);
    EXPECT_EQ(rts::test::LogCount("*EXCEPTION* task=<task>Reported</task>, IP=<IP>0x0</IP>"), 1);
    // The new task takes over once the old one has left its loop.
    int seen = w->steps.load();
    // The old task may still add the step it was in, so five more steps are asked for to show that
    // the new task keeps looping.
    ASSERT_TRUE(StepsReach(*w, seen + 5));
    EXPECT_EQ(w->overlaps.load(), 0);
    // A late report for the replaced task changes nothing.
    SysTaskGenerateException((RTS_UINTPTR)hOld, 0x16, &ctx);
    EXPECT_EQ(task.Handle(), hNew);
    EXPECT_EQ(task.Restarts(), 1u);
    EXPECT_EQ(task.Stop(kWait), ERR_OK);
    // Looked at again after the stop, to cover the steps run since the first look.
    EXPECT_EQ(w->overlaps.load(), 0);
}

TEST_F(RtsTaskTest, StartRefusesASecondStartAndAMissingStepOrName)
{
    RtsTask task;
    EXPECT_EQ(task.Start(Config("NoStep"), nullptr), ERR_PARAMETER);
    EXPECT_EQ(task.Start(Config(""), [] { return false; }), ERR_PARAMETER);
    // Both refusals leave the object unstarted, and the same object is started successfully next.
    EXPECT_FALSE(task.Running());
    ASSERT_EQ(task.Start(Config("Once"), [] { return false; }), ERR_OK);
    // The first task's step returns false at once, so that task may have ended already; a second
    // start is refused all the same.
    EXPECT_EQ(task.Start(Config("Twice"), [] { return false; }), ERR_FAILED);
    EXPECT_EQ(task.Stop(kWait), ERR_OK);
}

} // namespace
