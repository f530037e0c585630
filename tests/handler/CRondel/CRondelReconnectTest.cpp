// The reconnect and keep-alive tasks against a scripted transport, time moved
// by the fake clock: a refused login ends the reconnect task after one cycle,
// the keep-alive's ignored results change nothing while a lost exchange
// brings the connection back through one reconnect task, connect-only makes
// one attempt, the offline fallback, WaitCycle's overrun sleep, the exit
// time-outs, tasks that do not stop being detached, the online-access entry
// with its state checks, and many handlers leaving threads and descriptors flat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "handler/CRondel/RondelTask.h"
#include "support/FakeClock.h"
#include "tests/handler/CRondel/RondelTestLogger.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace {

using namespace rts::test;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The handler's reconnect task and online-access lock, in view of the test.
struct HandlerView : TestRondel {
    static RTS_UI64 ReconnectOsId(const CRondel& r) { return (r.*(&HandlerView::m_reconnectTask)).OsId(); }
    static RTS_I32 OnlineWaiters(const CRondel& r) { return (r.*(&HandlerView::m_onlineAccess)).Waiters(); }
    static RTS_UI64 KeepAliveOsId(const CRondel& r) { return (r.*(&HandlerView::m_keepAliveTask)).OsId(); }
    static void SetKeepAliveCycle(CRondel& r, RTS_UI32 ms) { (r.*(&HandlerView::m_ulKeepAliveCycle)).store(ms); }
};

// The reads counted: those of the reconnect task whose id is set here ...
std::atomic<RTS_UI64> g_watchedTask{0};
bool OnWatchedTask()
{
    const rts::RondelTaskShared* t = rts::RondelTask::Current();
    return t != nullptr && t->osId.load() == g_watchedTask.load();
}
// ... or those of a test thread that marked itself.
thread_local bool t_marked = false;
bool OnMarkedThread() { return t_marked; }

// The handler's task lines, to see the reconnect task's body return: its last
// line is written after its loop has ended and its count went back to 0.
class TaskLines {
public:
    explicit TaskLines(CRondel& r) : r_(r), logger_(("rl_task_" + std::to_string(::getpid())).c_str())
    {
        r_.SetLoggerHandle(logger_.Handle());
        r_.SetLogging(1, RONDEL_LOG_TASK);
    }
    ~TaskLines() { r_.SetLogging(0, 0); }
    TaskLines(const TaskLines&) = delete;
    TaskLines& operator=(const TaskLines&) = delete;

