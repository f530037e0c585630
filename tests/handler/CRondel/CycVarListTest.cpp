// Cyclic variable lists: define, update, delete, add and remove symbols, the
// accessors and the table, against the scripted transport (no update tasks).
#include <cstring>
#include <future>
#include <thread>

#include "CycListFixture.h"

namespace rts::test {
namespace {

// Each row runs through both define and update, so the two must share the same checks in the same
// order. With the connection dropped, RONDEL_NOT_IN_STATE marks a row that got past the parameter
// checks and RONDEL_INVALID_PARAMETER one that did not.
TEST_F(CycLists, RefusedFlagsAndParametersGive9BeforeTheStateCheck)
{
    DropConnection(); // not running: a call that passes the checks gets 1
    ListEvents cb;
    const char* names[] = {"Prg.a"};
    struct Case {
        const char* what;
        const char** names;
        RTS_UI32 count;
        RTS_UI32 flags;
        CRondelCallback* reactivate;
        RTS_I32 expected;
    } cases[] = {
        {"write access", names, 1, VARLIST_FLAG_WRITE_ACCESS, nullptr, RONDEL_INVALID_PARAMETER},
        {"consistent write", names, 1, VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE, nullptr, RONDEL_INVALID_PARAMETER},
        {"both with keep", names, 1, 0x19, nullptr, RONDEL_INVALID_PARAMETER},
        {"reactivate without keep", names, 1, 0, &cb, RONDEL_INVALID_PARAMETER},
        {"no names", nullptr, 1, 0, nullptr, RONDEL_INVALID_PARAMETER},
        {"count 0", names, 0, 0, nullptr, RONDEL_INVALID_PARAMETER},
        {"keep with reactivate passes to the state check", names, 1, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, &cb,
         RONDEL_NOT_IN_STATE},
    };
    for (const Case& c : cases) {
        RTS_I32 r = -99;
        EXPECT_EQ(nullptr, rondel->CycDefineVarList(c.names, c.count, 0, nullptr, nullptr, nullptr, c.flags, &r,
                                                    c.reactivate))
            << c.what;
        EXPECT_EQ(c.expected, r) << c.what;
        r = -99;
        EXPECT_EQ(nullptr, rondel->CycUpdateVarList(nullptr, c.names, c.count, 0, nullptr, nullptr, nullptr, c.flags,
                                                    &r, c.reactivate))
            << c.what;
        EXPECT_EQ(c.expected, r) << c.what;
    }
    EXPECT_EQ(0, transport->CycCalls(CycListOp::Define));
}

TEST_F(CycLists, DefineKeepsTheListInTheTableWithItsRateAndSymbols)
{
    RTS_I32 r = -99;
    CycVarList* l = Define({"Prg.a", "Prg.b"}, VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, nullptr, nullptr, &r);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(RESULT_OK, r);
    EXPECT_TRUE(rondel->CycIsVarListValid(l));
    EXPECT_EQ(1u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(l, rondel->CycGetVarListByIndex(0));
    EXPECT_EQ(0, rondel->CycGetVarListIndex(l));
    EXPECT_EQ(200, rondel->CycGetUpdateRate(l)); // rate 0 is stored as 200
    // Zero asks for the default rate only at define time; here it is an error, and the rate has to
    // be set to a real value such as 50.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->CycSetUpdateRate(l, 0));
    EXPECT_EQ(RESULT_OK, rondel->CycSetUpdateRate(l, 50));
    EXPECT_EQ(50, rondel->CycGetUpdateRate(l));
    const char** names = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->CycGetSymbolList(l, &names));
    EXPECT_STREQ("Prg.b", names[1]);
    EXPECT_EQ(1, rondel->tasksMade.load());
    EXPECT_FALSE(rondel->KeepAliveActive()); // the list's reads watch the connection now
    // Ref hands out a shared pointer, so the record can be inspected directly and stays alive as
    // long as ref does.
    auto ref = rondel->Ref(l);
    EXPECT_EQ(VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, ref->m_ulFlags);
    EXPECT_EQ(std::vector<std::string>({"Prg.a", "Prg.b"}), transport->Names(ref->m_hVarList));

    // No values were read yet.
    RTS_UI8** v = nullptr;
    // Starting at 7 shows that the count is cleared even though the read fails, so a caller
    // looping up to n then does nothing.
    RTS_UI32 n = 7;
    EXPECT_EQ(RONDEL_NOT_READY, rondel->CycReadVars(l, &v, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->CycReadVars(l, nullptr, &n));
}

TEST_F(CycLists, FailuresOfTheDefineLeaveNoList)
{
    // The controller refuses: -1, or 11 for -2; the list leaves the table and
    // a reconnect is asked for.
    transport->ScriptCyc(CycListOp::Define, {PLCCOM_FAILED, PLCCOM_NOT_SUPPORTED});
    // Refused is a different outcome from ExchangeFailed: the connection is kept, which is why the
    // second define still gets its scripted answer and not RONDEL_NOT_IN_STATE.
    transport->SetExchangeOutcome(Outcome::Refused);
    RTS_I32 r = 0;
    EXPECT_EQ(nullptr, Define({"Prg.a"}, 0, nullptr, nullptr, &r));
    EXPECT_EQ(RESULT_FAILED, r);
    EXPECT_EQ(nullptr, Define({"Prg.a"}, 0, nullptr, nullptr, &r));
    EXPECT_EQ(RONDEL_NOT_SUPPORTED, r);
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(1, rondel->reconnects.load()); // -2 asks for none

    // The update task cannot start: the transport list is deleted again.
    rondel->taskResult = RESULT_FAILED;
    // Both scripted answers are used up, so the transport accepts this define and taskResult alone
    // makes it fail.
    EXPECT_EQ(nullptr, Define({"Prg.a"}, 0, nullptr, nullptr, &r));
    EXPECT_EQ(RESULT_FAILED, r);
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(0, transport->LiveLists());
}

// The limit is on lists held at the same time, not on defines made: 1000 fit, the next is refused,
// and after one delete there is room for one again.
TEST_F(CycLists, TheThousandAndFirstListIsRefused)
{
    std::vector<CycVarList*> lists;
    for (int i = 0; i < 1000; ++i) {
        CycVarList* l = Define({"Prg.a"});
        ASSERT_NE(nullptr, l) << i;
        lists.push_back(l);
    }
    RTS_I32 r = 0;
    EXPECT_EQ(nullptr, Define({"Prg.a"}, 0, nullptr, nullptr, &r));
    EXPECT_EQ(RESULT_FAILED, r);
    EXPECT_EQ(1000, transport->LiveLists());
    // One gone, one more fits.
    EXPECT_EQ(RESULT_OK, rondel->CycDeleteVarList(lists[500], 0));
    EXPECT_NE(nullptr, Define({"Prg.a"}));
}

// The form of the refusal depends on the call: those that return a result code give
// RONDEL_INVALID_VARLIST, the rate and index getters give -1, CycEnterVarAccess gives 0 and
// CycUpdateVarList gives null. The pointer l serves only as a key to look up.
TEST_F(CycLists, AStaleHandleIsRefusedEverywhere)
{
    CycVarList* l = Define({"Prg.a", "Prg.b"});
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(RESULT_OK, rondel->CycDeleteVarList(l, 0));
    EXPECT_EQ(0, transport->LiveLists());
    EXPECT_EQ(1, rondel->tasksEnded.load());
    // The record is gone: every operation finds it missing from the table and
    // never reads it (the sanitizer build would report a read of freed memory).
    RTS_UI8** v = reinterpret_cast<RTS_UI8**>(0x1);
    RTS_UI32 n = 5;
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycReadVars(l, &v, &n));
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(0u, n);
    RTS_UI32* x = nullptr;
    RTS_I32 c = 5;
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycGetChangedList(l, &v, &x, &c));
    EXPECT_EQ(0, c);
    EXPECT_FALSE(rondel->CycIsVarListValid(l));
    EXPECT_EQ(0, rondel->CycEnterVarAccess(l));
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycEnableVarList(l));
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycDisableVarList(l));
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycSetUpdateRate(l, 100));
    EXPECT_EQ(-1, rondel->CycGetUpdateRate(l));
    EXPECT_EQ(-1, rondel->CycGetOperatingRate(l));
    EXPECT_EQ(-1, rondel->CycGetVarListIndex(l));
    const char* more[] = {"Prg.c"};
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycAddSymbolsToVarList(l, more, 1));
    const RTS_UI32 idx[] = {0};
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycRemoveSymbolsFromVarList(l, idx, 1));
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycDeleteVarList(l, 1));
    RTS_I32 r = 0;
    EXPECT_EQ(nullptr, rondel->CycUpdateVarList(l, more, 1, 0, nullptr, nullptr, nullptr, 0, &r, nullptr));
    EXPECT_EQ(RONDEL_INVALID_VARLIST, rondel->CycDeleteVarList(nullptr, 1));
}

