// The cyclic lists' hot paths beside plainly written floors, in one run:
// - one update pass of a 1,000-symbol list, a tenth of it changed since the
//   pass before: the handler's change detection and change list (the compare,
//   the report, the copies) beside a loop over a pointer array of records that
//   compares each state byte and value and copies size + 7 bytes of each into
//   its own previous copy ("x_floor", target at most 2); and the heap
//   allocations of a steady pass on the list's update task ("allocs_per_pass",
//   target 0), its values coming through the transport;
// - the write-through of 100 names into 50 lists of 1,000 symbols without
//   data-change callbacks beside 100 lookups per list in a case-folded
//   multimap ("x_floor", target at most 2).
// Each iteration runs the handler's side and the floor once (they alternate,
// so machine load falls on both).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchAllocCount.h"
#include "BenchPin.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CycVarList.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "os/SysEvent/SysEventItf.h"
#include "handler/CRondel/RondelTestConfig.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"

namespace {

constexpr RTS_UI32 kSymbols = 1000;
constexpr RTS_UI32 kChangeStep = 10; // every tenth symbol changes in each pass
constexpr RTS_UI32 kSize = 4;
constexpr RTS_UI32 kLists = 50;
constexpr RTS_UI32 kWritten = 100;

// Variable lists whose records live here; each SendVarList brings the changes
// the bench asked for, without allocating.
class BenchTransport : public rts::test::ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    struct List {
        std::vector<std::vector<RTS_UI8>> records;
        std::vector<RTS_UI8*> ptrs;
        RTS_UI32 pass = 0;
    };
    std::atomic<bool> changeOnRead{false};

    PLCCOM_VARLIST DefineVarList(const char**, RTS_UI32 ulCount, RTS_I32, RTS_UI32, RTS_I32* pResult) override
    {
        auto l = std::make_unique<List>();
        l->records.assign(ulCount, std::vector<RTS_UI8>(CycValueRecordBytes(kSize), 0));
        for (auto& r : l->records) {
            r[CYCVARLIST_STATE_OFFSET] = 1;
            l->ptrs.push_back(r.data());
        }
        *pResult = 0;
        lists_.push_back(std::move(l));
        return reinterpret_cast<PLCCOM_VARLIST>(lists_.back().get());
    }
    RTS_I32 DeleteVarList(PLCCOM_VARLIST, RTS_I32 = 0) override { return 0; }
    RTS_I32 GetVarSizes(PLCCOM_VARLIST, RTS_UI32* pulSizes, RTS_UI32 ulCount, RTS_UI32) override
    {
        for (RTS_UI32 i = 0; i < ulCount; ++i)
            pulSizes[i] = kSize;
        return 0;
    }
    RTS_I32 SendVarList(PLCCOM_VARLIST h, RTS_HANDLE, RTS_HANDLE, RTS_I32* pbDone, RTS_I32, RTS_I32*) override
    {
        auto* l = reinterpret_cast<List*>(h);
        if (changeOnRead.load())
            Touch(l->ptrs.data(), ++l->pass);
        *pbDone = 1;
        return 0;
    }
    RTS_I32 ReadVarList(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        return GetValues(h, pppValues, pulCount);
    }
    RTS_I32 GetValues(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        auto* l = reinterpret_cast<List*>(h);
        *pppValues = l->ptrs.data();
        *pulCount = (RTS_UI32)l->ptrs.size();
        return 0;
    }
    RTS_I32 WriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }
    RTS_I32 WriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }

    // A tenth of the records get a new value: every tenth symbol, from an offset that moves.
    static void Touch(RTS_UI8** ppRecords, RTS_UI32 ulPass)
    {
        for (RTS_UI32 i = ulPass % kChangeStep; i < kSymbols; i += kChangeStep)
            ppRecords[i][CYCVARLIST_VALUE_OFFSET] = (RTS_UI8)(ulPass + i);
    }

private:
    std::vector<std::unique_ptr<List>> lists_;
};