    bool WaitReconnectEnded() const
    {
        return WaitUntil([&] {
            for (const std::string& l : logger_.Lines())
                if (l.find("ReconnectThread (Id = ") != std::string::npos && l.find(") terminates") != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    CRondel& r_;
    RondelTestLogger logger_;
};

class CRondelReconnect : public ConnectFixture {};

TEST_F(CRondelReconnect, RefusedLoginEndsTheReconnectTaskAfterOneCycleInConfigError)
{
    FakeClock clock;
    prepare = [](ScriptedTransport& t) { t.SetDefault(Op::Login, {PLCCOM_INVALID_CREDENTIALS}); };
    Configure(20000, 1000);
    TaskLines lines(*rondel);
    std::atomic<RTS_I32> result{-100};
    std::thread caller([&] { result.store(rondel->Connect(1000, &cb, 0)); });
    ASSERT_TRUE(cb.WaitForState(STATE_PLC_CONFIG_ERROR));
    ASSERT_TRUE(WaitUntil([&] { return rondel->GetReconnectCount() == 0; })) << "the loop ends after its cycle";
    clock.Advance(1100); // the wait time ends Connect's wait
    caller.join();
    EXPECT_EQ(RONDEL_ACCESS_DENIED, result.load());
    ASSERT_TRUE(lines.WaitReconnectEnded());
    clock.Advance(60000); // no later cycle: the body has returned
    EXPECT_EQ(1, T()->Calls(Op::Login));
    EXPECT_EQ(1, T()->Calls(Op::Open));
    EXPECT_EQ(STATE_PLC_CONFIG_ERROR, rondel->GetState());
}

TEST_F(CRondelReconnect, WaitingRoadRetriesEveryReconnectTimeUntilTheControllerAnswers)
{
    FakeClock clock;
    clock.CountReadsBy(OnWatchedTask);
    prepare = [](ScriptedTransport& t) { t.Script(Op::Open, {PLCCOM_FAILED, PLCCOM_FAILED, 0}); };
    Configure(20000, 1000);
    std::atomic<RTS_I32> result{-100};
    std::thread caller([&] { result.store(rondel->Connect(120000, &cb, 0)); });
    ASSERT_TRUE(WaitUntil([&] { return T() != nullptr && T()->Calls(Op::Open) == 1 && rondel->GetReconnectCount() == 2; }));
    g_watchedTask.store(HandlerView::ReconnectOsId(*rondel));
    EXPECT_NE(0u, g_watchedTask.load());
    clock.Advance(19000);
    // Three looks at the moved clock: a cycle begun after the first would have opened by the third.
    EXPECT_TRUE(clock.WaitReads(3)) << "the reconnect task waits on the clock";
    EXPECT_EQ(1, T()->Calls(Op::Open)) << "not before the reconnect time";
    clock.Advance(1500);
    ASSERT_TRUE(T()->WaitEntered(Op::Open, 2));
    clock.Advance(20500);
    caller.join();
    EXPECT_EQ(RESULT_OK, result.load());
    EXPECT_EQ(3, T()->Calls(Op::Open));
    // Each failed attempt is seen as 8 then 0.
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECT_ERROR, STATE_PLC_NOT_CONNECTED,
                                    STATE_PLC_CONNECT_ERROR, STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED,
                                    STATE_RUNNING}),
              cb.States());
}

TEST_F(CRondelReconnect, KeepAliveResultsThatAreIgnoredChangeNothing)
{
    FakeClock clock;
    prepare = [](ScriptedTransport& t) {
        t.Script(Op::CheckConnection, {PLCCOM_INVALID_PARAMETER, PLCCOM_NOT_SUPPORTED});
    };
    Configure();
    ConnectRunning();
    ASSERT_TRUE(T()->WaitEntered(Op::CheckConnection, 1)); // the first pass runs at once
    clock.Advance(7000);
    ASSERT_TRUE(T()->WaitEntered(Op::CheckConnection, 2));
    clock.Advance(7000);
    ASSERT_TRUE(T()->WaitEntered(Op::CheckConnection, 3));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_FALSE(rondel->ReconnectTaskExists());
    EXPECT_EQ(1, T()->Calls(Op::Open));
}

// The keep-alive cycle is looked at again after every step of the wait, so a
// cycle shortened while the task waits (as an application-information
// interval does) ends the wait that is already running.
TEST_F(CRondelReconnect, KeepAliveCycleChangedDuringTheWaitAppliesToThatWait)
{
    FakeClock clock;
    Configure();
    ConnectRunning();
    ASSERT_TRUE(T()->WaitEntered(Op::CheckConnection, 1));
    g_watchedTask.store(HandlerView::KeepAliveOsId(*rondel));
    clock.CountReadsBy(OnWatchedTask);
    ASSERT_TRUE(clock.WaitReads(3)) << "the task is inside its 7000 ms wait";
    HandlerView::SetKeepAliveCycle(*rondel, 500);
    clock.Advance(600);
    EXPECT_TRUE(T()->WaitEntered(Op::CheckConnection, 2, 3000)) << "the shortened cycle did not end the wait";
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
}

TEST_F(CRondelReconnect, LostKeepAliveExchangeBringsTheConnectionBackThroughTheReconnectTask)
{
    prepare = [](ScriptedTransport& t) {
        t.Script(Op::CheckConnection, {PLCCOM_CONNECTION_LOST});
        t.Block(Op::CheckConnection); // held until the connect has been seen through
    };
    Configure();
    ConnectRunning();
    cb.ClearStates();
    T()->Unblock(Op::CheckConnection);
    ASSERT_TRUE(WaitUntil([&] { return T()->Calls(Op::Open) == 2 && rondel->GetState() == STATE_RUNNING; }));
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_RUNNING}), cb.States());
    EXPECT_EQ(1, TransportsMade());
    EXPECT_TRUE(WaitUntil([&] { return rondel->GetReconnectCount() == 0; }));
}

