// Start-up, hook dispatch and exit of the component manager, seen through two
// recording probe components and the hook observer.
#include "support/TestName.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/CmpRondelHookRecorder.h"
#include "support/LogCapture.h"
#include "support/CommCycle.h"
#include "support/FakeClock.h"

using rts::test::HookRecorder;

// Each probe notes the hooks it receives in HookRecorder under its own name. ProbeC is not in
// kTable; it gets in only through TestLoader.
RONDEL_TEST_PROBE(ProbeA, 0x7001)
RONDEL_TEST_PROBE(ProbeB, 0x7002)
RONDEL_TEST_PROBE(ProbeC, 0x7003)

// A component that takes itself out of the list from inside the cycle walk,
// as a block driver unloaded while the idle task cycles.
static RTS_RESULT QuitterHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (hook == CH_COMM_CYCLE) {
        // All three calls run while the walk stands on this very record, so the list has to stay
        // walkable after them.
        RTS_HANDLE self = CMGetComponentByName("Quitter", nullptr);
        CMExitComponent(self);
        CMUnloadComponent(self);
    }
    return ERR_OK;
}
static CmpServices s_quitterServices;
static RTS_RESULT Quitter_Entry(CmpEntryInfo* pInfo)
{
    return CmpFillEntry(pInfo, &s_quitterServices, 0x7004, nullptr, CmpImportNone, nullptr, CmpCreateInstanceNone,
                        CmpDeleteInstanceNone, QuitterHook);
}

namespace {

// The rows load in this order, and the row with the null entry ends the table. CM is not a row,
// yet it heads the component list.
const CmpStaticEntry kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpSettings", CmpSettings__Entry, 0},
    {"SysFile", SysFile__Entry, 0},       {"SysMem", SysMem__Entry, 0},
    {"ProbeA", ProbeA_ProbeEntry, 0},     {"ProbeB", ProbeB_ProbeEntry, 0},
    {"", nullptr, 0},
};

struct Observed {
    RTS_UI32 hook;
    std::string name; // the component named by CH_ON_IMPORT_RELEASE
};
std::vector<Observed> g_observed;

void Observer(RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR, void*)
{
    // The first parameter is read as a name only for CH_ON_IMPORT_RELEASE; for other hooks it may
    // be something else. The text is copied, so it stays readable after the component is gone.
    g_observed.push_back({hook, hook == CH_ON_IMPORT_RELEASE && p1 != 0 ? (const char*)p1 : ""});
}

// What the configured-components test loads by name.
std::vector<std::string> g_loaderNames;
RTS_RESULT TestLoader(const char* name, const char*, RTS_HANDLE*, PF_CmpEntry* ppfEntry)
{
    if (std::strcmp(name, "CmpLog") == 0) // a core name missing from the table
        return ERR_FAILED;
    // The name is noted before the loader decides, so refused names show up in the list as well.
    g_loaderNames.push_back(name);
    // Only the first six characters are compared, so a longer name that starts with ProbeC still
    // gets the probe, which the name-cutting test needs.
    if (std::strncmp(name, "ProbeC", 6) != 0)
        return ERR_FAILED;
    *ppfEntry = ProbeC_ProbeEntry;
    return ERR_OK;
}

// The full start order. With CM_OPTION_NO_INIT_END the first three are sent by the start and the
// other nine by CMInitEnd.
const std::vector<RTS_UI32> kStartHooks = {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT,          CH_POST_INIT,
                                           CH_PRE_INIT2,   CH_INIT2,        CH_PRE_INIT3,     CH_INIT3,
                                           CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};
// CH_EXIT_GARBAGEMEMORY is left out because the probes are already unloaded when it is sent; only
// the observer sees it.
const std::vector<RTS_UI32> kExitHooks = {CH_EXIT_COMM, CH_EXIT_TASKS,   CH_EXIT_SYSTEM_TASKS, CH_EXIT3,
                                          CH_EXIT2,     CH_EXIT,         CH_EXIT_SYSTEM2,      CH_EXIT_SYSTEM};

