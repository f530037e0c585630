// CEasyRondel end to end, each case in a private network namespace of its
// own (the direct transport loads every block driver): a device
// identification request built by hand goes through AsyncSendService to the
// simulated controller running in process, its callback arrives and the
// reply decodes; the connect operations by IP address, by node address and
// by name reach the controller, by address through the simulated gateway,
// and the simulation transport runs on a small symbol file.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SimBTag.h"
#include "SimController.h"
#include "handler/CEasyRondel/CEasyRondel.h"
#include "plccom/CPLCComGateway3/GwPeer.h"
#include "support/SymbolFileBuilder.h"
#include "tests/handler/CRondel/ConnectFixture.h"
#include "tests/handler/CRondel/RondelTestConfig.h"
#include "tests/handler/CRondel/RondelTestDir.h"
#include "tests/handler/CRondel/RondelTestLogger.h"

namespace rts::test {
namespace {

constexpr RTS_UI32 kForever = 0xFFFFFFFFu;

class ReplyArrived : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        std::lock_guard<std::mutex> g(mu_);
        events_.emplace_back(pEvent->ulType, (RTS_I32)(RTS_UI32)pEvent->data);
        cv_.notify_all();
        return 1;
    }
    bool Wait(int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !events_.empty(); });
    }
    std::vector<std::pair<RTS_UI32, RTS_I32>> Events()
    {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<RTS_UI32, RTS_I32>> events_;
};

// Group 1, service 1, the session in the header, no content: little-endian.
std::vector<RTS_UI8> DeviceIdentificationRequest(RTS_UI32 session)
{
    return {0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, (RTS_UI8)session, (RTS_UI8)(session >> 8),
            (RTS_UI8)(session >> 16), (RTS_UI8)(session >> 24), 0, 0, 0, 0, 0, 0, 0, 0};
}

// The device name of a device-identification reply (tag 2: a byte count,
// then UTF-16 little-endian), or why it could not be read.
std::string DeviceNameOf(const std::vector<RTS_UI8>& reply)
{
    simctl::Order o;
    simctl::ServiceHeader h;
    simctl::Bytes content;
    if (!simctl::ParseService(reply, o, h, content))
        return "(no service)";
    if (h.group != 0x81 || h.service != 1)
        return "(service " + std::to_string(h.group) + "/" + std::to_string(h.service) + ")";
    auto tag = simctl::FindTag(content.data(), content.size(), 2);
    if (!tag || tag->len < 4)
        return "(no tag 2)";
    const RTS_UI32 n = tag->data[0] | (tag->data[1] << 8) | (tag->data[2] << 16) | ((RTS_UI32)tag->data[3] << 24);
    if (n > tag->len - 4)
        return "(tag 2 too short)";
    std::string s;
    for (RTS_UI32 i = 0; i + 1 < n; i += 2)
        s += (char)(tag->data[4 + i] | (tag->data[5 + i] << 8));
    return s;
}

class CEasyRondelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before any task: the runtime's and the controller's threads live in it.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            GTEST_SKIP() << "needs a private network namespace (root)";
        RondelSetWaits(300, 300, 0);
    }
    void TearDown() override { RondelSetWaits(0, 0, 0); }
};

TEST_F(CEasyRondelEndToEnd, AsyncDeviceIdentificationByIpComesBackThroughTheCallback)
{
    simctl::SimController sim;
    ASSERT_TRUE(sim.Start());
    RecordingCallback state;
    ReplyArrived arrived;
    CEasyRondel easy;
    ASSERT_EQ(RESULT_OK, easy.ConnectKESP3ByIp("127.0.0.1", sim.Port(), 0, kForever, &state));
    ASSERT_EQ(STATE_RUNNING, easy.GetState());

    const std::vector<RTS_UI8> request = DeviceIdentificationRequest(easy.GetSessionId());
    RTS_I32 id = 0;
    ASSERT_EQ(RESULT_OK, easy.AsyncSendService(&id, request.data(), (RTS_UI32)request.size(), &arrived));
    ASSERT_TRUE(arrived.Wait());
    EXPECT_EQ((std::vector<std::pair<RTS_UI32, RTS_I32>>{{RONDEL_EVENT_ASYNC_REPLY, id}}), arrived.Events());

    std::vector<RTS_UI8> buffer(1 << 20);
    RTS_UI8* p = buffer.data();
    RTS_UI32 size = (RTS_UI32)buffer.size();
    RTS_I32 fetched = 0, service = -100;
    ASSERT_EQ(RESULT_OK, easy.AsyncGetServiceReply(&fetched, &p, &size, &service));
    EXPECT_EQ(id, fetched);
    EXPECT_EQ(RESULT_OK, service);
    ASSERT_GT(size, 20u);
    buffer.resize(size);
    EXPECT_EQ(simctl::Config{}.identity.deviceName, DeviceNameOf(buffer));

    // The same request on the synchronous road answers the same.
    RTS_UI8* reply = nullptr;
    RTS_UI32 replySize = 0;
    ASSERT_EQ(RESULT_OK, easy.SyncSendService(request.data(), (RTS_UI32)request.size(), &reply, &replySize));
    EXPECT_EQ(buffer, std::vector<RTS_UI8>(reply, reply + replySize));
    PlcMemFree(reply);
    EXPECT_EQ(RESULT_OK, easy.Disconnect());
}

