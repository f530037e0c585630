// Start, stop and restart of the runtime as the controller handler drives it.
#include <atomic>
#include <memory>
#include <thread>

#include "CmpRondelFixture.h"
#include "runtime/CM/CmpEntryKit.h"
#include "support/LogCapture.h"

using rts::test::HookRecorder;
using rts::test::kFullStartHooks;
using rts::test::RondelFixture;
using rts::test::RondelHandlerStandIn;

namespace {

// Hook callbacks are plain functions without a context pointer, so CallbackA records into this
// global.
std::vector<RTS_UI32> g_callbackHooks;
void CallbackA(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) { g_callbackHooks.push_back(hook); }
void CallbackB(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) {}

class CmpRondelTest : public RondelFixture {};

// Follows one runtime through a start, a light stop, a restart, a full stop and a new full start.
// A handler starts the runtime when it is constructed and stops it when the last one is destroyed,
// so each make_unique and reset below is a step of that sequence.
TEST_F(CmpRondelTest, DefaultStopAndRestartRunOnlyTaskAndCommunicationHooks)
{
    // Registered before the first handler exists, so that the CH_INIT2 of the first start is seen.
    ASSERT_EQ(ERR_OK, RondelRegisterHookCallback(CallbackA));
    auto h1 = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h1->StartState());
    EXPECT_EQ(kFullStartHooks, ProbeHooks());
    EXPECT_EQ(std::vector<RTS_UI32>{CH_INIT2}, g_callbackHooks);

    HookRecorder::Get().Clear();
    h1.reset();
    // A light stop undoes only tasks and communication and leaves the state at
    // RONDEL_STATE_STARTING. The components stay initialized, which is why the restart below runs
    // just the last four of the twelve start hooks.
    EXPECT_EQ((std::vector<RTS_UI32>{CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS}), ProbeHooks());
    EXPECT_EQ(RONDEL_STATE_STARTING, RondelGetInitState());

    HookRecorder::Get().Clear();
    auto h2 = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h2->StartState());
    EXPECT_EQ((std::vector<RTS_UI32>{CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED}),
              ProbeHooks());
    EXPECT_EQ(std::vector<RTS_UI32>{CH_INIT2}, g_callbackHooks); // stop and restart leave them alone

    // With the full-exit flag the last handler takes everything down...
    HookRecorder::Get().Clear();
    // Set while h2 is still alive, because it decides what the destruction of the last handler
    // does.
    EXPECT_EQ(ERR_OK, RondelHandlerStandIn::SetFullExitOnDelete());
    h2.reset();
    EXPECT_EQ((std::vector<RTS_UI32>{CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT,
                                     CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}),
              ProbeHooks());
    EXPECT_EQ((std::vector<RTS_UI32>{CH_INIT2, CH_EXIT2}), g_callbackHooks);
    EXPECT_EQ(0u, CMGetNumOfComponents());

    // ...and the next one starts in full again.
    HookRecorder::Get().Clear();
    auto h3 = std::make_unique<RondelHandlerStandIn>();
    EXPECT_EQ(RONDEL_STATE_RUNNING, h3->StartState());
    EXPECT_EQ(kFullStartHooks, ProbeHooks());
    // The flag is still in force: without setting it again, this stop unloads everything too.
    h3.reset();
    EXPECT_EQ(0u, CMGetNumOfComponents());
}

// The runtime counts its handlers: the first one in starts it, the other finds or awaits the
// running state, and only the last one out runs the exit hooks.
TEST_F(CmpRondelTest, TwoHandlersOnTwoThreadsStartOnceAndStopAfterTheLast)
{
    std::unique_ptr<RondelHandlerStandIn> a, b;
    std::thread ta([&] { a = std::make_unique<RondelHandlerStandIn>(); });
    std::thread tb([&] { b = std::make_unique<RondelHandlerStandIn>(); });
    ta.join();
    tb.join();
    EXPECT_EQ(RONDEL_STATE_RUNNING, a->StartState());
    EXPECT_EQ(RONDEL_STATE_RUNNING, b->StartState());
    EXPECT_TRUE(a->Counted() && b->Counted());
    EXPECT_EQ(1, HookRecorder::Get().Count("Probe", CH_INIT_SYSTEM));

    // A handler may be destroyed on a different thread from the one that made it. The join
    // finishes the destruction before the counts are read.
    std::thread([&] { a.reset(); }).join();
    EXPECT_EQ(0, HookRecorder::Get().Count("Probe", CH_EXIT_COMM));
    EXPECT_EQ(RONDEL_STATE_RUNNING, RondelGetInitState());
    std::thread([&] { b.reset(); }).join();
    EXPECT_EQ(1, HookRecorder::Get().Count("Probe", CH_EXIT_COMM));
}

