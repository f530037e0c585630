// Loading the symbol table through the browse services: 200,000 symbols of
// the simulated controller's generated model (scalars, arrays of one to three
// dimensions, structures holding arrays, arrays of structures) replayed from
// captured replies, beside a floor that walks the same replies with the
// binary-tag reader, expands the same arrays and structures into records of
// its own and sorts them once. BM_Ratio reports the load's time over the
// floor's (target at most 2) and the live heap bytes after LoadSymbols and
// GetSymbols over count x (sizeof PlcSymbolDesc + name bytes with the zero)
// (target at most 3):
//   build/rel/bench/bench_v3_symbols --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <malloc.h>
#include <strings.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/ReplayTransport.h"

namespace {

constexpr uint32_t kSymbols = 200000;

// Shared by the benchmarks and filled once by Model. requests[k] is the request that replies[k]
// answered; Floor needs this pairing because it files a type reply under the node its request
// named.
struct Captured {
    std::vector<simctl::Bytes> replies, requests;
    PlcConfig cfg{};
    DeviceDesc dev{};
    simctl::Config sim;
};

Captured& Model()
{
    // Built on the first call and never deleted, so references to its members stay valid until the
    // process ends. Callers fetch it before their timed loop, which keeps the capture out of the
    // figures.
    static Captured* c = [] {
        auto* m = new Captured();
        PlcConfigInit(&m->cfg);
        m->sim.modelSymbols = kSymbols;
        // The script makes the same calls in the same order as the timed loops, so each replayed
        // reply comes up for the request it belongs to.
        m->replies = rts::test::ReplayTransport::Capture(m->sim, &m->cfg, &m->dev, [](CPLCComBase3& t) {
            t.LoadSymbols();
            PlcSymbolDesc* d = nullptr;
            RTS_UI32 n = 0;
            t.GetSymbols(&d, &n);
        }, &m->requests);
        return m;
    }();
    return *c;
}

// ---- the floor ------------------------------------------------------------------------------

struct FloorRec {
    char* name;
    uint32_t cls, node, size;
};
// One type node as Floor collects it. For class 26, an array, elem is the element's type node and
// b holds lower and upper bound pairs, dims of them in use; for class 28, a structure, members
// holds the parts.
struct FloorType {
    uint32_t cls = 0, elem = 0, dims = 0;
    int32_t b[6] = {};
    std::vector<FloorRec> members;
};

uint16_t Get16(const uint8_t* p)
{
    // Copied rather than cast, since the value may sit at an unaligned address in the reply.
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The result is a malloc block that the caller must free. The last copy takes lb + 1 bytes to
// bring the terminating zero along.
char* Join(const char* a, const char* sep, const char* b)
{
    size_t la = std::strlen(a), ls = std::strlen(sep), lb = std::strlen(b);
    auto* s = static_cast<char*>(std::malloc(la + ls + lb + 1));
    std::memcpy(s, a, la);
    std::memcpy(s + la, sep, ls);
    std::memcpy(s + la + ls, b, lb + 1);
    return s;
}

// The type node a type-description request asked for: its last four bytes.
uint32_t AskedNode(const simctl::Bytes& rq) { return rq.size() >= 4 ? Get32(rq.data() + rq.size() - 4) : 0; }

FloorRec Leaf(const char* prefix, const RTS_UI8* p)
{
    // The fields after the name start at the next multiple of four. A length of 5 gives (14 + 5 +
    // 3) & ~3 = 20, so the node is read at byte 24.
    const uint32_t after = (14u + Get16(p) + 3u) & ~3u;
    // An empty prefix still gets the dot: member x is stored as ".x", so Floor can later append it
    // to its owner's name without a separator.
    return {Join(prefix, ".", reinterpret_cast<const char*>(p + 14)), Get32(p + 2), Get32(p + after + 4), Get32(p + 10)};
}

// Works in three stages: collect records and types from the replies, expand arrays and structures
// through a work list, then sort. work must be at least as long as the largest reply. The count
// returned includes the arrays and structures themselves, not just their parts.
size_t Floor(const Captured& m, std::vector<uint8_t>& work)
{
    std::vector<FloorRec> recs;
    std::map<uint32_t, FloorType> types;
    for (size_t k = 0; k < m.replies.size(); ++k) {
        const simctl::Bytes& r = m.replies[k];
        std::memcpy(work.data(), r.data(), r.size());
        BTagReader rd;
        BTagServiceHeader h{};
        if (BTagReaderInitReply(&rd, work.data(), (RTS_UI32)r.size(), 0, &h) != ERR_OK)
            continue;
        FloorType* t = h.usServiceId == 9 ? &types[AskedNode(m.requests[k])] : nullptr;
        // depth counts the open non-data tags. The end flag of a tag that was not opened here
        // takes it to -1 and ends the walk.
        for (int depth = 0; depth >= 0;) {
            RTS_I32 flag = -1;
            if (BTagReaderMoveNext(&rd, &flag) != ERR_OK || flag < 0)
                break;
            if (flag != 0) {
                --depth;
                continue;
            }
            RTS_UI32 id = 0, isData = 0, len = 0;
            RTS_UI8* p = nullptr;
            BTagReaderGetTagId(&rd, &id);
            BTagReaderIsDataTag(&rd, &isData);
            if (!isData) {
                ++depth;
                continue;
            }
            BTagReaderGetContent(&rd, &p, &len);
            // Steps over the data tag's own end, so that it is not taken for the end of the
            // enclosing tag and depth stays right.
            BTagReaderMoveNext(&rd, &flag);
            if (h.usServiceId == 8 && id == 49) {
                recs.push_back(Leaf("Application.GVL", p));
            } else if (t != nullptr && id == 53) {
                t->cls = Get32(p);
            } else if (t != nullptr && id == 54 && t->cls == 26 && len >= 38) {
                // The bounds are six 32-bit values from byte 14, hence the minimum of 14 + 24 = 38
                // bytes. The class must already have been set by tag 53, or the array description
                // is passed over.
                t->elem = Get32(p + 8);
                t->dims = Get16(p + 12);
                std::memcpy(t->b, p + 14, 24);
            } else if (t != nullptr && id == 49) {
                t->members.push_back(Leaf("", p));
            }
        }
    }
    // Holds indexes, not pointers, because recs may reallocate while it grows.
    std::vector<size_t> todo;
    for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].cls == 26 || recs[i].cls == 28)
            todo.push_back(i);
    while (!todo.empty()) {
        // A copy for the same reason: the push_back calls below would invalidate a reference into
        // recs. The name it points to lives until the end of the function.
        const FloorRec rec = recs[todo.back()];
        todo.pop_back();
        auto it = types.find(rec.node);
        if (it == types.end())
            continue;
        const FloorType& t = it->second;
        if (rec.cls == 28) {
            for (const FloorRec& mb : t.members) {
                // A member that is itself an array or structure is queued, so nesting unrolls
                // level by level without recursion.
                recs.push_back({Join(rec.name, "", mb.name), mb.cls, mb.node, mb.size});
                if (mb.cls == 26 || mb.cls == 28)
                    todo.push_back(recs.size() - 1);
            }
            continue;
        }
        auto e = types.find(t.elem);
        if (e == types.end() || t.dims < 1 || t.dims > 3)
            continue;
        int32_t b[6];
        std::memcpy(b, t.b, sizeof(b));
        // Dimensions not in use get the bounds 0..0, so their loops run once. With one dimension
        // 0..9 the three loops make 10 * 1 * 1 records.
        for (uint32_t d = t.dims; d < 3; ++d)
            b[2 * d] = b[2 * d + 1] = 0;
        for (int32_t i = b[0]; i <= b[1]; ++i)
            for (int32_t j = b[2]; j <= b[3]; ++j)
                for (int32_t l = b[4]; l <= b[5]; ++l) {
                    char idx[48];
                    if (t.dims == 1)
                        std::snprintf(idx, sizeof(idx), "[%d]", (int)i);
                    else if (t.dims == 2)
                        std::snprintf(idx, sizeof(idx), "[%d,%d]", (int)i, (int)j);
                    else
                        std::snprintf(idx, sizeof(idx), "[%d,%d,%d]", (int)i, (int)j, (int)l);
                    recs.push_back({Join(rec.name, "", idx), e->second.cls, t.elem, 0});
                    if (e->second.cls == 28)
                        todo.push_back(recs.size() - 1);
                }
    }
    // Names that differ only in case compare equal and keep the order in which they were added.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const FloorRec& x, const FloorRec& y) { return strcasecmp(x.name, y.name) < 0; });
    const size_t n = recs.size();
    for (FloorRec& r : recs)
        std::free(r.name);
    return n;
}

