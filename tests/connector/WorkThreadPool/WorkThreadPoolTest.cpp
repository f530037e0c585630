/*
 * Drives CWorkThreadPool through its two queues, a shared one served by up to the maximum number
 * of workers and a sequential one served by a single extra thread, and checks that tasks are run
 * or cancelled once. A Gate holds workers inside a task and a Counter tells the test how far the
 * tasks have come, which fixes the interleaving without sleeps. Task records its own runs and
 * cancels. The post and idle hooks are static and so shared by all pools: a test that installs one
 * must clear it before its context object goes away. CTaskQueue is also checked alone.
 */
#include "connector/WorkThreadPool/WorkThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous bound of every wait; a passing test never comes near it

// A gate that tasks wait on until the test opens it (bounded, so a fault fails instead of hanging).
class Gate {
public:
    // A gate stays open for good, so a Wait that comes after Open returns at once.
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // False means the bound ran out. The tasks ignore the result and go on, so a stuck test ends
    // in a failed check instead of a blocked worker.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Counts to a target; waiters wake when it is reached.
class Counter {
public:
    // Wakes all waiters, since each may have its own target. Notifying under the lock keeps a
    // waiter from returning, and destroying a local Counter, before the notify call is over.
    void Add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_n;
        m_cv.notify_all();
    }
    // The count is never reset, so targets are cumulative: after one earlier Add, waiting for two
    // more tasks means WaitFor(3). More than n also satisfies the wait.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_n >= n; });
    }
    size_t Get()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_n = 0;
};

// Counts runs and cancels so that a test can tell run once, cancelled once and touched twice
// apart. The body is optional; an empty one makes a task that is only counted.
class Task : public IWorkTask {
public:
    explicit Task(std::function<void()> body = {}) : m_body(std::move(body)) {}
    void Execute() override
    {
        // Thread and count are recorded before the body, so a body that blocks or throws has still
        // left its mark.
        thread = std::this_thread::get_id();
        ++executed;
        if (m_body)
            m_body();
    }
    void Cancel() override { ++cancelled; }

    std::atomic<int> executed{0};
    std::atomic<int> cancelled{0};
    // Not atomic: read it only after a wait has shown that the task ran.
    std::thread::id thread;

private:
    std::function<void()> m_body;
};

std::shared_ptr<Task> MakeTask(std::function<void()> body = {})
{
    return std::make_shared<Task>(std::move(body));
}

// Waits (bounded) until the pool reports that Stop has begun.
bool WaitStopping(const CWorkThreadPool& pool)
{
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pool.IsStopping()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class WorkThreadPoolTest : public ::testing::Test {
protected:
    // Runs after the test body's locals, the pool among them, are destroyed. It catches worker
    // threads that were detached and outlive their pool, so none runs on into the next test.
    void TearDown() override { EXPECT_TRUE(CWorkThreadPool::WaitForAllWorkerThreads(kBound)); }
};

TEST_F(WorkThreadPoolTest, TenTasksOnFourWorkersStartFourAndAllRun)
{
    CWorkThreadPool pool(4);
    pool.Start();
    Gate gate;
    Counter started, done;
    std::atomic<int> running{0}, mostRunning{0};
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(MakeTask([&] {
            const int now = ++running;
            int seen = mostRunning.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and
            // seen 2, if another task has just stored 4, seen becomes 4 and the loop ends without
            // lowering it.
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            started.Add();
            gate.Wait();
            --running;
            done.Add();
        }));
        pool.Post(tasks.back());
    }
    // Four tasks now sit at the closed gate and six are queued, so a fifth worker, if the pool
    // made one, would show in the count.
    ASSERT_TRUE(started.WaitFor(4));
    EXPECT_EQ(pool.GetWorkerCount(), 4u);
    gate.Open();
    ASSERT_TRUE(done.WaitFor(10));
    EXPECT_EQ(mostRunning.load(), 4);
    EXPECT_EQ(pool.GetWorkerCount(), 4u);
    std::set<std::thread::id> threads;
    for (auto& t : tasks) {
        EXPECT_EQ(t->executed.load(), 1);
        threads.insert(t->thread);
    }
    // The first four tasks blocked at the same time, so each held a thread of its own, and the
    // remaining six had to reuse those.
    EXPECT_EQ(threads.size(), 4u);
}

