// What a delivery on a waiting caller's thread collects after the caller's
// reply went up (HoldCollected: the acknowledgement of the reply) is held,
// and leaves in one write with the next frame to that connection, or with
// the next cycle of the task or of a caller when none follows. Nothing is
// held on the task, or when nobody asked for it.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

class TcpHeldFramesTest : public TcpTaskTest {
  protected:
    void SetUp() override
    {
        TcpTaskTest::SetUp();
        StartDriver();
        Connect(m_peer, PacketFromPeer({0xAA}));
        g_delivered.clear();
    }
    void TearDown() override
    {
        g_inHandler = nullptr;
        if (m_taskStarted)
            m_tcpHook(CH_EXIT_COMM, 0, 0);
        TcpTaskTest::TearDown();
    }

    // The handler answers each block with an "acknowledgement" and, when
    // asked, holds what the delivery collected.
    void AnswerEachBlock(bool hold)
    {
        g_inHandler = [this, hold] {
            EXPECT_EQ(SendTo(m_peer.Address(), Ack()), ERR_OK);
            if (hold)
                tcp::HoldCollected();
        };
    }
    static Bytes Ack() { return PacketFromPeer({0xAC, 0x01}); }
    static Bytes Request() { return PacketFromPeer({0x5E, 0x02, 0x03}); }

