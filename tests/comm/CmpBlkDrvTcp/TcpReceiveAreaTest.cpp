// The receive area: one receive brings several frames, which go up in order;
// a frame cut by the end of the area is completed by the next receive; frames
// left when a pass stops at its limit go up without new bytes.
#include <chrono>
#include <future>

#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

// What a frame of the fixture's peer packets adds to their data: the frame
// header and the router header.
const size_t kFrameOverhead = TcpDriverTest::Frame(TcpDriverTest::PacketFromPeer({})).size();

// Data parts whose frames fill exactly `bytes` of the stream, each frame 29 to 520 bytes long.
std::vector<Bytes> DataFilling(size_t bytes, RTS_UI8& seq)
{
    std::vector<Bytes> out;
    while (bytes > 0) {
        size_t frame = bytes > 2 * 520 ? 520 : bytes > 520 ? bytes / 2 : bytes;
        out.push_back(Bytes(frame - kFrameOverhead, seq++));
        bytes -= frame;
    }
    return out;
}

struct SplitCase {
    const char* name;
    size_t inArea; // bytes of the cut frame that fit into the area
};

class TcpReceiveAreaTest : public TcpDriverTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TcpReceiveAreaTest, FramesOfOneWriteGoUpInOrderAcrossTheAreaEnd)
{
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));

    RTS_UI8 seq = 1;
    std::vector<Bytes> data = DataFilling(BLKDRVTCP_RECV_AREA - GetParam().inArea, seq);
    data.push_back(Bytes(300, seq++)); // the frame the area's end cuts (unless inArea is 0)
    data.push_back(Bytes(40, seq++));
    Bytes stream;
    for (const Bytes& d : data) {
        Bytes f = Frame(PacketFromPeer(d));
        ASSERT_EQ(f.size(), d.size() + kFrameOverhead);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    peer.Write(stream);
    ASSERT_TRUE(CycleUntil([&] { return g_delivered.size() >= data.size(); }));
    ASSERT_EQ(g_delivered.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(g_delivered[i].data, data[i]) << "frame " << i;
        EXPECT_EQ(g_delivered[i].sender, peer.Address()) << "frame " << i;
    }
    EXPECT_EQ(tcp::ConnectionCount(), 1u);
    EXPECT_EQ(Logged("Connection closed by peer"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, TcpReceiveAreaTest,
                         ::testing::Values(SplitCase{"atAFrameEnd", 0}, SplitCase{"inTheHeader", 3},
                                           SplitCase{"afterTheHeader", 8}, SplitCase{"inTheBody", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TailCase {
    const char* name;
    Bytes tail;        // what follows the 50 frames of the first pass, in the same write
    size_t delivered;  // frames handed up in all
    const char* log;   // the line that ends the connection, if any
};

class TcpPassLimitTest : public TcpDriverTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(TcpPassLimitTest, WhatIsLeftAtThePassLimitIsTakenInTheNextCycleWithoutNewBytes)
{
    const TailCase& c = GetParam();
    StartDriver();
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({0xAA}));

    Bytes stream;
    for (int i = 0; i < 50; ++i) {
        Bytes f = Frame(PacketFromPeer({(RTS_UI8)i}));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    ASSERT_LT(stream.size(), BLKDRVTCP_RECV_AREA) << "all in one receive";
    peer.Write(stream);
    ASSERT_TRUE(CycleUntil([] { return !g_delivered.empty(); }));
    ASSERT_EQ(g_delivered.size(), 50u) << "at most 50 frames per pass";

    // Nothing more arrives: the next cycle must not sit in select for new bytes.
    auto step = std::async(std::launch::async, [] { tcp::CycleStep(600000); });
    const bool prompt = step.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!prompt)
        peer.Write(Frame(PacketFromPeer({0xEE}))); // ends the wait, so the test can finish
    step.wait();
    EXPECT_TRUE(prompt) << "what was left waited for new bytes";
    ASSERT_EQ(g_delivered.size(), c.delivered);
    for (size_t i = 0; i < c.delivered; ++i)
        EXPECT_EQ(g_delivered[i].data, Bytes{(RTS_UI8)i}) << "frame " << i;
    if (c.log != nullptr) {
        EXPECT_EQ(Logged(c.log), 1) << c.log;
        ASSERT_TRUE(CycleUntil([] { return tcp::ConnectionCount() == 0; }));
    } else {
        EXPECT_EQ(tcp::ConnectionCount(), 1u);
    }
}

Bytes TenFramesFrom50()
{
    Bytes b;
    for (int i = 50; i < 60; ++i) {
        Bytes f = TcpDriverTest::Frame(TcpDriverTest::PacketFromPeer({(RTS_UI8)i}));
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Tails, TcpPassLimitTest,
    ::testing::Values(TailCase{"tenMoreFrames", TenFramesFrom50(), 60, nullptr},
                      TailCase{"aHeaderToRefuse", TcpDriverTest::Frame(Bytes(8, 0x11), BLKDRVTCP_TAG, 1000), 50,
                               "Invalid receive message length: <length>1000</length>"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace rts::test
