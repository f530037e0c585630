// Connect's roads and the state machine against a scripted transport: the
// already-running short cut, the synchronous road's last error, the waiting
// road's time rules, the sticky disconnect state, a transport that failed to
// initialise, a missing configuration, the credential loop, a failed session,
// and the table of what each transport failure does to the state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/FakeClock.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace {

using namespace rts::test;

// Runs Connect, Disconnect and the state setters against a scripted transport, and checks three
// things: the result number, the states the callback was told, and the calls that reached the
// transport. A test that needs a special transport sets the prepare hook before Configure, because
// the transport exists only once Connect has made it; T() is then the one in use. Tests with a
// table call Fresh at the head of each pass, so that no state, call count or saved error of one
// row reaches the next. Expectations on call counts rely on the keep-alive task being switched off
// or on looking only at operations it does not disturb.
class CRondelConnect : public ConnectFixture {};

TEST_F(CRondelConnect, AlreadyRunningReturnsZeroWithoutTouchingTheTransport)
{
    DeviceDescBuilder noKeepAlive; // nothing else talks to the transport meanwhile
    noKeepAlive.Num("SendKeepAlive", 0);
    Configure(20000, 1000, noKeepAlive.get());
    ConnectRunning();
    // Taken after the connect, so an equal count below means neither road sent a single operation.
    // Both time-outs are tried because 0xFFFFFFFF selects the synchronous road and 5000 a waiting
    // one, and the short cut has to come before that choice.
    const int calls = T()->TotalCalls();
    EXPECT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &cb, 0));
    EXPECT_EQ(RESULT_OK, rondel->Connect(5000, &cb, 0));
    EXPECT_EQ(calls, T()->TotalCalls());
    EXPECT_EQ(1, TransportsMade());
}

TEST_F(CRondelConnect, SynchronousRoadWalksTheStatesAndLogsIn)
{
    Configure();
    ConnectRunning();
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_RUNNING}), cb.States());
    EXPECT_TRUE(rondel->LoggedIn());
    EXPECT_FALSE(rondel->ReconnectTaskExists());
    EXPECT_TRUE(rondel->KeepAliveTaskExists());
    const std::vector<Op> trace = T()->Trace();
    // Guards begin() + 6 below. Only the first six entries are compared, since the keep-alive task
    // is running here and may add its own.
    ASSERT_GE(trace.size(), 6u);
    EXPECT_EQ((std::vector<Op>{Op::Open, Op::CreateSession, Op::SaveCredentials, Op::Login, Op::GetProjectName,
                               Op::CheckConnectResult}),
              std::vector<Op>(trace.begin(), trace.begin() + 6));
    EXPECT_EQ(RESULT_OK, rondel->Disconnect());
    EXPECT_EQ(STATE_DISCONNECT, rondel->GetState());
    EXPECT_FALSE(rondel->KeepAliveTaskExists());
    EXPECT_EQ(nullptr, rondel->GetPlcCom());
}

TEST_F(CRondelConnect, SynchronousRoadReturnsTheLastErrorOfItsOneAttemptAndLeavesNoTask)
{
    // SetDefault answers each Login alike, where Script gives a sequence. The callback has no
    // answer prepared, so the refusal ends the attempt instead of leading to another login.
    prepare = [](ScriptedTransport& t) { t.SetDefault(Op::Login, {PLCCOM_INVALID_CREDENTIALS}); };
    Configure();
    EXPECT_EQ(RONDEL_ACCESS_DENIED, rondel->Connect(0xFFFFFFFFu, &cb, 0));
    EXPECT_EQ(STATE_PLC_CONFIG_ERROR, rondel->GetState());
    // The refused login first gives STATE_PLC_CONNECT_ERROR, as in the table of
    // HandleCommErrorTable; the attempt then passes through not connected and ends in the
    // configuration error.
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECT_ERROR, STATE_PLC_NOT_CONNECTED,
                                    STATE_PLC_CONFIG_ERROR}),
              cb.States());
    EXPECT_EQ(1, T()->Calls(Op::Open));
    EXPECT_FALSE(rondel->ReconnectTaskExists());
    EXPECT_EQ(0, rondel->GetReconnectCount());
}

