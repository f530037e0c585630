// The basic protocol on the line, with the test as the peer: what a sent
// block looks like, what a received frame delivers, every way a frame is
// spoilt (and that the next good frame still arrives), the send results and
// the fast poll.
#include <gmock/gmock.h>

#include "SerialDriverFixture.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/RouterRegistrations.h"

namespace rts::test {
namespace {

// Drives the serial driver from both ends: a test writes raw bytes into m_pty as the remote side,
// or hands a block to BlkDrvSend, then runs the driver by hand. Nothing moves between steps, so a
// sent block waits until the next CycleStep puts it on the line, and received bytes reach
// Delivered() only while StepUntil or the communication cycle runs. Expected line bytes come from
// WithCrc, which seals the content, and then HandFrame, which escapes and delimits it. The clock
// is moved by hand too, so time-outs need no real waiting.
class SerialFraming : public SerialDriverTest {
  protected:
    void SetUp() override
    {
        SerialDriverTest::SetUp();
        Configure(0, 0);
        Start();
        // A fatal failure here keeps the test body from running, so each test can rely on an open
        // port.
        ASSERT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_RUNNING);
    }
    RTS_RESULT Send(const Bytes& block)
    {
        // The handle is read from the port at each call, so this still works after a restart has
        // changed it.
        return blkdrvcom::BlkDrvSend(Port().hBlkDrv, BlkDrvAddress{}, DataUnit{const_cast<RTS_UI8*>(block.data()),
                                                                  (RTS_UI32)block.size()});
    }
};

TEST(SerialCrc, IsTheAugmentedCcittCheckAndZeroOverItself)
{
    Bytes text{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Both calculations are held to the constant, not just to each other, so a mistake they share
    // would still show.
    EXPECT_EQ(RefCrc16(text), 0xE5CC);
    EXPECT_EQ(blkdrvcom::Crc16(text.data(), (RTS_UI32)text.size()), 0xE5CC);
    Bytes sealed = WithCrc(text);
    EXPECT_TRUE(blkdrvcom::CrcValid(sealed.data(), (RTS_UI32)sealed.size(), 3));
    // One flipped bit, 0x35 to 0x75, is enough, because a CRC detects every single-bit error.
    sealed[4] ^= 0x40;
    EXPECT_FALSE(blkdrvcom::CrcValid(sealed.data(), (RTS_UI32)sealed.size(), 3));
}

TEST_F(SerialFraming, ABlockGoesOutEscapedWithItsCrc)
{
    // 0x23 is '#', which also opens the frame marks, and 0x11 and 0x13 are the XON and XOFF codes;
    // unescaped they could be taken for control bytes.
    Bytes block{0x01, 0x23, 0x11, 0x13, 0x7F, '#', 0x00};
    ASSERT_EQ(Send(block), ERR_OK);
    blkdrvcom::CycleStep();
    Bytes line = m_pty.Read(HandFrame('<', WithCrc(block)).size(), 2000);
    EXPECT_EQ(line, HandFrame('<', WithCrc(block)));
    // A single step must have written the whole frame.
    EXPECT_EQ(Port().ulSendWaiting, 0u);
}

TEST_F(SerialFraming, AReceivedFrameIsDeliveredUnchanged)
{
    Bytes data{0x23, 0x11, 0x13, 0x23, 'x', 0x11};
    // PacketToUs adds the router header, which is gone again by the time the data is in
    // Delivered().
    ASSERT_TRUE(m_pty.Write(HandFrame('<', WithCrc(PacketToUs(data)))));
    ASSERT_TRUE(StepUntil([] { return !Delivered().empty(); }));
    ASSERT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(Delivered()[0], data);
}

TEST_F(SerialFraming, SpoiltFramesAreDroppedAndTheNextOneArrives)
{
    Bytes good = PacketToUs(Bytes{0xAB, 0xCD});
    Bytes goodFrame = HandFrame('<', WithCrc(good));
    Bytes badCrc = WithCrc(PacketToUs(Bytes{1, 2, 3}));
    // The damage is done before framing, so the escapes and delimiters stay valid and only the CRC
    // check can reject the frame.
    badCrc.back() ^= 1;
    // Built by hand from 'A', which needs no escape: 520 content bytes exceed the 514 that a full
    // block of 512 and its two CRC bytes take.
    Bytes tooLong{'#', '<'};
    tooLong.insert(tooLong.end(), 520, 0x41);
    tooLong.push_back('#');
    tooLong.push_back('>');
    Bytes doubleHash = HandFrame('<', WithCrc(PacketToUs(Bytes{9})));
    // Offset 5 lies behind the two-byte start mark, so the pair lands inside the frame.
    doubleHash.insert(doubleHash.begin() + 5, {'#', '#'});
    Bytes unknownEscape = HandFrame('<', WithCrc(PacketToUs(Bytes{8})));
    unknownEscape.insert(unknownEscape.begin() + 5, {'#', 'Z'});
    struct Case {
        const char* name;
        Bytes line;
        const char* logged; // nullptr: dropped without a line
    } cases[] = {
        {"two content bytes", HandFrame('<', Bytes{0x12, 0x34}), nullptr},
        {"wrong CRC", HandFrame('<', badCrc), "CRC error"},
        {"520 content bytes", tooLong, "Received block exceeded max. block size"},
        {"## inside a frame", doubleHash, "Two consecutive #s received"},
        {"end without start", Bytes{'n', 'o', 'i', 's', 'e', '#', '>'}, "End delimiter without start delimiter"},
        {"unknown escape", unknownEscape, nullptr},
        {"bytes outside a frame", Bytes{0x11, 0x13, 'a', 'b'}, nullptr},
    };
    for (const Case& c : cases) {
        Delivered().clear();
        // Lines logged by earlier cases stay counted, so only growth over this number proves that
        // this case logged.
        int before = c.logged ? LogCount(c.logged) : 0;
        Bytes line = c.line;
        // The good frame follows in the same write, so the receiver must find its start without a
        // pause on the line.
        line.insert(line.end(), goodFrame.begin(), goodFrame.end());
        ASSERT_TRUE(m_pty.Write(line)) << c.name;
        ASSERT_TRUE(StepUntil([] { return !Delivered().empty(); })) << c.name;
        // Anything else still arriving would show in a few more steps.
        StepUntil([] { return false; }, 5);
        ASSERT_EQ(Delivered().size(), 1u) << c.name;
        EXPECT_EQ(Delivered()[0], (Bytes{0xAB, 0xCD})) << c.name;
        if (c.logged) {
            EXPECT_GT(LogCount(c.logged), before) << c.name;
        }
    }
}

TEST_F(SerialFraming, AFullSizeBlockTravelsBothWays)
{
    // The block limit counts unescaped bytes: 500 data bytes and 12 of header make exactly 512,
    // though the escaped frame is much longer.
    Bytes data(512 - 12, 0x23); // every byte escaped; with the header a 512-byte block
    Bytes packet = PacketToUs(data);
    ASSERT_EQ(packet.size(), 512u);
    ASSERT_TRUE(m_pty.Write(HandFrame('<', WithCrc(packet))));
    ASSERT_TRUE(StepUntil([] { return !Delivered().empty(); }));
    EXPECT_EQ(Delivered()[0], data);
    ASSERT_EQ(Send(packet), ERR_OK);
    blkdrvcom::CycleStep();
    Bytes expect = HandFrame('<', WithCrc(packet));
    EXPECT_EQ(m_pty.Read(expect.size(), 2000), expect);
}

TEST_F(SerialFraming, TheRouterHoldsTheSendBehindItsBarrier)
{
    // ElementsAre also fails on a second entry, so the wrapped send must be the only one
    // registered.
    EXPECT_THAT(RegisteredSendEntries(), ::testing::ElementsAre(RTS_NOTHROW_FN(blkdrvcom::BlkDrvSend)));
}

TEST_F(SerialFraming, SendResults)
{
    Bytes block{0xC5, 0, 0, 1};
    ASSERT_EQ(Send(block), ERR_OK);
    // No step has run since the first send, so its frame still occupies the port.
    EXPECT_EQ(Send(block), ERR_OVERFLOW) << "one frame at a time";
    blkdrvcom::CycleStep();
    EXPECT_EQ(Send(block), ERR_OK) << "the first one is out";
    // Port indexes are no handles.
    EXPECT_EQ(blkdrvcom::BlkDrvSend(0, BlkDrvAddress{}, DataUnit{block.data(), 4}), ERR_PARAMETER);
    EXPECT_EQ(blkdrvcom::BlkDrvSend(16, BlkDrvAddress{}, DataUnit{block.data(), 4}), ERR_PARAMETER);
    Bytes big(513, 1);
    // Clears the block accepted above, so that the 513 bytes are refused for their size and not
    // with ERR_OVERFLOW.
    blkdrvcom::CycleStep();
    EXPECT_EQ(Send(big), ERR_PARAMETER);
}

TEST_F(SerialFraming, APortHandleOfAnEarlierStartIsRefused)
{
    // Copied before the restart, because the port's own field then holds the new handle.
    const RTS_UINTPTR before = Port().hBlkDrv;
    Bytes block{1, 2, 3};
    ASSERT_EQ(blkdrvcom::BlkDrvSend(before, BlkDrvAddress{}, DataUnit{block.data(), 3}), ERR_OK);
    Stop();
    Start();
    const RTS_UINTPTR now = Port().hBlkDrv;
    EXPECT_NE(now, before);
    EXPECT_EQ(blkdrvcom::BlkDrvSend(before, BlkDrvAddress{}, DataUnit{block.data(), 3}), ERR_PARAMETER);
    // The block sent before Stop was never stepped out, so this result also shows that a restart
    // leaves no frame waiting.
    EXPECT_EQ(blkdrvcom::BlkDrvSend(now, BlkDrvAddress{}, DataUnit{block.data(), 3}), ERR_OK);
}

TEST_F(SerialFraming, FastPollNeedsAServiceIdThatIsThere)
{
    m_clock->Advance(6000);
    struct Case {
        Bytes block;
        bool fast;
    } cases[] = {
        {{0xC5, 0x00, 0x00}, false},       // no fourth byte to read
        {{0xC5, 0x00, 0x00, 0x04}, false}, // service 4
        {{0xC4, 0x00, 0x00, 0x40}, false}, // no router block
        {{0xC5, 0x00, 0x00, 0x40}, true},
    };
    for (const Case& c : cases) {
        m_clock->Advance(6000); // any earlier fast poll has run out
        ASSERT_EQ(Send(c.block), ERR_OK);
        // The step both sends the block, which frees the port for the next case, and reports
        // whether fast polling is on.
        EXPECT_EQ(blkdrvcom::CycleStep(), c.fast) << int(c.block.size()) << " " << int(c.block.back());
    }
    EXPECT_TRUE(blkdrvcom::IsFastPollBlock(cases[3].block.data(), 4));
    // The fourth byte is in memory here, but the length given excludes it and must decide.
    EXPECT_FALSE(blkdrvcom::IsFastPollBlock(cases[3].block.data(), 3));
}

// Uses the base fixture, since SerialFraming would already have opened the port in its set-up.
TEST_F(SerialDriverTest, APortThatCannotOpenIsTriedAgain)
{
    SettgSetStringValue("SysCom", "Device", (m_tmp / "missing%d").c_str(), -1);
    Configure(0, 0);
    Start();
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_OPEN_FAILED);
    EXPECT_EQ(Port().hInterface, RTS_INVALID_HANDLE);
    Bytes block{1, 2, 3};
    // The handle is valid although the device is not open, hence ERR_FAILED and not ERR_PARAMETER.
    EXPECT_EQ(blkdrvcom::BlkDrvSend(Port().hBlkDrv, BlkDrvAddress{}, DataUnit{block.data(), 3}), ERR_FAILED);
    // Changed without a restart, so the retry has to read the device name anew.
    SettgSetStringValue("SysCom", "Device", PtyPair::Template(), -1);
    m_clock->Advance(1000);
    blkdrvcom::CycleStep();
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_OPEN_FAILED) << "not before 1500 ms";
    // 1000 + 500 reaches the 1500 ms exactly, which already counts as due.
    m_clock->Advance(500);
    blkdrvcom::CycleStep(); // to open
    blkdrvcom::CycleStep(); // opened and registered
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_RUNNING);
    EXPECT_NE(Port().hInterface, RTS_INVALID_HANDLE);
    EXPECT_TRUE(LogContains("Successfully opened COM interface", CMPID_CmpBlkDrvCom));
}

