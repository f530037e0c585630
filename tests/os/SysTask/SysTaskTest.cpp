/*
 * Tests the system task calls from outside: life cycle, names, priorities, intervals, suspension,
 * list walking, exception reports, local storage and the component's tables. Typically a test
 * creates a task with one of the small bodies below, resumes it, waits for hStarted in the shared
 * Probe and then steers it by an exit request or hRelease. Event counts and the captured log show
 * what became of the task's record. SysTaskExit releases the record of a task that has finished,
 * while a task that outlasts the time-out releases its own later. A Probe on the test's stack
 * therefore has to outlive the task's last use of it.
 */
#include "os/SysTask/SysTaskItf.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "support/LogCapture.h"
#include "support/SysTaskTestKit.h"

namespace {

using rts::test::TaskKit;

constexpr RTS_UI32 kWait = 10000; // bound on every wait for something that must happen

// What a test task shares with the test.
struct Probe {
    RTS_HANDLE hStarted = SysEventCreate(nullptr, nullptr); // set once the loop runs
    RTS_HANDLE hRelease = SysEventCreate(nullptr, nullptr); // lets a stuck task go on
    // Progress mark of the body: 1 once Worker or Stuck runs, 2 after a self-suspension, the
    // number of cycles in Cyclic. In a test with Worker, 0 means that the body has not got that
    // far.
    std::atomic<int> ran{0};
    // The handle SysTaskGetCurrent gave inside Worker; StoresLocal puts here what it read back
    // from its local storage.
    std::atomic<RTS_HANDLE> current{nullptr};
    std::atomic<RTS_UI64> osId{0};
    // Deletes both events, so the task must be done with them before the Probe leaves scope. Tests
    // make sure of that with SysTaskExit or by waiting for the Released event.
    ~Probe()
    {
        SysEventDelete(hStarted);
        SysEventDelete(hRelease);
    }
};

// The task shape every worker of the system has.
RTS_RESULT Worker(SysTaskRunInfo* p)
{
    auto* probe = static_cast<Probe*>(p->pParameter);
    SysTaskEnter(p->hTask);
    RTS_HANDLE cur = RTS_INVALID_HANDLE;
    SysTaskGetCurrent(&cur);
    probe->current = cur;
    RTS_UI64 id = 0;
    SysTaskGetCurrentOSHandle(&id);
    probe->osId = id;
    probe->ran = 1;
    // Set after current, osId and ran are stored, so a test that has waited on this event reads
    // their final values.
    SysEventSet(probe->hStarted);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    // Without this call SysTaskExit reports ERR_TIMEOUT even for a task that has returned.
    return SysTaskEnd(p->hTask, 0);
}

// Ignores its exit request until the test lets it go, then goes on polling
// its run info and ends the usual way: all of that after its owner gave up.
RTS_RESULT Stuck(SysTaskRunInfo* p)
{
    auto* probe = static_cast<Probe*>(p->pParameter);
    SysTaskEnter(p->hTask);
    probe->ran = 1;
    SysEventSet(probe->hStarted);
    // Bounded, so that a test which fails before setting hRelease does not leave this thread
    // waiting for good.
    SysEventWait(probe->hRelease, kWait);
    // Reads the run info and sleeps on the handle after the owner gave up, at most five rounds of
    // 1 ms. The record must still be there, since the task releases it only at its own end.
    for (int i = 0; i < 5 && p->bExit; ++i)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

// Skips SysTaskEnd, so SysTaskExit gives ERR_TIMEOUT for it although the thread is over.
RTS_RESULT Returns(SysTaskRunInfo* p) { return ERR_OK; }

// Reads the kernel's name for a thread of this process from Linux procfs, where it has at most 15
// characters. If there is no such thread, the stream fails to open and the result is empty.
std::string OsThreadName(RTS_UI64 tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

class SysTaskLifecycle : public TaskKit {
protected:
    // The base fixture goes first; the watches are in place before the test creates a task, so its
    // Created event is counted too.
    void SetUp() override
    {
        TaskKit::SetUp();
        for (RTS_UI32 id : {EVT_SysTask_Created, EVT_SysTask_Released, EVT_SysTask_Leave})
            events_.Watch(id, CMPID_SysTask);
    }
};

TEST_F(SysTaskLifecycle, CreatedSuspendedResumedStoppedReleased)
{
    Probe probe;
    // Preset to a value the call does not give, so that ERR_OK below must have been written by it.
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysTaskCreate("Lifecycle", Worker, &probe, 128, 0, 0, nullptr, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(events_.Count(EVT_SysTask_Created, h), 1);

    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(h, &info), ERR_OK);
    EXPECT_NE(info->ulFlags.load() & SYSTASK_FLAG_SUSPENDED, 0u);
    // A join that runs out changes nothing: the same task is resumed and runs normally afterwards.
    EXPECT_EQ(SysTaskJoin(h, 30), ERR_TIMEOUT); // held at its start
    EXPECT_EQ(probe.ran.load(), 0);

    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_EQ(SysEventWait(probe.hStarted, kWait), ERR_OK);
    // Masks both flags and compares with one, which checks in one go that SUSPENDED is cleared and
    // ENTERED is set.
    EXPECT_EQ(info->ulFlags.load() & (SYSTASK_FLAG_SUSPENDED | SYSTASK_FLAG_ENTERED), (RTS_UI32)SYSTASK_FLAG_ENTERED);
    EXPECT_EQ(probe.current.load(), h);
    EXPECT_EQ(SysTaskGetOSHandle(h), (RTS_UINTPTR)probe.osId.load());
    // Handle to thread id and back again, with the id that the task read about itself as the
    // reference.
    EXPECT_EQ(SysTaskGetByOSHandle((RTS_UINTPTR)probe.osId.load()), h);
    EXPECT_EQ(SysTaskResume(h), ERR_OK); // running already: nothing

    // Starts as nullptr so that the RTS_INVALID_HANDLE expected below must come from the failing
    // call.
    RTS_HANDLE self = nullptr;
    EXPECT_EQ(SysTaskGetCurrent(&self), ERR_FAILED); // the test thread is no task
    EXPECT_EQ(self, RTS_INVALID_HANDLE);

    // Releases the task, so info must not be read after this line.
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
    EXPECT_EQ(events_.Count(EVT_SysTask_Leave, h), 1);
    EXPECT_EQ(events_.Count(EVT_SysTask_Released, h), 1);
    // The handle was valid once and is now released, which is told apart from the invalid and null
    // handles below.
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_NOT_FOUND);
    EXPECT_EQ(SysTaskExit(RTS_INVALID_HANDLE, kWait), ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(nullptr, kWait), ERR_PARAMETER);
}

// Leaves by std::bad_alloc, and ThrowsOther by std::runtime_error; both must be treated like
// Returns, which merely skips SysTaskEnd.
RTS_RESULT ThrowsBadAlloc(SysTaskRunInfo*) { throw std::bad_alloc(); }
RTS_RESULT ThrowsOther(SysTaskRunInfo*) { throw std::runtime_error("task body"); }

// A body that throws ends its task like one that returns, and the process
// lives on.
TEST_F(SysTaskLifecycle, TaskThatReturnsWithoutEndIsReleasedWithTimeout)
{
    for (SysTaskFunction body : {Returns, ThrowsBadAlloc, ThrowsOther}) {
        // Taken anew in each round: the check at the end is that this round added no such line.
        int logged = rts::test::LogCount("did not end");
        RTS_HANDLE h = SysTaskCreate("NoEnd", body, nullptr, 128, 0, 0, nullptr, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        SysTaskResume(h);
        ASSERT_EQ(SysTaskJoin(h, kWait), ERR_OK);
        // The join has already shown that the thread is over, so ERR_TIMEOUT reports the missing
        // SysTaskEnd here, not a wait that ran out. The record is released by this call all the
        // same.
        EXPECT_EQ(SysTaskExit(h, kWait), ERR_TIMEOUT);
        EXPECT_EQ(events_.Count(EVT_SysTask_Released, h), 1);
        EXPECT_EQ(rts::test::LogCount("did not end"), logged); // released, not detached
    }
}

// The owner gives up on a task that does not stop; the task later ends and
// frees its own record. Under AddressSanitizer any access to a record freed
// by the owner would fail this test.
TEST_F(SysTaskLifecycle, StuckTaskIsDetachedAndReleasesItself)
{
    Probe probe;
    RTS_HANDLE h = SysTaskCreate("StuckOne", Stuck, &probe, 128, 0, 0, nullptr, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysTaskResume(h);
    ASSERT_EQ(SysEventWait(probe.hStarted, kWait), ERR_OK);

    // Stuck waits up to 10000 ms on hRelease and ignores the request, so 20 ms cannot be enough.
    EXPECT_EQ(SysTaskExit(h, 20), ERR_TIMEOUT);
    EXPECT_TRUE(rts::test::LogContains("Task StuckOne did not end within 20 ms", CMPID_SysTask, LOG_WARNING));
    EXPECT_EQ(events_.Count(EVT_SysTask_Released, h), 0); // still its own

    SysEventSet(probe.hRelease);
    // Also keeps the Probe on this stack alive until the task has made its last use of it.
    EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, h));
    EXPECT_EQ(events_.Count(EVT_SysTask_Leave, h), 1);
    EXPECT_EQ(events_.Count(EVT_SysTask_Released, h), 1);
}

// A task that posts after the event manager and the pool component have
// stopped gets ERR_PARAMETER: its handle names nothing any more, and no pool
// (locked or not) is touched. Its own end, later, posts nothing either.
struct LatePost {
    Probe probe;
    // Opened by the test while the event manager still runs and used by the task after it has
    // stopped: a handle that was valid once.
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hDone = SysEventCreate(nullptr, nullptr);
    // Starts with a code other than the expected ERR_PARAMETER, so a post that was never made
    // cannot pass.
    std::atomic<RTS_RESULT> result{ERR_FAILED};
    ~LatePost() { SysEventDelete(hDone); }
};

RTS_RESULT PostsLate(SysTaskRunInfo* p)
{
    auto* late = static_cast<LatePost*>(p->pParameter);
    SysTaskEnter(p->hTask);
    SysEventSet(late->probe.hStarted);
    SysEventWait(late->probe.hRelease, kWait);
    late->result = EventPost2(late->hEvent, 1, 1, nullptr);
    // Set after the result is stored; the test waits for it before it reads the result.
    SysEventSet(late->hDone);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

TEST_F(SysTaskLifecycle, PostAfterThePoolComponentStoppedIsRefused)
{
    LatePost late;
    late.hEvent = EventOpen(EVT_SysTask_Released, CMPID_SysTask, nullptr);
    ASSERT_NE(late.hEvent, RTS_INVALID_HANDLE);
    RTS_HANDLE h = SysTaskCreate("LatePost", PostsLate, &late, 128, 0, 0, nullptr, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysTaskResume(h);
    ASSERT_EQ(SysEventWait(late.probe.hStarted, kWait), ERR_OK);
    // Drops the fixture's watches while the event manager is still running.
    events_.Unwatch();
    StopEventsAndPools();
    EXPECT_EQ(MemPoolIsEnabled(), 0);
    // The task is let go only after the stop, which makes certain that its post comes late.
    SysEventSet(late.probe.hRelease);
    ASSERT_EQ(SysEventWait(late.hDone, kWait), ERR_OK);
    EXPECT_EQ(late.result.load(), ERR_PARAMETER);
    // The release itself still works without events; with the manager stopped, the return value is
    // what the test can check.
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
}

TEST_F(SysTaskLifecycle, NeverResumedTaskIsLetGoWithoutRunning)
{
    Probe probe;
    RTS_HANDLE h = SysTaskCreate("Idle", Worker, &probe, 128, 0, 0, nullptr, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // A task held at its start cannot answer within 20 ms, so its owner gives up as with a stuck
    // one. Released must follow without any resume.
    EXPECT_EQ(SysTaskExit(h, 20), ERR_TIMEOUT);
    EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, h));
    EXPECT_EQ(probe.ran.load(), 0);
    // The body was never entered, so there is nothing to leave. The count takes no handle and
    // covers every watched task.
    EXPECT_EQ(events_.Count(EVT_SysTask_Leave), 0);
}

TEST_F(SysTaskLifecycle, ReleaseOnExitAndDestroy)
{
    Probe a;
    // Released events expected so far over all three tasks: 1 after AutoA, 2 after AutoB, 3 after
    // Destroyed.
    int released = 0;
    RTS_HANDLE ha = SysTaskCreate("AutoA", Worker, &a, 128, 0, 0, nullptr, nullptr);
    // Set before the resume, so the task already knows when it ends that it has to release itself.
    ASSERT_EQ(SysTaskAutoReleaseOnExit(ha), ERR_OK);
    SysTaskResume(ha);
    ASSERT_EQ(SysEventWait(a.hStarted, kWait), ERR_OK);
    SysTaskSetExit(ha);
    EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, nullptr, ++released)); // nobody called SysTaskExit

    // Release on exit set after the task has returned still releases it.
    RTS_HANDLE hb = SysTaskCreate("AutoB", Returns, nullptr, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(hb);
    ASSERT_EQ(SysTaskJoin(hb, kWait), ERR_OK);
    EXPECT_EQ(SysTaskAutoReleaseOnExit(hb), ERR_OK);
    // Counted without a wait: the thread had ended, so the call above must have released the
    // record before returning.
    EXPECT_EQ(events_.Count(EVT_SysTask_Released), ++released);

    // Destroy of a running task hands the record to the task.
    Probe c;
    RTS_HANDLE hc = SysTaskCreate("Destroyed", Stuck, &c, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(hc);
    ASSERT_EQ(SysEventWait(c.hStarted, kWait), ERR_OK);
    // Does not wait for the task, which is still blocked on hRelease; the total therefore stays at
    // 2 on the next line.
    EXPECT_EQ(SysTaskDestroy(hc), ERR_OK);
    EXPECT_EQ(events_.Count(EVT_SysTask_Released), released); // still its own
    SysEventSet(c.hRelease);
    // Waits for the third release before Probe c goes out of scope.
    EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, nullptr, ++released));

    EXPECT_EQ(SysTaskAutoReleaseOnExit(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

// Time-out SYSTASK_TIMEOUT_INTERVAL: twice the interval, 200 ms without one.
TEST_F(SysTaskLifecycle, IntervalTimeOutOfExit)
{
    struct Row {
        RTS_UI32 intervalUs;
        RTS_UI32 atLeastMs;
        // Upper bound in ms; 0 means none is checked.
        RTS_UI32 below;
    };
    // Twice 500 us would be 1 ms, yet the exit waits at least 200 ms, as it does without an
    // interval. Twice 1000000 us is 2000 ms, which is above that and counts in full.
    const Row rows[] = {{0, 200, 1500}, {500, 200, 1500}, {1000000, 2000, 0}};
    int released = 0;
    for (const Row& row : rows) {
        Probe probe;
        RTS_HANDLE h = SysTaskCreate("Interval", Stuck, &probe, 128, row.intervalUs, 0, nullptr, nullptr);
        SysTaskResume(h);
        ASSERT_EQ(SysEventWait(probe.hStarted, kWait), ERR_OK);
        RTS_UI32 t0 = SysTimeGetMs();
        EXPECT_EQ(SysTaskExit(h, SYSTASK_TIMEOUT_INTERVAL), ERR_TIMEOUT);
        RTS_UI32 waited = SysTimeGetMs() - t0;
        EXPECT_GE(waited, row.atLeastMs) << row.intervalUs;
        if (row.below != 0) {
            EXPECT_LT(waited, row.below) << row.intervalUs;
        }
        SysEventSet(probe.hRelease);
        // Each round waits for its own task's release, because the Probe is destroyed at the end
        // of the loop body.
        EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, nullptr, ++released));
    }
}

TEST_F(TaskKit, NamesAreKeptWholeAndCutForTheOs)
{
    // Has 18 characters; the loop adds an "s" to make the 19 that the assertion below counts.
    const std::string n19 = "Nineteen_Character";
    const std::string n40 = "A_task_name_of_forty_characters_for_test";
    ASSERT_EQ(n19.size() + 1, 19u);
    ASSERT_EQ(n40.size(), 40u);
    for (const std::string& name : {n19 + "s", n40}) {
        Probe probe;
        RTS_HANDLE h = SysTaskCreate(name.c_str(), Worker, &probe, 128, 0, 0, nullptr, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        RTS_RESULT r = 99;
        EXPECT_STREQ(SysTaskGetName(h, &r), name.c_str());
        EXPECT_EQ(r, ERR_OK);
        SysTaskInfo* info = nullptr;
        SysTaskGetInfo(h, &info);
        // The short name in the record holds 19 characters. The name of 19 fits and has no long
        // copy; the one of 40 is cut here and kept whole in pszLongName.
        EXPECT_EQ(std::string(info->szName), name.substr(0, 19));
        EXPECT_EQ(info->pszLongName != nullptr, name.size() >= 20);
        // Linux takes 15 characters for a thread's name. It is read before the resume, so the name
        // must be in place while the task is still held.
        EXPECT_EQ(OsThreadName(SysTaskGetOSHandle(h)), name.substr(0, 15));
        SysTaskResume(h);
        EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
    }
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetName(RTS_INVALID_HANDLE, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
}

// ---- kit priorities --------------------------------------------------------------

struct PrioritySetting {
    const char* key;
    RTS_I32 value;
};

struct PriorityCase {
    const char* label;
    std::vector<PrioritySetting> settings;
    RTS_I32 overrideTo; // the priority event's answer; INT32_MIN: no callback
    // Pairs of kit priority and the OS priority expected for it.
    std::vector<std::pair<RTS_UI32, RTS_I32>> kitToOs;
    // Expected flag: 1 where the fixed table answers, 0 where a setting or the event does.
    RTS_I32 notConfigured;
    // googletest finds this friend by argument-dependent lookup and prints the label in place of
    // the raw bytes of the case.
    friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.label; }
};

// A global, because the callback gets nothing from the test but the event data. It is set before
// the callback is registered.
RTS_I32 g_override = 0;
void OverridePriority(EventPostData* p)
{
    auto* prm = static_cast<EVTPARAM_SysTaskPriority*>(p->pParameter);
    prm->ulPriority = (RTS_UI32)g_override;
    prm->result = ERR_OK;
}

class KitPriority : public TaskKit, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(KitPriority, MapsToOsPriority)
{
    const PriorityCase& c = GetParam();
    for (const PrioritySetting& s : c.settings)
        ASSERT_EQ(SettgSetIntValue("SysTask", s.key, s.value, 10), ERR_OK);
    RTS_HANDLE hEv = EventOpen(EVT_SysTask_PriorityQuery, CMPID_SysTask, nullptr);
    // Registered only for cases with an override, so the other cases go by the settings or the
    // fixed table.
    if (c.overrideTo != INT32_MIN) {
        g_override = c.overrideTo;
        ASSERT_EQ(EventRegisterCallbackFunction(hEv, OverridePriority, 0), ERR_OK);
    }
    Probe probe;
    RTS_HANDLE h = SysTaskCreate("Prio", Worker, &probe, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    for (auto [kit, os] : c.kitToOs) {
        // Starts as -1, which is neither of the flag's expected values, so a call that leaves it
        // unwritten fails the check.
        RTS_I32 notConfigured = -1;
        EXPECT_EQ(SysTaskGetConfiguredPriority(kit, &notConfigured), os) << c.label << " kit " << kit;
        EXPECT_EQ(notConfigured, c.notConfigured) << c.label << " kit " << kit;
        // The task is still held at its start, so priorities are set and read back without its
        // body running.
        ASSERT_EQ(SysTaskSetPriority(h, kit), ERR_OK);
        RTS_UI32 gotKit = 0;
        RTS_I32 gotOs = 0;
        EXPECT_EQ(SysTaskGetPriority(h, &gotKit), ERR_OK);
        EXPECT_EQ(SysTaskGetOSPriority(h, &gotOs), ERR_OK);
        EXPECT_EQ(gotKit, kit);
        EXPECT_EQ(gotOs, os) << c.label << " kit " << kit;
    }
    // Has to go before the next test, which would otherwise get this case's answer to its own
    // priority queries.
    if (c.overrideTo != INT32_MIN)
        EventUnregisterCallbackFunction(hEv, OverridePriority);
    SysTaskResume(h);
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
}

// NoKeys tests both sides of the band edges, such as 42 to 1 and 43 to 0. With a base alone, the
// OS value is the base plus the distance from 128: 131 gives -1 + 3 = 2 and 159 gives -1 + 31 =
// 30. An end of 1 cuts this off, so 130, 131 and 159 all give 1.
INSTANTIATE_TEST_SUITE_P(
    Bands, KitPriority,
    ::testing::Values(
        PriorityCase{"NoKeys",
                     {},
                     INT32_MIN,
                     {{31, 15}, {32, 1}, {42, 1}, {43, 0}, {52, 0}, {53, -1}, {63, -1}, {64, -2}, {128, -2},
                      {223, -2}, {224, -15}, {255, -15}},
                     1},
        PriorityCase{"BaseAndEnd",
                     {{"OSPriority.Normal.Base", -1}, {"OSPriority.Normal.End", 1}},
                     INT32_MIN,
                     {{128, -1}, {129, 0}, {130, 1}, {131, 1}, {159, 1}},
                     0},
        PriorityCase{"BaseOnly", {{"OSPriority.Normal.Base", -1}}, INT32_MIN, {{128, -1}, {131, 2}, {159, 30}}, 0},
        // The event's answer wins over the settings when it differs from the kit priority.
        PriorityCase{"EventOverride", {{"OSPriority.Normal.Base", -1}}, 7, {{128, 7}, {160, 7}}, 0}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.label); });

TEST_F(TaskKit, PriorityEventEqualToKitPriorityCountsAsNoOverride)
{
    RTS_HANDLE hEv = EventOpen(EVT_SysTask_PriorityQuery, CMPID_SysTask, nullptr);
    // The same number as the kit priority asked for below, which is what makes the answer count as
    // none.
    g_override = 40;
    ASSERT_EQ(EventRegisterCallbackFunction(hEv, OverridePriority, 0), ERR_OK);
    RTS_I32 notConfigured = -1;
    // 40 lies between 32 and 42, which the NoKeys case above maps to 1; an accepted override would
    // have given 40.
    EXPECT_EQ(SysTaskGetConfiguredPriority(40, &notConfigured), 1); // the fixed table
    EXPECT_EQ(notConfigured, 1);
    EventUnregisterCallbackFunction(hEv, OverridePriority);
}

// ---- intervals and sleeps -----------------------------------------------------------

TEST(SysTaskInterval, SleepRealignsToThePeriod)
{
    struct Row {
        // All in milliseconds; sleep is the expected result.
        RTS_UI32 period, last, now, sleep;
    };
    // Sleep is the period less the remainder of the elapsed time, which counts as at least 1 ms.
    // For 1025 - 1000 = 25 the remainder by 10 is 5, so 5 ms are left; for exactly 10 it is 0 and
    // a full period follows. A last wake of 0 means none yet and counts as 1 ms: 9, where plain
    // arithmetic on 1234 would give 6.
    const Row rows[] = {
        {10, 0, 1234, 9},             // first call
        {10, 1000, 1003, 7},          // on time
        {10, 1000, 1000, 9},          // no time passed counts as 1 ms
        {10, 1000, 1010, 10},         // exactly one period late
        {10, 1000, 1025, 5},          // overrun: to the next boundary
        {10, 0xFFFFFFF0u, 5, 9},      // across the clock's wrap: 21 ms
        {1, 1000, 1000, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SysTaskIntervalSleepMs(r.period, r.last, r.now), r.sleep) << r.last << " " << r.now;
}

RTS_RESULT Cyclic(SysTaskRunInfo* p)
{
    auto* probe = static_cast<Probe*>(p->pParameter);
    SysTaskEnter(p->hTask);
    // The wait is both the pause of the cycle and its end condition: once the task is asked to
    // stop, it no longer returns ERR_OK.
    while (SysTaskWaitInterval(p->hTask) == ERR_OK)
        if (++probe->ran == 3)
            SysEventSet(probe->hStarted);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

TEST_F(TaskKit, IntervalTaskCyclesUntilAskedToStop)
{
    Probe probe;
    RTS_HANDLE h = SysTaskCreate("Cyclic", Cyclic, &probe, 128, 2000, 0, nullptr, nullptr);
    SysTaskResume(h);
    ASSERT_EQ(SysEventWait(probe.hStarted, kWait), ERR_OK);
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(h, &info);
    // At least three waits are over by now, so the field has left 0, the value that the sleep
    // calculation takes for a first call.
    EXPECT_NE(info->ulLastWake, 0u);
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
}

TEST_F(TaskKit, IntervalSettingAndImmediateReturnWhenStopping)
{
    struct Row {
        RTS_UI32 created;
        RTS_UI32 set;
        RTS_RESULT result;
        RTS_UI32 after;
    };
    // The interval at creation decides: tasks made with 0 or 1500 us refuse the change and keep
    // their value, while the one made with 1000 takes 2000000.
    const Row rows[] = {{0, 2000, ERR_FAILED, 0}, {1500, 2000, ERR_FAILED, 1500}, {1000, 2000000, ERR_OK, 2000000}};
    for (const Row& row : rows) {
        RTS_HANDLE h = SysTaskCreate("Iv", Returns, nullptr, 128, row.created, 0, nullptr, nullptr);
        EXPECT_EQ(SysTaskSetInterval(h, row.set), row.result) << row.created;
        RTS_UI32 iv = 99;
        // An interval of 0 is reported as ERR_FAILED, but the value is still written: iv goes from
        // 99 to 0.
        EXPECT_EQ(SysTaskGetInterval(h, &iv), row.after == 0 ? ERR_FAILED : ERR_OK);
        EXPECT_EQ(iv, row.after);
        SysTaskInfo* info = nullptr;
        SysTaskGetInfo(h, &info);
        // The body reads its interval from the run info, so this copy has to agree with the
        // getter.
        EXPECT_EQ(info->RunInfo.ulInterval.load(), row.after);

        // Asked to stop: no sleep, even with a period of 2 s.
        SysTaskSetExit(h);
        RTS_UI32 t0 = SysTimeGetMs();
        // Called from the test thread while the task is still held; the exit request alone makes
        // it return.
        EXPECT_EQ(SysTaskWaitInterval(h), ERR_FAILED);
        EXPECT_LT(SysTimeGetMs() - t0, 1000u);
        // The body must run before it can return. The exit result is left unchecked, since Returns
        // skips SysTaskEnd and does not give ERR_OK.
        SysTaskResume(h);
        SysTaskExit(h, kWait);
    }
}

TEST(SysTaskSleep, MicrosecondSleep)
{
    RTS_UI64 us = 0;
    EXPECT_EQ(SysTaskWaitSleepUs(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
    // A sleep of 0 microseconds is refused just like the null pointer.
    EXPECT_EQ(SysTaskWaitSleepUs(RTS_INVALID_HANDLE, &us), ERR_PARAMETER);
    us = 2500;
    RTS_UI64 t0 = 0, t1 = 0;
    SysTimeGetUs(&t0);
    EXPECT_EQ(SysTaskWaitSleepUs(RTS_INVALID_HANDLE, &us), ERR_OK);
    SysTimeGetUs(&t1);
    // Only a lower bound, because the scheduler may always make a sleep longer.
    EXPECT_GE(t1 - t0, 2500u);
}

// ---- suspend, walk, exception entry ------------------------------------------------

RTS_RESULT SuspendsItself(SysTaskRunInfo* p)
{
    auto* probe = static_cast<Probe*>(p->pParameter);
    SysTaskEnter(p->hTask);
    // Set before the suspension, so a test woken by it cannot yet take the task to be asleep.
    SysEventSet(probe->hStarted);
    SysTaskSuspend(p->hTask); // until resumed
    probe->ran = 2;
    // Used in the other direction here: the task tells the test that it got past its suspension.
    SysEventSet(probe->hRelease);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

TEST_F(TaskKit, SuspendIsForTheTaskItself)
{
    Probe worker;
    RTS_HANDLE hw = SysTaskCreate("W", Worker, &worker, 128, 0, 0, nullptr, nullptr);
    EXPECT_EQ(SysTaskSuspend(hw), ERR_OK); // suspended already: nothing
    SysTaskResume(hw);
    ASSERT_EQ(SysEventWait(worker.hStarted, kWait), ERR_OK);
    // A thread can suspend only itself; the test thread cannot stop a task that runs.
    EXPECT_EQ(SysTaskSuspend(hw), ERR_FAILED); // another running thread
    EXPECT_EQ(SysTaskExit(hw, kWait), ERR_OK);

    Probe self;
    RTS_HANDLE hs = SysTaskCreate("S", SuspendsItself, &self, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(hs);
    ASSERT_EQ(SysEventWait(self.hStarted, kWait), ERR_OK);
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(hs, &info);
    // Resume loses no wake-up, whether it comes before or after the task sleeps.
    while ((info->ulFlags.load() & SYSTASK_FLAG_SUSPENDED) == 0)
        std::this_thread::yield();
    EXPECT_EQ(SysTaskResume(hs), ERR_OK);
    ASSERT_EQ(SysEventWait(self.hRelease, kWait), ERR_OK);
    EXPECT_EQ(self.ran.load(), 2);
    EXPECT_EQ(SysTaskExit(hs, kWait), ERR_OK);
}

TEST_F(TaskKit, ExitRequestWakesASelfSuspendedTask)
{
    Probe self;
    RTS_HANDLE hs = SysTaskCreate("S", SuspendsItself, &self, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(hs);
    ASSERT_EQ(SysEventWait(self.hStarted, kWait), ERR_OK);
    // No resume is sent: the exit request alone has to end the suspension, whether it comes before
    // or after the task goes to sleep. Otherwise the exit would time out.
    EXPECT_EQ(SysTaskExit(hs, kWait), ERR_OK);
}

TEST_F(TaskKit, ListIsWalkedNewestFirst)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetFirst(&r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    RTS_HANDLE a = SysTaskCreate("A", Returns, nullptr, 128, 0, 0, nullptr, nullptr);
    RTS_HANDLE b = SysTaskCreate("B", Returns, nullptr, 128, 0, 0, nullptr, nullptr);
    // Holds the list still for the walk; it is unlocked again before the tasks are resumed and
    // exited.
    ASSERT_EQ(SysTaskLock(b), ERR_OK);
    EXPECT_EQ(SysTaskGetFirst(&r), b);
    EXPECT_EQ(SysTaskGetNext(b, &r), a);
    EXPECT_EQ(SysTaskGetNext(a, &r), RTS_INVALID_HANDLE);
    // The end of the list gives ERR_NOT_FOUND, an empty list ERR_FAILED and a bad handle
    // ERR_PARAMETER, so a caller can tell them apart.
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysTaskUnlock(), ERR_OK);
    EXPECT_EQ(SysTaskGetNext(RTS_INVALID_HANDLE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    for (RTS_HANDLE h : {a, b}) {
        SysTaskResume(h);
        SysTaskExit(h, kWait);
    }
    EXPECT_EQ(SysTaskLock(a), ERR_FAILED); // released: not in the list, and not left locked
    // Asked from a second thread, because a thread may pass a lock that it holds itself. If the
    // failed call had left the list locked, this one would block.
    std::thread other([&] { EXPECT_EQ(SysTaskGetFirst(&r), RTS_INVALID_HANDLE); });
    other.join();
}

// Uses no TaskKit fixture, so nothing in this test has started the component; walking the list and
// creating a task are both refused.
TEST(SysTaskList, NotThereBeforeStartUp)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetFirst(&r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysTaskCreate("Early", Returns, nullptr, 128, 0, 0, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
}

// Globals, because the handler is a plain function that gets no pointer to the test's data.
std::atomic<int> g_handlerCalls{0};
std::atomic<RTS_UI32> g_handlerCode{0};
// Returns ERR_OK only if the context arrives with the instruction pointer that the test put in,
// 0x1234.
RTS_RESULT TaskHandler(RTS_HANDLE, RTS_UI32 code, SysCpuContext* ctx)
{
    ++g_handlerCalls;
    g_handlerCode = code;
    return ctx->InstructionPointer == 0x1234 ? ERR_OK : ERR_FAILED;
}

TEST_F(TaskKit, ReportedExceptionReachesTheTasksHandler)
{
    // Reset because the counter outlives a test, for instance when the tests are repeated in one
    // process.
    g_handlerCalls = 0;
    // Start-up hooks sent twice keep one registration of the task entry.
    ASSERT_EQ(except_(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    ASSERT_EQ(task_(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    Probe probe;
    RTS_HANDLE h = SysTaskCreate("Exc", Worker, &probe, 128, 0, 0, TaskHandler, nullptr);
    SysTaskResume(h);
    ASSERT_EQ(SysEventWait(probe.hStarted, kWait), ERR_OK);
    SysCpuContext ctx{0x1234, 0, 0};
    // Through SysExcept, for another thread's id: the registered task entry finds the task.
    EXPECT_EQ(SysExceptGenerateException(SysTaskGetOSHandle(h), SysExceptCode{0x16, SYSEXCEPT_KIND_KIT}, &ctx),
              ERR_OK);
    // Exactly one call: a task entry registered twice by the repeated hooks could show here as
    // two.
    EXPECT_EQ(g_handlerCalls.load(), 1);
    EXPECT_EQ(g_handlerCode.load(), 0x16u);
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(h, &info);
    EXPECT_NE(info->ulFlags.load() & SYSTASK_FLAG_EXCEPTION, 0u);
    // The context is copied into the record, where it can be read after the handler has returned.
    EXPECT_EQ(info->ExceptionContext.InstructionPointer, 0x1234u);
    // By handle, and for an unknown thread.
    EXPECT_EQ(SysTaskGenerateException((RTS_UINTPTR)h, 0x51, &ctx), ERR_OK);
    EXPECT_EQ(g_handlerCalls.load(), 2);
    // Neither a task handle nor the id of a known task's thread, so no handler is called.
    EXPECT_EQ(SysTaskGenerateException(0x7FFFFFF0u, 0x51, &ctx), ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(h, kWait), ERR_OK);
}

// ---- task-local storage --------------------------------------------------------------

RTS_RESULT StoresLocal(SysTaskRunInfo* p)
{
    auto* probe = static_cast<Probe*>(p->pParameter);
    RTS_UI64 key = (RTS_UI64)probe->osId.load(); // the key travels in osId here
    SysTaskEnter(p->hTask);
    // Stores the task's own handle, which differs between tasks, so a value mixed up between two
    // of them would show.
    SysTaskSetThreadLocalStorage(key, p->hTask);
    probe->current = SysTaskGetThreadLocalStorage(key, nullptr);
    SysEventSet(probe->hStarted);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

TEST_F(TaskKit, LocalStoragePerTaskAndPerForeignThread)
{
    RTS_UI64 key = 0, key2 = 0;
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&key), ERR_OK);
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&key2), ERR_OK);
    // Keys are handed out in sequence.
    EXPECT_EQ(key2, key + 1);
    EXPECT_EQ(SysTaskCreateThreadLocalStorageKey(nullptr), ERR_PARAMETER);

    RTS_RESULT r = 0;
    // This thread has stored nothing yet, which reads as nullptr with ERR_NOT_FOUND.
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);

    // Two tasks, one key, each its own value.
    Probe p1, p2;
    // Put in before the resume, because the body reads the key as its first step.
    p1.osId = key;
    p2.osId = key;
    RTS_HANDLE h1 = SysTaskCreate("L1", StoresLocal, &p1, 128, 0, 0, nullptr, nullptr);
    RTS_HANDLE h2 = SysTaskCreate("L2", StoresLocal, &p2, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(h1);
    SysTaskResume(h2);
    ASSERT_EQ(SysEventWait(p1.hStarted, kWait), ERR_OK);
    ASSERT_EQ(SysEventWait(p2.hStarted, kWait), ERR_OK);
    EXPECT_EQ(p1.current.load(), h1);
    EXPECT_EQ(p2.current.load(), h2);

    // Host threads: a value is found again in its own thread only.
    int here = 0, there = 0;
    ASSERT_EQ(SysTaskSetThreadLocalStorage(key, &here), ERR_OK);
    ASSERT_EQ(SysTaskSetThreadLocalStorage(key2, &there), ERR_OK);
    ASSERT_EQ(SysTaskSetThreadLocalStorage(key2, &here), ERR_OK); // replaces
    std::thread t([&] {
        RTS_RESULT tr = 0;
        EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &tr), nullptr);
        EXPECT_EQ(tr, ERR_NOT_FOUND);
        EXPECT_EQ(SysTaskSetThreadLocalStorage(key, &there), ERR_OK);
        // Preset to a code that a lookup does not give here, to show that a hit does not write the
        // result.
        tr = ERR_TIMEOUT;
        EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &tr), &there);
        EXPECT_EQ(tr, ERR_TIMEOUT); // a hit leaves the result alone
        RTS_HANDLE cur = nullptr;
        EXPECT_EQ(SysTaskGetCurrent(&cur), ERR_FAILED); // a foreign record is no task
    });
    t.join();
    // The other thread stored &there under the same key; this thread's value must not have
    // changed.
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), &here);
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key2, &r), &here);

    // Deleting the key clears it in every thread.
    RTS_UI64 doomed = key;
    // The call overwrites its argument with the invalid key, so a copy is passed and key keeps its
    // number for the lookups below.
    EXPECT_EQ(SysTaskDeleteThreadLocalStorageKey(&doomed), ERR_OK);
    EXPECT_EQ(doomed, SYSTASK_INVALID_KEY);
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key2, &r), &here);
    {
        SysTaskInfo* info = nullptr;
        SysTaskGetInfo(h1, &info);
        // Task L1 is still running, so its slots are read under the lock of its record. The inner
        // block gives the lock back before SysTaskExit releases that record. The task's only value
        // was stored under the deleted key, so all slots are empty.
        std::lock_guard<std::mutex> g(SysTaskPeekRecord_(h1)->localLock);
        for (auto* e : info->apLocalStorage)
            EXPECT_EQ(e, nullptr);
    }
    EXPECT_EQ(SysTaskExit(h1, kWait), ERR_OK);
    EXPECT_EQ(SysTaskExit(h2, kWait), ERR_OK);
}

TEST_F(TaskKit, ForeignThreadRecordGoesWhenTheThreadEnds)
{
    events_.Watch(EVT_SysTask_Released, CMPID_SysTask);
    RTS_UI64 key = 0;
    SysTaskCreateThreadLocalStorageKey(&key);
    // Carries the handle out of the thread, so the Released event can be matched after the join.
    std::atomic<RTS_HANDLE> record{nullptr};
    std::thread t([&] {
        int v = 0;
        SysTaskSetThreadLocalStorage(key, &v);
        RTS_RESULT r = 0;
        // The list starts with the newest entry and the test has created no task, so the first one
        // is the record made for this thread by the store above.
        RTS_HANDLE first = SysTaskGetFirst(&r);
        SysTaskInfo* info = &SysTaskPeekRecord_(first)->info;
        EXPECT_EQ(info->ulOptions.load() & SYSTASK_OPTION_FOREIGN, (RTS_UI32)SYSTASK_OPTION_FOREIGN);
        RTS_UI64 id = 0;
        SysTaskGetCurrentOSHandle(&id);
        EXPECT_EQ(info->ulForeignThreadId, id);
        EXPECT_EQ(SysTaskGetOSHandle(first), ~(RTS_UINTPTR)0); // no thread of its own
        record = first;
    });
    t.join();
    // Counted without a wait: the record has to be gone by the time the join returns.
    EXPECT_EQ(events_.Count(EVT_SysTask_Released, record.load()), 1);
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetFirst(&r), RTS_INVALID_HANDLE);
}

TEST_F(TaskKit, ExitOfTheSystemDropsForeignRecordsOnce)
{
    RTS_UI64 key = 0;
    SysTaskCreateThreadLocalStorageKey(&key);
    int v = 0;
    ASSERT_EQ(SysTaskSetThreadLocalStorage(key, &v), ERR_OK);
    ASSERT_EQ(task_(CH_EXIT_SYSTEM2, 0, 0), ERR_OK);
    RTS_RESULT r = 0;
    // This thread had a record before the shutdown; the lookup must notice that it is gone and not
    // follow it.
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), nullptr); // the stale record is not used
    ASSERT_EQ(task_(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    // A restart does not bring the old value back; the key itself still works, as the next line
    // shows.
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), nullptr);
    EXPECT_EQ(SysTaskSetThreadLocalStorage(key, &v), ERR_OK); // a fresh record
    EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), &v);
}

