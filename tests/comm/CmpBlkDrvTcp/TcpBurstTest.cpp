// Frames sent back while the driver hands received frames up are collected
// and written together when the delivery ends; a frame sent anywhere else
// goes out at once, and a peer that stops reading only makes sends busy.
#include <poll.h>

#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

class TcpBurstTest : public TcpDriverTest {
  protected:
    void SetUp() override
    {
        TcpDriverTest::SetUp();
        StartDriver();
    }

    // A reply packet whose data carries its sequence number up front.
    static Bytes Numbered(int i, size_t size)
    {
        Bytes data(size, 0x5A);
        data[0] = (RTS_UI8)i;
        data[1] = (RTS_UI8)(i >> 8);
        return PacketFromPeer(data);
    }

    // Reads `count` numbered frames of `size` data bytes and checks that
    // they come in order, each once.
    static void ExpectFrames(RawTcpPeer& peer, int first, int count, size_t size)
    {
        for (int i = first; i < first + count; ++i) {
            const Bytes want = Frame(Numbered(i, size));
            ASSERT_EQ(peer.Read(want.size(), 2000), want) << "frame " << i;
        }
    }

    RawTcpPeer m_peer{4096};
};

// Replies sent from the handler stay off the wire until the delivery ends,
// then all of them are there, in order; the same holds for several frames
// handed up by one readiness.
TEST_F(TcpBurstTest, RepliesDuringADeliveryLeaveTogetherWhenItEnds)
{
    Connect(m_peer, PacketFromPeer({0}));
    int sent = 0;
    bool quietDuringDelivery = true;
    g_inHandler = [&] {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(SendTo(m_peer.Address(), Numbered(sent++, 100)), ERR_OK);
        // The peer sees nothing while the driver is still delivering.
        pollfd p{m_peer.Fd(), POLLIN, 0};
        quietDuringDelivery = quietDuringDelivery && poll(&p, 1, 0) == 0;
    };
    Bytes two = Frame(PacketFromPeer({1}));
    Bytes second = Frame(PacketFromPeer({2}));
    two.insert(two.end(), second.begin(), second.end());
    m_peer.Write(two);
    ASSERT_TRUE(CycleUntil([] { return g_delivered.size() == 2; }));
    g_inHandler = nullptr;
    EXPECT_TRUE(quietDuringDelivery);
    ExpectFrames(m_peer, 0, 6, 100);
}

// Outside a delivery nothing waits: a lone frame is on the wire when the
// send returns, without a task cycle.
TEST_F(TcpBurstTest, LoneFrameLeavesAtOnce)
{
    Connect(m_peer, PacketFromPeer({0}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SendTo(m_peer.Address(), Numbered(i, 40)), ERR_OK);
        ExpectFrames(m_peer, i, 1, 40);
    }
}

// More replies than the send area holds: it is written whenever it fills, so
// the peer sees bytes during the delivery, and every frame arrives once.
TEST_F(TcpBurstTest, FullAreaIsWrittenDuringTheDelivery)
{
    RawTcpPeer peer; // default buffers: the peer takes all of it
    Connect(peer, PacketFromPeer({0}));
    constexpr int kFrames = 40;
    bool seenDuring = false;
    g_inHandler = [&] {
        for (int i = 0; i < kFrames; ++i)
            ASSERT_EQ(SendTo(peer.Address(), Numbered(i, 480)), ERR_OK) << i;
        pollfd p{peer.Fd(), POLLIN, 0};
        seenDuring = poll(&p, 1, 0) == 1;
    };
    peer.Write(Frame(PacketFromPeer({1})));
    ASSERT_TRUE(CycleUntil([] { return g_delivered.size() == 1; }));
    g_inHandler = nullptr;
    EXPECT_TRUE(seenDuring);
    ExpectFrames(peer, 0, kFrames, 480);
}

// A peer that stops reading: the replies of a delivery fill the socket and
// the area, then the send is busy (nothing piles up without bound); what
// was accepted goes out on later cycles once the peer reads again.
TEST_F(TcpBurstTest, PeerThatStopsReadingMakesSendsBusyAndLosesNothing)
{
    Connect(m_peer, PacketFromPeer({0}));
    int accepted = 0, busy = 0;
    g_inHandler = [&] {
        for (int i = 0; i < 20000 && busy == 0; ++i) {
            RTS_RESULT res = SendTo(m_peer.Address(), Numbered(accepted, 480));
            ASSERT_TRUE(res == ERR_OK || res == ERR_OVERFLOW) << res;
            (res == ERR_OK ? accepted : busy)++;
        }
    };
    m_peer.Write(Frame(PacketFromPeer({1})));
    ASSERT_TRUE(CycleUntil([] { return g_delivered.size() == 1; }));
    g_inHandler = nullptr;
    ASSERT_EQ(busy, 1) << "the send never became busy";
    EXPECT_EQ(tcp::ConnectionCount(), 1u);

    const size_t frameLen = Frame(Numbered(0, 480)).size();
    for (int i = 0; i < accepted; ++i) {
        tcp::CycleStep(0);
        const Bytes f = m_peer.Read(frameLen, 2000);
        ASSERT_EQ(f, Frame(Numbered(i, 480))) << "frame " << i << " of " << accepted;
    }
    tcp::CycleStep(0);
    EXPECT_TRUE(m_peer.Read(1, 50).empty()) << "a frame was sent twice";
    EXPECT_EQ(SendTo(m_peer.Address(), Numbered(7, 40)), ERR_OK) << "the connection is free again";
    ExpectFrames(m_peer, 7, 1, 40);
}

} // namespace
} // namespace rts::test
