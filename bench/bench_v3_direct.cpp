// Reads per second of a variable list of 100 INTs through the direct
// transport: the runtime with the TCP block driver loaded by the transport,
// the simulated controller in process (intVars=100), the list defined once,
// then read back to back with SendVarList as a cyclic list's update task
// does, the caller waiting for each reply. Beside it in the same run:
// - the same read request sent from the reply callback on the driver's
//   task (a raw channel of its own to the same controller, the request bytes
//   those of the transport's first read), so no host thread wakes between reads;
// - the floor: a plain TCP ping-pong on the same loopback with the request
//   size and the reply size of the first read (service messages; the channel,
//   router and frame headers come on top on the road).
// Every row pins the process alike (PinOnce) and, once its threads run, each
// role to CPUs of its own (PinRoles: the caller, the peer, the runtime's
// tasks); run with
// --benchmark_enable_random_interleaving=true so the repetitions interleave.
//
// allocs_reader and allocs_task: heap allocations per steady read on the
// reading thread and on the TCP block driver's task "BlkDrvTcp" (the
// simulated controller's threads do not count); taken_here: the share of
// replies the waiting caller took on its own thread; sw_* and cpu_*_us:
// context switches and on-CPU time per read of the reading thread (host),
// the controller's or the echo's thread (peer), the driver's task and all
// threads. Every row reports every counter (0 where a row has no such
// thread or reply), as the CSV output wants the same columns in each row.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchAllocCount.h"
#include "BenchPin.h"
#include "BenchTcpPingPong.h"
#include "BenchThreadCounts.h"
#include "SimController.h"
#include "plccom/CPLCComKESP3/CPLCComKESP3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "tests/support/DeviceDescBuilder.h"
#include "tests/support/RoadClient.h"

namespace {

constexpr RTS_UI32 kVars = 100;

// The transport, keeping the bytes of its first exchange after the list's definition.
class Recording : public CPLCComKESP3 {
public:
    using CPLCComKESP3::CPLCComKESP3;
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        const RTS_I32 r = CPLCComKESP3::SendService3(pRequest, pReply, bCopy);
        if (record && r == 0 && firstRequest.empty()) {
            firstRequest.assign(pRequest->pData, pRequest->pData + pRequest->ulCount);
            firstReplySize = pReply->ulCount;
        }
        return r;
    }
    bool record = false;
    std::vector<RTS_UI8> firstRequest;
    RTS_UI32 firstReplySize = 0;
};

// The counters of one row, all of them in every row.
struct RowCounts {
    bench::Switches w0;
    // The thread counts read /proc, which allocates: outside the counted span.
    RowCounts() : w0(bench::Switches::Now())
    {
        bench::alloc::WatchThread("BlkDrvTcp");
        bench::alloc::ResetThisThread();
        bench::alloc::Begin();
    }
    void Report(benchmark::State& state, size_t request, size_t reply, double takenHere)
    {
        bench::alloc::End();
        const bench::Switches w1 = bench::Switches::Now();
        const double n = (double)state.iterations();
        if (n > 0) {
            w1.Report(w0, state, true);
            state.counters["allocs_reader"] = (double)bench::alloc::ThisThreadCount() / n;
            state.counters["allocs_task"] = (double)bench::alloc::Watched() / n;
            state.counters["taken_here"] = takenHere / n;
            state.counters["request_bytes"] = (double)request;
            state.counters["reply_bytes"] = (double)reply;
        }
        bench::alloc::Unwatch();
        state.SetItemsProcessed(state.iterations());
    }
};

// The road up to a defined list; ok when every step worked.
struct Road {
    simctl::SimController sim{Config()};
    rts::test::RoadRuntime runtime;
    std::unique_ptr<Recording> t;
    PLCCOM_VARLIST list = nullptr;
    bool ok = false;

