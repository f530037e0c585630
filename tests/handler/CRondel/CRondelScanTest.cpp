// The network scan through a fake scan transport: the records reach the
// caller's callback with the handler's codes, one scan at a time, and the
// transport is freed off its own scan thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "RondelTestConfig.h"
#include "RondelTestLogger.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "support/ScriptedTransport.h"

namespace {

using namespace std::chrono_literals;

// What a scan record begins with, as the transports lay it out.
struct FakeScanRecord {
    // The callback reads this field back through the same layout and finds the handler's code
    // there, not the transport's: a record sent with -7 arrives with -1.
    RTS_I32 code;
    RTS_UI32 bLast;
    char szNode[16];
};

// What the test sees of the scan transports the handler made.
struct ScanLab {
    // Guards what the reporting thread and the test thread both touch. It is not recursive, so no
    // one may hold it while calling into the handler, which can come back through the factory or a
    // transport's destructor.
    std::mutex mu;
    std::condition_variable cv;
    RTS_I32 status = PLCCOMSTATUS_OK;
    RTS_I32 scanResult = 0;
    RTS_I32 itSeen = -1;
    bool gatewaySeen = false;
    int made = 0;
    int deleted = 0;
    std::vector<std::thread::id> deletedOn;
    // The pair stays set after the scan ends and its transport is deleted, so a test can still
    // send a late record. A new scan overwrites it, and later reports then go to that scan.
    void* pUser = nullptr;
    PF_PLCCOM_SCAN_RESULT pfResult = nullptr;

    // Reports one record from a thread of its own, as the scan thread does.
    void Report(RTS_I32 code, bool bLast, std::thread::id* pThread = nullptr)
    {
        // Copied under the lock and called without it: the callback may start another scan, and
        // both the factory and ScanNetwork lock mu again.
        void* user;
        PF_PLCCOM_SCAN_RESULT fn;
        {
            std::lock_guard<std::mutex> g(mu);
            user = pUser;
            fn = pfResult;
        }
        // A failed ASSERT leaves only Report, not the test that called it.
        ASSERT_NE(fn, nullptr);
        std::thread t([=] {
            FakeScanRecord r{code, bLast ? 1u : 0u, "node"};
            // The record sits on this thread's stack, so it is valid only until the call returns.
            fn(user, reinterpret_cast<const PlcScanRecord*>(&r));
        });
        // Taken before the join, because a joined thread no longer has its id.
        if (pThread != nullptr)
            *pThread = t.get_id();
        // Waiting here makes a report synchronous: when Report returns the callback has finished,
        // and the tests can read its codes without a lock.
        t.join();
    }
};

// A transport whose scan does nothing by itself. It leaves the handler's function in the lab, and
// the test decides when records come. The lab must outlive it, since the destructor still writes
// there.
class FakeScanTransport : public rts::test::ScriptedTransport {
public:
    FakeScanTransport(const PlcConfig* pConfig, RTS_HANDLE hLogger, ScanLab& lab)
        : ScriptedTransport(pConfig, nullptr, hLogger), lab_(lab)
    {
        // Set during construction, so the handler can see it before it asks for a scan. With
        // scanResult 0 this status alone makes a start fail.
        m_iStatus = lab.status;
    }
    ~FakeScanTransport() override
    {
        std::lock_guard<std::mutex> g(lab_.mu);
        ++lab_.deleted;
        lab_.deletedOn.push_back(std::this_thread::get_id());
        lab_.cv.notify_all();
    }
    // The function is kept even when scanResult is a refusal; only the return value tells the
    // handler whether the scan started.
    RTS_I32 ScanNetwork(void* pUser, PF_PLCCOM_SCAN_RESULT pfResult) override
    {
        std::lock_guard<std::mutex> g(lab_.mu);
        lab_.pUser = pUser;
        lab_.pfResult = pfResult;
        return lab_.scanResult;
    }

private:
    ScanLab& lab_;
};

// Counts the records it hears and keeps their codes; may act on the last one.
class ScanCallback : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel* pRondel, RondelCallbackEvent* pEvent) override
    {
        EXPECT_EQ(pEvent->ulType, 4u);
        auto* r = reinterpret_cast<const FakeScanRecord*>(pEvent->data);
        {
            // The lock ends before onLast runs, so the hook may start a scan that reports to this
            // same callback.
            std::lock_guard<std::mutex> g(mu);
            codes.push_back(r->code);
            handlers.push_back(pRondel);
        }
        // An empty std::function throws when called, so the hook is tested first.
        if (r->bLast != 0 && onLast)
            onLast(pRondel);
        return 0;
    }
    std::mutex mu;
    std::vector<RTS_I32> codes;
    std::vector<CRondel*> handlers;
    std::function<void(CRondel*)> onLast;
};

