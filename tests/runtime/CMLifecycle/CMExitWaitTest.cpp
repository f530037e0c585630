// The exit's waits for components that are not done yet: an exit hook that
// answers ERR_REQUEST_PENDING and a busy prepare-exit listener, each waiting
// for its own task to end. The fallback pace is set to a minute, so only a
// wait that wakes on the task's end lets the exit return within the watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/TaskUntilExit.h"
#include "support/TestName.h"

namespace {

constexpr RTS_UI32 kLongPaceMs = 60000;
constexpr auto kWatchdog = std::chrono::seconds(5);
constexpr RTS_UI32 kWait = 10000;

// Where the waiting component is asked.
enum class Asked { ExitComm, ExitTasks, PrepareExit };

struct Case {
    const char* name;
    Asked where;
    bool bEndsBeforeAnswer; // the task has returned before the first pending answer
    bool bForever;          // pending for good: only the bound ends it
};

// The waiting component, as the running case sets it up.
struct Waiter {
    Case c{};
    std::atomic<RTS_HANDLE> hTask{nullptr};
    std::atomic<int> asks{0};
    RTS_HANDLE hOwnEvent = RTS_INVALID_HANDLE; // set on every ask, from the asking thread
};
Waiter g_waiter;

// One ask; true while the component is not done. The first ask tells its task
// to end; it is done once it finds the task returned and has released it.
bool StillWaiting()
{
    Waiter& w = g_waiter;
    int n = ++w.asks;
    if (w.hOwnEvent != RTS_INVALID_HANDLE)
        SysEventSet(w.hOwnEvent);
    if (w.c.bForever)
        return true;
    RTS_HANDLE h = w.hTask.load();
    if (h == nullptr)
        return false;
    if (n == 1) {
        SysTaskSetExit(h);
        if (w.c.bEndsBeforeAnswer)
            SysTaskJoin(h, kWait);
        return true;
    }
    if (SysTaskJoin(h, 0) != ERR_OK)
        return true;
    SysTaskExit(h, kWait);
    w.hTask = nullptr;
    return false;
}

RTS_RESULT WaiterHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR)
{
    const Asked where = g_waiter.c.where;
    const bool mine = (hook == CH_EXIT_COMM && where == Asked::ExitComm) ||
                      (hook == CH_EXIT_TASKS && where == Asked::ExitTasks);
    return mine && StillWaiting() ? ERR_REQUEST_PENDING : ERR_OK;
}

void PrepareListener(EventPostData* p)
{
    auto* q = static_cast<EVTPARAM_CmPrepareExit*>(p->pParameter);
    if (!q->bFinal && StillWaiting())
        q->bBusy = 1;
}

CmpServices s_waiterServices;
RTS_RESULT Waiter_Entry(CmpEntryInfo* pInfo)
{
    return CmpFillEntry(pInfo, &s_waiterServices, 0x7011, nullptr, CmpImportNone, nullptr, CmpCreateInstanceNone,
                        CmpDeleteInstanceNone, WaiterHook);
}

const CmpStaticEntry kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpSettings", CmpSettings__Entry, 0}, {"SysTask", SysTask__Entry, 0},
    {"Waiter", Waiter_Entry, 0},          {"", nullptr, 0},
};

class CMExitWaitTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("cmexitwait_" + std::to_string(::getpid()) + "_" + rts::test::CurrentTestName());
        std::filesystem::create_directories(m_dir);
        // Cycles of the prepare-exit wait come no faster than the watchdog either.
        std::ofstream(m_dir / "Rondel.ini") << "[CM]\nCommCycleInterval=10000\n";
        g_waiter.c = GetParam();
        g_waiter.asks = 0;
        ASSERT_EQ(ERR_OK, CMInit3((m_dir / "Rondel.ini").string().c_str(), kTable, CM_OPTION_SETTINGS_OPTIONAL));
        CMSetExitPace(kLongPaceMs);
        if (g_waiter.c.bForever)
            CMSetExitBounds(200, 200);
        else
            CMSetExitBounds(kLongPaceMs, kLongPaceMs);
    }
    void TearDown() override
    {
        CMExit();
        CMSetExitPace(0);
        CMSetExitBounds(0, 0);
        if (g_waiter.hOwnEvent != RTS_INVALID_HANDLE)
            SysEventDelete(g_waiter.hOwnEvent);
        g_waiter.hOwnEvent = RTS_INVALID_HANDLE;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The exit on a thread of its own; false when it has not returned within
    // the watchdog (it is still joined: its bounds end it).
    static bool ExitReturnsInTime()
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread t([&] {
            CMExit();
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        bool inTime;
        {
            std::unique_lock<std::mutex> g(m);
            inTime = cv.wait_for(g, kWatchdog, [&] { return done; });
        }
        t.join();
        return inTime;
    }

    std::filesystem::path m_dir;
};

TEST_P(CMExitWaitTest, ExitReturnsOnceTheComponentIsDoneOrItsBoundEnds)
{
    const Case& c = GetParam();
    if (c.bForever) {
        // Its own signals while it is asked are no progress to wait for.
        g_waiter.hOwnEvent = SysEventCreate(nullptr, nullptr);
        ASSERT_NE(RTS_INVALID_HANDLE, g_waiter.hOwnEvent);
    } else {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = SysTaskCreate("ExitWaiter", rts::test::TaskUntilExit, nullptr, 128, 0, 0, nullptr, &r);
        ASSERT_EQ(ERR_OK, r);
        g_waiter.hTask = h;
        ASSERT_EQ(ERR_OK, SysTaskResume(h));
    }
    if (c.where == Asked::PrepareExit) {
        RTS_HANDLE h = EventOpen(EVT_CM_PREPARE_EXIT, CMPID_CM, nullptr);
        ASSERT_NE(RTS_INVALID_HANDLE, h);
        ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(h, PrepareListener, 0));
    }

    EXPECT_TRUE(ExitReturnsInTime()) << "the exit waited out its pace";
    EXPECT_EQ(nullptr, g_waiter.hTask.load()) << "the task was not seen ended";
    EXPECT_GE(g_waiter.asks.load(), 2);
    // Pending for good with nothing happening: asked again only at the bound,
    // never in a spin.
    if (c.bForever) {
        EXPECT_LE(g_waiter.asks.load(), 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CMExitWaitTest,
    ::testing::Values(Case{"ExitCommUntilItsTaskEnded", Asked::ExitComm, false, false},
                      Case{"ExitTasksUntilItsTaskEnded", Asked::ExitTasks, false, false},
                      Case{"ExitTasksTaskEndedBeforeTheAnswer", Asked::ExitTasks, true, false},
                      Case{"PrepareExitUntilItsTaskEnded", Asked::PrepareExit, false, false},
                      Case{"PrepareExitTaskEndedBeforeTheAnswer", Asked::PrepareExit, true, false},
                      Case{"ExitCommForever", Asked::ExitComm, false, true},
                      Case{"ExitTasksForever", Asked::ExitTasks, false, true},
                      Case{"PrepareExitForever", Asked::PrepareExit, false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
