// Parallel routing with the default settings and the default driver order:
// a UDP-like interface takes router 0, a TCP-like one router 1, and every
// packet to a TCP peer passes between the two instances.
#include "RouterFixture.h"

namespace rts::test {
namespace {

const Bytes kUdpOwn{0x01, 0x05};                          // 10 address bits
const Bytes kTcpOwn{0x00, 0x00, 0x7F, 0x00, 0x00, 0x01};  // 48 address bits
const Bytes kTcpPeer{0x04, 0xD2, 0x7F, 0x00, 0x00, 0x02}; // port 1234 at 127.0.0.2

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The order of the Driver calls in StartWith decides the roles: the first network registered
// becomes the main network of router 0, the next one that of router 1.
class RouterParallel : public RouterTest {
  protected:
    void StartWith(int parallelRouting)
    {
        // The setting must be in place before Start. 0 switches parallel routing off, 1 copies
        // every broadcast to the other instance, and 2 copies only the broadcasts this router
        // sends itself.
        Set("EnableParallelRouting", parallelRouting);
        Start();
        m_udp = &Driver("BlkDrvUdp", BLKDRV_TYPE_UDP, 10, kUdpOwn);
        m_tcp = &Driver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn);
    }
    Bytes PeerNode()
    {
        BlkDrvAddress peer = MakeBlkAddr(kTcpPeer);
        NodeAddress node{};
        // This is an EXPECT because gtest's ASSERT macros return without a value and so need a
        // void function. After a failure the caller goes on with whatever node holds.
        EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &peer, &node), ERR_OK);
        return NodeBytes(node);
    }
    FakeBlockDriver* m_udp = nullptr;
    FakeBlockDriver* m_tcp = nullptr;
};

TEST_F(RouterParallel, RoundTripToATcpPeerThroughTheSecondInstance)
{
    StartWith(2);
    // Router 0's address, a word for nibble 1 (the TCP address fills its first
    // word), then the peer's address on instance 1's network.
    const Bytes node = PeerNode();
    ASSERT_EQ(node, Cat({kUdpOwn, {0x10, 0x00}, kTcpPeer}));

    // Router 0 meets its own address at the front, then nibble 1, and hands the packet to instance
    // 1, which needs only the remaining six bytes to reach the peer.
    ASSERT_EQ(Send(Router(), node, 0x40, {0xAB}), ERR_OK);
    EXPECT_TRUE(m_udp->sent.empty());
    ASSERT_EQ(m_tcp->sent.size(), 1u);
    EXPECT_EQ(m_tcp->sent[0].to, kTcpPeer);
    // Receiver: the peer alone. Sender: instance 1's address, then the old
    // sender (router 0) with nibble 0 in the high half of its first byte.
    const Bytes wire = MakePacket(0x73, 0x40, 0x40, kTcpPeer, Cat({kTcpOwn, kUdpOwn}), {0xAB});
    EXPECT_EQ(m_tcp->sent[0].packet, wire) << Hex(m_tcp->sent[0].packet);

    // The peer answers to the sender it saw.
    m_tcp->Inject(MakePacket(0x7B, 0x40, 0x40, Cat({kTcpOwn, kUdpOwn}), kTcpPeer, {0xCD}), kTcpPeer);
    ASSERT_EQ(g_delivered.size(), 1u);
    // On the way in the receiver shrinks from kTcpOwn plus kUdpOwn to 01 05, since instance 1's
    // part and nibble 0 only lead to router 0. The sender grows instead, from 6 bytes to 2 + 2 + 6
    // = 10, so a service can answer to it as it stands.
    EXPECT_EQ(g_delivered[0].receiver, kUdpOwn);
    EXPECT_EQ(g_delivered[0].sender, node) << "the reply comes from the very node address the request went to";
    EXPECT_EQ(g_delivered[0].hRouter, Router());
    EXPECT_EQ(g_delivered[0].hInterface, m_tcp->handle) << "the interface it came in on";
    EXPECT_EQ(g_delivered[0].data, Bytes{0xCD});
}

