// The default direct road against the simulated controller, whose router code
// shares nothing with this one: UDP-like router 0, the controller behind a
// TCP-like interface on router 1, so the request and the reply both pass the
// rewrite between parallel instances.
#include "RouterFixture.h"
#include "SimController.h"
#include "tools/SimController/SimTestClient.h"

namespace rts::test {
namespace {

// A block driver that carries each packet in a TCP frame to the controller.
class TcpBridge {
  public:
    explicit TcpBridge(simtest::TestClient& link) : m_link(link)
    {
        desc.pfBlkDrvSend = &TcpBridge::Send;
        desc.hBlkDrv = (RTS_UINTPTR)this;
        desc.ulMaxBlockSize = ROUTER_MAX_PACKET;
        desc.ulAddressSize = 48;
        desc.addrOwn = MakeBlkAddr(simtest::kClientAddr);
        std::strcpy(desc.szName, "BlkDrvTcp");
        desc.usType = BLKDRV_TYPE_TCP;
    }
    static RTS_RESULT Send(RTS_UINTPTR h, BlkDrvAddress to, DataUnit data)
    {
        auto* self = reinterpret_cast<TcpBridge*>(h);
        self->to.push_back(BytesOf(to));
        self->m_link.SendPacket(Bytes(data.pData, data.pData + data.ulCount));
        return ERR_OK;
    }
    NetworkInterfaceDesc desc{};
    RTS_HANDLE handle = RTS_INVALID_HANDLE;
    std::vector<Bytes> to;

  private:
    simtest::TestClient& m_link;
};

TEST_F(RouterTest, NameServiceIdentifyOverTheParallelRoadReachesTheSimulatedControllerAndComesBack)
{
    simctl::SimController sim;
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    simtest::TestClient link;
    ASSERT_TRUE(link.Connect(sim.Port()));

    Start();
    Driver("BlkDrvUdp", BLKDRV_TYPE_UDP, 10, {0x01, 0x05});
    TcpBridge tcp(link);
    ASSERT_EQ(RouterRegisterNetworkInterface2(&tcp.desc, &tcp.handle), ERR_OK);
    ASSERT_EQ(tcp.handle, (RTS_HANDLE)(RTS_UINTPTR)0x1FFFF) << "TCP on router 1";

    const Bytes simAddr = sim.Address();
    BlkDrvAddress peer = MakeBlkAddr(simAddr);
    NodeAddress node{};
    ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &peer, &node), ERR_OK);
    const Bytes nodeBytes = NodeBytes(node);

    // Identify: request type 0xC202, version 0x0400, request id, little-endian.
    const Bytes identify{0x02, 0xC2, 0x00, 0x04, 0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(Send(Router(), nodeBytes, ROUTER_SERVICE_NAME_REQUEST, identify), ERR_OK);
    ASSERT_EQ(tcp.to.size(), 1u);
    EXPECT_EQ(tcp.to[0], simAddr);

    std::optional<Bytes> reply = link.RecvPacket(5000);
    ASSERT_TRUE(reply.has_value()) << "the controller answered nothing";
    Bytes packet = *reply;
    ASSERT_EQ(RouterHandleData(tcp.handle, peer, DataUnit{packet.data(), (RTS_UI32)packet.size()}, 0), ERR_OK);

    ASSERT_EQ(g_delivered.size(), 1u);
    const Delivered& d = g_delivered[0];
    EXPECT_EQ(d.service, ROUTER_SERVICE_NAME_REPLY);
    EXPECT_EQ(d.sender, nodeBytes) << "the reply's sender is the node address the request went to";
    EXPECT_EQ(d.receiver, (Bytes{0x01, 0x05}));
    EXPECT_EQ(d.hInterface, tcp.handle);
    ASSERT_GE(d.data.size(), 8u);
    EXPECT_EQ(d.data[0], 0x80);
    EXPECT_EQ(d.data[1], 0xC2);
    EXPECT_EQ(Bytes(d.data.begin() + 4, d.data.begin() + 8), (Bytes{0x78, 0x56, 0x34, 0x12}));

    RouterUnregisterNetworkInterface(tcp.handle);
    sim.Stop();
}

} // namespace
} // namespace rts::test