// Shows the two steps of a delete: the list first leaves the table, then the record goes once the
// list lock is free. The handle can therefore be absent from the table while its holder still has
// access to the record.
TEST_F(CycLists, AHandleHeldByEnterVarAccessOutlivesADelete)
{
    CycVarList* l = Define({"Prg.a"});
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(1, rondel->CycEnterVarAccess(l));
    // A weak pointer watches the record without owning it. A shared one would itself keep the
    // record alive, and the final expired check could not pass.
    std::weak_ptr<CycVarList> w = rondel->Ref(l);
    // The delete waits for the list lock the caller holds, on another thread.
    auto del = std::async(std::launch::async, [&] { return rondel->CycDeleteVarList(l, 0); });
    EXPECT_TRUE(WaitUntil([&] { return rondel->CycGetNumOfVarLists() == 0; }));
    EXPECT_FALSE(w.expired());
    EXPECT_EQ(1, rondel->CycLeaveVarAccess(l)); // still finds the record to unlock
    EXPECT_EQ(RESULT_OK, del.get());
    EXPECT_TRUE(w.expired());
}

// The second argument of CycDeleteVarList asks for the keep-alive, and it takes effect only when
// the table becomes empty. Deleting a with 1 leaves b, deleting b with 0 does not ask, and only c,
// deleted last with 1, meets both conditions.
TEST_F(CycLists, DeletingTheLastListTurnsTheKeepAliveOnAgain)
{
    CycVarList* a = Define({"Prg.a"});
    CycVarList* b = Define({"Prg.b"});
    ASSERT_NE(nullptr, b);
    EXPECT_FALSE(rondel->KeepAliveActive());
    EXPECT_EQ(RESULT_OK, rondel->CycDeleteVarList(a, 1));
    EXPECT_FALSE(rondel->KeepAliveActive()); // one list is left
    EXPECT_EQ(RESULT_OK, rondel->CycDeleteVarList(b, 0));
    EXPECT_FALSE(rondel->KeepAliveActive()); // not asked for

    CycVarList* c = Define({"Prg.c"});
    EXPECT_EQ(RESULT_OK, rondel->CycDeleteVarList(c, 1));
    EXPECT_TRUE(rondel->KeepAliveActive());
    // One flag per delete, in call order. The second arguments were 1, 0 and 1, so they must not
    // be passed through as the transport's own delete flag.
    EXPECT_EQ(std::vector<RTS_I32>({0, 0, 0}), transport->DeleteFlags()); // all deleted on the controller
}