TEST_F(CRondelReconnect, SymbolsLoadedOnConnectAndTheKeepAliveChecksTheProject)
{
    prepare = [](ScriptedTransport& t) { t.SetSymbolCount(7); };
    Configure();
    ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &cb, 1));
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_CONFIG_LOADED, STATE_RUNNING}),
              cb.States());
    EXPECT_TRUE(rondel->SymbolsLoaded());
    EXPECT_EQ(1, T()->Calls(Op::LoadSymbols));
    ASSERT_TRUE(T()->WaitEntered(Op::CheckProjectIds, 2)) << "one by the step, one by the keep-alive";
    EXPECT_EQ(0, T()->Calls(Op::CheckConnection));
    rondel->Disconnect();
    EXPECT_FALSE(rondel->SymbolsLoaded());
}

TEST_F(CRondelReconnect, SymbolFailuresInTheStep)
{
    struct Row {
        Op op;
        RTS_I32 code;
        RONDEL_STATE state;
        RTS_UI32 lastError;
    };
    const Row rows[] = {
        {Op::LoadSymbols, PLCCOM_NOT_CONNECTED, STATE_PLC_NOT_CONNECTED, RONDEL_NOT_IN_STATE},
        {Op::LoadSymbols, PLCCOM_NO_SYMBOLS, STATE_NO_SYMBOLS, RONDEL_SYMBOLS_FAILED},
        {Op::CheckProjectIds, PLCCOM_NOT_CONNECTED, STATE_PLC_NOT_CONNECTED, RONDEL_NOT_IN_STATE},
        {Op::CheckProjectIds, PLCCOM_PROJECT_CHANGED, STATE_NO_SYMBOLS, RONDEL_SYMBOLS_FAILED},
        {Op::CheckConnectResult, PLCCOM_DUPLICATE_PLC_NAME, STATE_PLC_NOT_CONNECTED, RONDEL_DUPLICATE_PLC_NAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        Fresh();
        prepare = [row](ScriptedTransport& t) { t.SetDefault(row.op, {row.code}); };
        Configure(0xFFFFFFFFu); // no reconnect task after the failure
        EXPECT_EQ((RTS_I32)row.lastError, rondel->Connect(0xFFFFFFFFu, &cb, 1));
        EXPECT_EQ(row.state, rondel->GetState());
        EXPECT_FALSE(rondel->SymbolsLoaded());
    }
}

TEST_F(CRondelReconnect, TwoCommunicationErrorsStartOneReconnectTask)
{
    DeviceDescBuilder dev;
    dev.Num("SendKeepAlive", 0);
    Configure(20000, 1000, dev.get());
    ConnectRunning();
    T()->Block(Op::Open);
    T()->SetExchangeOutcome(Outcome::ExchangeFailed);
    rondel->StartReconnect(rondel->HandleCommError(PLCCOM_FAILED));
    ASSERT_TRUE(T()->WaitEntered(Op::Open, 2));
    rondel->StartReconnect(rondel->HandleCommError(PLCCOM_FAILED));
    EXPECT_EQ(1, rondel->GetReconnectCount()) << "the first loop, still in its first cycle";
    T()->Unblock(Op::Open);
    ASSERT_TRUE(cb.WaitForState(STATE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return rondel->GetState() == STATE_RUNNING && rondel->GetReconnectCount() == 0; }));
    EXPECT_EQ(2, T()->Calls(Op::Open));
}

TEST_F(CRondelReconnect, StartReconnectIgnoresItsCodesAndAConfigurationWithoutReconnect)
{
    Configure(0xFFFFFFFFu);
    ConnectRunning();
    for (RTS_I32 code : {0, -2, -517, -528, -530, -531, -532, -1, -547}) {
        EXPECT_EQ(code, rondel->StartReconnect(code));
        EXPECT_FALSE(rondel->ReconnectTaskExists()) << code;
    }
}

// A refusal that left the connection up still starts the reconnect task; in
// STATE_RUNNING it ends after one cycle without touching the connection.
TEST_F(CRondelReconnect, ReconnectTaskStartedWhileRunningEndsAfterOneCycle)
{
    DeviceDescBuilder dev;
    dev.Num("SendKeepAlive", 0);
    Configure(20000, 1000, dev.get());
    ConnectRunning();
    const int calls = T()->TotalCalls();
    T()->SetExchangeOutcome(Outcome::Refused);
    EXPECT_EQ(PLCCOM_FAILED, rondel->StartReconnect(rondel->HandleCommError(PLCCOM_FAILED)));
    EXPECT_TRUE(rondel->ReconnectTaskExists());
    ASSERT_TRUE(WaitUntil([&] { return rondel->GetReconnectCount() == 0; }));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(calls, T()->TotalCalls()) << "nothing sent";
}

