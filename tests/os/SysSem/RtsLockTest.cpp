// The lock-order rule over ranked locks: taking a lock of a higher layer while
// holding one ends the process with a report naming both; everything the
// rule allows runs through.
#include "os/SysSem/RtsLock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class LockOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        was_ = SysSemGetOrderCheck();
        SysSemSetOrderCheck(1);
    }
    void TearDown() override { SysSemSetOrderCheck(was_); }
    int was_ = 0;
};

struct OrderCase {
    const char* label;
    std::vector<RtsLockRank> held; // entered in this order
    RtsLockRank taken;
    bool violates;
};

class LockOrderTable : public LockOrder, public ::testing::WithParamInterface<OrderCase> {};

void TakeInOrder(const OrderCase& c)
{
    std::vector<std::unique_ptr<rts::RtsLock>> locks;
    for (RtsLockRank r : c.held) {
        locks.push_back(std::make_unique<rts::RtsLock>(r, "held lock"));
        locks.back()->Enter();
    }
    rts::RtsLock next(c.taken, "taken lock");
    next.Enter();
    next.Leave();
    for (auto it = locks.rbegin(); it != locks.rend(); ++it)
        (*it)->Leave();
}

TEST_P(LockOrderTable, AllowedOrderRunsAndAnInversionEndsTheProcess)
{
    const OrderCase& c = GetParam();
    if (c.violates)
        EXPECT_DEATH(TakeInOrder(c), "Lock order violated: taken lock \\(rank [0-9]\\) taken while holding held lock");
    else
        TakeInOrder(c);
}

INSTANTIATE_TEST_SUITE_P(
    Ranks, LockOrderTable,
    ::testing::Values(OrderCase{"NothingHeld", {}, RTS_RANK_DRIVER, false},
                      OrderCase{"DownTheLayers", {RTS_RANK_DRIVER, RTS_RANK_COMM}, RTS_RANK_OS, false},
                      OrderCase{"SameLayer", {RTS_RANK_RUNTIME}, RTS_RANK_RUNTIME, false},
                      OrderCase{"UnrankedIsNotChecked", {RTS_RANK_OS}, RTS_RANK_NONE, false},
                      OrderCase{"OsHoldsRuntime", {RTS_RANK_OS}, RTS_RANK_RUNTIME, true},
                      OrderCase{"CommUnderHandlerUnderOsHeld", {RTS_RANK_HANDLER, RTS_RANK_OS}, RTS_RANK_COMM, true},
                      OrderCase{"RuntimeHoldsDriver", {RTS_RANK_RUNTIME}, RTS_RANK_DRIVER, true},
                      // A block driver's lock under the router's, as its send callback takes it.
                      OrderCase{"CommDriverUnderComm", {RTS_RANK_COMM}, RTS_RANK_COMM_DRIVER, false},
                      // A driver that calls up into the router while holding its own lock.
                      OrderCase{"CommDriverHoldsComm", {RTS_RANK_COMM_DRIVER}, RTS_RANK_COMM, true}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.label); });

TEST_F(LockOrder, ReenteringAHeldLockAndLeavingRestoreTheRule)
{
    rts::RtsLock comm(RTS_RANK_COMM, "comm");
    rts::RtsLock os(RTS_RANK_OS, "os");
    rts::RtsLock driver(RTS_RANK_DRIVER, "driver");
    driver.Enter();
    os.Enter();
    driver.Enter(); // already held: allowed although os is held
    driver.Leave();
    os.Leave();
    {
        rts::RtsLockGuard g(comm); // only driver held now: comm is below it
        (void)g;
    }
    driver.Leave();
    // Nothing held any more: the lowest layer first is fine again.
    os.Enter();
    os.Leave();
    rts::RtsLockGuard g1(driver);
    (void)g1;
}

TEST_F(LockOrder, ATryIsRecordedAndCountsForLaterEnters)
{
    rts::RtsLock os(RTS_RANK_OS, "os lock");
    rts::RtsLock runtime(RTS_RANK_RUNTIME, "runtime lock");
    ASSERT_EQ(os.Try(), ERR_OK);
    EXPECT_DEATH(runtime.Enter(), "runtime lock \\(rank 2\\) taken while holding os lock \\(rank 1\\)");
    os.Leave();
    EXPECT_EQ(runtime.Enter(), ERR_OK);
    runtime.Leave();
}

TEST_F(LockOrder, HeldLocksArePerThread)
{
    rts::RtsLock os(RTS_RANK_OS, "os");
    rts::RtsLock driver(RTS_RANK_DRIVER, "driver");
    os.Enter();
    std::thread t([&] {
        rts::RtsLockGuard g(driver); // this thread holds nothing
        (void)g;
    });
    t.join();
    os.Leave();
}

TEST(LockRank, RefusesBadArguments)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    EXPECT_EQ(SysSemSetRank(RTS_INVALID_HANDLE, RTS_RANK_OS, "x"), ERR_PARAMETER);
    EXPECT_EQ(SysSemSetRank(nullptr, RTS_RANK_OS, "x"), ERR_PARAMETER);
    EXPECT_EQ(SysSemSetRank(h, (RtsLockRank)(RTS_RANK_LAST + 1), "x"), ERR_PARAMETER);
    EXPECT_EQ(SysSemSetRank(h, RTS_RANK_COMM, nullptr), ERR_OK);
    SysSemDelete(h);
}

} // namespace
