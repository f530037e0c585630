// Reading a defined list of 5,000 INTs of the simulated controller's
// generated model through the replay transport (the read replies captured
// before timing starts), beside a floor that builds the same request bytes
// and walks the same replies with the binary-tag codec alone, copying the
// same values. BM_Ratio reports the read's time over the floor's (target at
// most 2) and the heap allocations of a steady read on the reading thread
// (target 0; with the replay transport every one of them is the client's):
//   build/rel/bench/bench_v3_varlists --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchAllocCount.h"
#include "support/ReplayTransport.h"

namespace {

constexpr uint32_t kVars = 5000;

struct Captured {
    std::vector<simctl::Bytes> replies, requests;
    size_t firstRead = 0; // index of the first reply of the steady read
    PlcConfig cfg{};
    DeviceDesc dev{};
    simctl::Config sim;
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
};

// Load, define, a first read (a full read after the definition), then the
// steady read whose replies the benchmark repeats.
PLCCOM_VARLIST Script(Captured& m, CPLCComBase3& t)
{
    t.LoadSymbols();
    RTS_I32 r = 0;
    PLCCOM_VARLIST h = t.DefineVarList(m.ptrs.data(), kVars, 0, 0, &r);
    t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
    return h;
}

Captured& Model()
{
    static Captured* c = [] {
        auto* m = new Captured();
        PlcConfigInit(&m->cfg);
        m->sim.intVars = kVars;
        m->sim.maxReply = 16000;
        for (uint32_t i = 0; i < kVars; ++i)
            m->names.push_back("Application.GVL.i" + std::to_string(i));
        for (const std::string& n : m->names)
            m->ptrs.push_back(n.c_str());
        m->replies = rts::test::ReplayTransport::Capture(m->sim, &m->cfg, &m->dev, [&](CPLCComBase3& t) {
            PLCCOM_VARLIST h = Script(*m, t);
            t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
        }, &m->requests);
        // the steady read's replies are the tail that repeats the first read's
        size_t reads = 0;
        for (const simctl::Bytes& q : m->requests)
            reads += (q.size() >= 8 && q[4] == 9 && q[6] == 3) ? 1 : 0;
        m->firstRead = m->replies.size() - reads / 2;
        return m;
    }();
    return *c;
}

// A transport replaying the capture, with the list defined and read once.
struct Replay {
    explicit Replay(Captured& m) : t(m.replies, false, &m.cfg, &m.dev)
    {
        t.Open();
        h = Script(m, t);
    }
    RTS_I32 Read(const Captured& m)
    {
        t.Seek(m.firstRead);
        return t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
    }
    rts::test::ReplayTransport t;
    PLCCOM_VARLIST h = nullptr;
};

// ---- the floor: the binary-tag codec alone -------------------------------------------------

struct Floor {
    explicit Floor(const Captured& m) : m_(m), request_(64000), values_(kVars * 2)
    {
        size_t most = 0;
        for (const simctl::Bytes& r : m.replies)
            most = std::max(most, r.size());
        work_.resize(most);
        // the piece id and the resume ids the client sends, taken from the captured requests
        for (size_t k = m.firstRead; k < m.replies.size(); ++k)
            asked_.push_back(&m.requests[k]);
    }
    // fn(id, content, length) for each data tag of the top level
    template <typename Fn> static void Walk(BTagReader* r, Fn fn)
    {
        for (;;) {
            RTS_I32 flag = -1;
            if (BTagReaderMoveNext(r, &flag) != ERR_OK || flag != 0)
                break;
            RTS_UI32 id = 0, len = 0;
            RTS_UI8* p = nullptr;
            BTagReaderGetTagId(r, &id);
            BTagReaderGetContent(r, &p, &len);
            BTagReaderMoveNext(r, &flag);
            fn(id, p, len);
        }
    }
    size_t Run()
    {
        size_t pos = 0;
        for (size_t k = 0; k < asked_.size(); ++k) {
            // the request: the same tags as the client's, from its bytes
            BTagWriter w;
            BTagWriterInit2(&w, request_.data(), (RTS_UI32)request_.size(), 0);
            BTagWriterStartService(&w, 0, BTAG_PROTOCOL_ID, 9, 3);
            BTagReader rq;
            const simctl::Bytes& q = *asked_[k];
            std::memcpy(work_.data(), q.data(), q.size());
            if (BTagReaderInitReply(&rq, work_.data(), (RTS_UI32)q.size(), 0, nullptr) == ERR_OK)
                Walk(&rq, [&](RTS_UI32 id, RTS_UI8* p, RTS_UI32 len) { BTagWriteSingleTag(&w, id, BTAG_ALIGN_0, 0, p, len); });
            RTS_UI32 total = 0;
            BTagWriterFinishService(&w, nullptr, &total);
            BTagWriterFinish(&w, nullptr, nullptr);
            benchmark::DoNotOptimize(total);
            // the reply: one walk, every value copied
            const simctl::Bytes& r = m_.replies[m_.firstRead + k];
            std::memcpy(work_.data(), r.data(), r.size());
            BTagReader rd;
            if (BTagReaderInitReply(&rd, work_.data(), (RTS_UI32)r.size(), 0, nullptr) != ERR_OK)
                continue;
            Walk(&rd, [&](RTS_UI32 id, RTS_UI8* p, RTS_UI32 len) {
                if (id == 29 && len >= 6 && pos < kVars) {
                    std::memcpy(&values_[2 * pos], p + 4, 2);
                    ++pos;
                }
            });
        }
        return pos;
    }
    const Captured& m_;
    std::vector<const simctl::Bytes*> asked_;
    std::vector<uint8_t> request_, work_, values_;
};

void BM_ReadVarList(benchmark::State& state)
{
    Captured& m = Model();
    Replay rp(m);
    RTS_I32 r = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(r = rp.Read(m));
    state.counters["result"] = r;
    state.counters["replies"] = (double)(m.replies.size() - m.firstRead);
}
BENCHMARK(BM_ReadVarList)->Unit(benchmark::kMicrosecond);

void BM_Floor(benchmark::State& state)
{
    Captured& m = Model();
    Floor f(m);
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = f.Run());
    state.counters["values"] = (double)n;
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);

// Both in one run, and the allocations of the steady reads.
void BM_Ratio(benchmark::State& state)
{
    Captured& m = Model();
    Replay rp(m);
    Floor f(m);
    rp.Read(m); // warm
    double read = 0, floor = 0;
    long allocs = 0, reads = 0;
    RTS_I32 bad = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            bench::alloc::ResetThisThread();
            bench::alloc::Begin();
            const RTS_I32 r = rp.Read(m);
            bench::alloc::End();
            allocs += bench::alloc::ThisThreadCount();
            ++reads;
            bad += r != 0 ? 1 : 0;
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(f.Run());
            auto t2 = std::chrono::steady_clock::now();
            read += std::chrono::duration<double>(t1 - t0).count();
            floor += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    state.counters["read_over_floor"] = floor > 0 ? read / floor : 0;
    state.counters["allocs_per_read"] = reads > 0 ? (double)allocs / (double)reads : 0;
    state.counters["failed_reads"] = bad;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
