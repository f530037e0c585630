// How the waiting caller of an exchange gets its reply where another block
// driver carries the channel: back to the event.
#include "Kesp3Fixture.h"

namespace rts::test {
namespace {

// A controller found by name over UDP: the channel runs over the UDP block
// driver, so the replies never come up in the TCP driver's cycle. The
// transport sees it after a few exchanges and waits on the event from then
// on, and every exchange still gets its own reply.
TEST_F(Kesp3NetnsTest, RepliesByAnotherDriverSendTheCallerBackToTheEvent)
{
    simctl::Config cfg;
    cfg.udpPortIndex = 0;
    simctl::SimController sim(cfg);
    ASSERT_TRUE(sim.Start());
    Params d;
    d.WStr("DeviceName", u"SimNode").Num("ResolvePlcNameTimeout", 800);
    auto t = Make(d, 2000, 1);
    ASSERT_EQ(t->Open(), 0);
    ASSERT_EQ(t->CheckConnectResult(), 0);
    ASSERT_TRUE(t->ReceivesHere()) << "the TCP driver is among the default ones";
    // (a reply that is in before the caller's first cycle counts for neither road)
    int exchanges = 0;
    for (; exchanges < 200 && t->ReceivesHere(); ++exchanges)
        ASSERT_EQ(t->CheckConnection(), 0) << exchanges;
    EXPECT_FALSE(t->ReceivesHere()) << exchanges;
    EXPECT_GE(exchanges, (int)KESP3_HERE_MISSES);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(t->CheckConnection(), 0) << i;
    EXPECT_EQ(t->RepliesTakenHere(), 0u);
    EXPECT_EQ(t->LateReplies(), 0u);
    EXPECT_EQ(t->Close(), 0);
}

} // namespace
} // namespace rts::test
