// Event and process-lock handles refused once closed, stale, foreign or
// never issued, and a delete that wakes the waiters instead of freeing what
// they sleep on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSemProcess/SysSemProcessItf.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "support/BadHandles.h"
#include "support/SysSemProcessTestKit.h"

namespace {

struct Space {
    const char* label;
    std::function<RTS_HANDLE()> open;
};

RTS_HANDLE OpenLocal() { return SysEventCreate(nullptr, nullptr); }
RTS_HANDLE OpenNamed() { return SysEventCreate(rts::test::UniqueShmName("bad").c_str(), nullptr); }
RTS_HANDLE OpenLock() { return SysSemProcessCreate(rts::test::UniqueShmName("bad").c_str(), nullptr); }

class SyncHandles : public ::testing::TestWithParam<Space> {};

TEST_P(SyncHandles, EveryCallRefusesABadHandle)
{
    // A live handle of another space.
    rts::RtsHandleTable files(rts::RTS_HTAG_SYSFILE);
    RTS_HANDLE foreign = files.Add(std::make_shared<int>(1), 1);
    std::vector<RTS_HANDLE> keep;
    auto bad = rts::test::MakeBadHandles(GetParam().open, [](RTS_HANDLE h) { SysEventDelete(h); }, foreign, &keep);
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(SysEventSet(b.h), ERR_PARAMETER);
        EXPECT_EQ(SysEventWait(b.h, 0), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessEnter(b.h, 0), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessLeave(b.h), ERR_PARAMETER);
        EXPECT_EQ(SysEventDelete(b.h), ERR_PARAMETER);
    }
    for (RTS_HANDLE h : keep)
        EXPECT_EQ(SysEventDelete(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncHandles,
                         ::testing::Values(Space{"unnamed", OpenLocal}, Space{"named", OpenNamed},
                                           Space{"process_lock", OpenLock}),
                         [](const ::testing::TestParamInfo<Space>& i) { return std::string(i.param.label); });

TEST(SyncHandlesKinds, EventCallsRefuseAProcessLockAndLockCallsAnEvent)
{
    RTS_HANDLE ev = OpenLocal();
    RTS_HANDLE lock = OpenLock();
    EXPECT_EQ(SysEventSet(lock), ERR_PARAMETER);
    EXPECT_EQ(SysEventWait(lock, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSemProcessEnter(ev, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSemProcessDelete(lock), ERR_OK);
    EXPECT_EQ(SysEventDelete(ev), ERR_OK);
}

class DeleteWhileWaiting : public ::testing::TestWithParam<Space> {};

// The waiter holds the event: the delete wakes it with ERR_FAILED, and the
// event goes only after it has returned.
TEST_P(DeleteWhileWaiting, WakesTheWaiterWhichThenFails)
{
    RTS_HANDLE h = GetParam().open();
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    std::atomic<RTS_RESULT> got{99};
    std::thread waiter([&] { got = SysEventWait(h, SYSEVENT_WAIT_INFINITE); });
    // The wait may start before or after the delete; either way it ends.
    EXPECT_EQ(SysEventDelete(h), ERR_OK);
    waiter.join();
    EXPECT_TRUE(got.load() == ERR_FAILED || got.load() == ERR_PARAMETER) << got.load();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteWhileWaiting,
                         ::testing::Values(Space{"unnamed", OpenLocal}, Space{"named", OpenNamed}),
                         [](const ::testing::TestParamInfo<Space>& i) { return std::string(i.param.label); });

// Several threads set and wait while one deletes and re-creates the events;
// nothing is used after it was freed (shown by the sanitizer builds).
TEST(SyncHandlesThreads, CloseWhileInUse)
{
    constexpr int kEvents = 8;
    std::vector<std::atomic<RTS_HANDLE>> hs(kEvents);
    for (auto& h : hs)
        h = OpenLocal();
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u)
        users.emplace_back([&, u] {
            for (unsigned i = u; !stop.load(); ++i) {
                RTS_HANDLE h = hs[i % kEvents].load();
                RTS_RESULT r = (i & 1) ? SysEventSet(h) : SysEventWait(h, 1);
                EXPECT_TRUE(r == ERR_OK || r == ERR_TIMEOUT || r == ERR_PARAMETER || r == ERR_FAILED) << r;
            }
        });
    for (int round = 0; round < 300; ++round) {
        RTS_HANDLE old = hs[round % kEvents].exchange(OpenLocal());
        EXPECT_EQ(SysEventDelete(old), ERR_OK);
    }
    stop = true;
    for (auto& t : users)
        t.join();
    for (auto& h : hs)
        EXPECT_EQ(SysEventDelete(h.load()), ERR_OK);
}

} // namespace