// Gives every test its own directory with an empty settings file. The tests start the component
// manager themselves, after writing whatever settings they need.
class CMLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Process id and test name keep runs that happen at the same time out of each other's
        // directories.
        m_dir = std::filesystem::temp_directory_path() /
                ("cmlife_" + std::to_string(::getpid()) + "_" +
                 rts::test::CurrentTestName());
        std::filesystem::create_directories(m_dir);
        WriteIni("");
    }
    void TearDown() override
    {
        // Also runs after tests that have already exited or never started; a further CMExit then
        // finds nothing and returns ERR_OK.
        CMExit();
        CMSetComponentLoader(nullptr);
        // With an error code the removal does not throw, so leftover files cannot fail a test.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before a following Start reads it.
    void WriteIni(const std::string& text) { std::ofstream(m_dir / "Rondel.ini") << text; }
    std::string Ini() const { return (m_dir / "Rondel.ini").string(); }
    RTS_RESULT Start() { return CMInit4(Ini().c_str(), kTable, CM_OPTION_SETTINGS_OPTIONAL, Observer, nullptr); }

    static std::vector<std::string> ListNames()
    {
        std::vector<std::string> names;
        for (CmpRecord* r = CMGetFirstComponent(nullptr); r != nullptr; r = CMGetNextComponent(r, nullptr))
            names.push_back(r->pszName);
        return names;
    }

    std::filesystem::path m_dir;
};

