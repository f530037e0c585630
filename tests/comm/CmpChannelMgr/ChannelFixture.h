// The client stack (memory pools, router, channel manager, channel client) on
// a fake clock, one serial network to a peer node, and an in-memory link that
// can drop, duplicate and reorder packets. The peer is either the simulated
// controller's channel server (in process, stepped on the same clock) or the
// test itself, which reads what was sent and injects packets by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimChannel.h"
#include "SimRouter.h"
#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/FakeBlockDriver.h"
#include "support/LogCapture.h"

namespace rts::test {

inline std::atomic<RTS_UI32> g_chNow{100000};
inline RTS_UI32 ChannelNow() { return g_chNow.load(); }

inline RTS_UI32 Le32(const Bytes& b, size_t at)
{
    return RTS_UI32(b[at]) | RTS_UI32(b[at + 1]) << 8 | RTS_UI32(b[at + 2]) << 16 | RTS_UI32(b[at + 3]) << 24;
}
inline RTS_UI16 Le16(const Bytes& b, size_t at) { return RTS_UI16(b[at] | b[at + 1] << 8); }

// What one direction of the link does to packets: every k-th is dropped,
// duplicated or held back behind the next one (0: never).
struct LinkFaults {
    RTS_UI32 dropEvery = 0;
    RTS_UI32 duplicateEvery = 0;
    RTS_UI32 reorderEvery = 0;
};

// One direction of the link.
class LinkLane {
  public:
    LinkFaults faults;
    void Put(const Bytes& p, std::deque<Bytes>& out)
    {
        ++m_count;
        if (faults.dropEvery && m_count % faults.dropEvery == 0)
            return;
        if (faults.reorderEvery && m_count % faults.reorderEvery == 0 && m_held.empty()) {
            m_held = p;
            return;
        }
        out.push_back(p);
        if (faults.duplicateEvery && m_count % faults.duplicateEvery == 0)
            out.push_back(p);
        if (!m_held.empty()) {
            out.push_back(m_held);
            m_held.clear();
        }
    }
    // A packet held back goes out when nothing follows it.
    void Flush(std::deque<Bytes>& out)
    {
        if (!m_held.empty())
            out.push_back(m_held);
        m_held.clear();
    }

  private:
    RTS_UI32 m_count = 0;
    Bytes m_held;
};

// The transport's side of a channel: records what its callbacks got.
struct AppRecorder {
    struct Owner {
        void* self;
        RTS_UINTPTR user;
    } owner{nullptr, 0};
    ChannelAppInterface itf{};
    std::vector<Bytes> messages;
    std::vector<RTS_UI32> errors;
    std::function<void()> inMessage; // runs inside the message callback
    AppRecorder()
    {
        owner.user = (RTS_UINTPTR)this;
        itf.pOwner = &owner;
        itf.pfAppMessageReceived = [](RTS_UINTPTR u, RTS_UI16, DataUnit m) -> RTS_RESULT {
            auto* self = reinterpret_cast<AppRecorder*>(u);
            self->messages.emplace_back(m.pData, m.pData + m.ulCount);
            if (self->inMessage)
                self->inMessage();
            return ERR_OK;
        };
        itf.pfAppChannelError = [](RTS_UINTPTR u, RTS_UI16, RTS_UI32 e, ChannelAppInterface*) -> RTS_RESULT {
            reinterpret_cast<AppRecorder*>(u)->errors.push_back(e);
            return ERR_OK;
        };
    }
};

class ChannelTest : public ::testing::Test {
  protected:
    static constexpr RTS_UI8 kOwnBlk = 0x05;
    static constexpr RTS_UI8 kPeerBlk = 0x07;

