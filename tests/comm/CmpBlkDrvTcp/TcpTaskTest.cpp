// The driver's own task: the exit of a task that does not stop in time; one
// receiver at a time, the task or a caller that waits for its reply.
#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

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

namespace rts::test {
namespace {

// Holds whichever thread hands up the first block inside the router until the
// test lets it go; records every block with the thread that handed it up.
struct Gate {
    std::mutex lock;
    std::vector<std::pair<Bytes, std::thread::id>> blocks;
    RTS_HANDLE hEntered = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE hRelease = SysEventCreate(nullptr, nullptr);
    RTS_HANDLE hArrived = SysEventCreate(nullptr, nullptr);
    ~Gate()
    {
        SysEventDelete(hEntered);
        SysEventDelete(hRelease);
        SysEventDelete(hArrived);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return blocks.size();
    }
};
Gate* g_gate = nullptr;

RTS_RESULT GateHandler(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit data, RTS_I32)
{
    bool first;
    {
        std::lock_guard<std::mutex> g(g_gate->lock);
        g_gate->blocks.emplace_back(Bytes(data.pData, data.pData + data.ulCount), std::this_thread::get_id());
        first = g_gate->blocks.size() == 1;
    }
    SysEventSet(g_gate->hArrived);
    if (first) {
        SysEventSet(g_gate->hEntered);
        SysEventWait(g_gate->hRelease, 20000);
    }
    return ERR_OK;
}

// Waits until the gate holds n blocks (bounded).
bool GateReaches(Gate& gate, size_t n)
{
    for (int i = 0; i < 200 && gate.Count() < n; ++i)
        SysEventWait(gate.hArrived, 50);
    return gate.Count() >= n;
}

// True when the gate still holds n blocks after ms milliseconds.
bool GateStaysAt(Gate& gate, size_t n, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (gate.Count() == n && std::chrono::steady_clock::now() < end)
        SysEventWait(gate.hArrived, 20);
    return gate.Count() == n;
}

class TcpReceiverTest : public TcpTaskTest {
  protected:
    void SetUp() override
    {
        TcpTaskTest::SetUp();
        g_gate = &m_gate;
        RouterTestSetServices(&GateHandler, &GateHandler);
        StartDriver();
        Connect(m_peer, PacketFromPeer({0xAA}));
    }
    void TearDown() override
    {
        SysEventSet(m_gate.hRelease);
        if (m_caller.joinable())
            m_caller.join();
        m_tcpHook(CH_EXIT_COMM, 0, 0);
        TcpTaskTest::TearDown();
        g_gate = nullptr;
    }
    Gate m_gate;
    RawTcpPeer m_peer;
    std::thread m_caller;
};

// The task is inside a delivery: a waiting caller is refused and reads
// nothing, and what comes meanwhile goes up on the task, in order.
TEST_F(TcpReceiverTest, ACallerIsRefusedWhileTheTaskReceives)
{
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    m_peer.Write(Frame(PacketFromPeer({1})));
    ASSERT_EQ(SysEventWait(m_gate.hEntered, 10000), ERR_OK);
    EXPECT_EQ(tcp::ReceiveHere(50), ERR_IN_USE);
    m_peer.Write(Frame(PacketFromPeer({2})));
    EXPECT_EQ(tcp::ReceiveHere(50), ERR_IN_USE);
    SysEventSet(m_gate.hRelease);
    ASSERT_TRUE(GateReaches(m_gate, 2));
    std::lock_guard<std::mutex> g(m_gate.lock);
    EXPECT_EQ(m_gate.blocks[0].first, (Bytes{1}));
    EXPECT_EQ(m_gate.blocks[1].first, (Bytes{2}));
    EXPECT_EQ(m_gate.blocks[0].second, m_gate.blocks[1].second) << "both on the task";
    EXPECT_NE(m_gate.blocks[0].second, std::this_thread::get_id());
}

// A caller is inside a delivery on its own thread: the task, started now,
// parks and reads nothing that comes meanwhile; once the caller lets go the
// task takes what came, without a further byte from the peer.
TEST_F(TcpReceiverTest, TheTaskParksWhileACallerReceivesAndTakesOverAfterIt)
{
    std::atomic<bool> stop{false};
    m_caller = std::thread([&] {
        while (!stop.load() && m_gate.Count() == 0)
            tcp::ReceiveHere(10);
    });
    m_peer.Write(Frame(PacketFromPeer({1})));
    ASSERT_EQ(SysEventWait(m_gate.hEntered, 10000), ERR_OK);
    const std::thread::id caller = m_caller.get_id();
    {
        std::lock_guard<std::mutex> g(m_gate.lock);
        ASSERT_EQ(m_gate.blocks[0].second, caller) << "the first block went up on the waiting caller";
    }
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);
    EXPECT_EQ(tcp::ReceiveHere(50), ERR_IN_USE) << "one caller at a time";
    m_peer.Write(Frame(PacketFromPeer({2})));
    EXPECT_TRUE(GateStaysAt(m_gate, 1, 300)) << "nobody read while the caller held the receive";

    SysEventSet(m_gate.hRelease);
    stop = true;
    m_caller.join();
    ASSERT_TRUE(GateReaches(m_gate, 2)) << "the parked task took what came";
    std::lock_guard<std::mutex> g(m_gate.lock);
    EXPECT_EQ(m_gate.blocks[1].first, (Bytes{2}));
    EXPECT_NE(m_gate.blocks[1].second, caller);
    EXPECT_NE(m_gate.blocks[1].second, std::this_thread::get_id());
}

} // namespace
} // namespace rts::test
