// The symbol configuration parser beside a bare expat parse of the same file
// with empty handlers, on two generated files of 100,000 symbols each: the
// flat one (simple variables, a structure and an array in each folder) and a
// nested one (structures four levels deep, arrays of one to three dimensions,
// an array of three-dimensional arrays and arrays of structures). BM_Ratio
// reports, in one run, the parser's time over expat's (target at most 1.5) and
// the bytes the results hold over the bytes of the raw descriptions.
// BM_PeakRss measures the peak resident set of one bare expat pass, one parse
// and five parses in a row, each in a child process of its own (targets: one parse
// at most 2x expat, five parses at most one parse plus 10 %):
//   taskset -c 5 build/rel/bench/bench_xml_symbol_parser --benchmark_repetitions=7
//   --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#define XML_UNICODE
#include <expat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchStats.h"
#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace {

// Each unit is a folder with 30 simple variables, a structure of 8 members
// and an array of 10 elements: 50 symbols.
constexpr int kUnits = 2000;

std::string GenerateFlat()
{
    static const char* kSimple[][3] = {
        {"T_BOOL", "1", "BOOL"}, {"T_INT", "2", "INT"},   {"T_DINT", "4", "DINT"},
        {"T_REAL", "4", "REAL"}, {"T_LREAL", "8", "LREAL"}, {"T_WORD", "2", "WORD"},
        {"T_STRING", "81", "STRING(80)"}, {"T_TIME", "4", "TIME"},
    };
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n<Header>"
         "<ProjectInfo appname=\"BenchApp\" dataguid=\"12345678-9abc-def0-1234-56789abcdef0\"/></Header>\n<TypeList>\n";
    for (auto& t : kSimple)
        o << "<TypeSimple name=\"" << t[0] << "\" size=\"" << t[1] << "\" swapsize=\"" << (t[1][0] == '8' ? "8" : "0")
          << "\" typeclass=\"Simple\" iecname=\"" << t[2] << "\"/>\n";
    o << "<TypeUserDef name=\"T_MOTOR\" size=\"28\" nativesize=\"0\" typeclass=\"Userdef\" iecname=\"ST_Motor\">\n";
    static const char* kMembers[][3] = {
        {"bEnable", "T_BOOL", "0"}, {"bRunning", "T_BOOL", "1"}, {"iMode", "T_INT", "2"},
        {"diCount", "T_DINT", "4"}, {"rSpeed", "T_REAL", "8"},   {"rCurrent", "T_REAL", "12"},
        {"lrEnergy", "T_LREAL", "16"}, {"tOnTime", "T_TIME", "24"},
    };
    for (auto& m : kMembers)
        o << "  <UserDefElement iecname=\"" << m[0] << "\" type=\"" << m[1] << "\" compileroffset=\"" << m[2]
          << "\" vartype=\"VAR\"/>\n";
    o << "</TypeUserDef>\n<TypeArray name=\"T_ARR\" size=\"20\" nativesize=\"0\" typeclass=\"Array\" "
         "iecname=\"ARRAY [0..9] OF INT\" basetype=\"T_INT\"><ArrayDim minrange=\"0\" maxrange=\"9\"/></TypeArray>\n"
         "</TypeList>\n<NodeList>\n";
    for (int u = 0; u < kUnits; ++u) {
        o << "<Node name=\"Station" << u << "\">\n";
        unsigned offset = (unsigned)u * 512;
        for (int v = 0; v < 30; ++v) {
            auto& t = kSimple[v % 8];
            o << "  <Node name=\"Value_" << v << "\" type=\"" << t[0] << "\" access=\"ReadWrite\" area=\"4\" offset=\""
              << offset << "\" directaddress=\"%MB" << offset << "\"><Comment>generated</Comment></Node>\n";
            offset += 8;
        }
        o << "  <Node name=\"Motor\" type=\"T_MOTOR\" access=\"ReadWrite\" area=\"4\" offset=\"" << offset << "\"/>\n";
        o << "  <Node name=\"Samples\" type=\"T_ARR\" access=\"Read\" area=\"4\" offset=\"" << offset + 32 << "\"/>\n";
        o << "</Node>\n";
    }
    o << "</NodeList>\n</Symbolconfiguration>\n";
    return o.str();
}

// Per folder 100 symbols: a four-level structure (61 with its members and
// elements), an array of structures (11), a two-dimensional array (7) and 21
// simple variables.
constexpr int kNestedUnits = 1000;