    void SetUp() override
    {
        char tmpl[] = "/tmp/channelXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_ini = m_dir + "/Rondel.ini";
        std::FILE* f = std::fopen(m_ini.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        SettgSetDatabaseName(m_ini.c_str());
        g_chNow = 100000;
        SysTimeSetMsSource(&ChannelNow);
        CmpEntryInfo mp{}, rt{}, mg{}, cl{};
        ASSERT_EQ(CmpMemPool__Entry(&mp), ERR_OK);
        ASSERT_EQ(CmpRouter__Entry(&rt), ERR_OK);
        ASSERT_EQ(CmpChannelMgr__Entry(&mg), ERR_OK);
        ASSERT_EQ(CmpChannelClient__Entry(&cl), ERR_OK);
        m_memPoolHook = mp.pfHookFunction;
        m_routerHook = rt.pfHookFunction;
        m_mgrHook = mg.pfHookFunction;
        m_clientHook = cl.pfHookFunction;
        m_memPoolHook(CH_INIT_SYSTEM, 0, 0);
    }

    void TearDown() override
    {
        Stop();
        m_memPoolHook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT_SYSTEM, 0, 0);
        SysTimeSetMsSource(nullptr);
        NetClientTestSetRandomSource(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void SetMgr(const char* key, int value) { SettgSetIntValue("CmpChannelMgr", key, value, 10); }

    // Brings the stack up; with a server, the simulated channel server is the peer.
    void Start(bool withServer = true)
    {
        ASSERT_EQ(m_routerHook(CH_INIT, 0, 0), ERR_OK);
        RouterTestSetServices(&ChannelMgrHandleData, nullptr);
        m_routerHook(CH_INIT2, 0, 0);
        ASSERT_EQ(m_mgrHook(CH_INIT2, 0, 0), ERR_OK);
        ASSERT_EQ(m_clientHook(CH_INIT2, 0, 0), ERR_OK);
        m_driver = std::make_unique<FakeBlockDriver>("com", BLKDRV_TYPE_SERIAL, 8, Bytes{kOwnBlk});
        ASSERT_EQ(m_driver->Register(), ERR_OK);
        BlkDrvAddress blk = MakeBlkAddr({kPeerBlk});
        NodeAddress node{};
        ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_SERIAL, 8, &blk, &node), ERR_OK);
        const auto* w = reinterpret_cast<const RTS_UI8*>(node.address);
        m_peerWords.assign(w, w + 2 * node.nCount);
        NodeAddress own{};
        ASSERT_EQ(RouterGetHostAddress(nullptr, &own), ERR_OK);
        const auto* o = reinterpret_cast<const RTS_UI8*>(own.address);
        m_ownWords.assign(o, o + 2 * own.nCount);
        if (withServer) {
            m_server = std::make_unique<simctl::ChannelServer>(
                m_cfg, m_stats,
                [this](int, const simctl::Bytes& peer, const simctl::Bytes& data) {
                    m_toClient.Put(simctl::BuildRouterReply(peer, m_peerWords, simctl::kServiceChannel, data,
                                                            m_cfg.faults),
                                   m_inbound);
                },
                [](const simctl::Bytes& req) { return Reply(req); }, [](const std::string&) {});
        }
        m_started = true;
    }

    void Stop()
    {
        if (!m_started)
            return;
        m_started = false;
        m_clientHook(CH_EXIT3, 0, 0);
        m_driver.reset();
        m_clientHook(CH_EXIT2, 0, 0);
        m_mgrHook(CH_EXIT2, 0, 0);
        m_routerHook(CH_EXIT, 0, 0);
        m_server.reset();
    }

    // The server's answer to a request: the bytes reversed.
    static Bytes Reply(const Bytes& req) { return Bytes(req.rbegin(), req.rend()); }

    PeerAddress Peer() const
    {
        return PeerAddress{0u, 0, (RTS_UI32)m_peerWords.size() / 2, reinterpret_cast<const RTS_UI16*>(m_peerWords.data())};
    }

    // The layer-4 data of every packet the client sent since the last call.
    std::vector<Bytes> TakeSent()
    {
        std::vector<Bytes> out;
        for (; m_consumed < m_driver->sent.size(); ++m_consumed) {
            const Bytes& p = m_driver->sent[m_consumed].packet;
            if (m_driver->sent[m_consumed].result != ERR_OK)
                continue;
            simctl::RouterHeader h;
            if (simctl::ParseRouterHeader(p.data(), p.size(), h) && h.service == simctl::kServiceChannel)
                out.emplace_back(p.begin() + (long)h.headerLength, p.end());
        }
        return out;
    }

    // Carries packets both ways until the link is quiet.
    void Pump()
    {
        for (int round = 0; round < 100000; ++round) {
            bool any = false;
            for (Bytes& d : TakeSent()) {
                any = true;
                m_sentLog.push_back(d);
                if (!m_server)
                    continue;
                std::deque<Bytes> toServer;
                m_toServer.Put(d, toServer);
                for (Bytes& x : toServer)
                    m_server->Handle(0, m_ownWords, x.data(), x.size(), g_chNow);
            }
            if (m_inbound.empty()) {
                m_toServer.Flush(m_flushed);
                for (Bytes& x : m_flushed)
                    if (m_server)
                        m_server->Handle(0, m_ownWords, x.data(), x.size(), g_chNow);
                bool flushedAny = !m_flushed.empty();
                m_flushed.clear();
                m_toClient.Flush(m_inbound);
                if (m_inbound.empty() && !flushedAny && !any)
                    return;
            }
            while (!m_inbound.empty()) {
                Bytes p = m_inbound.front();
                m_inbound.pop_front();
                m_driver->Inject(p, {kPeerBlk});
            }
        }
        FAIL() << "the link never went quiet";
    }

