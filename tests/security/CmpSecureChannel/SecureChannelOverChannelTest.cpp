// The secure channel as a transport drives it: each frame goes out with the
// real channel client as one message, and the channel's reply (one frame) is
// fed back, until the plaintext reply arrives. The peer is the simulated
// controller's layer-4 server with its TLS server in front of its services.
#include "../../comm/CmpChannelMgr/ChannelFixture.h"
#include "SecChFixture.h"
#include "SimServices.h"

namespace rts::test {
namespace {

class SecChOverChannel : public ChannelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        m_cfg.bigEndian = GetParam();
        std::string err;
        ASSERT_TRUE(m_secure.Load(SecChEnvironment::Current()->Cert(), SecChEnvironment::Current()->Key(), &err))
            << err;
        Start(false);
        m_services = std::make_unique<simctl::Services>(m_cfg, m_stats, [](const std::string&) {});
        // the controller's dispatch: a frame goes to the TLS server, its plaintext to the services
        m_server = std::make_unique<simctl::ChannelServer>(
            m_cfg, m_stats,
            [this](int, const simctl::Bytes& peer, const simctl::Bytes& data) {
                m_toClient.Put(
                    simctl::BuildRouterReply(peer, m_peerWords, simctl::kServiceChannel, data, m_cfg.faults),
                    m_inbound);
            },
            [this](const simctl::Bytes& req) {
                if (simctl::LooksLikeSecureFrame(req, m_cfg.bigEndian))
                    return m_secure.Handle(req, m_cfg.bigEndian,
                                           [this](const simctl::Bytes& r) { return m_services->Handle(r); });
                return m_services->Handle(req);
            },
            [](const std::string&) {});
        RTS_UI8 order = 0;
        ASSERT_EQ(Open(64000, &m_channel, &m_granted, &order), ERR_OK);
        ASSERT_EQ(NetClientRegisterAppInterface(m_channel, &m_app.itf), ERR_OK);
        RTS_RESULT r = ERR_FAILED;
        m_ctx = SecChClientInit(&SendOnChannel, this, &Receive, this, m_tls.h, m_granted, order, &r);
        ASSERT_EQ(r, ERR_OK);
    }
    void TearDown() override
    {
        if (m_ctx != RTS_INVALID_HANDLE)
            SecChClientCleanup(m_ctx);
        ChannelTest::TearDown();
    }

    static RTS_RESULT SendOnChannel(const DataUnit* pFrame, void* pUser)
    {
        auto* self = static_cast<SecChOverChannel*>(pUser);
        self->m_frames.emplace_back(pFrame->pData, pFrame->pData + pFrame->ulCount);
        Bytes& f = self->m_frames.back();
        return NetClientSend(self->m_channel, DataUnit{f.data(), (RTS_UI32)f.size()});
    }
    static void Receive(const DataUnit* pPlain, void* pUser)
    {
        static_cast<SecChOverChannel*>(pUser)->m_replies.emplace_back(pPlain->pData, pPlain->pData + pPlain->ulCount);
    }

    // One service through the secure channel: every channel reply is the answer
    // to the frame last sent, fed in until the plaintext reply has come.
    RTS_RESULT Service(const Bytes& request)
    {
        Bytes req = request;
        const size_t before = m_replies.size();
        DataUnit du{req.data(), (RTS_UI32)req.size()};
        RTS_RESULT r = SecChClientSendData(m_ctx, &du);
        while (r == ERR_OK && m_replies.size() == before) {
            const size_t seen = m_app.messages.size();
            for (int i = 0; i < 10000 && m_app.messages.size() == seen && m_app.errors.empty(); ++i)
                Step(10);
            if (m_app.messages.size() == seen)
                return ERR_TIMEOUT;
            Bytes frame = m_app.messages.back();
            DataUnit in{frame.data(), (RTS_UI32)frame.size()};
            r = SecChClientDataReceived(m_ctx, &in);
        }
        return r;
    }

    // A service request header of the controller's byte order and no content.
    Bytes Header(RTS_UI16 group, RTS_UI16 service) const
    {
        const bool be = m_cfg.bigEndian;
        Bytes b;
        auto put16 = [&](RTS_UI16 v) {
            b.push_back(be ? RTS_UI8(v >> 8) : RTS_UI8(v));
            b.push_back(be ? RTS_UI8(v) : RTS_UI8(v >> 8));
        };
        put16(0xCD55);
        put16(16);
        put16(group);
        put16(service);
        b.insert(b.end(), 12, 0); // session, content size, reserved
        return b;
    }
    RTS_UI16 Group(const Bytes& reply) const
    {
        return m_cfg.bigEndian ? RTS_UI16(reply[4] << 8 | reply[5]) : RTS_UI16(reply[4] | reply[5] << 8);
    }

    VerifyLog m_log;
    ClientTls m_tls{&m_log};
    simctl::SecureServer m_secure{[](const std::string&) {}};
    std::unique_ptr<simctl::Services> m_services;
    RTS_UI16 m_channel = 0;
    RTS_UI32 m_granted = 0;
    RTS_HANDLE m_ctx = RTS_INVALID_HANDLE;
    AppRecorder m_app;
    std::deque<Bytes> m_frames;
    std::vector<Bytes> m_replies;
};

TEST_P(SecChOverChannel, HandshakeThenServicesComeBackDecrypted)
{
    EXPECT_EQ(m_granted, 64000u);
    ASSERT_EQ(Service(Header(1, 1)), ERR_OK);
    ASSERT_EQ(m_replies.size(), 1u);
    EXPECT_EQ(Group(m_replies[0]), 0x81) << "the device identification's reply";
    EXPECT_EQ(m_frames.size(), 3u) << "hello, key exchange and Finished, then the request";
    EXPECT_EQ(m_secure.Handshakes(), 1u);
    EXPECT_EQ(m_stats.services, 1u);
    ASSERT_EQ(Service(Header(1, 10)), ERR_OK);
    EXPECT_EQ(m_frames.size(), 4u) << "after the handshake a request is one frame";
    EXPECT_EQ(Group(m_replies[1]), 0x81);
    EXPECT_EQ(m_stats.services, 2u);
    EXPECT_TRUE(m_app.errors.empty());
    for (const Bytes& f : m_frames)
        EXPECT_LE(f.size(), m_granted);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, SecChOverChannel, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("BigEndian") : std::string("Little"); });

} // namespace
} // namespace rts::test