TEST_F(RouterParallel, OwnBroadcastIsCopiedToTheOtherInstanceWithItsSenderRewritten)
{
    StartWith(2);
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {0x01}), ERR_OK);
    ASSERT_EQ(m_udp->sent.size(), 1u);
    ASSERT_EQ(m_tcp->sent.size(), 1u);
    const Bytes& orig = m_udp->sent[0].packet;
    // The router picks the loop id itself, so the test reads it from bytes 6 and 7 of the packet
    // sent. The copy below must carry the same id, because it is still the same broadcast.
    Bytes loopId(orig.begin() + 6, orig.begin() + 8);
    EXPECT_EQ(orig, MakePacket(0x74, 0x40, 0x03, {}, kUdpOwn, {0x01}, loopId));
    EXPECT_EQ(m_tcp->sent[0].packet, MakePacket(0x74, 0x40, 0x03, {}, Cat({kTcpOwn, kUdpOwn}), {0x01}, loopId));
}

TEST_F(RouterParallel, ReceivedBroadcastIsCopiedOnlyWhenEveryBroadcastIs)
{
    // Each pass starts a router of its own. The second byte of the loop id is the mode, which
    // keeps the two broadcasts apart as well.
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        StartWith(mode);
        m_udp->Inject(MakePacket(0x7C, 0x40, 0x03, {}, {0x01, 0x09}, {}, {0x55, (RTS_UI8)mode}), {0x01, 0x09});
        EXPECT_EQ(m_tcp->sent.size(), mode == 1 ? 1u : 0u);
        if (mode == 1) {
            // One hop used on the way in.
            EXPECT_EQ(m_tcp->sent[0].packet,
                      MakePacket(0x74, 0x40, 0x03, {}, Cat({kTcpOwn, {0x01, 0x09}}), {}, {0x55, 0x01}))
                << Hex(m_tcp->sent[0].packet);
        }
        // StartWith registers new drivers for the next mode, so this pass drops its own and runs
        // the exit hook first. m_udp and m_tcp are set again there.
        m_drivers.clear();
        m_hook(CH_EXIT, 0, 0);
    }
}

TEST_F(RouterParallel, OwnInstanceIsNeverSelectedByNibbleZero)
{
    StartWith(2);
    // The word 00 07 behind the own address has nibble 0. That would name instance 0 itself, so
    // the send is refused instead of being handed round in a circle.
    EXPECT_EQ(Send(Router(), Cat({kUdpOwn, {0x00, 0x07}}), 0x40, {}), ERR_NO_ROUTE);
    EXPECT_TRUE(m_udp->sent.empty());
    EXPECT_TRUE(m_tcp->sent.empty());
}

TEST_F(RouterParallel, WithoutParallelRoutingOnlyRouterZeroIsAsked)
{
    StartWith(0);
    BlkDrvAddress peer = MakeBlkAddr(kTcpPeer);
    NodeAddress node{};
    // The TCP interface is registered here too, but with parallel routing off its instance is not
    // searched, and the calculation fails instead of giving an address nobody could route.
    EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &peer, &node), ERR_FAILED);
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {}), ERR_OK);
    EXPECT_TRUE(m_tcp->sent.empty()) << "no broadcast copy";
}

TEST_F(RouterParallel, TcpAsRouterZeroNeedsNoRewrite)
{
    // Nothing is set before Start, so this runs on the default settings. The two Driver calls come
    // in the reverse order of StartWith, which makes TCP router 0.
    Start();
    m_tcp = &Driver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn);
    m_udp = &Driver("BlkDrvUdp", BLKDRV_TYPE_UDP, 10, kUdpOwn);
    const Bytes node = PeerNode();
    EXPECT_EQ(node, kTcpPeer);
    ASSERT_EQ(Send(Router(), node, 0x40, {}), ERR_OK);
    ASSERT_EQ(m_tcp->sent.size(), 1u);
    // Byte 1 is 0x73 here as well as in the round trip through instance 1, so passing between the
    // instances costs no extra hop.
    EXPECT_EQ(m_tcp->sent[0].packet, MakePacket(0x73, 0x40, 0x40, kTcpPeer, kTcpOwn));
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