TEST_F(CMLifecycleTest, FullStartSendsEveryInitHookInOrderAndExitUnloadsProtectedLast)
{
    ASSERT_EQ(ERR_OK, Start());
    EXPECT_EQ(kStartHooks, HookRecorder::Get().Hooks("ProbeA"));
    EXPECT_EQ(kStartHooks, HookRecorder::Get().Hooks("ProbeB"));
    EXPECT_EQ((std::vector<std::string>{"CM", "CmpMemPool", "CmpSettings", "SysFile", "SysMem", "ProbeA", "ProbeB"}),
              ListNames());
    EXPECT_TRUE(rts::test::LogContains("Kelvra Control ready", CMPID_CM, LOG_INFO));

    // Cycles reach running components; the start cannot be ended twice.
    EXPECT_EQ(ERR_DUPLICATE, CMInitEnd());
    // The last argument picks the direction of the walk: 0 goes forward through the list, 1
    // backward.
    EXPECT_EQ(ERR_OK, CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
    EXPECT_EQ(1, HookRecorder::Get().Count("ProbeA", CH_COMM_CYCLE));
    EXPECT_EQ(ERR_DUPLICATE, CMInitEnd());

    // Drops what the start and the cycle recorded, so the comparisons below see the exit alone.
    HookRecorder::Get().Clear();
    g_observed.clear();
    ASSERT_EQ(ERR_OK, CMExit());
    EXPECT_EQ(kExitHooks, HookRecorder::Get().Hooks("ProbeA"));

    // Unload order: others, system components, then the garbage hook and the
    // protected components.
    std::vector<std::string> unloads;
    // The garbage hook goes into the same list as a marker, which pins its place between the
    // unloads and not merely that it was sent.
    for (const Observed& o : g_observed) {
        if (o.hook == CH_ON_IMPORT_RELEASE)
            unloads.push_back(o.name);
        if (o.hook == CH_EXIT_GARBAGEMEMORY)
            unloads.push_back("#garbage");
    }
    EXPECT_EQ((std::vector<std::string>{"ProbeA", "ProbeB", "CmpSettings", "SysFile", "#garbage", "CM", "CmpMemPool",
                                        "SysMem"}),
              unloads);
    // The count includes CM itself, so zero means that the manager's own record is gone too.
    EXPECT_EQ(0u, CMGetNumOfComponents());
    EXPECT_EQ(ERR_FAILED, CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
    // A second exit (a failed start followed by the unload step) finds nothing.
    EXPECT_EQ(ERR_OK, CMExit());
}

// The test seams together: advance the fake clock, run one cycle, check what
// the running components saw and when.
TEST_F(CMLifecycleTest, CyclesRunByHandUnderTheFakeClock)
{
    ASSERT_EQ(ERR_OK, Start());
    // From here time stands still at 5000 until the test moves it.
    rts::test::FakeClock clock(5000);
    EXPECT_EQ(ERR_OK, rts::test::RunCommCycle());
    EXPECT_EQ(5000u, CMGetLastCommCycle());
    clock.Advance(250);
    // Both cycles run at 5250, so the time of the last cycle moves by one step while the count
    // rises by two, to 3.
    EXPECT_EQ(ERR_OK, rts::test::RunCommCycles(2));
    EXPECT_EQ(5250u, CMGetLastCommCycle());
    EXPECT_EQ(3, HookRecorder::Get().Count("ProbeA", CH_COMM_CYCLE));
    // The real clock comes back before the exit, which would otherwise run on a clock that moves
    // only by hand.
    clock.Restore();
    ASSERT_EQ(ERR_OK, CMExit());
}

TEST_F(CMLifecycleTest, ComponentRemovedDuringTheCycleWalkDoesNotBreakTheWalk)
{
    // Quitter sits between the probes, so ProbeB gets its cycle only if the walk survives the
    // removal in front of it.
    const CmpStaticEntry table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0}, {"ProbeA", ProbeA_ProbeEntry, 0}, {"Quitter", Quitter_Entry, 0},
        {"ProbeB", ProbeB_ProbeEntry, 0},     {"", nullptr, 0},
    };
    ASSERT_EQ(ERR_OK, CMInit3(Ini().c_str(), table, CM_OPTION_SETTINGS_OPTIONAL));
    RTS_UI32 before = CMGetNumOfComponents();
    EXPECT_EQ(ERR_OK, CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
    EXPECT_EQ(1, HookRecorder::Get().Count("ProbeB", CH_COMM_CYCLE)); // the walk went on behind it
    EXPECT_EQ(before - 1, CMGetNumOfComponents());
    EXPECT_EQ(RTS_INVALID_HANDLE, CMGetComponentByName("Quitter", nullptr));
    // The next walks see the list without it.
    EXPECT_EQ(ERR_OK, CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
    EXPECT_EQ(2, HookRecorder::Get().Count("ProbeB", CH_COMM_CYCLE));
}

// The backward walk holds the list the same way, and frees what was removed
// during it once it ends.
TEST_F(CMLifecycleTest, ComponentRemovedDuringABackwardWalkIsReleasedAfterIt)
{
    const CmpStaticEntry table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0}, {"ProbeA", ProbeA_ProbeEntry, 0}, {"Quitter", Quitter_Entry, 0},
        {"ProbeB", ProbeB_ProbeEntry, 0},     {"", nullptr, 0},
    };
    ASSERT_EQ(ERR_OK, CMInit3(Ini().c_str(), table, CM_OPTION_SETTINGS_OPTIONAL));
    RTS_UI32 before = CMGetNumOfComponents();
    // Backward the order is ProbeB, Quitter, ProbeA, so here ProbeA is the one reached after the
    // removal.
    EXPECT_EQ(ERR_OK, CMCallHook(CH_COMM_CYCLE, 0, 0, 1));
    EXPECT_EQ(1, HookRecorder::Get().Count("ProbeA", CH_COMM_CYCLE)); // the walk went on behind it
    EXPECT_EQ(1, HookRecorder::Get().Count("ProbeB", CH_COMM_CYCLE));
    EXPECT_EQ(before - 1, CMGetNumOfComponents());
    EXPECT_EQ(RTS_INVALID_HANDLE, CMGetComponentByName("Quitter", nullptr)) << "record still listed";
    EXPECT_EQ((std::vector<std::string>{"CM", "CmpMemPool", "ProbeA", "ProbeB"}), ListNames());
}

