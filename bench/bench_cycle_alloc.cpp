// Heap allocations of a steady communication cycle, counted on the thread
// that runs the cycle: the runtime is started, then this thread ticks the
// cycle by hand (as the idle task does), with extra loggers whose entries are
// dumped cyclically and a callback on the event every cycle posts. The
// "allocs_per_cycle" counter must read 0. malloc and its kin are interposed
// in this program only, so the count sees C and C++ allocations alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/CM/CMItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "bench/BenchRuntime.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
thread_local bool t_counting = false;
thread_local long t_allocs = 0;
inline void Count()
{
    if (t_counting)
        ++t_allocs;
}
} // namespace

extern "C" {
void* malloc(size_t n)
{
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    Count();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    Count();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n)
{
    Count();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n)
{
    Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** pp, size_t a, size_t n)
{
    Count();
    *pp = __libc_memalign(a, n);
    return *pp != nullptr ? 0 : 12;
}
}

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
    t_allocs = 0;
    for (auto _ : state) {
        t_counting = true;
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        t_counting = false;
        ++cycles;
    }
    state.counters["allocs_per_cycle"] = (double)t_allocs / (double)cycles;
    state.counters["allocs"] = (double)t_allocs;
}
BENCHMARK(BM_CommCycleAllocations)->Iterations(10000);

} // namespace
