// Sends, receives, readiness reports, closing and the task's wake-up of the
// TCP comm driver.
#include "GwTcpFixture.h"

#include <fstream>
#include <set>
#include <sstream>

namespace rts::test {
namespace {

// The task's pass that takes in the interest an operation armed (it is woken for it).
void MergePass() { gwtcp::TaskStep(0); }

TEST_F(GwTcpTest, PartialReceiveArmsExactlyOneReadReport)
{
    Start();
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(h, got, 16), ERR_REQUEST_PENDING);
    MergePass();
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 0u);
    peer.Write({1, 2, 3, 4, 5});
    gwtcp::TaskStep(2000);
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 1u);
    ASSERT_EQ(Receive(h, got, 16), ERR_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Fewer than wanted: watched again, reported once when more arrives.
    MergePass();
    gwtcp::TaskStep(0);
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 1u);
    peer.Write({6});
    gwtcp::TaskStep(2000);
    gwtcp::TaskStep(0);
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 2u);
    ASSERT_EQ(Receive(h, got, 1), ERR_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{6}));
    // All that was wanted: not watched any more.
    peer.Write({7});
    gwtcp::TaskStep(0);
    gwtcp::TaskStep(0);
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 2u);
}

TEST_F(GwTcpTest, PartialSendTakesWhatFitsAndReportsWritableOnce)
{
    Start();
    RawTcpPeer peer(4096);
    RTS_HANDLE h = Connect(peer);
    RTS_I32 small = 4096;
    ASSERT_EQ(SysSockSetOption(gwtcp::SocketOf(h), SOCKET_SOL, SOCKET_SO_SNDBUF, &small, sizeof(small)), ERR_OK);
    std::vector<uint8_t> big(4 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (uint8_t)(i * 7);
    // Offered until the socket takes nothing more: never a failure.
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        RTS_UI32 sent = 1;
        ASSERT_EQ(Send(h, std::vector<uint8_t>(big.begin() + total, big.end()), &sent), ERR_OK);
        total += sent;
        if (sent == 0)
            break;
    }
    ASSERT_GT(total, 0u);
    ASSERT_LT(total, big.size());
    MergePass();
    gwtcp::TaskStep(0);
    EXPECT_EQ(ReportLog::Get().Count(h, 0), 0u);
    // The peer takes everything: one report, and no second one after it.
    std::vector<uint8_t> onWire = peer.Read(total);
    ASSERT_EQ(onWire.size(), total);
    EXPECT_TRUE(std::equal(onWire.begin(), onWire.end(), big.begin()));
    gwtcp::TaskStep(2000);
    gwtcp::TaskStep(0);
    EXPECT_EQ(ReportLog::Get().Count(h, 0), 1u);
}

