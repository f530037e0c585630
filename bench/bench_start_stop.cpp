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
// BM_StopWithPendingExitHook: the same, with one more component whose
// CH_EXIT_TASKS answers "pending" until its task, told to end by the first
// ask, has ended (the task is made by CH_INIT_TASKS of each start). Its floor
// is the same rows without that component's task. Counters as above, and
//   task_end_us                a bare task told to end and joined, for scale:
//                               what stop should add over the floor
// Run as:
//   taskset -c 2-5 build/rel/bench/bench_start_stop --benchmark_repetitions=15
//   --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "os/SysTask/SysTaskItf.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "bench/BenchRuntime.h"
#include "bench/BenchStats.h"
#include "tests/support/TaskUntilExit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCycleUs = 10000.0; // the idle task's cycle

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// The component whose exit waits for its task; idle unless armed.
std::atomic<bool> g_waiterArmed{false};
std::atomic<RTS_HANDLE> g_waiterTask{nullptr};
std::atomic<int> g_waiterAsks{0};

RTS_HANDLE StartTask()
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysTaskCreate("BenchExitWaiter", rts::test::TaskUntilExit, nullptr, 128, 0, 0, nullptr, &r);
    if (r != ERR_OK)
        return nullptr;
    SysTaskResume(h);
    return h;
}

RTS_RESULT WaiterHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (hook == CH_INIT_TASKS && g_waiterArmed.load()) {
        g_waiterTask = StartTask();
        g_waiterAsks = 0;
    }
    RTS_HANDLE h = g_waiterTask.load();
    if (hook != CH_EXIT_TASKS || h == nullptr)
        return ERR_OK;
    if (++g_waiterAsks == 1) {
        SysTaskSetExit(h);
        return ERR_REQUEST_PENDING;
    }
    if (SysTaskJoin(h, 0) != ERR_OK)
        return ERR_REQUEST_PENDING;
    SysTaskExit(h, 1000);
    g_waiterTask = nullptr;
    return ERR_OK;
}

CmpServices s_waiterServices;
RTS_RESULT BenchExitWaiter_Entry(CmpEntryInfo* pInfo)
{
    return CmpFillEntry(pInfo, &s_waiterServices, 0x7E01, nullptr, CmpImportNone, nullptr, CmpCreateInstanceNone,
                        CmpDeleteInstanceNone, WaiterHook);
}

// The library's table with the waiting component behind it.
const CmpStaticEntry* TableWithWaiter()
{
    static std::vector<CmpStaticEntry> s_rows = [] {
        std::vector<CmpStaticEntry> rows;
        for (const CmpStaticEntry* row = RondelStaticTable(); row->pszName[0] != '\0'; ++row)
            rows.push_back(*row);
        rows.push_back({"BenchExitWaiter", BenchExitWaiter_Entry, 0});
        rows.push_back({"", nullptr, 0});
        return rows;
    }();
    return s_rows.data();
}

// Started fully once for the program; every iteration leaves it stopped by
// ExitComponents(0), as the next restart expects.
bool Runtime()
{
    static bool s_up = [] {
        RondelSetStaticTable(TableWithWaiter());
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

// One start and stop against its floor; with bPending the waiting component
// makes a task at each start and its exit waits for that task's end.
void StartStopVsWork(benchmark::State& state, bool bPending)
{
    if (!Runtime()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    double start = 0, stop = 0, workStart = 0, workStop = 0, thread = 0, taskEnd = 0;
    for (auto _ : state) {
        g_waiterArmed = bPending;
        auto t0 = Clock::now();
        RTS_I32 s = InitComponents();
        auto t1 = Clock::now();
        RTS_RESULT e = ExitComponents(0);
        auto t2 = Clock::now();
        g_waiterArmed = false;
        if (s != RONDEL_STATE_RUNNING || e != ERR_OK || g_waiterTask.load() != nullptr) {
            state.SkipWithError("start or stop failed");
            return;
        }
        // Made here, so it waits in its loop by the time it is told to end.
        RTS_HANDLE hBare = bPending ? StartTask() : nullptr;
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
        if (hBare != nullptr) {
            auto e0 = Clock::now();
            SysTaskExit(hBare, 1000);
            taskEnd += Us(e0, Clock::now());
        }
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
    if (bPending)
        state.counters["task_end_us"] = taskEnd / n;
}

void BM_StartStopVsWork(benchmark::State& state) { StartStopVsWork(state, false); }
void BM_StopWithPendingExitHook(benchmark::State& state) { StartStopVsWork(state, true); }

BENCHMARK(BM_StartStopVsWork)->UseManualTime()->Unit(benchmark::kMicrosecond)->Apply(bench::AddMinMax);
BENCHMARK(BM_StopWithPendingExitHook)->UseManualTime()->Unit(benchmark::kMicrosecond)->Apply(bench::AddMinMax);

} // namespace
