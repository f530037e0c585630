// The handler's online-access lock handed between two threads, beside its
// floor: a bare std::recursive_timed_mutex handed over the same way. Each
// iteration runs one batch with each lock (they alternate, so machine load
// falls on both): two threads take the lock with a time-out, do a little work
// under it and let it go, kBatch times each, so the lock changes hands again
// and again. The "x_floor" counter is the ratio of the two; target at most 1.5.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "BenchStats.h"
#include "handler/CRondel/RondelOnlineLock.h"

namespace {

constexpr int kBatch = 2000;

// Work done while the lock is held: long enough that the other thread has to
// wait for it, as a caller waits behind a service exchange (in miniature).
inline void UnderLock(volatile RTS_UI64& counter)
{
    for (int i = 0; i < 32; ++i)
        counter = counter + 1;
}

template <typename EnterFn, typename LeaveFn> double Batch(EnterFn enter, LeaveFn leave)
{
    volatile RTS_UI64 counter = 0;
    std::atomic<int> ready{0};
    auto body = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kBatch; ++i) {
            enter();
            UnderLock(counter);
            leave();
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::thread partner(body);
    body();
    partner.join();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_OnlineLockHandOver(benchmark::State& state)
{
    rts::RondelOnlineLock lock;
    std::recursive_timed_mutex floorLock;
    double ours = 0, floor = 0;
    for (auto _ : state) {
        ours += Batch([&] { lock.Enter(1000); }, [&] { lock.Leave(); });
        floor += Batch([&] { (void)floorLock.try_lock_for(std::chrono::milliseconds(1000)); },
                       [&] { floorLock.unlock(); });
    }
    state.SetItemsProcessed(state.iterations() * kBatch * 2);
    state.counters["x_floor"] = ours / floor;
    state.counters["ns_per_round"] = ours * 1e9 / (double)(state.iterations() * kBatch * 2);
    state.counters["floor_ns_per_round"] = floor * 1e9 / (double)(state.iterations() * kBatch * 2);
}
BENCHMARK(BM_OnlineLockHandOver)->Repetitions(5)->Apply(bench::AddMinMax)->UseRealTime();

// The uncontended round of the same two locks, for the record.
void BM_OnlineLockEnterLeave(benchmark::State& state)
{
    rts::RondelOnlineLock lock;
    for (auto _ : state) {
        lock.Enter(1000);
        lock.Leave();
    }
}
BENCHMARK(BM_OnlineLockEnterLeave);

void BM_RecursiveTimedMutexEnterLeave(benchmark::State& state)
{
    std::recursive_timed_mutex m;
    for (auto _ : state) {
        (void)m.try_lock_for(std::chrono::milliseconds(1000));
        m.unlock();
    }
}
BENCHMARK(BM_RecursiveTimedMutexEnterLeave);

} // namespace
