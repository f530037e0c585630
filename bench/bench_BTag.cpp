// Writes a 512,000-byte service request of a few thousand small tags the way a
// list caller does (a savepoint before each element, restored when it does not
// fit), then reads it back with a full walk; beside it a plain memcpy of the
// same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"

namespace {

constexpr RTS_UI32 kRequestSize = 512000;

// Data tags of ulTagSize bytes (4-byte header, content padded) inside one
// complex tag, until the buffer is full.
RTS_UI32 WriteRequest(RTS_UI8* buf, RTS_UI32 ulTagSize, RTS_UI32* pulTags)
{
    static const RTS_UI8 kData[256] = {1, 2, 3};
    const RTS_UI32 content = ulTagSize - 4 - 1; // one fill byte pads each tag
    BTagWriter w;
    BTagWriterInit2(&w, buf, kRequestSize, 0);
    BTagWriterStartService(&w, 0x1234, BTAG_PROTOCOL_ID, 9, 1);
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
    RTS_UI32 tags = 1;
    for (;;) {
        BTagWriterSavepoint sp;
        BTagWriterCreateSavepoint(&w, &sp);
        if (BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_0, 1, kData, content) != ERR_OK) {
            BTagWriterRestoreSavepoint(&w, &sp);
            break;
        }
        ++tags;
    }
    BTagWriterEndTag(&w, 0x81);
    RTS_UI8* hdr = nullptr;
    RTS_UI32 total = 0;
    BTagWriterFinishService(&w, &hdr, &total);
    BTagWriterFinish(&w, nullptr, nullptr);
    *pulTags = tags;
    return total;
}

RTS_UI32 ReadRequest(RTS_UI8* msg, RTS_UI32 len)
{
    BTagReader r;
    if (BTagReaderInitReply(&r, msg, len, 0, nullptr) != ERR_OK)
        return 0;
    RTS_UI32 sum = 0;
    for (;;) {
        RTS_I32 flag = -1;
        if (BTagReaderMoveNext(&r, &flag) != ERR_OK || flag == 2)
            break;
        if (flag != 0)
            continue;
        RTS_UI8* p = nullptr;
        RTS_UI32 n = 0;
        if (BTagReaderGetContent(&r, &p, &n) == ERR_OK)
            sum += p[0] + n;
    }
    return sum;
}

void BM_BTagWriteThenRead(benchmark::State& state)
{
    std::vector<RTS_UI32> words(kRequestSize / 4);
    auto* buf = reinterpret_cast<RTS_UI8*>(words.data());
    RTS_UI32 tags = 0, total = 0;
    for (auto _ : state) {
        total = WriteRequest(buf, (RTS_UI32)state.range(0), &tags);
        benchmark::DoNotOptimize(ReadRequest(buf, total));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * total);
    state.counters["bytes"] = total;
    state.counters["tags"] = tags;
}
// Tags of 128 bytes: about 4000 in the request; 32 bytes: about 16000.
BENCHMARK(BM_BTagWriteThenRead)->Arg(128)->Arg(32);

void BM_MemcpySameBytes(benchmark::State& state)
{
    std::vector<RTS_UI32> words(kRequestSize / 4);
    auto* src = reinterpret_cast<RTS_UI8*>(words.data());
    RTS_UI32 tags = 0;
    RTS_UI32 total = WriteRequest(src, 128, &tags);
    std::vector<RTS_UI8> dst(total);
    for (auto _ : state) {
        std::memcpy(dst.data(), src, total);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * total);
}
BENCHMARK(BM_MemcpySameBytes);

} // namespace