    // Hands up one block from the peer on this thread, as a waiting caller.
    void ReplyArrivesHere(int block)
    {
        m_peer.Write(Frame(PacketFromPeer({(RTS_UI8)block})));
        for (int i = 0; i < 100 && g_delivered.size() < (size_t)block; ++i)
            ASSERT_EQ(tcp::ReceiveHere(10), ERR_OK);
        ASSERT_EQ(g_delivered.size(), (size_t)block);
    }
    bool PeerHasBytes() const
    {
        pollfd p{m_peer.Fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    Bytes Expect(const std::vector<Bytes>& blocks)
    {
        Bytes b;
        for (const Bytes& x : blocks) {
            const Bytes f = Frame(x);
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }

    RawTcpPeer m_peer;
    bool m_taskStarted = false;
};

// The held acknowledgement is not on the wire when the caller's wait ends;
// the caller's next frame takes it along, in order, in one write.
TEST_F(TcpHeldFramesTest, HeldFramesLeaveWithTheNextFrameToTheConnection)
{
    AnswerEachBlock(true);
    ReplyArrivesHere(1);
    g_inHandler = nullptr;
    EXPECT_FALSE(PeerHasBytes()) << "the acknowledgement waits for the next request";
    ASSERT_EQ(SendTo(m_peer.Address(), Request()), ERR_OK);
    const Bytes want = Expect({Ack(), Request()});
    EXPECT_EQ(m_peer.Read(want.size(), 2000), want);
    EXPECT_FALSE(PeerHasBytes());
}

// No further frame: the next cycle sends what is held, whoever runs it.
TEST_F(TcpHeldFramesTest, HeldFramesLeaveWithTheNextCycle)
{
    struct Case {
        const char* name;
        void (*cycle)();
    };
    const Case cases[] = {
        {"task cycle", [] { tcp::CycleStep(0); }},
        {"waiting caller's cycle", [] { ASSERT_EQ(tcp::ReceiveHere(0), ERR_OK); }},
    };
    int block = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerEachBlock(true);
        ReplyArrivesHere(++block);
        g_inHandler = nullptr;
        ASSERT_FALSE(PeerHasBytes());
        c.cycle();
        const Bytes want = Expect({Ack()});
        EXPECT_EQ(m_peer.Read(want.size(), 2000), want);
    }
}

// With the task running and no further frame, the held acknowledgement
// leaves within the task's short park, not with its long wait.
TEST_F(TcpHeldFramesTest, TheRunningTaskSendsHeldFramesSoon)
{
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    m_taskStarted = true;
    const std::thread::id self = std::this_thread::get_id();
    const Bytes want = Expect({Ack()});
    // The task may take a block before this thread does; then nothing is
    // held, and the next block is tried. On a busy machine the writer of a
    // block often yields its CPU to the task the block wakes, so the task
    // wins most tries: many are allowed (a try the task wins costs no wait).
    bool heldHere = false;
    for (int block = 1; block <= 200 && !heldHere; ++block) {
        std::atomic<bool> delivered{false};
        g_inHandler = [&] {
            EXPECT_EQ(SendTo(m_peer.Address(), Ack()), ERR_OK);
            tcp::HoldCollected();
            heldHere = std::this_thread::get_id() == self;
            delivered = true;
        };
        m_peer.Write(Frame(PacketFromPeer({(RTS_UI8)block})));
        // ReceiveHere returns at once while the task holds the receive token,
        // so the wait is bounded by time, not by a count of calls.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!delivered.load() && std::chrono::steady_clock::now() < until)
            tcp::ReceiveHere(10);
        ASSERT_TRUE(delivered.load());
        g_inHandler = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(m_peer.Read(want.size(), 5000), want);
        // The park is 5 ms, the task's long wait 100 ms; a busy machine gets a margin.
        if (heldHere) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
        }
    }
    EXPECT_TRUE(heldHere) << "a block went up on this thread";
}

// Only a waiting caller's delivery holds, and only when asked: on the task
// and without the request the frames leave when the delivery ends; outside
// a delivery the request does nothing.
TEST_F(TcpHeldFramesTest, NothingIsHeldOnTheTaskOrUnasked)
{
    struct Case {
        const char* name;
        bool hold;
        bool onTask;
    };
    const Case cases[] = {{"asked on the task", true, true}, {"not asked, here", false, false}};
    int block = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerEachBlock(c.hold);
        ++block;
        if (c.onTask) {
            m_peer.Write(Frame(PacketFromPeer({(RTS_UI8)block})));
            ASSERT_TRUE(CycleUntil([&] { return g_delivered.size() == (size_t)block; }));
        } else {
            ReplyArrivesHere(block);
        }
        g_inHandler = nullptr;
        const Bytes want = Expect({Ack()});
        EXPECT_EQ(m_peer.Read(want.size(), 0), want) << "on the wire when the delivery ended";
    }
    tcp::HoldCollected();
    ASSERT_EQ(SendTo(m_peer.Address(), Request()), ERR_OK);
    const Bytes want = Expect({Request()});
    EXPECT_EQ(m_peer.Read(want.size(), 0), want) << "outside a delivery a frame leaves at once";
}

// A peer that closes, or closes in the middle of a frame, while an
// acknowledgement is held: the connection ends at the next cycle as it
// would otherwise, and the next frame opens a new one and arrives alone.
TEST_F(TcpHeldFramesTest, PeerClosingWhileAFrameIsHeld)
{
    for (bool midFrame : {false, true}) {
        SCOPED_TRACE(midFrame ? "closes in the middle of a frame" : "closes");
        AnswerEachBlock(true);
        ReplyArrivesHere(1);
        g_inHandler = nullptr;
        if (midFrame) {
            Bytes half = Frame(PacketFromPeer(Bytes(100, 0x44)));
            half.resize(half.size() / 2);
            m_peer.Write(half);
        }
        m_peer.CloseConn();
        ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
        ASSERT_EQ(SendTo(m_peer.Address(), Request()), ERR_OK);
        ASSERT_TRUE(m_peer.Accept());
        Bytes got;
        const Bytes want = Expect({Request()});
        ASSERT_TRUE(CycleUntil([&] {
            Bytes more = m_peer.Read(want.size() - got.size(), 0);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() == want.size();
        }));
        EXPECT_EQ(got, want) << "nothing of the old connection";
        g_delivered.clear();
    }
}

} // namespace
} // namespace rts::test
