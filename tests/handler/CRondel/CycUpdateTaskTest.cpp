// The update tasks of the cyclic lists against the scripted transport: the
// reports of each read, the changed-values road, the waits between reads,
// the parking of the tasks of deleted lists and how a read that fails or
// never completes ends a task.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CycUpdateFixture.h"
#include "RondelTestLogger.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/FakeClock.h"

namespace rts::test {
namespace {

// Records every change report (the indices, as the list holds them while the
// callback runs) and answers from a list, then 0.
class ChangeRecorder : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        auto* list = reinterpret_cast<CycVarList*>(pEvent->data);
        std::lock_guard<std::mutex> g(mu_);
        if (pEvent->ulType == RONDEL_EVENT_LIST_CHANGED) {
            reports_.emplace_back(list->m_pulChangedIndices, list->m_pulChangedIndices + list->m_ulChangedCount);
        } else if (pEvent->ulType == RONDEL_EVENT_LIST_UPDATED) {
            ++updates_;
        }
        cv_.notify_all();
        if (pEvent->ulType != RONDEL_EVENT_LIST_CHANGED || answers_.empty())
            return 0;
        const RTS_I32 a = answers_.front();
        answers_.pop_front();
        return a;
    }
    void AnswerNext(RTS_I32 a)
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_.push_back(a);
    }
    std::vector<std::vector<RTS_UI32>> Reports()
    {
        std::lock_guard<std::mutex> g(mu_);
        return reports_;
    }
    bool WaitReports(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return reports_.size() >= n; });
    }
    int Updates()
    {
        std::lock_guard<std::mutex> g(mu_);
        return updates_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<RTS_UI32>> reports_;
    std::deque<RTS_I32> answers_;
    int updates_ = 0;
};

// The handler with its update tasks in view. Lists are made here as the
// define makes them (arrays by the callback and the device flags, sizes from
// the transport) and put in the table, so these tests need nothing of the
// list operations but the record and the table.
class UpdateRondel : public TestRondel {
public:
    ~UpdateRondel() override
    {
        std::vector<CycVarList*> all;
        {
            rts::RtsLockGuard g(m_cycTableLock);
            for (auto& l : m_cycVarLists)
                all.push_back(l.get());
        }
        for (CycVarList* l : all)
            DeleteList(l);
        Disconnect();
        WaitForDetachedTasks();
    }
    RTS_I32 CreateReconnectThread() override
    {
        ++reconnects;
        return RESULT_OK;
    }
    CycVarList* MakeList(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulRate, CRondelCallback* pChange,
                         RTS_HANDLE hEvent)
    {
        if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
            return nullptr;
        auto l = std::make_shared<CycVarList>(this);
        l->Lock();
        RTS_I32 r = 0;
        l->m_hVarList = m_pplccom->DefineVarList(ppszNames, ulCount, m_bCheckDataChangeOnPlc, 0, &r);
        EXPECT_TRUE(l->SetNames(ppszNames, ulCount));
        l->m_ulCount = ulCount;
        l->m_ulUpdateRate.store(ulRate);
        l->m_pUpdateCallback = pChange;
        l->m_pDataChangeCallback = pChange;
        l->m_hCallerEvent = hEvent;
        if (pChange != nullptr) {
            l->m_ppChangedValues = Array<RTS_UI8*>(ulCount);
            l->m_pulChangedIndices = Array<RTS_UI32>(ulCount);
        }
        if (pChange != nullptr || m_bWriteThroughReadCache != 0) {
            l->m_ppPrevValues = Array<RTS_UI8*>(ulCount);
            l->m_pulPrevBytes = Array<RTS_UI32>(ulCount);
            l->m_pulSizes = Array<RTS_UI32>(ulCount);
            m_pplccom->GetVarSizes(l->m_hVarList, l->m_pulSizes, ulCount, 0);
        }
        if (m_bWriteThroughReadCache != 0 && m_bCheckDataChangeOnPlc != 0)
            l->m_piWrittenMarks = Array<RTS_I32>(ulCount);
        l->Unlock();
        {
            rts::RtsLockGuard g(m_cycTableLock);
            m_cycVarLists.push_back(l);
        }
        LeaveOnlineAccess();
        EXPECT_EQ(RESULT_OK, CreateUpdateThread(l.get()));
        return l.get();
    }
    // Takes the list out of the table, parks its task and deletes it on the transport.
    void DeleteList(CycVarList* pList)
    {
        EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
        std::shared_ptr<CycVarList> keep;
        {
            rts::RtsLockGuard g(m_cycTableLock);
            keep = CycFindVarList(pList);
            for (size_t i = 0; i < m_cycVarLists.size(); ++i)
                if (m_cycVarLists[i] == keep)
                    m_cycVarLists.erase(m_cycVarLists.begin() + (long)i);
        }
        if (keep != nullptr) {
            keep->ClearStatus(CYCVARLIST_STATUS_VALID);
            ExitUpdateThread(keep.get());
            keep->Lock();
            if (keep->m_hVarList != nullptr && m_pplccom != nullptr)
                m_pplccom->DeleteVarList(keep->m_hVarList, 0);
            keep->m_hVarList = nullptr;
            keep->m_ppValues = nullptr;
            keep->Unlock();
        }
        LeaveOnlineAccess();
    }
    size_t Parked()
    {
        rts::RtsLockGuard g(m_updateTaskLock);
        return m_parkedUpdateTasks.size();
    }
    bool HasDetached() { return HasDetachedTasks(); }
    rts::RondelOnlineLock& Online() { return m_onlineAccess; }
    std::atomic<int> reconnects{0};

private:
    template <typename T> static T* Array(RTS_UI32 n) { return static_cast<T*>(PlcMemAlloc(sizeof(T) * n)); }
};

