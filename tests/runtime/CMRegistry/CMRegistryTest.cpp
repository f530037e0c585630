// The component list, loading by name (built-in entries and the module road),
// single-component start and stop, classes and instances.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CMProbeFixture.h"
#include "os/SysSem/RtsLock.h"
#include "runtime/CM/CMLock.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/LogCapture.h"
#include "support/PoolPeek.h"

// As declared for the component manager's export rows.
RTS_ON_THROW(CMCreateInstance, Value)
RTS_ON_THROW(CMRegisterClass, Handle)

extern "C" void cmaddcomponent(void* pArgs);
// The lower-case functions take one pointer to a record that holds the arguments in order and then
// the result; the tests below lay such records out as local structs.
extern "C" void cmaddcomponent2(void* pArgs);
extern "C" void cmremovecomponent(void* pArgs);
extern "C" void cminitcomponent(void* pArgs);
extern "C" void cmexitcomponent(void* pArgs);
extern "C" void cmunloadcomponent(void* pArgs);

namespace {

// ---- a stub block driver, given to the loader as a built-in entry ----------------------
struct HookLog {
    // Guards hooks alone; entries is atomic instead, because concurrent loads may count it.
    std::mutex m;
    std::vector<std::pair<RTS_UI32, std::string>> hooks; // hook id and, for name hooks, the name
    RTS_UI32 failHook = 0;
    std::atomic<int> entries{0};
    // A hook that throws instead of answering.
    RTS_UI32 throwHook = 0;
    // Run once from inside the hook walk of kWalkHook.
    std::function<void()> duringWalk;
};
// An id the tests pass to CMCallHook themselves, to get a walk in which duringWalk can run.
constexpr RTS_UI32 kWalkHook = 0x7F01;
HookLog g_log;

std::vector<RTS_UI32> HookIds()
{
    std::lock_guard<std::mutex> g(g_log.m);
    std::vector<RTS_UI32> v;
    for (auto& h : g_log.hooks)
        v.push_back(h.first);
    return v;
}

void ClearHooks()
{
    std::lock_guard<std::mutex> g(g_log.m);
    g_log.hooks.clear();
}

// Notes the hook first and then misbehaves as g_log asks, so a hook that throws or fails still
// shows up in HookIds.
RTS_RESULT StubHook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR)
{
    std::string name;
    // Only hooks of this range are read as carrying a name in p1. Others put something else there,
    // for example the class id in CH_ON_UNREGISTER_INSTANCE, which must not be read as text.
    if (ulHook >= CH_ON_IMPORT && ulHook <= CH_ON_LOAD_COMPONENT && p1 != 0)
        name = reinterpret_cast<const char*>(p1);
    {
        // The lock ends with this block. duringWalk unloads and loads components, which calls
        // StubHook again, and the mutex is not recursive.
        std::lock_guard<std::mutex> g(g_log.m);
        g_log.hooks.emplace_back(ulHook, name);
    }
    // Emptied before it runs, so it runs once even if it sets off the same hook again.
    if (ulHook == kWalkHook && g_log.duringWalk)
        std::exchange(g_log.duringWalk, nullptr)();
    if (ulHook == g_log.throwHook)
        throw std::bad_alloc();
    return ulHook == g_log.failHook ? ERR_FAILED : ERR_OK;
}

int StubSend() { return 7; }
const CmpExportEntry s_stubC[] = {{(RTS_VOID_FCTPTR)StubSend, "BlkDrvStubSend", 0, 0}, CMP_TABLE_END};

} // namespace

CMP_ENTRY_AS(StubBlkDrv, CMPID_CmpBlkDrvTcp, RTS_VERSION(3, 5, 18, 0), {.cTable = s_stubC, .pfHook = StubHook})

