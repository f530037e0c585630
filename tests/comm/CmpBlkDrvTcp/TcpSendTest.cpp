// The send callback's results, the frames on the wire, settings that limit
// targets, and the inactivity and connect time-outs on a fake clock.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include "TcpDriverFixture.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/RouterRegistrations.h"

namespace rts::test {
namespace {

using ::testing::ElementsAre;

// Runs the address table before any connection exists, so the zero connection count after it shows
// that even the rows answered with ERR_OK opened nothing.
TEST_F(TcpDriverTest, SendResultsTable)
{
    StartDriver();
    RawTcpPeer peer;
    const Bytes block = PacketFromPeer({1, 2, 3});
    struct Case {
        const char* name;
        RTS_UINTPTR instance;
        Bytes to;
        RTS_RESULT want;
    } cases[] = {
        {"address of 4 bytes", BLKDRVTCP_INSTANCE, {127, 0, 0, 1}, ERR_PARAMETER},
        {"wrong instance value", 0x12345679, peer.Address(), ERR_PARAMETER},
        {"broadcast address", BLKDRVTCP_INSTANCE, Bytes(6, 0xFF), ERR_OK},
        {"empty address", BLKDRVTCP_INSTANCE, {}, ERR_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SendTo(c.to, block, c.instance), c.want) << c.name;
    EXPECT_EQ(tcp::ConnectionCount(), 0u) << "nothing was sent";
    EXPECT_FALSE(peer.Pending(50));

    // Two quick blocks for a new peer: the first opens, the second is busy.
    EXPECT_EQ(SendTo(peer.Address(), block), ERR_OK);
    // No cycle has run since the first send, so its frame still waits for the connect to complete
    // and a second one has no place to go.
    EXPECT_EQ(SendTo(peer.Address(), block), ERR_OVERFLOW);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(CycleUntil([] { return Logged("Connected to address") > 0; }));
    EXPECT_EQ(peer.Read(8 + block.size()), Frame(block));
    // The peer has read the first frame in full, so the same call that gave ERR_OVERFLOW while
    // connecting is now accepted.
    EXPECT_EQ(SendTo(peer.Address(), block), ERR_OK) << "connected, buffer free";
    EXPECT_EQ(peer.Read(8 + block.size()), Frame(block));
}

// A frame the driver accepted is its own to finish: a send that would block
// gives 0, the rest goes out on the task, and nothing is sent twice.
TEST_F(TcpDriverTest, EveryAcceptedFrameReachesThePeerExactlyOnce)
{
    StartDriver();
    RawTcpPeer peer(4096);
    Connect(peer, PacketFromPeer({0}));

    Bytes data(400, 0);
    int accepted = 0, busy = 0;
    // The peer reads nothing and no cycle runs in this loop, so accepted frames pile up until
    // sends are refused. The loop ends at the third refusal; the bound of 50000 also keeps the
    // 16-bit frame number below from wrapping.
    for (int i = 0; i < 50000 && busy < 3; ++i) {
        // The number of the frame goes into its first two data bytes, low byte first: frame 300
        // (0x012C) carries 0x2C, 0x01. A refused send leaves the count alone, so the next try
        // reuses the number and the accepted frames are numbered without gaps.
        data[0] = (RTS_UI8)accepted;
        data[1] = (RTS_UI8)(accepted >> 8);
        RTS_RESULT res = SendTo(peer.Address(), PacketFromPeer(data));
        ASSERT_TRUE(res == ERR_OK || res == ERR_OVERFLOW) << res;
        if (res == ERR_OK)
            ++accepted;
        else
            ++busy;
    }
    ASSERT_GT(busy, 0) << "the socket buffer never filled";

    const size_t frameLen = 8 + PacketFromPeer(data).size();
    int seen = 0;
    while (seen < accepted) {
        // The unsent rest of an accepted frame goes out only in a cycle. Each pass therefore runs
        // one before it reads; without it the read could time out on half a frame.
        tcp::CycleStep(0);
        Bytes f = peer.Read(frameLen, 2000);
        ASSERT_EQ(f.size(), frameLen) << "frame " << seen << " of " << accepted;
        Bytes block(f.begin() + 8, f.end());
        // The 400 data bytes are the end of the block; the router header stands before them.
        Bytes got(block.end() - 400, block.end());
        ASSERT_EQ(got[0] | got[1] << 8, seen & 0xFFFF) << "frames out of order or repeated";
        ++seen;
    }
    // All accepted frames have been read by now, so a single further byte would belong to a
    // repeated one.
    EXPECT_TRUE(peer.Read(1, 200).empty()) << "a frame went out twice";
}

TEST_F(TcpDriverTest, PeerAddressSettingRefusesOtherTargetsBeforeConnecting)
{
    SetTcp("PeerAddress", "127.0.0.2");
    StartDriver();
    RawTcpPeer peer;
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_FAILED);
    EXPECT_GT(Logged("Connect to banned address <ipaddress>127.0.0.1</ipaddress> port <port>" +
                       std::to_string(peer.Port()) + "</port> suppressed"),
              0);
    EXPECT_FALSE(peer.Pending(50));
    EXPECT_EQ(tcp::ConnectionCount(), 0u);
}

TEST_F(TcpDriverTest, LocalAccessOnlyMakesTheOwnAddressLoopback)
{
    SetTcp("LocalAccessOnly", 1);
    StartDriver();
    EXPECT_GT(Logged("Local network address: <ipaddress>127.0.0.1</ipaddress>"), 0);
    EXPECT_GT(Logged("Server is disabled"), 0);
    RTS_UI8 type = 0;
    // The interface is registered with the router although the server is disabled: the client side
    // alone is enough for it.
    ASSERT_EQ(RouterGetBlkDrvType(tcp::InterfaceHandle(), &type), ERR_OK);
    EXPECT_EQ(type, BLKDRV_TYPE_TCP);
}

TEST_F(TcpDriverTest, TheRouterHoldsTheSendBehindItsBarrier)
{
    StartDriver();
    // ElementsAre wants exactly one entry, so a second registration fails the test just as a
    // missing one does.
    EXPECT_THAT(RegisteredSendEntries(), ElementsAre(RTS_NOTHROW_FN(tcp::BlkDrvSend)));
}

TEST_F(TcpDriverTest, ClientSwitchedOffRegistersNoInterface)
{
    SetTcp("EnableClient", 0);
    StartDriver();
    EXPECT_EQ(tcp::InterfaceHandle(), RTS_INVALID_HANDLE);
    EXPECT_GT(Logged("Client is disabled"), 0);
    RawTcpPeer peer;
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_FAILED);
}

TEST_F(TcpDriverTest, InvalidAddressSettingsAreLoggedAndIgnored)
{
    SetTcp("ipaddress", "300.1.1.1");
    SetTcp("PeerAddress", "nonsense");
    SetTcp("LocalAddress", "127.0.0.1");
    StartDriver();
    EXPECT_GT(Logged("Invalid ip address <ipaddress>300.1.1.1</ipaddress> configured"), 0);
    EXPECT_GT(Logged("Invalid peer ip address <ipaddress>nonsense</ipaddress> configured"), 0);
    EXPECT_GT(Logged("Local network address: <ipaddress>127.0.0.1</ipaddress>"), 0) << "the bind address";
    RawTcpPeer peer;
    // The unreadable PeerAddress sets no filter; a valid one that differs from the target would
    // give ERR_FAILED here.
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_OK) << "any peer allowed";
    EXPECT_TRUE(peer.Accept());
}

