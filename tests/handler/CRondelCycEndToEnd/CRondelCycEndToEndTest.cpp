// Cyclic lists end to end: a handler on the direct transport reads two lists
// from the simulated controller (run in process) at 200 ms; the first read
// reports every symbol, later ones what the controller changed. The
// controller stopped and started again on the same port: the list kept over
// the disconnect is inactive, then read again, the other one is gone. A
// download that removes a variable of the kept list: it cannot be defined
// again and its reactivate callback is told.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimController.h"
#include "handler/CRondel/CycVarList.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace {

using namespace rts::test;

std::string IniFor(uint16_t port)
{
    return "[Server]\nPLC0=Sim\nPLC1=Sim\n"
           "[PLC:Sim]\ninterfacetype=KESP3\nactive=1\ntimeout=1000\ntries=1\nwaittime=10\nreconnecttime=1\n"
           "parameters=3\nparameter0=IpAddress\nvalue0=127.0.0.1\nparameter1=Port\nvalue1=" +
           std::to_string(port) + "\nparameter2=DriverMask\nvalue2=2\n";
}

// The change reports and reactivation notices of the lists, with the value
// bytes of every reported symbol as the callback saw them.
class Reports : public CRondelCallback {
public:
    struct Report {
        CycVarList* list;
        std::vector<RTS_UI32> indices;
        std::vector<std::vector<RTS_UI8>> values; // 4 value bytes of each reported symbol
    };
    RTS_I32 Notify(CRondel* r, RondelCallbackEvent* e) override
    {
        CycVarList* l = reinterpret_cast<CycVarList*>(e->data);
        if (e->ulType == RONDEL_EVENT_LIST_REACTIVATION) {
            std::lock_guard<std::mutex> g(mu_);
            failed_.push_back(l);
            return 0;
        }
        if (e->ulType != RONDEL_EVENT_LIST_CHANGED)
            return 0;
        RTS_UI8** v = nullptr;
        RTS_UI32* x = nullptr;
        RTS_I32 n = 0;
        Report rep{l, {}, {}};
        // On the list's update task, with its lock held: no CycEnterVarAccess.
        if (r->CycGetChangedList(l, &v, &x, &n) == RESULT_OK)
            for (RTS_I32 k = 0; k < n; ++k) {
                rep.indices.push_back(x[k]);
                rep.values.emplace_back(v[k] + CYCVARLIST_VALUE_OFFSET, v[k] + CYCVARLIST_VALUE_OFFSET + 4);
            }
        std::lock_guard<std::mutex> g(mu_);
        reports_.push_back(std::move(rep));
        return 0;
    }
    std::vector<Report> Of(CycVarList* l)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.list == l)
                out.push_back(r);
        return out;
    }
    std::vector<CycVarList*> Failed()
    {
        std::lock_guard<std::mutex> g(mu_);
        return failed_;
    }

private:
    std::mutex mu_;
    std::vector<Report> reports_;
    std::vector<CycVarList*> failed_;
};

class CycRondel : public TestRondel {
public:
    bool Inactive(CycVarList* l)
    {
        auto p = CycAcquire(l);
        return p != nullptr && p->HasStatus(CYCVARLIST_STATUS_INACTIVE);
    }
};

class CRondelCycEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        RondelSetWaits(300, 300, 0);
        ASSERT_NE(0, sim.GetConfig().port);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        port = sim.Port();
        ASSERT_EQ(sim.GetConfig().port, port);
        const std::string ini = IniFor(port);
        ASSERT_EQ(RESULT_OK, rondel.SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()));
        ASSERT_EQ(RESULT_OK, rondel.Connect(20000, &state, 1));
        ASSERT_EQ(STATE_RUNNING, rondel.GetState());
    }
    void TearDown() override
    {
        rondel.Disconnect();
        sim.Stop();
        RondelSetWaits(0, 0, 0);
    }
    CycVarList* Define(std::vector<const char*> names, RTS_UI32 flags, CRondelCallback* reactivate)
    {
        RTS_I32 r = -99;
        CycVarList* l = rondel.CycDefineVarList(names.data(), (RTS_UI32)names.size(), 200, nullptr, &reports, nullptr,
                                                flags, &r, reactivate);
        EXPECT_EQ(RESULT_OK, r);
        return l;
    }
    bool WaitReports(CycVarList* l, size_t n) { return WaitUntil([&] { return reports.Of(l).size() >= n; }, 20000); }

    // A port the system gave and took back (the controller binds it with SO_REUSEADDR).
    static uint16_t FreePort()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        uint16_t p = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            p = ntohs(a.sin_port);
        if (fd >= 0)
            close(fd);
        return p;
    }

    static simctl::Config OwnPort()
    {
        simctl::Config c;
        c.port = FreePort();
        return c;
    }

    // A port of its own, kept over a stop and a start of the controller.
    simctl::SimController sim{OwnPort()};
    uint16_t port = 0;
    RecordingCallback state;
    Reports reports;
    CycRondel rondel;
};