// The floor's copy of a reply: the reader swaps a header in place.
std::vector<uint8_t> WorkBuffer(const Captured& m)
{
    // Sized once for the largest reply, so the timed loops allocate no buffer per reply.
    size_t most = 0;
    for (const simctl::Bytes& r : m.replies)
        most = std::max(most, r.size());
    return std::vector<uint8_t>(most);
}

void BM_LoadSymbols(benchmark::State& state)
{
    Captured& m = Model();
    rts::test::ReplayTransport t(m.replies, false, &m.cfg, &m.dev);
    t.Open();
    RTS_UI32 n = 0;
    for (auto _ : state) {
        // Starts again at the first reply; DeleteSymbols below drops the table so that the next
        // pass loads it anew. Both count towards this row's time.
        t.Rewind();
        t.LoadSymbols();
        PlcSymbolDesc* d = nullptr;
        t.GetSymbols(&d, &n);
        benchmark::DoNotOptimize(d);
        t.DeleteSymbols();
    }
    state.counters["symbols"] = n;
}
BENCHMARK(BM_LoadSymbols)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state)
{
    Captured& m = Model();
    std::vector<uint8_t> work = WorkBuffer(m);
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = Floor(m, work));
    state.counters["records"] = (double)n;
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// Both in one run, and the memory figure.
void BM_Ratio(benchmark::State& state)
{
    Captured& m = Model();
    std::vector<uint8_t> work = WorkBuffer(m);
    rts::test::ReplayTransport t(m.replies, false, &m.cfg, &m.dev);
    t.Open();
    double load = 0, floor = 0, memory = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        t.Rewind();
        // Taken after Rewind, so the difference covers only what LoadSymbols and GetSymbols leave
        // allocated.
        const size_t before = mallinfo2().uordblks;
        t.LoadSymbols();
        PlcSymbolDesc* d = nullptr;
        RTS_UI32 n = 0;
        t.GetSymbols(&d, &n);
        const size_t after = mallinfo2().uordblks;
        auto t1 = std::chrono::steady_clock::now();
        // The raw size is summed after t1, outside the load's time, and before DeleteSymbols,
        // while the descriptions still exist.
        double raw = 0;
        for (RTS_UI32 i = 0; i < n; ++i)
            raw += sizeof(PlcSymbolDesc) + std::strlen(d[i].pszName) + 1;
        // Overwritten on each pass, so the last one is reported, whereas the times add up over all
        // passes.
        memory = raw > 0 ? (double)(after - before) / raw : 0;
        t.DeleteSymbols();
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Floor(m, work));
        auto t3 = std::chrono::steady_clock::now();
        load += std::chrono::duration<double>(t1 - t0).count();
        floor += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["load_over_floor"] = floor > 0 ? load / floor : 0;
    state.counters["heap_over_raw"] = memory;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