// Time-out -2: back after the wait time even while the first attempt still
// runs; time-out 0: the first attempt is always waited for.
TEST_F(CRondelConnect, WaitingRoadTimeRules)
{
    struct Row {
        RTS_UI32 timeout;
        bool returnsBeforeTheAttemptEnds;
    };
    // 0xFFFFFFFE is -2 seen as unsigned.
    for (const Row row : {Row{0xFFFFFFFEu, true}, Row{0, false}}) {
        SCOPED_TRACE(row.timeout);
        Fresh();
        FakeClock clock;
        // Holding Open keeps the first attempt neither failed nor successful, so only the time
        // rules can decide when Connect returns.
        prepare = [](ScriptedTransport& t) { t.Block(Op::Open); };
        // The second number is the wait time: 500 here, which the later advance of 600 passes.
        Configure(20000, 500);
        // -100 stands for "Connect has not returned yet". It is atomic because this thread reads
        // it while the caller may still be running.
        std::atomic<RTS_I32> result{-100};
        std::thread caller([&] {
            // Has to run on the calling thread itself and before Connect, so that the polls
            // counted by Wait below are those of this call.
            ConnectPolls::MarkThisThread();
            result.store(rondel->Connect(row.timeout, &cb, 0));
        });
        // The clock may move only once the attempt sits in Open; moved earlier, the time could
        // pass before Connect began to measure it.
        ASSERT_TRUE(WaitUntil([&] { return T() != nullptr && T()->Calls(Op::Open) == 1; }));
        clock.Advance(600);
        if (row.returnsBeforeTheAttemptEnds) {
            // Joining before Unblock is the proof: the join can end only if Connect came back
            // while Open was still held.
            caller.join();
            EXPECT_EQ(RONDEL_NOT_IN_STATE, result.load()) << "no attempt has ended: not a success";
            T()->Unblock(Op::Open);
        } else {
            // The caller polls the state; two more passes after the clock moved
            // past the wait time show it stays in its loop.
            EXPECT_TRUE(ConnectPolls::Wait(2));
            EXPECT_EQ(-100, result.load()) << "returned before the first attempt ended";
            // Here Unblock must come before the join, as the caller waits for the attempt and the
            // join would never end.
            T()->Unblock(Op::Open);
            caller.join();
            EXPECT_EQ(RESULT_OK, result.load());
            EXPECT_EQ(STATE_RUNNING, rondel->GetState());
        }
        rondel->Disconnect();
    }
}

TEST_F(CRondelConnect, LateStateChangesCannotLeaveDisconnectUntilTheNextConnect)
{
    Configure();
    ConnectRunning();
    ASSERT_EQ(RESULT_OK, rondel->Disconnect());
    for (RONDEL_STATE late : {STATE_PLC_NOT_CONNECTED, STATE_RUNNING, STATE_PLC_CONNECT_ERROR, STATE_NO_SYMBOLS}) {
        // Each of these states would be accepted in a running handler; after Disconnect the call
        // is ignored and the state stays.
        rondel->SetState(late);
        EXPECT_EQ(STATE_DISCONNECT, rondel->GetState()) << late;
    }
    ConnectRunning();
    // Disconnect let go of the first transport, so the second connect had to make another.
    EXPECT_EQ(2, TransportsMade());
    rondel->SetState(STATE_TERMINATE);
    // Even ResetState does not lead out of terminate, which makes it stricter than disconnect,
    // where the next Connect does.
    rondel->ResetState();
    rondel->SetState(STATE_RUNNING);
    EXPECT_EQ(STATE_TERMINATE, rondel->GetState()) << "terminate is final";
}

