// The whole stack over a serial line: router, channel manager, channel client
// and the serial driver on one end of a pseudo-terminal, the simulated
// controller's serial carrier on the other. A channel opens and carries a
// service request and its reply in each protocol mode.
#include <chrono>

#include "SerialDriverFixture.h"
#include "SimBTag.h"
#include "SimController.h"
#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "comm/CmpChannelMgr/ChannelFixture.h"

CMP_DECLARE_ENTRY(CmpChannelClient);

namespace rts::test {
namespace {

class SerialChannel : public SerialDriverTest {
  protected:
    SerialChannel() { m_useFakeClock = false; } // the controller runs on its own thread

    void StartAbove() override
    {
        CmpEntryInfo mg{}, cl{};
        ASSERT_EQ(CmpChannelMgr__Entry(&mg), ERR_OK);
        ASSERT_EQ(CmpChannelClient__Entry(&cl), ERR_OK);
        m_mgrHook = mg.pfHookFunction;
        m_clientHook = cl.pfHookFunction;
        ASSERT_EQ(m_mgrHook(CH_INIT2, 0, 0), ERR_OK);
        ASSERT_EQ(m_clientHook(CH_INIT2, 0, 0), ERR_OK);
    }
    void StopAbove() override
    {
        m_clientHook(CH_EXIT3, 0, 0);
        m_clientHook(CH_EXIT2, 0, 0);
        m_mgrHook(CH_EXIT2, 0, 0);
    }
    void TearDown() override
    {
        SerialDriverTest::TearDown();
        m_sim.Stop();
    }

    // Brings both ends up; the controller's line address and node address
    // follow the mode: 1-bit addresses in the basic protocol, 8-bit else.
    void Bring(int autoAddressing, int halfDuplex)
    {
        Configure(autoAddressing, halfDuplex, 3);
        std::string error;
        simctl::SerialOptions opt;
        opt.address = 5;
        const bool basic = autoAddressing != 1 && halfDuplex != 1;
        BlkDrvAddress blk{};
        blk.nLength = 1;
        blk.address[0] = basic ? 0 : 5;
        Start(&ChannelMgrHandleData);
        NodeAddress node{};
        ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_SERIAL, basic ? 1 : 8, &blk, &node), ERR_OK);
        const auto* w = reinterpret_cast<const RTS_UI8*>(node.address);
        m_peerWords.assign(w, w + 2 * node.nCount);
        opt.node = m_peerWords;
        ASSERT_TRUE(m_sim.AttachSerial(dup(m_pty.Master()), opt, &error)) << error;
        ASSERT_TRUE(m_sim.Start(&error)) << error;
    }

    // Runs the client's side until the condition holds or ms pass.
    template <typename F>
    bool Run(F cond, int ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (cond())
                return true;
            blkdrvcom::CycleStep();
            ChannelMgrCommCycleStep(SysTimeGetMs());
            m_routerHook(CH_COMM_CYCLE, 0, 0);
        }
        return cond();
    }

    // Opens a channel, sends a device identification request and waits for
    // its reply.
    void ExchangeAMessage()
    {
        PeerAddress peer{0u, 0, (RTS_UI32)m_peerWords.size() / 2,
                         reinterpret_cast<const RTS_UI16*>(m_peerWords.data())};
        RTS_UI32 req = 0;
        ASSERT_EQ(NetClientOpenChannel(peer, 4096, &req), ERR_REQUEST_PENDING);
        RTS_UI16 handle = 0;
        RTS_UI32 granted = 0;
        RTS_UI8 order = 0;
        RTS_RESULT r = ERR_REQUEST_PENDING;
        ASSERT_TRUE(Run([&] {
            r = NetClientOpenChannelResult(req, &handle, &granted, &order);
            return r != ERR_REQUEST_PENDING;
        }));
        ASSERT_EQ(r, ERR_OK);
        ASSERT_EQ(NetClientRegisterAppInterface(handle, &m_app.itf), ERR_OK);
        simctl::ServiceHeader h;
        h.group = 1;
        h.service = 1;
        simctl::Bytes msg = simctl::BuildService(h, {}, simctl::Order{});
        ASSERT_EQ(NetClientSend(handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
        ASSERT_TRUE(Run([&] { return !m_app.messages.empty() || !m_app.errors.empty(); }));
        ASSERT_EQ(m_app.errors.size(), 0u);
        simctl::ServiceHeader back;
        simctl::Bytes content;
        ASSERT_TRUE(simctl::ParseService(m_app.messages[0], simctl::Order{}, back, content));
        EXPECT_EQ(back.group, 0x81);
        EXPECT_EQ(back.service, 1);
        EXPECT_FALSE(content.empty());
        NetClientCloseChannel(handle);
    }

    PF_CmpHookFunction m_mgrHook = nullptr, m_clientHook = nullptr;
    simctl::SimController m_sim;
    Bytes m_peerWords;
    AppRecorder m_app;
};

TEST_F(SerialChannel, BasicProtocol)
{
    Bring(0, 0);
    ExchangeAMessage();
    EXPECT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_BASIC);
    EXPECT_GT(m_sim.GetSerialStats().framesIn, 2u);
    EXPECT_EQ(m_sim.GetSerialStats().badFrames, 0u);
}

TEST_F(SerialChannel, AutoAddressing)
{
    Bring(1, 0);
    ExchangeAMessage();
    EXPECT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_AUTO_ADDRESSING);
    EXPECT_EQ(m_sim.GetSerialStats().badFrames, 0u);
}

TEST_F(SerialChannel, HalfDuplex)
{
    Bring(0, 1);
    ASSERT_TRUE(Run([&] { return Port().ulState == BLKDRVCOM_STATE_HD_OWN_TURN ||
                                 Port().ulState == BLKDRVCOM_STATE_HD_PEER_TURN; }));
    ExchangeAMessage();
    EXPECT_EQ(Port().ulMode, (RTS_UI32)BLKDRVCOM_MODE_HALF_DUPLEX);
    simctl::SerialStats st = m_sim.GetSerialStats();
    EXPECT_TRUE(m_sim.GetSerialStats().framesOut > 0);
    EXPECT_EQ(st.outOfTurn, 0u) << "the driver sent while the controller held the turn";
    EXPECT_EQ(st.badFrames, 0u);
}

} // namespace
} // namespace rts::test
