// Task handles refused once released, stale, foreign or never issued, by
// every call that takes one; and calls racing the release of their task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "support/BadHandles.h"
#include "support/SysTaskTestKit.h"

namespace {

using rts::test::TaskKit;

// Calls SysTaskEnd before it returns, which lets the SysTaskExit that releases its handle give
// ERR_OK.
RTS_RESULT EndAtOnce(SysTaskRunInfo* p) { return SysTaskEnd(p->hTask, ERR_OK); }

// Looks at bExit once per interval, 1000 us as set in Start, so an exit request is answered after
// about one period.
RTS_RESULT RunUntilAsked(SysTaskRunInfo* p)
{
    while (p->bExit.load() == 0)
        SysTaskWaitInterval(p->hTask);
    return SysTaskEnd(p->hTask, ERR_OK);
}

// Tasks are created suspended, so the body runs only after the resume here. The caller owns the
// handle and has to exit the task.
RTS_HANDLE Start(SysTaskFunction fn)
{
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysTaskCreate("bad-handle", fn, nullptr, 128, 1000, 0, nullptr, &r);
    EXPECT_EQ(r, ERR_OK);
    SysTaskResume(h);
    return h;
}

class TaskHandles : public TaskKit {};

TEST_F(TaskHandles, EveryCallRefusesABadHandle)
{
    // A live handle of another kind, used as the foreign one among the bad handles.
    RTS_HANDLE event = SysEventCreate(nullptr, nullptr);
    std::vector<RTS_HANDLE> keep;
    auto bad = rts::test::MakeBadHandles([] { return Start(EndAtOnce); },
                                         [](RTS_HANDLE h) { EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK); }, event,
                                         &keep);
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        RTS_HANDLE h = b.h;
        RTS_UI32 u = 0;
        RTS_I32 i = 0;
        // Preset to a value no call gives, so the ERR_PARAMETER checked after SysTaskGetName must
        // have been written by it.
        RTS_RESULT r = 99;
        SysTaskInfo* info = nullptr;
        EXPECT_EQ(SysTaskResume(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSuspend(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskEnter(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskLeave(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskEnd(h, ERR_OK), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSetExit(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSetPriority(h, 10), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetPriority(h, &u), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetOSPriority(h, &i), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSetInterval(h, 2000), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetInterval(h, &u), ERR_PARAMETER);
        EXPECT_EQ(SysTaskWaitInterval(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetName(h, &r), nullptr);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetInfo(h, &info), ERR_PARAMETER);
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(SysTaskGetOSHandle(h), ~(RTS_UINTPTR)0);
        // These three are held to a refusal, not to one code: for SysTaskExit it differs between a
        // released handle (ERR_NOT_FOUND) and an invalid one (ERR_PARAMETER).
        EXPECT_NE(SysTaskJoin(h, 0), ERR_OK);
        EXPECT_NE(SysTaskExit(h, 0), ERR_OK);
        EXPECT_NE(SysTaskDestroy(h), ERR_OK);
        EXPECT_EQ(SysTaskAutoReleaseOnExit(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskRemoveAutoReleaseOnExit(h), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetNext(h, &r), RTS_INVALID_HANDLE);
        // Has to fail without keeping the list locked, as no unlock follows here.
        EXPECT_EQ(SysTaskLock(h), ERR_FAILED);
        EXPECT_EQ(SysTaskGenerateException((RTS_UINTPTR)h, 1, nullptr), ERR_PARAMETER);
    }
    // The task that took the freed slot is untouched by all of it.
    for (RTS_HANDLE h : keep) {
        EXPECT_EQ(SysTaskGetName(h, nullptr), std::string("bad-handle"));
        EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
    }
    EXPECT_EQ(SysEventDelete(event), ERR_OK);
}

// Callers on other threads keep using a task's handle while its owner stops
// and releases it: every call either works on the live record or is refused.
TEST_F(TaskHandles, CallsRacingTheReleaseOfTheirTask)
{
    // Read by the users and swapped by the owner. A user may load a handle just before the swap
    // and go on using it while that task is released.
    std::atomic<RTS_HANDLE> current{Start(RunUntilAsked)};
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 3; ++u)
        users.emplace_back([&] {
            while (!stop.load()) {
                RTS_HANDLE h = current.load();
                RTS_UI32 v = 0;
                // Results are not checked, because each call may meet either a live or a released
                // task.
                SysTaskGetInterval(h, &v);
                SysTaskSetPriority(h, 100);
                SysTaskGetName(h, nullptr);
                // A user's request may end a task before its owner asks; the owner's SysTaskExit
                // must still return ERR_OK.
                SysTaskSetExit(h);
                SysTaskResume(h);
            }
        });
    for (int round = 0; round < 30; ++round) {
        RTS_HANDLE next = Start(RunUntilAsked);
        // The new task is published before the old one is exited, so later loads get a handle that
        // the owner has not yet released.
        RTS_HANDLE old = current.exchange(next);
        EXPECT_EQ(SysTaskExit(old, 5000), ERR_OK);
    }
    stop = true;
    for (auto& t : users)
        t.join();
    // The users are joined by now, so the last of the 31 tasks is released without a race.
    EXPECT_EQ(SysTaskExit(current.load(), 5000), ERR_OK);
}

} // namespace
