// Costs of the work thread pool: what a post costs the posting thread (it
// never waits for a task), and a post's round trip to an idle worker and back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "connector/WorkThreadPool/WorkThreadPool.h"

namespace {

// One object is posted over and over and may run on several workers at once, so the counter is
// atomic. Cancel leaves it alone, so only executed tasks count.
class CountingTask : public IWorkTask {
public:
    explicit CountingTask(std::atomic<uint64_t>& done) : m_done(done) {}
    void Execute() override { m_done.fetch_add(1, std::memory_order_relaxed); }
    void Cancel() override {}

private:
    std::atomic<uint64_t>& m_done;
};

void BM_PostShared(benchmark::State& state)
{
    // Declared before the pool and so destroyed after it, because the task keeps a reference to
    // it.
    std::atomic<uint64_t> done{0};
    CWorkThreadPool pool(static_cast<size_t>(state.range(0)));
    pool.Start();
    auto task = std::make_shared<CountingTask>(done);
    for (auto _ : state)
        pool.Post(task);
    // Outside the loop, so shutting down is not part of the cost per post.
    pool.Stop();
    state.counters["run"] = static_cast<double>(done.load());
}
BENCHMARK(BM_PostShared)->Arg(1)->Arg(4);

void BM_PostSequential(benchmark::State& state)
{
    std::atomic<uint64_t> done{0};
    CWorkThreadPool pool(1);
    pool.Start();
    auto task = std::make_shared<CountingTask>(done);
    for (auto _ : state)
        pool.PostSequential(task);
    pool.Stop();
}
BENCHMARK(BM_PostSequential);

class SignalTask : public IWorkTask {
public:
    void Execute() override
    {
        // Setting ran under the mutex means the waiter cannot miss it: if the task finishes before
        // the wait begins, the predicate is already true.
        std::lock_guard<std::mutex> lock(mutex);
        ran = true;
        cv.notify_one();
    }
    void Cancel() override {}
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
};

void BM_PostRoundTripToIdleWorker(benchmark::State& state)
{
    CWorkThreadPool pool(1);
    pool.Start();
    auto task = std::make_shared<SignalTask>();
    for (auto _ : state) {
        pool.Post(task);
        std::unique_lock<std::mutex> lock(task->mutex);
        task->cv.wait(lock, [&] { return task->ran; });
        // Cleared under the lock and before the next Post; left set, the next wait would return
        // without the task having run.
        task->ran = false;
    }
    pool.Stop();
}
BENCHMARK(BM_PostRoundTripToIdleWorker);

}  // namespace
