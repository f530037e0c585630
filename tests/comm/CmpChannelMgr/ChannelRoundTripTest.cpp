// Whole messages over a channel to the simulated controller's channel server,
// on a clean and on a lossy link, and the errors a channel can end with.
#include "ChannelFixture.h"

namespace rts::test {
namespace {

// Gives the same bytes for the same length and seed. They come from bits 16 to 23 of the state,
// because the low bits of such a generator repeat after short cycles. Seed 1 gives state
// 1103527590 and so 0xC6 first.
Bytes Pattern(size_t n, RTS_UI32 seed = 1)
{
    Bytes b(n);
    RTS_UI32 x = seed;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = RTS_UI8(x >> 16);
    }
    return b;
}

// OpenChannel fills the fields below, so a test calls Start, then OpenChannel, and only then uses
// m_handle or m_block.
class ChannelRoundTrip : public ChannelTest {
  protected:
    // Opens a channel to the server and registers the recorder.
    void OpenChannel(RTS_UI32 size = 512000)
    {
        ASSERT_EQ(Open(size, &m_handle, &m_granted), ERR_OK);
        ASSERT_EQ(NetClientRegisterAppInterface(m_handle, &m_app.itf), ERR_OK);
        ASSERT_EQ(m_server->OpenChannels(), 1u);
        m_id = m_server->ChannelIds()[0];
        ChannelState* s = State(m_id);
        ASSERT_NE(s, nullptr);
        m_block = s->usMaxBlockSize;
    }
    RTS_UI16 m_handle = 0, m_id = 0, m_block = 0;
    RTS_UI32 m_granted = 0;
    AppRecorder m_app;
};

TEST_F(ChannelRoundTrip, MessagesFromOneByteToTheFullBufferComeBackWhole)
{
    Start();
    OpenChannel();
    EXPECT_EQ(m_granted, 512000u);
    // Both ends use the block size of the address words in the open request.
    EXPECT_EQ(m_block, simctl::BlockSizeFor(RTS_UI8(m_ownWords.size() / 2 + m_peerWords.size() / 2 + 2)));
    const size_t b = m_block;
    // A first block carries the block size less 24 bytes, so the three sizes around b - 24 lie on
    // both sides of the step from one block to two; 512000 fills the granted buffer exactly.
    for (size_t n : {size_t(1), b - 25, b - 24, b - 23, 3 * b, size_t(40000), size_t(512000)}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, RTS_UI32(n));
        ASSERT_TRUE(RoundTrip(m_handle, m_app, msg));
        ASSERT_TRUE(m_app.errors.empty());
        EXPECT_EQ(m_app.messages.back(), Reply(msg));
    }
    EXPECT_EQ(m_stats.badRequestCrc, 0u);
}

TEST_F(ChannelRoundTrip, OneBlockHoldsBlockSizeLess24BytesOneMoreNeedsTwo)
{
    Start();
    OpenChannel();
    for (RTS_UI32 extra : {0u, 1u}) {
        // Otherwise packets of the open or of the previous pass would be counted, and entry 0
        // would not be this message's first block.
        m_sentLog.clear();
        Bytes msg = Pattern(m_block - 24 + extra);
        ASSERT_TRUE(RoundTrip(m_handle, m_app, msg));
        size_t data = 0;
        for (const Bytes& p : m_sentLog)
            data += p[0] == L4_PT_DATA;
        EXPECT_EQ(data, 1u + extra) << "blocks for " << msg.size() << " bytes";
        ASSERT_GE(m_sentLog.size(), 1u);
        EXPECT_EQ(m_sentLog[0][1], L4_PTF_CLIENT | L4_PTF_FIRSTPACKAGE);
        // With extra 0 the only block is full too, as m_block - 24 + 24 is m_block; with extra 1
        // the last byte travels alone in the second block.
        EXPECT_EQ(m_sentLog[0].size(), extra ? size_t(m_block) : msg.size() + 24);
    }
}

// The cases fill each LinkFaults in the order drop, duplicate, reorder; up acts on packets to the
// server, down on those to the client.
struct LossyCase {
    const char* name;
    LinkFaults up, down;
};

class ChannelLossy : public ChannelRoundTrip, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(ChannelLossy, RoundTripsSurviveTheLink)
{
    // Set before Start, so that opening the channel has to survive the faults too.
    m_toServer.faults = GetParam().up;
    m_toClient.faults = GetParam().down;
    Start();
    OpenChannel();
    for (size_t n : {size_t(1), size_t(m_block) - 24, size_t(5000), size_t(60000), size_t(512000)}) {
        SCOPED_TRACE(n);
        Bytes msg = Pattern(n, RTS_UI32(n) + 7);
        ASSERT_TRUE(RoundTrip(m_handle, m_app, msg));
        ASSERT_TRUE(m_app.errors.empty()) << m_app.errors[0];
        EXPECT_EQ(m_app.messages.back(), Reply(msg));
    }
}

