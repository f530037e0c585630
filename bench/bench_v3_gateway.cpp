// Reads per second of a variable list of 100 INTs through the gateway
// transport: the runtime with the gateway client and its TCP comm driver
// (loaded by the transport), the SimGateway program in a process of its own
// with the simulated controller's services behind it, the list defined once,
// then read back to back with SendVarList, the caller waiting for each reply.
// Beside it in the same run, the floor: a plain TCP ping-pong on the same
// loopback with the request size and the reply size of the first read. The
// same read through the direct transport is bench_v3_direct's first row.
// The read row runs two ways (its argument): the caller receiving each reply
// on its own thread (1), and the caller left to the request's event while the
// comm driver's task takes the reply and hands it over (0).
// Per read, context switches and on-CPU time of the caller, the comm driver's
// task, the gateway program and all of them. Every row pins the process alike; run with
// --benchmark_enable_random_interleaving=true so the repetitions interleave.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchPin.h"
#include "BenchProcSwitches.h"
#include "BenchStats.h"
#include "BenchTcpPingPong.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "tests/support/DeviceDescBuilder.h"
#include "tests/support/RoadClient.h"
#include "tests/support/ToolProcess.h"

namespace {

constexpr RTS_UI32 kVars = 100;

// A transport that keeps the sizes of its first exchange after the list's definition.
template <class Transport>
class Recording : public Transport {
public:
    using Transport::Transport;
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        const RTS_I32 r = Transport::SendService3(pRequest, pReply, bCopy);
        if (record && r == 0 && requestSize == 0) {
            requestSize = pRequest->ulCount;
            replySize = pReply->ulCount;
        }
        return r;
    }
    bool record = false;
    size_t requestSize = 0;
    size_t replySize = 0;
};

// The session road up to a defined list of kVars INTs; ok when every step worked.
template <class Transport>
struct ListRoad {
    std::unique_ptr<Recording<Transport>> t;
    PLCCOM_VARLIST list = nullptr;
    bool ok = false;

    bool Define()
    {
        if (t->Open() != 0 || t->CreateSession("bench", nullptr, nullptr, 0) != 0 || t->Login() != 0 ||
            t->LoadSymbols() != 0)
            return false;
        std::vector<std::string> names;
        std::vector<const char*> ptrs;
        for (RTS_UI32 i = 0; i < kVars; ++i)
            names.push_back("Application.GVL.i" + std::to_string(i));
        for (const std::string& n : names)
            ptrs.push_back(n.c_str());
        RTS_I32 r = -1;
        list = t->DefineVarList(ptrs.data(), kVars, 0, 0, &r);
        t->record = true;
        return list != nullptr && Read() && t->requestSize != 0;
    }
    void Finish()
    {
        if (t && list != nullptr)
            t->DeleteVarList(list, 0);
        if (t)
            t->Close();
        t.reset();
    }
    bool Read() { return t->SendVarList(list, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr) == 0; }
};

struct GatewayRoad : ListRoad<CPLCComGateway3> {
    rts::test::RoadRuntime runtime;
    std::unique_ptr<rts::test::ToolProcess> sim;

    GatewayRoad()
    {
        sim = std::make_unique<rts::test::ToolProcess>(
            SIMGATEWAY_PATH, std::vector<std::string>{"--port", "0", "--controller", "--int-vars", "100"});
        const uint16_t port = sim->Port();
        if (port == 0 || runtime.Start("") != 0)
            return;
        PlcConfig cfg;
        PlcConfigInit(&cfg);
        cfg.ulTimeout = 5000;
        cfg.ulNumTries = 1;
        auto* g = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
        GatewayConnInit(g);
        g->pszAddress = PlcStrDup("127.0.0.1");
        g->ulPort = port;
        cfg.gwc = g;
        rts::test::DeviceDescBuilder device;
        device.Str("IpAddress", "127.0.0.1").Num("Port", 11740);
        t = std::make_unique<Recording<CPLCComGateway3>>(&cfg, device.get(), nullptr, nullptr, nullptr, nullptr,
                                                         RTS_INVALID_HANDLE);
        PlcConfigFree(&cfg);
        ok = t->GetPlcComStatus() == PLCCOMSTATUS_OK && Define();
    }
    ~GatewayRoad()
    {
        Finish();
        runtime.Stop();
    }
};

template <class Road>
void ReadLoop(benchmark::State& state)
{
    bench::PinOnce();
    Road road;
    if (!road.ok) {
        state.SkipWithError("the road did not come up");
        return;
    }
    rts::gw::SetCallerReceives(state.range(0) != 0);
    for (int i = 0; i < 100; ++i)
        road.Read();
    const bench::PerRoundTrip counts(road.sim->Pid());
    for (auto _ : state) {
        if (!road.Read()) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    counts.Report(state, true);
    rts::gw::SetCallerReceives(true);
    state.counters["request_bytes"] = (double)road.t->requestSize;
    state.counters["reply_bytes"] = (double)road.t->replySize;
    state.SetItemsProcessed(state.iterations());
}

void BM_V3GatewayRead100(benchmark::State& state) { ReadLoop<GatewayRoad>(state); }
BENCHMARK(BM_V3GatewayRead100)->Arg(1)->Arg(0)->UseRealTime()->Repetitions(5)->Apply(bench::AddMinMax);

// The sizes of the first 100-INT read through the gateway, measured once.
const std::pair<size_t, size_t>& ReadSizes()
{
    static const std::pair<size_t, size_t> sizes = [] {
        GatewayRoad road;
        return road.ok ? std::make_pair(road.t->requestSize, road.t->replySize) : std::make_pair(size_t(0), size_t(0));
    }();
    return sizes;
}

// The floor: a plain TCP ping-pong with the read's request and reply sizes.
void BM_V3GatewayTcpPingPong(benchmark::State& state)
{
    bench::PinOnce();
    const auto [request, reply] = ReadSizes();
    bench::RunTcpPingPongFloor(state, request, reply);
}
BENCHMARK(BM_V3GatewayTcpPingPong)->UseRealTime()->Repetitions(5)->Apply(bench::AddMinMax);

} // namespace
