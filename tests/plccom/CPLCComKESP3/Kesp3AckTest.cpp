// The acknowledgement of a reply of several blocks, which the waiting caller
// keeps back to leave with its next request, still reaches the controller
// when no request follows: every reply's send turn ends, and nothing is sent
// twice.
#include <cstdio>

#include "Kesp3Fixture.h"

namespace rts::test {
namespace {

TEST_F(Kesp3Test, EveryReplyIsAcknowledgedAlsoWhenNoRequestFollows)
{
    simctl::Config cfg;
    cfg.intVars = 200; // a symbol reply of many blocks
    simctl::SimController sim(cfg);
    ASSERT_TRUE(sim.Start());
    auto t = ByIp("127.0.0.1", sim.Port(), 2, 2000, 1);
    ASSERT_EQ(t->Open(), 0);
    ASSERT_TRUE(t->ReceivesHere());
    ASSERT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
    ASSERT_EQ(t->Login(), 0);
    const simctl::Stats before = sim.GetStats();
    const RTS_UI32 hereBefore = t->RepliesTakenHere();
    ASSERT_EQ(t->LoadSymbols(), 0);
    const simctl::Stats s = sim.GetStats();
    ASSERT_GT(s.blocksOut - before.blocksOut, 2 * (s.requestsIn - before.requestsIn)) << "replies of several blocks";
    // On a busy machine the driver's task may take every reply, and then
    // nothing is held; the acknowledgements must arrive either way (the held
    // road itself is pinned down by the block driver's own tests).
    if (t->RepliesTakenHere() == hereBefore)
        std::printf("note: no reply was taken on the waiting thread in this run\n");
    // Nothing else is sent now: the last acknowledgement leaves on its own.
    EXPECT_TRUE(sim.WaitFor([](const simctl::Stats& st) { return st.repliesDone == st.requestsIn; }, 5000))
        << "requests " << sim.GetStats().requestsIn << ", replies acknowledged " << sim.GetStats().repliesDone;
    EXPECT_EQ(sim.GetStats().retransmissions, 0u);
    EXPECT_EQ(t->Close(), 0);
}

} // namespace
} // namespace rts::test
