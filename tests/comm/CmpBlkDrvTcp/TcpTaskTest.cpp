// The driver's own task: the exit of a task that does not stop in time.
#include <atomic>
#include <cstring>
#include <mutex>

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

// What the task handed up, for a test thread that waits for it.
struct Received {
    std::mutex lock;
    std::vector<Bytes> blocks;
    RTS_HANDLE hArrived = SysEventCreate(nullptr, nullptr);
    ~Received() { SysEventDelete(hArrived); }
};
Received* g_received = nullptr;

RTS_RESULT RecordingHandler(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit data, RTS_I32)
{
    std::lock_guard<std::mutex> g(g_received->lock);
    g_received->blocks.emplace_back(data.pData, data.pData + data.ulCount);
    SysEventSet(g_received->hArrived);
    return ERR_OK;
}

// How many tasks the task list holds. Only handles are walked: a name read
// from the list may belong to a task that frees it while it is read.
size_t TaskCount()
{
    size_t n = 0;
    RTS_RESULT r = ERR_OK;
    for (RTS_HANDLE h = SysTaskGetFirst(&r); h != RTS_INVALID_HANDLE; h = SysTaskGetNext(h, &r))
        ++n;
    return n;
}

// True once the task list is back to `count` tasks (bounded). The list lock
// the ending task releases its record under orders its last steps before
// whatever the caller does next.
bool TasksBackTo(size_t count)
{
    for (int i = 0; i < 2000; ++i) {
        if (TaskCount() <= count)
            return true;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    }
    return false;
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
    const size_t tasksBefore = TaskCount();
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
    // Nothing of the task is left running when the router goes down.
    EXPECT_TRUE(TasksBackTo(tasksBefore)) << "the driver's task has ended";
    g_held = nullptr;
}

TEST_F(TcpTaskTest, TheTaskReceivesAndStopsWithinItsBound)
{
    Received received;
    g_received = &received;
    RouterTestSetServices(&RecordingHandler, &RecordingHandler);
    StartDriver();
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK) << "sent twice: one task";
    RawTcpPeer peer;
    ASSERT_EQ(SendTo(peer.Address(), PacketFromPeer({1})), ERR_OK);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.Read(8 + PacketFromPeer({1}).size(), 5000), Frame(PacketFromPeer({1}))) << "sent by the task";
    peer.Write(Frame(PacketFromPeer({7, 7})));
    ASSERT_EQ(SysEventWait(received.hArrived, 10000), ERR_OK);
    {
        std::lock_guard<std::mutex> g(received.lock);
        ASSERT_EQ(received.blocks.size(), 1u);
        EXPECT_EQ(received.blocks[0], (Bytes{7, 7}));
    }
    EXPECT_EQ(m_tcpHook(CH_EXIT_COMM, 0, 0), ERR_OK);
    EXPECT_EQ(Logged("did not end within"), 0);
    EXPECT_EQ(m_tcpHook(CH_EXIT_COMM, 0, 0), ERR_OK) << "sent twice";
    g_received = nullptr;
}

} // namespace
} // namespace rts::test
