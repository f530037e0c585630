// Many connections at once, and the inactivity time-out's settings.
#include <memory>
#include <set>

#include "TcpDriverFixture.h"

namespace rts::test {
namespace {

// More connections than a 64-entry socket set holds: the replies on the last
// of them are read like those on the first.
TEST_F(TcpDriverTest, RepliesOnSeventyConnectionsAllReachTheRouter)
{
    constexpr int kPeers = 70;
    StartDriver();
    std::vector<std::unique_ptr<RawTcpPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawTcpPeer>());
        Connect(*peers.back(), PacketFromPeer({(RTS_UI8)i}));
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(tcp::ConnectionCount(), (RTS_UI32)kPeers);
    // The newest connections answer first.
    for (int i = kPeers - 1; i >= 0; --i)
        peers[i]->Write(Frame(PacketFromPeer({(RTS_UI8)i, 0xEE})));
    ASSERT_TRUE(CycleUntil([] { return g_delivered.size() >= (size_t)kPeers; })) << g_delivered.size() << " replies read";
    std::set<int> seen;
    for (const Delivered& d : g_delivered) {
        ASSERT_EQ(d.data.size(), 2u);
        seen.insert(d.data[0]);
    }
    EXPECT_EQ(seen.size(), (size_t)kPeers);
    EXPECT_EQ(tcp::ConnectionCount(), (RTS_UI32)kPeers);
}

struct TimeoutCase {
    const char* name;
    int seconds;      // the setting
    bool logged;      // refused as out of range
    RTS_UI32 closesMs; // idle time after which the connection is closed (strictly more)
};

class TcpTimeoutSettingTest : public TcpDriverTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TcpTimeoutSettingTest, OutOfRangeValuesTakeTheDefaultAndAreLogged)
{
    const TimeoutCase& c = GetParam();
    SetTcp("InactivityTimeout", c.seconds);
    StartDriver();
    EXPECT_EQ(Logged("Invalid inactivity timeout"), c.logged ? 1 : 0);
    RawTcpPeer peer;
    Connect(peer, PacketFromPeer({1}));
    Advance(c.closesMs);
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 1u) << "not yet at " << c.closesMs << " ms";
    Advance(1);
    tcp::CycleStep(0);
    EXPECT_EQ(tcp::ConnectionCount(), 0u) << "closed after " << c.closesMs + 1 << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Seconds, TcpTimeoutSettingTest,
    ::testing::Values(TimeoutCase{"smallest", 1, false, 1000},
                      TimeoutCase{"zeroWouldCloseAtOnce", 0, true, 60000},
                      TimeoutCase{"negativeWouldNeverClose", -1, true, 60000},
                      TimeoutCase{"largest", 2147483, false, 2147483000u},
                      // One more second is an age the wrapping tick cannot tell.
                      TimeoutCase{"beyondTheTick", 2147484, true, 60000}),
    [](const ::testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace rts::test
