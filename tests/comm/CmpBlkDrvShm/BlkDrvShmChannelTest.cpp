// A channel message between two processes over shared memory: the client stack
// (router, channel manager, channel client) over the block driver here, and in
// a child process the simulated controller's channel server behind a slot peer
// of the test's own, which answers each request with its bytes reversed.
#include "support/TestName.h"
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <deque>
#include <string>

#include "SimChannel.h"
#include "SimRouter.h"
#include "comm/CmpBlkDrvShm/CmpBlkDrvShmInternal.h"
#include "comm/CmpChannelMgr/ChannelFixture.h"
#include "comm/CmpRouter/CmpRouterInternal.h"
#include "support/SelfChild.h"
#include "support/SysFileTestSupport.h"
#include "support/ShmSlotPeer.h"

namespace {

using rts::test::Bytes;

constexpr int kServerNumber = 1;

class ShmChannel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rts::test::StartFiles(m_dir, "", false);
        m_base = "c" + std::to_string(getpid()) + "_" + rts::test::CurrentTestName();
        m_base.resize(m_base.size() < 40 ? m_base.size() : 40);
        SettgSetStringValue("CmpBlkDrvShm", "BaseName", m_base.c_str(), -1);
        rts::test::g_chNow = 100000;
        SysTimeSetMsSource(&rts::test::ChannelNow);
    }
    void TearDown() override
    {
        if (m_child.pid > 0) {
            kill(m_child.pid, SIGTERM);
            EXPECT_EQ(rts::test::Reap(m_child), 0);
        }
        if (m_up) {
            m_client(CH_EXIT3, 0, 0);
            m_drv(CH_EXIT_COMM, 0, 0);
            m_drv(CH_EXIT3, 0, 0);
            m_client(CH_EXIT2, 0, 0);
            m_mgr(CH_EXIT2, 0, 0);
            m_router(CH_EXIT, 0, 0);
            m_pool(CH_EXIT, 0, 0);
            m_pool(CH_EXIT_SYSTEM, 0, 0);
        }
        BlkDrvShmTestNoTask(false);
        SysTimeSetMsSource(nullptr);
    }

    // The client stack with the block driver as its only network.
    void StartStack()
    {
        CmpEntryInfo mp{}, rt{}, mg{}, cl{}, dr{};
        ASSERT_EQ(CmpMemPool__Entry(&mp), ERR_OK);
        ASSERT_EQ(CmpRouter__Entry(&rt), ERR_OK);
        ASSERT_EQ(CmpChannelMgr__Entry(&mg), ERR_OK);
        ASSERT_EQ(CmpChannelClient__Entry(&cl), ERR_OK);
        ASSERT_EQ(CmpBlkDrvShm__Entry(&dr), ERR_OK);
        m_pool = mp.pfHookFunction;
        m_router = rt.pfHookFunction;
        m_mgr = mg.pfHookFunction;
        m_client = cl.pfHookFunction;
        m_drv = dr.pfHookFunction;
        m_pool(CH_INIT_SYSTEM, 0, 0);
        ASSERT_EQ(m_router(CH_INIT, 0, 0), ERR_OK);
        RouterTestSetServices(&ChannelMgrHandleData, nullptr);
        m_router(CH_INIT2, 0, 0);
        ASSERT_EQ(m_mgr(CH_INIT2, 0, 0), ERR_OK);
        ASSERT_EQ(m_client(CH_INIT2, 0, 0), ERR_OK);
        BlkDrvShmTestNoTask(true);
        m_drv(CH_INIT, 0, 0);
        ASSERT_EQ(m_drv(CH_INIT3, 0, 0), ERR_OK);
        m_drv(CH_INIT_COMM, 0, 0);
        m_up = true;
        ASSERT_EQ(BlkDrvShmOwnNumber(), 0);
        BlkDrvAddress blk{};
        blk.nLength = 1;
        blk.address[0] = kServerNumber;
        NodeAddress node{};
        ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_SHM, 8, &blk, &node), ERR_OK);
        const auto* w = reinterpret_cast<const RTS_UI8*>(node.address);
        m_serverWords.assign(w, w + 2 * node.nCount);
    }
    PeerAddress Server() const
    {
        return PeerAddress{0u, 0, (RTS_UI32)m_serverWords.size() / 2,
                           reinterpret_cast<const RTS_UI16*>(m_serverWords.data())};
    }
    // One step of the client: the clock moves, the driver waits briefly for the
    // peer's event and reads, then the channel manager's and the router's cycle.
    void Step(RTS_UI32 ms = 10)
    {
        rts::test::g_chNow += ms;
        BlkDrvShmTaskStep(5);
        ChannelMgrCommCycleStep(rts::test::g_chNow);
        RouterCommCycleStep(rts::test::g_chNow);
    }

    rts::test::TempDir m_dir;
    std::string m_base;
    bool m_up = false;
    PF_CmpHookFunction m_pool = nullptr, m_router = nullptr, m_mgr = nullptr, m_client = nullptr, m_drv = nullptr;
    Bytes m_serverWords;
    rts::test::SelfChild m_child;
};