// ---- many threads at once (run under ThreadSanitizer too) ----------------------------

TEST_F(TaskKit, ManyTasksStartedAndStoppedFromSeveralThreads)
{
    events_.Watch(EVT_SysTask_Released, CMPID_SysTask);
    Probe stuck;
    RTS_HANDLE hStuck = SysTaskCreate("Stuck", Stuck, &stuck, 128, 0, 0, nullptr, nullptr);
    SysTaskResume(hStuck);
    ASSERT_EQ(SysEventWait(stuck.hStarted, kWait), ERR_OK);

    RTS_UI64 key = 0;
    SysTaskCreateThreadLocalStorageKey(&key);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < kThreads; ++t) {
        owners.emplace_back([&, t] {
            std::vector<RTS_HANDLE> mine;
            // Each Probe is allocated on its own, so its address stays the same when the vector
            // grows; the tasks hold plain pointers to them. The vector lives until all of this
            // owner's tasks have been exited.
            std::vector<std::unique_ptr<Probe>> probes;
            for (int i = 0; i < kPerThread; ++i) {
                probes.push_back(std::make_unique<Probe>());
                // At least 21 characters, as in T0_0_with_a_long_name, so each task also needs the
                // long name in its record.
                std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + "_with_a_long_name";
                RTS_HANDLE h = SysTaskCreate(name.c_str(), Worker, probes.back().get(), 128, 0, 0, nullptr, nullptr);
                // A failed creation is not reported here, but it leaves the total in ok below 100.
                if (h == RTS_INVALID_HANDLE)
                    continue;
                SysTaskResume(h);
                mine.push_back(h);
                // Local storage from the owner threads meanwhile.
                SysTaskSetThreadLocalStorage(key, &mine);
                if (SysTaskGetThreadLocalStorage(key, nullptr) != &mine)
                    ADD_FAILURE() << "local storage of an owner thread";
                RTS_RESULT r = 0;
                // Walks without SysTaskLock while other threads add and remove tasks. If the
                // current entry is released in between, its handle is refused and the walk just
                // ends early.
                for (RTS_HANDLE w = SysTaskGetFirst(&r); w != RTS_INVALID_HANDLE; w = SysTaskGetNext(w, &r)) {
                }
            }
            for (size_t i = 0; i < mine.size(); ++i) {
                // Every second task is asked to stop beforehand, so the exits below meet tasks
                // that may be ending already as well as running ones.
                if (i % 2 == 0)
                    SysTaskSetExit(mine[i]);
            }
            for (RTS_HANDLE h : mine)
                if (SysTaskExit(h, kWait) == ERR_OK)
                    ++ok;
        });
    }
    // The stuck task is given up while the others come and go.
    EXPECT_EQ(SysTaskExit(hStuck, 10), ERR_TIMEOUT);
    for (auto& t : owners)
        t.join();
    // 4 owners with 25 tasks each: all 100 must have been created and have ended with ERR_OK.
    EXPECT_EQ(ok.load(), kThreads * kPerThread);
    SysEventSet(stuck.hRelease);
    // The Probe named stuck is local, so the test must not leave before the task has released
    // itself.
    EXPECT_TRUE(events_.WaitFor(EVT_SysTask_Released, hStuck));
    // Only the owners' foreign records could be left, and they went with their threads.
    RTS_RESULT r = 0;
    EXPECT_EQ(SysTaskGetFirst(&r), RTS_INVALID_HANDLE);
}

