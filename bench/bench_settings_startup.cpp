// Start-up against a large settings file: 2000 loggers ("Logger.<n>.Name")
// and 20000 configured components ("Component.<n>", none of which exists).
// Reading the settings is linear in the file, so this takes well under a
// second; with a scan of the whole file per key it took minutes.
// BM_SettingsReads shows the reads alone over growing files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/CmpRondel/CmpRondelItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

std::string SettingsText(int loggers, int components)
{
    std::string t = "[CmpLog]\r\n";
    for (int n = 0; n < loggers; ++n)
        t += "Logger." + std::to_string(n) + ".Name=L" + std::to_string(n) + "\r\n";
    t += "\r\n[ComponentManager]\r\n";
    for (int n = 0; n < components; ++n)
        t += "Component." + std::to_string(n) + "=Missing" + std::to_string(n) + "\r\n";
    return t;
}

std::filesystem::path WriteSettings(const std::string& tag, const std::string& text)
{
    auto dir = std::filesystem::temp_directory_path() / ("bench_settings_" + std::to_string(::getpid()) + tag);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Rondel.ini", std::ios::binary) << text;
    return dir;
}

// One full start per process: the full exit cannot be undone.
void BM_StartUpWith2000LoggersAnd20000Components(benchmark::State& state)
{
    auto dir = WriteSettings("_start", SettingsText(2000, 20000));
    std::string ini = (dir / "Rondel.ini").string();
    RondelSetSettingsFile(ini.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(InitComponents());
    RondelUnloadStep();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StartUpWith2000LoggersAnd20000Components)->Iterations(1)->Unit(benchmark::kMillisecond);

// Opening the settings and reading every logger name and component key once.
void BM_SettingsReads(benchmark::State& state)
{
    const int loggers = (int)state.range(0);
    auto dir = WriteSettings("_reads" + std::to_string(loggers), SettingsText(loggers, loggers * 10));
    std::string ini = (dir / "Rondel.ini").string();
    for (auto _ : state) {
        SettgSetDatabaseName(ini.c_str());
        char buf[32];
        for (int n = 0; n < loggers; ++n) {
            RTS_I32 size = sizeof(buf);
            SettgGetStringValue("CmpLog", ("Logger." + std::to_string(n) + ".Name").c_str(), buf, &size, "", 0);
        }
        for (int n = 0; n < loggers * 10; ++n) {
            RTS_I32 size = sizeof(buf);
            SettgGetStringValue("ComponentManager", ("Component." + std::to_string(n)).c_str(), buf, &size, "", 0);
        }
    }
    state.SetComplexityN(loggers);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SettingsReads)->Arg(250)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

} // namespace