TEST_F(CEasyRondelEndToEnd, ByNodeAddressAndByNameReachTheController)
{
    simctl::Config cfg;
    cfg.udpPortIndex = 0; // the name service answers on the UDP road
    simctl::SimController sim(cfg);
    ASSERT_TRUE(sim.Start());
    RecordingCallback state;
    CEasyRondel easy;
    RondelTestLogger log("easy_e2e");
    easy.SetLoggerHandle(log.Handle());
    // Logging on for the transport, so that it names the node address it reaches.
    ASSERT_EQ(RESULT_OK, ConfigureRondel(easy, [](PlcConfig& c) {
                  c.bLogToFile = 1;
                  c.ulLogFilter = RONDEL_LOG_INFO;
              }));

    ASSERT_EQ(RESULT_OK, easy.ConnectKESP3ByIp("127.0.0.1", sim.Port(), 0, kForever, &state));
    std::string address;
    for (const std::string& line : log.Lines()) {
        const size_t at = line.find("PlcAddress = ");
        if (at != std::string::npos)
            address = line.substr(at + 13);
    }
    ASSERT_FALSE(address.empty()) << log.Text();
    easy.Disconnect();

    ASSERT_EQ(RESULT_OK, easy.ConnectKESP3ByAddress(address.c_str(), 0, kForever, &state)) << address;
    EXPECT_EQ(STATE_RUNNING, easy.GetState());
    easy.Disconnect();

    ASSERT_EQ(RESULT_OK, easy.ConnectKESP3ByName(u"SimNode", 1, kForever, &state));
    EXPECT_EQ(STATE_RUNNING, easy.GetState());
    easy.Disconnect();
}

TEST_F(CEasyRondelEndToEnd, Gateway3ByAddressReachesTheControllerThroughTheGateway)
{
    ControllerBehindGateway controller;
    TcpGatewayPeer gw([&](SimGateway& g) {
        g.nodes = {TheNode()};
        g.serviceReply = [&](const Bytes& b) { return controller.Handle(b); };
    });
    RecordingCallback state;
    CEasyRondel easy;
    ASSERT_EQ(RESULT_OK, easy.ConnectGateway3ByAddress("127.0.0.1", gw.Port(), kNodeText, 1, kForever, &state));
    EXPECT_EQ(STATE_RUNNING, easy.GetState());
    EXPECT_GE(gw.Connections(), 1u);
    easy.Disconnect();
}

TEST_F(CEasyRondelEndToEnd, Simulation3RunsOnASmallSymbolFile)
{
    RondelTestDir dir;
    SymbolFileBuilder b;
    b.Type("T_INT", "INT", 2, 2);
    b.Var("Prg.a", "T_INT").Var("Prg.b", "T_INT");
    const std::string file = (dir.Dir() / "App.xml").string();
    ASSERT_TRUE(b.WriteTo(file));
    RecordingCallback state;
    CEasyRondel easy;
    ASSERT_EQ(RESULT_OK, easy.ConnectSimulation3(file.c_str(), 1, kForever, &state));
    EXPECT_EQ(STATE_RUNNING, easy.GetState());
    ASSERT_EQ(RESULT_OK, easy.EnterItemAccess());
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 count = 0;
    EXPECT_EQ(RESULT_OK, easy.GetAllItems(&items, &count));
    EXPECT_EQ(2u, count);
    easy.LeaveItemAccess();
    easy.Disconnect();
}

} // namespace
} // namespace rts::test