class CycTasks : public ::testing::Test {
protected:
    void TearDown() override
    {
        rondel.reset();
        factory_.reset();
        logger_.reset();
    }
    // Make, with the handler logging the given classes to a logger of the
    // test's own (set before the connect, as the logging is configured).
    RondelTestLogger& MakeLogged(const char* pszName, RTS_UI32 ulFilter)
    {
        logName_ = pszName;
        logFilter_ = ulFilter;
        Make();
        return *logger_;
    }
    // A running handler on the list transport; device flags as given.
    void Make(bool bCheckOnPlc = false, bool bWriteThrough = false)
    {
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            transport = new UpdateTransport(r.pConfig, r.pDevice, r.hLogger);
            transport->SetTimeouts(20, 1);
            return static_cast<CPLCComBase*>(transport);
        });
        rondel = std::make_unique<UpdateRondel>();
        device_ = std::make_unique<DeviceDescBuilder>();
        if (bCheckOnPlc)
            device_->Num("CheckDataChangeOnPlc", 1);
        if (bWriteThrough)
            device_->Num("WriteThroughReadCache", 1);
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*rondel, 20000, 1000, device_->get()));
        if (logName_ != nullptr) {
            logger_ = std::make_unique<RondelTestLogger>(logName_);
            ASSERT_EQ(RESULT_OK, rondel->SetLoggerHandle(logger_->Handle()));
            rondel->SetLogging(1, logFilter_);
        }
        ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &state_, 0));
        ASSERT_EQ(STATE_RUNNING, rondel->GetState());
        ASSERT_EQ(RESULT_OK, rondel->DisableKeepAlive());
    }
    CycVarList* Define(RTS_UI32 ulRate, CRondelCallback* pChange, RTS_HANDLE hEvent = RTS_INVALID_HANDLE,
                       RTS_UI32 ulCount = 3)
    {
        CycVarList* l = rondel->MakeList(names_, ulCount, ulRate, pChange, hEvent);
        EXPECT_NE(nullptr, l);
        return l;
    }
    // Waits until the transport has seen n more reads than now.
    void WaitReads(int n)
    {
        const int now = transport->Calls(UpdateOp::Send);
        ASSERT_TRUE(transport->WaitCalls(UpdateOp::Send, now + n));
    }
    // The reads that finished: every one that reached the values.
    int ValueReads() { return transport->Calls(UpdateOp::GetValues) + transport->Calls(UpdateOp::GetChanged); }

    const char* names_[4] = {"Prg.a", "Prg.b", "Prg.c", "Prg.d"};
    RecordingCallback state_;
    std::unique_ptr<RondelTestLogger> logger_; // outlives the handler
    const char* logName_ = nullptr;
    RTS_UI32 logFilter_ = 0;
    ChangeRecorder rec;                        // outlives the handler's tasks
    std::unique_ptr<UpdateRondel> rondel;
    UpdateTransport* transport = nullptr; // owned by the handler
    std::unique_ptr<DeviceDescBuilder> device_;
    std::unique_ptr<RondelScopedTransportFactory> factory_;
};