TEST_F(CmpRondelTest, IdleTaskCyclesUntilTheLastHandlerGoes)
{
    auto h = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h->StartState());
    // Cycles must be seen before the stop, or their absence after it would prove nothing.
    EXPECT_TRUE(HookRecorder::Get().WaitFor("Probe", CH_COMM_CYCLE, 5));
    h.reset();
    // The task ended before the exit hooks ran: no cycle after CH_EXIT_COMM.
    std::vector<RTS_UI32> all = HookRecorder::Get().Hooks("Probe", true);
    auto exitAt = std::find(all.begin(), all.end(), CH_EXIT_COMM);
    ASSERT_NE(all.end(), exitAt);
    EXPECT_EQ(all.end(), std::find(exitAt, all.end(), CH_COMM_CYCLE));
}

// A stop wait that runs out is reported as an error, but the exit hooks still hold back until the
// running cycle is done; otherwise components would be torn down under a task that is using them.
TEST_F(CmpRondelTest, StopWaitsForASlowCycleBeforeAnyExitHook)
{
    auto h = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h->StartState());
    // The next cycle outlasts the stop wait several times over.
    RondelSetTimeouts(0, 50);
    HookRecorder::Get().Block("Probe", CH_COMM_CYCLE, 400);
    // Makes sure that the slow cycle has begun, so that the stop falls into the middle of it.
    ASSERT_TRUE(HookRecorder::Get().WaitFor("Probe", CH_COMM_CYCLE | HookRecorder::kBegin, 1));
    h.reset();
    std::vector<RTS_UI32> seq = HookRecorder::Get().Sequence("Probe");
    auto done = std::find(seq.begin(), seq.end(), CH_COMM_CYCLE | HookRecorder::kDone);
    auto exitComm = std::find(seq.begin(), seq.end(), CH_EXIT_COMM);
    ASSERT_NE(seq.end(), done);
    ASSERT_NE(seq.end(), exitComm);
    EXPECT_LT(done, exitComm);
    EXPECT_TRUE(rts::test::LogContains("Rondel: ExitComponents(): Exit IdleTask failed, please check the timeout settings",
                                       CMPID_CmpRondel, LOG_ERROR));
}

// With no handler counted, the exit call succeeds, runs no hook and loads nothing.
TEST_F(CmpRondelTest, ExitWithoutCountedStartDoesNothing)
{
    EXPECT_EQ(ERR_OK, ExitComponents(0));
    EXPECT_EQ(0, HookRecorder::Get().Count("Probe", CH_EXIT_COMM));
    EXPECT_EQ(0u, CMGetNumOfComponents());
}

TEST_F(CmpRondelTest, ExportedFunctionsAreFoundByNameWhileRunning)
{
    auto h = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h->StartState());
    RTS_VOID_FCTPTR pf = nullptr;
    ASSERT_EQ(ERR_OK, CMGetAPI("SysOutPrintf", &pf, 0));
    // Functions found by name come back untyped, so each cast must repeat the exact signature of
    // the function it calls.
    EXPECT_EQ(ERR_NOT_IMPLEMENTED, reinterpret_cast<RTS_RESULT (*)(const char*, ...)>(pf)("%d", 1));
    RTS_VOID_FCTPTR init = nullptr, update = nullptr, finish = nullptr;
    ASSERT_EQ(ERR_OK, CMGetAPI("CRC32Init", &init, 0));
    ASSERT_EQ(ERR_OK, CMGetAPI("CRC32Update2", &update, 0));
    ASSERT_EQ(ERR_OK, CMGetAPI("CRC32Finish2", &finish, 0));
    RTS_UI32 crc = reinterpret_cast<RTS_UI32 (*)(void)>(init)();
    // The digits 1 to 9 are fed in two pieces to show that the state carries over between calls.
    // 0xCBF43926 is the well-known CRC-32 check value for the nine digits taken together.
    crc = reinterpret_cast<RTS_UI32 (*)(RTS_UI32, const void*, RTS_SIZE)>(update)(crc, "12345", 5);
    crc = reinterpret_cast<RTS_UI32 (*)(RTS_UI32, const void*, RTS_SIZE)>(update)(crc, "6789", 4);
    EXPECT_EQ(0xCBF43926u, reinterpret_cast<RTS_UI32 (*)(RTS_UI32)>(finish)(crc));
    // Class 75 belongs to the start-up component, which makes no instances.
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(nullptr, CMCreateInstance(CLASSID_CCmpRondel, &r));
    CmpRecord* c = CMGetComponent(CMPID_CmpRondel);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ((RTS_UI32)CMPVERSION_CmpRondel, c->ulVersion);
}

