// The block protocol against a peer the test plays by hand: round-trip time
// and retransmission time-out, the window, out-of-order and duplicate blocks,
// and blocks that do not fit the message they claim to belong to.
#include <algorithm>

#include "ChannelFixture.h"

namespace rts::test {
namespace {

// Opens a channel by answering the open request by hand, then checks what the client puts on the
// wire, what reaches the application and what the channel state holds. Time is a fake clock that
// moves only when a test adds to g_chNow, and time-outs take effect only when a test calls
// ChannelMgrCommCycleStep, so limits are checked to the millisecond. Settings go in before
// OpenByHand, which starts the stack. Sent() drains the packets sent so far, so each call shows
// just what the last step caused. Tests that inject reply data call RequestSent first, which
// completes a request and gives the peer the turn.
Bytes Filled(size_t n)
{
    Bytes b(n);
    // The pattern depends on the index alone, so a shorter message equals the start of a longer
    // one. It repeats after 256 bytes, so neighbouring blocks differ unless their distance is a
    // multiple of 256.
    for (size_t i = 0; i < n; ++i)
        b[i] = RTS_UI8(i * 7 + 3);
    return b;
}

// Expected ulRto after the last of the listed round trips, not after each one.
struct RtoCase {
    std::vector<RTS_UI32> rtts; // one acknowledgement after each
    RTS_UI32 rto;
};

class ChannelRto : public HandChannelTest, public ::testing::WithParamInterface<RtoCase> {};

TEST_P(ChannelRto, AcknowledgedFullBlocksAdaptTheRetransmissionTimeout)
{
    // With a larger window, several blocks would share a departure time and the clock steps below
    // would no longer equal single round trips.
    SetMgr("WindowSize", 1); // one block in flight: each acknowledgement measures one block
    OpenByHand(100000);
    // A data block has an 8-byte header plus block and acknowledgement number, 16 bytes in all.
    // The first block adds size and CRC-32 of the message, hence the 24 below.
    const RTS_UI32 full = m_block - 16;
    // Exactly 20 full blocks. The longest row acknowledges eight, so no short last block is ever
    // measured.
    Bytes msg = Filled((m_block - 24) + 19 * full);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    RTS_UI32 n = 0;
    for (RTS_UI32 rtt : GetParam().rtts) {
        // The next block leaves while the previous acknowledgement is handled, without a cycle
        // step. Moving the clock just before the acknowledgement therefore makes the round trip
        // exactly rtt.
        g_chNow += rtt;
        InjectFromPeer(Ack(++n));
        Sent();
    }
    EXPECT_EQ(m_state->ulRto, GetParam().rto);
}

// The 10000 ms row ends at 4000, below its own sample, and eight round trips of 0 ms still leave
// 400, so the result does not simply follow the samples.
INSTANTIATE_TEST_SUITE_P(Table, ChannelRto,
                         ::testing::Values(RtoCase{{150}, 1686}, RtoCase{{10000}, 4000},
                                           RtoCase{{0, 0, 0, 0, 0, 0, 0, 0}, 400}, RtoCase{{150, 150}, 1437}),
                         [](const auto& i) {
                             std::string n = "rtt";
                             for (RTS_UI32 r : i.param.rtts)
                                 n += "_" + std::to_string(r);
                             return n;
                         });

struct RtoPrintCase {
    int every;                   // RtoPrintInterval; 0: key absent
    std::vector<int> logged;     // acknowledged blocks that log their round trip
};

class ChannelRtoPrint : public HandChannelTest, public ::testing::WithParamInterface<RtoPrintCase> {};

TEST_P(ChannelRtoPrint, RoundTripLinesFollowTheInterval)
{
    SetMgr("WindowSize", 1);
    // 0 leaves the key out of the settings, so that row tests the default, which logs nothing. The
    // negative interval is really written and must log nothing either.
    if (GetParam().every != 0)
        SetMgr("RtoPrintInterval", GetParam().every);
    OpenByHand(100000);
    const RTS_UI32 full = m_block - 16;
    Bytes msg = Filled((m_block - 24) + 9 * full);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    // The log ring outlives one test: count what this one adds.
    auto line = [](int b) { return "# Received ACK for block <block>" + std::to_string(b) + "</block>: RTT <rtt>150</rtt> ms"; };
    std::vector<int> before;
    for (int b = 1; b <= 6; ++b)
        before.push_back(LogCount(line(b)));
    // Each round trip is exactly 150 ms because the logged text, which line() must match in full,
    // contains it.
    for (RTS_UI32 n = 1; n <= 6; ++n) {
        g_chNow += 150;
        InjectFromPeer(Ack(n));
        Sent();
    }
    for (int b = 1; b <= 6; ++b) {
        bool want = std::find(GetParam().logged.begin(), GetParam().logged.end(), b) != GetParam().logged.end();
        EXPECT_EQ(LogCount(line(b)) - before[b - 1], want ? 1 : 0) << "block " << b;
    }
}

// Test names may not contain a minus sign, so a negative interval is shown as 100 plus its amount:
// -3 becomes every_103.
INSTANTIATE_TEST_SUITE_P(Table, ChannelRtoPrint,
                         ::testing::Values(RtoPrintCase{0, {}}, RtoPrintCase{-3, {}}, RtoPrintCase{2, {2, 4, 6}},
                                           RtoPrintCase{5, {5}}),
                         [](const auto& i) { return "every_" + std::to_string(i.param.every < 0 ? 100 - i.param.every : i.param.every); });

// One configured time-out and the silence the channel must then survive. For a value out of range,
// effective is the default of 30000, not the setting.
struct TimeoutCase {
    const char* name;
    int setting; // ChannelTimeoutMs; 0: key absent
    RTS_UI32 effective;
    bool custom;  // "Setting custom channel timeout" logged
    bool invalid; // "Invalid configuration of channel timeout" logged
};

class ChannelTimeoutSetting : public HandChannelTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ChannelTimeoutSetting, RangeDecidesTheSilenceAChannelSurvives)
{
    const TimeoutCase& c = GetParam();
    const std::string custom = "Setting custom channel timeout to <timeout>" + std::to_string(c.setting) + "</timeout> ms";
    const std::string invalid = "Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms";
    int customBefore = LogCount(custom), invalidBefore = LogCount(invalid);
    if (c.setting != 0)
        SetMgr("ChannelTimeoutMs", c.setting);
    OpenByHand();
    EXPECT_EQ(LogCount(custom) - customBefore, c.custom ? 1 : 0);
    EXPECT_EQ(LogCount(invalid) - invalidBefore, c.invalid ? 1 : 0);
    // The clock has stood still since the open response came in, so this makes the silence exactly
    // the effective time-out. The channel must fail only when the silence is longer, one
    // millisecond later.
    g_chNow += c.effective;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_TRUE(m_app.errors.empty()) << "silent for exactly the time-out";
    g_chNow += 1;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_CHANNEL_TIMEOUT});
}