std::string GenerateNested()
{
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n<Header>"
         "<ProjectInfo appname=\"NestedApp\" dataguid=\"12345678-9abc-def0-1234-56789abcdef1\"/></Header>\n<TypeList>\n";
    static const char* kSimple[][3] = {
        {"T_BOOL", "1", "BOOL"}, {"T_INT", "2", "INT"}, {"T_DINT", "4", "DINT"},
        {"T_REAL", "4", "REAL"}, {"T_LREAL", "8", "LREAL"},
    };
    for (auto& t : kSimple)
        o << "<TypeSimple name=\"" << t[0] << "\" size=\"" << t[1] << "\" swapsize=\"" << t[1]
          << "\" typeclass=\"Simple\" iecname=\"" << t[2] << "\"/>\n";
    auto userDef = [&](const char* name, int size, const char* iec,
                       std::initializer_list<std::array<const char*, 3>> members) {
        o << "<TypeUserDef name=\"" << name << "\" size=\"" << size << "\" nativesize=\"0\" typeclass=\"Userdef\" iecname=\""
          << iec << "\">\n";
        for (auto& m : members)
            o << "  <UserDefElement iecname=\"" << m[0] << "\" type=\"" << m[1] << "\" compileroffset=\"" << m[2]
              << "\" vartype=\"VAR\"/>\n";
        o << "</TypeUserDef>\n";
    };
    auto array = [&](const char* name, int size, const char* iec, const char* base,
                     std::initializer_list<std::array<int, 2>> dims) {
        o << "<TypeArray name=\"" << name << "\" size=\"" << size << "\" nativesize=\"0\" typeclass=\"Array\" iecname=\""
          << iec << "\" basetype=\"" << base << "\">";
        for (auto& d : dims)
            o << "<ArrayDim minrange=\"" << d[0] << "\" maxrange=\"" << d[1] << "\"/>";
        o << "</TypeArray>\n";
    };
    userDef("T_L4", 16, "ST_Level4",
            {{"bFlag", "T_BOOL", "0"}, {"iCode", "T_INT", "2"}, {"diCount", "T_DINT", "4"}, {"lrValue", "T_LREAL", "8"}});
    array("T_A1", 8, "ARRAY [0..3] OF INT", "T_INT", {{0, 3}});
    userDef("T_L3", 32, "ST_Level3", {{"stLeaf", "T_L4", "0"}, {"iValue", "T_INT", "16"}, {"aValues", "T_A1", "18"}});
    array("T_AS", 32, "ARRAY [0..1] OF ST_Level4", "T_L4", {{0, 1}});
    array("T_A2", 24, "ARRAY [0..1, 0..2] OF REAL", "T_REAL", {{0, 1}, {0, 2}});
    userDef("T_L2", 96, "ST_Level2", {{"stInner", "T_L3", "0"}, {"aLeaves", "T_AS", "32"}, {"mGrid", "T_A2", "64"}});
    array("T_A3", 16, "ARRAY [0..1, 0..1, 0..1] OF INT", "T_INT", {{0, 1}, {0, 1}, {0, 1}});
    array("T_A4", 32, "ARRAY [0..1] OF ARRAY [0..1, 0..1, 0..1] OF INT", "T_A3", {{0, 1}});
    userDef("T_L1", 160, "ST_Level1",
            {{"stMiddle", "T_L2", "0"}, {"aCube", "T_A3", "96"}, {"aHyper", "T_A4", "112"}, {"rSet", "T_REAL", "144"}});
    o << "</TypeList>\n<NodeList>\n";
    for (int u = 0; u < kNestedUnits; ++u) {
        o << "<Node name=\"Line" << u << "\">\n";
        unsigned offset = (unsigned)u * 512;
        o << "  <Node name=\"stMachine\" type=\"T_L1\" access=\"ReadWrite\" area=\"4\" offset=\"" << offset << "\"/>\n";
        o << "  <Node name=\"aParts\" type=\"T_AS\" access=\"Read\" area=\"4\" offset=\"" << offset + 160 << "\"/>\n";
        o << "  <Node name=\"mTable\" type=\"T_A2\" access=\"Read\" area=\"4\" offset=\"" << offset + 192 << "\"/>\n";
        offset += 216;
        for (int v = 0; v < 21; ++v) {
            auto& t = kSimple[v % 5];
            o << "  <Node name=\"Value_" << v << "\" type=\"" << t[0] << "\" access=\"ReadWrite\" area=\"4\" offset=\""
              << offset << "\"/>\n";
            offset += 8;
        }
        o << "</Node>\n";
    }
    o << "</NodeList>\n</Symbolconfiguration>\n";
    return o.str();
}

struct File {
    std::string path;
    std::string text;
};

struct Fixture {
    File files[2]; // flat, nested
    Fixture()
    {
        CmpEntryInfo pools{};
        CmpMemPool__Entry(&pools);
        pools.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpEntryInfo info{};
        CmpXMLParser__Entry(&info);
        info.pfHookFunction(CH_INIT2, 0, 0);
        files[0].text = GenerateFlat();
        files[1].text = GenerateNested();
        for (int i = 0; i < 2; ++i) {
            files[i].path = "/tmp/bench_xml_symbol_parser_" + std::to_string(::getpid()) + (i == 0 ? "_flat" : "_nested") + ".xml";
            std::ofstream(files[i].path, std::ios::binary) << files[i].text;
        }
    }
    ~Fixture()
    {
        for (auto& f : files)
            std::remove(f.path.c_str());
    }
};

