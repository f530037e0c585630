// Reading a list of 1,000 INTs of the simulated controller's generated model
// through the monitoring services (27/1 by area and offset) over the replay
// transport, the read replies captured before timing starts, beside a floor
// that builds the same requests (the session block and one 10-byte entry per
// value) and walks the same replies with the binary-tag codec alone, copying
// the same values. BM_Ratio reports the read's time over the floor's (target
// at most 2) and the heap allocations of a steady read on the reading thread
// (target 0; with the replay transport every one of them is the client's):
//   build/rel/bench/bench_moni_read --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchAllocCount.h"
#include "SimAppServices.h"
#include "support/DeviceDescBuilder.h"
#include "support/ReplayTransport.h"

namespace {

constexpr uint32_t kVars = 1000;
constexpr uint16_t kGroup = 27;
constexpr uint16_t kRead = 1;

bool Is(const simctl::Bytes& q, uint16_t group, uint16_t service)
{
    return q.size() >= 8 && (q[4] | q[5] << 8) == group && (q[6] | q[7] << 8) == service;
}

struct Captured {
    std::vector<simctl::Bytes> replies, requests;
    size_t login = 0;     // the reply to the application login of the symbol load
    size_t firstRead = 0; // the first reply of the steady read
    std::string dir, file;
    PlcConfig cfg{};
    rts::test::DeviceDescBuilder dev;
    simctl::Config sim;
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
};

Captured& Model()
{
    static Captured* c = [] {
        auto* m = new Captured();
        PlcConfigInit(&m->cfg);
        char tmpl[] = "/tmp/bench_moniXXXXXX";
        m->dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        m->file = m->dir + "/App.xml";
        std::atexit([] {
            std::remove(Model().file.c_str());
            ::rmdir(Model().dir.c_str());
        });
        m->dev.Str("SymbolFilePath", m->dir.c_str()).Str("ApplicationName", "App");
        m->sim.intVars = kVars;
        for (uint32_t i = 0; i < kVars; ++i)
            m->names.push_back("App.GVL.i" + std::to_string(i));
        for (const std::string& n : m->names)
            m->ptrs.push_back(n.c_str());
        const simctl::Guid guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        m->replies = rts::test::ReplayTransport::Capture(m->sim, &m->cfg, m->dev.get(), [&](CPLCComBase3& t) {
            simctl::Services& s = static_cast<rts::test::SimServiceTransport&>(t).Services();
            simctl::Application app;
            app.name = "App";
            app.data = guid;
            s.Apps().Add(app);
            s.PublishSymbolFile("App", guid);
            t.CreateSession("bench", nullptr, nullptr, 0);
            t.MONILoadSymbols();
            RTS_I32 r = 0;
            PLCCOM_VARLIST h = t.MONIDefineVarList(m->ptrs.data(), kVars, 0, 0, &r);
            t.MONISendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
            t.MONISendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
        }, &m->requests);
        size_t reads = 0;
        for (size_t k = 0; k < m->requests.size(); ++k) {
            reads += Is(m->requests[k], kGroup, kRead) ? 1 : 0;
            if (Is(m->requests[k], 2, 1))
                m->login = k;
        }
        // the steady read repeats the first one
        m->firstRead = m->replies.size() - reads / 2;
        return m;
    }();
    return *c;
}

// A transport replaying the capture: the cached symbol file loaded (its
// login answered from the capture) and the list defined.
struct Replay {
    explicit Replay(Captured& m) : t(m.replies, false, &m.cfg, m.dev.get())
    {
        t.Open();
        t.Seek(m.login);
        loaded = t.MONILoadSymbols();
        RTS_I32 r = 0;
        h = t.MONIDefineVarList(m.ptrs.data(), kVars, 0, 0, &r);
    }
    RTS_I32 Read(const Captured& m)
    {
        t.Seek(m.firstRead);
        return t.MONISendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr);
    }
    rts::test::ReplayTransport t;
    RTS_I32 loaded = -1;
    PLCCOM_VARLIST h = nullptr;
};

// ---- the floor: the binary-tag codec alone -------------------------------------------------

// fn(id, content, length) for each data tag, complex tags entered.
template <typename Fn> void Walk(BTagReader* r, Fn fn)
{
    int depth = 0;
    for (;;) {
        RTS_I32 flag = -1;
        if (BTagReaderMoveNext(r, &flag) != ERR_OK || flag < 0)
            break;
        if (flag != 0) {
            // the end of a complex tag, or of the reply
            if (depth-- == 0)
                break;
            continue;
        }
        RTS_UI32 id = 0, len = 0, isData = 0;
        RTS_UI8* p = nullptr;
        BTagReaderGetTagId(r, &id);
        BTagReaderIsDataTag(r, &isData);
        if (isData == 0) {
            ++depth;
            continue;
        }
        BTagReaderGetContent(r, &p, &len);
        BTagReaderMoveNext(r, &flag);
        fn(id, p, len);
    }
}