// Both ends of the range, 5000 and 600000, are accepted. One step outside, 4999 and 600001, falls
// back to the default.
INSTANTIATE_TEST_SUITE_P(Table, ChannelTimeoutSetting,
                         ::testing::Values(TimeoutCase{"absent", 0, 30000, false, false},
                                           TimeoutCase{"default_value_set", 30000, 30000, true, false},
                                           TimeoutCase{"lowest", 5000, 5000, true, false},
                                           TimeoutCase{"highest", 600000, 600000, true, false},
                                           TimeoutCase{"too_low", 4999, 30000, false, true},
                                           TimeoutCase{"too_high", 600001, 30000, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A cycle takes the time before it walks the channels; a packet that a
// driver's task handles in between is newer than that time.
TEST_F(HandChannelTest, PacketNewerThanTheCycleTimeKeepsTheChannel)
{
    OpenByHand();
    const RTS_UI32 cycleTime = g_chNow;
    g_chNow += 1;
    // Acknowledges no block; it only counts as a sign of life, one millisecond after cycleTime.
    InjectFromPeer(Ack(0));
    // The last packet is now 1 ms newer than the time passed in. A plain unsigned difference would
    // be 0xFFFFFFFF ms and look like a very long silence.
    ChannelMgrCommCycleStep(cycleTime);
    EXPECT_TRUE(m_app.errors.empty()) << "heard from a millisecond ago";
    // The silence counts from the packet, not from the opening: heard at 100001, the channel is
    // still alive at 130001 and fails at 130002.
    g_chNow += 30000;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_TRUE(m_app.errors.empty()) << "silent for exactly the time-out";
    g_chNow += 1;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_CHANNEL_TIMEOUT});
}

TEST_F(HandChannelTest, LostBlockIsSentAgainAfterTheTimeout)
{
    OpenByHand();
    Bytes msg = Filled(m_block); // two blocks
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    std::vector<Bytes> s = Sent();
    ASSERT_EQ(s.size(), 2u) << "window 2";
    g_chNow += 2000;
    ChannelMgrCommCycleStep(g_chNow);
    // Keeps the data blocks only, since a cycle may send other packet types too. Each call also
    // drains what was sent.
    auto data = [&] {
        std::vector<Bytes> d;
        for (Bytes& p : Sent())
            if (p[0] == L4_PT_DATA)
                d.push_back(p);
        return d;
    };
    EXPECT_TRUE(data().empty()) << "not before the RTO has passed";
    // The RTO starts at 2000 ms and must be exceeded, not just reached. Only the oldest
    // unacknowledged block goes out again, although both are overdue.
    g_chNow += 1;
    ChannelMgrCommCycleStep(g_chNow);
    s = data();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Le32(s[0], 8), 1u) << "block 1 again";
    // After a resend, the acknowledgement could answer either copy, so the time since sending says
    // nothing reliable about the round trip.
    InjectFromPeer(Ack(1));
    EXPECT_EQ(m_state->ulRto, 2000u) << "a block sent again gives no round-trip sample";
}

