// One raw service through the handler, asynchronous beside synchronous, in
// the same run: a device-identification request to the simulated controller
// running in process over the loopback direct road (the TCP block driver
// alone). Each iteration sends it once through SyncSendService, the caller
// waiting for the reply, and once through AsyncSendService, timed until its
// callback has run on the manager task (the reply is fetched after the
// clock stops). The asynchronous road adds two hand-offs (caller to manager
// task, manager task to the callback's waiter) to the same exchange.
// "x_sync" is the ratio of the two; target at most 1.5.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "BenchPin.h"
#include "BenchStats.h"
#include "SimController.h"
#include "handler/CRondel/CRondel.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "tests/support/DeviceDescBuilder.h"

namespace {

// Stops the handler's tasks before its own part goes.
class Handler : public CRondel {
public:
    ~Handler() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
};

class Arrived : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel*, RondelCallbackEvent*) override
    {
        done.store(1, std::memory_order_release);
        done.notify_one();
        return 1;
    }
    std::atomic<int> done{0};
};

// Group 1, service 1 in the handler's session, no content.
std::vector<RTS_UI8> Request(RTS_UI32 session)
{
    return {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, (RTS_UI8)session, (RTS_UI8)(session >> 8),
            (RTS_UI8)(session >> 16), (RTS_UI8)(session >> 24), 0, 0, 0, 0, 0, 0, 0, 0};
}

void BM_RondelRawServiceAsyncBesideSync(benchmark::State& state)
{
    bench::PinOnce();
    simctl::SimController sim;
    if (!sim.Start()) {
        state.SkipWithError("the simulated controller did not start");
        return;
    }
    Handler rondel;
    PlcConfig c;
    PlcConfigInit(&c);
    c.ulId = 1;
    c.pszName = PlcStrDup("Bench");
    c.it = IT_KESP3;
    c.bActive = 1;
    c.ulTimeout = 5000;
    c.ulNumTries = 1;
    rts::test::DeviceDescBuilder device;
    device.Str("IpAddress", "127.0.0.1").Num("Port", sim.Port()).Num("DriverMask", 2).Num("SendKeepAlive", 0);
    const RTS_I32 configured = rondel.SetConfig(&c, device.get());
    PlcConfigFree(&c);
    if (configured != RESULT_OK || rondel.Connect(0xFFFFFFFFu, nullptr, 0) != RESULT_OK) {
        state.SkipWithError("the handler did not connect");
        return;
    }
    const std::vector<RTS_UI8> request = Request(rondel.GetSessionId());
    std::vector<RTS_UI8> buffer(1 << 16);
    Arrived arrived;
    using Clock = std::chrono::steady_clock;
    double sync = 0, async = 0;
    for (auto _ : state) {
        RTS_UI8* reply = nullptr;
        RTS_UI32 size = 0;
        const auto t0 = Clock::now();
        const RTS_I32 rs = rondel.SyncSendService(request.data(), (RTS_UI32)request.size(), &reply, &size);
        const auto t1 = Clock::now();
        PlcMemFree(reply);

        arrived.done.store(0);
        RTS_I32 id = 0;
        const auto t2 = Clock::now();
        const RTS_I32 ra = rondel.AsyncSendService(&id, request.data(), (RTS_UI32)request.size(), &arrived);
        while (ra == RESULT_OK && arrived.done.load(std::memory_order_acquire) == 0)
            arrived.done.wait(0);
        const auto t3 = Clock::now();
        RTS_UI8* p = buffer.data();
        RTS_UI32 capacity = (RTS_UI32)buffer.size();
        RTS_I32 service = -1;
        const RTS_I32 rf = rondel.AsyncGetServiceReply(&id, &p, &capacity, &service);
        if (rs != RESULT_OK || ra != RESULT_OK || rf != RESULT_OK || service != RESULT_OK) {
            state.SkipWithError("an exchange failed");
            break;
        }
        sync += std::chrono::duration<double>(t1 - t0).count();
        async += std::chrono::duration<double>(t3 - t2).count();
    }
    rondel.Disconnect(); // before the callback goes
    const double n = (double)state.iterations();
    state.counters["sync_us"] = sync * 1e6 / n;
    state.counters["async_us"] = async * 1e6 / n;
    state.counters["x_sync"] = sync > 0 ? async / sync : 0;
}
BENCHMARK(BM_RondelRawServiceAsyncBesideSync)->Repetitions(5)->Apply(bench::AddMinMax)->UseRealTime();

} // namespace