// Takes every change; counts the update-ready reports and wakes the bench.
class PassCallback : public CRondelCallback {
public:
    PassCallback() : CRondelCallback(SysEventCreate(nullptr, nullptr), 1) {}
    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        if (pEvent->ulType == RONDEL_EVENT_LIST_UPDATED) {
            passes.fetch_add(1);
            SysEventSet(m_hEvent);
        }
        return 0;
    }
    std::atomic<long> passes{0};
};

class BenchRondel : public CRondel {
public:
    ~BenchRondel() override { Disconnect(); }
    // The handler's write-through as a synchronous write runs it, under the online access.
    void WriteThrough(const char* const* ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, const RTS_UI32* pulSizes)
    {
        EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
        CycWriteThrough(ppszNames, ulCount, ppValues, pulSizes);
        LeaveOnlineAccess();
    }
};

// A running handler on the bench transport, with the names of 1,000 symbols.
struct Handler {
    BenchTransport* t = nullptr;
    std::unique_ptr<rts::RondelScopedTransportFactory> factory;
    std::unique_ptr<BenchRondel> rondel;
    std::vector<std::string> names;
    std::vector<const char*> namePtrs;
    bool ok = false;

    Handler()
    {
        factory = std::make_unique<rts::RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            t = new BenchTransport(r.pConfig, r.pDevice, r.hLogger);
            return static_cast<CPLCComBase*>(t);
        });
        rondel = std::make_unique<BenchRondel>();
        rts::test::DeviceDescBuilder device;
        device.Num("WriteThroughReadCache", 1);
        const RTS_I32 rc = rts::test::ConfigureRondel(
            *rondel,
            [](PlcConfig& c) {
                c.ulId = 1;
                c.pszName = PlcStrDup("PLC1");
                c.bActive = 1;
                c.ulTimeout = 1000;
                c.ulNumTries = 1;
                c.ulReconnectTime = 20000;
            },
            device.get());
        ok = rc == RESULT_OK && rondel->Connect(0xFFFFFFFFu, nullptr, 0) == RESULT_OK &&
             rondel->GetState() == STATE_RUNNING;
        for (RTS_UI32 i = 0; i < kSymbols; ++i) {
            char n[32];
            std::snprintf(n, sizeof(n), "Prg.Value%04u", (unsigned)i);
            names.emplace_back(n);
        }
        for (auto& n : names)
            namePtrs.push_back(n.c_str());
    }
    ~Handler()
    {
        rondel.reset();
        factory.reset();
    }
    CycVarList* Define(CRondelCallback* pCallback, RTS_HANDLE hEvent)
    {
        RTS_I32 result = -1;
        CycVarList* l = rondel->CycDefineVarList(namePtrs.data(), kSymbols, 200, pCallback, pCallback, hEvent, 0,
                                                  &result, nullptr);
        return result == RESULT_OK ? l : nullptr;
    }
};

// The floor of one pass: the per-record work, written plainly.
struct FloorList {
    std::vector<std::vector<RTS_UI8>> current;
    std::vector<RTS_UI8*> ptrs;
    std::vector<RTS_UI8*> previous;
    std::vector<RTS_UI32> sizes;
    std::vector<RTS_UI8*> changed;
    std::vector<RTS_UI32> indices;
    RTS_UI32 changedCount = 0;

    FloorList()
    {
        current.assign(kSymbols, std::vector<RTS_UI8>(kSize + 7, 0));
        for (auto& r : current) {
            r[CYCVARLIST_STATE_OFFSET] = 1;
            ptrs.push_back(r.data());
            previous.push_back(new RTS_UI8[kSize + 7]());
        }
        sizes.assign(kSymbols, kSize);
        changed.assign(kSymbols, nullptr);
        indices.assign(kSymbols, 0);
    }
    ~FloorList()
    {
        for (RTS_UI8* p : previous)
            delete[] p;
    }
    void Pass()
    {
        changedCount = 0;
        for (RTS_UI32 i = 0; i < kSymbols; ++i) {
            const RTS_UI8* c = ptrs[i];
            const RTS_UI8* p = previous[i];
            if (c[4] != p[4] || (c[4] != 0 && std::memcmp(c + 5, p + 5, sizes[i]) != 0)) {
                changed[changedCount] = ptrs[i];
                indices[changedCount++] = i;
            }
        }
        if (changedCount != 0)
            for (RTS_UI32 i = 0; i < kSymbols; ++i)
                std::memcpy(previous[i], ptrs[i], sizes[i] + 7);
    }
};