TEST_F(HandChannelTest, WindowGrowsAtTheSeventhBlockStaysAtMost15AndHalvesOnLoss)
{
    // Halving takes a window's worth of resends: longer than the default time-out.
    SetMgr("ChannelTimeoutMs", 600000);
    OpenByHand(200000);
    Bytes msg = Filled(190000);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    RTS_UI16 most = 0;
    // Acknowledge every block as it comes.
    for (RTS_UI32 acked = 0; acked < 300;) {
        for (const Bytes& p : Sent()) {
            // Must come before the block number is read: a keep-alive is only the 8-byte header,
            // so offset 8 would lie past its end.
            if (p[0] != L4_PT_DATA)
                continue;
            RTS_UI32 b = Le32(p, 8);
            // Acknowledging block 4 releases block 6 alone, so the window is still 2 when it is
            // seen here. Acknowledging block 5 releases block 7 and the window is then 3.
            if (b == 6) {
                EXPECT_EQ(m_state->usWindow, 2u) << "six blocks sent";
            }
            if (b == 7) {
                EXPECT_EQ(m_state->usWindow, 3u) << "seven blocks sent";
            }
            most = std::max(most, m_state->usWindow);
        }
        InjectFromPeer(Ack(++acked));
    }
    EXPECT_EQ(most, 15u);
    // A loss: nothing is acknowledged any more, the oldest block goes out again
    // after every RTO; once a window's worth has gone, the window halves.
    Sent();
    ASSERT_EQ(m_state->usWindow, 15u);
    // The limit of 40 only ends the loop if the window never shrinks; the check below then fails.
    for (int i = 0; i < 40 && m_state->usWindow == 15; ++i) {
        // Longer than 4000, the highest RTO the table above expects, so the oldest block is due
        // again in each round.
        g_chNow += 4001;
        InjectFromPeer(Block(L4_PT_KEEPALIVE, 0, {})); // the peer is alive, only blocks are lost
        ChannelMgrCommCycleStep(g_chNow);
        Sent();
    }
    // 15 is odd, and halving it rounds up to 8.
    EXPECT_EQ(m_state->usWindow, 8u);
}

TEST_F(HandChannelTest, WindowSizeSettingFixesTheWindow)
{
    SetMgr("WindowSize", 4);
    OpenByHand(100000);
    // Must span at least 63 blocks: in the last round block 60 is the oldest unacknowledged and 63
    // the newest. With a shorter message, fewer than four would be in flight.
    Bytes msg = Filled(60000);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
    for (RTS_UI32 acked = 0; acked < 60; ++acked) {
        EXPECT_EQ(m_state->ulNextBlock - m_state->ulOldestUnacked, 4u);
        Sent();
        InjectFromPeer(Ack(acked + 1));
    }
    EXPECT_EQ(m_state->usWindow, 4u);
}

