// Costs of the hot synchronisation paths: an uncontended lock round, the time
// from SysEventSet to the waiting thread running again, and the millisecond tick.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/SysSemItf.h"
#include "os/SysTime/SysTimeItf.h"

namespace {

void BM_SysSemEnterLeave(benchmark::State& state)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    for (auto _ : state) {
        SysSemEnter(h);
        SysSemLeave(h);
    }
    SysSemDelete(h);
}
BENCHMARK(BM_SysSemEnterLeave);

RTS_UI64 NowNs()
{
    RTS_UI64 ns = 0;
    SysTimeGetNs(&ns);
    return ns;
}

// Each round: stamp, set; the waiter stamps when it runs again and answers on a
// second event. The manual time is the set-to-wake-up span alone.
void SetToWake(benchmark::State& state, const char* name)
{
    RTS_HANDLE ev = SysEventCreate(name, nullptr);
    RTS_HANDLE ack = SysEventCreate(nullptr, nullptr);
    std::atomic<RTS_UI64> woke{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop.load()) {
            if (SysEventWait(ev, 1000) == ERR_OK) {
                woke.store(NowNs());
                SysEventSet(ack);
            }
        }
    });
    for (auto _ : state) {
        const RTS_UI64 t0 = NowNs();
        SysEventSet(ev);
        SysEventWait(ack, SYSEVENT_WAIT_INFINITE);
        state.SetIterationTime((double)(woke.load() - t0) * 1e-9);
    }
    stop.store(true);
    SysEventSet(ev);
    waiter.join();
    SysEventDelete(ack);
    SysEventDelete(ev);
}

void BM_SysEventSetToWake(benchmark::State& state) { SetToWake(state, nullptr); }
BENCHMARK(BM_SysEventSetToWake)->UseManualTime();

void BM_SysEventSetToWakeNamed(benchmark::State& state)
{
    const std::string name = "bench" + std::to_string(getpid());
    SetToWake(state, name.c_str());
}
BENCHMARK(BM_SysEventSetToWakeNamed)->UseManualTime();

void BM_SysTimeGetMs(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SysTimeGetMs());
}
BENCHMARK(BM_SysTimeGetMs);

} // namespace