class RondelScan : public ::testing::Test {
protected:
    RondelScan()
        : factory_([this](const RondelTransportRequest& r) -> CPLCComBase* {
              // Runs inside ScanNetwork, on whichever thread called it, which can be a reporting
              // thread. The request is noted before makeNone_ is looked at, and made counts only
              // transports really handed over.
              std::lock_guard<std::mutex> g(lab_.mu);
              lab_.itSeen = r.it;
              lab_.gatewaySeen = r.pConfig != nullptr && r.pConfig->gwc != nullptr;
              if (makeNone_)
                  return nullptr;
              ++lab_.made;
              return new FakeScanTransport(r.pConfig, r.hLogger, lab_);
          })
    {
    }
    ScanLab lab_;
    bool makeNone_ = false;
    // Declared last, so it is destroyed before lab_ and makeNone_, which its lambda uses.
    rts::RondelScopedTransportFactory factory_;
};

TEST_F(RondelScan, RecordsReachTheCallbackWithTheHandlersCodes)
{
    ScanCallback cb;
    {
        CRondel rondel;
        // Without a gateway the handler asks for IT_KESP3 and the request carries no gateway
        // connection.
        ASSERT_EQ(rondel.ScanNetwork(nullptr, &cb), 0);
        EXPECT_EQ(lab_.itSeen, IT_KESP3);
        EXPECT_FALSE(lab_.gatewaySeen);
        lab_.Report(0, false);
        lab_.Report(-7, false);
        std::thread::id scanThread;
        lab_.Report(-522, true, &scanThread);
        // Traced in order: 0 stays 0, -7 has no code of its own here and becomes -1, -522 becomes
        // 13.
        EXPECT_EQ(cb.codes, (std::vector<RTS_I32>{0, -1, 13}));
        EXPECT_EQ(cb.handlers.front(), &rondel);

        // A record after the last reaches nobody.
        lab_.Report(0, false);
        EXPECT_EQ(cb.codes.size(), 3u);
        // Taken after the last Report, which locks mu itself. Being declared after rondel, the
        // guard is released before the handler's destructor deletes the transport, which needs the
        // lock.
        std::lock_guard<std::mutex> g(lab_.mu);
        EXPECT_EQ(lab_.deleted, 0) << "freed on its own scan thread";
    }
    EXPECT_EQ(lab_.made, 1);
    EXPECT_EQ(lab_.deleted, 1);
    EXPECT_EQ(lab_.deletedOn.at(0), std::this_thread::get_id());
}

TEST_F(RondelScan, OneScanAtATimeAndTheNextAcceptedRightAfterTheLastRecord)
{
    CRondel rondel;
    ScanCallback cb;
    ScanCallback second;
    GatewayConnection gateway;
    GatewayConnInit(&gateway);
    ASSERT_EQ(rondel.ScanNetwork(&gateway, &cb), 0);
    EXPECT_EQ(lab_.itSeen, IT_GATEWAY3);
    EXPECT_TRUE(lab_.gatewaySeen);
    // 22 says a scan is already running. It is decided before a transport is made, so made stays
    // 1.
    EXPECT_EQ(rondel.ScanNetwork(nullptr, &second), 22);
    EXPECT_EQ(lab_.made, 1);

    RTS_I32 fromLast = -100;
    // Runs on the reporting thread while Report waits in its join, so fromLast can be read right
    // after Report returns.
    cb.onLast = [&](CRondel* r) { fromLast = r->ScanNetwork(nullptr, &second); };
    lab_.Report(-522, true);
    EXPECT_EQ(fromLast, 0);
    EXPECT_EQ(lab_.made, 2);
    {
        std::lock_guard<std::mutex> g(lab_.mu);
        EXPECT_EQ(lab_.deleted, 1) << "the finished scan's transport goes when the next one starts";
    }
    // The lab now holds the second scan's function, so this record goes to second. It also ends
    // that scan, which spares the destructor its wait.
    lab_.Report(0, true);
    EXPECT_EQ(second.codes, (std::vector<RTS_I32>{0}));
    GatewayConnFree(&gateway);
}