TEST_F(HandChannelTest, OutOfOrderBlockIsStoredAndPulledInAndTheMessageDeliveredOnce)
{
    OpenByHand();
    RequestSent();
    Bytes reply = Filled(m_block + 100); // two blocks
    size_t first = m_block - 24;
    // Block 2 comes first and carries no message size, so its place has to follow from its number:
    // right after the m_block - 24 bytes of block 1.
    InjectFromPeer(Data(2, 1, reply, first, reply.size() - first, false));
    EXPECT_TRUE(m_app.messages.empty());
    EXPECT_EQ(Slots(m_state, 2).usFlags, CHSLOT_RECEIVED);
    EXPECT_EQ(Slots(m_state, 2).ulPos, first) << "stored at its final place";
    // Fills the gap, so this one packet must pull in the stored block 2 and deliver the whole
    // message.
    InjectFromPeer(Data(1, 1, reply, 0, first, true));
    ASSERT_EQ(m_app.messages.size(), 1u);
    EXPECT_EQ(m_app.messages[0], reply);
    InjectFromPeer(Data(2, 1, reply, first, reply.size() - first, false));
    EXPECT_EQ(m_app.messages.size(), 1u) << "a duplicate delivers nothing";
}

TEST_F(HandChannelTest, DuplicateBlockForcesAnAcknowledgement)
{
    OpenByHand(10000);
    RequestSent();
    Bytes reply = Filled(3000);
    InjectFromPeer(Data(1, 1, reply, 0, m_block - 24, true));
    auto acks = [&] {
        RTS_UI32 n = 0;
        for (const Bytes& p : Sent())
            n += p[0] == L4_PT_ACK;
        return n;
    };
    g_chNow += 10;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_EQ(acks(), 0u) << "one block: acknowledged after 200 ms";
    // A block sent twice suggests that the peer missed the acknowledgement, so the answer must
    // come without waiting for the delay or for a cycle.
    InjectFromPeer(Data(1, 1, reply, 0, m_block - 24, true));
    EXPECT_EQ(acks(), 1u) << "the duplicate is acknowledged at once";
    g_chNow += 10;
    ChannelMgrCommCycleStep(g_chNow);
    EXPECT_EQ(acks(), 0u);
}

TEST_F(HandChannelTest, InOrderBlockRunningPastTheAnnouncedSizeIsDropped)
{
    OpenByHand();
    RequestSent();
    Bytes reply = Filled(100);
    // A full first block that claims a message of 100 bytes.
    Bytes lie = Block(L4_PT_DATA, L4_PTF_FIRSTPACKAGE, {1, 1, 100, ChannelMgrCrc32(reply.data(), 100)},
                      Filled(m_block - 24));
    InjectFromPeer(lie);
    EXPECT_EQ(m_state->ulLastInOrder, 0u);
    EXPECT_EQ(m_state->ulRecvStored, 0u);
    EXPECT_TRUE(m_app.messages.empty());
    // The dropped block must not have used up number 1, or the genuine block would count as a
    // duplicate.
    InjectFromPeer(Data(1, 1, reply, 0, 100, true));
    ASSERT_EQ(m_app.messages.size(), 1u);
    EXPECT_EQ(m_app.messages[0], reply);
}

TEST_F(HandChannelTest, OutOfOrderBlockBeyondTheMessageIsDropped)
{
    OpenByHand(1000);
    RequestSent();
    ASSERT_EQ(m_state->usSlots, 4u);
    Bytes reply = Filled(1000);
    // The 1000 bytes take three blocks: first, full, and a rest of 1040 - 2 * m_block bytes. Block
    // 4 would start at 3 * m_block - 56.
    const size_t first = m_block - 24, full = m_block - 16;
    InjectFromPeer(Data(1, 1, reply, 0, first, true));
    // Block 4 would start past the 1000 bytes of the message and of the receive area.
    InjectFromPeer(Block(L4_PT_DATA, 0, {4, 1}, Bytes(full, 0xEE)));
    EXPECT_EQ(Slots(m_state, 4).usFlags, 0u);
    // A short block that does not end the message is no block of it either.
    InjectFromPeer(Block(L4_PT_DATA, 0, {3, 1}, Bytes(10, 0xEE)));
    EXPECT_EQ(Slots(m_state, 3).usFlags, 0u);
    // Blocks 3 and 2 arrive in reverse order, so the genuine block 3 must be stored in the slot
    // the short one was refused for. Any 0xEE byte left behind would show in the comparison.
    InjectFromPeer(Data(3, 1, reply, first + full, reply.size() - first - full, false));
    InjectFromPeer(Data(2, 1, reply, first, full, false));
    ASSERT_EQ(m_app.messages.size(), 1u);
    EXPECT_EQ(m_app.messages[0], reply);
}