using V = std::vector<RTS_UI32>;

TEST_F(CycTasks, FirstReadReportsEverySymbolThenOnlyWhatChanged)
{
    Make();
    transport->SetValue(0, 0, 1, {1});
    transport->SetValue(0, 1, 1, {2});
    transport->SetValue(0, 2, 1, {3});
    Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1));
    EXPECT_EQ(V({0, 1, 2}), rec.Reports()[0]);
    WaitReads(3);
    EXPECT_EQ(1u, rec.Reports().size()) << "reads that changed nothing report nothing";
    EXPECT_GE(rec.Updates(), 3) << "the update-ready callback comes with every read";

    transport->SetValue(0, 1, 1, {9});
    ASSERT_TRUE(rec.WaitReports(2));
    EXPECT_EQ(V({1}), rec.Reports()[1]);

    // A record whose state byte stays 0 is not reported whatever its bytes do.
    transport->SetValue(0, 2, 0, {3});
    ASSERT_TRUE(rec.WaitReports(3));
    EXPECT_EQ(V({2}), rec.Reports()[2]) << "the state byte itself changed";
    for (RTS_UI8 v = 10; v < 13; ++v) {
        transport->SetValue(0, 2, 0, {v});
        WaitReads(2);
    }
    EXPECT_EQ(3u, rec.Reports().size());
}

TEST_F(CycTasks, ChangesNotTakenAreReportedAgain)
{
    Make();
    Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1)); // the first read, taken
    rec.AnswerNext(RONDEL_CHANGES_NOT_TAKEN);
    rec.AnswerNext(RONDEL_CHANGES_NOT_TAKEN);
    transport->SetValue(0, 0, 1, {5});
    ASSERT_TRUE(rec.WaitReports(4));
    const auto r = rec.Reports();
    EXPECT_EQ(V({0}), r[1]);
    EXPECT_EQ(V({0}), r[2]) << "not taken: the same change again";
    EXPECT_EQ(V({0}), r[3]) << "taken at last";
    WaitReads(3);
    EXPECT_EQ(4u, rec.Reports().size());
}

