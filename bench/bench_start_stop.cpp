// Start and stop of the runtime with the library's own components and an
// empty settings file, beside a floor in the same loop: the same hook
// sequences and one communication cycle run on this thread, with no idle
// task and nothing to wait for. The runtime is started fully once; each
// iteration then runs InitComponents (restart sequence, idle task, wait for
// its first cycle) and ExitComponents(0) (idle task stopped, exit sequence),
// and then the floor. Counters, per start or stop:
//   start_us, stop_us          the two calls, as a caller sees them
//   work_start_us, work_stop_us the floor's init sequence plus one cycle, and
//                               its exit sequence
//   start_over_work_cycles     (start - work_start) in idle cycles of 10 ms:
//                               at most 1 when start waits no longer than
//                               the first cycle
//   stop_over_work_cycles      (stop - work_stop) in idle cycles
//   stop_x_work                stop / work_stop: what stopping adds to the
//                               exit hooks
//   thread_us                  a bare thread started and joined, for scale:
//                               start and stop each hand over to the idle
//                               task and back once
// Run as:
//   taskset -c 2-5 build/rel/bench/bench_start_stop --benchmark_repetitions=15
//   --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/CM/CMItf.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "bench/BenchRuntime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCycleUs = 10000.0; // the idle task's cycle

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// Started fully once for the program; every iteration leaves it stopped by
// ExitComponents(0), as the next restart expects.
bool Runtime()
{
    static bool s_up = [] {
        if (!bench::StartWithEmptySettings("bench_start_stop"))
            return false;
        if (ExitComponents(0) != ERR_OK)
            return false;
        std::atexit([] {
            if (InitComponents() == RONDEL_STATE_RUNNING)
                ExitComponents(1);
        });
        return true;
    }();
    return s_up;
}

void RunRows(RTS_UI32 first, RTS_UI32 last, bool init)
{
    RTS_UI32 n = 0;
    const CmpHookEntry* rows = CMGetHookEntries(first, last, &n);
    if (init)
        CMInitSequence(rows, n);
    else
        CMExitSequence(rows, n);
}

void BM_StartStopVsWork(benchmark::State& state)
{
    if (!Runtime()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    double start = 0, stop = 0, workStart = 0, workStop = 0, thread = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        RTS_I32 s = InitComponents();
        auto t1 = Clock::now();
        RTS_RESULT e = ExitComponents(0);
        auto t2 = Clock::now();
        if (s != RONDEL_STATE_RUNNING || e != ERR_OK) {
            state.SkipWithError("start or stop failed");
            return;
        }
        // The floor: what the restart and the stop do, without the idle task.
        auto f0 = Clock::now();
        RunRows(CH_INIT_SYSTEM_TASKS, CH_INIT_FINISHED, true);
        RunRows(CH_INIT_FINISHED, CH_INIT_FINISHED, true);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        auto f1 = Clock::now();
        RunRows(CH_EXIT_COMM, CH_EXIT3, false);
        auto f2 = Clock::now();
        std::thread([] {}).join();
        auto f3 = Clock::now();
        start += Us(t0, t1);
        stop += Us(t1, t2);
        workStart += Us(f0, f1);
        workStop += Us(f1, f2);
        thread += Us(f2, f3);
        state.SetIterationTime((Us(t0, t2)) / 1e6);
    }
    const double n = (double)state.iterations();
    state.counters["start_us"] = start / n;
    state.counters["stop_us"] = stop / n;
    state.counters["work_start_us"] = workStart / n;
    state.counters["work_stop_us"] = workStop / n;
    state.counters["start_over_work_cycles"] = (start - workStart) / n / kCycleUs;
    state.counters["stop_over_work_cycles"] = (stop - workStop) / n / kCycleUs;
    state.counters["stop_x_work"] = stop / workStop;
    state.counters["thread_us"] = thread / n;
}
BENCHMARK(BM_StartStopVsWork)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

} // namespace