void BM_CycUpdatePass(benchmark::State& state)
{
    bench::PinOnce();
    Handler h;
    PassCallback cb;
    CycVarList* list = h.ok ? h.Define(&cb, RTS_INVALID_HANDLE) : nullptr;
    if (list == nullptr) {
        state.SkipWithError("no list");
        return;
    }
    // After the task's first read the list holds the transport's records; then
    // the task reads no more, and this thread runs its passes' change detection.
    while (cb.passes.load() == 0)
        SysEventWait(cb.GetEvent(), 1000);
    h.rondel->CycDisableVarList(list);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a pass under way ends
    FloorList floor;
    RTS_UI8** ours = nullptr;
    RTS_UI32 n = 0;
    h.t->GetValues(list->m_hVarList, &ours, &n);
    // Both sides start from previous copies of every record.
    list->Lock();
    h.rondel->CycBuildChangedList(list);
    list->Unlock();
    floor.Pass();
    RTS_UI32 pass = 0;
    double tOurs = 0, tFloor = 0;
    RTS_UI64 changedOurs = 0, changedFloor = 0;
    for (auto _ : state) {
        ++pass;
        BenchTransport::Touch(ours, pass);
        const auto t0 = std::chrono::steady_clock::now();
        list->Lock();
        h.rondel->CycBuildChangedList(list);
        changedOurs += list->m_ulChangedCount;
        list->Unlock();
        const auto t1 = std::chrono::steady_clock::now();
        BenchTransport::Touch(floor.ptrs.data(), pass);
        const auto t2 = std::chrono::steady_clock::now();
        floor.Pass();
        changedFloor += floor.changedCount;
        const auto t3 = std::chrono::steady_clock::now();
        tOurs += std::chrono::duration<double>(t1 - t0).count();
        tFloor += std::chrono::duration<double>(t3 - t2).count();
    }
    const double iters = (double)state.iterations();
    state.counters["x_floor"] = tOurs / tFloor;
    state.counters["ns_per_pass"] = tOurs * 1e9 / iters;
    state.counters["floor_ns_per_pass"] = tFloor * 1e9 / iters;
    state.counters["changed_per_pass"] = (double)changedOurs / iters;
    if (changedOurs != changedFloor)
        state.SkipWithError(("the two sides found different changes: " + std::to_string(changedOurs) + " " + std::to_string(changedFloor)).c_str());
    h.rondel->CycDeleteVarList(list, 0);
}
BENCHMARK(BM_CycUpdatePass)->Repetitions(5)->UseRealTime();

// Steady passes of the list's own update task, each started by the caller's
// event and its values changed by the transport: heap allocations per pass.
void BM_CycUpdateTaskAllocs(benchmark::State& state)
{
    bench::PinOnce();
    Handler h;
    PassCallback cb;
    RTS_HANDLE hCaller = SysEventCreate(nullptr, nullptr);
    h.t->changeOnRead.store(true);
    CycVarList* list = h.ok ? h.Define(&cb, hCaller) : nullptr;
    if (list == nullptr) {
        state.SkipWithError("no list");
        SysEventDelete(hCaller);
        return;
    }
    auto onePass = [&] {
        const long before = cb.passes.load();
        SysEventSet(hCaller);
        while (cb.passes.load() == before)
            SysEventWait(cb.GetEvent(), 1000);
    };
    for (int i = 0; i < 5; ++i) // the first passes make the previous copies
        onePass();
    char name[64];
    std::snprintf(name, sizeof(name), "PLC1_UpdateThread%p", (void*)list);
    bench::alloc::WatchThread(name);
    const long start = bench::alloc::Watched();
    long passes = 0;
    for (auto _ : state) {
        onePass();
        ++passes;
    }
    state.counters["allocs_per_pass"] = (double)(bench::alloc::Watched() - start) / (double)passes;
    bench::alloc::Unwatch();
    h.rondel->CycDeleteVarList(list, 0);
    h.rondel.reset();
    SysEventDelete(hCaller);
}
BENCHMARK(BM_CycUpdateTaskAllocs)->Iterations(300)->UseRealTime();