    // Advances the fake clock, runs one cycle of both ends and carries the packets.
    void Step(RTS_UI32 ms = 10)
    {
        g_chNow += ms;
        if (m_server)
            m_server->Tick(g_chNow);
        Pump();
        ChannelMgrCommCycleStep(g_chNow);
        Pump();
    }

    // A service-0x40 packet from the peer, as the router gets it.
    void InjectFromPeer(const Bytes& l4, const Bytes& senderWords = {})
    {
        simctl::Faults none;
        Bytes p = simctl::BuildRouterReply(m_ownWords, senderWords.empty() ? m_peerWords : senderWords,
                                           simctl::kServiceChannel, l4, none);
        m_driver->Inject(p, {kPeerBlk});
    }

    // Opens a channel and polls until it is decided.
    RTS_RESULT Open(RTS_UI32 size, RTS_UI16* pHandle, RTS_UI32* pGranted = nullptr, RTS_UI8* pOrder = nullptr)
    {
        RTS_UI32 req = 0;
        RTS_RESULT r = NetClientOpenChannel(Peer(), size, &req);
        if (r != ERR_REQUEST_PENDING)
            return r;
        RTS_UI32 granted = 0;
        RTS_UI8 order = 0;
        for (int i = 0; i < 2000; ++i) {
            Step(50);
            r = NetClientOpenChannelResult(req, pHandle, &granted, &order);
            if (r != ERR_REQUEST_PENDING)
                break;
        }
        if (pGranted)
            *pGranted = granted;
        if (pOrder)
            *pOrder = order;
        return r;
    }

    // Sends one request and steps until a reply or an error arrives.
    bool RoundTrip(RTS_UI16 h, AppRecorder& app, const Bytes& msg, int maxSteps = 100000)
    {
        size_t before = app.messages.size() + app.errors.size();
        if (NetClientSend(h, DataUnit{const_cast<RTS_UI8*>(msg.data()), (RTS_UI32)msg.size()}) != ERR_OK)
            return false;
        Pump();
        for (int i = 0; i < maxSteps && app.messages.size() + app.errors.size() == before; ++i)
            Step(10);
        return app.messages.size() + app.errors.size() > before;
    }

    // The channel buffer of an open channel (the reference is given back at once).
    ChannelState* State(RTS_UI16 channelId)
    {
        void* p = nullptr;
        if (NetClientGetChannel(Peer(), channelId, &p) != ERR_OK)
            return nullptr;
        NetClientReleaseChannel(p);
        return static_cast<ChannelState*>(p);
    }

    PF_CmpHookFunction m_memPoolHook = nullptr, m_routerHook = nullptr, m_mgrHook = nullptr, m_clientHook = nullptr;
    std::string m_dir, m_ini;
    bool m_started = false;
    std::unique_ptr<FakeBlockDriver> m_driver;
    size_t m_consumed = 0;
    Bytes m_peerWords, m_ownWords;
    simctl::Config m_cfg;
    simctl::Stats m_stats;
    std::unique_ptr<simctl::ChannelServer> m_server;
    LinkLane m_toServer, m_toClient;
    std::deque<Bytes> m_inbound, m_flushed;
    std::vector<Bytes> m_sentLog; // every layer-4 packet the client sent
};

// The slot of a block number in a channel buffer.
inline ChannelSlot& Slots(ChannelState* s, RTS_UI32 block)
{
    auto* slots = reinterpret_cast<ChannelSlot*>(reinterpret_cast<RTS_UI8*>(s) + CHANNEL_STATE_SIZE);
    return slots[block & (s->usSlots - 1u)];
}

// A meta packet sealed with its CRC-32 at offset 4.
inline Bytes Sealed(Bytes p)
{
    p[4] = p[5] = p[6] = p[7] = 0;
    RTS_UI32 crc = ChannelMgrCrc32(p.data(), (RTS_UI32)p.size());
    for (int i = 0; i < 4; ++i)
        p[4 + i] = RTS_UI8(crc >> (8 * i));
    return p;
}

inline void Put32(Bytes& b, RTS_UI32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(RTS_UI8(v >> (8 * i)));
}
inline void Put16(Bytes& b, RTS_UI16 v)
{
    b.push_back(RTS_UI8(v));
    b.push_back(RTS_UI8(v >> 8));
}

// An open response of version 0x102.
inline Bytes OpenResponse(RTS_UI32 reqId, RTS_UI16 result, RTS_UI16 channelId, RTS_UI32 granted, RTS_UI8 words,
                          RTS_UI32 check, RTS_UI8 flags = 0)
{
    Bytes p{0x83, 0};
    Put16(p, 0x0102);
    Put32(p, 0);
    Put32(p, reqId);
    Put16(p, result);
    Put16(p, channelId);
    Put32(p, granted);
    p.push_back(flags);
    p.push_back(words);
    Put16(p, 0);
    Put32(p, check);
    return Sealed(p);
}

} // namespace rts::test