TEST_F(RouterParallel, RouterZeroWithAParentOfFewSpareBitsGivesTheNibbleAWordOfItsOwn)
{
    // With an update interval set, router 0 takes its address from a parent on the main network,
    // so HostAddress differs from the plain kUdpOwn of the other tests.
    Set("0.MainNet.AddressUpdateInterval", 60);
    StartWith(2);
    // The parent (one word) gives router 0 an address and only 2 spare bits.
    Bytes n(42, 0);
    n[0] = 1;
    n[1] = 1;
    n[2] = 4;
    n[3] = 1;
    n[5] = 0x01;
    n[34] = 0x30;
    n[38] = 4;
    n[39] = 2;
    m_udp->Inject(MakePacket(0x0B, 0x50, 0x02, {0x3F, 0xFF}, {}, n), {0x01, 0x01});
    // The second word joins nibble 3 with the 10 address bits of 01 05, giving 31 05. 4 + 10 bits
    // leave 2 of the 16 free, too few for another nibble.
    const Bytes own{0x00, 0x01, 0x31, 0x05};
    ASSERT_EQ(HostAddress(), own) << "the subnet nibble shares the first address byte";

    const Bytes node = PeerNode();
    ASSERT_EQ(node, Cat({own, {0x10, 0x00}, kTcpPeer}));
    ASSERT_EQ(Send(Router(), node, 0x40, {}), ERR_OK);
    ASSERT_EQ(m_tcp->sent.size(), 1u);
    // Nibble 0 needs 4 bits and finds only 2, so it gets the word 00 00 between the two addresses.
    // With plain kUdpOwn it fitted into the high half of the first byte.
    const Bytes sender = Cat({kTcpOwn, {0x00, 0x00}, own});
    EXPECT_EQ(m_tcp->sent[0].packet, MakePacket(0x73, 0x40, 0x40, kTcpPeer, sender)) << Hex(m_tcp->sent[0].packet);

    m_tcp->Inject(MakePacket(0x7B, 0x40, 0x40, sender, kTcpPeer, {0x01}), kTcpPeer);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].receiver, own);
    EXPECT_EQ(g_delivered[0].sender, node);
}

TEST_F(RouterTest, TaskStartLogsMissingMainNetworksAndAddresses)
{
    // Instance 0 is reserved for a network of this name, which never registers. The driver "late"
    // therefore becomes the main network of instance 1.
    Set("0.MainNet", "missing");
    Start();
    Driver("late", BLKDRV_TYPE_SERIAL, 8, {0x05});
    EXPECT_FALSE(LogContains("Setting router <instance>1</instance> address to <address>(0005)</address>"));
    // Addresses set before this hook are logged only when it runs, which is why the line for
    // instance 1 is absent above and present below. Instance 0 without a network is reported with
    // the address 0000.
    m_hook(CH_INIT_TASKS, 0, 0);
    EXPECT_TRUE(LogContains("Network interface for mainnet=<mainnet>missing</mainnet> not found"));
    EXPECT_TRUE(LogContains("Setting router <instance>0</instance> address to <address>(0000)</address>"));
    EXPECT_TRUE(LogContains("Setting router <instance>1</instance> address to <address>(0005)</address>"));
    Driver("later", BLKDRV_TYPE_SERIAL, 8, {0x06});
    EXPECT_TRUE(LogContains("Setting router <instance>2</instance> address to <address>(0006)</address>"))
        << "from now on every main network registered";
}

} // namespace
} // namespace rts::test
