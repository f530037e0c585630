// A waiting caller that runs the driver's cycle on its own thread meets the
// same peers the task does: one that never answers, floods, lies about a
// length or closes in the middle of a frame. Every call stays within its
// bound whatever the caller asks for, and the connection ends as it would on
// the task.
#include <atomic>
#include <chrono>
#include <thread>

#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

struct HostileCase {
    const char* name;
    Bytes stream;     // what the peer writes once the connection is up
    bool closeAfter;  // the peer closes behind it
    size_t delivered; // frames handed up in all
    const char* log;  // the line that ends the connection, if any
};

class TcpReceiveHereTest : public TcpDriverTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(TcpReceiveHereTest, EachCallIsBoundedAndTheConnectionEndsAsOnTheTask)
{
    const HostileCase& c = GetParam();
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    g_delivered.clear();
    peer.Write(c.stream);
    if (c.closeAfter)
        peer.CloseConn();

    const bool ends = c.log != nullptr;
    size_t mostInOneCall = 0;
    for (int i = 0; i < 50; ++i) {
        if (g_delivered.size() == c.delivered && (ends ? tcp::ConnectionCount() == 0 : i >= 3))
            break;
        const size_t before = g_delivered.size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(tcp::ReceiveHere(600000), ERR_OK) << "no task competes";
        // The cap is 10 ms; a busy machine gets a wide margin.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "call " << i;
        mostInOneCall = std::max(mostInOneCall, g_delivered.size() - before);
    }
    ASSERT_EQ(g_delivered.size(), c.delivered);
    for (size_t i = 0; i < c.delivered; ++i)
        EXPECT_EQ(g_delivered[i].data, Bytes{(RTS_UI8)i}) << "frame " << i;
    EXPECT_LE(mostInOneCall, 50u) << "a call hands up at most one pass of frames";
    if (ends) {
        EXPECT_EQ(Logged(c.log), 1) << c.log;
        EXPECT_EQ(tcp::ConnectionCount(), 0u);
        EXPECT_TRUE(c.closeAfter || peer.ClosedByDriver(5000));
    } else {
        EXPECT_EQ(tcp::ConnectionCount(), 1u);
    }
}

Bytes Frames(int from, int to, const Bytes& tail = {})
{
    Bytes b;
    for (int i = from; i < to; ++i) {
        Bytes f = TcpDriverTest::Frame(TcpDriverTest::PacketFromPeer({(RTS_UI8)i}));
        b.insert(b.end(), f.begin(), f.end());
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes HalfAFrame()
{
    Bytes f = TcpDriverTest::Frame(TcpDriverTest::PacketFromPeer(Bytes(100, 0x44)));
    f.resize(f.size() / 2);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TcpReceiveHereTest,
    ::testing::Values(HostileCase{"silent", {}, false, 0, nullptr},
                      HostileCase{"floodPastThePassLimit", Frames(0, 60), false, 60, nullptr},
                      HostileCase{"lengthPastTheLimit", Frames(0, 2, TcpDriverTest::Frame(Bytes(8, 0x11), BLKDRVTCP_TAG, 1000)),
                                  false, 2, "Invalid receive message length: <length>1000</length>"},
                      HostileCase{"closedInTheMiddleOfAFrame", Frames(0, 1, HalfAFrame()), true, 1,
                                  "Connection closed by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

// A waiting caller on the only connection receives in a blocking receive in
// place of a poll. Meanwhile another thread's sends must neither wait for it
// nor block on a full socket: a peer that reads nothing fills the socket, and
// the sender gets ERR_OVERFLOW at once while the caller's calls stay bounded.
TEST_F(TcpDriverTest, SendsBesideACallerBlockedInItsReceiveNeverWait)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<long long> longestCallMs{0};
    std::thread caller([&] {
        while (!stop.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            tcp::ReceiveHere(10);
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            longestCallMs.store(std::max(longestCallMs.load(), ms));
            ++calls;
        }
    });
    while (calls.load() < 3)
        std::this_thread::yield();
    // Should a send block after all, the peer starts reading after a while, so
    // the test fails on the time taken instead of hanging.
    std::atomic<bool> sendsDone{false};
    std::thread rescue([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sendsDone.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!sendsDone.load())
            peer.Read(1 << 20, 10);
    });
    const Bytes block = PacketFromPeer(Bytes(400, 0x5A));
    RTS_RESULT res = ERR_OK;
    long long longestSendMs = 0;
    int sent = 0;
    for (; sent < 200000 && res == ERR_OK; ++sent) {
        const auto t0 = std::chrono::steady_clock::now();
        res = SendTo(peer.Address(), block);
        longestSendMs = std::max<long long>(
            longestSendMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    sendsDone = true;
    rescue.join();
    const int callsBefore = calls.load();
    const auto t0 = std::chrono::steady_clock::now();
    while (calls.load() < callsBefore + 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::yield();
    stop = true;
    caller.join();
    EXPECT_EQ(res, ERR_OVERFLOW) << "the socket filled after " << sent << " frames";
    EXPECT_LT(longestSendMs, 2000) << "no send waited for the socket or the caller";
    EXPECT_GE(calls.load(), callsBefore + 3) << "the caller's cycles went on";
    EXPECT_LT(longestCallMs.load(), 2000) << "each call of the caller stays bounded";
}

} // namespace
} // namespace rts::test
