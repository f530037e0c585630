// One name lookup (CMGetAPI) with the whole static component table listed,
// and with more components added: the cost must stay flat as the system
// grows, because later components resolve names per operation.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "runtime/CM/CMItf.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

// Times one by-name lookup in a component registry built up inside the process. The static table
// is registered first, then generated components are added until the requested number exists, and
// only then does the timed loop run. Names, tables and services live in globals because the
// registered rows point into them, and nothing registered is removed between runs.
void Nothing() {}

// Extra components, each exporting kRows functions of its own.
constexpr int kRows = 100;
constexpr int kMaxExtra = 64;
std::vector<std::string> g_names;
std::vector<std::vector<CmpExportEntry>> g_tables;
CmpServices g_services[kMaxExtra];
int g_building = 0;

// The signature carries no context, so the component number is a template argument and each N gets
// its own function, reading g_tables[N] when called.
template <int N> RTS_RESULT ExtraExport(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*)
{
    return CmpRegisterTables(&g_services[N], nullptr, g_tables[N].data(), 0x7000 + N);
}
RTS_UI32 ExtraVersion() { return 0x01000000; }
template <int N> RTS_RESULT ExtraEntry(CmpEntryInfo* pInfo)
{
    return CmpFillEntry(pInfo, &g_services[N], 0x7000 + N, ExtraExport<N>, CmpImportNone, ExtraVersion,
                        CmpCreateInstanceNone, CmpDeleteInstanceNone, CmpHookNone);
}
template <int... I> constexpr auto MakeEntries(std::integer_sequence<int, I...>)
{
    return std::array<PF_CmpEntry, sizeof...(I)>{ExtraEntry<I>...};
}
const auto kExtraEntries = MakeEntries(std::make_integer_sequence<int, kMaxExtra>{});

void Add(const char* name, PF_CmpEntry entry)
{
    CmpRecord tmpl{};
    tmpl.pszName = name;
    tmpl.hModule = RTS_INVALID_HANDLE;
    tmpl.pfEntry = entry;
    tmpl.usState = CMP_STATE_LOADED;
    tmpl.usFlags = CMP_FLAG_STATIC;
    RTS_RESULT r = ERR_FAILED;
    auto* rec = static_cast<CmpRecord*>(CMAddComponent(&tmpl, &r));
    // State is advanced on the record that CMAddComponent returned, since tmpl is a local that
    // ends with this call.
    if (rec != nullptr && CMCallEntry(rec, 0) == ERR_OK)
        rec->usState = CMP_STATE_ENTRY_DONE;
}

// The whole static table (and CM) listed once per process.
void StaticTableUp()
{
    static bool up = [] {
        char dir[] = "/tmp/benchcmXXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        std::string ini = std::string(dir) + "/Rondel.ini";
        std::fclose(std::fopen(ini.c_str(), "w"));
        SettgSetDatabaseName(ini.c_str());
        CmpEntryInfo info{};
        CmpMemPool__Entry(&info);
        info.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
        CMRegistryCreate();
        CMRegistryCreateLocks();
        Add("CM", CM__Entry);
        for (const CmpStaticEntry* row = RondelStaticTable(); row->pszName[0] != '\0'; ++row)
            Add(row->pszName, row->pfEntry);
        return true;
    }();
    (void)up;
}

void AddExtra(int upTo)
{
    // g_building persists across runs, so upTo is a total: after 16, asking for 64 adds 48. It
    // must not exceed kMaxExtra.
    for (; g_building < upTo; ++g_building) {
        int n = g_building;
        auto& t = g_tables.emplace_back();
        for (int i = 0; i < kRows; ++i) {
            g_names.push_back("Extra" + std::to_string(n) + "Fn" + std::to_string(i));
        }
        // The last kRows names belong to this component: for n = 2 and i = 5, 300 - 100 + 5 gives
        // index 205, "Extra2Fn5".
        for (int i = 0; i < kRows; ++i)
            t.push_back({(RTS_VOID_FCTPTR)Nothing, g_names[g_names.size() - kRows + i].c_str(), 0, 0});
        // The table is handed over without a row count, so this row marks its end.
        t.push_back(CMP_TABLE_END);
        static std::vector<std::string> cmpNames;
        cmpNames.reserve(kMaxExtra);
        cmpNames.push_back("Extra" + std::to_string(n));
        Add(cmpNames.back().c_str(), kExtraEntries[n]);
    }
}

// Arg: extra components of kRows rows each on top of the static table.
void BM_LookupOneName(benchmark::State& state)
{
    StaticTableUp();
    // Reserving up front keeps the c_str() pointers in the rows valid; a reallocation would move
    // these short strings.
    g_names.reserve(kMaxExtra * kRows);
    g_tables.reserve(kMaxExtra);
    AddExtra((int)state.range(0));
    RTS_VOID_FCTPTR pf = nullptr;
    for (auto _ : state) {
        RTS_RESULT r = CMGetAPI("SysTaskGetName", &pf, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(pf);
    }
    if (pf == nullptr)
        state.SkipWithError("not found");
}
// Ascending order matters: components stay registered, so a smaller count run after a larger one
// would measure the larger system.
BENCHMARK(BM_LookupOneName)->Arg(0)->Arg(16)->Arg(64);

} // namespace
