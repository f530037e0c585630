// One request and its reply through the whole direct road (channel client,
// channel manager, router, TCP block driver on its task, loopback, the
// simulated controller echoing, and back up on the driver's task) beside a
// plain TCP ping-pong of the same bytes on 127.0.0.1, in the same run. The
// process is pinned to the same CPUs for both, so the ratio compares like
// with like. The road runs twice: a host thread waiting for each reply, and
// an asynchronous caller whose next request leaves from the reply callback
// on the driver's task. The waiting caller runs both ways, blocked until the
// driver's task hands it the reply, and receiving for the driver on its own
// thread while it waits (the "Here" row). It sweeps message sizes from 16 to
// 4096 bytes (finely around the step from one channel block to two), so the
// curve shows what each further block costs.
//
// The bulk row echoes 512,000 bytes at a fixed window (the default 2 and the
// largest, 15), with the caller blocked or receiving on its own thread, and
// sets its rate beside the channel's own bound: the window
// times the data of one block per round trip of one block, that round trip
// measured in the same run as a one-block exchange with the caller waiting.
//
// Run with --benchmark_enable_random_interleaving=true so the repetitions of
// all rows interleave.
//
// Beside the times, counts that do not depend on the machine's load, per
// exchange: context switches and on-CPU time of the host thread, of the peer
// (controller or echo thread), of the driver's task and of all threads
// together, and for the road the frames the controller took in and sent out.
// sw_host_inv counts the host's involuntary switches alone: a caller that
// still runs after its write is put off its CPU by the peer it just woke.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "BenchPin.h"
#include "BenchTcpPingPong.h"
#include "BenchThreadCounts.h"
#include "SimController.h"
#include "tests/support/RoadClient.h"

namespace {

struct Stack {
    simctl::SimController sim;
    rts::test::RoadRuntime runtime;
    rts::test::RoadClient client;
    bool ok = false;

    static simctl::Config Echo()
    {
        simctl::Config c;
        c.echo = true;
        return c;
    }
    static simctl::Config Echo(RTS_UI16 window)
    {
        simctl::Config c = Echo();
        if (window != 0)
            c.window = window;
        return c;
    }
    // window 0: the channel's default (adapting) window; else both ends use
    // that fixed window.
    explicit Stack(RTS_UI32 ulBuffer = 64 * 1024, RTS_UI16 window = 0) : sim(Echo(window))
    {
        std::string err;
        std::string ini = "[ComponentManager]\nComponent.0=CmpBlkDrvTcp\n";
        if (window != 0)
            ini += "[CmpChannelMgr]\nWindowSize=" + std::to_string(window) + "\n";
        if (!sim.Start(&err) || runtime.Start(ini) != 0)
            return;
        rts::test::RoadNode node;
        if (!client.Identify(BLKDRV_TYPE_TCP, 48, rts::test::TcpLoopback(sim.Port()), 5000, &node))
            return;
        ok = client.Open(node.address, ulBuffer, &granted) == ERR_OK;
    }
    RTS_UI32 granted = 0;
};

// Frames the controller took in and sent out, per exchange.
void ReportFrames(const simctl::Stats& before, const simctl::Stats& after, benchmark::State& state)
{
    const double n = (double)state.iterations();
    if (n == 0)
        return;
    state.counters["frames_in"] = (after.framesIn - before.framesIn) / n;
    state.counters["frames_out"] = (after.framesOut - before.framesOut) / n;
}

// Brings the road up, runs the exchanges and reports the counts beside the time.
template <class Exchanges>
void OnTheRoad(benchmark::State& state, Exchanges exchanges)
{
    bench::PinOnce();
    auto stack = std::make_unique<Stack>();
    if (!stack->ok) {
        state.SkipWithError("the road did not come up");
        return;
    }
    const std::vector<RTS_UI8> msg((size_t)state.range(0), 0x5A);
    const simctl::Stats f0 = stack->sim.GetStats();
    const bench::Switches w0 = bench::Switches::Now();
    exchanges(stack->client, msg);
    bench::Switches::Now().Report(w0, state, true);
    ReportFrames(f0, stack->sim.GetStats(), state);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0) * 2);
    stack->client.Close();
}

// A host thread that waits for each reply; with receiveHere it receives for
// the driver on its own thread while it waits, so the reply wakes it rather
// than the driver's task.
void WaitForEachReply(benchmark::State& state, bool receiveHere)
{
    OnTheRoad(state, [&](rts::test::RoadClient& client, const std::vector<RTS_UI8>& msg) {
        client.SetReceiveHere(receiveHere);
        std::vector<RTS_UI8> reply;
        for (auto _ : state) {
            if (!client.Exchange(msg, &reply) || reply.size() != msg.size()) {
                state.SkipWithError("no reply");
                break;
            }
        }
    });
}
void BM_ChannelRequestReply(benchmark::State& state) { WaitForEachReply(state, false); }
// 16 to 4096 bytes; 440 to 520 in steps of 20 crosses from one block to two.
void RoadSizes(benchmark::internal::Benchmark* b)
{
    for (int n : {16, 20, 64, 128, 256, 400, 440, 460, 480, 500, 520, 768, 1024, 1536, 2048, 3072, 4096})
        b->Arg(n);
}
BENCHMARK(BM_ChannelRequestReply)->Apply(RoadSizes)->UseRealTime()->Repetitions(5);
void BM_ChannelRequestReplyHere(benchmark::State& state) { WaitForEachReply(state, true); }
BENCHMARK(BM_ChannelRequestReplyHere)->Apply(RoadSizes)->UseRealTime()->Repetitions(5);

