// LogAdd into a running logger from 1 and from 8 threads (lock-free ring
// claims), and before start-up into the early ring; beside it its floor in the
// same loop: one vsnprintf into the slot of a bare lock-free ring. Batches of
// the two alternate inside each iteration, so machine load falls on both, and
// the "x_floor" counter gives the ratio (1, 4, 8 and 16 writers; target at
// most 2 with 4); repetitions give median, min and max:
//   taskset -c 5,6 build/rel/bench/bench_log_add --benchmark_filter=VsFloor
//   --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "bench/BenchStats.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace {

RTS_HANDLE Logger()
{
    static RTS_HANDLE s_h = [] {
        CmpEntryInfo pools{};
        CmpMemPool__Entry(&pools);
        pools.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpEntryInfo info{};
        CmpLog__Entry(&info);
        info.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
        info.pfHookFunction(CH_INIT_SYSTEM2, 0, 0);
        LogOptions o{};
        std::snprintf(o.szName, sizeof(o.szName), "bench");
        o.bEnable = 1;
        o.uiType = LT_NORMAL | LT_TIMESTAMP_RTC_HIGH_RES;
        o.uiFilter = 0xFFFFFFFF;
        o.iMaxEntries = 10000;
        return LogCreate(&o, nullptr);
    }();
    return s_h;
}

void BM_LogAdd(benchmark::State& state)
{
    RTS_HANDLE h = Logger();
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(LogAdd(h, 0x13, LOG_INFO, 0, 0, "entry %d of thread %d", ++i, state.thread_index()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogAddFiltered(benchmark::State& state)
{
    RTS_HANDLE h = Logger();
    LogSetFilter(h, LOG_ERROR);
    for (auto _ : state)
        benchmark::DoNotOptimize(LogAdd(h, 0x13, LOG_DEBUG, 0, 0, "dropped %d", 1));
    LogSetFilter(h, 0xFFFFFFFF);
}
BENCHMARK(BM_LogAddFiltered);

// The floor: claim a slot with one atomic add, format into it once.
struct BareSlot {
    char text[LOG_MAX_INFO_LEN];
};
BareSlot g_bare[10000];
std::atomic<unsigned> g_bareIndex{0};

__attribute__((format(printf, 1, 2))) int BareAdd(const char* pszFormat, ...)
{
    unsigned i = g_bareIndex.fetch_add(1, std::memory_order_relaxed) % 10000;
    va_list a;
    va_start(a, pszFormat);
    int n = std::vsnprintf(g_bare[i].text, sizeof(g_bare[i].text), pszFormat, a);
    va_end(a);
    return n;
}

using Clock = std::chrono::steady_clock;

void BM_LogAddVsFloor(benchmark::State& state)
{
    constexpr int kBatch = 64;
    RTS_HANDLE h = Logger();
    int i = 0;
    double log = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k)
            benchmark::DoNotOptimize(LogAdd(h, 0x13, LOG_INFO, 0, 0, "entry %d of thread %d", ++i, state.thread_index()));
        auto t1 = Clock::now();
        for (int k = 0; k < kBatch; ++k)
            benchmark::DoNotOptimize(BareAdd("entry %d of thread %d", ++i, state.thread_index()));
        auto t2 = Clock::now();
        log += std::chrono::duration<double>(t1 - t0).count();
        floor += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["x_floor"] = benchmark::Counter(log / floor, benchmark::Counter::kAvgThreads);
    state.counters["ns_logadd"] =
        benchmark::Counter(log * 1e9 / ((double)state.iterations() * kBatch), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogAddVsFloor)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime()
    ->Apply(bench::AddMinMax);

} // namespace