TEST_F(CycTasks, ChangedValuesRoadAndItsFallback)
{
    Make(true, true);
    transport->ReportChanged(0, {0, 1, 2});
    CycVarList* l = Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1));
    EXPECT_EQ(V({0, 1, 2}), rec.Reports()[0]);
    ASSERT_NE(nullptr, l->m_piWrittenMarks);

    // Only the indices the transport names are looked at, and only those inside the list.
    transport->ReportChanged(0, {9, 2, 0xFFFFFFFFu});
    transport->SetValue(0, 1, 1, {7}); // changed, but not named
    transport->SetValue(0, 2, 1, {7});
    ASSERT_TRUE(rec.WaitReports(2));
    EXPECT_EQ(V({2}), rec.Reports()[1]);

    // A change the transport does not name is not seen ...
    transport->ReportChanged(0, {});
    transport->SetValue(0, 0, 1, {8});
    WaitReads(3);
    EXPECT_EQ(2u, rec.Reports().size());

    // ... until a -2 lets the plain read take over for one pass, whose full compare finds it.
    const int plain = transport->Calls(UpdateOp::GetValues);
    transport->Script(UpdateOp::GetChanged, {PLCCOM_NOT_SUPPORTED});
    ASSERT_TRUE(rec.WaitReports(3));
    EXPECT_EQ(V({0}), rec.Reports()[2]);
    EXPECT_EQ(plain + 1, transport->Calls(UpdateOp::GetValues));
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(0, rondel->reconnects.load());

    const auto flags = transport->ChangedOnlyFlags();
    ASSERT_GE(flags.size(), 2u);
    EXPECT_EQ(0, flags[0]) << "the first read asks for every value";
    for (size_t i = 1; i < flags.size(); ++i)
        EXPECT_EQ(1, flags[i]) << "read " << i;
}

TEST_F(CycTasks, WrittenMarkTravelsWithTheNextRead)
{
    Make(true, true);
    transport->ReportChanged(0, {});
    CycVarList* l = Define(10, &rec);
    WaitReads(1);
    transport->HoldSends(true);
    ASSERT_TRUE(transport->WaitHeld()); // the task waits inside a read now
    ASSERT_TRUE(l->Lock());
    l->m_piWrittenMarks[2] = 1;
    l->Unlock();
    EXPECT_EQ((std::vector<RTS_I32>{0, 0, 0}), transport->MarksSeen(0));
    const int n = transport->Calls(UpdateOp::GetChanged);
    transport->HoldSends(false);
    ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetChanged, n + 1));
    EXPECT_EQ((std::vector<RTS_I32>{0, 0, 1}), transport->MarksSeen(0));
    ASSERT_TRUE(l->Lock());
    EXPECT_EQ(0, l->m_piWrittenMarks[2]) << "cleared after the read";
    l->Unlock();
}

TEST_F(CycTasks, ReadCycleFollowsTheRateOrTheCallersEvent)
{
    struct Row {
        const char* what;
        bool bCallerEvent;
        RTS_UI32 ulNext; // ms after the first read at which the second comes
    };
    const Row rows[] = {
        {"no caller's event: the update rate", false, 200},
        {"a caller's event that is never set: 5 x the rate", true, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Make();
        RTS_HANDLE hEvent = row.bCallerEvent ? SysEventCreate(nullptr, nullptr) : RTS_INVALID_HANDLE;
        {
            FakeClock clock(50000);
            clock.CountReadsBy(FakeClock::NotTheInstaller); // the list's task is the only other reader
            Define(200, &rec, hEvent);
            ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 1));
            clock.Advance(row.ulNext - 1);
            // Two looks at the moved clock: the task has seen the time and waits on.
            ASSERT_TRUE(clock.WaitReads(2));
            EXPECT_EQ(1, transport->Calls(UpdateOp::Send)) << "no read before its time";
            clock.Advance(1);
            ASSERT_TRUE(transport->WaitCalls(UpdateOp::Send, 2));
            const auto t = transport->SendTimes();
            EXPECT_EQ(row.ulNext, t[1] - t[0]);
            rondel.reset(); // the task stops while the clock is still the fake one
        }
        if (hEvent != RTS_INVALID_HANDLE)
            SysEventDelete(hEvent);
        TearDown();
    }
}

// A rate set while the task waits counts at once, from the start of the pass
// that is waiting, not after the old rate has run out.
TEST_F(CycTasks, ANewRateCountsFromThePassThatWaits)
{
    Make();
    {
        FakeClock clock(50000);
        clock.CountReadsBy(FakeClock::NotTheInstaller);
        CycVarList* l = Define(60000, &rec);
        ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 1));
        ASSERT_EQ(RESULT_OK, rondel->CycSetUpdateRate(l, 300));
        clock.Advance(299);
        ASSERT_TRUE(clock.WaitReads(2));
        EXPECT_EQ(1, transport->Calls(UpdateOp::Send)) << "no read before the new rate";
        clock.Advance(1);
        ASSERT_TRUE(transport->WaitCalls(UpdateOp::Send, 2));
        const auto t = transport->SendTimes();
        EXPECT_EQ(300u, t[1] - t[0]);
        rondel.reset(); // the task stops while the clock is still the fake one
    }
}

