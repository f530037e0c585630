/*
 * Checks a recursive lock reached through handles: its entry count, its refusal of null and
 * invalid handles, exclusion between threads, and the component's entry tables. Ownership belongs
 * to a thread, so one thread alone can't observe exclusion. The tests therefore hold the lock on
 * the test thread and probe it from a second one, which gives back what it manages to take.
 */
#include "os/SysSem/SysSemItf.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/SysEntryProbe.h"
#include "support/LowerCaseCall.h"

namespace {

RTS_RESULT TryFromOtherThread(RTS_HANDLE h)
{
    RTS_RESULT r = 99;
    std::thread t([&] {
        r = SysSemTry(h);
        if (r == ERR_OK)
            SysSemLeave(h);
    });
    // The join orders the thread's write to r before the read below, and keeps the captured locals
    // alive while the thread uses them.
    t.join();
    return r;
}

TEST(SysSem, RecursiveEntryBlocksOthersUntilTheLastLeave)
{
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysSemCreate(&r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);

    EXPECT_EQ(SysSemEnter(h), ERR_OK);
    EXPECT_EQ(SysSemEnter(h), ERR_OK);
    EXPECT_EQ(SysSemTry(h), ERR_OK); // the owner may try as well
    EXPECT_EQ(SysSemLeave(h), ERR_OK);
    // Two enters and one try make three entries; after one leave two remain, so the lock is still
    // closed to others until two more leaves.
    EXPECT_EQ(TryFromOtherThread(h), ERR_FAILED);
    EXPECT_EQ(SysSemLeave(h), ERR_OK);
    EXPECT_EQ(TryFromOtherThread(h), ERR_FAILED);
    EXPECT_EQ(SysSemLeave(h), ERR_OK);
    EXPECT_EQ(TryFromOtherThread(h), ERR_OK);
    EXPECT_EQ(SysSemDelete(h), ERR_OK);
}

TEST(SysSem, ZeroAndInvalidHandlesAreRefused)
{
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSemEnter(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemLeave(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemTry(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemDelete(bad), ERR_PARAMETER);
    }
}

TEST(SysSem, ExcludesConcurrentWriters)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    long counter = 0; // plain on purpose: only the lock keeps it whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SysSemEnter(h);
                ++counter;
                SysSemLeave(h);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 20000 rounds; a lost update would make the sum smaller.
    EXPECT_EQ(counter, 80000);
    SysSemDelete(h);
}

TEST(SysSemEntry, TablesAndLowerCaseCalls)
{
    auto probe = rts::test::ProbeSysEntry(SysSem__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x10Fu);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x03051200u);
    EXPECT_EQ(probe.info.pfHookFunction(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    EXPECT_EQ(probe.lower.size(), 5u);
    EXPECT_EQ(probe.c.size(), 5u);

    using rts::test::CallLowerCase;
    using Lc = rts::test::PF_LowerCase;
    RTS_HANDLE h = CallLowerCase<RTS_HANDLE>(probe.Lower<Lc>("syssemcreate"), (RTS_RESULT*)nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssementer"), h), ERR_OK);
    // The handle made through the table also works with the direct calls, so both ways reach the
    // same lock.
    EXPECT_EQ(TryFromOtherThread(h), ERR_FAILED);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssemleave"), h), ERR_OK);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssemdelete"), h), ERR_OK);
}

} // namespace
