// The application-information watch against a scripted transport: the
// interval rules and dividers, and how often each check runs; the first poll
// always reporting; every kind of change reported once with the list as it
// was before, and nothing while nothing changes; reset and set reporting
// again; a poll that fails starting a reconnect and reporting nothing; a list
// read that stops at its first failure.
#include "AppInfoFixture.h"

namespace rts::test {
namespace {

TEST(AppInfoIntervals, CycleAndDividersFollowTheInterval)
{
    struct Row {
        RTS_UI32 interval, cycle, keepAliveDivider, appDivider;
    };
    const Row rows[] = {
        {0, 200, 35, 0},       {50, 200, 35, 0},     {200, 200, 35, 0},      {1000, 1000, 7, 0},
        {4999, 4999, 1, 0},    {5000, 5000, 0, 0},   {10000, 10000, 0, 0},   {10001, 7000, 0, 1},
        {21000, 7000, 0, 3},   {27999, 7000, 0, 3},  {28000, 7000, 0, 4},
    };
    WatchRondel r;
    AppInfoRecorder cb;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interval);
        EXPECT_EQ(RESULT_OK, r.SetAppInfoChangedCallback(row.interval, &cb));
        EXPECT_EQ(row.cycle, r.Cycle());
        EXPECT_EQ(row.keepAliveDivider, r.KeepAliveDivider());
        EXPECT_EQ(row.appDivider, r.AppInfoDivider());
    }
    EXPECT_EQ(RESULT_OK, r.ResetAppInfoChangedCallback());
    EXPECT_EQ(RONDEL_KEEPALIVE_CYCLE_MS, r.Cycle());
    EXPECT_EQ(0u, r.KeepAliveDivider());
}

// The passes of the keep-alive task are its clock: the list request of one
// poll is held, and the keep-alive checks of the passes before it counted.
TEST_F(AppInfoFixture, EachCheckRunsEveryDividerPlusOnePasses)
{
    struct Row {
        RTS_UI32 interval;
        int heldPoll;        // the list request held
        int keepAliveChecks; // checks of the passes before the held one
    };
    // 50 ms: polls every pass, keep-alive at passes 1, 37, 73 (the 73rd is held before its check).
    // 5000 ms: both every pass. 21000 ms: polls at passes 1, 5, 9, keep-alive every pass.
    for (const Row& row : {Row{50, 73, 2}, Row{5000, 5, 4}, Row{21000, 3, 8}}) {
        SCOPED_TRACE(row.interval);
        ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(row.interval, &changes));
        ConnectRunning();
        AppTransport* t = T();
        t->HoldListAt(row.heldPoll);
        ASSERT_TRUE(t->WaitHeld());
        EXPECT_EQ(row.keepAliveChecks, t->Calls(Op::CheckConnection));
        t->Release();
        TearDown();
        SetUp();
    }
}

TEST_F(AppInfoFixture, FirstPollReportsAndEachChangeOnceWithTheListBeforeIt)
{
    ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(200, &changes));
    ConnectRunning();
    ASSERT_TRUE(changes.WaitCount(1));
    const SeenChange first = changes.Seen()[0];
    EXPECT_EQ(-1, first.count) << "no reference before the first change";
    EXPECT_TRUE(first.before.empty());
    PollsPass(4);
    EXPECT_EQ(1u, changes.Count()) << "nothing changed";

    struct Row {
        const char* what;
        std::function<void(std::vector<ModelApp>&)> change;
    };
    const Row rows[] = {
        {"status", [](std::vector<ModelApp>& m) { m[1].status = 0; }},
        {"a text differing only in case", [](std::vector<ModelApp>& m) { m[0].author = "Author"; }},
        {"the information value", [](std::vector<ModelApp>& m) { m[0].value = 2; }},
        {"the code identity", [](std::vector<ModelApp>& m) { m[0].code = 9; }},
        {"an application added", [](std::vector<ModelApp>& m) { m.push_back({"C", 0}); }},
        {"an application renamed", [](std::vector<ModelApp>& m) { m[2].name = "D"; }},
        {"an application removed", [](std::vector<ModelApp>& m) { m.erase(m.begin()); }},
    };
    std::vector<ModelApp> model = apps;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t n = changes.Count();
        T()->Change(row.change);
        ASSERT_TRUE(changes.WaitCount(n + 1));
        const SeenChange s = changes.Seen()[n];
        ASSERT_EQ((RTS_I32)model.size(), s.count) << "the reference is the list before the change";
        for (size_t i = 0; i < model.size(); ++i) {
            EXPECT_EQ(model[i].name, s.before[i].name);
            EXPECT_EQ(model[i].status, s.before[i].status);
            EXPECT_EQ(model[i].author, s.before[i].author);
            EXPECT_EQ(model[i].value, s.before[i].value);
            EXPECT_EQ(model[i].code, s.before[i].code);
        }
        row.change(model);
        PollsPass(4);
        EXPECT_EQ(n + 1, changes.Count()) << "reported once";
    }
    for (const SeenChange& s : changes.Seen()) {
        EXPECT_TRUE(s.lockHeld) << "the callback runs with the online-access lock held";
        EXPECT_TRUE(s.otherThread) << "on the keep-alive task";
    }
}

