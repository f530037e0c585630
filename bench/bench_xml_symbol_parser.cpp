// The symbol configuration parser on a generated file of 100,000 symbols (a
// mix of simple variables, structures and arrays in folders) beside a bare
// expat parse of the same file with empty handlers. BM_Ratio reports, in one
// run, the parser's time over expat's (target at most 1.5) and the bytes the
// results hold over the bytes of the raw descriptions (target at most 2).
#define XML_UNICODE
#include <expat.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace {

// Each unit is a folder with 30 simple variables, a structure of 8 members
// and an array of 10 elements: 50 symbols.
constexpr int kUnits = 2000;

std::string Generate()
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

struct Fixture {
    std::string path;
    std::string text;
    Fixture()
    {
        CmpEntryInfo pools{};
        CmpMemPool__Entry(&pools);
        pools.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpEntryInfo info{};
        CmpXMLParser__Entry(&info);
        info.pfHookFunction(CH_INIT2, 0, 0);
        text = Generate();
        path = "/tmp/bench_xml_symbol_parser_" + std::to_string(::getpid()) + ".xml";
        std::ofstream(path, std::ios::binary) << text;
    }
    ~Fixture() { std::remove(path.c_str()); }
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

RTS_UI32 ParseOnce(bool monitoring, size_t* pResultBytes = nullptr, size_t* pRawBytes = nullptr)
{
    CXmlSymbolParser parser(F().path.c_str(), monitoring ? 1 : 0, 0, 0);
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
    F();
    for (auto _ : state)
        benchmark::DoNotOptimize(BareExpat(F().path));
    state.counters["bytes"] = (double)F().text.size();
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

void BM_SymbolParser(benchmark::State& state)
{
    F();
    RTS_UI32 count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = ParseOnce(state.range(0) != 0));
    state.counters["symbols"] = count;
}
BENCHMARK(BM_SymbolParser)->Arg(1)->Arg(0)->ArgName("monitoring")->Unit(benchmark::kMillisecond);

// Both parses alternately in one run, so the ratio holds for one machine state.
void BM_Ratio(benchmark::State& state)
{
    F();
    using Clock = std::chrono::steady_clock;
    Clock::duration bare{}, parse{};
    RTS_UI32 count = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(BareExpat(F().path));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(count = ParseOnce(false));
        auto t2 = Clock::now();
        bare += t1 - t0;
        parse += t2 - t1;
    }
    size_t resultBytes = 0, rawBytes = 0;
    ParseOnce(false, &resultBytes, &rawBytes);
    state.counters["symbols"] = count;
    state.counters["time_ratio"] = (double)parse.count() / (double)bare.count();
    state.counters["result_bytes"] = (double)resultBytes;
    state.counters["raw_bytes"] = (double)rawBytes;
    state.counters["memory_ratio"] = (double)resultBytes / (double)rawBytes;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