TEST_F(CRondelCycEndToEnd, ListsReportChangesSurviveARestartAndReportAFailedReactivation)
{
    CycVarList* dropped = Define({"Application.PLC_PRG.diVar", "Application.PLC_PRG.iVar"}, 0, nullptr);
    CycVarList* kept = Define({"Application.PLC_PRG.rVar", "Application.PLC_PRG.diVar"},
                              VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT, &reports);
    ASSERT_NE(nullptr, dropped);
    ASSERT_NE(nullptr, kept);

    // The first read reports every symbol.
    ASSERT_TRUE(WaitReports(dropped, 1));
    ASSERT_TRUE(WaitReports(kept, 1));
    EXPECT_EQ(std::vector<RTS_UI32>({0, 1}), reports.Of(dropped)[0].indices);
    EXPECT_EQ(std::vector<RTS_UI32>({0, 1}), reports.Of(kept)[0].indices);

    // Then only what changed: diVar in both lists, at its own index in each.
    ASSERT_TRUE(sim.SetValue("Application.PLC_PRG.diVar", {0x11, 0x22, 0x33, 0x44}));
    ASSERT_TRUE(WaitReports(dropped, 2));
    ASSERT_TRUE(WaitReports(kept, 2));
    EXPECT_EQ(std::vector<RTS_UI32>({0}), reports.Of(dropped)[1].indices);
    EXPECT_EQ(std::vector<RTS_UI8>({0x11, 0x22, 0x33, 0x44}), reports.Of(dropped)[1].values[0]);
    EXPECT_EQ(std::vector<RTS_UI32>({1}), reports.Of(kept)[1].indices);
    ASSERT_TRUE(sim.SetValue("Application.PLC_PRG.rVar", {0, 0, 0x80, 0x3F}));
    ASSERT_TRUE(WaitReports(kept, 3));
    EXPECT_EQ(std::vector<RTS_UI32>({0}), reports.Of(kept)[2].indices);
    EXPECT_EQ(2u, reports.Of(dropped).size());

    // The controller goes away: the kept list is inactive, the other gone.
    sim.Stop();
    ASSERT_TRUE(WaitUntil([&] { return rondel.Inactive(kept); }, 20000));
    EXPECT_TRUE(rondel.CycIsVarListValid(kept));
    EXPECT_FALSE(rondel.CycIsVarListValid(dropped));
    EXPECT_EQ(1u, rondel.CycGetNumOfVarLists());

    // Back on the same port: defined again and reporting (every symbol first).
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return rondel.GetState() == STATE_RUNNING && !rondel.Inactive(kept); }, 20000))
        << "state " << rondel.GetState() << ", inactive " << rondel.Inactive(kept);
    ASSERT_TRUE(WaitReports(kept, 4));
    EXPECT_EQ(std::vector<RTS_UI32>({0, 1}), reports.Of(kept)[3].indices);
    ASSERT_TRUE(sim.SetValue("Application.PLC_PRG.diVar", {1, 2, 3, 4}));
    ASSERT_TRUE(WaitReports(kept, 5));
    EXPECT_EQ(std::vector<RTS_UI32>({1}), reports.Of(kept)[4].indices);
    EXPECT_TRUE(reports.Failed().empty());

    // A download without rVar: the kept list cannot come back and says so.
    ASSERT_TRUE(sim.DownloadWithout("Application.PLC_PRG.rVar"));
    ASSERT_TRUE(WaitUntil([&] { return !reports.Failed().empty(); }, 20000));
    EXPECT_EQ(kept, reports.Failed()[0]);
    EXPECT_TRUE(rondel.Inactive(kept));
    EXPECT_TRUE(rondel.CycIsVarListValid(kept));
    EXPECT_EQ(RESULT_OK, rondel.CycDeleteVarList(kept, 1));
    EXPECT_EQ(0u, rondel.CycGetNumOfVarLists());
}

} // namespace
