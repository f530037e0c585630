// Moving a 32 MB file through the file services: DownloadFile (CRC-32 of the
// host file, then the file read block by block into the requests) and
// UploadFile (the replies' blocks written to a temporary host file, renamed at
// the end), replayed from replies captured from the simulated controller
// before timing starts, beside a floor that reads the same file in blocks of
// the same size, computes its CRC-32 and writes the blocks to another file
// through the same file layer. BM_Ratio reports each transfer's time over the
// floor's (target at most 2):
//   build/rel/bench/bench_v3_files --benchmark_filter=Ratio
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "support/ReplayTransport.h"

namespace {

constexpr uint32_t kFileSize = 32u * 1024u * 1024u;
// Upload blocks as the controller sizes them: about what one 64000-byte reply carries.
constexpr uint32_t kBlock = 63900;

struct Files {
    std::string dir, source, uploaded, floorOut;
    PlcConfig cfg{};
    DeviceDesc dev{};
    simctl::Config sim;
    std::vector<simctl::Bytes> download, upload;
};

simctl::FileServices& TreeOf(CPLCComBase3& t) { return dynamic_cast<rts::test::SimServiceTransport&>(t).Services().Files(); }

std::string& MadeDir()
{
    static std::string s;
    return s;
}

void RemoveMadeDir()
{
    std::error_code ec;
    if (!MadeDir().empty())
        std::filesystem::remove_all(MadeDir(), ec);
}

Files& Setup()
{
    static Files* f = [] {
        auto* m = new Files();
        char tmpl[] = "/tmp/bench_v3_files_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        m->dir = MadeDir() = tmpl;
        std::atexit(RemoveMadeDir);
        m->source = m->dir + "/source.bin";
        m->uploaded = m->dir + "/uploaded.bin";
        m->floorOut = m->dir + "/floor.bin";
        simctl::Bytes data(kFileSize);
        std::mt19937 rng(1);
        for (auto& b : data)
            b = uint8_t(rng());
        if (FILE* fp = std::fopen(m->source.c_str(), "wb")) {
            std::fwrite(data.data(), 1, data.size(), fp);
            std::fclose(fp);
        }
        PlcConfigInit(&m->cfg);
        m->download = rts::test::ReplayTransport::Capture(m->sim, &m->cfg, &m->dev, [m](CPLCComBase3& t) {
            RTS_I32 lr = 0;
            t.DownloadFile(m->source.c_str(), "big.bin", &lr, 0);
        });
        m->upload = rts::test::ReplayTransport::Capture(m->sim, &m->cfg, &m->dev, [m, &data](CPLCComBase3& t) {
            TreeOf(t).switches.uploadBlock = kBlock;
            TreeOf(t).AddFile("big.bin", data);
            RTS_I32 lr = 0;
            t.UploadFile("big.bin", m->uploaded.c_str(), &lr, 0);
        });
        return m;
    }();
    return *f;
}

// Read, CRC-32 and write in blocks of the transfers' size, through the same file layer.
uint32_t Floor(const Files& f, std::vector<uint8_t>& buf)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE in = SysFileOpen_(f.source.c_str(), AM_READ, &r);
    RTS_HANDLE out = SysFileOpen_(f.floorOut.c_str(), AM_WRITE, &r);
    uint32_t crc = CRC32Init();
    for (;;) {
        RTS_SIZE n = SysFileRead(in, buf.data(), buf.size(), &r);
        if (n == 0)
            break;
        crc = CRC32Update2(crc, buf.data(), n);
        SysFileWrite(out, buf.data(), n, &r);
    }
    SysFileClose_(in);
    SysFileClose_(out);
    return CRC32Finish2(crc);
}

RTS_I32 Download(rts::test::ReplayTransport& t, const Files& f)
{
    RTS_I32 lr = -1;
    t.Rewind();
    t.DownloadFile(f.source.c_str(), "big.bin", &lr, 0);
    return lr;
}

RTS_I32 Upload(rts::test::ReplayTransport& t, const Files& f)
{
    RTS_I32 lr = -1;
    t.Rewind();
    SysFileDelete_(f.uploaded.c_str());
    t.UploadFile("big.bin", f.uploaded.c_str(), &lr, 0);
    return lr;
}

void BM_Download(benchmark::State& state)
{
    Files& f = Setup();
    rts::test::ReplayTransport t(f.download, false, &f.cfg, &f.dev);
    t.Open();
    RTS_I32 lr = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(lr = Download(t, f));
    state.counters["lResult"] = lr;
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state)
{
    Files& f = Setup();
    rts::test::ReplayTransport t(f.upload, false, &f.cfg, &f.dev);
    t.Open();
    RTS_I32 lr = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(lr = Upload(t, f));
    state.counters["lResult"] = lr;
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state)
{
    Files& f = Setup();
    std::vector<uint8_t> buf(kBlock);
    for (auto _ : state)
        benchmark::DoNotOptimize(Floor(f, buf));
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// All three in one run, interleaved.
void BM_Ratio(benchmark::State& state)
{
    Files& f = Setup();
    rts::test::ReplayTransport down(f.download, false, &f.cfg, &f.dev);
    rts::test::ReplayTransport up(f.upload, false, &f.cfg, &f.dev);
    down.Open();
    up.Open();
    std::vector<uint8_t> buf(kBlock);
    double d = 0, u = 0, fl = 0;
    RTS_I32 ok = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ok |= Download(down, f);
        auto t1 = std::chrono::steady_clock::now();
        ok |= Upload(up, f);
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Floor(f, buf));
        auto t3 = std::chrono::steady_clock::now();
        d += std::chrono::duration<double>(t1 - t0).count();
        u += std::chrono::duration<double>(t2 - t1).count();
        fl += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["download_over_floor"] = fl > 0 ? d / fl : 0;
    state.counters["upload_over_floor"] = fl > 0 ? u / fl : 0;
    state.counters["all_transfers_ok"] = ok == 0 ? 1 : 0;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