TEST_F(CRondelConnect, TransportThatFailedToInitialiseGives10AndStays)
{
    for (RTS_I32 status : {PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE, PLCCOMSTATUS_NOT_SUPPORTED, PLCCOMSTATUS_NO_DLL_FOUND, 9}) {
        SCOPED_TRACE(status);
        Fresh();
        prepare = [status](ScriptedTransport& t) { t.SetStatus(status); };
        Configure();
        EXPECT_EQ(RONDEL_TRANSPORT_INIT_FAILED, rondel->Connect(0xFFFFFFFFu, &cb, 0));
        ASSERT_NE(nullptr, rondel->GetPlcCom());
        // The status alone decides the result: not even Open is tried.
        EXPECT_EQ(0, T()->TotalCalls());
        EXPECT_EQ(RONDEL_TRANSPORT_INIT_FAILED, rondel->Connect(0xFFFFFFFFu, &cb, 0));
        EXPECT_EQ(1, TransportsMade()) << "the transport stays for the next Connect";
    }
}

// Types 1 to 4 and unknown types have no built-in transport: Connect gives 6.
TEST_F(CRondelConnect, InterfaceTypesWithoutATransportGive6)
{
    for (InterfaceType it : {IT_SIMULATION, IT_KESP, IT_GATEWAY, IT_DIRECT, 8}) {
        SCOPED_TRACE(it);
        Fresh();
        Configure();
        PlcConfig* c = OwnConfig();
        ASSERT_NE(nullptr, c);
        // The type is changed in the handler's own configuration after Configure, so the next
        // Connect sees it.
        c->it = it;
        // With a null factory the scripted transport is out of play until the end of this pass,
        // and the handler has to choose by interface type.
        rts::RondelScopedTransportFactory builtIn(nullptr);
        EXPECT_EQ(RONDEL_NO_TRANSPORT, rondel->Connect(0xFFFFFFFFu, &cb, 0));
        EXPECT_EQ(nullptr, rondel->GetPlcCom());
    }
}

TEST_F(CRondelConnect, ControllerMissingFromTheServerSectionGives8)
{
    // A writable array, since mkstemp replaces the X characters in place with the name it created.
    char path[] = "/tmp/rondel_noconf_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The [Server] section lists only the controller Other, so the handler's own name is not found
    // although the file itself is well formed.
    const char text[] = "[Server]\nPLC2=Other\n[PLC:Other]\ninterfacetype=IT_KESP3\n";
    // sizeof counts the terminating zero, which must not go into the file.
    ASSERT_EQ((ssize_t)sizeof(text) - 1, write(fd, text, sizeof(text) - 1));
    close(fd);
    Configure();
    rondel->ReadConfig(path);
    std::remove(path);
    EXPECT_EQ(STATE_NO_CONFIGURATION, rondel->GetState());
    EXPECT_EQ(RONDEL_NO_CONFIGURATION, rondel->Connect(0xFFFFFFFFu, &cb, 0));
    EXPECT_EQ(0, TransportsMade());
}

TEST_F(CRondelConnect, CredentialsAreAskedAgainWhileTheCallbackSuppliesThem)
{
    prepare = [](ScriptedTransport& t) {
        // Login 1 is refused and the callback gives first/one; login 2 fails with the other code
        // and it gives second/two; login 3 succeeds. That makes three logins but only two sets of
        // credentials.
        t.Script(Op::Login, {PLCCOM_INVALID_CREDENTIALS, PLCCOM_USER_MANAGEMENT_INACTIVE, 0});
    };
    cb.AnswerWith({0, "first", "one"});
    cb.AnswerWith({0, "second", "two"});
    Configure();
    EXPECT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &cb, 0));
    EXPECT_EQ(3, T()->Calls(Op::Login));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"first", "one"}, {"second", "two"}}),
              T()->CredentialsSet());
    EXPECT_EQ((std::vector<RTS_UI32>{RONDEL_CREDENTIALS_LOGIN, RONDEL_CREDENTIALS_LOGIN}), cb.CredentialKinds());
}