TEST_F(WorkThreadPoolTest, SequentialTasksRunInOrderOnOneThreadOfTheirOwn)
{
    CWorkThreadPool pool(3);
    pool.Start();
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> sequentialThreads, sharedThreads;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    Counter done;
    for (int i = 0; i < 60; ++i) {
        pool.PostSequential(MakeTask([&, i] {
            // Only sequential tasks touch inFlight, so a value above 1 means that two of them were
            // inside at once. The yield further down gives a second one the chance to get in.
            if (++inFlight > 1)
                overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
                sequentialThreads.insert(std::this_thread::get_id());
            }
            std::this_thread::yield();
            --inFlight;
            done.Add();
        }));
        pool.Post(MakeTask([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                sharedThreads.insert(std::this_thread::get_id());
            }
            done.Add();
        }));
    }
    // 60 sequential and 60 shared tasks.
    ASSERT_TRUE(done.WaitFor(120));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 60u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    ASSERT_EQ(sequentialThreads.size(), 1u);
    EXPECT_EQ(sharedThreads.count(*sequentialThreads.begin()), 0u);
    EXPECT_LE(pool.GetWorkerCount(), 3u);  // the sequential worker does not count
}

TEST_F(WorkThreadPoolTest, TasksPostedBeforeStartRun)
{
    // Start is not called at all in this test: a new pool takes tasks and brings up workers as
    // they are posted.
    CWorkThreadPool pool(2);
    Counter done;
    auto shared = MakeTask([&] { done.Add(); });
    auto sequential = MakeTask([&] { done.Add(); });
    pool.Post(shared);
    pool.PostSequential(sequential);
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_EQ(shared->executed.load(), 1);
    EXPECT_EQ(sequential->executed.load(), 1);
}

TEST_F(WorkThreadPoolTest, StopCancelsQueuedTasksOnceAndRunsNone)
{
    CWorkThreadPool pool(1);
    pool.Start();
    Gate gate;
    Counter blocking;
    // Each queue has its own worker, so it takes one blocking task per queue to keep everything
    // posted later waiting.
    auto sharedGate = MakeTask([&] { blocking.Add(); gate.Wait(); });
    auto sequentialGate = MakeTask([&] { blocking.Add(); gate.Wait(); });
    pool.Post(sharedGate);
    pool.PostSequential(sequentialGate);
    ASSERT_TRUE(blocking.WaitFor(2));
    std::vector<std::shared_ptr<Task>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(MakeTask());
        pool.Post(queued.back());
        queued.push_back(MakeTask());
        pool.PostSequential(queued.back());
    }
    // Stop waits for the two running tasks, which wait for the gate, so it needs a thread of its
    // own while this one opens the gate.
    std::thread stopper([&] { pool.Stop(); });
    ASSERT_TRUE(WaitStopping(pool));
    gate.Open();  // the running tasks finish; the queues are already closed
    stopper.join();
    EXPECT_EQ(sharedGate->executed.load(), 1);
    EXPECT_EQ(sequentialGate->executed.load(), 1);
    for (auto& t : queued) {
        EXPECT_EQ(t->executed.load(), 0);
        // Exactly one cancel: a task must not be cancelled both by the stop and again by the
        // worker or the destructor.
        EXPECT_EQ(t->cancelled.load(), 1);
    }
    EXPECT_EQ(pool.GetWorkerCount(), 0u);
}

