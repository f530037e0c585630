// Heap allocations of a steady communication cycle, counted on the thread
// that runs the cycle: the runtime is started, then this thread ticks the
// cycle by hand (as the idle task does), with extra loggers whose entries are
// dumped cyclically and a callback on the event every cycle posts. The
// "allocs_per_cycle" counter must read 0. The allocation counter interposes
// malloc and its kin in this program only, so it sees C and C++ alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/CM/CMItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "bench/BenchAllocCount.h"
#include "bench/BenchRuntime.h"

namespace {

void OnCycleEvent(EventPostData*) {}

// Starts the runtime once for the program, with two cyclic loggers holding
// entries and a callback on the event of every cycle.
bool Runtime()
{
    static bool s_up = [] {
        if (!bench::StartWithEmptySettings("bench_cycle_alloc"))
            return false;
        for (const char* name : {"bench.a", "bench.b"}) {
            LogOptions o{};
            std::snprintf(o.szName, sizeof(o.szName), "%s", name);
            o.bEnable = 1;
            o.uiType = LT_NORMAL | LT_DUMP_CYCLIC;
            o.uiFilter = 0xFFFFFFFF;
            o.iMaxEntries = 1000;
            RTS_HANDLE h = LogCreate(&o, nullptr);
            for (int i = 0; i < 100; ++i)
                LogAdd(h, 0x13, LOG_INFO, 0, 0, "entry %d", i);
        }
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE ev = EventOpen(EVT_EventCreate + 4, CMPID_CmpEventMgr, &r);
        if (ev != RTS_INVALID_HANDLE && ev != nullptr)
            EventRegisterCallbackFunction(ev, OnCycleEvent, 0);
        std::atexit([] { ExitComponents(1); });
        return true;
    }();
    return s_up;
}

void BM_CommCycleAllocations(benchmark::State& state)
{
    if (!Runtime()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    // Warm-up: first-use allocations (thread-local records, lazily made buffers).
    for (int i = 0; i < 100; ++i)
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    long cycles = 0;
    bench::alloc::ResetThisThread();
    for (auto _ : state) {
        bench::alloc::Begin();
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        bench::alloc::End();
        ++cycles;
    }
    const long allocs = bench::alloc::ThisThreadCount();
    state.counters["allocs_per_cycle"] = (double)allocs / (double)cycles;
    state.counters["allocs"] = (double)allocs;
}
BENCHMARK(BM_CommCycleAllocations)->Iterations(10000);

} // namespace