namespace {

// Counts the calls that come through the loader. AddBuiltIn is given StubBlkDrv__Entry directly
// and leaves the count alone.
RTS_RESULT CountingEntry(CmpEntryInfo* pInfo)
{
    ++g_log.entries;
    return StubBlkDrv__Entry(pInfo);
}

RTS_RESULT FailingEntry(CmpEntryInfo*) { return ERR_FAILED; }

// CmpBlkDrvTcp is answered without a module, and phModule is not written, so the record ends up
// with RTS_INVALID_HANDLE. Every other name takes the real road through CMLoadModuleEntry.
RTS_RESULT StubLoader(const char* pszName, const char* pszPath, RTS_HANDLE* phModule, PF_CmpEntry* ppfEntry)
{
    if (std::strcmp(pszName, "CmpBlkDrvTcp") == 0) {
        *ppfEntry = CountingEntry;
        return ERR_OK;
    }
    // The module is really opened before the entry is exchanged, so FailedLoadsUnloadTheirModule
    // gets a failure that comes after the mapping.
    RTS_RESULT r = CMLoadModuleEntry(pszName, pszPath, phModule, ppfEntry);
    // A real module whose component refuses to start.
    if (r == ERR_OK && std::strcmp(pszName, "ProbeEntryFails") == 0)
        *ppfEntry = FailingEntry;
    return r;
}

// Whether the module of that path is still mapped into the process.
bool ModuleLoaded(const char* pszPath)
{
    // RTLD_NOLOAD gives a handle only when the module is already mapped, but that handle counts as
    // a reference. Without the dlclose the check itself would keep the module loaded.
    void* h = dlopen(pszPath, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

class Registry : public rts::test::CMFixture {
  protected:
    // g_log outlives a test, so its hook switches and counts are set back before components are
    // added. The stub loader goes in after Start, and TearDown takes it out again before the
    // records are removed.
    void SetUp() override
    {
        CMFixture::SetUp();
        ClearHooks();
        g_log.failHook = 0;
        g_log.throwHook = 0;
        g_log.entries = 0;
        Start();
        CMSetComponentLoader(StubLoader);
    }
    void TearDown() override
    {
        CMSetComponentLoader(nullptr);
        CMFixture::TearDown();
    }
};

CmpRecord* Record(RTS_HANDLE h) { return static_cast<CmpRecord*>(h); }

} // namespace

// Walks one dynamic component through its states: loaded, running after init, loaded again after
// exit, and then gone from the list. A second init or a second exit is refused with ERR_FAILED.
TEST_F(Registry, BuiltInNameIsLoadedStartedStoppedAndUnloaded)
{
    RTS_UI32 before = CMGetNumOfComponents();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent("CmpBlkDrvTcp", &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    CmpRecord* c = Record(h);
    EXPECT_EQ(c->ulId, 0x30u);
    EXPECT_EQ(c->usState, CMP_STATE_LOADED);
    // The add marks every record for the import pass: 0x100 besides the dynamic bit.
    EXPECT_EQ(c->usFlags, CMP_FLAG_DYNAMIC | CMP_FLAG_ADDED);
    EXPECT_EQ(c->hModule, RTS_INVALID_HANDLE);
    // RTS_VERSION(3, 5, 18, 0) with one byte for each part: 18 is 0x12.
    EXPECT_EQ(c->ulVersion, 0x03051200u);
    EXPECT_NE(c->pszName, nullptr);
    EXPECT_TRUE(rts::test::LogContains("Dynamic: <cmp>CmpBlkDrvTcp</cmp> init, <id>0x00000030</id> "
                                       "<version>3.5.18.0</version>",
                                       CMPID_CM, LOG_INFO));
    EXPECT_EQ(CMGetNumOfComponents(), before + 1);
    // A load by name answers the record already listed; the entry count of 1 shows that the
    // component's entry was not called again.
    EXPECT_EQ(CMLoadComponent("CmpBlkDrvTcp", &r), h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(g_log.entries.load(), 1);

    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("BlkDrvStubSend", &pf, 0), ERR_OK);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(pf)(), 7);

    // Init: only the single-component init hooks, then the import notice to all.
    ClearHooks();
    EXPECT_EQ(CMInitComponent(h), ERR_OK);
    // Eight init hooks in order and then CH_ON_IMPORT, which carries the name of the new
    // component. The exit below starts with CH_ON_IMPORT_RELEASE and runs the stop hooks in the
    // opposite direction.
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{CH_INIT, CH_INIT2, CH_PRE_INIT3, CH_INIT3, CH_INIT_SYSTEM_TASKS,
                                                 CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED, CH_ON_IMPORT}));
    EXPECT_EQ(g_log.hooks.back().second, "CmpBlkDrvTcp");
    EXPECT_EQ(c->usState, CMP_STATE_RUNNING);
    EXPECT_EQ(CMInitComponent(h), ERR_FAILED);
    EXPECT_TRUE(rts::test::LogContains("Call <cmp>CmpBlkDrvTcp</cmp> init hooks", CMPID_CM, LOG_INFO));