TEST_F(WorkThreadPoolTest, PostToStoppedPoolCancelsAndStartMakesItUsableAgain)
{
    CWorkThreadPool pool(2);
    pool.Start();
    Counter done;
    pool.Post(MakeTask([&] { done.Add(); }));
    ASSERT_TRUE(done.WaitFor(1));
    pool.Stop();

    auto late = MakeTask();
    auto lateSequential = MakeTask();
    pool.Post(late);
    pool.PostSequential(lateSequential);
    // Checked without a wait, so the cancel has to happen before Post returns.
    EXPECT_EQ(late->cancelled.load(), 1);
    EXPECT_EQ(lateSequential->cancelled.load(), 1);
    EXPECT_EQ(pool.GetWorkerCount(), 0u);

    pool.Start();
    auto again = MakeTask([&] { done.Add(); });
    auto againSequential = MakeTask([&] { done.Add(); });
    pool.Post(again);
    pool.PostSequential(againSequential);
    // One task from before the stop plus the two posted after the restart.
    ASSERT_TRUE(done.WaitFor(3));
    EXPECT_EQ(again->executed.load(), 1);
    EXPECT_EQ(againSequential->executed.load(), 1);
    // Only one shared task was posted since the restart, so one worker was started although two
    // are allowed. The sequential worker is not counted.
    EXPECT_EQ(pool.GetWorkerCount(), 1u);
    EXPECT_EQ(late->executed.load(), 0);
    EXPECT_EQ(lateSequential->executed.load(), 0);
}

// A Stop that lands inside a Post, after the task is queued and before a worker
// is looked for: once both have returned no worker may be left listed, or it
// would fill a one-worker pool for good and the next Start would run nothing.
TEST_F(WorkThreadPoolTest, StopRacingAPostLeavesNoWorkerAndStartRunsAgain)
{
    for (const bool sequential : {false, true}) {
        SCOPED_TRACE(sequential ? "sequential" : "shared");
        CWorkThreadPool pool(1);
        pool.Start();
        struct Race {
            CWorkThreadPool* pool;
            std::atomic<bool> armed{true};
        } race{&pool};
        // The hook is a plain function pointer with a context, so the lambda captures nothing and
        // reaches the pool through race.
        CWorkThreadPool::SetPostHook(
            [](void* context) {
                auto* r = static_cast<Race*>(context);
                // The exchange disarms the hook, so Stop is called for the first post only.
                if (r->armed.exchange(false))
                    r->pool->Stop();
            },
            &race);
        auto raced = MakeTask();
        if (sequential)
            pool.PostSequential(raced);
        else
            pool.Post(raced);
        // Cleared before race goes out of scope, since the hook holds its address.
        CWorkThreadPool::SetPostHook(nullptr, nullptr);
        EXPECT_EQ(raced->executed.load(), 0);
        EXPECT_EQ(raced->cancelled.load(), 1);
        EXPECT_EQ(pool.GetWorkerCount(), 0u);
        // A worker started for the stopped pool returns at once; let it end before the restart.
        ASSERT_TRUE(CWorkThreadPool::WaitForAllWorkerThreads(kBound));

        pool.Start();
        Counter done;
        auto probe = MakeTask([&] { done.Add(); });
        if (sequential)
            pool.PostSequential(probe);
        else
            pool.Post(probe);
        EXPECT_TRUE(done.WaitFor(1));
        EXPECT_EQ(probe->executed.load(), 1);
    }
}

TEST_F(WorkThreadPoolTest, StopFromInsideATaskJoinsTheOthersAndDetachesItself)
{
    CWorkThreadPool pool(2);
    pool.Start();
    Gate otherGate;
    Counter otherStarted, stopped;
    std::atomic<bool> otherFinished{false}, otherFinishedBeforeStopReturned{false};
    auto other = MakeTask([&] {
        otherStarted.Add();
        otherGate.Wait();
        otherFinished = true;
    });
    pool.Post(other);
    ASSERT_TRUE(otherStarted.WaitFor(1));
    auto queued = MakeTask();
    // Runs on the sequential worker while the other task holds a shared one. A thread cannot join
    // itself, so Stop has to leave out its caller and still wait for the other worker.
    auto stopping = MakeTask([&] {
        pool.Post(queued);  // lands behind this task on the busy pool... or is cancelled by the stop
        pool.Stop();
        // Sampled right after Stop returns: true shows that Stop waited for the other task.
        otherFinishedBeforeStopReturned = otherFinished.load();
        stopped.Add();
    });
    pool.PostSequential(stopping);
    // The gate opens only once the stop has begun. Opened earlier, the other task could finish by
    // itself and the check would prove nothing.
    ASSERT_TRUE(WaitStopping(pool));
    otherGate.Open();
    ASSERT_TRUE(stopped.WaitFor(1));
    EXPECT_TRUE(otherFinishedBeforeStopReturned.load());
    // The second shared worker may take the task before the stop or the stop may cancel it. Both
    // are valid, but exactly one must happen.
    EXPECT_EQ(queued->executed.load() + queued->cancelled.load(), 1);
}

