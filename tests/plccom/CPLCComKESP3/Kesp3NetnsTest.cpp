// The direct transport with the UDP block driver loaded, each test in a
// private network namespace of its own: the default driver order (UDP takes
// router 0, the TCP road becomes the parallel route), the node name with one
// and with two answering nodes, and the network scan with two controllers.
#include <condition_variable>
#include <mutex>

#include "Kesp3Fixture.h"

namespace rts::test {
namespace {

TEST_F(Kesp3NetnsTest, DefaultDriverOrderCarriesTheWholeRoadOverTheParallelRoute)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {"--intVars=3"}, &error)) << error;
    auto t = ByIp("127.0.0.1", sim.Port(), -1);
    EXPECT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
    EXPECT_NE(CMGetComponentByName("CmpBlkDrvUdp", nullptr), RTS_INVALID_HANDLE);
    ASSERT_EQ(t->Open(), 0);
    // Router 0's one word and the parallel word in front of the three TCP words.
    const std::string peer = t->Peer();
    EXPECT_EQ(peer.size(), 5u * 5 - 1) << peer;
    EXPECT_EQ(peer.substr(peer.size() - 14), TcpNodeText(sim.Port()));
    EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
    EXPECT_EQ(t->Login(), 0);
    EXPECT_EQ(t->LoadSymbols(), 0);
    ListRoundTrip(*t);
    EXPECT_EQ(t->Close(), 0);
}

// By name, with the first-answer flag off: a second node that answers the
// same name within the resolve time-out makes the connect result -526.
TEST_F(Kesp3NetnsTest, ByNodeNameOneAnsweringNodeConnectsAndTwoAreReported)
{
    for (bool second : {false, true}) {
        SCOPED_TRACE(second);
        simctl::Config cfg;
        cfg.udpPortIndex = 0;
        cfg.faults.nsSecondPeer = second;
        simctl::SimController sim(cfg);
        ASSERT_TRUE(sim.Start());
        Params d;
        d.WStr("DeviceName", u"SimNode").Num("ResolvePlcNameTimeout", 800);
        auto t = Make(d, 2000, 1);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->CheckConnectResult(), second ? PLCCOM_DUPLICATE_PLC_NAME : 0);
        if (!second) {
            EXPECT_EQ(t->CheckConnection(), 0);
            EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        }
        EXPECT_EQ(t->Close(), 0);
    }
}

struct ScanSeen {
    std::mutex m;
    std::condition_variable cv;
    struct Node {
        std::string address, node, serial;
        RTS_UI8 flags;
        RTS_UI16 answer1, answer2, blkDrv;
        RTS_I32 last;
    };
    std::vector<Node> nodes;
    std::vector<RTS_I32> ends;

    static void Record(void* pUser, const PlcScanRecord* r)
    {
        auto* self = static_cast<ScanSeen*>(pUser);
        std::lock_guard<std::mutex> g(self->m);
        if (r->lCode == 0)
            self->nodes.push_back({r->szAddress, Narrow(r->pwszNodeName), r->pszSerialNumber, r->byFlags,
                                   r->usAnswer1, r->usAnswer2, r->usBlkDrvType, r->lLastValue});
        else
            self->ends.push_back(r->lCode);
        self->cv.notify_all();
    }
};

TEST_F(Kesp3NetnsTest, ScanFindsBothControllersAndEndsWithOneEndRecord)
{
    simctl::Config a, b;
    a.udpPortIndex = 0;
    b.udpPortIndex = 1;
    b.identity.serial = "SIM-0002";
    b.identity.nsFlags = 0x02; // non-zero without bit 0: the record says 1
    simctl::SimController simA(a), simB(b);
    ASSERT_TRUE(simA.Start());
    ASSERT_TRUE(simB.Start());
    Params d;
    d.Num("DriverMask", KESP3_DRIVER_UDP);
    auto t = Make(d);
    ScanSeen seen;
    ASSERT_EQ(t->ScanNetwork(&seen, &ScanSeen::Record), 0);
    {
        std::unique_lock<std::mutex> g(seen.m);
        ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(10), [&] { return !seen.ends.empty(); }));
    }
    // The name service's slots all taken: the scan cannot start.
    int started = 0;
    while (NSResolveAll3(0, 0, [](RTS_RESULT, const NodeAddress*, const NodeInfo*, RTS_UI16, RTS_UI8, RTS_UINTPTR,
                                  RTS_UI32) {}) == ERR_OK && started < NS_MAX_PENDING)
        ++started;
    EXPECT_EQ(t->ScanNetwork(&seen, &ScanSeen::Record), PLCCOM_SCAN_BUSY);
    t.reset(); // nothing is reported after the transport is gone
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.ends, std::vector<RTS_I32>{PLCCOM_SCAN_END});
    ASSERT_EQ(seen.nodes.size(), 2u);
    EXPECT_NE(seen.nodes[0].address, seen.nodes[1].address);
    std::vector<std::string> serials;
    for (const auto& n : seen.nodes) {
        EXPECT_EQ(n.node, "SimNode");
        EXPECT_EQ(n.last, -1);
        EXPECT_EQ(n.blkDrv, BLKDRV_TYPE_TCP); // what the node says of itself
        EXPECT_EQ(n.answer1, BLKDRV_TYPE_UDP);
        EXPECT_EQ(n.answer2, 0x0400);
        EXPECT_EQ(n.flags, n.serial == "SIM-0002" ? 1 : 0) << n.serial;
        serials.push_back(n.serial);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SIM-0001", "SIM-0002"}));
}

} // namespace
} // namespace rts::test