    ClearHooks();
    EXPECT_EQ(CMCallHook(CH_COMM_CYCLE, 0, 0, 0), ERR_OK);
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{CH_COMM_CYCLE}));

    ClearHooks();
    EXPECT_EQ(CMExitComponent(h), ERR_OK);
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{CH_ON_IMPORT_RELEASE, CH_EXIT_COMM, CH_EXIT_TASKS,
                                                 CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT}));
    // Exit goes back to the state of a fresh load, not to CMP_STATE_ENTRY_DONE, so a second exit
    // is refused.
    EXPECT_EQ(c->usState, CMP_STATE_LOADED);
    EXPECT_EQ(CMExitComponent(h), ERR_FAILED);

    ClearHooks();
    // Unload gives the release notice itself, although the exit before it already did.
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{CH_ON_IMPORT_RELEASE}));
    EXPECT_TRUE(rts::test::LogContains("[UNLOADED] Dynamic: <cmp>CmpBlkDrvTcp</cmp>, <id>0x00000030</id>",
                                       CMPID_CM, LOG_DEBUG));
    EXPECT_EQ(CMGetNumOfComponents(), before);
    EXPECT_EQ(CMGetComponentByName("CmpBlkDrvTcp", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(CMGetAPI("BlkDrvStubSend", &pf, 0), ERR_FAILED);

    EXPECT_EQ(CMInitComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(CMExitComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(CMUnloadComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

// While a hook walk holds the list an unloaded record stays listed until the
// walk ends: no lookup may hand it out, and a load by name makes a new record.
TEST_F(Registry, LookupsDuringAHookWalkSkipAnUnloadedRecord)
{
    RTS_UI32 before = CMGetNumOfComponents();
    RTS_HANDLE h1 = CMLoadComponent("CmpBlkDrvTcp", nullptr);
    ASSERT_NE(h1, RTS_INVALID_HANDLE);
    RTS_HANDLE h2 = RTS_INVALID_HANDLE;
    RTS_RESULT loadResult = ERR_FAILED;
    // Runs inside CMCallHook below, called by the StubHook of the very component it unloads. The
    // locals it captures by reference are therefore still alive.
    g_log.duringWalk = [&] {
        ASSERT_EQ(CMUnloadComponent(h1), ERR_OK);
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(CMGetComponentByName("CmpBlkDrvTcp", &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_FAILED);
        EXPECT_EQ(CMGetComponent(0x30), nullptr);
        // The count, the walk and the access by index must agree on leaving the record out while
        // it still sits in the list.
        EXPECT_EQ(CMGetNumOfComponents(), before);
        RTS_UI32 walked = 0;
        for (CmpRecord* c = CMGetFirstComponent(nullptr); c != nullptr; c = CMGetNextComponent(c, nullptr)) {
            EXPECT_NE(c, h1);
            ++walked;
        }
        EXPECT_EQ(walked, before);
        for (RTS_I32 i = 0; i < (RTS_I32)before; ++i)
            EXPECT_NE(CMGetComponentByIndex(i), h1) << i;
        h2 = CMLoadComponent("CmpBlkDrvTcp", &loadResult);
    };
    EXPECT_EQ(CMCallHook(kWalkHook, 0, 0, 0), ERR_OK);
    EXPECT_FALSE(g_log.duringWalk);
    ASSERT_EQ(loadResult, ERR_OK);
    ASSERT_NE(h2, RTS_INVALID_HANDLE);
    // Different, because the old record keeps its place until the walk ends.
    EXPECT_NE(h2, h1);
    EXPECT_EQ(Record(h2)->usState, CMP_STATE_LOADED);
    EXPECT_EQ(CMGetNumOfComponents(), before + 1);
    EXPECT_EQ(CMGetComponentByName("CmpBlkDrvTcp", nullptr), h2);
    EXPECT_EQ(CMInitComponent(h2), ERR_OK);
    EXPECT_EQ(CMExitComponent(h2), ERR_OK);
    EXPECT_EQ(CMUnloadComponent(h2), ERR_OK);
}

// Loads are serialised by a lock held across the component's entry and the
// load notice; what runs there may take a lock of any layer (here the top one)
// without tripping the order check.
TEST_F(Registry, EntryUnderTheLoadMayTakeALockOfAnyLayer)
{
    // The check is a setting of the whole process, so it is put back at the end.
    const int was = SysSemGetOrderCheck();
    SysSemSetOrderCheck(1);
    // Static, because the lambdas below have to convert to plain function pointers and so cannot
    // capture anything.
    static rts::RtsLock* s_top = new rts::RtsLock(RTS_RANK_DRIVER, "driver layer lock");
    CMSetComponentLoader([](const char*, const char*, RTS_HANDLE*, PF_CmpEntry* ppfEntry) -> RTS_RESULT {
        *ppfEntry = [](CmpEntryInfo* pInfo) -> RTS_RESULT {
            rts::RtsLockGuard g(*s_top);
            return CountingEntry(pInfo);
        };
        return ERR_OK;
    });
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent("CmpBlkDrvTcp", &r);
    EXPECT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(g_log.entries.load(), 1);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
    SysSemSetOrderCheck(was);
}

// A component whose init hook failed must not be cycled as if it were running.
TEST_F(Registry, FailedInitHookKeepsComponentOutOfTheCycle)
{
    // CH_INIT_COMM comes late in the init sequence, so the hooks before it have succeeded and the
    // component is half started. CMP_STATE_ENTRY_DONE keeps it out of the cycle, and
    // CMExitComponent still accepts it.
    g_log.failHook = CH_INIT_COMM;
    RTS_HANDLE h = CMLoadComponent("CmpBlkDrvTcp", nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(CMInitComponent(h), ERR_FAILED);
    EXPECT_EQ(Record(h)->usState, CMP_STATE_ENTRY_DONE);
    ClearHooks();
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_TRUE(HookIds().empty());
    // It can still be stopped and unloaded.
    EXPECT_EQ(CMExitComponent(h), ERR_OK);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
}

// A component's hook that throws never ends the host: the dispatcher answers
// for it (a throw of std::bad_alloc is ERR_NO_MEMORY), and a start hook that
// threw counts as a failed start.
TEST_F(Registry, HookThatThrowsIsAnsweredAsAFailure)
{
    // StubHook throws std::bad_alloc here, and the code of the throw comes out of CMInitComponent,
    // not the plain ERR_FAILED of a hook that answers a failure.
    g_log.throwHook = CH_INIT_COMM;
    RTS_HANDLE h = CMLoadComponent("CmpBlkDrvTcp", nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(CMInitComponent(h), ERR_NO_MEMORY);
    EXPECT_EQ(Record(h)->usState, CMP_STATE_ENTRY_DONE);
    g_log.throwHook = kWalkHook;
    ClearHooks();
    CMCallHook(kWalkHook, 0, 0, 0);
    // The hook was reached, and the throw did not leave CMCallHook.
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{kWalkHook}));
    g_log.throwHook = 0;
    EXPECT_EQ(CMExitComponent(h), ERR_OK);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
}

TEST_F(Registry, ModuleRoadLoadsComponentEntryFromTheLibraryDirectory)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent("CmpProbeModule", &r);
    ASSERT_EQ(r, ERR_OK) << "module beside the test program";
    CmpRecord* c = Record(h);
    EXPECT_NE(c->hModule, RTS_INVALID_HANDLE);
    EXPECT_EQ(c->ulId, 0x7001u);
    EXPECT_EQ(c->ulVersion, 0x01020304u);

    RTS_VOID_FCTPTR pf = nullptr;
    ASSERT_EQ(CMGetAPI("ProbeModuleAnswer", &pf, 0), ERR_OK);
    EXPECT_EQ(reinterpret_cast<int (*)()>(pf)(), 42);
    RTS_VOID_FCTPTR pfHooks = nullptr;
    ASSERT_EQ(CMGetAPI("ProbeModuleHooks", &pfHooks, 0), ERR_OK);
    auto hooks = reinterpret_cast<RTS_UI32 (*)(RTS_UI32*, RTS_UI32)>(pfHooks);

    EXPECT_EQ(CMInitComponent(h), ERR_OK);
    RTS_UI32 seen[16] = {};
    // Eight init hooks and CH_ON_IMPORT make 9. The exit adds its seven, so the later count is 16
    // and just fills the array.
    ASSERT_EQ(hooks(seen, 16), 9u);
    EXPECT_EQ(seen[0], (RTS_UI32)CH_INIT);
    EXPECT_EQ(seen[8], (RTS_UI32)CH_ON_IMPORT);
    EXPECT_EQ(CMExitComponent(h), ERR_OK);
    EXPECT_EQ(hooks(seen, 16), 16u);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
    EXPECT_EQ(CMGetAPI("ProbeModuleAnswer", &pf, 0), ERR_FAILED);
    EXPECT_TRUE(rts::test::LogContains("Failed to resolve <name>ProbeModuleAnswer</name>", CMPID_CM, LOG_ERROR));
}

TEST_F(Registry, ModulePathsMustBeAbsolute)
{
    RTS_RESULT r = ERR_OK;
    // The component's name need not be that of the module file; the id 0x7001 comes from the
    // module's entry.
    RTS_HANDLE h = CMLoadComponent3("ProbeByPath", PROBE_MODULE_PATH, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(Record(h)->ulId, 0x7001u);
    EXPECT_EQ(Record(h)->usFlags & CMP_FLAG_DYNAMIC, CMP_FLAG_DYNAMIC);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);

    // Neither the current directory nor the search path: relative paths are refused.
    EXPECT_EQ(CMLoadComponent3("Relative", "./CmpProbeModule.so", 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(CMLoadComponent("sub/CmpProbeModule", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(CMLoadComponent("CmpNoSuchModule", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(CMLoadComponent(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

// A module that gets no record has no owner that would ever unload it.
TEST_F(Registry, FailedLoadsUnloadTheirModule)
{
    // Were the module mapped already, the checks after the failed load would say nothing about
    // that load.
    ASSERT_FALSE(ModuleLoaded(PROBE_NO_ENTRY_PATH));
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_CmpEntry pf = nullptr;
    // Asks the module loader alone first, so that a handle left behind shows here and not only
    // through CMLoadComponent3.
    EXPECT_EQ(CMLoadModuleEntry("ProbeNoEntry", PROBE_NO_ENTRY_PATH, &hModule, &pf), ERR_FAILED);
    EXPECT_EQ(hModule, RTS_INVALID_HANDLE);
    EXPECT_FALSE(ModuleLoaded(PROBE_NO_ENTRY_PATH)) << "module without component entry";

    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CMLoadComponent3("ProbeNoEntry", PROBE_NO_ENTRY_PATH, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_FALSE(ModuleLoaded(PROBE_NO_ENTRY_PATH));

    ASSERT_FALSE(ModuleLoaded(PROBE_MODULE_PATH));
    // StubLoader knows this name: it opens the module and then hands out FailingEntry, so the load
    // fails with the module already mapped and has to close it.
    EXPECT_EQ(CMLoadComponent3("ProbeEntryFails", PROBE_MODULE_PATH, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_FALSE(ModuleLoaded(PROBE_MODULE_PATH)) << "module whose entry function failed";
    EXPECT_EQ(CMGetComponentByName("ProbeEntryFails", nullptr), RTS_INVALID_HANDLE);
}

// Adding is refused only while a component of that name is in state 2; a
// load by name always answers the record already listed.
TEST_F(Registry, AddIsADuplicateOnlyWhileTheNameIsLoaded)
{
    CmpRecord* first = AddBuiltIn("CmpBlkDrvTcp", StubBlkDrv__Entry);
    ASSERT_NE(first, nullptr);
    const struct {
        RTS_UI16 state;
        RTS_RESULT result;
    } cases[] = {
        {CMP_STATE_LOADED, ERR_DUPLICATE},
        {CMP_STATE_DISABLED, ERR_OK},
        {CMP_STATE_ENTRY_DONE, ERR_OK},
        {CMP_STATE_RUNNING, ERR_OK},
    };
    for (const auto& c : cases) {
        // The state is written straight into the record, so each round meets it without the steps
        // that lead there.
        first->usState = c.state;
        CmpRecord tmpl{};
        tmpl.pszName = "CmpBlkDrvTcp";
        tmpl.hModule = RTS_INVALID_HANDLE;
        tmpl.usState = CMP_STATE_LOADED;
        const RTS_UI32 before = CMGetNumOfComponents();
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = CMAddComponent(&tmpl, &r);
        EXPECT_EQ(r, c.result) << "first record in state " << c.state;
        if (c.result != ERR_OK) {
            EXPECT_EQ(h, RTS_INVALID_HANDLE);
            continue;
        }
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        EXPECT_NE(h, (RTS_HANDLE)first);
        EXPECT_EQ(CMGetNumOfComponents(), before + 1);
        // Two records of one name are listed now, and the lookup takes the one added first. The
        // second is then removed so that each round starts with one.
        EXPECT_EQ(CMGetComponentByName("CmpBlkDrvTcp", nullptr), (RTS_HANDLE)first) << "the first in list order";
        EXPECT_EQ(CMRemoveComponent(h), ERR_OK);
    }
    first->usState = CMP_STATE_RUNNING;
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(CMLoadComponent("CmpBlkDrvTcp", &r), (RTS_HANDLE)first);
    EXPECT_EQ(r, ERR_OK);
    // StubLoader would have handed out CountingEntry, so a count of 0 shows that no entry was run
    // for the listed name.
    EXPECT_EQ(g_log.entries.load(), 0);
}

TEST_F(Registry, ConcurrentLoadsOfOneNameShareOneRecord)
{
    constexpr int kThreads = 8;
    std::vector<RTS_HANDLE> got(kThreads, RTS_INVALID_HANDLE);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds every thread until all eight have started, so that the loads are likely to
            // overlap.
            ++ready;
            while (ready.load() < kThreads) {
            }
            // Each thread writes its own element of a vector that no longer grows, so no lock is
            // needed.
            got[i] = CMLoadComponent("CmpBlkDrvTcp", nullptr);
        });
    for (auto& t : threads)
        t.join();
    std::set<RTS_HANDLE> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), RTS_INVALID_HANDLE);
    int records = 0;
    for (CmpRecord* c = CMGetFirstComponent(nullptr); c != nullptr; c = CMGetNextComponent(c, nullptr))
        records += std::strcmp(c->pszName, "CmpBlkDrvTcp") == 0;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(g_log.entries.load(), 1) << "the entry function ran once";
}

namespace {
struct AddRec2 {
    const char* pszName;
    RTS_UI32 ulVersion;
    RTS_UI32* pulId;
    RTS_RESULT* pResult;
    RTS_HANDLE hResult;
};
struct AddRec {
    const char* pszName;
    RTS_UI32 ulId;
    RTS_UI32 ulVersion;
    RTS_RESULT* pResult;
    RTS_HANDLE hResult;
};
// Adds by cmaddcomponent2, which chooses the id itself and answers it through pulId. For a name
// already added it reports ERR_DUPLICATE with the id given before.
RTS_UI32 AddGenerated(const char* name, RTS_RESULT* pResult = nullptr)
{
    RTS_UI32 id = 0;
    RTS_RESULT r = ERR_FAILED;
    AddRec2 rec{name, 0x01000000, &id, &r, nullptr};
    cmaddcomponent2(&rec);
    if (pResult != nullptr)
        *pResult = r;
    return id;
}
} // namespace

TEST_F(Registry, GeneratedIdsStayInTheirRangeAndWrap)
{
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(AddGenerated("Iec0", &r), 0x8000u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(AddGenerated("Iec1"), 0x8001u);
    EXPECT_EQ(AddGenerated("Iec0", &r), 0x8000u);
    EXPECT_EQ(r, ERR_DUPLICATE);
    CmpRecord* iec = CMGetComponent(0x8001);
    ASSERT_NE(iec, nullptr);
    EXPECT_EQ(iec->usFlags, CMP_FLAG_IEC | CMP_FLAG_DYNAMIC | CMP_FLAG_ADDED);
    EXPECT_TRUE(rts::test::LogContains("IEC|Dynamic: <cmp>Iec1</cmp>, <id>0x00008001</id>", CMPID_CM, LOG_DEBUG));

    // Fill the range up to 0x8FFE, so the next id to give is 0x8FFF.
    for (RTS_UI32 id = 0x8002; id <= 0x8FFE; ++id)
        ASSERT_EQ(AddGenerated(("Iec" + std::to_string(id)).c_str()), id);
    // 0x8FFF is taken by a component with a fixed id; 0x8000 is free again.
    RTS_RESULT rFixed = ERR_FAILED;
    AddRec fixed{"FixedIec", 0x8FFF, 0, &rFixed, nullptr};
    cmaddcomponent(&fixed);
    EXPECT_EQ(rFixed, ERR_OK);
    struct {
        RTS_HANDLE h;
        RTS_RESULT result;
    } remove{CMGetComponent(0x8000), ERR_FAILED};
    cmremovecomponent(&remove);
    EXPECT_EQ(remove.result, ERR_OK);
    // The next id, 0x8FFF, is taken, so the search goes round to 0x8000, just freed. After it
    // 0x8001 to 0x8004 are in use, which makes 0x8005 the next one found once it is removed. With
    // that given too, all 4096 ids from 0x8000 to 0x8FFF are in use.
    EXPECT_EQ(AddGenerated("Wrapped"), 0x8000u);
    // The range is full now but for one id freed in the middle.
    remove.h = CMGetComponent(0x8005);
    cmremovecomponent(&remove);
    EXPECT_EQ(AddGenerated("AfterWrap"), 0x8005u);
    AddGenerated("NoRoom", &r);
    EXPECT_EQ(r, ERR_NO_FREE_ENTRY);

    AddRec2 bad{nullptr, 0, nullptr, &r, nullptr};
    cmaddcomponent2(&bad);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(bad.hResult, RTS_INVALID_HANDLE);
}

// The lower-case remove gets its handle from application code.
TEST_F(Registry, LowerCaseRemoveWritesNothingThroughAStaleOrForeignHandle)
{
    RTS_RESULT r = ERR_FAILED;
    AddRec rec{"IecGone", 0x8123, 0, &r, nullptr};
    cmaddcomponent(&rec);
    ASSERT_EQ(r, ERR_OK);
    struct {
        RTS_HANDLE h;
        RTS_RESULT result;
    } remove{rec.hResult, ERR_FAILED};
    cmremovecomponent(&remove);
    EXPECT_EQ(remove.result, ERR_OK);
    EXPECT_EQ(CMGetComponent(0x8123), nullptr);

    // The same handle again: its block is free now (filled with 0xAA).
    const auto* stale = static_cast<const unsigned char*>(rec.hResult);
    // Set to ERR_OK first, so that ERR_PARAMETER must have been written by the call.
    remove.result = ERR_OK;
    cmremovecomponent(&remove);
    EXPECT_EQ(remove.result, ERR_PARAMETER);
    // usState has two bytes and both must still show the fill; a state written through the stale
    // handle would change them.
    EXPECT_EQ(rts::test::PeekReleased(stale, offsetof(CmpRecord, usState)), 0xAA);
    EXPECT_EQ(rts::test::PeekReleased(stale, offsetof(CmpRecord, usState) + 1), 0xAA);

    // Memory that never was a record.
    alignas(8) unsigned char foreign[sizeof(CmpRecord)];
    // A pattern over the whole block, so that a write to any field shows.
    std::memset(foreign, 0x55, sizeof(foreign));
    remove = {foreign, ERR_OK};
    cmremovecomponent(&remove);
    EXPECT_EQ(remove.result, ERR_PARAMETER);
    for (unsigned char b : foreign)
        ASSERT_EQ(b, 0x55);
}

namespace {
int g_foreignHooks = 0;
RTS_RESULT ForeignHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    ++g_foreignHooks;
    return ERR_OK;
}
} // namespace

// Start, stop and unload by handle read and call through the record: a
// record-shaped block that is not on the list is refused untouched.
TEST_F(Registry, StartStopAndUnloadRefuseARecordThatIsNotListed)
{
    g_foreignHooks = 0;
    // CMInitComponent takes a loaded record and CMExitComponent a running one. With both states
    // each function meets a record whose state would let it go on, so only its absence from the
    // list can get it refused.
    for (RTS_UI16 state : {CMP_STATE_LOADED, CMP_STATE_RUNNING}) {
        CmpRecord foreign{};
        foreign.pszName = "Foreign";
        foreign.hModule = RTS_INVALID_HANDLE;
        foreign.pfHookFunction = ForeignHook;
        foreign.usState = state;
        foreign.usFlags = CMP_FLAG_DYNAMIC;
        for (void (*lc)(void*) : {cminitcomponent, cmexitcomponent, cmunloadcomponent}) {
            struct {
                RTS_HANDLE h;
                RTS_RESULT result;
            } args{&foreign, ERR_OK};
            lc(&args);
            EXPECT_EQ(args.result, ERR_PARAMETER);
            EXPECT_EQ(foreign.usState, state);
        }
    }
    // No hook was called, although the block names ForeignHook as its hook function.
    EXPECT_EQ(g_foreignHooks, 0);
    CmpRecord foreign{};
    EXPECT_EQ(CMInitComponent(&foreign), ERR_PARAMETER);
    EXPECT_EQ(CMExitComponent(&foreign), ERR_PARAMETER);
    EXPECT_EQ(CMUnloadComponent(&foreign), ERR_PARAMETER);
}

TEST_F(Registry, FortySixthComponentGoesToAnExtensionBlock)
{
    // CM is record 0; the static buffer holds 45 records of 120 bytes stride.
    for (int i = 1; i <= 45; ++i) {
        std::string name = "Cmp" + std::to_string(i); // copied by the add
        ASSERT_NE(AddBuiltIn(name.c_str(), StubBlkDrv__Entry), nullptr) << i;
    }
    ASSERT_EQ(CMGetNumOfComponents(), 46u);
    // Record i sits at first + i * 120 up to i = 44. Record 45 may lie on either side of that
    // stretch, so the check below looks at both ends.
    auto* first = reinterpret_cast<unsigned char*>(CMGetComponentByIndex(0));
    for (int i = 1; i < 45; ++i)
        EXPECT_EQ(reinterpret_cast<unsigned char*>(CMGetComponentByIndex(i)), first + i * 120) << i;
    auto* last = reinterpret_cast<unsigned char*>(CMGetComponentByIndex(45));
    EXPECT_TRUE(last < first || last >= first + 45 * 120);
    EXPECT_EQ(CMGetComponentByIndex(46), nullptr);
    EXPECT_EQ(CMGetComponentByIndex(-1), nullptr);

    RTS_RESULT r = ERR_FAILED;
    CmpRecord* c = CMGetFirstComponent(&r);
    int n = 0;
    for (; c != nullptr; c = CMGetNextComponent(c, &r))
        ++n;
    EXPECT_EQ(n, 46);
    // The end of the walk is reported as ERR_NOT_FOUND together with the null.
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(CMRemoveComponent(CMGetComponentByIndex(45)), ERR_OK);
    EXPECT_EQ(CMGetNumOfComponents(), 45u);
    EXPECT_EQ(CMRemoveComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

TEST_F(Registry, ComponentNamesById)
{
    RTS_RESULT r = ERR_FAILED;
    AddRec listed{"ListedIec", 0x1234, 0, &r, nullptr};
    cmaddcomponent(&listed);
    ASSERT_EQ(r, ERR_OK);
    struct Case {
        CMPID id;
        RTS_I32 size;
        RTS_RESULT result;
        const char* text;
    };
    // 0x1235 is not listed and gets a text made from its id; 0x1234 is listed and gets its name.
    // With size 7 there is room for six characters and the terminator, so ListedIec is cut to
    // Listed and the cut is reported. Id 7 is not listed and fails with the text empty.
    const Case cases[] = {
        {0, 32, ERR_OK, "CM"},
        {1, 32, ERR_OK, "CM"},
        {0x1000, 32, ERR_OK, "IEC"},
        {0x1235, 32, ERR_OK, "IEC=0x00001235"},
        {0x1234, 32, ERR_OK, "ListedIec"},
        {0x1234, 7, ERR_BUFFER_TOO_SMALL, "Listed"},
        {7, 32, ERR_FAILED, ""},
    };
    for (const Case& c : cases) {
        char buf[32] = {};
        EXPECT_EQ(CMGetCmpName(c.id, buf, c.size), c.result) << c.id;
        EXPECT_STREQ(buf, c.text) << c.id;
    }
    CMPID id = 0;
    EXPECT_EQ(CMGetCmpId("ListedIec", &id), ERR_OK);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(CMGetCmpId("Nobody", &id), ERR_FAILED);
    EXPECT_EQ(CMGetCmpId(nullptr, &id), ERR_PARAMETER);
    RTS_UI32 v = 0;
    EXPECT_EQ(CMGetCoreVersion(&v), ERR_OK);
    EXPECT_EQ(v, 0x0305121Eu);
    EXPECT_EQ(CMGetCoreVersion(nullptr), ERR_PARAMETER);
}

// What an entry is handed to call back into the component manager are the
// barriers of its functions, so that no throw unwinds into a component.
TEST_F(Registry, EntryIsHandedTheServicesBehindTheirBarriers)
{
    // Static so that the lambda can reach it without a capture, which would keep it from becoming
    // a function pointer.
    static CmpEntryInfo s_seen;
    s_seen = CmpEntryInfo{};
    CmpRecord tmpl{};
    tmpl.pszName = "SeesServices";
    tmpl.pfEntry = [](CmpEntryInfo* p) -> RTS_RESULT {
        // Copied, so that the services can be compared after the entry has returned.
        s_seen = *p;
        return ERR_FAILED;
    };
    tmpl.usState = CMP_STATE_LOADED;
    auto* rec = static_cast<CmpRecord*>(CMAddComponent(&tmpl, nullptr));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(CMCallEntry(rec, 0), ERR_FAILED);
    const CmpServices& in = s_seen.in;
    // The services have different signatures; cast to one function pointer type they can be
    // compared by address in one table.
    const struct {
        const char* name;
        RTS_VOID_FCTPTR handed, barrier;
    } cases[] = {
        {"CMRegisterAPI", (RTS_VOID_FCTPTR)in.pfCMRegisterAPI, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMRegisterAPI)},
        {"CMGetAPI", (RTS_VOID_FCTPTR)in.pfCMGetAPI, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMGetAPI)},
        {"CMCallHook", (RTS_VOID_FCTPTR)in.pfCMCallHook, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMCallHook)},
        {"CMRegisterClass", (RTS_VOID_FCTPTR)in.pfCMRegisterClass, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMRegisterClass)},
        {"CMCreateInstance", (RTS_VOID_FCTPTR)in.pfCMCreateInstance,
         (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMCreateInstance)},
        {"CMRegisterAPI2", (RTS_VOID_FCTPTR)in.pfCMRegisterAPI2, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMRegisterAPI2)},
        {"CMGetAPI2", (RTS_VOID_FCTPTR)in.pfCMGetAPI2, (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMGetAPI2)},
        {"CMDeleteInstance2", (RTS_VOID_FCTPTR)in.pfCMDeleteInstance2,
         (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(CMDeleteInstance2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.handed, c.barrier) << c.name;
}

TEST_F(Registry, EntryAndImportFailuresDisableTheComponent)
{
    CmpRecord tmpl{};
    tmpl.pszName = "Broken";
    tmpl.pfEntry = [](CmpEntryInfo*) -> RTS_RESULT { return ERR_FAILED; };
    tmpl.usState = CMP_STATE_LOADED;
    auto* rec = static_cast<CmpRecord*>(CMAddComponent(&tmpl, nullptr));
    EXPECT_EQ(CMCallEntry(rec, 1), ERR_FAILED);
    EXPECT_EQ(rec->usState, CMP_STATE_DISABLED);
    EXPECT_TRUE(rts::test::LogContains("Init function failed of <cmp>Broken</cmp>", CMPID_CM, LOG_ERROR));

    // Its entry succeeds and sets StubHook; the import callback is replaced afterwards by one that
    // fails, so the component falls out at the import pass.
    CmpRecord* imp = AddBuiltIn("NoImports", StubBlkDrv__Entry);
    imp->pfImportFunctions = []() -> RTS_RESULT { return ERR_FAILED; };
    EXPECT_EQ(CMImportFunctions(), ERR_FAILED);
    EXPECT_EQ(imp->usState, CMP_STATE_DISABLED);
    EXPECT_TRUE(rts::test::LogContains("Import function(s) failed of <name>NoImports</name>", CMPID_CM, LOG_ERROR));
    // Disabled components receive no hooks.
    ClearHooks();
    // NoImports has StubHook, which would note CH_INIT3, so an empty list shows that it was passed
    // over.
    CMCallHook(CH_INIT3, 0, 0, 0);
    EXPECT_TRUE(HookIds().empty());
}

namespace {
struct Instance {
    // First member, so a pointer to the Instance also points to its base, where pfQueryInterface
    // is kept.
    CmpInstanceBase base;
    int value;
};
Instance g_instance{};
int g_itf = 5;
void* Query(void* pInstance, RTS_UI32 ulItf, RTS_RESULT*) { return ulItf == 0x77 ? &g_itf : nullptr; }
void* CreateProbe(CLASSID classId, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    g_instance.value = (int)classId;
    g_instance.base.pfQueryInterface = Query;
    return &g_instance;
}
// Accepts one pointer only, so ERR_OK tells that the instance itself came through.
RTS_RESULT DeleteProbe(void* p) { return p == &g_instance ? ERR_OK : ERR_PARAMETER; }
RTS_HANDLE g_classFromEntry = RTS_INVALID_HANDLE;
CmpServices g_owner;
RTS_RESULT OwnerEntry(CmpEntryInfo* pInfo)
{
    RTS_RESULT r = CmpFillEntry(pInfo, &g_owner, 0x4242, nullptr, nullptr, nullptr, CreateProbe, DeleteProbe,
                                StubHook);
    // The class is registered while the entry still runs and names its owner only by id; pOwner is
    // set when AddBuiltIn calls CMSetClassOwners after the entry.
    g_classFromEntry = pInfo->in.pfCMRegisterClass(0x4242, 75);
    return r;
}
} // namespace

TEST_F(Registry, ClassesAndInstances)
{
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(CMCreateInstance(75, &r), nullptr);
    CmpRecord* owner = AddBuiltIn("Owner", OwnerEntry);
    ASSERT_NE(g_classFromEntry, RTS_INVALID_HANDLE);
    auto* cls = static_cast<CmpClassRecord*>(g_classFromEntry);
    EXPECT_EQ(cls->ClassId, 75u);
    EXPECT_EQ(cls->OwnerId, 0x4242u);
    EXPECT_EQ(cls->pOwner, owner) << "owner record set once the component is listed";

    // Five classes fit the static buffer; the sixth starts an extension of ten
    // (contiguous, 40 bytes apart); the sixteenth needs another one.
    std::vector<unsigned char*> recs{static_cast<unsigned char*>(g_classFromEntry)};
    // Makes 16 records: index 0 is class 75, and 1 to 15 are classes 100 to 114. Blocks change
    // between 4 and 5 and between 14 and 15, the two places where the distance must not be 40.
    for (CLASSID id = 100; id < 115; ++id) {
        RTS_HANDLE c = CMRegisterClass(0x4242, id);
        ASSERT_NE(c, RTS_INVALID_HANDLE);
        recs.push_back(static_cast<unsigned char*>(c));
    }
    for (size_t i = 1; i < 15; ++i) {
        if (i != 5) {
            EXPECT_EQ(recs[i] - recs[i - 1], 40) << i;
        }
    }
    EXPECT_NE(recs[5] - recs[4], 40);
    EXPECT_NE(recs[15] - recs[14], 40);
    EXPECT_EQ(CMRegisterClass(0x4242, 75), g_classFromEntry) << "registered twice: one record";

    void* inst = CMCreateInstance(75, &r);
    EXPECT_EQ(inst, &g_instance);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(CMDeleteInstance2(75, inst), ERR_OK);
    // A class that is not registered gives ERR_PARAMETER. Further down class 75, registered but
    // without an owner, gives ERR_FAILED.
    EXPECT_EQ(CMDeleteInstance2(999, inst), ERR_PARAMETER);

    ClearHooks();
    EXPECT_EQ(CMRegisterInstance(75, 3, inst), ERR_OK);
    EXPECT_EQ(HookIds(), (std::vector<RTS_UI32>{CH_ON_REGISTER_INSTANCE}));
    EXPECT_EQ(CMGetInstance(75, 3, &r), inst);
    EXPECT_EQ(CMGetInstance(75, 4, &r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);
    // Names no class, so the instance is found through its registration; &r was never registered
    // and is refused. The delete leaves the registration in place, since the unregister below
    // still succeeds.
    EXPECT_EQ(CMDeleteInstance(inst), ERR_OK);
    EXPECT_EQ(CMDeleteInstance(&r), ERR_PARAMETER);

    // Room for one block that holds one pointer, enough for the single instance that answers
    // interface 0x77.
    alignas(8) static unsigned char buffer[MEMPOOL_STATIC_SIZE(1, 8)];
    RTS_HANDLE hList = MemPoolCreateStatic(8, sizeof(buffer), buffer, nullptr);
    EXPECT_EQ(CMGetInstanceList(0x77, hList), ERR_OK);
    void* first = MemPoolGetFirstBlock(hList, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*static_cast<void**>(first), &g_itf);
    // The block is taken off the used list and then given back, before the list itself is deleted.
    MemPoolRemoveUsedBlock(first);
    MemPoolPutBlock(first);
    MemPoolDelete(hList, "Test");

    EXPECT_EQ(CMUnregisterInstance(inst), ERR_OK);
    EXPECT_EQ(CMGetInstance(75, 3, &r), nullptr);
    EXPECT_EQ(CMUnregisterInstance(inst), ERR_FAILED);

    // Once its owner is removed, the class no longer reaches the freed record.
    EXPECT_EQ(CMRemoveComponent(owner), ERR_OK);
    EXPECT_EQ(cls->pOwner, nullptr);
    EXPECT_EQ(CMCreateInstance(75, &r), nullptr);
    EXPECT_EQ(CMDeleteInstance2(75, inst), ERR_FAILED);
}

// The unregister notice runs with the instance registry unlocked: another
// thread can use the registry from inside the hook.
namespace {
RTS_RESULT UnregisterHook(RTS_UI32 ulHook, RTS_UINTPTR classId, RTS_UINTPTR pInstance)
{
    // Only the unregister notice starts the thread; other hooks pass.
    if (ulHook != CH_ON_UNREGISTER_INSTANCE)
        return ERR_OK;
    // Shared, because after a timeout the hook returns while the detached thread may still be on
    // its way to set the value.
    auto done = std::make_shared<std::promise<void*>>();
    std::future<void*> f = done->get_future();
    // Detached and waited for with a limit: a join would hang for good if the registry were locked
    // during the notice.
    std::thread([done, classId] { done->set_value(CMGetInstance((CLASSID)classId, 9, nullptr)); }).detach();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return ERR_TIMEOUT;
    // 1 when the other thread found this very instance, 2 when it got something else; 0, set by
    // the test, means that the hook did not get here.
    g_instance.value = f.get() == (void*)pInstance ? 1 : 2;
    return ERR_OK;
}
} // namespace

TEST_F(Registry, UnregisterNoticeRunsWithTheRegistryUnlocked)
{
    CmpRecord* owner = AddBuiltIn("Owner", OwnerEntry);
    // Replaces the StubHook that OwnerEntry set, so that the notice for class 75 reaches
    // UnregisterHook.
    owner->pfHookFunction = UnregisterHook;
    g_instance.value = 0;
    ASSERT_EQ(CMRegisterInstance(75, 9, &g_instance), ERR_OK);
    EXPECT_EQ(CMUnregisterInstance(&g_instance), ERR_OK);
    EXPECT_EQ(g_instance.value, 1) << "still registered during the notice, and reachable from another thread";
}

TEST(CMLocks, EnabledByTheComponentManagersHook)
{
    RTS_RESULT r = ERR_FAILED;
    // Creating and deleting work outside the enabled span too; entering works only between
    // CH_INIT_SYSTEM and CH_EXIT_SYSTEM of the component manager's hook. The lock made before the
    // start is the one entered later.
    RTS_HANDLE h = CMLockCreate(&r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(CMLockEnter(h), ERR_NOT_INITIALIZED);
    CmpEntryInfo info{};
    ASSERT_EQ(CM__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)CMPID_CM);
    EXPECT_EQ(info.pfGetVersion(), (RTS_UI32)CMPVERSION_CM);
    info.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    EXPECT_EQ(CMLockEnter(h), ERR_OK);
    EXPECT_EQ(CMLockLeave(h), ERR_OK);
    // Once the locks are enabled an invalid handle has an answer of its own, ERR_NOT_SUPPORTED,
    // apart from the ERR_NOT_INITIALIZED of locks that are not enabled.
    EXPECT_EQ(CMLockEnter(RTS_INVALID_HANDLE), ERR_NOT_SUPPORTED);
    info.pfHookFunction(CH_EXIT_SYSTEM, 0, 0);
    EXPECT_EQ(CMLockEnter(h), ERR_NOT_INITIALIZED);
    EXPECT_EQ(CMLockDelete(h), ERR_OK);
    EXPECT_EQ(CMLockDelete(RTS_INVALID_HANDLE), ERR_OK);
}
