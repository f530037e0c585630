// How long a channel holds the message it sends: a close ends the hold even
// for a sender running on another thread, a peer that keeps the channel alive
// without acknowledging cannot hold it past the channel's time-out, and
// acknowledgements of blocks never sent move nothing; a message handed over
// while another thread's sender runs leaves in that run.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ChannelFixture.h"
#include "../CmpRouter/ParkLatch.h"

namespace rts::test {
namespace {

// The fixture's clock, with a hook that runs on every read.
inline std::function<void()> g_onClockRead;
RTS_UI32 HookedNow()
{
    if (g_onClockRead)
        g_onClockRead();
    return g_chNow.load();
}

class ChannelHold : public HandChannelTest {
  protected:
    void TearDown() override
    {
        g_onClockRead = nullptr;
        SysTimeSetMsSource(&ChannelNow);
        HandChannelTest::TearDown();
    }

    // The data blocks (type 1) among the packets the driver took from index `from` on.
    std::vector<Bytes> DataBlocksFrom(size_t from)
    {
        std::vector<Bytes> out;
        for (size_t i = from; i < m_driver->sent.size(); ++i) {
            if (m_driver->sent[i].result != ERR_OK)
                continue;
            const Bytes& p = m_driver->sent[i].packet;
            simctl::RouterHeader h;
            if (simctl::ParseRouterHeader(p.data(), p.size(), h) && h.service == simctl::kServiceChannel &&
                p[h.headerLength] == L4_PT_DATA)
                out.emplace_back(p.begin() + (long)h.headerLength, p.end());
        }
        return out;
    }
};

TEST_F(ChannelHold, CloseEndsTheHoldOfASenderParkedBetweenTwoBlocks)
{
    SetMgr("WindowSize", 4); // the whole message may be in flight at once
    OpenByHand(100000);
    Bytes msg(3 * (m_block - 16), 0x11);
    // The driver is busy when the message is handed over, so the cycle's sender takes it.
    m_driver->Script({ERR_OVERFLOW});
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    ASSERT_TRUE(DataBlocksFrom(0).empty());
    const size_t before = m_driver->sent.size();

    ParkLatch latch;
    std::thread::id cycleThread;
    std::atomic<bool> armed{true};
    SysTimeSetMsSource(&HookedNow);
    g_onClockRead = [&] {
        // The sender reads the clock after each block it sent: park it after the first.
        if (armed.load() && std::this_thread::get_id() == cycleThread && m_driver->sent.size() > before &&
            armed.exchange(false))
            latch.EnterAndWait();
    };
    // The cycle's thread waits until its id is known, before its first clock read.
    std::mutex startGate;
    std::unique_lock<std::mutex> gate(startGate);
    std::thread cycle([&] {
        { std::lock_guard<std::mutex> g(startGate); }
        ChannelMgrCommCycleStep(g_chNow);
    });
    cycleThread = cycle.get_id();
    gate.unlock();
    latch.WaitEntered();
    ASSERT_EQ(DataBlocksFrom(before).size(), 1u) << "parked after its first block";
    const size_t atClose = m_driver->sent.size();
    ASSERT_EQ(NetClientCloseChannel(m_handle), ERR_OK);
    std::fill(msg.begin(), msg.end(), 0xEE); // the caller reuses its buffer once close has returned
    latch.Release();
    cycle.join();
    g_onClockRead = nullptr;
    for (const Bytes& b : DataBlocksFrom(atClose))
        EXPECT_EQ(std::count(b.begin(), b.end(), 0xEE), 0) << "a block read from the message after close";
    EXPECT_TRUE(DataBlocksFrom(atClose).empty());
}

// A peer that sends a keep-alive every second and acknowledges one more
// block of the message at the given times only.
struct AckCase {
    const char* name;
    std::vector<RTS_UI32> ackAtMs;
    RTS_UI32 failsAtMs; // 0: never within the run
};

class ChannelAckTimeout : public ChannelHold, public ::testing::WithParamInterface<AckCase> {};

TEST_P(ChannelAckTimeout, MessageNotMovedOnWithinTheTimeoutFailsTheChannelWith418)
{
    SetMgr("WindowSize", 1);
    OpenByHand(100000);
    Bytes msg((m_block - 24) + 2 * (m_block - 16), 0x22); // three blocks
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    Sent();
    RTS_UI32 acked = 0, failedAt = 0; // the time-out is 30000 ms
    for (RTS_UI32 t = 1000; t <= 65000 && failedAt == 0; t += 1000) {
        g_chNow += 1000;
        const auto& at = GetParam().ackAtMs;
        if (std::find(at.begin(), at.end(), t) != at.end())
            InjectFromPeer(Ack(++acked));
        else
            InjectFromPeer(KeepAlive());
        ChannelMgrCommCycleStep(g_chNow);
        Sent();
        if (!m_app.errors.empty())
            failedAt = t;
    }
    EXPECT_EQ(failedAt, GetParam().failsAtMs);
    if (GetParam().failsAtMs != 0) {
        EXPECT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_CHANNEL_TIMEOUT});
        Bytes one{1};
        EXPECT_EQ(NetClientSend(m_handle, DataUnit{one.data(), 1}), ERR_FAILED) << "the channel is closing";
    } else {
        EXPECT_TRUE(m_app.errors.empty());
        EXPECT_EQ(m_state->pSendMessage, nullptr) << "acknowledged in full";
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ChannelAckTimeout,
                         ::testing::Values(AckCase{"neverAcknowledges", {}, 31000},
                                           AckCase{"acknowledgesEvery20s", {20000, 40000, 60000}, 0},
                                           AckCase{"acknowledgesOnceThenStops", {20000}, 51000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ChannelHold, FloodOfAcknowledgementsForBlocksNeverSentMovesNothing)
{
    SetMgr("WindowSize", 1);
    OpenByHand(100000);
    Bytes msg((m_block - 24) + (m_block - 16), 0x55); // two blocks, one in flight
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    Sent();
    for (RTS_UI32 i = 0; i < 1000; ++i)
        InjectFromPeer(Ack(i % 2 == 0 ? 2 + i : 0xFFFFFFFFu - i)); // ahead of what was sent, or wrapped behind
    EXPECT_EQ(m_state->ulOldestUnacked, 1u);
    EXPECT_EQ(m_state->ulNextBlock, 2u) << "the window let no second block out";
    EXPECT_NE(m_state->pSendMessage, nullptr);
    InjectFromPeer(Ack(1));
    InjectFromPeer(Ack(2));
    EXPECT_EQ(m_state->pSendMessage, nullptr) << "the true acknowledgements still complete it";
    EXPECT_TRUE(m_app.errors.empty());
}

// The waiting caller's road: the reply's last block arrives on the driver's
// thread, whose sender then acknowledges the two blocks; the caller, woken by
// the reply, hands over its next request while that acknowledgement is on its
// way out. The request must leave at once, not in the next cycle.
TEST_F(ChannelHold, RequestHandedOverWhileTheAcknowledgementLeavesGoesOutInTheSameRun)
{
    OpenByHand(10000);
    RequestSent();
    const Bytes reply(m_block + 100, 0x42); // two blocks
    const size_t first = m_block - 24;
    InjectFromPeer(Data(1, 1, reply, 0, first, true));
    ASSERT_TRUE(Sent().empty()) << "one block in order: no acknowledgement yet";

    Bytes next(40, 0x77);
    std::atomic<RTS_RESULT> handed{ERR_FAILED};
    bool during = false;
    m_driver->onSend = [&](const FakeBlockDriver::Sent& sent) {
        simctl::RouterHeader h;
        if (during || !simctl::ParseRouterHeader(sent.packet.data(), sent.packet.size(), h) ||
            sent.packet[h.headerLength] != L4_PT_ACK)
            return;
        during = true;
        // The caller's thread, while this one still runs the sender.
        std::thread([&] { handed = NetClientSend(m_handle, DataUnit{next.data(), (RTS_UI32)next.size()}); }).join();
    };
    const size_t before = m_driver->sent.size();
    InjectFromPeer(Data(2, 1, reply, first, reply.size() - first, false));
    m_driver->onSend = nullptr;
    ASSERT_EQ(m_app.messages.size(), 1u);
    ASSERT_TRUE(during) << "the two blocks were acknowledged";
    ASSERT_EQ(handed.load(), ERR_OK);
    const std::vector<Bytes> data = DataBlocksFrom(before);
    ASSERT_EQ(data.size(), 1u) << "the request left without a cycle";
    EXPECT_EQ(Le32(data[0], 8), 2u) << "block 2 of this channel";
    EXPECT_EQ(Le32(data[0], 12), 2u) << "carrying the acknowledgement of the reply";
    EXPECT_EQ(Bytes(data[0].end() - 40, data[0].end()), next);
}

// A peer whose packets arrive on another thread on every run of the sender
// (each one leaves a mark to look again) cannot keep the caller's thread in
// the sender: its runs are bounded, and what is left goes in the cycle.
TEST_F(ChannelHold, SenderMarkedOnEveryRunStillReturns)
{
    OpenByHand(10000);
    RequestSent();
    std::atomic<int> marks{0};
    std::thread::id caller = std::this_thread::get_id();
    SysTimeSetMsSource(&HookedNow);
    g_onClockRead = [&] {
        // The sender reads the clock as each run starts; the guard ends a
        // sender that would loop for ever.
        if (std::this_thread::get_id() != caller || marks.load() >= 1000)
            return;
        ++marks;
        std::thread([&] { InjectFromPeer(KeepAlive()); }).join();
    };
    ChannelMgrRunSender(m_state);
    g_onClockRead = nullptr;
    EXPECT_GT(marks.load(), 1) << "the marks made the sender run again";
    EXPECT_LT(marks.load(), 100) << "but not for as long as they came";
    EXPECT_EQ(m_state->usFlags & CHF_SENDING, 0) << "and it let go of the channel";
}

// The cycle visits every open channel once, however many are open: each
// silent one sends its keep-alive, also beyond the few the walk keeps on its
// stack.
TEST_F(ChannelHold, CycleKeepsEveryOneOfManyChannelsAlive)
{
    Start(false);
    constexpr RTS_UI16 kChannels = 40;
    for (RTS_UI16 i = 0; i < kChannels; ++i) {
        RTS_UI32 req = 0;
        ASSERT_EQ(NetClientOpenChannel(Peer(), 1000, &req), ERR_REQUEST_PENDING);
        std::vector<Bytes> s = Sent();
        ASSERT_EQ(s.size(), 1u);
        InjectFromPeer(OpenResponse(Le32(s[0], 8), 0, RTS_UI16(kId + i), 1000, Words(), kCheck));
        RTS_UI16 h = 0;
        ASSERT_EQ(NetClientOpenChannelResult(req, &h, nullptr, nullptr), ERR_OK);
    }
    g_chNow += 1001; // past the keep-alive interval, far from the time-out
    ChannelMgrCommCycleStep(g_chNow);
    std::vector<int> alive(kChannels, 0);
    for (const Bytes& p : Sent())
        if (p.size() >= 4 && p[0] == L4_PT_KEEPALIVE && Le16(p, 2) >= kId && Le16(p, 2) < kId + kChannels)
            ++alive[Le16(p, 2) - kId];
    EXPECT_EQ(alive, std::vector<int>(kChannels, 1));
}

} // namespace
} // namespace rts::test
