// The driver's own task: the exit of a task that does not stop in time.
#include <atomic>

#include "TcpDriverFixture.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"

namespace rts::test {
namespace {

// A name-service handler that holds the driver's task inside RouterHandleData
// until the test lets it go, then reads the block it was handed.
struct Held {
    RTS_HANDLE hEntered = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE hRelease = SysEventCreate(nullptr, nullptr);
    Bytes readAfterRelease;
    std::atomic<bool> done{false};
    ~Held()
    {
        SysEventDelete(hEntered);
        SysEventDelete(hRelease);
    }
};
Held* g_held = nullptr;

RTS_RESULT HoldingHandler(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit data, RTS_I32)
{
    SysEventSet(g_held->hEntered);
    SysEventWait(g_held->hRelease, 20000);
    g_held->readAfterRelease.assign(data.pData, data.pData + data.ulCount);
    g_held->done = true;
    return ERR_OK;
}

class TcpTaskTest : public TcpDriverTest {
  protected:
    void SetUp() override
    {
        TcpDriverTest::SetUp();
        CmpEntryInfo info{};
        ASSERT_EQ(SysTask__Entry(&info), ERR_OK);
        m_taskHook = info.pfHookFunction;
        ASSERT_EQ(m_taskHook(CH_INIT_SYSTEM, 0, 0), ERR_OK);
        ASSERT_EQ(m_taskHook(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    }
    void TearDown() override
    {
        TcpDriverTest::TearDown();
        m_taskHook(CH_EXIT_SYSTEM2, 0, 0);
        m_taskHook(CH_EXIT_SYSTEM, 0, 0);
    }
    PF_CmpHookFunction m_taskHook = nullptr;
};

// The task is stuck in the router when the exit comes: the stop gives up after
// its bound, and CH_EXIT3 frees nothing the task still works on. The connection
// and the receive area it reads from live until the task has ended.
TEST_F(TcpTaskTest, ExitLeavesTheStateToATaskThatDidNotStopInTime)
{
    Held held;
    g_held = &held;
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    RouterTestSetServices(&HoldingHandler, &HoldingHandler);
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    const Bytes data(300, 0x6D);
    peer.Write(Frame(PacketFromPeer(data)));
    ASSERT_EQ(SysEventWait(held.hEntered, 10000), ERR_OK) << "the task handed the block up";

    EXPECT_EQ(m_tcpHook(CH_EXIT_COMM, 0, 0), ERR_OK);
    EXPECT_GT(Logged("Task BlkDrvTcp did not end within 1000 ms"), 0);
    EXPECT_EQ(m_tcpHook(CH_EXIT3, 0, 0), ERR_OK);
    m_started = false;
    EXPECT_EQ(tcp::InterfaceHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(tcp::ConnectionCount(), 0u) << "the hooks let go";
    // The task still holds the connection: not closed under it.
    EXPECT_FALSE(peer.ClosedByDriver(200));

    SysEventSet(held.hRelease);
    EXPECT_TRUE(peer.ClosedByDriver(10000)) << "the state goes once the task has ended";
    ASSERT_TRUE(held.done.load());
    EXPECT_EQ(held.readAfterRelease, data) << "the receive area was still the driver's";
    g_held = nullptr;
}

TEST_F(TcpTaskTest, TheTaskReceivesAndStopsWithinItsBound)
{
    StartDriver();
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK) << "sent twice: one task";
    RawTcpPeer peer;
    ASSERT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_OK);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.Read(8 + PacketFromPeer({1}).size(), 5000), Frame(PacketFromPeer({1}))) << "sent by the task";
    peer.Write(Frame(PacketFromPeer({7, 7})));
    // The fake clock stands still: the wait is bounded by its number of sleeps.
    for (int i = 0; i < 2000 && g_delivered.empty(); ++i)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data, (Bytes{7, 7}));
    EXPECT_EQ(m_tcpHook(CH_EXIT_COMM, 0, 0), ERR_OK);
    EXPECT_EQ(Logged("did not end within"), 0);
    EXPECT_EQ(m_tcpHook(CH_EXIT_COMM, 0, 0), ERR_OK) << "sent twice";
}

} // namespace
} // namespace rts::test