Fixture& F()
{
    static Fixture f;
    return f;
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoChars(void*, const XML_Char*, int) {}

// The file read whole and parsed by expat with empty handlers, as the kit's
// XML component does it.
bool BareExpat(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> buf((size_t)in.tellg());
    in.seekg(0);
    in.read(buf.data(), (std::streamsize)buf.size());
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoChars);
    bool ok = XML_Parse(p, buf.data(), (int)buf.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

const File& FileOf(const benchmark::State& state) { return F().files[state.range(0) != 0 ? 1 : 0]; }

RTS_UI32 ParseOnce(const std::string& path, bool monitoring, size_t* pResultBytes = nullptr,
                   size_t* pRawBytes = nullptr)
{
    CXmlSymbolParser parser(path.c_str(), monitoring ? 1 : 0, 0, 0);
    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 count = 0, total = 0;
    char** addrs = nullptr;
    size_t before = mallinfo2().uordblks;
    if (parser.Parse(&syms, &count, nullptr, nullptr, &addrs, &total) != PLCCOM_OK)
        return 0;
    if (pResultBytes != nullptr) {
        *pResultBytes = mallinfo2().uordblks - before;
        size_t raw = 0;
        for (RTS_UI32 i = 0; i < count; ++i)
            raw += sizeof(PlcSymbolDesc) + std::strlen(syms[i].pszName) + 1 + std::strlen(syms[i].pszType) + 1;
        *pRawBytes = raw;
    }
    return count;
}

void BM_BareExpat(benchmark::State& state)
{
    const File& f = FileOf(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(BareExpat(f.path));
    state.counters["bytes"] = (double)f.text.size();
}
BENCHMARK(BM_BareExpat)->Arg(0)->Arg(1)->ArgName("nested")->Unit(benchmark::kMillisecond)->Apply(bench::AddMinMax);

void BM_SymbolParser(benchmark::State& state)
{
    const File& f = FileOf(state);
    RTS_UI32 count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = ParseOnce(f.path, state.range(1) != 0));
    state.counters["symbols"] = count;
}
BENCHMARK(BM_SymbolParser)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"nested", "monitoring"})
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::AddMinMax);

// Both parses alternately in one run, so the ratio holds for one machine state.
void BM_Ratio(benchmark::State& state)
{
    const File& f = FileOf(state);
    using Clock = std::chrono::steady_clock;
    Clock::duration bare{}, parse{};
    RTS_UI32 count = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(BareExpat(f.path));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(count = ParseOnce(f.path, false));
        auto t2 = Clock::now();
        bare += t1 - t0;
        parse += t2 - t1;
    }
    size_t resultBytes = 0, rawBytes = 0;
    ParseOnce(f.path, false, &resultBytes, &rawBytes);
    state.counters["symbols"] = count;
    state.counters["time_ratio"] = (double)parse.count() / (double)bare.count();
    state.counters["result_bytes"] = (double)resultBytes;
    state.counters["raw_bytes"] = (double)rawBytes;
    state.counters["memory_ratio"] = (double)resultBytes / (double)rawBytes;
}
BENCHMARK(BM_Ratio)->Arg(0)->Arg(1)->ArgName("nested")->Unit(benchmark::kMillisecond)->MinTime(2.0)->Apply(bench::AddMinMax);

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
long StatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return std::atol(line.c_str() + n);
    return -1;
}

// The peak resident set that `work` adds, in kilobytes, measured in a child
// process: it starts from the parent's heap, the peak mark is reset, and the
// growth of the peak over the resident set before it is the figure.
template <typename Work>
long PeakGrowthKb(Work work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to VmRSS
        long before = StatusKb("VmRSS:");
        work();
        long grown = StatusKb("VmHWM:") - before;
        (void)!::write(fds[1], &grown, sizeof(grown));
        ::_exit(0);
    }
    ::close(fds[1]);
    long grown = -1;
    if (pid < 0 || ::read(fds[0], &grown, sizeof(grown)) != (ssize_t)sizeof(grown))
        grown = -1;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return grown;
}

// Peaks of one bare expat pass, one parse and five parses one after the other
// (each parser destroyed before the next is made), the ratios from one run.
void BM_PeakRss(benchmark::State& state)
{
    const File& f = FileOf(state);
    long expat = 0, one = 0, five = 0, expatFive = 0;
    for (auto _ : state) {
        expat = PeakGrowthKb([&] { BareExpat(f.path); });
        expatFive = PeakGrowthKb([&] {
            for (int i = 0; i < 5; ++i)
                BareExpat(f.path);
        });
        one = PeakGrowthKb([&] { ParseOnce(f.path, false); });
        five = PeakGrowthKb([&] {
            for (int i = 0; i < 5; ++i)
                ParseOnce(f.path, false);
        });
    }
    state.counters["expat_kb"] = (double)expat;
    state.counters["one_parse_kb"] = (double)one;
    state.counters["five_parses_kb"] = (double)five;
    state.counters["one_vs_expat"] = (double)one / (double)expat;
    state.counters["five_vs_five_expat"] = (double)five / (double)expatFive;
    state.counters["five_vs_one"] = (double)five / (double)one;
}
BENCHMARK(BM_PeakRss)->Arg(0)->Arg(1)->ArgName("nested")->Iterations(1)->Unit(benchmark::kMillisecond)->Apply(bench::AddMinMax);

} // namespace