TEST_F(CmpRondelTest, ComponentListHasTheFixedOrder)
{
    auto h = std::make_unique<RondelHandlerStandIn>();
    ASSERT_EQ(RONDEL_STATE_RUNNING, h->StartState());
    std::vector<std::string> names;
    for (CmpRecord* r = CMGetFirstComponent(nullptr); r != nullptr; r = CMGetNextComponent(r, nullptr))
        names.push_back(r->pszName);
    // The order is compared in full, so a component added to or moved in the static table needs
    // the same change here. Probe comes last because the default SetUp appends it behind the
    // table.
    const std::vector<std::string> expected = {
        "CM",         "CmpMemPool",      "CmpLog",        "CmpSettings",     "SysFile",       "SysMem",
        "SysModule",  "SysSem",          "SysTime",       "SysCom",          "SysCpuHandling", "SysDir",
        "SysEvent",   "SysExcept",       "SysProcess",    "SysSemProcess",   "SysShm",        "SysSocket",
        "SysTask",    "SysTimeRtc",      "SysCrypto",     "CmpChecksum",     "CmpGwClient",   "CmpRondel",
        "CmpBinTagUtil", "CmpChannelClient", "CmpChannelMgr", "CmpCommunicationLib", "CmpEventMgr",
        "CmpNameServiceClient", "CmpRouter", "CmpXMLParser", "CmpOpenSSL", "CmpSecureChannel", "Probe"};
    EXPECT_EQ(expected, names);
}

// Runs without a fixture and needs both callback slots free at the start.
TEST(CmpRondelCallbacks, AtMostTwoAreKept)
{
    EXPECT_EQ(ERR_OK, RondelRegisterHookCallback(CallbackA));
    EXPECT_EQ(ERR_OK, RondelRegisterHookCallback(CallbackB));
    EXPECT_EQ(ERR_FAILED, RondelRegisterHookCallback(CallbackB));
}

