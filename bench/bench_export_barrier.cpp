// The cost of the exception barrier on the path that does not throw: a call
// through a row that points at the function itself, at its barrier, and at
// its lower-case wrapper.
#include <benchmark/benchmark.h>

#include "runtime/CM/CmpEntryKit.h"

namespace {

__attribute__((noinline)) RTS_HANDLE BenchOpen(RTS_UI32 ulKey, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    return reinterpret_cast<RTS_HANDLE>((RTS_UINTPTR)ulKey + 1);
}

} // namespace

RTS_ON_THROW(BenchOpen, Handle)
CMP_LOWERCASE(benchopen, BenchOpen)

namespace {

using OpenFn = RTS_HANDLE (*)(RTS_UI32, RTS_RESULT*);

void CallThrough(benchmark::State& state, OpenFn fn)
{
    OpenFn volatile pf = fn; // a call through a row, as callers make it
    RTS_RESULT r = ERR_OK;
    RTS_UI32 key = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pf(++key, &r));
    }
}

void BM_DirectRow(benchmark::State& state) { CallThrough(state, BenchOpen); }
void BM_BarrierRow(benchmark::State& state) { CallThrough(state, &rts::NoThrowCall<&BenchOpen>::Call); }

void BM_LowerCaseRow(benchmark::State& state)
{
    void (*volatile pf)(void*) = benchopen;
    RTS_RESULT r = ERR_OK;
    struct {
        RTS_UI32 key;
        RTS_RESULT* pResult;
        RTS_HANDLE result;
    } rec{0, &r, nullptr};
    for (auto _ : state) {
        ++rec.key;
        pf(&rec);
        benchmark::DoNotOptimize(rec.result);
    }
}

} // namespace

BENCHMARK(BM_DirectRow);
BENCHMARK(BM_BarrierRow);
BENCHMARK(BM_LowerCaseRow);