TEST_F(CRondelReconnect, ConnectOnlyMakesOneAttemptAndStopsConnected)
{
    struct Row {
        RTS_I32 open;
        RTS_I32 result;
        RONDEL_STATE state;
    };
    for (const Row row : {Row{PLCCOM_FAILED, RONDEL_NOT_IN_STATE, STATE_PLC_NOT_CONNECTED},
                          Row{0, RESULT_OK, STATE_PLC_CONNECTED}}) {
        SCOPED_TRACE(row.open);
        Fresh();
        FakeClock clock;
        prepare = [row](ScriptedTransport& t) { t.SetDefault(Op::Open, {row.open}); };
        DeviceDescBuilder dev;
        dev.Num("ConnectOnly", 1);
        Configure(20000, 100000, dev.get());
        TaskLines lines(*rondel);
        EXPECT_EQ(row.result, rondel->Connect(60000, &cb, 0));
        EXPECT_EQ(row.state, rondel->GetState());
        clock.Advance(100000);
        ASSERT_TRUE(lines.WaitReconnectEnded()) << "no loop is left to try again";
        EXPECT_EQ(1, T()->Calls(Op::Open));
        EXPECT_EQ(0, T()->Calls(Op::CreateSession)) << "connect-only does not log in";
        EXPECT_EQ(0, T()->Calls(Op::LoadSymbols));
        rondel->Disconnect();
    }
}

TEST_F(CRondelReconnect, WaitingRoadFallsBackToOfflineSymbolsButTheSynchronousRoadDoesNot)
{
    prepare = [](ScriptedTransport& t) { t.SetDefault(Op::Open, {PLCCOM_FAILED}); };
    Configure();
    EXPECT_EQ(RONDEL_OFFLINE_SYMBOLS, rondel->Connect(5000, &cb, 1));
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED, rondel->GetState());
    EXPECT_TRUE(rondel->SymbolsLoaded());
    EXPECT_EQ(1, T()->Calls(Op::LoadSymbolsOffline));
    rondel->Disconnect();

    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->Connect(0xFFFFFFFFu, &cb, 1));
    EXPECT_EQ(0, T()->Calls(Op::LoadSymbolsOffline));
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
}

// A pass that overran its cycle still sleeps a little: 10 ms, 1 ms for a cycle of 0.
TEST_F(CRondelReconnect, WaitCycleAfterAnOverrunSleepsOnce)
{
    FakeClock clock;
    clock.CountReadsBy(OnMarkedThread);
    struct Row {
        RTS_UI32 interval;
        long atLeastMs;
    };
    for (const Row row : {Row{0, 1}, Row{50, 10}, Row{5, 5}}) {
        const RTS_UI32 start = clock.Now() - 1000;
        const auto t0 = Clock::now();
        EXPECT_EQ(1, rondel->WaitCycle(RTS_INVALID_HANDLE, &row.interval, start, 100));
        const long ms = MsSince(t0);
        EXPECT_GE(ms, row.atLeastMs - 1) << row.interval;
        EXPECT_LT(ms, 500) << row.interval;
    }
    // Not overrun: it waits until the clock has moved on by the interval.
    RTS_UI32 interval = 3000;
    std::atomic<bool> done{false};
    const RTS_UI32 now = clock.Now();
    std::thread waiter([&] {
        t_marked = true;
        rondel->WaitCycle(RTS_INVALID_HANDLE, &interval, now, 20);
        done.store(true);
    });
    EXPECT_TRUE(clock.WaitReads(2)) << "a look at the clock, a step, another look";
    EXPECT_FALSE(done.load());
    clock.Advance(3000);
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST_F(CRondelReconnect, ExitTimeOutIsTriesTimesTimeOutAboveItsBase)
{
    EXPECT_EQ(5000u, rondel->ReconnectExit()) << "no transport";
    EXPECT_EQ(8000u, rondel->KeepAliveExit());
    struct Row {
        RTS_UI32 tries, timeout, reconnect, keepAlive;
    };
    for (const Row row : {Row{3, 10000, 30000, 30000}, Row{1, 20, 5000, 8000}, Row{2, 3000, 6000, 8000}}) {
        Fresh();
        prepare = [row](ScriptedTransport& t) { t.SetTimeouts(row.timeout, row.tries); };
        Configure();
        ConnectRunning();
        EXPECT_EQ(row.reconnect, rondel->ReconnectExit()) << row.tries << " x " << row.timeout;
        EXPECT_EQ(row.keepAlive, rondel->KeepAliveExit()) << row.tries << " x " << row.timeout;
        rondel->Disconnect();
    }
}

// A reconnect task stuck in an exchange is left running: Disconnect answers 7
// within the exit time-out, the transport it is inside stays until it ends.
TEST_F(CRondelReconnect, StuckReconnectTaskIsDetachedAndDisconnectGives7)
{
    RondelSetWaits(0, 0, 200);
    prepare = [](ScriptedTransport& t) { t.Block(Op::Open); };
    Configure();
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->Connect(0xFFFFFFFEu, &cb, 0)); // -2: back after the wait time
    ScriptedTransport* t = T();
    ASSERT_TRUE(t->WaitEntered(Op::Open));
    const auto t0 = Clock::now();
    EXPECT_EQ(RONDEL_FATAL_COMM_ERROR, rondel->Disconnect());
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_EQ(STATE_DISCONNECT, rondel->GetState());
    EXPECT_EQ(nullptr, rondel->GetPlcCom());
    EXPECT_EQ(1, t->Calls(Op::Open)) << "still alive while the task is inside it";
    t->Unblock(Op::Open);
    rondel.reset(); // waits for the detached task, which frees the transport
}

