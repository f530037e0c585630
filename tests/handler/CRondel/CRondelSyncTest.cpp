// Synchronous variable lists of the handler against a transport whose list
// operations answer from a script: the result numbers, which answers drop the
// connection and which start a reconnect, the checks that come before any
// state check, and that no list is left behind a failed one-shot read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ListFixture.h"
#include "handler/CRondel/SyncVarList.h"

namespace rts::test {
namespace {

// Transport result and exchange outcome to handler result, state and reconnect.
TEST_F(SyncLists, TransportAnswersMapToResultsStatesAndReconnects)
{
    // One scripted transport answer and what the handler must make of it. The first three fields
    // drive the call; result, state and reconnect are what is checked after it.
    struct Row {
        ListOp op;
        RTS_I32 transport;
        Outcome outcome;
        RTS_I32 result;
        RONDEL_STATE state;
        bool reconnect;
    };
    // The same transport number can end differently by outcome: -1 from a failed exchange drops
    // the state to STATE_PLC_NOT_CONNECTED, while -1 from a refusal leaves STATE_RUNNING, and both
    // ask for a reconnect. The rows with -2 and -528 expect no reconnect at all.
    const Row rows[] = {
        {ListOp::Define, -2, Outcome::Refused, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {ListOp::Define, -1, Outcome::ExchangeFailed, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {ListOp::Define, -1, Outcome::Refused, RESULT_FAILED, STATE_RUNNING, true},
        {ListOp::Read, -528, Outcome::Refused, RONDEL_CONSISTENCY_TIMEOUT, STATE_RUNNING, false},
        {ListOp::Read, -529, Outcome::Refused, RONDEL_CONSISTENCY_NOT_ALLOWED, STATE_RUNNING, true},
        {ListOp::Read, -1, Outcome::ExchangeFailed, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {ListOp::Read, -1, Outcome::Refused, RESULT_FAILED, STATE_RUNNING, true},
        {ListOp::Read, -515, Outcome::Refused, RESULT_FAILED, STATE_NO_SYMBOLS, true},
        {ListOp::WriteList, -528, Outcome::Refused, RONDEL_CONSISTENCY_TIMEOUT, STATE_RUNNING, false},
        {ListOp::WriteList, -529, Outcome::Refused, RONDEL_CONSISTENCY_NOT_ALLOWED, STATE_RUNNING, true},
        {ListOp::WriteList, -1, Outcome::ExchangeFailed, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {ListOp::WriteVars, -527, Outcome::Refused, RONDEL_SIZE_MISMATCH, STATE_RUNNING, true},
        {ListOp::WriteVars, -1, Outcome::ExchangeFailed, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        // -519 keeps the state even from an exchange that failed, yet reconnects
        {ListOp::WriteVars, -519, Outcome::ExchangeFailed, RESULT_FAILED, STATE_RUNNING, true},
        {ListOp::Delete, -1, Outcome::ExchangeFailed, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {ListOp::Delete, -1, Outcome::Refused, RESULT_FAILED, STATE_RUNNING, true},
    };
    // Every row gets a handler and transport of its own through Make, so reconnect requests and
    // lists of one row cannot leak into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "op " << (int)row.op << " transport " << row.transport);
        Make(false);
        // No row expects -99, so a call that fails to set the result shows up as a mismatch.
        RTS_I32 result = -99;
        SyncVarList* list = nullptr;
        // Define makes its list itself and WriteVars addresses variables by name; the other
        // operations need a list first. It is defined with write access, because a list without it
        // would be refused before the write reached the transport.
        if (row.op != ListOp::Define && row.op != ListOp::WriteVars) {
            list = rondel->SyncDefineVarlist(names_, 2, VARLIST_FLAG_WRITE_ACCESS, &result);
            ASSERT_NE(nullptr, list);
        }
        // The answer is scripted for this one operation. The clean-up delete at the end of a row
        // is therefore unscripted and succeeds, unless the row is about Delete itself.
        transport->ScriptList(row.op, {row.transport, row.outcome});
        RTS_UI8 a[2] = {1, 2}, b[2] = {3, 4};
        RTS_UI8* values[] = {a, b};
        RTS_UI8** read = nullptr;
        RTS_UI32 count = 0;
        switch (row.op) {
        case ListOp::Define:
            list = rondel->SyncDefineVarlist(names_, 2, 0, &result);
            EXPECT_EQ(nullptr, list);
            break;
        // The list is gone even when the transport reports a failed delete, so the pointer is
        // cleared to keep the clean-up below from deleting it a second time.
        case ListOp::Delete: result = rondel->SyncDeleteVarlist(list); list = nullptr; break;
        case ListOp::Read: result = rondel->SyncReadVarlistFromPlc(list, &read, &count); break;
        case ListOp::WriteList: result = rondel->SyncWriteVarListToPlc(list, 2, values, nullptr); break;
        case ListOp::WriteVars: result = rondel->SyncWriteVarsToPlc(names_, 2, values, nullptr); break;
        default: FAIL() << "not a list operation";
        }
        EXPECT_EQ(row.result, result);
        EXPECT_EQ(row.state, rondel->GetState());
        // The table says whether a reconnect was requested, not how often, so the count is merely
        // compared with zero.
        EXPECT_EQ(row.reconnect, rondel->reconnects.load() > 0);
        // This also runs in rows that lost the connection. The delete then drops just the local
        // part and still returns RESULT_OK.
        if (list != nullptr) {
            EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist(list));
        }
        // Whatever the answer was, a refused define and a failed delete included, the transport
        // must hold no list at the end of the row.
        EXPECT_EQ(0, transport->LiveLists());
    }
}

// Nothing is scripted here, so the transport answers each operation with success. The read and the
// delete go through the entries ending in 2, which the table above does not use.
TEST_F(SyncLists, SuccessfulExchangesReturnZeroThroughEveryEntry)
{
    RTS_I32 result = -99;
    SyncVarList* list = rondel->SyncDefineVarlist(names_, 2, VARLIST_FLAG_WRITE_ACCESS, &result);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(RESULT_OK, result);
    RTS_UI8** values = nullptr;
    RTS_UI32 count = 0;
    EXPECT_EQ(RESULT_OK, rondel->SyncReadVarlistFromPlc2(list, &values, &count));
    EXPECT_EQ(2u, count);
    RTS_UI8 a = 1, b = 2;
    RTS_UI8* w[] = {&a, &b};
    EXPECT_EQ(RESULT_OK, rondel->SyncWriteVarListToPlc(list, 2, w, nullptr));
    EXPECT_EQ(RESULT_OK, rondel->SyncWriteVarsToPlc(names_, 2, w, nullptr));
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist2(list));
    // One delete reached the transport, with flag 0: the handler was connected, so the list was
    // not dropped locally alone.
    EXPECT_EQ((std::vector<RTS_I32>{0}), transport->DeleteFlags());
    EXPECT_EQ(0, rondel->reconnects.load());
}

// Bad arguments give 9, and a list without write access refuses a write with
// 33, before the state is looked at: here the handler is not connected.
TEST_F(SyncLists, ArgumentChecksComeBeforeTheStateCheck)
{
    // Both lists have to be defined while the handler is still connected, since a define without a
    // connection is refused with RONDEL_NOT_IN_STATE, as checked further down.
    RTS_I32 result = -99;
    SyncVarList* readOnly = rondel->SyncDefineVarlist(names_, 2, 0, &result);
    SyncVarList* writable = rondel->SyncDefineVarlist(names_, 2, VARLIST_FLAG_WRITE_ACCESS, &result);
    ASSERT_NE(nullptr, readOnly);
    ASSERT_NE(nullptr, writable);
    DropConnection();
    RTS_UI8 v = 0;
    RTS_UI8* values[] = {&v};
    RTS_UI8** read = nullptr;
    RTS_UI32 count = 0;

    // From here each call has one bad argument, a null pointer or a count of 0. With the
    // connection down, an answer of RONDEL_INVALID_PARAMETER instead of RONDEL_NOT_IN_STATE proves
    // which check ran first.
    EXPECT_EQ(nullptr, rondel->SyncDefineVarlist(nullptr, 2, 0, &result));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, result);
    EXPECT_EQ(nullptr, rondel->SyncDefineVarlist(names_, 0, 0, &result));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, result);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncReadVarlistFromPlc(nullptr, &read, &count));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncReadVarlistFromPlc(readOnly, nullptr, &count));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncReadVarlistFromPlc(readOnly, &read, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncWriteVarListToPlc(writable, 0, values, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncWriteVarListToPlc(writable, 1, nullptr, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncWriteVarsToPlc(nullptr, 1, values, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncWriteVarsToPlc(names_, 0, values, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncDeleteVarlist(nullptr));
    // This entry returns the list and has no result parameter, so a null list is all the caller
    // sees of the refusal.
    EXPECT_EQ(nullptr, rondel->SyncReadVarsFromPlc(names_, 2, nullptr, &count));
    // The arguments are good here, so the missing write access decides. The same call on the
    // writable list gets past this check and fails on the state.
    EXPECT_EQ(RONDEL_NO_WRITE_ACCESS, rondel->SyncWriteVarListToPlc(readOnly, 1, values, nullptr));
    // the state check follows
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->SyncWriteVarListToPlc(writable, 1, values, nullptr));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->SyncReadVarlistFromPlc(readOnly, &read, &count));
    EXPECT_EQ(nullptr, rondel->SyncDefineVarlist(names_, 2, 0, &result));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, result);
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->SyncWriteVarsToPlc(names_, 1, values, nullptr));
    // The two defines are the ones from the set-up; the refused ones were turned away in the
    // handler and did not reach the transport.
    EXPECT_EQ(2, transport->ListCalls(ListOp::Define));
    EXPECT_EQ(0, transport->ListCalls(ListOp::Read));