TEST_F(TcpDriverTest, IdleConnectionIsClosedAfterTheInactivityTimeout)
{
    SetTcp("InactivityTimeout", 1);
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({1}));
    // The setting counts in seconds: 1 gives 1000 ms. At exactly 1000 ms idle the connection
    // stays, and the one millisecond added further down makes it 1001 and closes it.
    Advance(1000);
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 1u) << "not yet: strictly longer than the time-out";
    // Traffic from the peer does not keep it open: nothing was sent since.
    peer.Write(Frame(PacketFromPeer({2})));
    ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
    Advance(1);
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 0u);
    EXPECT_GT(Logged("closed by timeout"), 0);
    EXPECT_TRUE(peer.ClosedByDriver());
}

// The cycle reads the clock before it takes the lock; a frame another thread
// sends in between is newer than that reading and must not count as idle.
TEST_F(TcpDriverTest, FrameSentAfterTheCycleReadTheClockKeepsTheConnection)
{
    SetTcp("InactivityTimeout", 1);
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({1}));
    const RTS_UI32 cycleTime = Now();
    Advance(1);
    ASSERT_EQ(SendTo(peer.Address(), PacketFromPeer({2})), ERR_OK);
    peer.Write(Frame(PacketFromPeer({3})));
    ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
    // With T as the cycle's reading, the last send is stamped T + 1. An unsigned 32-bit difference
    // T - (T + 1) would be 4294967295 ms, far above the 1000 ms limit, and would close a
    // connection that has just been used.
    m_clock->Set(cycleTime); // as the cycle saw it
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 1u);
    EXPECT_EQ(Logged("closed by timeout"), 0);
}

TEST_F(TcpDriverTest, ConnectThatNeverCompletesIsGivenUpAfterTheTimeout)
{
    SetTcp("InactivityTimeout", 2);
    StartDriver();
    RawTcpPeer peer;
    // No task cycle runs, so the record stays in its connecting state.
    ASSERT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_OK);
    // The test needs a connect that is still open after the send; had it completed at once, the
    // time-out below would not be the one for connecting.
    ASSERT_EQ(Logged("Connected to address"), 0) << "the connect completed at once here";
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({2})), ERR_OVERFLOW);
    Advance(2001);
    // The listener's system may have finished the handshake by now, but the driver has not taken
    // note of it. The first cycle after 2001 ms, past the 2000 ms limit, must still give the
    // record up.
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 0u);
    EXPECT_GT(Logged("closed by timeout"), 0);
    // ERR_OK instead of the earlier ERR_OVERFLOW shows that the old record no longer stands for
    // this address.
    EXPECT_EQ(SendTo(peer.Address(), PacketFromPeer({3})), ERR_OK) << "a new connect";
}

TEST_F(TcpDriverTest, RefusedConnectIsLoggedAndClosed)
{
    StartDriver();
    Bytes dead;
    {
        // The listener lives only in this block: its port was really assigned, and nobody listens
        // on it once the block ends.
        RawTcpPeer gone;
        dead = gone.Address();
    } // the port is closed now
    RTS_RESULT res = SendTo(dead, PacketFromPeer({1}));
    // The system may report the refusal within the connect call or only later. In the first case
    // the send fails and there is no connection left to wait for; in the second a cycle finds the
    // failure and logs a different line.
    if (res == ERR_FAILED) {
        EXPECT_GT(Logged("Connect call to address"), 0);
        return;
    }
    ASSERT_EQ(res, ERR_OK);
    ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
    EXPECT_GT(Logged("Connect to address <ipaddress>127.0.0.1</ipaddress>"), 0);
}

} // namespace
} // namespace rts::test