TEST_F(CRondelReconnect, TerminatingAStuckReconnectTaskGivesMinusOne)
{
    RondelSetWaits(0, 0, 200);
    prepare = [](ScriptedTransport& t) { t.Block(Op::Open); };
    Configure();
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->Connect(0xFFFFFFFEu, &cb, 0));
    ASSERT_TRUE(T()->WaitEntered(Op::Open));
    EXPECT_EQ(RESULT_FAILED, rondel->TerminateReconnectThread());
    EXPECT_FALSE(rondel->ReconnectTaskExists());
    EXPECT_EQ(0, rondel->GetReconnectCount());
    T()->Unblock(Op::Open);
}

// A callback that never refuses keeps the reconnect task asking; a stop
// request still ends the loop, so Disconnect needs no detach.
TEST_F(CRondelReconnect, CredentialLoopThatNeverEndsStopsOnDisconnect)
{
    RondelSetWaits(0, 0, 2000);
    prepare = [](ScriptedTransport& t) { t.SetDefault(Op::Login, {PLCCOM_INVALID_CREDENTIALS, Outcome::Refused, 2}); };
    cb.AnswerWith({0, "user", "again"});
    cb.RepeatLastAnswer();
    Configure();
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->Connect(0xFFFFFFFEu, &cb, 0));
    ASSERT_TRUE(WaitUntil([&] { return cb.CredentialRequests() >= 5; }));
    const auto t0 = Clock::now();
    EXPECT_EQ(RESULT_OK, rondel->Disconnect());
    EXPECT_LT(MsSince(t0), 1500) << "ended by the stop request, not by the exit time-out";
    const size_t asked = cb.CredentialRequests();
    EXPECT_FALSE(rondel->ReconnectTaskExists()) << "the task has ended: nothing is left to ask";
    EXPECT_EQ(asked, cb.CredentialRequests()) << "nothing asks after the stop";
}

TEST_F(CRondelReconnect, StuckKeepAliveTaskIsDetachedAndDisconnectStillReturns)
{
    RondelSetWaits(0, 0, 200);
    prepare = [](ScriptedTransport& t) { t.Block(Op::CheckConnection); };
    Configure();
    ConnectRunning();
    ScriptedTransport* t = T();
    ASSERT_TRUE(t->WaitEntered(Op::CheckConnection));
    const auto t0 = Clock::now();
    EXPECT_EQ(RESULT_FAILED, rondel->DeleteKeepAliveThread());
    EXPECT_EQ(RESULT_OK, rondel->Disconnect()) << "the reconnect task was not stuck";
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_EQ(STATE_DISCONNECT, rondel->GetState());
    EXPECT_EQ(1, t->Calls(Op::CheckConnection));
    t->Unblock(Op::CheckConnection);
    rondel.reset();
}