TEST_F(CMLifecycleTest, DelayedInitEndAndTaskOptions)
{
    // The start stops after CH_INIT and leaves the rest to CMInitEnd. The option for a cycle task
    // is accepted here, though the query below reports it as not supported.
    ASSERT_EQ(ERR_OK, CMInit3(Ini().c_str(), kTable, CM_OPTION_SETTINGS_OPTIONAL | CM_OPTION_NO_INIT_END |
                                                         CM_OPTION_COMM_CYCLE_TASK));
    EXPECT_EQ((std::vector<RTS_UI32>{CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT}), HookRecorder::Get().Hooks("ProbeA"));
    EXPECT_EQ(ERR_OK, CMIsOptionSupported(CM_OPTION_NO_INIT_END));
    EXPECT_EQ(ERR_NOT_SUPPORTED, CMIsOptionSupported(CM_OPTION_COMM_CYCLE_TASK));
    EXPECT_EQ(ERR_OK, CMInitEnd());
    EXPECT_EQ(kStartHooks, HookRecorder::Get().Hooks("ProbeA"));
    EXPECT_EQ(ERR_DUPLICATE, CMInitEnd());
}

int g_operationAnswers = 0;
void OperationListener(EventPostData* p)
{
    auto* q = static_cast<EVTPARAM_CmOperationDisabled*>(p->pParameter);
    // Answers for operation 7 only: argument 1 is disabled, argument 2 is not. bAnswered separates
    // "not disabled" from "nobody knows", which would otherwise both read as 0.
    if (q->ulOperation == 7) {
        q->bDisabled = q->ulArgument == 1;
        q->bAnswered = 1;
    }
    ++g_operationAnswers;
}

TEST_F(CMLifecycleTest, OperationDisabledQueryAsksTheListeners)
{
    ASSERT_EQ(ERR_OK, Start());
    // Starts at a value the query would not give, so the 0 below proves that a failing query still
    // writes its output.
    RTS_UI32 disabled = 9;
    EXPECT_EQ(ERR_FAILED, CMIsOperationDisabled(7, 1, &disabled)); // nobody answers
    EXPECT_EQ(0u, disabled);
    RTS_HANDLE h = EventOpen(EVT_CM_OPERATION_DISABLED, CMPID_CM, nullptr);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(h, OperationListener, 0));
    EXPECT_EQ(ERR_OK, CMIsOperationDisabled(7, 1, &disabled));
    EXPECT_EQ(1u, disabled);
    EXPECT_EQ(ERR_OK, CMIsOperationDisabled(7, 2, &disabled));
    EXPECT_EQ(0u, disabled);
    // The listener is called for operation 8 but leaves bAnswered unset, which gives the same
    // result as having no listener.
    EXPECT_EQ(ERR_FAILED, CMIsOperationDisabled(8, 1, &disabled));
    // The query made before the registration is not counted; the three after it are, including the
    // unanswered one.
    EXPECT_EQ(3, g_operationAnswers);
}

TEST_F(CMLifecycleTest, OperationDisabledQueryCanBeSwitchedOff)
{
    // Has to be written before Start. A switched-off query answers ERR_NOT_SUPPORTED, unlike the
    // ERR_FAILED of a query nobody answered.
    WriteIni("[ComponentManager]\nDisablingOperations=0\n");
    ASSERT_EQ(ERR_OK, Start());
    RTS_UI32 disabled = 0;
    EXPECT_EQ(ERR_NOT_SUPPORTED, CMIsOperationDisabled(7, 1, &disabled));
}

TEST_F(CMLifecycleTest, ExtraCycleOnlyFromInsideACycle)
{
    ASSERT_EQ(ERR_OK, Start());
    // No cycle is running at this point, so the extra cycle is refused.
    EXPECT_EQ(ERR_FAILED, CMCallExtraCommCycleHook(0, 0));
    EXPECT_EQ(ERR_OK, CMSetExit());
    EXPECT_EQ(1u, CMGetExit());
}

TEST_F(CMLifecycleTest, ExitWithoutStartDoesNothing)
{
    EXPECT_EQ(ERR_OK, CMExit());
    // Without a start there is nothing left to end, and the answer is the same as for a second
    // CMInitEnd.
    EXPECT_EQ(ERR_DUPLICATE, CMInitEnd());
}

TEST_F(CMLifecycleTest, CallersSecondParameterIsPassedThroughUntouched)
{
    ASSERT_EQ(ERR_OK, Start());
    // The field after the pointer acts as a guard: a write past the first member would change it.
    // The address 0x1234 is only compared, not followed.
    struct {
        void* first;
        RTS_UI32 tail;
    } outside{reinterpret_cast<void*>(0x1234), 7};
    auto before = outside;
    EXPECT_EQ(ERR_OK, CMCallHook(CH_INIT_COMM, 0, (RTS_UINTPTR)&outside, 0));
    EXPECT_EQ(before.first, outside.first);
    EXPECT_EQ(before.tail, outside.tail);
}