// ---- component frame ------------------------------------------------------------------

int g_rows[2];
// Called in place of the component manager's registration. Counts rows up to the one with a null
// function and files the number under the table's flag, which has to be 0 or 1 to fit g_rows.
RTS_RESULT CountRows(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 flag, RTS_UI32)
{
    int n = 0;
    for (auto* e = static_cast<const CmpExportEntry*>(pTable); e->pfExportFunction != nullptr; ++e)
        ++n;
    g_rows[flag] = n;
    return ERR_OK;
}

TEST(SysTaskFrame, EntryAndTables)
{
    CmpEntryInfo info{};
    // Must be set before the entry call, which receives the registration function through this
    // structure.
    info.in.pfCMRegisterAPI = CountRows;
    ASSERT_EQ(SysTask__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)CMPID_SysTask);
    EXPECT_EQ(info.pfGetVersion(), (RTS_UI32)CMPVERSION_SysTask);
    // Runs CountRows for both tables, which fills the two counts checked next.
    EXPECT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(g_rows[CM_TABLE_LOWERCASE], 29);
    EXPECT_EQ(g_rows[CM_TABLE_C], 41);
    RTS_RESULT r = 99;
    // No instance is created, and yet the result is ERR_OK: nullptr is not an error here.
    EXPECT_EQ(info.pfCreateInstance(0, &r), nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(info.pfDeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysTaskCheckStack(nullptr), ERR_NOT_IMPLEMENTED);
}