TEST_F(AppInfoFixture, ResetStopsThePollsAndSetReportsTheApplicationsAgain)
{
    ConnectRunning();
    ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(200, &changes));
    ASSERT_TRUE(changes.WaitCount(1));
    ASSERT_EQ(RESULT_OK, rondel->ResetAppInfoChangedCallback());
    AppTransport* t = T();
    const int polls = t->ListCalls();
    // The keep-alive checks go on (divider 0 again) and are the clock now.
    ASSERT_TRUE(t->WaitEntered(Op::CheckConnection, t->Calls(Op::CheckConnection) + 4));
    EXPECT_EQ(polls, t->ListCalls()) << "no poll without a callback";
    EXPECT_EQ(1u, changes.Count());

    ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(200, &changes));
    ASSERT_TRUE(changes.WaitCount(2));
    const SeenChange again = changes.Seen()[1];
    EXPECT_EQ(-1, again.count) << "the reference went with the reset";
    PollsPass(4);
    EXPECT_EQ(2u, changes.Count());
}

// A watch set while the keep-alive task waits out its 7000 ms cycle takes
// effect at once: the task reads the new cycle while it waits.
TEST_F(AppInfoFixture, AWatchSetDuringTheLongCycleIsPolledAfterItsOwnInterval)
{
    RondelSetWaits(50, 0, 0); // the keep-alive cycle as configured
    ConnectRunning();
    AppTransport* t = T();
    ASSERT_TRUE(t->WaitEntered(Op::CheckConnection)); // the first pass is done: the long wait begins
    ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(200, &changes));
    EXPECT_TRUE(changes.WaitCount(1, 3000)) << "the first poll came only with the old cycle's end";
}

TEST_F(AppInfoFixture, FailedPollStartsAReconnectAndReportsNothing)
{
    ASSERT_EQ(RESULT_OK, rondel->SetAppInfoChangedCallback(200, &changes));
    ConnectRunning();
    ASSERT_TRUE(changes.WaitCount(1));
    AppTransport* t = T();
    t->FailInfo(1, false);
    // The connection goes and the reconnect task brings it back.
    EXPECT_TRUE(state.WaitForState(STATE_PLC_NOT_CONNECTED));
    ASSERT_TRUE(WaitUntil([&] { return t->Calls(Op::Open) >= 2 && rondel->GetState() == STATE_RUNNING; }, 20000));
    PollsPass(4);
    EXPECT_EQ(1u, changes.Count()) << "the same applications as before the loss";

    // A refusal keeps the connection: that poll is lost, nothing more.
    t->FailInfo(1, true);
    PollsPass(4);
    EXPECT_EQ(2, t->Calls(Op::Open));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(1u, changes.Count());
}

TEST_F(AppInfoFixture, ListReadStopsAtTheFirstFailureKeepingWhatItRead)
{
    ConnectRunning();
    RTS_I32 n = 7;
    ApplicationInfoEntry* list = nullptr;
    EXPECT_EQ(RESULT_FAILED, rondel->ReadAppInfoList(nullptr, &list));
    EXPECT_EQ(RESULT_FAILED, rondel->ReadAppInfoList(&n, nullptr));

    ASSERT_EQ(RESULT_OK, rondel->ReadAppInfoList(&n, &list));
    ASSERT_EQ(2, n);
    EXPECT_STREQ("B", list[1].pszName);
    EXPECT_EQ(1, list[1].lStatus);
    ASSERT_NE(nullptr, list[1].pAppInfo);
    EXPECT_STREQ("author", list[1].pAppInfo->apszText[0]);

    // The second application's information is refused: the list given is
    // freed first, and the first entry read stays.
    T()->Change([](std::vector<ModelApp>& m) { m[0].status = 1; });
    T()->FailInfo(2, true);
    EXPECT_EQ(RESULT_FAILED, rondel->ReadAppInfoList(&n, &list));
    ASSERT_EQ(1, n);
    EXPECT_STREQ("A", list[0].pszName);
    EXPECT_EQ(1, list[0].lStatus);
    EXPECT_NE(nullptr, list[0].pAppInfo);

    EXPECT_EQ(RESULT_OK, rondel->FreeAppInfoList(&n, &list, 0));
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(RESULT_FAILED, rondel->FreeAppInfoList(&n, &list, 0)) << "no list";
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
}

} // namespace
} // namespace rts::test
