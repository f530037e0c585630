// A handler scans a private network with two simulated controllers listening
// on the UDP road: two node records and one end record reach its callback,
// the end with the handler's code for a scan that ran its time.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "plccom/CPLCComKESP3/PlcScanRecord.h"
#include "runtime/CmpRondel/CmpRondelItf.h"
#include "support/SimControllerProcess.h"

namespace {

using namespace std::chrono_literals;

class ScanRecords : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        auto* r = reinterpret_cast<const PlcScanRecord*>(pEvent->data);
        std::lock_guard<std::mutex> g(mu);
        types.push_back(pEvent->ulType);
        if (r->bLast != 0 || r->lCode != 0)
            ends.push_back(r->lCode);
        else
            addresses.push_back(r->szAddress);
        cv.notify_all();
        return 0;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RTS_UI32> types;
    std::vector<RTS_I32> ends;
    std::vector<std::string> addresses;
};

// The whole test process in a private network namespace, and a settings
// file with a one-second scan in a scratch folder of its own.
class ScanInNetns : public ::testing::Test {
protected:
    explicit ScanInNetns(const char* pszDirPrefix) : dirPrefix_(pszDirPrefix) {}
    void SetUp() override
    {
        // Before any task or child: they all live in the namespace.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            GTEST_SKIP() << "needs a private network namespace (root)";
        dir_ = std::filesystem::temp_directory_path() / (dirPrefix_ + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ini_ = (dir_ / "Rondel.ini").string();
        std::ofstream(ini_) << "[CmpNameServiceClient]\nScanTimeSeconds=1\n";
        RondelSetSettingsFile(ini_.c_str());
    }
    void TearDown() override
    {
        RondelSetSettingsFile(nullptr);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    std::string dirPrefix_;
    std::filesystem::path dir_;
    std::string ini_;
};

class CRondelScanNetns : public ScanInNetns {
protected:
    CRondelScanNetns() : ScanInNetns("rondel_scan_") {}
    void SetUp() override
    {
        ScanInNetns::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The test holds the runtime too and ends it with the full exit, as a
        // host's library unload does, while every component is still there.
        ASSERT_EQ(InitComponents(), RONDEL_STATE_RUNNING);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            ExitComponents(1);
        ScanInNetns::TearDown();
    }
    bool started_ = false;
};

TEST_F(CRondelScanNetns, TwoControllersGiveTwoNodeRecordsAndOneEnd)
{
    rts::test::SimControllerProcess a, b;
    std::string error;
    ASSERT_TRUE(a.Start(SIMCONTROLLER_PROGRAM, {"--udpPortIndex=0"}, &error)) << error;
    ASSERT_TRUE(b.Start(SIMCONTROLLER_PROGRAM, {"--udpPortIndex=1"}, &error)) << error;
    ScanRecords seen;
    {
        CRondel rondel;
        ASSERT_EQ(rondel.ScanNetwork(nullptr, &seen), 0);
        std::unique_lock<std::mutex> g(seen.mu);
        ASSERT_TRUE(seen.cv.wait_for(g, 20s, [&] { return !seen.ends.empty(); }));
    }
    // The handler is gone: the scan's transport with it, and nothing more came.
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.ends, std::vector<RTS_I32>{13});
    ASSERT_EQ(seen.addresses.size(), 2u);
    EXPECT_NE(seen.addresses[0], seen.addresses[1]);
    EXPECT_EQ(std::set<RTS_UI32>(seen.types.begin(), seen.types.end()), std::set<RTS_UI32>{4});
}

// The handler alone owns the runtime: the first handler starts it, the last
// one ends it. The drivers the scan loaded after the start are unloaded at
// the process's exit, and their state must still be there for their exit
// hooks (this case ends in that exit).
class CRondelScanOwnRuntime : public ScanInNetns {
protected:
    CRondelScanOwnRuntime() : ScanInNetns("rondel_scan_own_") {}
};

TEST_F(CRondelScanOwnRuntime, AScanWithNoControllerEndsAndTheProcessExitsCleanly)
{
    ScanRecords seen;
    {
        CRondel rondel;
        ASSERT_EQ(rondel.ScanNetwork(nullptr, &seen), 0);
        std::unique_lock<std::mutex> g(seen.mu);
        ASSERT_TRUE(seen.cv.wait_for(g, 20s, [&] { return !seen.ends.empty(); }));
    }
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.ends, std::vector<RTS_I32>{13});
    EXPECT_TRUE(seen.addresses.empty());
}

} // namespace