// The child: slot peer number 1 in front of the channel server, on the base
// name its argument gives.
RTS_CHILD_BODY("server")
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    {
        rts::test::ShmSlotPeer peer;
        if (!peer.Claim(rts::test::ChildArg(), kServerNumber))
            return 1;
        simctl::Config cfg;
        simctl::Stats stats;
        Bytes own;
        std::deque<Bytes> outbox;
        simctl::ChannelServer server(
            cfg, stats,
            [&](int, const Bytes& to, const Bytes& data) {
                outbox.push_back(simctl::BuildRouterReply(to, own, simctl::kServiceChannel, data, cfg.faults));
            },
            [](const Bytes& req) { return Bytes(req.rbegin(), req.rend()); }, [](const std::string&) {});
        auto now = [] {
            return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        rts::test::ChildReady('s');
        const timespec zero{0, 0};
        while (sigtimedwait(&term, nullptr, &zero) != SIGTERM) {
            for (auto& b : peer.Receive(outbox.empty() ? 20 : 1)) {
                simctl::RouterHeader h;
                if (!simctl::ParseRouterHeader(b.bytes.data(), b.bytes.size(), h) ||
                    h.service != simctl::kServiceChannel)
                    continue;
                own = h.receiver; // this node as the client addresses it
                server.Handle(0, h.sender, b.bytes.data() + h.headerLength, b.bytes.size() - h.headerLength, now());
            }
            server.Tick(now());
            // The client's five slots may be full: what does not fit waits for the next pass.
            while (!outbox.empty() && peer.Send(0, outbox.front()) == ERR_OK)
                outbox.pop_front();
        }
    }
    return 0;
}

TEST_F(ShmChannel, AMessageGoesToAnotherProcessAndItsReplyComesBack)
{
    StartStack();
    m_child = rts::test::SpawnChild("server", m_base);
    ASSERT_GT(m_child.pid, 0);
    ASSERT_EQ(rts::test::WaitReady(m_child), 's');

    RTS_UI32 req = 0;
    ASSERT_EQ(NetClientOpenChannel(Server(), 100000, &req), ERR_REQUEST_PENDING);
    RTS_UI16 handle = 0;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    RTS_RESULT r = ERR_REQUEST_PENDING;
    for (int i = 0; i < 2000 && r == ERR_REQUEST_PENDING; ++i) {
        Step();
        r = NetClientOpenChannelResult(req, &handle, &granted, &order);
    }
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(granted, 100000u);
    rts::test::AppRecorder app;
    ASSERT_EQ(NetClientRegisterAppInterface(handle, &app.itf), ERR_OK);

    // One block, and one of many blocks that fill the five slots again and again.
    for (size_t size : {size_t(5), size_t(20000)}) {
        SCOPED_TRACE(size);
        Bytes msg(size);
        for (size_t i = 0; i < size; ++i)
            msg[i] = (RTS_UI8)(i * 13 + size);
        size_t before = app.messages.size();
        ASSERT_EQ(NetClientSend(handle, DataUnit{msg.data(), (RTS_UI32)msg.size()}), ERR_OK);
        for (int i = 0; i < 20000 && app.messages.size() == before && app.errors.empty(); ++i)
            Step();
        ASSERT_TRUE(app.errors.empty()) << app.errors[0];
        ASSERT_EQ(app.messages.size(), before + 1);
        EXPECT_EQ(app.messages.back(), Bytes(msg.rbegin(), msg.rend()));
    }
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
    Step();
}

} // namespace