std::string Folded(const char* psz)
{
    std::string s(psz);
    for (char& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

void BM_CycWriteThrough(benchmark::State& state)
{
    bench::PinOnce();
    Handler h;
    std::vector<CycVarList*> lists;
    for (RTS_UI32 i = 0; h.ok && i < kLists; ++i)
        if (CycVarList* l = h.Define(nullptr, RTS_INVALID_HANDLE))
            lists.push_back(l);
    if (lists.size() != kLists) {
        state.SkipWithError("no lists");
        return;
    }
    // Every tenth name, written in other letter case, as a caller may.
    std::vector<std::string> written;
    std::vector<const char*> writtenPtrs;
    for (RTS_UI32 i = 0; i < kWritten; ++i) {
        std::string n = h.names[i * 10];
        for (char& c : n)
            c = (char)std::toupper((unsigned char)c);
        written.push_back(n);
    }
    for (auto& n : written)
        writtenPtrs.push_back(n.c_str());
    std::vector<RTS_UI32> value(kWritten, 0x5A5A5A5Au), sizes(kWritten, kSize);
    std::vector<RTS_UI8*> valuePtrs;
    for (auto& v : value)
        valuePtrs.push_back(reinterpret_cast<RTS_UI8*>(&v));

    // The floor: per list a multimap from the folded name to the record.
    struct FloorIndex {
        std::multimap<std::string, RTS_UI8*> byName;
        std::vector<std::vector<RTS_UI8>> records;
    };
    std::vector<FloorIndex> floor(kLists);
    for (FloorIndex& f : floor) {
        f.records.assign(kSymbols, std::vector<RTS_UI8>(kSize + 7, 0));
        for (RTS_UI32 i = 0; i < kSymbols; ++i)
            f.byName.emplace(Folded(h.namePtrs[i]), f.records[i].data());
    }
    std::string key;
    double tOurs = 0, tFloor = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        h.rondel->WriteThrough(writtenPtrs.data(), kWritten, valuePtrs.data(), sizes.data());
        const auto t1 = std::chrono::steady_clock::now();
        for (FloorIndex& f : floor) {
            for (RTS_UI32 n = 0; n < kWritten; ++n) {
                key.assign(writtenPtrs[n]);
                for (char& c : key)
                    c = (char)std::tolower((unsigned char)c);
                auto range = f.byName.equal_range(key);
                for (auto it = range.first; it != range.second; ++it)
                    std::memcpy(it->second + CYCVARLIST_VALUE_OFFSET, valuePtrs[n], sizes[n]);
            }
        }
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(floor[0].records[0][5]);
        tOurs += std::chrono::duration<double>(t1 - t0).count();
        tFloor += std::chrono::duration<double>(t2 - t1).count();
    }
    const double iters = (double)state.iterations();
    state.counters["x_floor"] = tOurs / tFloor;
    state.counters["us_per_write"] = tOurs * 1e6 / iters;
    state.counters["floor_us_per_write"] = tFloor * 1e6 / iters;
    for (CycVarList* l : lists)
        h.rondel->CycDeleteVarList(l, 0);
}
BENCHMARK(BM_CycWriteThrough)->Repetitions(5)->UseRealTime();

} // namespace
