// Cyclic lists over a lost connection: kept lists become inactive and are
// defined again after the next connect, the others go; the lock order of the
// table delete against a caller that holds the online-access lock.
#include <future>
#include <thread>

#include "CycListFixture.h"

namespace rts::test {
namespace {

class CycReconnect : public CycLists {
protected:
    void SetUp() override
    {
        CycOptions o;
        o.loadSymbols = 1;
        Make(o);
    }
    // The loss as the reconnect task meets it: the failed exchange, then the
    // task's close of the channel.
    void Lose()
    {
        DropConnection();
        ASSERT_EQ(RESULT_OK, rondel->DisconnectPlc(0));
    }
    static bool Inactive(const std::shared_ptr<CycVarList>& l) { return l->HasStatus(CYCVARLIST_STATUS_INACTIVE); }
};

TEST_F(CycReconnect, KeptListsStayInactiveAndComeBackAfterTheReconnect)
{
    ListEvents reactivated;
    CycVarList* kept = Define({"Prg.a", "Prg.b"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, nullptr, &reactivated);
    CycVarList* gone = Define({"Prg.c"});
    ASSERT_NE(nullptr, kept);
    ASSERT_NE(nullptr, gone);
    auto ref = rondel->Ref(kept);
    const int defines = transport->CycCalls(CycListOp::Define);
    Lose();

    // The kept list: valid, in the table, without transport list or task.
    EXPECT_TRUE(rondel->CycIsVarListValid(kept));
    EXPECT_TRUE(Inactive(ref));
    EXPECT_EQ(nullptr, ref->m_hVarList);
    EXPECT_EQ(1u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(kept, rondel->CycGetVarListByIndex(0));
    EXPECT_FALSE(rondel->CycIsVarListValid(gone));
    EXPECT_EQ(2, rondel->tasksEnded.load());
    // Offline only the local parts were dropped.
    EXPECT_EQ(std::vector<RTS_I32>({1, 1}), transport->DeleteFlags());
    RTS_UI8** v = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->CycReadVars(kept, &v, &n));

    rondel->loads = 0;
    ASSERT_EQ(RESULT_OK, rondel->Reconnect());
    ASSERT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_FALSE(Inactive(ref));
    ASSERT_NE(nullptr, ref->m_hVarList);
    EXPECT_EQ(std::vector<std::string>({"Prg.a", "Prg.b"}), transport->Names(ref->m_hVarList));
    EXPECT_EQ(VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, transport->Find(ref->m_hVarList)->flags);
    EXPECT_EQ(defines + 1, transport->CycCalls(CycListOp::Define));
    EXPECT_EQ(3, rondel->tasksMade.load());
    // The reconnect step loaded the symbols; the reactivation did not load them again.
    EXPECT_EQ(1, rondel->loads.load());
    EXPECT_TRUE(reactivated.events.empty());
    EXPECT_FALSE(rondel->KeepAliveActive());
    // A full disconnect deletes the kept list too (and the transport with it).
    ASSERT_EQ(RESULT_OK, rondel->Disconnect());
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
}

TEST_F(CycReconnect, AReactivationPassLoadsTheSymbolsOnceAndGivesEachListItsOutcome)
{
    std::vector<CycVarList*> kept;
    for (int i = 0; i < 3; ++i)
        kept.push_back(Define({"Prg.a"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT));
    Lose();
    struct Case {
        const char* what;
        RTS_I32 load;
        bool defined;
    } cases[] = {
        {"another load result leaves them inactive", RESULT_FAILED, false},
        {"failed symbols still define them", RONDEL_SYMBOLS_FAILED, true},
    };
    for (const Case& c : cases) {
        rondel->loads = 0;
        rondel->loadResult = c.load;
        const int defines = transport->CycCalls(CycListOp::Define);
        EXPECT_EQ(RESULT_OK, rondel->CycReactivateInactiveVarLists());
        EXPECT_EQ(1, rondel->loads.load()) << c.what;
        EXPECT_EQ(defines + (c.defined ? 3 : 0), transport->CycCalls(CycListOp::Define)) << c.what;
        for (CycVarList* l : kept) {
            auto ref = rondel->Ref(l);
            EXPECT_EQ(!c.defined, Inactive(ref)) << c.what;
            EXPECT_FALSE(ref->HasStatus(CYCVARLIST_STATUS_MARK)) << c.what;
        }
    }
    // Nothing inactive: nothing loaded.
    rondel->loads = 0;
    EXPECT_EQ(RESULT_OK, rondel->CycReactivateInactiveVarLists());
    EXPECT_EQ(0, rondel->loads.load());
}

TEST_F(CycReconnect, AListThatCannotBeDefinedAgainReportsThroughItsReactivateCallback)
{
    ListEvents reactivated;
    CycVarList* withCallback =
        Define({"Prg.a"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, nullptr, &reactivated);
    CycVarList* without = Define({"Prg.b"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
    CycVarList* noTask = Define({"Prg.c"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
    Lose();
    // The first two defines fail on the controller; the third list's task cannot start.
    transport->ScriptCyc(CycListOp::Define, {PLCCOM_FAILED, PLCCOM_FAILED});
    const int deletes = (int)transport->DeleteFlags().size();
    rondel->taskResult = RESULT_OK;
    ASSERT_EQ(RESULT_OK, rondel->Reconnect());
    ASSERT_EQ(STATE_RUNNING, rondel->GetState());
    ASSERT_EQ(1u, reactivated.events.size());
    EXPECT_EQ(RONDEL_EVENT_LIST_REACTIVATION, reactivated.events[0].first);
    EXPECT_EQ(withCallback, reactivated.events[0].second);
    EXPECT_TRUE(Inactive(rondel->Ref(withCallback)));
    EXPECT_TRUE(Inactive(rondel->Ref(without)));
    EXPECT_TRUE(rondel->CycIsVarListValid(withCallback));
    EXPECT_FALSE(Inactive(rondel->Ref(noTask)));
    EXPECT_EQ(deletes, (int)transport->DeleteFlags().size());

    // A task that cannot start: the transport list goes again, the list stays inactive.
    Lose();
    rondel->taskResult = RESULT_FAILED;
    ASSERT_EQ(RESULT_OK, rondel->Reconnect());
    for (CycVarList* l : {withCallback, without, noTask}) {
        EXPECT_TRUE(Inactive(rondel->Ref(l)));
        EXPECT_EQ(nullptr, rondel->Ref(l)->m_hVarList);
    }
    EXPECT_EQ(0, transport->LiveLists());
}

TEST_F(CycReconnect, TheTableDeleteTakesTheOnlineLockBeforeTheTableLock)
{
    // Another caller holds the online-access lock and then needs the table
    // lock (a write-through does). The table delete of the reconnect step,
    // called without the online-access lock, must wait for it first: with the
    // table lock taken first both would wait for each other for ever.
    ListEvents change;
    Make(CycOptions{true, false});
    CycVarList* l = Define({"Prg.a"}, 0, &change);
    ASSERT_NE(nullptr, l);
    rondel->OnlineEnter();
    auto del = std::async(std::launch::async, [&] { rondel->CycDeleteVarListTable(0); });
    ASSERT_TRUE(WaitUntil([&] { return rondel->OnlineWaiters() > 0; }));
    const char* names[] = {"prg.A"};
    RTS_UI8 value[4] = {1, 2, 3, 4};
    RTS_UI8* values[] = {value};
    // The table lock is free although the delete is under way (taken first,
    // the delete would hold it here while it waits for the online-access lock).
    auto wt = std::async(std::launch::async, [&] {
        rondel->CycEnterListAccess();
        rondel->CycLeaveListAccess();
    });
    EXPECT_EQ(std::future_status::ready, wt.wait_for(std::chrono::seconds(5)));
    rondel->WriteThrough(names, 1, values, nullptr);
    rondel->OnlineLeave();
    EXPECT_EQ(std::future_status::ready, del.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
}

} // namespace
} // namespace rts::test
