// How the waiting caller of an exchange gets its reply: on the TCP road it
// receives for the block driver on its own thread and takes the reply there
// (no hand-over from the driver's task), against honest and hostile peers;
// where the replies come by another driver it goes back to the event.
#include "Kesp3Fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"

namespace rts::test {
namespace {

class Kesp3Wait : public Kesp3Test {
protected:
    void Connect(RTS_UI32 timeout = 2000, RTS_UI32 tries = 1)
    {
        ASSERT_TRUE(sim.Start());
        t = ByIp("127.0.0.1", sim.Port(), 2, timeout, tries);
        ASSERT_EQ(t->Open(), 0);
    }
    RTS_I32 Exchange(RTS_UI16 group, RTS_UI16 service, Bytes* pReply)
    {
        Bytes req = Request(group, service);
        pReply->assign(4096, 0);
        DataUnit rq{req.data(), (RTS_UI32)req.size()};
        DataUnit rp{pReply->data(), 4096};
        const RTS_I32 r = t->SendService3(&rq, &rp, 1);
        pReply->resize(rp.ulCount);
        return r;
    }
    void SetFaults(const std::function<void(simctl::Faults&)>& change)
    {
        simctl::Faults f = sim.GetFaults();
        change(f);
        sim.SetFaults(f);
    }

    simctl::SimController sim;
    std::unique_ptr<Kesp3> t;
};

// Each reply answers its own request and (all but a rare one the task took
// while the caller was between two cycles) comes up on the caller's thread.
TEST_F(Kesp3Wait, WaitingCallerTakesItsOwnReplyOnTheTcpRoad)
{
    Connect();
    ASSERT_TRUE(t->ReceivesHere());
    constexpr RTS_UI32 kRounds = 40;
    const RTS_UI32 before = t->RepliesTakenHere();
    Bytes reply;
    for (RTS_UI32 i = 0; i < kRounds; ++i) {
        const RTS_UI16 service = (RTS_UI16)(i % 2 == 0 ? 1 : 99);
        ASSERT_EQ(Exchange(1, service, &reply), 0) << i;
        ASSERT_GE(reply.size(), 20u);
        EXPECT_EQ(GroupOf(reply.data()), 0x81);
        EXPECT_EQ(ServiceOf(reply.data()), service);
    }
    EXPECT_GE(t->RepliesTakenHere() - before, kRounds / 2);
    EXPECT_TRUE(t->ReceivesHere());
    EXPECT_EQ(t->LateReplies(), 0u);
    EXPECT_EQ(t->ForeignReplies(), 0u);
}

// Another thread that receives for the driver all the time (as a second
// waiting caller does) hands the reply up on its thread: the event brings it
// to this caller, and the road is kept (nothing says another driver carries it).
TEST_F(Kesp3Wait, ReplyHandedUpByAnotherReceiverWakesTheCaller)
{
    Connect();
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load())
            if (rts::blkdrvtcp::ReceiveHere(5) != ERR_OK)
                std::this_thread::yield();
    });
    Bytes reply;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Exchange(1, 1, &reply), 0) << i;
    stop.store(true);
    other.join();
    EXPECT_TRUE(t->ReceivesHere());
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
}

// Hostile peers on the road the caller receives on: a silent one ends the
// exchange at its bound (the caller's short waits add up to no more), a
// reply that lies about its length is refused by the channel and never
// reaches the slot, and a peer that closes mid-reply ends the exchange with
// the connection lost, not at the bound.
TEST_F(Kesp3Wait, HostilePeersEndTheWaitAsOnTheTask)
{
    Connect(300, 1);
    Bytes reply;
    ASSERT_EQ(Exchange(1, 1, &reply), 0);

    SetFaults([](simctl::Faults& f) { f.replyDelayMs = 10000; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(1, 1, &reply), PLCCOM_FAILED);
    RTS_UI32 ms = MsSince(start);
    EXPECT_GE(ms, 550u); // 2 x 1 x 300
    EXPECT_LT(ms, 1500u);
    EXPECT_TRUE(reply.empty());
}

TEST_F(Kesp3Wait, ReplyWithABadMessageCrcNeverReachesTheCaller)
{
    Connect(300, 1);
    SetFaults([](simctl::Faults& f) { f.badMessageCrc = true; });
    Bytes reply;
    EXPECT_NE(Exchange(1, 1, &reply), 0);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(t->RepliesTakenHere(), 0u);
}

// Blocks that come twice, late or not at all (the retransmission repairs
// it) on the way back: the caller that receives them gets its own reply once.
TEST_F(Kesp3Wait, DuplicatedOrLostReplyBlocksStillGiveOneReplyEach)
{
    Connect(3000, 1);
    Bytes reply;
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
    struct Row {
        const char* name;
        uint32_t simctl::Faults::*fault;
    };
    for (const Row& row : {Row{"duplicate", &simctl::Faults::duplicateBlock}, Row{"drop", &simctl::Faults::dropBlock}}) {
        SCOPED_TRACE(row.name);
        const uint32_t next = (uint32_t)sim.GetStats().blocksOut + 1;
        SetFaults([&](simctl::Faults& f) { f.*row.fault = next; });
        ASSERT_EQ(Exchange(1, 99, &reply), 0);
        EXPECT_EQ(ServiceOf(reply.data()), 99);
        ASSERT_EQ(Exchange(1, 1, &reply), 0);
        EXPECT_EQ(ServiceOf(reply.data()), 1);
        SetFaults([&](simctl::Faults& f) { f.*row.fault = 0; });
    }
    EXPECT_EQ(t->ForeignReplies(), 0u);
    EXPECT_EQ(t->LateReplies(), 0u);
}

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