TEST_F(CMLifecycleTest, ExitHookAnsweringPendingIsRepeatedWithinItsBound)
{
    ASSERT_EQ(ERR_OK, Start());
    CMSetExitBounds(100, 0);
    // ProbeA would stay pending for far longer than the bound of 100, so it is the bound that ends
    // the repeats.
    HookRecorder::Get().Pending("ProbeA", CH_EXIT_TASKS, 60000);
    // Clears the recorded hooks; the pending answer set just before has to survive this, or the
    // repeats counted below would not occur.
    HookRecorder::Get().Clear();
    ASSERT_EQ(ERR_OK, CMExit());
    int a = HookRecorder::Get().Count("ProbeA", CH_EXIT_TASKS);
    int b = HookRecorder::Get().Count("ProbeB", CH_EXIT_TASKS);
    EXPECT_GE(a, 2);
    EXPECT_EQ(a, b); // the others receive the repeats too
    // Paced, not a busy loop: about one repeat per 10 ms within the bound.
    EXPECT_LE(a, 30);
    // The repeats of CH_EXIT_TASKS stand next to each other, so dropping neighbouring duplicates
    // leaves each hook once and shows that the order held.
    EXPECT_EQ(kExitHooks, [] {
        std::vector<RTS_UI32> h = HookRecorder::Get().Hooks("ProbeA");
        h.erase(std::unique(h.begin(), h.end()), h.end());
        return h;
    }());
    CMSetExitBounds(0, 0);
}

int g_prepareCalls = 0;
int g_prepareFinal = 0;
void PrepareListener(EventPostData* p)
{
    // Calls 1 and 2 report busy, call 3 does not, and call 4 is the final one, which only counts
    // and no longer asks for time.
    auto* q = static_cast<EVTPARAM_CmPrepareExit*>(p->pParameter);
    ++g_prepareCalls;
    if (q->bFinal)
        ++g_prepareFinal;
    else if (g_prepareCalls < 3)
        q->bBusy = 1;
}

TEST_F(CMLifecycleTest, PrepareExitWaitsForABusyListenerAndKeepsCycling)
{
    ASSERT_EQ(ERR_OK, Start());
    RTS_HANDLE h = EventOpen(EVT_CM_PREPARE_EXIT, CMPID_CM, nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(h, PrepareListener, 0));
    HookRecorder::Get().Clear();
    ASSERT_EQ(ERR_OK, CMExit());
    EXPECT_EQ(4, g_prepareCalls); // two busy answers, one free, the final call
    EXPECT_EQ(1, g_prepareFinal);
    // With true the list includes the communication cycles. One ran for each of the two busy
    // answers, before the first exit hook.
    std::vector<RTS_UI32> h2 = HookRecorder::Get().Hooks("ProbeA", true);
    ASSERT_GE(h2.size(), 3u);
    EXPECT_EQ(CH_COMM_CYCLE, h2[0]);
    EXPECT_EQ(CH_COMM_CYCLE, h2[1]);
    EXPECT_EQ(CH_EXIT_COMM, h2[2]);
}

