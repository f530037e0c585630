// The never-destroyed ranked lock of process-wide state: one lock however many
// threads make it at once, with the rank and name it was declared with.
#include "os/SysSem/RtsStaticLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// It must survive the statics' destruction at exit, and be usable before
// the constructors of its own file have run.
static_assert(std::is_trivially_destructible_v<rts::RtsStaticLock>);

rts::RtsStaticLock g_raced{RTS_RANK_RUNTIME, "raced static lock"};
rts::RtsStaticLock g_low{RTS_RANK_OS, "static os lock"};

// Threads released at once all make the lock on first use: every one gets
// the same lock, and it excludes (a second lock would lose increments).
TEST(RtsStaticLock, ThreadsRacingTheFirstUseShareOneLock)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> ready{0};
    std::vector<rts::RtsLock*> got(kThreads, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            got[i] = &g_raced.Get();
            for (int n = 0; n < kRounds; ++n) {
                rts::RtsLockGuard g(g_raced);
                counter = counter + 1;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<rts::RtsLock*>(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(counter, (long)kThreads * kRounds);
}

// The order check sees the lock with its declared rank and name.
TEST(RtsStaticLockDeathTest, CarriesItsRankIntoTheOrderCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int was = SysSemGetOrderCheck();
    SysSemSetOrderCheck(1);
    EXPECT_DEATH(
        {
            rts::RtsLock runtime(RTS_RANK_RUNTIME, "runtime lock");
            rts::RtsLockGuard g(g_low);
            rts::RtsLockGuard g2(runtime);
        },
        "runtime lock \\(rank [0-9]+\\) taken while holding static os lock");
    {
        rts::RtsLock runtime(RTS_RANK_RUNTIME, "runtime lock");
        rts::RtsLockGuard g(runtime);
        rts::RtsLockGuard g2(g_low); // down the layers: allowed
    }
    SysSemSetOrderCheck(was);
}

} // namespace