TEST_F(CycTasks, CallersEventStartsAReadAndMayGoWithItsList)
{
    Make();
    RTS_HANDLE hEvent = SysEventCreate(nullptr, nullptr);
    RTS_I32 r = -99;
    CycVarList* l = rondel->CycDefineVarList(names_, 3, 200, &rec, &rec, hEvent, 0, &r, nullptr);
    ASSERT_NE(nullptr, l);
    ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 1));
    const auto t0 = std::chrono::steady_clock::now();
    SysEventSet(hEvent);
    ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "not the 1000 ms bound";
    // Once the delete has returned, the parked task never looks at the event again.
    ASSERT_EQ(RESULT_OK, rondel->CycDeleteVarList(l, 0));
    SysEventDelete(hEvent);
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(1)); // joins the task: any late look would be before this
}

TEST_F(CycTasks, ParkedTasksAreCollectedOnlyAfterTheirDeadline)
{
    Make();
    FakeClock clock(10000);
    CycVarList* a = Define(200, &rec);
    CycVarList* b = Define(200, &rec);
    ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 2));
    // Each parks for max(2 x 200 ms, 1 try x 20 ms) = 400 ms.
    rondel->DeleteList(a);
    clock.Advance(100);
    rondel->DeleteList(b);
    ASSERT_EQ(2u, rondel->Parked());

    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(0));
    EXPECT_EQ(2u, rondel->Parked()) << "both within their time-outs";
    clock.Advance(299); // a at 399 ms
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(0));
    EXPECT_EQ(2u, rondel->Parked());
    clock.Advance(1); // a at 400, b at 300
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(0));
    EXPECT_EQ(1u, rondel->Parked()) << "the oldest only";
    clock.Advance(100);
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(0));
    EXPECT_EQ(0u, rondel->Parked());
    EXPECT_FALSE(rondel->HasDetached()) << "every collected task had ended";
    rondel.reset();
}

TEST_F(CycTasks, DeleteDoesNotWaitForTheTaskInsideARead)
{
    RondelTestLogger& logger = MakeLogged("cyc_park", RONDEL_LOG_FILTER_ALL);
    CycVarList* l = Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1));
    transport->HoldSends(true);
    ASSERT_TRUE(transport->WaitHeld());
    // The task is inside the exchange: asking it to stop returns at once.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RESULT_OK, rondel->ExitUpdateThread(l));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(1u, rondel->Parked());
    const size_t reads = transport->SendTimes().size();
    transport->HoldSends(false);
    // Joining waits for it to leave the exchange; it starts no other.
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(1));
    EXPECT_EQ(0u, rondel->Parked());
    EXPECT_EQ(reads, transport->SendTimes().size());
    EXPECT_EQ(std::string::npos, logger.Text().find("Exit UpdateThread failed"));
    EXPECT_NE(std::string::npos, logger.Text().find("set exit"));
    rondel->DeleteList(l);
}