namespace rts::test {

// A channel opened by the test playing the server by hand.
class HandChannelTest : public ChannelTest {
  protected:
    static constexpr RTS_UI16 kId = 0x21;
    static constexpr RTS_UI32 kCheck = 0xC0FFEE11;

    // The layer-4 packets the client sent since the last call.
    std::vector<Bytes> Sent()
    {
        Pump();
        std::vector<Bytes> out(m_sentLog.begin() + (long)m_seen, m_sentLog.end());
        m_seen = m_sentLog.size();
        return out;
    }

    RTS_UI8 Words() const { return RTS_UI8(m_ownWords.size() / 2 + m_peerWords.size() / 2 + 2); }

    void OpenByHand(RTS_UI32 granted = 1000)
    {
        Start(false);
        RTS_UI32 req = 0;
        ASSERT_EQ(NetClientOpenChannel(Peer(), granted, &req), ERR_REQUEST_PENDING);
        std::vector<Bytes> s = Sent();
        ASSERT_EQ(s.size(), 1u);
        InjectFromPeer(OpenResponse(Le32(s[0], 8), 0, kId, granted, Words(), kCheck));
        ASSERT_EQ(NetClientOpenChannelResult(req, &m_handle, nullptr, nullptr), ERR_OK);
        ASSERT_EQ(NetClientRegisterAppInterface(m_handle, &m_app.itf), ERR_OK);
        m_state = State(kId);
        ASSERT_NE(m_state, nullptr);
        m_block = m_state->usMaxBlockSize;
    }

    // A layer-4 packet of the server: header, then the fields.
    Bytes Block(RTS_UI8 type, RTS_UI8 flags, const std::vector<RTS_UI32>& fields, const Bytes& data = {},
                RTS_UI32 check = kCheck) const
    {
        Bytes p{type, flags};
        Put16(p, kId);
        Put32(p, check);
        for (RTS_UI32 f : fields)
            Put32(p, f);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    Bytes Ack(RTS_UI32 n) const { return Block(L4_PT_ACK, 0, {n}); }
    Bytes KeepAlive() const { return Block(L4_PT_KEEPALIVE, 0, {}); }
    // The server's notice that it closed channel `id`.
    static Bytes CloseNotice(RTS_UI16 id, RTS_UI32 check, RTS_UI16 reason)
    {
        Bytes p{META_CLOSED_BY_PEER, 0};
        Put16(p, 0x0102);
        Put32(p, 0);
        Put16(p, id);
        Put16(p, reason);
        Put32(p, check);
        return Sealed(p);
    }
    // Data block b of a reply; the first carries size and CRC-32 of the whole message.
    Bytes Data(RTS_UI32 b, RTS_UI32 ack, const Bytes& msg, size_t pos, size_t len, bool first) const
    {
        Bytes part(msg.begin() + (long)pos, msg.begin() + (long)(pos + len));
        if (first)
            return Block(L4_PT_DATA, L4_PTF_FIRSTPACKAGE,
                         {b, ack, (RTS_UI32)msg.size(), ChannelMgrCrc32(msg.data(), (RTS_UI32)msg.size())}, part);
        return Block(L4_PT_DATA, 0, {b, ack}, part);
    }

    // Sends a one-block request and acknowledges it, so the peer has the turn.
    void RequestSent(RTS_UI32 ackNumber = 1)
    {
        m_request = Bytes(10, 0x5A);
        ASSERT_EQ(NetClientSend(m_handle, DataUnit{m_request.data(), 10}), ERR_OK);
        Sent();
        InjectFromPeer(Ack(ackNumber));
        ASSERT_EQ(m_state->pSendMessage, nullptr) << "the request is complete";
    }

    size_t m_seen = 0;
    RTS_UI16 m_handle = 0, m_block = 0;
    ChannelState* m_state = nullptr;
    AppRecorder m_app;
    Bytes m_request;
};

} // namespace rts::test