// The result speaks for the handler's side: the list is out of the table whatever the controller
// answers, so there is nothing left to delete again. The failed exchange shows only in the
// reconnect count.
TEST_F(CycLists, ADeleteTheControllerRefusedStillGives0AndAsksForAReconnect)
{
    CycVarList* l = Define({"Prg.a"});
    transport->ScriptCyc(CycListOp::Delete, {PLCCOM_FAILED});
    transport->SetExchangeOutcome(Outcome::ExchangeFailed);
    EXPECT_EQ(RESULT_OK, rondel->CycDeleteVarList(l, 1));
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(1, rondel->reconnects.load());
}

// The returned pointer equals the old handle, so handles the caller keeps stay valid. Behind it
// the transport list is exchanged for a new one while the update task goes on.
TEST_F(CycLists, UpdateReplacesSymbolsAndParametersOfTheSameList)
{
    CycVarList* l = Define({"Prg.a"});
    ASSERT_NE(nullptr, l);
    const char* names[] = {"Prg.b", "Prg.c", "Prg.d"};
    RTS_I32 r = -99;
    EXPECT_EQ(l, rondel->CycUpdateVarList(l, names, 3, 70, nullptr, nullptr, nullptr,
                                          VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, &r, nullptr));
    EXPECT_EQ(RESULT_OK, r);
    EXPECT_EQ(70, rondel->CycGetUpdateRate(l));
    auto ref = rondel->Ref(l);
    EXPECT_EQ(3u, ref->m_ulCount);
    EXPECT_EQ(VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, ref->m_ulFlags);
    EXPECT_EQ(std::vector<std::string>({"Prg.b", "Prg.c", "Prg.d"}), transport->Names(ref->m_hVarList));
    EXPECT_EQ(1, transport->LiveLists()); // the old transport list went
    EXPECT_EQ(1, rondel->tasksMade.load()); // the task keeps running
    EXPECT_EQ(0, rondel->tasksEnded.load());
}