TEST_F(CycTasks, DisconnectJoinsTasksThatWaitForTheOnlineAccess)
{
    // The tasks wait for the online access that the disconnecting thread
    // holds (here from before the disconnect, as a caller's nested call does)
    // while it deletes their lists and joins them: each sees its stop request
    // in that wait and ends, none is left to run detached.
    RondelTestLogger& logger = MakeLogged("cyc_join", RONDEL_LOG_FILTER_ALL);
    RTS_I32 r1 = -99, r2 = -99;
    ASSERT_NE(nullptr, rondel->CycDefineVarList(names_, 3, 10, &rec, &rec, RTS_INVALID_HANDLE, 0, &r1, nullptr));
    ASSERT_NE(nullptr, rondel->CycDefineVarList(names_, 2, 10, &rec, &rec, RTS_INVALID_HANDLE, 0, &r2, nullptr));
    ASSERT_TRUE(transport->WaitCalls(UpdateOp::GetValues, 2));
    ASSERT_EQ(RESULT_OK, rondel->EnterOnlineAccess(rts::RondelOnlineLock::kInfinite));
    ASSERT_TRUE(WaitUntil([&] { return rondel->Online().Waiters() == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RESULT_OK, rondel->DisconnectPlc(1));
    const auto took = std::chrono::steady_clock::now() - t0;
    rondel->LeaveOnlineAccess();
    EXPECT_LT(took, std::chrono::milliseconds(400)) << "the tasks saw their stop while they waited for the lock";
    EXPECT_EQ(0u, rondel->Parked());
    EXPECT_FALSE(rondel->HasDetached());
    EXPECT_EQ(0u, rondel->CycGetNumOfVarLists());
    EXPECT_EQ(0, transport->LiveLists());
    EXPECT_EQ(std::string::npos, logger.Text().find("Exit UpdateThread failed"));
}

TEST_F(CycTasks, FailedReadEndsTheTaskWithOneLineAndAReconnect)
{
    RondelTestLogger& logger = MakeLogged("cyc_fail", RONDEL_LOG_ERROR);
    CycVarList* l = Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1));
    transport->Script(UpdateOp::Send, {-1});
    ASSERT_TRUE(WaitUntil([&] { return rondel->Parked() == 1; })) << "the ended task left its list";
    const int reads = transport->Calls(UpdateOp::Send);
    EXPECT_EQ(0, rondel->ExitAllUpdateThreads(1)); // the ended task is joined: it reads no more
    EXPECT_EQ(reads, transport->Calls(UpdateOp::Send));
    EXPECT_EQ(1, rondel->reconnects.load());
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
    const std::string text = logger.Text();
    EXPECT_NE(std::string::npos, text.find("gets no more updates until it is deleted or defined again"));
    EXPECT_TRUE(l->HasStatus(CYCVARLIST_STATUS_VALID)) << "the list stays the caller's";
}

TEST_F(CycTasks, CountsTheTransportGetWrongAreNotFollowed)
{
    // Fewer records than symbols: the pass takes nothing it cannot bound,
    // reports nothing, and the next good read goes on from the copies it has.
    RondelTestLogger& logger = MakeLogged("cyc_counts", RONDEL_LOG_ERROR);
    Define(10, &rec);
    ASSERT_TRUE(rec.WaitReports(1));
    EXPECT_EQ(V({0, 1, 2}), rec.Reports()[0]) << "the first read, in full";
    transport->SetShortBy(1);
    transport->SetValue(0, 2, 1, {4});
    WaitReads(3);
    EXPECT_EQ(1u, rec.Reports().size());
    EXPECT_NE(std::string::npos, logger.Text().find("2 values read for 3 symbols, not taken"));
    transport->SetShortBy(0);
    ASSERT_TRUE(rec.WaitReports(2));
    EXPECT_EQ(V({2}), rec.Reports()[1]);
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
}

TEST_F(CycTasks, ReadNeverDoneEndsTheTaskWithoutAStateChange)
{
    RondelTestLogger& logger = MakeLogged("cyc_async", RONDEL_LOG_ERROR);
    transport->SetAsync(true); // never reports the read done, never sets the event
    Define(10, &rec);
    ASSERT_TRUE(WaitUntil([&] { return rondel->Parked() == 1; }));
    EXPECT_EQ(1, transport->Calls(UpdateOp::Send));
    EXPECT_EQ(0, ValueReads());
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
    EXPECT_EQ(0, rondel->reconnects.load());
    EXPECT_NE(std::string::npos, logger.Text().find("was not done within 20 ms"));
}

} // namespace
} // namespace rts::test