    // offline, only the local part of a list goes
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist(readOnly));
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist2(writable));
    // Flag 1 asks the transport to delete locally only. Both delete entries pass it when the
    // handler is offline, once per list.
    EXPECT_EQ((std::vector<RTS_I32>{1, 1}), transport->DeleteFlags());
    EXPECT_EQ(0, transport->LiveLists());
}

// The reconnect task replaces the transport's lists under the online-access
// lock: an offline delete waits for it as well.
TEST_F(SyncLists, OfflineDeleteWaitsForTheOnlineAccessLock)
{
    RTS_I32 result = -99;
    SyncVarList* list = rondel->SyncDefineVarlist(names_, 2, 0, &result);
    ASSERT_NE(nullptr, list);
    DropConnection();
    std::atomic<bool> held{false}, release{false};
    // The lock is held on a thread of its own, so that the deleting thread has to compete for it.
    std::thread holder([&] {
        rondel->EnterOnlineAccess(0xFFFFFFFFu);
        held = true;
        // The wait blocks while the value is false and returns at once if it is already true, so a
        // release stored before this line is not missed.
        release.wait(false);
        rondel->LeaveOnlineAccess();
    });
    // The deleter may start only after the lock is really held; otherwise it could get the lock
    // first and the test would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    std::atomic<RTS_I32> deleted{-99};
    std::thread deleter([&] { deleted = rondel->SyncDeleteVarlist(list); });
    // A waiter on the lock shows that the delete has got as far as the lock. Without this check
    // the empty flags below could just mean that the thread had not run yet.
    EXPECT_TRUE(WaitUntil([&] { return rondel->OnlineWaiters() > 0; }, 2000));
    EXPECT_TRUE(transport->DeleteFlags().empty());
    release = true;
    // Storing true does not wake a thread blocked in wait; the notification does.
    release.notify_all();
    holder.join();
    deleter.join();
    EXPECT_EQ(RESULT_OK, deleted.load());
    EXPECT_EQ((std::vector<RTS_I32>{1}), transport->DeleteFlags());
}