TEST_F(CRondelConnect, DefaultCallbackEndsTheCredentialLoopAtOnce)
{
    prepare = [](ScriptedTransport& t) { t.SetDefault(Op::Login, {PLCCOM_INVALID_CREDENTIALS}); };
    CRondelCallback plain;
    Configure();
    EXPECT_EQ(RONDEL_ACCESS_DENIED, rondel->Connect(0xFFFFFFFFu, &plain, 0));
    EXPECT_EQ(1, T()->Calls(Op::Login));
    EXPECT_TRUE(T()->CredentialsSet().empty());
    EXPECT_EQ(STATE_PLC_CONFIG_ERROR, rondel->GetState());
    rondel->Disconnect(); // forgets the callback, which goes before the handler
}

// A session that could not be made ends the connect: no login is skipped
// into a connection that looks up.
TEST_F(CRondelConnect, FailedSessionEndsConnectWithItsMappedResultAndAClosedTransport)
{
    struct Row {
        RTS_I32 code;
        RTS_I32 expected;
    };
    for (const Row row : {Row{PLCCOM_CONNECTION_LOST, RONDEL_CONNECTION_LOST}, Row{PLCCOM_NOT_CONNECTED, RONDEL_FATAL_COMM_ERROR},
                          Row{PLCCOM_FAILED, RONDEL_LOGIN_FAILED}}) {
        SCOPED_TRACE(row.code);
        Fresh();
        // Set as the default, so a repeated CreateSession would fail the same way and could not
        // hide the first failure.
        prepare = [row](ScriptedTransport& t) { t.SetDefault(Op::CreateSession, {row.code}); };
        Configure();
        EXPECT_EQ(row.expected, rondel->Connect(0xFFFFFFFFu, &cb, 0));
        EXPECT_EQ(0, T()->Calls(Op::Login));
        EXPECT_FALSE(T()->IsOpen());
        EXPECT_FALSE(rondel->LoggedIn());
        EXPECT_NE(STATE_RUNNING, rondel->GetState());
    }
}

TEST_F(CRondelConnect, ProjectNameIsHandedOverOrReadFromTheController)
{
    Configure();
    ConnectRunning();
    PlcConfig* c = OwnConfig();
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, c->pszProjectName);
    EXPECT_STREQ("PlcProject", c->pszProjectName);
    rondel->Disconnect();
    // The configuration outlives Disconnect and keeps the name read by the first connect. T() is
    // now a new transport with its counts at zero, so the 0 below speaks of this connect only.
    ConnectRunning();
    EXPECT_EQ("PlcProject", T()->ProjectNameSet()) << "a known name goes to the transport";
    EXPECT_EQ(0, T()->Calls(Op::GetProjectName));
}

