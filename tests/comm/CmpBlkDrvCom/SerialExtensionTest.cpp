// The two extensions on a fake clock, with the simulated controller's serial
// carrier (its own frame code) or the test as the other end: auto addressing
// between two ends that start with the same address, half duplex with its
// negotiation, its alternating turns and its retry and give-up, and the
// settings that choose the mode.
#include "SerialDriverFixture.h"

namespace rts::test {
namespace {

class SerialExtension : public SerialDriverTest {
  protected:
    // Steps the driver and the peer in turn, the clock moving ms per step;
    // the condition is looked at after each of them.
    template <typename F>
    bool Both(simctl::SerialCarrier& peer, F cond, int n = 2000, RTS_UI32 ms = 5)
    {
        for (int i = 0; i < n; ++i) {
            if (cond())
                return true;
            m_clock->Advance(ms);
            blkdrvcom::CycleStep();
            if (cond())
                return true;
            peer.Process([this](const uint8_t* p, size_t k) { m_peerGot.emplace_back(p, p + k); });
        }
        return cond();
    }
    RTS_RESULT Send(const Bytes& block)
    {
        return blkdrvcom::BlkDrvSend(Port().hBlkDrv, BlkDrvAddress{}, DataUnit{const_cast<RTS_UI8*>(block.data()),
                                                                  (RTS_UI32)block.size()});
    }
    RTS_I32 Setting(const char* key)
    {
        RTS_I32 v = -1;
        SettgGetIntValue("CmpBlkDrvCom", key, &v, -1, 0);
        return v;
    }
    std::vector<Bytes> m_peerGot;
};

TEST_F(SerialExtension, TwoEndsAtTheSameAddressEndWithTheNextOne)
{
    Configure(1, 0, 3);
    Start();
    ASSERT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_AUTO_ADDRESSING);
    EXPECT_EQ(OwnWords(), (Bytes{0x00, 0x03}));
    simctl::SerialOptions opt;
    opt.address = 3;
    simctl::SerialCarrier peer(dup(m_pty.Master()), opt);
    // The driver announces itself after its interval; the peer, at the same
    // address, proposes the next; the driver takes it and registers anew.
    ASSERT_TRUE(Both(peer, [&] { return Port().byLocalAddress == 4 && Port().ulState == BLKDRVCOM_STATE_RUNNING; }));
    EXPECT_EQ(peer.Stats().lastAssigned, 4);
    EXPECT_EQ(Port().byPeerAddress, 3);
    EXPECT_EQ(OwnWords(), (Bytes{0x00, 0x04}));
    EXPECT_EQ(Setting("Com.0.LocalAddress"), 4);
    EXPECT_TRUE(LogContains("local address: 0x04", CMPID_CmpBlkDrvCom));
}

TEST_F(SerialExtension, AnAnnouncementAtTheOwnAddressIsAnsweredWithTheNext)
{
    Configure(1, 0, 3);
    Start();
    struct Case {
        Bytes content;
        Bytes answer; // empty: no answer
    } cases[] = {
        {{3, 0xFC}, {4, 3, 0xFB, 0xFC}},       // the same address: the next one
        {{9, 0xF6}, {9, 3, 0xF6, 0xFC}},       // another address: it is confirmed
        {{254, 0x01}, {254, 3, 0x01, 0xFC}},
        {{3, 0x03}, {}},                        // complement wrong
        {{3, 0xFC, 0x00}, {}},                  // no such length
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_pty.Write(HandFrame('H', c.content)));
        ASSERT_TRUE(m_pty.WaitQueued(4));
        for (int i = 0; i < 3; ++i) {
            m_clock->Advance(5);
            blkdrvcom::CycleStep();
        }
        if (c.answer.empty()) {
            EXPECT_TRUE(m_pty.Read(1, 30).empty()) << int(c.content[0]);
        } else {
            Bytes expect = HandFrame('H', c.answer);
            EXPECT_EQ(m_pty.Read(expect.size(), 2000), expect) << int(c.content[0]);
        }
    }
    EXPECT_EQ(Port().byLocalAddress, 3);
}