// The asynchronous caller: each request after the first of a batch is sent
// from the reply callback on the driver's task, so no host thread wakes
// between exchanges.
void BM_ChannelRequestReplyFromCallback(benchmark::State& state)
{
    constexpr RTS_UI32 kBatch = 100;
    OnTheRoad(state, [&](rts::test::RoadClient& client, const std::vector<RTS_UI8>& msg) {
        while (state.KeepRunningBatch(kBatch)) {
            if (!client.Chain(msg, kBatch)) {
                state.SkipWithError("no reply");
                break;
            }
        }
    });
}
BENCHMARK(BM_ChannelRequestReplyFromCallback)->Arg(20)->Arg(400)->Arg(512)->Arg(4096)->UseRealTime()->Repetitions(5);

// 512,000 bytes echoed at a fixed window (the argument) on both ends, beside
// the bound of that window: rate_bound = window x block data / one-block
// round trip, the round trip timed on the same road just before (a message of
// exactly one block's data, the caller waiting). bound_ratio is the echo's
// rate (both directions, they follow each other) over that bound. Wake-ups
// per round trip: all context switches of the echo over its window round
// trips (blocks each way / window, both ways).
void BM_ChannelBulkEcho(benchmark::State& state)
{
    bench::PinOnce();
    constexpr RTS_UI32 kBulk = 512000;
    const auto window = (RTS_UI16)state.range(0);
    auto stack = std::make_unique<Stack>(kBulk, window);
    if (!stack->ok || stack->granted < kBulk) {
        state.SkipWithError("the road did not come up");
        return;
    }
    // Block data of this channel: the block size less the data header of a
    // versioned channel (8 + 8) and, in the first block only, 8 more.
    RTS_UI32 blockSize = 0;
    NetClientForEachChannel(
        [](void* pBuf, RTS_UINTPTR u) -> RTS_RESULT {
            *reinterpret_cast<RTS_UI32*>(u) = static_cast<ChannelState*>(pBuf)->usMaxBlockSize;
            return ERR_OK;
        },
        (RTS_UINTPTR)&blockSize);
    const RTS_UI32 d = blockSize - 16;
    // The second argument: the caller receives for the driver while it waits.
    stack->client.SetReceiveHere(state.range(1) != 0);
    std::vector<RTS_UI8> one(d - 8, 0x33), reply;
    for (int i = 0; i < 50; ++i)
        stack->client.Exchange(one, &reply);
    std::vector<double> rtts;
    for (int i = 0; i < 201; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!stack->client.Exchange(one, &reply)) {
            state.SkipWithError("no reply");
            return;
        }
        rtts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(rtts.begin(), rtts.begin() + 100, rtts.end());
    const double rtt = rtts[100];
    const std::vector<RTS_UI8> msg(kBulk, 0x5A);
    const bench::Switches w0 = bench::Switches::Now();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!stack->client.Exchange(msg, &reply) || reply.size() != msg.size()) {
            state.SkipWithError("no reply");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const bench::Switches w1 = bench::Switches::Now();
    const double n = (double)state.iterations();
    if (n > 0 && seconds > 0) {
        const double bound = window * d / rtt;
        const double rate = 2.0 * kBulk * n / seconds;
        const double roundTrips = 2.0 * ((kBulk + d - 1) / d) / window;
        state.counters["rtt1_us"] = rtt * 1e6;
        state.counters["rate_MBps"] = rate / 1e6;
        state.counters["bound_MBps"] = bound / 1e6;
        state.counters["bound_ratio"] = rate / bound;
        state.counters["sw_per_rt"] = (w1.all - w0.all) / n / roundTrips;
        state.counters["sw_all"] = (w1.all - w0.all) / n;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kBulk * 2);
    stack->client.Close();
}
BENCHMARK(BM_ChannelBulkEcho)
    ->ArgsProduct({{2, 15}, {0, 1}})
    ->ArgNames({"window", "here"})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5);

// Plain TCP on the same loopback: a request of range(0) bytes answered by a
// reply of range(1) bytes (the echo rows send the same size both ways).
void BM_TcpPingPong(benchmark::State& state)
{
    bench::PinOnce();
    bench::TcpPingPongPair pair((size_t)state.range(0), (size_t)state.range(1));
    if (!pair.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    const bench::Switches w0 = bench::Switches::Now();
    for (auto _ : state) {
        if (!pair.RoundTrip()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    bench::Switches::Now().Report(w0, state, false);
    state.SetBytesProcessed((int64_t)state.iterations() * (state.range(0) + state.range(1)));
}
BENCHMARK(BM_TcpPingPong)
    ->Args({16, 16})
    ->Args({20, 20})
    ->Args({400, 400})
    ->Args({512, 512})
    ->Args({4096, 4096})
    ->UseRealTime()
    ->Repetitions(5);

} // namespace