TEST_F(SyncLists, OneShotReadLeavesNoListBehindAFailedRead)
{
    RTS_UI8** values = nullptr;
    RTS_UI32 count = 0;
    // On success the one-shot read hands its list to the caller, who has to delete it; until then
    // it counts as live in the transport.
    SyncVarList* list = rondel->SyncReadVarsFromPlc(names_, 2, &values, &count);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, count);
    EXPECT_EQ(1, transport->LiveLists());
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist(list));

    // The define still succeeds and just the read fails, so a list already exists when the handler
    // gives up. No pointer reaches the caller, which leaves the delete to the handler.
    transport->ScriptList(ListOp::Read, {-1, Outcome::ExchangeFailed});
    EXPECT_EQ(nullptr, rondel->SyncReadVarsFromPlc(names_, 2, &values, &count));
    EXPECT_EQ(0, transport->LiveLists());
    // Two one-shot reads made two defines. Of the two deletes, one is the test's own and the other
    // is the handler's after the failed read.
    EXPECT_EQ(2, transport->ListCalls(ListOp::Define));
    EXPECT_EQ(2, transport->ListCalls(ListOp::Delete));

    // a refused read keeps the connection, and the list goes with a real delete
    Make(false);
    transport->ScriptList(ListOp::Read, {-528, Outcome::Refused});
    EXPECT_EQ(nullptr, rondel->SyncReadVarsFromPlc(names_, 2, &values, &count));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    // Still connected, the handler deletes with flag 0. The transport is a new one since Make, so
    // the deletes from before are not in this record.
    EXPECT_EQ((std::vector<RTS_I32>{0}), transport->DeleteFlags());
    EXPECT_EQ(0, transport->LiveLists());
}

