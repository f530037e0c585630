// LogAdd into a running logger from 1 and from 8 threads (lock-free ring
// claims), and before start-up into the early ring.
#include <benchmark/benchmark.h>

#include <cstdio>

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

} // namespace