// The lower-case entries take one pointer to a record that holds both the arguments and the
// result.
extern "C" void systaskcreate(void*);
extern "C" void systaskcreate2(void*);

TEST_F(TaskKit, LowerCaseCreateResumesCreate2DoesNot)
{
    Probe a, b;
    // A named variable, because the records hold a pointer to the function pointer.
    SysTaskFunction fn = Worker;
    RTS_HANDLE ha = nullptr;
    // The entry sees only a void pointer, so the order and types of these fields must match what
    // it reads. The handle comes back through phTask and the result code in the last field.
    struct {
        RTS_HANDLE* phTask;
        const char* name;
        SysTaskFunction* ppf;
        void* param;
        RTS_UI32 prio, interval, stack;
        SysTaskExceptionHandler handler;
        RTS_RESULT result;
    } rec{&ha, "LcA", &fn, &a, 128, 0, 0, nullptr, 99};
    systaskcreate(&rec);
    ASSERT_EQ(rec.result, ERR_OK);
    ASSERT_EQ(SysEventWait(a.hStarted, kWait), ERR_OK); // running at once

    // Here the roles are swapped: the last field returns the handle, and the result code would go
    // through pResult, which is null in this test.
    struct {
        const char* name;
        SysTaskFunction* ppf;
        void* param;
        RTS_UI32 prio, interval, stack;
        SysTaskExceptionHandler handler;
        RTS_RESULT* pResult;
        RTS_HANDLE result;
    } rec2{"LcB", &fn, &b, 128, 0, 0, nullptr, nullptr, nullptr};
    systaskcreate2(&rec2);
    ASSERT_NE(rec2.result, RTS_INVALID_HANDLE);
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(rec2.result, &info);
    EXPECT_NE(info->ulFlags.load() & SYSTASK_FLAG_SUSPENDED, 0u);
    // Create2 left the task suspended, so it must be resumed before the exit below can give
    // ERR_OK.
    SysTaskResume(rec2.result);
    EXPECT_EQ(SysTaskExit(ha, kWait), ERR_OK);
    EXPECT_EQ(SysTaskExit(rec2.result, kWait), ERR_OK);
}

} // namespace