// The system hands a closed socket's number to the next socket: the handle of
// a closed connection must not reach the connection that got it.
TEST_F(GwTcpTest, AClosedConnectionsHandleNeverReachesALaterConnection)
{
    Start();
    RawTcpPeer first, second;
    const RTS_HANDLE a = Connect(first);
    ASSERT_EQ(gwtcp::Ops().CommDrvClose(a), ERR_OK);
    gwtcp::TaskStep(0);
    ASSERT_TRUE(first.ClosedByDriver());
    const RTS_HANDLE b = Connect(second);
    EXPECT_NE(a, b);
    RTS_UI32 sent = 9;
    EXPECT_EQ(Send(a, {1, 2, 3}, &sent), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(sent, 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(a, got, 4), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(gwtcp::Ops().CommDrvClose(a), ERR_OK);
    gwtcp::TaskStep(0);
    EXPECT_EQ(gwtcp::SocketOf(a), RTS_INVALID_HANDLE);
    EXPECT_TRUE(second.Read(1, 50).empty()) << "nothing reached the later connection";
    ASSERT_EQ(Send(b, {4, 5}, &sent), ERR_OK) << "and it still works";
    EXPECT_EQ(second.Read(2), (std::vector<uint8_t>{4, 5}));
}

TEST_F(GwTcpTest, ALostConnectionIsReportedAndClosedByTheTask)
{
    Start();
    struct Case {
        const char* name;
        bool reset;
    } cases[] = {{"peer closed", false}, {"peer reset", true}};
    for (const Case& c : cases) {
        RawTcpPeer peer;
        RTS_HANDLE h = Connect(peer);
        ASSERT_EQ(gwtcp::SocketCount(), 1u) << c.name;
        if (c.reset) {
            linger l{1, 0};
            setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        peer.CloseConn();
        std::vector<uint8_t> got;
        RTS_RESULT r = ERR_REQUEST_PENDING;
        for (int i = 0; i < 100 && r == ERR_REQUEST_PENDING; ++i) {
            r = Receive(h, got, 16);
            if (r == ERR_REQUEST_PENDING)
                gwtcp::TaskStep(100);
        }
        EXPECT_EQ(r, ERR_COMMDRV_CONNECTION_LOST) << c.name;
        // Closed at the end of the task's pass; then the handle is no socket of the driver.
        EXPECT_EQ(gwtcp::SocketCount(), 1u) << c.name;
        gwtcp::TaskStep(0);
        EXPECT_EQ(gwtcp::SocketCount(), 0u) << c.name;
        RTS_UI32 sent = 0;
        EXPECT_EQ(Send(h, {1}, &sent), ERR_COMMDRV_CONNECTION_LOST) << c.name;
        EXPECT_EQ(Receive(h, got, 1), ERR_COMMDRV_CONNECTION_LOST) << c.name;
    }
}

TEST_F(GwTcpTest, HandlesThatAreNoSocketOfTheDriverAreRefused)
{
    Start();
    RawTcpPeer peer;
    std::vector<uint8_t> got;
    RTS_UI32 sent = 0;
    for (RTS_HANDLE h : {RTS_INVALID_HANDLE, (RTS_HANDLE)(RTS_UINTPTR)peer.Fd(), (RTS_HANDLE)(RTS_UINTPTR)0}) {
        EXPECT_EQ(Send(h, {1}, &sent), ERR_COMMDRV_CONNECTION_LOST);
        EXPECT_EQ(Receive(h, got, 1), ERR_COMMDRV_CONNECTION_LOST);
        EXPECT_EQ(gwtcp::Ops().CommDrvClose(h), ERR_OK);
    }
}

TEST_F(GwTcpTest, CloseWaitsForTheTaskPassWhenThereIsATask)
{
    Start();
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    EXPECT_EQ(gwtcp::Ops().CommDrvClose(h), ERR_OK);
    EXPECT_EQ(gwtcp::SocketCount(), 1u);
    gwtcp::TaskStep(0);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
    EXPECT_TRUE(peer.ClosedByDriver());
}

TEST_F(GwTcpTest, CloseWithoutATaskClosesAtOnce)
{
    initComm = false; // no task and no wake-up
    Start();
    ASSERT_FALSE(gwtcp::HasWakeup());
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    EXPECT_EQ(gwtcp::Ops().CommDrvClose(h), ERR_OK);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
    EXPECT_TRUE(peer.ClosedByDriver());
    // A lost connection is closed at once as well.
    RawTcpPeer peer2;
    RTS_HANDLE h2 = Connect(peer2);
    peer2.CloseConn();
    // The close reaches the driver's socket: it becomes readable (end of stream).
    rts::SysSockWait readable;
    readable.Add(gwtcp::SocketOf(h2), SYSSOCK_WAIT_READ);
    ASSERT_EQ(readable.Wait(5000), ERR_OK);
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(h2, got, 4), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
}

// Inodes of this process's TCP sockets in the listening state.
std::set<std::string> OwnListeningSockets()
{
    std::set<std::string> listening, own;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
        if (st == "0A")
            listening.insert(inode);
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            std::string inode = target.substr(8, target.size() - 9);
            if (listening.count(inode))
                own.insert(inode);
        }
    }
    return own;
}

class GwTcpTaskTest : public GwTcpTest {
protected:
    void SetUp() override
    {
        GwTcpTest::SetUp();
        stepByHand = false;
    }
};

TEST_F(GwTcpTaskTest, TheTaskIsWokenForNewInterestWithoutAListener)
{
    const auto before = OwnListeningSockets();
    Start();
    ASSERT_TRUE(gwtcp::HasWakeup());
    EXPECT_EQ(OwnListeningSockets(), before);
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    // The task waits on the wake-up alone; this receive must make it watch the socket.
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(h, got, 4), ERR_REQUEST_PENDING);
    peer.Write({9, 8, 7, 6});
    ASSERT_TRUE(ReportLog::Get().WaitFor(h, 1, 1));
    ASSERT_EQ(Receive(h, got, 4), ERR_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7, 6}));
    // A scheduled close is executed by the task.
    EXPECT_EQ(gwtcp::Ops().CommDrvClose(h), ERR_OK);
    EXPECT_TRUE(peer.ClosedByDriver());
    EXPECT_TRUE(AllSocketsClosed());
    // The stop wakes the task: the exit closes everything and returns.
    RTS_HANDLE h2 = Connect(peer);
    EXPECT_EQ(Receive(h2, got, 4), ERR_REQUEST_PENDING);
    hook(CH_EXIT_COMM, 0, 0);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
    EXPECT_FALSE(gwtcp::HasWakeup());
    EXPECT_TRUE(peer.ClosedByDriver());
}

} // namespace
} // namespace rts::test