TEST_F(HandChannelTest, PacketsThatDoNotBelongToTheChannelAreRefused)
{
    OpenByHand();
    RequestSent();
    Bytes reply = Filled(10);
    PeerAddress peer = Peer();
    struct Case {
        const char* what;
        Bytes packet;
        RTS_RESULT result;
    } cases[] = {
        {"one byte", {0x01}, ERR_MALFORMED_DATA},
        {"short header", {0x01, 0x00, 0x21}, ERR_OK},
        {"wrong check value", Data(1, 1, reply, 0, 10, true), ERR_OK},
        {"client flag", Block(L4_PT_DATA, 0x81, {1, 1, 10, 0}, reply), ERR_OK},
        {"meta too short", {0x83, 0, 2, 1, 0, 0, 0}, ERR_MALFORMED_DATA},
        {"meta bad crc", {0x83, 0, 2, 1, 1, 2, 3, 4, 0, 0}, ERR_MALFORMED_DATA},
    };
    // Flips one bit of the channel's check value, which starts at offset 4; the rest of the packet
    // stays valid.
    cases[2].packet[4] ^= 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the handler directly because InjectFromPeer does not return its result. Several
        // refused packets still give ERR_OK, so only the state checks after the loop show that
        // they had no effect.
        EXPECT_EQ(ChannelMgrHandleData(nullptr, nullptr, 0x40, 0, peer, peer,
                                       DataUnit{c.packet.data(), (RTS_UI32)c.packet.size()}, 0),
                  c.result);
    }
    EXPECT_EQ(m_state->ulLastInOrder, 0u);
    EXPECT_TRUE(m_app.messages.empty());
}

TEST_F(HandChannelTest, StatusAndInfoFollowTheMessage)
{
    OpenByHand(100000);
    // The start values differ from the results expected below, so a value that was never written
    // cannot pass.
    RTS_I16 state = 0;
    RTS_UI8 scale = 9;
    RTS_I32 progress = -1;
    RTS_UI32 total = 0;
    ASSERT_EQ(NetClientGetStatus(m_handle, &state, &scale, &progress, &total), ERR_OK);
    EXPECT_EQ(state, 1) << "the client's turn";
    EXPECT_EQ(total, 0xFFFFFFFFu);
    Bytes msg = Filled(5000);
    ASSERT_EQ(NetClientSend(m_handle, DataUnit{msg.data(), 5000}), ERR_OK);
    ASSERT_EQ(NetClientGetStatus(m_handle, &state, &scale, &progress, &total), ERR_OK);
    EXPECT_EQ(state, 16);
    EXPECT_EQ(total, 5000u);
    // The first block carries m_block - 24 bytes and the second m_block - 16, together 2 * m_block
    // - 40. Progress counts bytes handed out, though nothing has been acknowledged yet.
    EXPECT_EQ(progress, RTS_I32(2 * m_block - 40)) << "two blocks handed out";
    RTS_UI8 info[CHANNEL_INFO_SIZE + 8];
    // size is the buffer's capacity on the way in and the length written on the way out. One byte
    // too few is refused; eight bytes too many still report CHANNEL_INFO_SIZE.
    RTS_UI64 size = CHANNEL_INFO_SIZE - 1;
    EXPECT_EQ(NetworkGetChannelInfo(m_state, info, &size), ERR_PARAMETER);
    size = sizeof(info);
    ASSERT_EQ(NetworkGetChannelInfo(m_state, info, &size), ERR_OK);
    EXPECT_EQ(size, RTS_UI64(CHANNEL_INFO_SIZE));
    EXPECT_EQ(reinterpret_cast<ChannelState*>(info)->usChannelId, kId);
}

} // namespace
} // namespace rts::test