TEST_F(WorkThreadPoolTest, PoolDestroyedFromInsideItsOwnTaskLeavesTheWorkerSafe)
{
    // The host destroys its client (and so the pool) from a callback on a pool worker.
    auto pool = std::make_shared<CWorkThreadPool>(2);
    pool->Start();
    Counter done;
    auto last = MakeTask([&] {
        pool->Stop();
        // The lambda refers to the test's own pointer, so this drops it and the destructor runs on
        // the worker that is still executing this task.
        pool.reset();
        done.Add();
    });
    pool->Post(last);
    ASSERT_TRUE(done.WaitFor(1));
    last.reset();
    // The detached worker goes on past its task over the pool's state; it must end cleanly.
    EXPECT_TRUE(CWorkThreadPool::WaitForAllWorkerThreads(kBound));
}

TEST_F(WorkThreadPoolTest, DestroyingAPoolWithoutStopCancelsItsQueue)
{
    auto pool = std::make_unique<CWorkThreadPool>(1);
    Gate gate;
    Counter blocking;
    pool->Post(MakeTask([&] { blocking.Add(); gate.Wait(); }));
    ASSERT_TRUE(blocking.WaitFor(1));
    std::vector<std::shared_ptr<Task>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(MakeTask());
        pool->Post(queued.back());
    }
    // The raw pointer is taken when the thread is created, because reset clears the unique_ptr
    // before it runs the destructor.
    std::thread opener([&, raw = pool.get()] {
        WaitStopping(*raw);  // the destructor is blocked on the running task until the gate opens
        gate.Open();
    });
    pool.reset();
    opener.join();
    for (auto& t : queued) {
        EXPECT_EQ(t->executed.load(), 0);
        EXPECT_EQ(t->cancelled.load(), 1);
    }
}

TEST_F(WorkThreadPoolTest, ATaskThatThrowsLeavesItsWorkerRunning)
{
    CWorkThreadPool pool(1);
    pool.Start();
    Counter done;
    pool.Post(MakeTask([] { throw std::runtime_error("task failure"); }));
    auto next = MakeTask([&] { done.Add(); });
    pool.Post(next);
    ASSERT_TRUE(done.WaitFor(1));
    // The pool may have one worker only, so the second task ran because the throw neither ended
    // that worker nor left a dead one listed.
    EXPECT_EQ(pool.GetWorkerCount(), 1u);
}

TEST_F(WorkThreadPoolTest, MaximumZeroMeansTheHardwareConcurrency)
{
    CWorkThreadPool pool(0);
    // hardware_concurrency may return 0 when the number is unknown, so the limit is at least 1.
    EXPECT_EQ(pool.GetMaxWorkers(), std::max<size_t>(1, std::thread::hardware_concurrency()));
    CWorkThreadPool three(3);
    EXPECT_EQ(three.GetMaxWorkers(), 3u);
}

TEST(TaskQueueTest, PopsInOrderAndDisabledQueueKeepsItsTasks)
{
    CTaskQueue<int> queue;
    std::shared_ptr<int> out;
    EXPECT_FALSE(queue.Pop(out));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(queue.Push(std::make_shared<int>(i)));
    queue.SetEnabled(false);
    // Disabling makes Pop answer as if the queue were empty, yet the three tasks stay in it.
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_TRUE(queue.Push(std::make_shared<int>(3)));  // pushing ignores the flag
    queue.SetEnabled(true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(*out, i);
    }
    // Of the values 0 to 3, the two pops took 0 and 1, so 2 and 3 are left to take.
    EXPECT_EQ(queue.TakeAll().size(), 2u);
    EXPECT_FALSE(queue.Pop(out));
}