// The two sources differ only for the name that cannot be resolved: the transport's answer is
// CYCVARLIST_SIZE_REFUSED, the items leave 0. For the known names both give the same size.
TEST_F(CycLists, ValueSizesComeFromTheTransportOnTypes5And7AndFromTheItemsOtherwise)
{
    ListEvents cb;
    for (InterfaceType it : {IT_KESP3, IT_GATEWAY3, IT_SIMULATION3}) {
        Make(CycOptions{false, false, it});
        transport->SetSize("Prg.big", 200);
        CycVarList* l = Define({"Prg.a", "Prg.big", "Prg.refused"}, 0, &cb);
        ASSERT_NE(nullptr, l) << it;
        auto ref = rondel->Ref(l);
        ASSERT_NE(nullptr, ref->m_pulSizes) << it;
        const bool fromList = it == IT_KESP3 || it == IT_GATEWAY3;
        EXPECT_EQ(fromList ? 1 : 0, transport->CycCalls(CycListOp::Sizes)) << it;
        EXPECT_EQ(4u, ref->m_pulSizes[0]) << it;
        EXPECT_EQ(200u, ref->m_pulSizes[1]) << it;
        // The transport reports a refused variable's size; the items know no such name.
        EXPECT_EQ(fromList ? CYCVARLIST_SIZE_REFUSED : 0u, ref->m_pulSizes[2]) << it;
        EXPECT_NE(nullptr, ref->m_ppChangedValues);
        EXPECT_EQ(nullptr, ref->m_piWrittenMarks);
        // Added symbols get their sizes from the old count on.
        const char* more[] = {"Prg.b"};
        ASSERT_EQ(RESULT_OK, rondel->CycAddSymbolsToVarList(l, more, 1)) << it;
        EXPECT_EQ(4u, ref->m_ulCount);
        // The new symbol sits at index 3, behind the three old ones, and index 1 still holds 200:
        // growing the list must carry the earlier sizes over.
        EXPECT_EQ(4u, ref->m_pulSizes[3]) << it;
        EXPECT_EQ(200u, ref->m_pulSizes[1]) << it;
    }
}