    static simctl::Config Config()
    {
        simctl::Config c;
        c.intVars = kVars;
        return c;
    }
    Road()
    {
        if (!sim.Start() || runtime.Start("") != 0)
            return;
        PlcConfig cfg;
        PlcConfigInit(&cfg);
        cfg.ulTimeout = 5000;
        cfg.ulNumTries = 1;
        rts::test::DeviceDescBuilder device;
        device.Str("IpAddress", "127.0.0.1").Num("Port", sim.Port()).Num("DriverMask", KESP3_DRIVER_TCP);
        t = std::make_unique<Recording>(&cfg, device.get(), nullptr, nullptr, nullptr, nullptr, RTS_INVALID_HANDLE);
        PlcConfigFree(&cfg);
        if (t->Open() != 0 || t->CreateSession("bench", nullptr, nullptr, 0) != 0 || t->Login() != 0 ||
            t->LoadSymbols() != 0)
            return;
        std::vector<std::string> names;
        std::vector<const char*> ptrs;
        for (RTS_UI32 i = 0; i < kVars; ++i)
            names.push_back("Application.GVL.i" + std::to_string(i));
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        RTS_I32 r = -1;
        list = t->DefineVarList(ptrs.data(), kVars, 0, 0, &r);
        t->record = true;
        ok = list != nullptr && Read() && !t->firstRequest.empty();
    }
    ~Road()
    {
        if (t && list != nullptr)
            t->DeleteVarList(list, 0);
        if (t)
            t->Close();
        t.reset();
        runtime.Stop();
    }
    bool Read() { return t->SendVarList(list, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr) == 0; }
};

// The read with the caller waiting for each reply, and its allocations.
void BM_V3DirectRead100(benchmark::State& state)
{
    bench::PinOnce();
    Road road;
    if (!road.ok) {
        state.SkipWithError("the road did not come up");
        return;
    }
    for (int i = 0; i < 100; ++i)
        road.Read();
    const RTS_UI32 here0 = road.t->RepliesTakenHere();
    bench::PinRoles();
    RowCounts counts;
    for (auto _ : state) {
        if (!road.Read()) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    bench::UnpinRoles();
    counts.Report(state, road.t->firstRequest.size(), road.t->firstReplySize,
                  (double)(road.t->RepliesTakenHere() - here0));
}
BENCHMARK(BM_V3DirectRead100)->UseRealTime()->Repetitions(5);

// The same read request, each after the first of a batch sent from the reply
// callback on the driver's task.
void BM_V3DirectRead100FromCallback(benchmark::State& state)
{
    constexpr RTS_UI32 kBatch = 100;
    bench::PinOnce();
    Road road;
    rts::test::RoadClient client;
    rts::test::RoadNode node;
    if (!road.ok || !client.Identify(BLKDRV_TYPE_TCP, 48, rts::test::TcpLoopback(road.sim.Port()), 5000, &node) ||
        client.Open(node.address, 512000) != ERR_OK) {
        state.SkipWithError("the road did not come up");
        return;
    }
    const std::vector<RTS_UI8> request = road.t->firstRequest;
    bench::PinRoles();
    RowCounts counts;
    while (state.KeepRunningBatch(kBatch)) {
        if (!client.Chain(request, kBatch, 20000, road.t->firstReplySize)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    bench::UnpinRoles();
    counts.Report(state, request.size(), road.t->firstReplySize, 0);
    client.Close();
}
BENCHMARK(BM_V3DirectRead100FromCallback)->UseRealTime()->Repetitions(5);

// The sizes of the first 100-INT read, measured once on a road of their own.
const std::pair<size_t, size_t>& ReadSizes()
{
    static const std::pair<size_t, size_t> sizes = [] {
        Road road;
        return road.ok ? std::make_pair(road.t->firstRequest.size(), (size_t)road.t->firstReplySize)
                       : std::make_pair(size_t(0), size_t(0));
    }();
    return sizes;
}

// The floor: a plain TCP ping-pong with the read's request and reply sizes.
void BM_V3DirectTcpPingPong(benchmark::State& state)
{
    bench::PinOnce();
    const auto [request, reply] = ReadSizes();
    if (request == 0) {
        state.SkipWithError("the road did not come up");
        return;
    }
    bench::TcpPingPongPair pair(request, reply);
    if (!pair.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    bench::PinRoles();
    RowCounts counts;
    for (auto _ : state) {
        if (!pair.RoundTrip()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    bench::UnpinRoles();
    counts.Report(state, request, reply, 0);
}
BENCHMARK(BM_V3DirectTcpPingPong)->UseRealTime()->Repetitions(5);

} // namespace
