// The online-access lock on its own: recursion, the time-out rules, that a
// timed waiter gets the lock as soon as it is let go (not at the next poll),
// that an exit request ends a wait, and mutual exclusion under load.
#include "handler/CRondel/RondelOnlineLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"

namespace {

using rts::RondelOnlineLock;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits (bounded) until n threads wait in Enter.
bool WaitForWaiters(const RondelOnlineLock& lock, int n)
{
    // The wait is bounded to 10 s so that a waiter which never arrives gives false, and the test
    // fails instead of hanging.
    const auto t0 = Clock::now();
    while (lock.Waiters() < n) {
        if (MsSince(t0) > 10000)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A thread that holds the lock until told to let go.
class Holder {
public:
    // Returns only once the new thread owns the lock, so a test can rely on it being taken. The
    // thread may capture the local flag by reference because its store, which ends the loop below,
    // is its last use of it.
    explicit Holder(RondelOnlineLock& lock) : ev_(SysEventCreate(nullptr, nullptr))
    {
        std::atomic<bool> in{false};
        t_ = std::thread([this, &lock, &in] {
            lock.Enter(RondelOnlineLock::kInfinite);
            in.store(true);
            // Lets go after 20 s even if nobody sets the event.
            SysEventWait(ev_, 20000);
            lock.Leave();
        });
        while (!in.load())
            std::this_thread::yield();
    }
    ~Holder()
    {
        // Joins the thread before the event is deleted, since the thread may still be waiting on
        // it.
        Release();
        SysEventDelete(ev_);
    }
    void Release()
    {
        // A second call does nothing, so a test may release early and the destructor can still
        // call this.
        if (t_.joinable()) {
            SysEventSet(ev_);
            t_.join();
        }
    }

private:
    RTS_HANDLE ev_;
    std::thread t_;
};

TEST(RondelOnlineLock, RecursiveOnOneThreadAndFreeForOthersOnlyAfterTheLastLeave)
{
    RondelOnlineLock lock;
    ASSERT_TRUE(lock.Valid());
    ASSERT_EQ(ERR_OK, lock.Enter(RondelOnlineLock::kInfinite));
    ASSERT_EQ(ERR_OK, lock.Enter(100));
    EXPECT_EQ(2u, lock.Depth());
    EXPECT_TRUE(lock.HeldByCaller());

    RTS_RESULT other = ERR_OK;
    // Needs a thread of its own: on the owning thread Enter would just nest. The join comes before
    // the result is read.
    std::thread([&] { other = lock.Enter(20); }).join();
    EXPECT_EQ(ERR_TIMEOUT, other);

    EXPECT_EQ(ERR_OK, lock.Leave());
    std::thread([&] { other = lock.Enter(20); }).join();
    EXPECT_EQ(ERR_TIMEOUT, other) << "one Leave of two must not free the lock";

    EXPECT_EQ(ERR_OK, lock.Leave());
    EXPECT_FALSE(lock.Held());
    std::thread([&] {
        other = lock.Enter(20);
        if (other == ERR_OK)
            lock.Leave();
    }).join();
    EXPECT_EQ(ERR_OK, other);
}

TEST(RondelOnlineLock, LeaveWithoutHoldingIsRefusedAndChangesNothing)
{
    RondelOnlineLock lock;
    EXPECT_EQ(ERR_FAILED, lock.Leave());
    Holder h(lock);
    EXPECT_EQ(ERR_FAILED, lock.Leave()) << "another thread's lock";
    EXPECT_TRUE(lock.Held());
    h.Release();
    EXPECT_FALSE(lock.Held());
}

TEST(RondelOnlineLock, ZeroTimeOutFailsAtOnceEvenWhenFree)
{
    RondelOnlineLock lock;
    // Zero is no way to try the lock: the call times out though nobody holds it.
    EXPECT_EQ(ERR_TIMEOUT, lock.Enter(0));
    EXPECT_FALSE(lock.Held());
}

TEST(RondelOnlineLock, TimedWaitBehindAHolderEndsWithTimeOutNearItsBound)
{
    RondelOnlineLock lock;
    Holder h(lock);
    const auto t0 = Clock::now();
    EXPECT_EQ(ERR_TIMEOUT, lock.Enter(150));
    const long ms = MsSince(t0);
    // Allows 10 ms below the requested 150 for timer rounding; the loose upper bound tolerates a
    // busy machine.
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(0, lock.Waiters());
}

// A poll every 200 ms would make each of these hand-overs late by 100 ms on
// average; a waiter woken by the release takes it at once.
TEST(RondelOnlineLock, TimedWaiterTakesTheLockAsSoonAsItIsLetGo)
{
    RondelOnlineLock lock;
    long worstMs = 0, totalMs = 0;
    for (int round = 0; round < 10; ++round) {
        Holder h(lock);
        std::atomic<long> gotAtMs{-1};
        // Needs no atomic: it is written before the release, and the waiter reads it only after
        // getting the lock that release frees.
        Clock::time_point released;
        std::thread waiter([&] {
            if (lock.Enter(10000) == ERR_OK) {
                gotAtMs.store(MsSince(released));
                lock.Leave();
            }
        });
        // Without this the waiter might arrive after the release and find a free lock, and no
        // wake-up would be measured.
        ASSERT_TRUE(WaitForWaiters(lock, 1));
        released = Clock::now();
        h.Release();
        waiter.join();
        ASSERT_GE(gotAtMs.load(), 0) << "round " << round;
        worstMs = std::max(worstMs, gotAtMs.load());
        totalMs += gotAtMs.load();
    }
    // Ten rounds may take 30 ms each on average; polling at 100 ms average delay would total about
    // 1000.
    EXPECT_LT(totalMs, 300) << "worst hand-over " << worstMs << " ms";
}

TEST(RondelOnlineLock, ExitRequestEndsAWaitWithoutTheLock)
{
    RondelOnlineLock lock;
    Holder h(lock);
    std::atomic<bool> exit{false};
    std::atomic<RTS_RESULT> result{ERR_OK};
    Clock::time_point asked;
    std::atomic<long> endedAfterMs{-1};
    std::thread waiter([&] {
        // With no time limit and the holder staying put, the exit flag is what ends this wait;
        // ERR_FAILED tells that apart from a time-out.
        result.store(lock.Enter(RondelOnlineLock::kInfinite, &exit, 20));
        endedAfterMs.store(MsSince(asked));
    });
    ASSERT_TRUE(WaitForWaiters(lock, 1));
    // Set before the flag, as the waiter reads it once its Enter returns.
    asked = Clock::now();
    exit.store(true);
    waiter.join();
    EXPECT_EQ(ERR_FAILED, result.load());
    EXPECT_LT(endedAfterMs.load(), 1000);
    EXPECT_EQ(0, lock.Waiters());
    EXPECT_TRUE(lock.Held()) << "still the holder's";
}

TEST(RondelOnlineLock, ExcludesEveryOtherThreadUnderLoad)
{
    RondelOnlineLock lock;
    constexpr int kThreads = 4, kRounds = 2000;
    long counter = 0; // guarded by the lock alone
    std::atomic<int> inside{0}, overlaps{0}, timeouts{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Mixes both kinds of wait: in round 0, threads 1 and 3 are timed while 0 and 2
                // wait without limit.
                const bool timed = ((i + t) & 1) != 0;
                if (lock.Enter(timed ? 10000u : RondelOnlineLock::kInfinite) != ERR_OK) {
                    timeouts.fetch_add(1);
                    continue;
                }
                lock.Enter(RondelOnlineLock::kInfinite); // nested
                // fetch_add gives the previous value, so anything but 0 means another thread is
                // inside too.
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                // Only the second Leave frees the lock; the first undoes the nested Enter.
                lock.Leave();
                lock.Leave();
            }
        });
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, timeouts.load());
    // 4 threads times 2000 rounds make 8000; a lost update or a skipped round leaves the count
    // short.
    EXPECT_EQ((long)kThreads * kRounds, counter);
    EXPECT_FALSE(lock.Held());
}

} // namespace