// In these rows the changed arrays go with the callback, the previous values and sizes with the
// callback or write-through, and the marks with write-through together with the check on the PLC.
// The second to last row, for example, has no callback and so gets previous values and marks but
// no changed arrays.
TEST_F(CycLists, ArraysFollowTheCallbackAndTheDeviceFlags)
{
    ListEvents cb;
    struct Case {
        bool writeThrough, checkOnPlc, callback;
        bool changed, prev, marks;
    } cases[] = {
        {false, false, false, false, false, false},
        {false, false, true, true, true, false},
        {true, false, false, false, true, false},
        {true, true, false, false, true, true},
        {false, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        Make(CycOptions{c.writeThrough, c.checkOnPlc});
        CycVarList* l = Define({"Prg.a", "Prg.b"}, 0, c.callback ? &cb : nullptr);
        ASSERT_NE(nullptr, l);
        auto ref = rondel->Ref(l);
        EXPECT_EQ(c.changed, ref->m_ppChangedValues != nullptr);
        EXPECT_EQ(c.changed, ref->m_pulChangedIndices != nullptr);
        EXPECT_EQ(c.prev, ref->m_ppPrevValues != nullptr);
        EXPECT_EQ(c.prev, ref->m_pulSizes != nullptr);
        EXPECT_EQ(c.marks, ref->m_piWrittenMarks != nullptr);
        // The data-change flag of the transport list is the device's flag.
        EXPECT_EQ(c.checkOnPlc ? 1 : 0, transport->Find(ref->m_hVarList)->dataChange);
    }
}

// ---- add and remove ----------------------------------------------------------------------------

TEST_F(CycLists, AFailedAddKeepsTheOldSymbols)
{
    CycVarList* l = Define({"Prg.a"});
    const char* more[] = {"Prg.b", "Prg.c"};
    transport->ScriptCyc(CycListOp::Add, {PLCCOM_NOT_SUPPORTED});
    EXPECT_EQ(RONDEL_NOT_SUPPORTED, rondel->CycAddSymbolsToVarList(l, more, 2));
    auto ref = rondel->Ref(l);
    EXPECT_EQ(1u, ref->m_ulCount);
    const char** names = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->CycGetSymbolList(l, &names));
    EXPECT_STREQ("Prg.a", names[0]);
    // The one scripted refusal is spent, so the same call now succeeds and appends at indices 1
    // and 2. It also shows that the failed attempt left nothing behind that blocks a retry.
    EXPECT_EQ(RESULT_OK, rondel->CycAddSymbolsToVarList(l, more, 2));
    EXPECT_EQ(3u, ref->m_ulCount);
    ASSERT_EQ(RESULT_OK, rondel->CycGetSymbolList(l, &names));
    EXPECT_STREQ("Prg.c", names[2]);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->CycAddSymbolsToVarList(l, more, 0));
}

// Indices must be strictly ascending and below the symbol count, and a null index list is refused.
// The bad ones are tried first, all against the same variable list, and none may reach the
// transport.
TEST_F(CycLists, RemoveByIndexChecksTheIndexList)
{
    ListEvents cb;
    // The callback matters: on a device without write-through, the size array looked at below
    // exists only with one.
    CycVarList* l = Define({"Prg.a", "Prg.b", "Prg.c", "Prg.d"}, 0, &cb);
    ASSERT_NE(nullptr, l);
    struct Case {
        const char* what;
        std::vector<RTS_UI32> indices;
        RTS_I32 expected;
    } refused[] = {
        {"not ascending", {3, 1}, RONDEL_INVALID_PARAMETER},
        {"repeated", {1, 1}, RONDEL_INVALID_PARAMETER},
        {"the list's size", {4}, RONDEL_INVALID_PARAMETER},
        {"far out", {0, 0xFFFFFFFFu}, RONDEL_INVALID_PARAMETER},
        {"more than the list holds", {0, 1, 2, 3, 4}, RONDEL_INVALID_PARAMETER},
    };
    for (const Case& c : refused)
        EXPECT_EQ(c.expected, rondel->CycRemoveSymbolsFromVarList(l, c.indices.data(), (RTS_UI32)c.indices.size()))
            << c.what;
    // The cast picks the index overload; a bare nullptr would fit the overload taking names just
    // as well.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->CycRemoveSymbolsFromVarList(l, (const RTS_UI32*)nullptr, 1));
    EXPECT_EQ(0, transport->CycCalls(CycListOp::Remove));

    auto ref = rondel->Ref(l);
    // Marks Prg.d with a size of its own. Removing indices 0 and 2 closes the gaps, so old index 1
    // becomes 0 and old index 3 becomes 1, and the 9 has to be found at index 1.
    ref->m_pulSizes[3] = 9; // follows its symbol down
    const RTS_UI32 idx[] = {0, 2};
    ASSERT_EQ(RESULT_OK, rondel->CycRemoveSymbolsFromVarList(l, idx, 2));
    EXPECT_EQ(2u, ref->m_ulCount);
    const char** names = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->CycGetSymbolList(l, &names));
    EXPECT_STREQ("Prg.b", names[0]);
    EXPECT_STREQ("Prg.d", names[1]);
    EXPECT_EQ(9u, ref->m_pulSizes[1]);
    EXPECT_EQ(std::vector<std::string>({"Prg.b", "Prg.d"}), transport->Names(ref->m_hVarList));
}