TEST_F(CMLifecycleTest, ConfiguredComponentsAreLoadedByNameUpToTheFirstGapFromKeyTwo)
{
    WriteIni("[ComponentManager]\n"
             "Component.1=ProbeC\n"
             "Component.2=dir/Evil\n"
             "Component.3=ProbeD\n"
             "Component.5=ProbeZ\n");
    // The loader has to be in place before Start, as the configured components are loaded during
    // the start.
    CMSetComponentLoader(TestLoader);
    ASSERT_EQ(ERR_OK, Start());
    std::vector<std::string> names = ListNames();
    // Configured components come after those of the table, so ProbeC is last.
    EXPECT_EQ("ProbeC", names.back());
    CmpRecord* c = static_cast<CmpRecord*>(CMGetComponentByName("ProbeC", nullptr));
    ASSERT_NE(RTS_INVALID_HANDLE, (RTS_HANDLE)c);
    // The mask leaves only the three origin flags, so other bits do not matter: the component is
    // dynamic and neither system nor static.
    EXPECT_EQ(CMP_FLAG_DYNAMIC, c->usFlags & (CMP_FLAG_DYNAMIC | CMP_FLAG_SYSTEM | CMP_FLAG_STATIC));
    EXPECT_EQ(kStartHooks, HookRecorder::Get().Hooks("ProbeC"));
    // Key 0 may be missing; a path never reaches the loader; missing key 4 ends
    // the list, so key 5 is not read.
    EXPECT_TRUE(rts::test::LogContains("*** Error: Component <cmp>dir/Evil</cmp> NOT loaded", CMPID_CM, LOG_ERROR));
    // ProbeD was refused by the loader yet stands here, so a refused name was still asked for
    // after the path at key 2 failed.
    EXPECT_EQ((std::vector<std::string>{"ProbeC", "ProbeD"}), g_loaderNames);
}

TEST_F(CMLifecycleTest, ConfiguredNamesAreCutTo31Characters)
{
    // The name has 6 + 40 = 46 characters. The cut to 31 keeps the ProbeC prefix, so the loader
    // still accepts it.
    WriteIni("[ComponentManager]\nComponent.0=ProbeC" + std::string(40, 'x') + "\n");
    CMSetComponentLoader(TestLoader);
    ASSERT_EQ(ERR_OK, Start());
    ASSERT_EQ(1u, g_loaderNames.size());
    EXPECT_EQ(31u, g_loaderNames[0].size());
}

// The ids expected from first up to, but not including, last. When both are the same, that one row
// is expected.
struct HookRange {
    RTS_UI32 first, last;
    std::vector<RTS_UI32> ids;
};

class CMHookEntriesTest : public ::testing::TestWithParam<HookRange> {};

TEST_P(CMHookEntriesTest, GivesTheRowsFromFirstUpToLast)
{
    // Starts at a wrong count, so an unknown first id passes only if the function writes 0.
    RTS_UI32 n = 99;
    const CmpHookEntry* rows = CMGetHookEntries(GetParam().first, GetParam().last, &n);
    std::vector<RTS_UI32> ids;
    // No match may come back as a null pointer, so the rows are checked before they are read.
    for (RTS_UI32 i = 0; rows != nullptr && i < n; ++i)
        ids.push_back(rows[i].ulHook);
    EXPECT_EQ(GetParam().ids, ids);
    EXPECT_EQ(GetParam().ids.size(), n);
}

// From CH_EXIT_COMM to CH_EXIT3 gives three rows without CH_EXIT3 itself. Id 999 is not in the
// table and gives none, although its last id exists.
INSTANTIATE_TEST_SUITE_P(
    Table, CMHookEntriesTest,
    ::testing::Values(HookRange{CH_EXIT_COMM, CH_EXIT3, {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS}},
                      HookRange{CH_EXIT, CH_EXIT, {CH_EXIT}},
                      HookRange{CH_EXIT_SYSTEM2, CH_EXIT_GARBAGEMEMORY, {CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}},
                      HookRange{CH_INIT_SYSTEM_TASKS, CH_INIT_FINISHED,
                                {CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM}},
                      // The last id does not follow: up to the end of the table.
                      HookRange{CH_ON_UNREGISTER_INSTANCE, CH_INIT, {CH_ON_UNREGISTER_INSTANCE, CH_SAFEMODE}},
                      HookRange{999, CH_INIT_SYSTEM, {}}));

TEST(CMHookNames, KnownAndUnknownIds)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_STREQ("CH_EXIT_SYSTEM_TASKS", CMGetHookName(CH_EXIT_SYSTEM_TASKS, &r));
    EXPECT_EQ(ERR_OK, r);
    // 21 is no hook id: the name is null and the reason arrives through the result pointer, which
    // held ERR_OK before.
    EXPECT_EQ(nullptr, CMGetHookName(21, &r));
    EXPECT_EQ(ERR_NOT_FOUND, r);
}

} // namespace