// Half duplex, forced at both ends or detected by the driver: the ends take
// turns, each turn carrying one data block or the turn frame.
TEST_F(SerialExtension, HalfDuplexEndsAlternate)
{
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "forced" : "detected");
        Stop();
        Delivered().clear();
        m_peerGot.clear();
        Configure(mode == 1 ? 0 : 2, mode, 3);
        Start();
        simctl::SerialOptions opt;
        opt.address = 3; // the same as the driver's: the answering end moves on
        simctl::SerialCarrier peer(dup(m_pty.Master()), opt);
        ASSERT_TRUE(Both(peer, [&] { return peer.HalfDuplex() && Port().ulState == BLKDRVCOM_STATE_HD_OWN_TURN; }));
        EXPECT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_HALF_DUPLEX);
        EXPECT_EQ(Port().byLocalAddress, 3);
        EXPECT_EQ(Port().byPeerAddress, 4) << "the confirmation carries the answering end's new address";
        EXPECT_EQ(OwnWords(), (Bytes{0x00, 0x03})) << "registered with 8 address bits";
        // Blocks both ways: the driver's wait for its turn, the peer's go one per turn.
        for (int i = 0; i < 5; ++i)
            peer.Send(PacketToUs(Bytes{0x50, (RTS_UI8)i}));
        int sent = 0, refused = 0;
        ASSERT_TRUE(Both(peer, [&] {
            if (sent < 5) {
                RTS_RESULT r = Send(Bytes{0xC5, 0, 0, 1, (RTS_UI8)sent});
                if (r == ERR_OK)
                    ++sent;
                else if (r == ERR_OVERFLOW)
                    ++refused;
            }
            return sent == 5 && m_peerGot.size() == 5 && Delivered().size() == 5;
        }));
        EXPECT_GT(refused, 0) << "not in its turn, the driver refuses";
        EXPECT_EQ(peer.Stats().outOfTurn, 0u) << "the driver sent twice in one turn";
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(m_peerGot[i], (Bytes{0xC5, 0, 0, 1, (RTS_UI8)i}));
            EXPECT_EQ(Delivered()[i], (Bytes{0x50, (RTS_UI8)i}));
        }
        EXPECT_GE(peer.Stats().turnsTaken, 5u);
        if (mode == 2) {
            EXPECT_TRUE(LogContains("Switching from None to HalfDuplex", CMPID_CmpBlkDrvCom));
        }
    }
}

TEST_F(SerialExtension, ASilentPeerGetsOneRetryThenNegotiationStartsAgain)
{
    Configure(0, 1, 3);
    Start();
    simctl::SerialOptions opt;
    simctl::SerialCarrier peer(dup(m_pty.Master()), opt);
    ASSERT_TRUE(Both(peer, [&] { return Port().ulState == BLKDRVCOM_STATE_HD_PEER_TURN && Port().byPendingTurn == 1; }));
    // From here the peer says nothing more.
    auto stepFor = [&](RTS_UI32 ms) {
        for (RTS_UI32 t = 0; t < ms; t += 10) {
            m_clock->Advance(10);
            blkdrvcom::CycleStep();
        }
    };
    m_pty.Read(1u << 16, 50); // the driver's last frame, still on its way
    stepFor(1990);
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_HD_PEER_TURN);
    stepFor(100);
    // The retry: the turn frame once more.
    Bytes retry = m_pty.Read(2, 2000);
    EXPECT_FALSE(retry.empty());
    EXPECT_EQ(retry.size() >= 2 ? retry[1] : 0, 'T');
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_HD_PEER_TURN);
    stepFor(2100);
    EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_HD_NEGOTIATING);
    Bytes block{1, 2, 3};
    EXPECT_EQ(Send(block), ERR_OVERFLOW) << "no turn while negotiating";
}