// A write list of a write-through handler keeps its names; they are copied
// into a pool sized for them, so long names are no failure. A record that
// cannot be made is a local failure: -1, and the connection stays.
TEST_F(SyncLists, WriteThroughListsKeepLongNamesAndLocalFailuresKeepTheConnection)
{
    Make(true);
    // The two names have 69 and 200 characters.
    const std::string longName = "Application.GlobalVariables.a_rather_long_variable_name_of_sixty_four";
    const std::string longer(200, 'n');
    const char* names[] = {longName.c_str(), longer.c_str()};
    RTS_I32 result = -99;
    SyncVarList* list = rondel->SyncDefineVarlist(names, 2, VARLIST_FLAG_WRITE_ACCESS, &result);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(RESULT_OK, result);
    // The kept names are compared by content, so a name cut short while copying would fail here.
    ASSERT_NE(nullptr, list->m_ppszNames);
    EXPECT_EQ(longName, list->m_ppszNames[0]);
    EXPECT_EQ(longer, list->m_ppszNames[1]);
    RTS_UI8 a = 1, b = 2;
    RTS_UI8* w[] = {&a, &b};
    EXPECT_EQ(RESULT_OK, rondel->SyncWriteVarListToPlc(list, 2, w, nullptr));
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist(list));

    // a read list keeps no names
    list = rondel->SyncDefineVarlist(names, 2, 0, &result);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list->m_ppszNames);
    EXPECT_EQ(RESULT_OK, rondel->SyncDeleteVarlist(list));

    // The null second name makes the list fail inside the handler. Unlike a refused define
    // answered with -1 in the table above, this requests no reconnect.
    const char* holey[] = {"Prg.a", nullptr};
    EXPECT_EQ(nullptr, rondel->SyncDefineVarlist(holey, 2, VARLIST_FLAG_WRITE_ACCESS, &result));
    EXPECT_EQ(RESULT_FAILED, result);
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(0, rondel->reconnects.load());
    // The write list and the read list account for both defines; the one with the null name was
    // not passed on.
    EXPECT_EQ(2, transport->ListCalls(ListOp::Define));
}

} // namespace
} // namespace rts::test