TEST_F(RondelScan, RefusalsAndTransportsThatCannotScan)
{
    CRondel rondel;
    ScanCallback cb;
    EXPECT_EQ(rondel.ScanNetwork(nullptr, nullptr), 9);
    // This state belongs to the runtime, not to the handler, and must be set back before the table
    // below, where a scan has to get past this check.
    RondelSetInitState(RONDEL_STATE_SAFEMODE);
    EXPECT_EQ(rondel.ScanNetwork(nullptr, &cb), 21) << "the runtime is not running";
    RondelSetInitState(RONDEL_STATE_RUNNING);
    EXPECT_EQ(lab_.made, 0);

    // The first three rows fail in ScanNetwork, the next two by the transport's status, the last
    // because no transport was made. A -203 gives the same 22 as a scan already running.
    const struct {
        RTS_I32 status;
        RTS_I32 scanResult;
        bool makeNone;
        RTS_I32 expected;
    } cases[] = {
        {PLCCOMSTATUS_OK, -203, false, 22},
        {PLCCOMSTATUS_OK, -2, false, 11},
        {PLCCOMSTATUS_OK, -1, false, -1},
        {PLCCOMSTATUS_NOT_SUPPORTED, 0, false, 11},
        {PLCCOMSTATUS_NO_DLL_FOUND, 0, false, -1},
        {PLCCOMSTATUS_OK, 0, true, -1},
    };
    int made = 0;
    for (const auto& c : cases) {
        lab_.status = c.status;
        lab_.scanResult = c.scanResult;
        makeNone_ = c.makeNone;
        EXPECT_EQ(rondel.ScanNetwork(nullptr, &cb), c.expected) << c.status << "/" << c.scanResult;
        // The row without a transport adds nothing, so the expected count ends at 5 after six
        // rows. Each failed transport must be gone before ScanNetwork returns.
        made += c.makeNone ? 0 : 1;
        EXPECT_EQ(lab_.deleted, made) << "a scan that did not start leaves no transport";
    }
    // None of them left a scan running.
    lab_.status = PLCCOMSTATUS_OK;
    // A scan left over from a row above would turn the next start into 22.
    lab_.scanResult = 0;
    makeNone_ = false;
    EXPECT_EQ(rondel.ScanNetwork(nullptr, &cb), 0);
    lab_.Report(0, true);
}

TEST_F(RondelScan, DestructorWaitForAScanThatNeverEndsIsBounded)
{
    // The setting is not tied to one handler, so it is put back to 0 once this handler is gone.
    RondelSetScanEndWait(100);
    ScanCallback cb;
    auto start = std::chrono::steady_clock::now();
    {
        CRondel rondel;
        ASSERT_EQ(rondel.ScanNetwork(nullptr, &cb), 0);
        // Not a last record, so the scan is still open when the destructor runs.
        lab_.Report(0, false);
    }
    auto took = std::chrono::steady_clock::now() - start;
    RondelSetScanEndWait(0);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(lab_.deleted, 1);
    // The scan thread reporting after the handler is gone finds nobody.
    lab_.Report(0, false);
    // The lab still holds the function and user pointer that the destroyed handler gave out. The
    // count stays at 1, the record sent while the handler lived.
    lab_.Report(0, true);
    EXPECT_EQ(cb.codes.size(), 1u);
}

TEST_F(RondelScan, DestructorWaitsForTheLastRecordOfARunningScan)
{
    ScanCallback cb;
    // Declared outside the block because it must outlive the handler, whose destructor waits for
    // the record this thread sends.
    std::thread reporter;
    CRondel keepRuntime; // the test logger lives in the runtime
    rts::test::RondelTestLogger logger("rl_scan_wait");
    {
        CRondel rondel;
        // File logging with every filter bit set lets the destructor's wait message reach the
        // logger, where the reporter looks for it.
        ASSERT_EQ(rts::test::ConfigureRondel(rondel,
                                             [](PlcConfig& c) {
                                                 c.bLogToFile = 1;
                                                 c.ulLogFilter = 0xFFFFFFFFu;
                                             }),
                  0);
        ASSERT_EQ(rondel.SetLoggerHandle(logger.Handle()), 0);
        ASSERT_EQ(rondel.ScanNetwork(nullptr, &cb), 0);
        // The last record arrives once the destructor waits for it.
        reporter = std::thread([&] {
            // The time limit keeps the test from hanging if the message never comes. The record is
            // then sent anyway, and the check after the join fails instead.
            auto until = std::chrono::steady_clock::now() + 10s;
            while (logger.Text().find("wait for finishing last scan...") == std::string::npos &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            lab_.Report(-522, true);
        });
    }
    reporter.join();
    EXPECT_NE(logger.Text().find("wait for finishing last scan..."), std::string::npos);
    // The wait must end through the last record and not by giving up; the 13 below is that
    // record's -522.
    EXPECT_EQ(logger.Text().find("abandoned"), std::string::npos);
    EXPECT_EQ(cb.codes, (std::vector<RTS_I32>{13}));
    EXPECT_EQ(lab_.deleted, 1);
}

} // namespace