TEST_F(SerialExtension, ABadHalfDuplexFrameChangesNothing)
{
    Configure(0, 1, 3);
    Start();
    simctl::SerialOptions opt;
    simctl::SerialCarrier peer(dup(m_pty.Master()), opt);
    ASSERT_TRUE(Both(peer, [&] { return Port().ulState == BLKDRVCOM_STATE_HD_PEER_TURN; }));
    blkdrvcom::PortView before = Port();
    Bytes turn = WithCrc(Bytes{1, 131, (RTS_UI8)before.usToken, (RTS_UI8)(before.usToken >> 8)});
    Bytes badCrc = turn;
    badCrc.back() ^= 0xFF;
    Bytes notOne = WithCrc(Bytes{2, 131, (RTS_UI8)before.usToken, (RTS_UI8)(before.usToken >> 8)});
    int crcErrors = LogCount("CRC error");
    for (const Bytes& c : {badCrc, notOne, Bytes{1, 131, 0, 0, 0}}) {
        ASSERT_TRUE(m_pty.Write(HandFrame('T', c)));
        ASSERT_TRUE(m_pty.WaitQueued(1));
        m_clock->Advance(1);
        blkdrvcom::CycleStep();
        EXPECT_EQ(Port().ulState, (RTS_UI32)BLKDRVCOM_STATE_HD_PEER_TURN);
    }
    EXPECT_EQ(LogCount("CRC error"), crcErrors + 1);
}

TEST_F(SerialDriverTest, SettingsChooseThePortAndItsMode)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> keys;
        RTS_UI32 mode;
        RTS_UI8 local;
        RTS_I32 storedLocal; // -1: the setting stays absent
    } cases[] = {
        {"defaults detect", {}, BLKDRVCOM_MODE_BASIC, 0, -1},
        {"255 is no address", {{"Com.0.LocalAddress", 255}, {"Com.0.EnableAutoAddressing", 1}},
         BLKDRVCOM_MODE_AUTO_ADDRESSING, 0, 0},
        {"forced half duplex wins", {{"Com.0.EnableAutoAddressing", 1}, {"Com.0.HalfDuplexAutoNegotiate", 1},
                                     {"Com.0.LocalAddress", 7}},
         BLKDRVCOM_MODE_HALF_DUPLEX, 7, 7},
        {"basic", {{"Com.0.EnableAutoAddressing", 0}, {"Com.0.HalfDuplexAutoNegotiate", 0}}, BLKDRVCOM_MODE_BASIC,
         1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        SettgClearComponent("CmpBlkDrvCom");
        SettgSetIntValue("CmpBlkDrvCom", "Com.0.Port", m_pty.Port(), 10);
        for (auto& [k, v] : c.keys)
            SettgSetIntValue("CmpBlkDrvCom", k, v, 10);
        Start();
        ASSERT_EQ(blkdrvcom::PortCount(), 1u);
        EXPECT_EQ(Port().ulMode, c.mode);
        EXPECT_EQ(OwnWords(), (Bytes{0x00, c.local}));
        RTS_I32 stored = -1;
        SettgGetIntValue("CmpBlkDrvCom", "Com.0.LocalAddress", &stored, -1, 0);
        EXPECT_EQ(stored, c.storedLocal);
        EXPECT_EQ(std::string(Port().szName), "COM<" + std::to_string(m_pty.Port()) + ">");
    }
}

TEST_F(SerialDriverTest, LegacyKeysConfigureOnePort)
{
    SettgSetIntValue("CmpBlkDrvCom", "ComPort", m_pty.Port(), 10);
    SettgSetStringValue("CmpBlkDrvCom", "Name", "line one with a long name", -1);
    SettgSetIntValue("CmpBlkDrvCom", "LocalAddress", 255, 10);
    SettgSetIntValue("CmpBlkDrvCom", "EnableAutoAddressing", 1, 10);
    Start();
    ASSERT_EQ(blkdrvcom::PortCount(), 1u);
    EXPECT_EQ(Port().ulComPort, (RTS_UI32)m_pty.Port());
    EXPECT_EQ(std::string(Port().szName), "line one with a lon");
    EXPECT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_AUTO_ADDRESSING);
    RTS_I32 stored = -1;
    SettgGetIntValue("CmpBlkDrvCom", "LocalAddress", &stored, -1, 0);
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(Port().byLocalAddress, 0);
}

} // namespace
} // namespace rts::test