TEST_F(SerialFraming, WithoutItsTaskTheCommunicationCycleDoesTheWork)
{
    // The task component is not running here, so the task cannot start.
    ASSERT_EQ(m_driverHook(CH_INIT_COMM, 0, 0), ERR_OK);
    Bytes data{0x23, 0x42};
    ASSERT_TRUE(m_pty.Write(HandFrame('<', WithCrc(PacketToUs(data)))));
    // The loop below is bounded by passes, not by time, so the bytes must have arrived before it
    // starts.
    ASSERT_TRUE(m_pty.WaitQueued(4));
    for (int i = 0; i < 50 && Delivered().empty(); ++i)
        m_driverHook(CH_COMM_CYCLE, 0, 0);
    ASSERT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(Delivered()[0], data);
    Bytes block{1, 2, 3, 4};
    ASSERT_EQ(Send(block), ERR_OK);
    m_driverHook(CH_COMM_CYCLE, 0, 0);
    Bytes expect = HandFrame('<', WithCrc(block));
    EXPECT_EQ(m_pty.Read(expect.size(), 2000), expect);
    // Once the communication is stopped the cycle leaves the port alone.
    m_driverHook(CH_EXIT_COMM, 0, 0);
    // Sending is still accepted after CH_EXIT_COMM; the block just stays queued, which gives the
    // next cycle something it must not write.
    ASSERT_EQ(Send(block), ERR_OK);
    m_driverHook(CH_COMM_CYCLE, 0, 0);
    EXPECT_TRUE(m_pty.Read(1, 20).empty());
}

} // namespace
} // namespace rts::test