// Registrations racing from several threads: exactly two win, each in a slot
// of its own, and the hook calls both winners once.
std::atomic<int> g_raceCalls[8];
// Each N makes a separate function with its own address and counter, so the test can tell which of
// the eight callbacks were called.
template <int N> void RaceCallback(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { ++g_raceCalls[N]; }
const PF_RondelHookCallback kRacers[8] = {RaceCallback<0>, RaceCallback<1>, RaceCallback<2>, RaceCallback<3>,
                                          RaceCallback<4>, RaceCallback<5>, RaceCallback<6>, RaceCallback<7>};

TEST(CmpRondelCallbacks, ConcurrentRegistrationsNeverShareASlot)
{
    std::atomic<bool> go{false};
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (PF_RondelHookCallback pf : kRacers)
        threads.emplace_back([&, pf] {
            // Holds every thread until all have been created, so that the registrations overlap
            // instead of running one after another.
            while (!go.load())
                std::this_thread::yield();
            if (RondelRegisterHookCallback(pf) == ERR_OK)
                ++won;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(won.load(), 2);
    // The hook is taken from a fresh entry record and called directly, so the callbacks can be
    // checked without starting the runtime.
    CmpEntryInfo info{};
    ASSERT_EQ(CmpRondel__Entry(&info), ERR_OK);
    info.pfHookFunction(CH_INIT2, 0, 0);
    int called = 0;
    for (auto& n : g_raceCalls) {
        // A callback stored in both slots would count 2 here. Two winners sharing one slot would
        // leave the total at 1, although two registrations reported success.
        EXPECT_LE(n.load(), 1);
        called += n.load();
    }
    EXPECT_EQ(called, 2);
}

// One lookup and its outcome: entry says whether an entry function must come back, and a null path
// means that only the name is given.
struct LoaderCase {
    const char* name;
    const char* path;
    RTS_RESULT result;
    bool entry;
};

class CmpRondelLoaderTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(CmpRondelLoaderTest, FindsBuiltInsByExactNameAndRefusesPaths)
{
    const LoaderCase& c = GetParam();
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_CmpEntry pf = nullptr;
    EXPECT_EQ(c.result, RondelGetComponentEntry(c.name, c.path, &hModule, &pf));
    EXPECT_EQ(c.entry, pf != nullptr);
    EXPECT_EQ(RTS_INVALID_HANDLE, hModule); // a built-in leaves the module alone
}

// A missing name is the one case reported as ERR_PARAMETER; names and paths that are refused or
// not found give ERR_FAILED.
INSTANTIATE_TEST_SUITE_P(Table, CmpRondelLoaderTest,
                         ::testing::Values(LoaderCase{"CmpBlkDrvTcp", nullptr, ERR_OK, true},
                                           LoaderCase{"CmpGwClientCommDrvShm", nullptr, ERR_OK, true},
                                           // wrong case: tried as a module, which does not exist
                                           LoaderCase{"cmpblkdrvtcp", nullptr, ERR_FAILED, false},
                                           LoaderCase{"../CmpEvil", nullptr, ERR_FAILED, false},
                                           LoaderCase{"CmpEvil", "relative/CmpEvil.so", ERR_FAILED, false},
                                           LoaderCase{nullptr, nullptr, ERR_PARAMETER, false}));

TEST(CmpRondelLoader, BuiltInLoadsWithItsIdAndDynamicFlag)
{
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_CmpEntry pf = nullptr;
    ASSERT_EQ(ERR_OK, RondelGetComponentEntry("CmpBlkDrvTcp", nullptr, &hModule, &pf));
    CmpEntryInfo info{};
    // The entry function only fills in the record. The hook it leaves there is then called
    // directly, without a component manager.
    ASSERT_EQ(ERR_OK, pf(&info));
    EXPECT_EQ(0x30u, info.ulComponentId);
    ASSERT_NE(nullptr, info.pfHookFunction);
    EXPECT_EQ(ERR_OK, info.pfHookFunction(CH_INIT, 0, 0));
}

} // namespace

namespace {

std::vector<std::pair<CMPID, CLASSID>> g_refusedClasses;
// Records the request before refusing it, so the test can prove that registration was attempted
// and not skipped.
RTS_HANDLE RefuseClass(CMPID id, CLASSID cls)
{
    g_refusedClasses.emplace_back(id, cls);
    return RTS_INVALID_HANDLE;
}

} // namespace

CMP_DECLARE_ENTRY(SysShm);

TEST(CmpRondelEntry, ARefusedClassRegistrationDoesNotStopTheRuntimeEntry)
{
    g_refusedClasses.clear();
    CmpEntryInfo info{};
    info.in.pfCMRegisterClass = RefuseClass;
    EXPECT_EQ(CmpRondel__Entry(&info), ERR_OK);
    // Exactly one class is requested, and its refusal neither ends the entry early nor changes its
    // result.
    EXPECT_EQ(g_refusedClasses, (std::vector<std::pair<CMPID, CLASSID>>{{CMPID_CmpRondel, CLASSID_CCmpRondel}}));
    EXPECT_EQ(info.ulComponentId, (RTS_UI32)CMPID_CmpRondel);
    EXPECT_NE(info.pfHookFunction, nullptr) << "the entry record is filled all the same";
    // A component whose class is part of its contract still fails its entry.
    CmpEntryInfo shm{};
    shm.in.pfCMRegisterClass = RefuseClass;
    EXPECT_EQ(SysShm__Entry(&shm), ERR_FAILED);
}