// Every explicit row, and the catch-all with the exchange failed and with a
// refusal by a controller that is still there.
TEST_F(CRondelConnect, HandleCommErrorTable)
{
    struct Row {
        RTS_I32 code;
        Outcome outcome;
        RONDEL_STATE state;
        RTS_UI32 lastError; // after a successful connect: 0
        bool loggedIn;
    };
    // The outcome matters as much as the code: PLCCOM_FAILED with a failed exchange drops the
    // connection and the login, but as a refusal it leaves the handler running. Code -516 leaves
    // the connected state yet keeps the login.
    const Row rows[] = {
        {0, Outcome::Answered, STATE_RUNNING, 0, true},
        {PLCCOM_NOT_SUPPORTED, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {PLCCOM_INVALID_PARAMETER, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {PLCCOM_CONSISTENCY_TIMEOUT, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {-530, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {-531, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {-532, Outcome::ExchangeFailed, STATE_RUNNING, 0, true},
        {PLCCOM_USER_MANAGEMENT_INACTIVE, Outcome::Refused, STATE_PLC_CONNECT_ERROR, RONDEL_NO_USER_MANAGEMENT, true},
        {PLCCOM_INVALID_CREDENTIALS, Outcome::Refused, STATE_PLC_CONNECT_ERROR, RONDEL_ACCESS_DENIED, true},
        {-516, Outcome::ExchangeFailed, STATE_PLC_NOT_CONNECTED, 0, true},
        {PLCCOM_NO_PROGRAM, Outcome::Refused, STATE_NO_SYMBOLS, 0, true},
        {PLCCOM_PROJECT_CHANGED, Outcome::Refused, STATE_NO_SYMBOLS, 0, true},
        {PLCCOM_FAILED, Outcome::ExchangeFailed, STATE_PLC_NOT_CONNECTED, 0, false},
        {PLCCOM_CONNECTION_LOST, Outcome::ExchangeFailed, STATE_PLC_NOT_CONNECTED, 0, false},
        {PLCCOM_NOT_CONNECTED, Outcome::ExchangeFailed, STATE_PLC_NOT_CONNECTED, 0, false},
        {PLCCOM_FAILED, Outcome::Refused, STATE_RUNNING, 0, true},
        {-521, Outcome::Refused, STATE_RUNNING, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << row.code << " outcome " << (int)row.outcome);
        Fresh();
        DeviceDescBuilder noKeepAlive; // no keep-alive exchange beside the row's
        noKeepAlive.Num("SendKeepAlive", 0);
        Configure(20000, 1000, noKeepAlive.get());
        ConnectRunning();
        // Set after the connect and directly before the call, so that no exchange of the connect
        // lies between the outcome and its use.
        T()->SetExchangeOutcome(row.outcome);
        // The code comes back unchanged in each row; the effect shows only in state, last error
        // and login.
        EXPECT_EQ(row.code, rondel->HandleCommError(row.code));
        EXPECT_EQ(row.state, rondel->GetState());
        EXPECT_EQ(row.lastError, rondel->GetLastError());
        EXPECT_EQ(row.loggedIn, rondel->LoggedIn());
    }
}

// A gateway password the callback supplied lasts until the saved one is put
// back; a configuration without one gets none back.
TEST_F(CRondelConnect, GatewayPasswordIsSavedReplacedAndRestored)
{
    struct Row {
        const char* configured; // null: none
        const char* supplied;
        RTS_UI32 size;
        const char* replaced;
    };
    // The size counts the terminating zero: of "abcdef" with size 4 only "abc" is kept. An empty
    // password is a valid replacement and gives an empty string, not null.
    for (const Row row : {Row{"configured", "fromCallback", 256, "fromCallback"}, Row{nullptr, "abcdef", 4, "abc"},
                          Row{"configured", "", 256, ""}}) {
        Fresh();
        Configure();
        PlcConfig* c = OwnConfig();
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(RESULT_FAILED, rondel->SaveGatewayPassword()) << "no gateway record";
        // The record and its password come from the Plc allocation functions because they become
        // part of the handler's configuration, whose password SetGatewayPassword replaces.
        c->gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
        GatewayConnInit(c->gwc);
        c->gwc->pszPassword = row.configured != nullptr ? PlcStrDup(row.configured) : nullptr;

        // Saving succeeds even where no password is configured, so that the restore can later put
        // null back.
        ASSERT_EQ(RESULT_OK, rondel->SaveGatewayPassword());
        ASSERT_EQ(RESULT_OK, rondel->SetGatewayPassword(row.supplied, row.size));
        ASSERT_NE(nullptr, c->gwc->pszPassword);
        EXPECT_STREQ(row.replaced, c->gwc->pszPassword);
        ASSERT_EQ(RESULT_OK, rondel->RestoreGatewayPassword());
        if (row.configured == nullptr)
            EXPECT_EQ(nullptr, c->gwc->pszPassword);
        else
            EXPECT_STREQ(row.configured, c->gwc->pszPassword);
        // Restored once: a second restore changes nothing.
        ASSERT_EQ(RESULT_OK, rondel->SetGatewayPassword("later", 256));
        ASSERT_EQ(RESULT_OK, rondel->RestoreGatewayPassword());
        EXPECT_STREQ("later", c->gwc->pszPassword);
    }
}

} // namespace