// A post that lands after a worker found its queue empty and before it waits
// must still wake it: the hook posts from exactly there, once per queue.
TEST_F(WorkThreadPoolTest, PostBetweenEmptyPopAndWaitWakesTheWorker)
{
    struct Window {
        CWorkThreadPool* pool = nullptr;
        std::shared_ptr<Task> shared, sequential;
        std::atomic<bool> sharedPosted{false}, sequentialPosted{false};
        Counter done;
    } window;
    window.shared = MakeTask([&] { window.done.Add(); });
    window.sequential = MakeTask([&] { window.done.Add(); });
    // Declared after window, so the pool and its joined workers are gone before the state that the
    // tasks and the hook use.
    CWorkThreadPool pool(1);
    window.pool = &pool;
    pool.Start();
    CWorkThreadPool::SetIdleHook(
        [](void* context) {
            auto* w = static_cast<Window*>(context);
            // Each flag lets its post happen once. Without them every idle pass would post again
            // and the worker would never reach its wait.
            if (!w->sharedPosted.exchange(true))
                w->pool->Post(w->shared);
            else if (!w->sequentialPosted.exchange(true))
                w->pool->PostSequential(w->sequential);
        },
        &window);
    Counter first;
    pool.Post(MakeTask([&] { first.Add(); }));  // its worker then goes idle through the hook
    ASSERT_TRUE(first.WaitFor(1));
    // The result is kept and checked after the hook is cleared, so a failed wait does not leave
    // the hook pointing at window.
    const bool woke = window.done.WaitFor(2);
    CWorkThreadPool::SetIdleHook(nullptr, nullptr);
    EXPECT_TRUE(woke);
    EXPECT_EQ(window.shared->executed.load(), 1);
    EXPECT_EQ(window.sequential->executed.load(), 1);
    // first is destroyed before the pool, so the workers are stopped while it still exists.
    pool.Stop();
}

// The same under load, for the thread sanitizer build: several posters each post one task and wait for it, over and over,
// so posts keep landing while the one worker of each queue returns to its wait.
TEST_F(WorkThreadPoolTest, StressNoWakeUpIsLost)
{
    constexpr int kPosters = 4, kRounds = 3000;
    CWorkThreadPool pool(1);
    pool.Start();
    std::atomic<int> lost{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            // One lost wake-up ends all posters; otherwise each further lost one would cost the
            // full bound.
            for (int round = 0; round < kRounds && lost.load() == 0; ++round) {
                Counter done;
                auto task = MakeTask([&] { done.Add(); });
                // Neighbouring posters start on different queues and swap every round: in round 0
                // posters 0 and 2 use the shared queue, 1 and 3 the sequential one.
                if ((round + p) % 2 == 0)
                    pool.Post(task);
                else
                    pool.PostSequential(task);
                if (!done.WaitFor(1))
                    ++lost;
            }
        });
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(WorkThreadPoolTest, StressManyPostersEveryTaskRunsOnce)
{
    constexpr int kPosters = 4, kPerPoster = 2000;
    CWorkThreadPool pool(3);
    pool.Start();
    Counter done;
    std::mutex mutex;
    // One list per poster, because the order between different posters is not fixed.
    std::vector<std::vector<int>> sequentialSeen(kPosters);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                pool.Post(MakeTask([&] { done.Add(); }));
                // p and i are copied, since the loop has moved on by the time the task runs.
                pool.PostSequential(MakeTask([&, p, i] {
                    std::lock_guard<std::mutex> lock(mutex);
                    sequentialSeen[p].push_back(i);
                    done.Add();
                }));
            }
        });
    }
    for (auto& t : posters)
        t.join();
    ASSERT_TRUE(done.WaitFor(2 * kPosters * kPerPoster));
    // WaitFor also accepts a higher count, so the exact number, 2 * 4 * 2000 = 16000, is checked
    // separately to catch a task that ran twice.
    EXPECT_EQ(done.Get(), size_t{2 * kPosters * kPerPoster});
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& seen : sequentialSeen) {
        EXPECT_EQ(seen.size(), size_t{kPerPoster});
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));  // one poster's order is kept
    }
}

}  // namespace