TEST_F(CRondelReconnect, OnlineAccessTimeOutsAndStateChecks)
{
    DeviceDescBuilder dev; // no keep-alive pass queues for the lock beside the test's callers
    dev.Num("SendKeepAlive", 0);
    Configure(20000, 1000, dev.get());
    ConnectRunning();
    EXPECT_EQ(RONDEL_WAIT_TIMEOUT, rondel->EnterOnlineAccess(0)) << "0 fails at once";

    // Held by another thread: a time-out gives 13 near its bound.
    std::atomic<bool> release{false}, held{false};
    std::thread holder([&] {
        rondel->EnterOnlineAccess(0xFFFFFFFFu);
        held.store(true);
        release.wait(false);
        rondel->LeaveOnlineAccess();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    const auto t0 = Clock::now();
    EXPECT_EQ(RONDEL_WAIT_TIMEOUT, rondel->EnterOnlineAccess(150));
    EXPECT_GE(MsSince(t0), 140);

    // The state moves while a caller waits for the lock: the second check refuses.
    std::atomic<RTS_I32> checked{-100};
    std::thread waiter([&] { checked.store(rondel->EnterOnlineAccessWithStateCheck(0)); });
    EXPECT_TRUE(WaitUntil([&] { return HandlerView::OnlineWaiters(*rondel) == 1; })) << "queued for the lock";
    rondel->SetState(STATE_NO_SYMBOLS);
    release.store(true);
    release.notify_all();
    holder.join();
    waiter.join();
    EXPECT_EQ(RONDEL_NOT_IN_STATE, checked.load());
    // ... and left the lock behind it.
    RTS_I32 other = -100;
    std::thread([&] {
        other = rondel->EnterOnlineAccess(100);
        if (other == RESULT_OK)
            rondel->LeaveOnlineAccess();
    }).join();
    EXPECT_EQ(RESULT_OK, other);

    // Wrong state before the lock: 1; connect-only wants STATE_PLC_CONNECTED.
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->EnterOnlineAccessWithStateCheck(0));
    rondel->SetState(STATE_PLC_CONNECTED);
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->EnterOnlineAccessWithStateCheck(0));
    ASSERT_EQ(RESULT_OK, rondel->EnterOnlineAccessWithStateCheck(1));
    rondel->LeaveOnlineAccess();
}

TEST_F(CRondelReconnect, OnlineAccessTraceLinesGoToTheLockClass)
{
    Configure();
    RondelTestLogger logger(("rl_lock_" + std::to_string(::getpid())).c_str());
    ASSERT_EQ(RESULT_OK, rondel->SetLoggerHandle(logger.Handle()));
    rondel->SetLogging(1, RONDEL_LOG_LOCK);
    ASSERT_EQ(RESULT_OK, rondel->EnterOnlineAccess(0xFFFFFFFFu));
    rondel->LeaveOnlineAccess();
    EXPECT_EQ(RONDEL_WAIT_TIMEOUT, rondel->EnterOnlineAccess(0));
    EXPECT_EQ((std::vector<std::string>{
                  "[PLC1]: CRondel: ->EnterOnlineAccess()", "[PLC1]: m_psemOnlineAccess->Enter()",
                  "[PLC1]: CRondel: <-EnterOnlineAccess()", "[PLC1]: CRondel: ->LeaveOnlineAccess()",
                  "[PLC1]: m_psemOnlineAccess->Leave()", "[PLC1]: CRondel: <-LeaveOnlineAccess()",
                  "[PLC1]: CRondel: ->EnterOnlineAccess()", "[PLC1]: m_psemOnlineAccess->Try()",
                  "[PLC1]: m_psemOnlineAccess->Try() Timeout!!", "[PLC1]: CRondel: <-EnterOnlineAccess()"}),
              logger.Lines());
    rondel->SetLogging(0, 0);
}

TEST_F(CRondelReconnect, HundredHandlerLifetimesLeaveThreadsAndDescriptorsFlat)
{
    auto cycle = [&] {
        auto h = std::make_unique<TestRondel>();
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*h));
        ASSERT_EQ(RESULT_OK, h->Connect(0xFFFFFFFFu, nullptr, 1));
        ASSERT_EQ(RESULT_OK, h->Disconnect());
    };
    cycle(); // the first may start what stays for the process
    const int threads = ThreadCount(), fds = FdCount();
    for (int i = 0; i < 100; ++i)
        cycle();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 5000)) << ThreadCount() << " vs " << threads;
    EXPECT_LE(FdCount(), fds);
}

} // namespace
