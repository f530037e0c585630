// The stream as a controller writes it: frames in pieces, frame lengths at
// and beyond the limits, a bad tag, a peer that closes, and the addresses the
// router gets whatever the peer wrote.
#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

TEST_F(TcpDriverTest, HeaderInPiecesAndBodyOverManyWritesAreAssembled)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));

    const Bytes data(200, 0x5C);
    Bytes frame = Frame(PacketFromPeer(data));
    peer.Write({frame[0]});
    tcp::CycleStep(20);
    peer.Write(Bytes(frame.begin() + 1, frame.begin() + 8));
    tcp::CycleStep(20);
    for (size_t i = 8; i < frame.size(); i += 17) {
        peer.Write(Bytes(frame.begin() + i, frame.begin() + std::min(frame.size(), i + 17)));
        tcp::CycleStep(5);
    }
    ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data, data);
    EXPECT_EQ(Logged("Connection closed by peer"), 0);
}

// The largest router packet: 3-word addresses, a 20-byte header, 492 data bytes.
Bytes LargestPacket() { return TcpDriverTest::PacketFromPeer(Bytes(492, 0x33)); }

struct LengthCase {
    const char* name;
    RTS_UI32 tag;
    RTS_UI32 length; // announced frame length
    Bytes block;     // bytes that follow the header
    const char* log; // the line that shows how the frame was taken
    bool closes;
};

class TcpFrameLengthTest : public TcpDriverTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(TcpFrameLengthTest, FrameLengthsAtAndBeyondTheLimits)
{
    const LengthCase& c = GetParam();
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));

    peer.Write(Frame(c.block, c.tag, c.length));
    if (c.log != nullptr) {
        ASSERT_TRUE(CycleUntil([&] { return Logged(c.log) > 0; })) << c.log;
    }
    if (c.closes) {
        ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
        EXPECT_TRUE(peer.ClosedByDriver());
    } else {
        ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
        EXPECT_EQ(g_delivered.back().data, Bytes(492, 0x33));
        EXPECT_EQ(tcp::ConnectionCount(), 1u);
    }
    EXPECT_EQ(Logged("Invalid receive message length"), c.log != nullptr && std::string(c.log).find("Invalid") == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TcpFrameLengthTest,
    ::testing::Values(
        LengthCase{"length8", BLKDRVTCP_TAG, 8, {}, "Invalid receive message length: <length>8</length>", true},
        LengthCase{"length521", BLKDRVTCP_TAG, 521, Bytes(513, 0x11),
                   "Invalid receive message length: <length>521</length>", true},
        // Framed correctly; one byte is no router block, so it is refused above the framing.
        LengthCase{"length9", BLKDRVTCP_TAG, 9, {0x11}, "Receive failed in CorrectAdresses()", true},
        LengthCase{"length520", BLKDRVTCP_TAG, 520, LargestPacket(), nullptr, false},
        LengthCase{"badTag", 0xE8170101, 16, Bytes(8, 0x11),
                   "Check of MagicTag failed, received tag: <tag>0xE8170101</tag>", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpDriverTest, PeerCloseIsLoggedAndTheRecordRemoved)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    peer.CloseConn();
    ASSERT_TRUE(CycleUntil([] { return Logged("Connection closed by peer") > 0; }));
    ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
    EXPECT_GT(Logged("port <port>" + std::to_string(peer.Port()) + "</port> closed"), 0);

    // The next block opens a new connection.
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_OK);
    EXPECT_TRUE(peer.Accept());
}

TEST_F(TcpDriverTest, RouterSeesTheConnectionsPeerWhateverSenderThePeerWrote)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    peer.Write(Frame(PacketFromPeer({7, 7}, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01})));
    ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
    EXPECT_EQ(g_delivered[0].sender, peer.Address());
    EXPECT_EQ(g_delivered[0].hInterface, tcp::InterfaceHandle());
}

TEST_F(TcpDriverTest, BlockWithTooShortAddressFieldsIsDroppedAndTheConnectionClosed)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    // Two-word receiver: there is no room for the 6-byte own address.
    peer.Write(Frame(MakePacket(0x7B, 0x40, ROUTER_SERVICE_NAME_REPLY, {1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {1})));
    ASSERT_TRUE(CycleUntil([] { return Logged("Receive failed in CorrectAdresses()") > 0; }));
    EXPECT_TRUE(g_delivered.empty());
    ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
}

} // namespace
} // namespace rts::test
