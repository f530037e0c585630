// A synchronous read of a list of 100 INTs (intVars=100) through the handler
// (SyncReadVarlistFromPlc: the online-access lock with its state check, the
// transport's read, the error handling) beside the same read through the
// transport alone (ReadVarList on the handler's own transport and list),
// against the simulated controller running in process over the direct
// transport. Both rows share one connection and one list, so both go through
// the same peer and the difference is the handler's share. The keep-alive
// task is off: nothing else uses the connection while the transport row
// calls it without the lock.
//
// BM_RondelSyncRead100 and BM_TransportRead100 are the two rows; run with
// --benchmark_enable_random_interleaving=true so their repetitions
// interleave. BM_RondelSyncVsTransport alternates the two reads in batches
// inside one loop (in either order by turns), so load falls on both alike,
// and reports their ratio as "x_transport" (target at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchPin.h"
#include "SimController.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/SyncVarList.h"

namespace {

constexpr RTS_UI32 kVars = 100;

// One handler connected to the controller with the list defined, for every
// row of the run.
struct Stack {
    simctl::SimController sim{Config()};
    CRondelCallback callback;
    std::unique_ptr<CRondel> rondel;
    SyncVarList* list = nullptr;
    bool ok = false;

    static simctl::Config Config()
    {
        simctl::Config c;
        c.intVars = kVars;
        return c;
    }
    Stack()
    {
        if (!sim.Start())
            return;
        rondel = std::make_unique<CRondel>();
        const std::string ini = "[Server]\nPLC0=Sim\n[PLC:Sim]\ninterfacetype=KESP3\nactive=1\ntimeout=5000\n"
                                "tries=1\nwaittime=10\nreconnecttime=1\nparameters=3\n"
                                "parameter0=IpAddress\nvalue0=127.0.0.1\nparameter1=Port\nvalue1=" +
                                std::to_string(sim.Port()) + "\nparameter2=DriverMask\nvalue2=2\n";
        if (rondel->SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()) != RESULT_OK ||
            rondel->Connect(20000, &callback, 1) != RESULT_OK || rondel->DisableKeepAlive() != RESULT_OK)
            return;
        std::vector<std::string> names;
        std::vector<const char*> ptrs;
        for (RTS_UI32 i = 0; i < kVars; ++i)
            names.push_back("Application.GVL.i" + std::to_string(i));
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        RTS_I32 r = -1;
        list = rondel->SyncDefineVarlist(ptrs.data(), kVars, 0, &r);
        ok = list != nullptr && r == RESULT_OK && ThroughHandler() && ThroughTransport();
    }
    ~Stack()
    {
        if (list != nullptr)
            rondel->SyncDeleteVarlist(list);
        if (rondel)
            rondel->Disconnect();
        rondel.reset();
    }
    bool ThroughHandler()
    {
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        return rondel->SyncReadVarlistFromPlc(list, &values, &n) == RESULT_OK && n == kVars;
    }
    bool ThroughTransport()
    {
        RTS_UI8** values = nullptr;
        RTS_UI32 n = 0;
        return rondel->GetPlcCom()->ReadVarList(list->m_hVarList, &values, &n) == 0 && n == kVars;
    }
};

// Made by the first row and kept for the run (the reads of both rows share
// it); main ends it before the process's own teardown.
std::unique_ptr<Stack> g_stack;

Stack& TheStack()
{
    bench::PinOnce();
    if (!g_stack)
        g_stack = std::make_unique<Stack>();
    return *g_stack;
}

template <bool kHandler>
void Read100(benchmark::State& state)
{
    Stack& s = TheStack();
    if (!s.ok) {
        state.SkipWithError("the handler did not come up");
        return;
    }
    for (auto _ : state) {
        if (!(kHandler ? s.ThroughHandler() : s.ThroughTransport())) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RondelSyncRead100(benchmark::State& state) { Read100<true>(state); }
void BM_TransportRead100(benchmark::State& state) { Read100<false>(state); }
BENCHMARK(BM_RondelSyncRead100)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_TransportRead100)->UseRealTime()->Repetitions(5);

// Batches of each read in turn; the time is that of the pair.
void BM_RondelSyncVsTransport(benchmark::State& state)
{
    constexpr int kBatch = 20;
    using Clock = std::chrono::steady_clock;
    Stack& s = TheStack();
    if (!s.ok) {
        state.SkipWithError("the handler did not come up");
        return;
    }
    Clock::duration handler{}, transport{};
    auto batch = [&](bool bHandler, Clock::duration& sum) {
        const auto t0 = Clock::now();
        bool ok = true;
        for (int i = 0; i < kBatch; ++i)
            ok = (bHandler ? s.ThroughHandler() : s.ThroughTransport()) && ok;
        sum += Clock::now() - t0;
        return ok;
    };
    bool handlerFirst = true; // the order changes each time, so neither batch always runs warm
    for (auto _ : state) {
        const bool ok = handlerFirst ? batch(true, handler) && batch(false, transport)
                                     : batch(false, transport) && batch(true, handler);
        handlerFirst = !handlerFirst;
        if (!ok) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    const double n = (double)state.iterations() * kBatch;
    if (n > 0 && transport.count() > 0) {
        state.counters["handler_us"] = std::chrono::duration<double, std::micro>(handler).count() / n;
        state.counters["transport_us"] = std::chrono::duration<double, std::micro>(transport).count() / n;
        state.counters["x_transport"] = (double)handler.count() / (double)transport.count();
    }
}
BENCHMARK(BM_RondelSyncVsTransport)->UseRealTime()->Repetitions(5);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_stack.reset();
    return 0;
}