INSTANTIATE_TEST_SUITE_P(Link, ChannelLossy,
                         ::testing::Values(LossyCase{"drop", {7, 0, 0}, {5, 0, 0}},
                                           LossyCase{"duplicate", {0, 3, 0}, {0, 4, 0}},
                                           LossyCase{"reorder", {0, 0, 3}, {0, 0, 4}},
                                           LossyCase{"all", {11, 5, 3}, {13, 7, 4}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ChannelRoundTrip, ServerFaultsOnRepliesAreRepaired)
{
    Start();
    OpenChannel();
    // Set after the open, and on three different blocks, so that one reply needs all three
    // repairs.
    m_cfg.faults.dropBlock = 2;
    m_cfg.faults.duplicateBlock = 4;
    m_cfg.faults.reorderBlock = 6;
    Bytes msg = Pattern(8000);
    ASSERT_TRUE(RoundTrip(m_handle, m_app, msg));
    ASSERT_TRUE(m_app.errors.empty());
    EXPECT_EQ(m_app.messages.back(), Reply(msg));
}

TEST_F(ChannelRoundTrip, WrongReplyChecksumEndsTheChannelWith420)
{
    Start();
    OpenChannel();
    m_cfg.faults.badMessageCrc = true;
    // True although no message arrives: an error ends the wait as well, so the recorder has to
    // tell which of the two happened.
    ASSERT_TRUE(RoundTrip(m_handle, m_app, Pattern(2000)));
    EXPECT_TRUE(m_app.messages.empty());
    ASSERT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_MESSAGE_CRC});
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{m_app.owner.self ? nullptr : (RTS_UI8*)"x", 1}), ERR_FAILED)
        << "a failed channel takes no more requests";
    EXPECT_EQ(m_stats.closesIn, 1u) << "the close carries the error to the server";
}

TEST_F(ChannelRoundTrip, SilenceEndsTheChannelWith418Once)
{
    Start();
    OpenChannel();
    m_cfg.faults.silent = true;
    // 3100 steps of 10 ms are 31000 ms, just past the 30000 ms time-out. The later 300 steps of
    // 100 ms add a whole time-out more, in which a second report would show.
    for (int i = 0; i < 3100; ++i)
        Step(10);
    ASSERT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_CHANNEL_TIMEOUT});
    for (int i = 0; i < 300; ++i)
        Step(100);
    EXPECT_EQ(m_app.errors.size(), 1u);
}

TEST_F(ChannelRoundTrip, KeepAlivesHoldAnIdleChannelOpen)
{
    Start();
    OpenChannel();
    m_sentLog.clear();
    // 40000 ms exceed the 30000 ms time-out, so an idle channel without keep-alives would fail
    // here. At about one a second some 40 are due.
    for (int i = 0; i < 4000; ++i)
        Step(10);
    EXPECT_TRUE(m_app.errors.empty()) << "the server's keep-alives hold the channel";
    size_t keepAlives = 0;
    for (const Bytes& p : m_sentLog)
        keepAlives += p[0] == L4_PT_KEEPALIVE;
    EXPECT_GE(keepAlives, 38u);
    EXPECT_LE(keepAlives, 41u);
    Bytes msg = Pattern(100);
    ASSERT_TRUE(RoundTrip(m_handle, m_app, msg));
    EXPECT_EQ(m_app.messages.back(), Reply(msg));
}

TEST_F(ChannelRoundTrip, SendWhileTheReplyIsAwaitedIs421TooLargeIs425)
{
    Start();
    OpenChannel(1000);
    Bytes big = Pattern(1001);
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{big.data(), 1001}), ERR_CHANNEL_MSG_TOO_LARGE);
    // Keeps the reply out past the next step, so that the third send meets a channel still waiting
    // for its answer.
    m_cfg.faults.replyDelayMs = 500;
    Bytes msg = Pattern(10);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), 10}), ERR_OK);
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), 10}), ERR_CHANNEL_BUSY) << "still sending";
    Step(10);
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), 10}), ERR_CHANNEL_BUSY) << "the reply is awaited";
    for (int i = 0; i < 100 && m_app.messages.empty(); ++i)
        Step(10);
    ASSERT_EQ(m_app.messages.size(), 1u);
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), 10}), ERR_OK);
}

} // namespace
} // namespace rts::test