struct Floor {
    explicit Floor(const Captured& m) : m_(m), request_(64000), values_(kVars * 2)
    {
        size_t most = 0;
        for (const simctl::Bytes& r : m.replies)
            most = std::max(most, r.size());
        for (size_t k = m.firstRead; k < m.requests.size(); ++k)
            most = std::max(most, m.requests[k].size());
        work_.resize(most);
        // what each request of the steady read carries: the session block and the entries
        for (size_t k = m.firstRead; k < m.replies.size(); ++k) {
            Piece piece;
            const simctl::Bytes& q = m.requests[k];
            std::memcpy(work_.data(), q.data(), q.size());
            BTagReader rq;
            if (BTagReaderInitReply(&rq, work_.data(), (RTS_UI32)q.size(), 0, nullptr) == ERR_OK)
                Walk(&rq, [&](RTS_UI32 id, RTS_UI8* p, RTS_UI32 len) {
                    if (id == 0x01)
                        piece.head.assign(p, p + len);
                    for (RTS_UI32 at = 0; id == 0x02 && at + 10 <= len; at += 10)
                        piece.entries.push_back(Entry{(RTS_UI16)(p[at] | p[at + 1] << 8), p[at + 8],
                                                    (RTS_UI16)(p[at + 5] | p[at + 6] << 8)});
                });
            pieces_.push_back(std::move(piece));
        }
    }
    size_t Run()
    {
        size_t taken = 0;
        for (size_t k = 0; k < pieces_.size(); ++k) {
            // the request, entry by entry: u16 index and size code, u16 6, the address
            const Piece& piece = pieces_[k];
            BTagWriter w;
            BTagWriterInit2(&w, request_.data(), (RTS_UI32)request_.size(), 0);
            BTagWriterStartService(&w, 0, BTAG_PROTOCOL_ID, kGroup, kRead);
            BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_0, 0, piece.head.data(), (RTS_UI32)piece.head.size());
            BTagWriterStartTag(&w, 0x02, BTAG_ALIGN_0, 0);
            for (const Entry& e : piece.entries) {
                const RTS_UI8 entry[10] = {(RTS_UI8)e.word, (RTS_UI8)(e.word >> 8), 6, 0, 0x02,
                                           (RTS_UI8)e.offset, (RTS_UI8)(e.offset >> 8), 0x06, e.area, 0};
                BTagWriterAppendBlob(&w, entry, sizeof(entry));
            }
            BTagWriterEndTag(&w, 0x02);
            RTS_UI32 total = 0;
            BTagWriterFinishService(&w, nullptr, &total);
            BTagWriterFinish(&w, nullptr, nullptr);
            benchmark::DoNotOptimize(total);
            // the reply: one walk, every value of the stream copied
            const simctl::Bytes& r = m_.replies[m_.firstRead + k];
            std::memcpy(work_.data(), r.data(), r.size());
            BTagReader rd;
            if (BTagReaderInitReply(&rd, work_.data(), (RTS_UI32)r.size(), 0, nullptr) != ERR_OK)
                continue;
            Walk(&rd, [&](RTS_UI32 id, RTS_UI8* p, RTS_UI32 len) {
                for (RTS_UI32 at = 0; id == 0x40 && at + 4 <= len; at += 4) {
                    const RTS_UI32 index = (p[at] | p[at + 1] << 8) & 0x3FFFu;
                    if (index < kVars) {
                        std::memcpy(&values_[2 * index], p + at + 2, 2);
                        ++taken;
                    }
                }
            });
        }
        return taken;
    }
    struct Entry {
        RTS_UI16 word;
        RTS_UI8 area;
        RTS_UI16 offset;
    };
    struct Piece {
        std::vector<RTS_UI8> head;
        std::vector<Entry> entries;
    };
    const Captured& m_;
    std::vector<Piece> pieces_;
    std::vector<uint8_t> request_, work_, values_;
};

void BM_MoniReadVarList(benchmark::State& state)
{
    Captured& m = Model();
    Replay rp(m);
    RTS_I32 r = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(r = rp.Read(m));
    state.counters["loaded"] = rp.loaded;
    state.counters["result"] = r;
    state.counters["replies"] = (double)(m.replies.size() - m.firstRead);
}
BENCHMARK(BM_MoniReadVarList)->Unit(benchmark::kMicrosecond);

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

// This thread's processor time: a loaded machine preempts, and the ratio
// should not count the time spent waiting for a core.
double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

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
        for (int i = 0; i < 200; ++i) {
            const double t0 = ThreadSeconds();
            bench::alloc::ResetThisThread();
            bench::alloc::Begin();
            const RTS_I32 r = rp.Read(m);
            bench::alloc::End();
            allocs += bench::alloc::ThisThreadCount();
            ++reads;
            bad += r != 0 ? 1 : 0;
            const double t1 = ThreadSeconds();
            benchmark::DoNotOptimize(f.Run());
            const double t2 = ThreadSeconds();
            read += t1 - t0;
            floor += t2 - t1;
        }
    }
    state.counters["read_over_floor"] = floor > 0 ? read / floor : 0;
    state.counters["allocs_per_read"] = reads > 0 ? (double)allocs / (double)reads : 0;
    state.counters["failed_reads"] = bad;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