// Every name given uses up one place, the first that matches, and a call with one name left over
// removes nothing at all. Removing Prg.a from a, b, a therefore leaves b, a, while asking for
// three a's is refused and keeps all three symbols.
TEST_F(CycLists, RemoveByNamesTakesOneExactMatchPerName)
{
    struct Case {
        const char* what;
        std::vector<const char*> list, remove;
        RTS_I32 expected;
        std::vector<std::string> left;
    } cases[] = {
        {"a repeated name removes as many", {"Prg.a", "Prg.b", "Prg.a", "Prg.c"}, {"Prg.a", "Prg.a"}, RESULT_OK,
         {"Prg.b", "Prg.c"}},
        {"one of two", {"Prg.a", "Prg.b", "Prg.a"}, {"Prg.a"}, RESULT_OK, {"Prg.b", "Prg.a"}},
        // A walk that took every match until it had one per name would take both a's here.
        {"a name given once removes one place", {"Prg.a", "Prg.a", "Prg.c"}, {"Prg.a", "Prg.c"}, RESULT_OK,
         {"Prg.a"}},
        {"more than the list holds", {"Prg.a", "Prg.b", "Prg.a"}, {"Prg.a", "Prg.a", "Prg.a"},
         RONDEL_INVALID_PARAMETER, {"Prg.a", "Prg.b", "Prg.a"}},
        {"a name not held", {"Prg.a", "Prg.b"}, {"Prg.b", "Prg.x"}, RONDEL_INVALID_PARAMETER, {"Prg.a", "Prg.b"}},
        {"case counts", {"Prg.a", "Prg.b"}, {"PRG.A"}, RONDEL_INVALID_PARAMETER, {"Prg.a", "Prg.b"}},
        {"any order", {"Prg.a", "Prg.b", "Prg.c"}, {"Prg.c", "Prg.a"}, RESULT_OK, {"Prg.b"}},
    };
    for (const Case& c : cases) {
        CycVarList* l = Define(c.list);
        ASSERT_NE(nullptr, l) << c.what;
        EXPECT_EQ(c.expected, rondel->CycRemoveSymbolsFromVarList(l, const_cast<const char**>(c.remove.data()),
                                                                  (RTS_UI32)c.remove.size()))
            << c.what;
        auto ref = rondel->Ref(l);
        std::vector<std::string> left(ref->m_ppszNames, ref->m_ppszNames + ref->m_ulCount);
        EXPECT_EQ(c.left, left) << c.what;
        EXPECT_EQ(c.left, transport->Names(ref->m_hVarList)) << c.what;
        rondel->CycDeleteVarList(l, 0);
    }
}

// Unlike a failed delete, which still answers RESULT_OK, a failed remove is reported to the
// caller. The list stays in the table with both symbols, so the handler's count may shrink only if
// the transport has agreed.
TEST_F(CycLists, AFailedRemoveAsksForAReconnectAndKeepsTheSymbols)
{
    CycVarList* l = Define({"Prg.a", "Prg.b"});
    transport->ScriptCyc(CycListOp::Remove, {PLCCOM_FAILED});
    transport->SetExchangeOutcome(Outcome::ExchangeFailed);
    const RTS_UI32 idx[] = {1};
    EXPECT_EQ(RESULT_FAILED, rondel->CycRemoveSymbolsFromVarList(l, idx, 1));
    EXPECT_EQ(2u, rondel->Ref(l)->m_ulCount);
    EXPECT_EQ(1, rondel->reconnects.load());
}

} // namespace
} // namespace rts::test
