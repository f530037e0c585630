// The progress signal an exit waits on: what raises it from another thread
// wakes a watcher whose mark was taken before; the watcher's own raises do
// not count, and a watch inside another leaves the outer one armed.
#include "os/SysTask/SysTaskProgress.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "support/SysTaskTestKit.h"
#include "support/TaskUntilExit.h"

namespace {

using rts::test::TaskKit;

// Long enough to tell a wake from a time-out; only a fault waits it out.
constexpr RTS_UI32 kLongMs = 20000;

class ProgressTest : public TaskKit {};

TEST_F(ProgressTest, ATasksEndAnEventSetAndAPostFromAnotherThreadEachWakeTheWatcher)
{
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, hEvent);
    RTS_HANDLE hPosted = EventCreate(0x7F0001, 0x7F00, nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, hPosted);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hTask = SysTaskCreate("ProgressTask", rts::test::TaskUntilExit, nullptr, 128, 0, 0, nullptr, &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_EQ(ERR_OK, SysTaskResume(hTask));

    struct Raiser {
        const char* what;
        std::function<void()> run; // starts the progress; the raise comes from another thread
        std::function<void()> after;
    };
    std::thread other;
    const Raiser raisers[] = {
        {"a task returns", [&] { SysTaskSetExit(hTask); }, [&] { EXPECT_EQ(ERR_OK, SysTaskExit(hTask, kLongMs)); }},
        {"an OS event is set", [&] { other = std::thread([&] { SysEventSet(hEvent); }); }, [&] { other.join(); }},
        {"an event is posted",
         [&] { other = std::thread([&] { EventPost2(hPosted, 1, 1, nullptr); }); }, [&] { other.join(); }},
    };
    for (const Raiser& x : raisers) {
        SCOPED_TRACE(x.what);
        rts::progress::Watch w;
        const RTS_UI64 mark = w.Mark();
        x.run();
        EXPECT_TRUE(w.WaitPast(mark, kLongMs));
        x.after();
    }
    EventDelete(hPosted);
    SysEventDelete(hEvent);
}

TEST_F(ProgressTest, OwnRaisesDoNotCountAndAnInnerWatchLeavesTheOuterArmed)
{
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, hEvent);
    rts::progress::Watch outer;
    const RTS_UI64 mark = outer.Mark();
    SysEventSet(hEvent);
    rts::progress::Raise();
    EXPECT_FALSE(outer.WaitPast(mark, 0)) << "the watcher's own raise woke it";
    { rts::progress::Watch inner; }
    std::thread([&] { SysEventSet(hEvent); }).join();
    EXPECT_TRUE(outer.WaitPast(mark, 0)) << "the inner watch disarmed the outer one";
    SysEventDelete(hEvent);
}

} // namespace
