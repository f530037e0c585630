// Task-local storage and the current-task lookup sit on hot paths (the TLS
// adaptation calls them for every thread-local access): their cost must not
// grow with the number of tasks in the list.
#include <benchmark/benchmark.h>

#include <vector>

#include "os/SysExcept/SysExceptItf.h"
#include "os/SysTask/SysTaskItf.h"

namespace {

RTS_RESULT Idle(SysTaskRunInfo* p)
{
    SysTaskEnter(p->hTask);
    while (!p->bExit)
        SysTaskWaitSleep(p->hTask, 5);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

PF_CmpHookFunction Hook(PF_CmpEntry entry)
{
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction;
}

struct Up {
    Up()
    {
        Hook(SysExcept__Entry)(CH_INIT_SYSTEM, 0, 0);
        Hook(SysTask__Entry)(CH_INIT_SYSTEM2, 0, 0);
    }
};

void BM_LocalStorageGet(benchmark::State& state)
{
    static Up up;
    std::vector<RTS_HANDLE> tasks;
    for (int i = 0; i < state.range(0); ++i) {
        RTS_HANDLE h = SysTaskCreate("BenchIdle", Idle, nullptr, 128, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        tasks.push_back(h);
    }
    RTS_UI64 key = 0;
    SysTaskCreateThreadLocalStorageKey(&key);
    int value = 0;
    SysTaskSetThreadLocalStorage(key, &value);
    for (auto _ : state)
        benchmark::DoNotOptimize(SysTaskGetThreadLocalStorage(key, nullptr));
    RTS_UI64 k = key;
    SysTaskDeleteThreadLocalStorageKey(&k);
    for (RTS_HANDLE h : tasks)
        SysTaskExit(h, 1000);
}
BENCHMARK(BM_LocalStorageGet)->Arg(0)->Arg(100);

void BM_GetCurrent(benchmark::State& state)
{
    static Up up;
    for (auto _ : state) {
        RTS_HANDLE h;
        benchmark::DoNotOptimize(SysTaskGetCurrent(&h));
    }
}
BENCHMARK(BM_GetCurrent);

} // namespace
