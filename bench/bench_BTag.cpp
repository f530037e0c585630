// Writes a 512,000-byte service request of data tags inside one complex tag
// and reads it back with a full walk, each iteration beside its floors in the
// same loop: a memcpy of the same bytes and a minimal codec written here that
// gives byte-identical output. Codec and floors run alternately inside one
// iteration, so machine load falls on both; the counters report the ratios
// (with savepoints also what they add over the same request without, run in
// the same iteration), and repetitions give their median, min and max (one
// command line):
//   taskset -c 3 build/rel/bench/bench_BTag --benchmark_repetitions=15
//   --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/BenchStats.h"
#include "comm/CmpBinTagUtil/CmpBinTagInline.h"

namespace {

constexpr RTS_UI32 kRequestSize = 512000;
constexpr RTS_UI32 kOuterId = 0x81;
constexpr RTS_UI32 kDataId = 0x10;

// The per-tag calls either as a service client compiles them (the inline
// forms) or through the exported functions (how a caller that found them by
// name reaches them).
struct InlineCalls {
    static RTS_RESULT WriteSingleTag(BTagWriter* w, RTS_UI32 id, RTS_UI32 a, RTS_UI32 pad, const void* p, RTS_UI32 n)
    {
        return btag::WriteSingleTag(w, id, a, pad, p, n);
    }
    static RTS_UI32 Available(BTagWriter* w) { return btag::GetAvailableBuffer(w); }
    static RTS_RESULT Savepoint(BTagWriter* w, BTagWriterSavepoint* sp) { return btag::CreateSavepoint(w, sp); }
    static RTS_RESULT MoveNext(BTagReader* r, RTS_I32* f) { return btag::MoveNext(r, f); }
    static RTS_RESULT Content(BTagReader* r, RTS_UI8** p, RTS_UI32* n) { return btag::GetContent(r, p, n); }
};

struct ExportedCalls {
    static RTS_RESULT WriteSingleTag(BTagWriter* w, RTS_UI32 id, RTS_UI32 a, RTS_UI32 pad, const void* p, RTS_UI32 n)
    {
        return BTagWriteSingleTag(w, id, a, pad, p, n);
    }
    static RTS_UI32 Available(BTagWriter* w) { return BTagWriterGetAvailableBuffer(w); }
    static RTS_RESULT Savepoint(BTagWriter* w, BTagWriterSavepoint* sp) { return BTagWriterCreateSavepoint(w, sp); }
    static RTS_RESULT MoveNext(BTagReader* r, RTS_I32* f) { return BTagReaderMoveNext(r, f); }
    static RTS_RESULT Content(BTagReader* r, RTS_UI8** p, RTS_UI32* n) { return BTagReaderGetContent(r, p, n); }
};

// Data tags of ulTagSize bytes (4-byte header, content padded by one fill
// byte) inside one complex tag, until the buffer is full; with bSavepoint a
// savepoint before each, restored when it does not fit (how lists are written).
// Writers and readers on both sides are calls of their own, so that each is
// compiled (and counted, under callgrind) on its own.
template <typename Calls>
[[gnu::noinline]] RTS_UI32 WriteRequest(RTS_UI8* buf, RTS_UI32 ulTagSize, bool bSavepoint, RTS_UI32* pulTags)
{
    static const RTS_UI8 kData[8192] = {1, 2, 3};
    const RTS_UI32 content = ulTagSize - 4 - 1;
    BTagWriter w;
    BTagWriterInit2(&w, buf, kRequestSize, 0);
    BTagWriterStartService(&w, 0x1234, BTAG_PROTOCOL_ID, 9, 1);
    BTagWriterStartTag(&w, kOuterId, BTAG_ALIGN_0, 0);
    RTS_UI32 tags = 1;
    for (;;) {
        BTagWriterSavepoint sp;
        if (bSavepoint)
            Calls::Savepoint(&w, &sp);
        // Without savepoints the loop stops on the free room, as a caller would.
        if (!bSavepoint && Calls::Available(&w) < ulTagSize)
            break;
        if (Calls::WriteSingleTag(&w, kDataId, BTAG_ALIGN_0, 1, kData, content) != ERR_OK) {
            if (bSavepoint)
                BTagWriterRestoreSavepoint(&w, &sp);
            break;
        }
        ++tags;
    }
    BTagWriterEndTag(&w, kOuterId);
    RTS_UI8* hdr = nullptr;
    RTS_UI32 total = 0;
    BTagWriterFinishService(&w, &hdr, &total);
    BTagWriterFinish(&w, nullptr, nullptr);
    *pulTags = tags;
    return total;
}

template <typename Calls>
[[gnu::noinline]] RTS_UI32 ReadRequest(RTS_UI8* msg, RTS_UI32 len)
{
    BTagReader r;
    if (BTagReaderInitReply(&r, msg, len, 0, nullptr) != ERR_OK)
        return 0;
    RTS_UI32 sum = 0;
    for (;;) {
        RTS_I32 flag = -1;
        if (Calls::MoveNext(&r, &flag) != ERR_OK || flag == 2)
            break;
        if (flag != 0)
            continue;
        RTS_UI8* p = nullptr;
        RTS_UI32 n = 0;
        if (Calls::Content(&r, &p, &n) == ERR_OK)
            sum += p[0] + n;
    }
    return sum;
}

// ---- the minimal codec: the same bytes, nothing general ----------------------

// A padded varint, byte by byte: the floor keeps its own, so that it does not
// move with the codec's helpers.
void MiniPutVarint(RTS_UI8* p, RTS_UI32 v, RTS_UI32 width)
{
    RTS_UI32 i = 0;
    for (; i + 1 < width && i < 5; ++i) {
        p[i] = (RTS_UI8)(0x80 | (v & 0x7F));
        v >>= 7;
    }
    for (; i + 1 < width; ++i)
        p[i] = 0x80;
    p[i] = (RTS_UI8)(v & 0x7F);
}

// The tag count is known from the sizes, so the outer field is written at its
// final width at once: two id bytes, then 2 bytes, or 6 beyond 16383. Like the
// codec's caller it checks the room before each tag.
[[gnu::noinline]] RTS_UI32 MiniWrite(RTS_UI8* buf, RTS_UI32 ulTagSize, RTS_UI32 ulTags)
{
    static const RTS_UI8 kData[8192] = {1, 2, 3};
    const RTS_UI32 content = ulTagSize - 5;
    const RTS_UI32 inner = (ulTags - 1) * ulTagSize;
    const RTS_UI32 outerWidth = inner > 0x3FFF ? 6 : 2;
    const RTS_UI32 innerWidth = ulTagSize - 4 > 0x1FFFFF ? 7 : 3;
    RTS_UI8* p = buf;
    BTagServiceHeader h{BTAG_PROTOCOL_ID, BTAG_HEADER_SIZE_FIELD, 9, 1, 0x1234, 0, 0, 0};
    RTS_UI8* content0 = p + BTAG_SERVICE_HEADER_SIZE;
    p = content0;
    *p++ = 0x81;
    *p++ = 0x01;
    MiniPutVarint(p, inner, outerWidth);
    p += outerWidth;
    const RTS_UI8* const bufEnd = buf + kRequestSize;
    for (RTS_UI32 i = 1; i < ulTags; ++i) {
        if ((RTS_UI32)(bufEnd - p) < ulTagSize)
            break;
        *p++ = (RTS_UI8)kDataId;
        MiniPutVarint(p, content + 1, innerWidth);
        p += innerWidth;
        std::memcpy(p, kData, content);
        p += content;
        *p++ = 0;
    }
    h.ulContentSize = (RTS_UI32)(p - content0);
    std::memcpy(buf, &h, sizeof(h));
    return (RTS_UI32)(p - buf);
}

RTS_UI32 MiniVarint(const RTS_UI8*& p, const RTS_UI8* end)
{
    RTS_UI32 v = 0;
    for (RTS_UI32 shift = 0; p < end; shift = shift < 28 ? shift + 7 : 35) {
        RTS_UI8 b = *p++;
        if (shift < 32)
            v |= (RTS_UI32)(b & 0x7F) << shift;
        if ((b & 0x80) == 0)
            break;
    }
    return v;
}

[[gnu::noinline]] RTS_UI32 MiniRead(const RTS_UI8* msg, RTS_UI32 len)
{
    BTagServiceHeader h;
    std::memcpy(&h, msg, sizeof(h));
    const RTS_UI8* p = msg + BTAG_SERVICE_HEADER_SIZE;
    const RTS_UI8* end = p + std::min<RTS_UI32>(h.ulContentSize, len - BTAG_SERVICE_HEADER_SIZE);
    RTS_UI32 sum = 0;
    MiniVarint(p, end);
    RTS_UI32 outer = MiniVarint(p, end);
    const RTS_UI8* outerEnd = p + std::min<RTS_UI32>(outer, (RTS_UI32)(end - p));
    while (p < outerEnd) {
        MiniVarint(p, outerEnd);
        RTS_UI32 n = MiniVarint(p, outerEnd);
        if (n > (RTS_UI32)(outerEnd - p))
            break;
        sum += p[0] + n;
        p += n;
    }
    return sum;
}

// ---- the benchmarks -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Codec write + full read against memcpy and the minimal codec, alternately.
template <typename Calls>
void BM_BTagVsFloors(benchmark::State& state)
{
    const RTS_UI32 tagSize = (RTS_UI32)state.range(0);
    const bool bSavepoint = state.range(1) != 0;
    std::vector<RTS_UI32> a(kRequestSize / 4), b(kRequestSize / 4), c(kRequestSize / 4);
    auto* buf = reinterpret_cast<RTS_UI8*>(a.data());
    auto* mini = reinterpret_cast<RTS_UI8*>(b.data());
    auto* dst = reinterpret_cast<RTS_UI8*>(c.data());
    RTS_UI32 tags = 0;
    RTS_UI32 total = WriteRequest<Calls>(buf, tagSize, bSavepoint, &tags);
    if (MiniWrite(mini, tagSize, tags) != total || std::memcmp(buf, mini, total) != 0) {
        state.SkipWithError("the minimal codec does not give the codec's bytes");
        return;
    }
    double codec = 0, copy = 0, minimal = 0, plain = 0;
    bool bPlainFirst = false;
    // The same request without savepoints, in the same iteration (before the codec
    // in every other one): what the savepoints add, measured under the same load.
    auto runPlain = [&] {
        RTS_UI32 plainTags = 0;
        auto t4 = Clock::now();
        RTS_UI32 m = WriteRequest<Calls>(buf, tagSize, false, &plainTags);
        benchmark::DoNotOptimize(ReadRequest<Calls>(buf, m));
        benchmark::ClobberMemory();
        plain += Ns(t4, Clock::now());
    };
    for (auto _ : state) {
        if (bSavepoint && bPlainFirst)
            runPlain();
        auto t0 = Clock::now();
        total = WriteRequest<Calls>(buf, tagSize, bSavepoint, &tags);
        benchmark::DoNotOptimize(ReadRequest<Calls>(buf, total));
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        std::memcpy(dst, mini, total);
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        RTS_UI32 n = MiniWrite(mini, tagSize, tags);
        benchmark::DoNotOptimize(MiniRead(mini, n));
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        codec += Ns(t0, t1);
        copy += Ns(t1, t2);
        minimal += Ns(t2, t3);
        if (bSavepoint && !bPlainFirst)
            runPlain();
        bPlainFirst = !bPlainFirst;
        state.SetIterationTime(Ns(t0, t1) * 1e-9);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * total);
    state.counters["tags"] = tags;
    state.counters["x_memcpy"] = codec / copy;
    state.counters["x_minimal"] = codec / minimal;
    state.counters["minimal_x_memcpy"] = minimal / copy;
    if (bSavepoint)
        state.counters["savepoint_adds"] = codec / plain - 1;
}
// 128-byte tags (about 4000), 32-byte tags (about 16000), 4 KB tags; each
// without and with a savepoint before every tag; the exported calls for the
// small tags.
BENCHMARK_TEMPLATE(BM_BTagVsFloors, InlineCalls)
    ->ArgsProduct({{128, 32, 4096}, {0, 1}})
    ->ArgNames({"tag", "savepoint"})
    ->UseManualTime()
    ->Apply(bench::AddMinMax);
BENCHMARK_TEMPLATE(BM_BTagVsFloors, ExportedCalls)
    ->ArgsProduct({{128, 32}, {0, 1}})
    ->ArgNames({"tag", "savepoint"})
    ->UseManualTime()
    ->Apply(bench::AddMinMax);

} // namespace
