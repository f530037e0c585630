// Requests on the wire, the table limit, time-outs on the fake clock, answers
// collected until the time-out, the local answer and callbacks that start a
// new request.
#include "NameServiceFixture.h"
#include "../CmpRouter/ParkLatch.h"

#include <atomic>
#include <thread>

namespace rts::test {
namespace {

TEST_F(NameServiceTest, RequestsOnTheWire)
{
    StartNs();
    const std::u16string name = u"ctl1";
    ASSERT_EQ(NSResolveName3(name.c_str(), 0, 1, 1, &Cb3), ERR_OK);
    ASSERT_EQ(m_tcp->sent.size(), 1u);
    EXPECT_TRUE(m_tcp->sent[0].to.empty()) << "a broadcast";
    Bytes d = LastRequest();
    // Bytes 4 to 7 are the request id, which changes from request to request, so they are taken
    // from the packet itself. The other bytes must match exactly.
    Bytes want{0x01, 0xC2, 0x00, 0x04, d[4], d[5], d[6], d[7]};
    Wide(want, "ctl1");
    EXPECT_EQ(d, want);

    const NodeAddress node = Controller();
    ASSERT_EQ(NSResolveAddress2(&node, 2, &Cb2), ERR_OK);
    EXPECT_EQ(m_tcp->sent.back().to, (Bytes{0x2D, 0xDC, 127, 0, 0, 5}));
    d = LastRequest();
    // A request by address differs from one by name in its first byte, and it ends after the
    // 8-byte head because there is no name to send.
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x02, 0xC2, 0x00, 0x04}));
    EXPECT_EQ(d.size(), 8u);

    // Ids a third party cannot predict from the last one.
    std::vector<RTS_UI32> ids;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(NSResolveAll2(10 + i, &Cb2), ERR_OK);
        ids.push_back(LastId());
    }
    // Seven neighbouring pairs are looked at. A single id that follows its neighbour may be chance
    // and is let through; two or more fail the test.
    int sequential = 0;
    for (size_t i = 1; i < ids.size(); ++i)
        sequential += ids[i] == ids[i - 1] + 1 ? 1 : 0;
    EXPECT_LT(sequential, 2);
}

TEST_F(NameServiceTest, NameTooLongForOnePacketIsRefusedWithoutEntry)
{
    StartNs();
    // 300 characters need 600 bytes at two bytes each, before the head and the closing 0 are
    // added.
    const std::u16string name(300, u'x');
    EXPECT_EQ(NSResolveName3(name.c_str(), 0, 0, 1, &Cb3), ERR_FAILED);
    // A request that cannot be sent must leave no entry behind, or it would hold a place in the
    // table and later call back with a time-out although the caller was already told of the
    // failure.
    EXPECT_EQ(NSClientPendingCount(), 0u);
    EXPECT_TRUE(m_tcp->sent.empty());
}

TEST_F(NameServiceTest, The81stPendingRequestIsRefused)
{
    StartNs();
    // Nothing answers and no cycle runs here, so each entry stays listed until the table is full.
    for (int i = 0; i < NS_MAX_PENDING; ++i)
        ASSERT_EQ(NSResolveAll3(0, i, &Cb3), ERR_OK) << i;
    EXPECT_EQ(NSResolveAll3(0, 99, &Cb3), ERR_NO_FREE_ENTRY);
    EXPECT_EQ(NSClientPendingCount(), (RTS_UI32)NS_MAX_PENDING);
}

TEST_F(NameServiceTest, TimeOutEndsTheRequestOncePerCycle)
{
    StartNs();
    ASSERT_EQ(NSResolveAll3(1000, 5, &Cb3), ERR_OK);
    ASSERT_EQ(NSResolveAll2(6, &Cb2), ERR_OK); // default 10 s
    // Exactly 1000 ms have passed, which is not yet too old; the request ends at 1001 ms.
    Advance(1000);
    NSClientCommCycleStep(Now());
    EXPECT_TRUE(g_nsCalls.empty()) << "strictly longer than the time-out";
    Advance(1);
    NSClientCommCycleStep(Now());
    ASSERT_EQ(g_nsCalls.size(), 1u);
    const NsCall& c = g_nsCalls[0];
    EXPECT_EQ(c.version, 3);
    EXPECT_EQ(c.result, ERR_TIMEOUT);
    // A time-out has no answering node, so address, record, reply version and interface type are
    // all empty or 0. The caller can tell its requests apart only by the user value.
    EXPECT_TRUE(c.addr.empty());
    EXPECT_TRUE(c.info.empty());
    EXPECT_EQ(c.replyVersion, 0);
    EXPECT_EQ(c.type, 0);
    EXPECT_EQ(c.user, 5u);
    EXPECT_EQ(c.last, 1u);
    // 1001 + 9000 = 10001 ms since the start, one more than the default of 10000 ms the second
    // request runs on.
    Advance(9000);
    NSClientCommCycleStep(Now());
    ASSERT_EQ(g_nsCalls.size(), 2u);
    EXPECT_EQ(g_nsCalls[1].user, 6u);
    // The clock has not moved, and the entry is gone: a second look at the table must not report
    // the same time-out again.
    NSClientCommCycleStep(Now());
    EXPECT_EQ(g_nsCalls.size(), 2u);
}

// The cycle reads the clock, then looks at the table: a request listed in between (from another
// thread) is newer than the cycle's reading, and is not yet old at all.
TEST_F(NameServiceTest, RequestNewerThanTheCyclesClockReadingIsNotExpired)
{
    StartNs();
    // Taken 2 ms before the request is listed, so its age at this reading is -2. Held in an
    // unsigned 32-bit number that would be 4294967294 ms, far more than 1000, and the request
    // would end at once.
    const RTS_UI32 cycleRead = Now();
    Advance(2);
    ASSERT_EQ(NSResolveAll3(1000, 5, &Cb3), ERR_OK);
    NSClientCommCycleStep(cycleRead);
    EXPECT_TRUE(g_nsCalls.empty());
    EXPECT_EQ(NSClientPendingCount(), 1u);
    // Shows that the request still ends normally: 1001 ms after it was listed it is over its
    // time-out.
    Advance(1001);
    NSClientCommCycleStep(Now());
    ASSERT_EQ(g_nsCalls.size(), 1u);
    EXPECT_EQ(g_nsCalls[0].result, ERR_TIMEOUT);
}

TEST_F(NameServiceTest, TwoAnswersWithoutFirstAnswerFlagThenTheTimeOut)
{
    StartNs();
    // The third argument, 0, leaves out the first-answer flag, so an answer does not end the
    // request and both nodes can reply to the same id.
    ASSERT_EQ(NSResolveName3(u"ctl1", 2000, 0, 9, &Cb3), ERR_OK);
    ReplySpec r;
    r.id = LastId();
    ASSERT_EQ(Deliver(r.Build(), Controller()), ERR_OK);
    ASSERT_EQ(Deliver(r.Build(), Controller({0x2D, 0xDC, 127, 0, 0, 6})), ERR_OK);
    Advance(2001);
    NSClientCommCycleStep(Now());
    ASSERT_EQ(g_nsCalls.size(), 3u);
    EXPECT_EQ(g_nsCalls[0].last, 0u);
    EXPECT_EQ(g_nsCalls[1].last, 0u);
    EXPECT_NE(g_nsCalls[0].addr, g_nsCalls[1].addr);
    EXPECT_EQ(g_nsCalls[2].result, ERR_TIMEOUT);
    // Only the closing call carries last = 1. It comes even though answers were received, and
    // tells the caller that no more will follow.
    EXPECT_EQ(g_nsCalls[2].last, 1u);
}

TEST_F(NameServiceTest, AdjustedTimeOutMovesTheEnd)
{
    StartNs();
    ASSERT_EQ(NSResolveAll3(0, 3, &Cb3), ERR_OK);
    // The entry is looked up by its user value, and none has 4.
    EXPECT_EQ(NSAdjustResolveTimeout(0, 4), ERR_NOT_FOUND);
    // Here 0 is a real time-out of 0 ms and not the default as in NSResolveAll3, so a single
    // millisecond is enough to end the request.
    ASSERT_EQ(NSAdjustResolveTimeout(0, 3), ERR_OK);
    Advance(1);
    NSClientCommCycleStep(Now());
    ASSERT_EQ(g_nsCalls.size(), 1u);
    EXPECT_EQ(g_nsCalls[0].result, ERR_TIMEOUT);
}

TEST_F(NameServiceTest, OwnNodeIsAnsweredBeforeReturningAndNothingIsSent)
{
    StartNs();
    BlkDrvAddress none{};
    // The call has already been made when this returns, so a caller must have whatever its
    // callback uses ready beforehand.
    ASSERT_EQ(NSResolveBlkDrvAddress3(BLKDRV_TYPE_NONE, 2, 0, &none, 0, 8, &Cb3), ERR_OK);
    ASSERT_EQ(g_nsCalls.size(), 1u);
    const NsCall& c = g_nsCalls[0];
    EXPECT_EQ(c.result, ERR_OK);
    EXPECT_EQ(c.last, 1u);
    EXPECT_EQ(c.type, 0);
    EXPECT_EQ(c.addr, HostAddress());
    ReplySpec empty;
    empty.version = 0x0101;
    empty.channels = 0;
    empty.flags = 0;
    empty.devId = 0;
    empty.node = empty.device = "";
    // The own node fills in nothing: 40 zero bytes of version-3 head, three empty names of two
    // bytes each and the closing 0 of the empty serial number, 47 bytes in all.
    Bytes want(40, 0);
    Wide(want, "");
    Wide(want, "");
    Wide(want, "");
    want.push_back(0);
    EXPECT_EQ(Hex(c.info), Hex(want));
    EXPECT_TRUE(m_tcp->sent.empty());
    EXPECT_EQ(NSClientPendingCount(), 0u);
}

TEST_F(NameServiceTest, BlockDriverAddressRequestGoesToTheComputedNode)
{
    StartNs();
    BlkDrvAddress blk = MakeBlkAddr({0x2D, 0xDC, 127, 0, 0, 5});
    // 48 is the address length in bits, six bytes of eight.
    ASSERT_EQ(NSResolveBlkDrvAddress2(BLKDRV_TYPE_TCP, 0, 48, &blk, 4, &Cb2), ERR_OK);
    EXPECT_EQ(m_tcp->sent.back().to, (Bytes{0x2D, 0xDC, 127, 0, 0, 5}));
    ReplySpec r;
    r.id = LastId();
    // The reply is taken only because the node computed from the block-driver address is the same
    // as Controller(); an addressed request drops answers from other nodes.
    ASSERT_EQ(Deliver(r.Build(), Controller()), ERR_OK);
    ASSERT_EQ(g_nsCalls.size(), 1u);
    EXPECT_EQ(g_nsCalls[0].version, 2);
    // A type no interface has gives no node address.
    EXPECT_EQ(NSResolveBlkDrvAddress2(BLKDRV_TYPE_SERIAL, 0, 8, &blk, 4, &Cb2), ERR_FAILED);
}

TEST_F(NameServiceTest, CallbackMayStartTheNextRequest)
{
    StartNs();
    ASSERT_EQ(NSResolveAll3(0, 1, &Cb3), ERR_OK);
    ReplySpec r;
    r.id = LastId();
    RTS_RESULT inner = ERR_FAILED;
    g_inNsCallback = [&] {
        g_inNsCallback = nullptr;
        const NodeAddress node = Controller();
        // The new request is made while the client is still inside the callback, so the client
        // must not hold anything there that starting a request needs.
        inner = NSResolveAddress3(&node, 0, 2, &Cb3);
    };
    ASSERT_EQ(Deliver(r.Build(), Controller()), ERR_OK);
    EXPECT_EQ(inner, ERR_OK);
    // The request to all goes on collecting after its first answer, so it is still listed beside
    // the new one.
    EXPECT_EQ(NSClientPendingCount(), 2u);
}

TEST_F(NameServiceTest, DefaultTimeOutFromTheSetting)
{
    // 0 and 101 are not accepted as settings; with either one the default stays at 10 seconds, as
    // the calls at 10000 and 10001 ms show.
    for (int v : {0, 101}) {
        SettgSetIntValue("CmpNameServiceClient", "ScanTimeSeconds", v, 10);
        StartNs();
        g_nsCalls.clear();
        ASSERT_EQ(NSResolveAll3(0, 1, &Cb3), ERR_OK);
        Advance(10000);
        NSClientCommCycleStep(Now());
        EXPECT_TRUE(g_nsCalls.empty()) << v;
        Advance(1);
        NSClientCommCycleStep(Now());
        EXPECT_EQ(g_nsCalls.size(), 1u) << v;
        // The client is shut down by hand, so that the next StartNs reads the changed setting.
        m_nsHook(CH_EXIT3, 0, 0);
        m_nsHook(CH_EXIT2, 0, 0);
        m_started = false;
    }
    SettgSetIntValue("CmpNameServiceClient", "ScanTimeSeconds", 3, 10);
    StartNs();
    g_nsCalls.clear();
    ASSERT_EQ(NSResolveAll3(0, 1, &Cb3), ERR_OK);
    // The setting is in seconds: 3 gives 3000 ms, and 3001 is the first millisecond past it.
    Advance(3001);
    NSClientCommCycleStep(Now());
    EXPECT_EQ(g_nsCalls.size(), 1u);
}

TEST_F(NameServiceTest, PendingRequestsEndSilentlyAtExit)
{
    StartNs();
    BlkDrvAddress blk = MakeBlkAddr({0x2D, 0xDC, 127, 0, 0, 5});
    // A request by block-driver address owns its target address, so exit has that to free as well
    // as the entry.
    ASSERT_EQ(NSResolveBlkDrvAddress3(BLKDRV_TYPE_TCP, 0, 48, &blk, 0, 4, &Cb3), ERR_OK);
    m_nsHook(CH_EXIT3, 0, 0);
    EXPECT_EQ(NSClientPendingCount(), 0u);
    EXPECT_TRUE(g_nsCalls.empty());
}

TEST_F(NameServiceTest, NotStartedRefusesEverything)
{
    EXPECT_EQ(NSResolveAll3(0, 1, &Cb3), ERR_FAILED);
    ReplySpec r;
    EXPECT_EQ(Deliver(r.Build(), Controller()), ERR_FAILED);
}


// The cycle may expire a request (and free the target address it owns) as soon as the request
// is listed, while its sender is still handing it to the router: the packet must still go to
// the node asked, read from the sender's own copy.
TEST_F(NameServiceTest, RequestExpiredWhileItIsStillBeingSentGoesToTheNodeAsked)
{
    StartNs();
    BlkDrvAddress blk = MakeBlkAddr({0x2D, 0xDC, 127, 0, 0, 5});
    // So far ahead of the clock that a request with a time-out of 1 ms is too old the moment it is
    // listed.
    const RTS_UI32 later = Now() + 1000000;
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        while (!done.load())
            NSClientCommCycleStep(later);
    });
    int accepted = 0;
    // The cycle has to hit the short time between listing and sending, which one try would hardly
    // do; many rounds make it likely.
    for (int i = 0; i < 3000; ++i) {
        RTS_RESULT r = NSResolveBlkDrvAddress3(BLKDRV_TYPE_TCP, 0, 48, &blk, 1, 8, &Cb3);
        // When the cycle thread falls behind, the table can fill up. That refusal is allowed, but
        // only accepted requests are counted.
        ASSERT_TRUE(r == ERR_OK || r == ERR_NO_FREE_ENTRY) << r;
        accepted += r == ERR_OK;
    }
    done = true;
    cycle.join();
    // The thread may have stopped before it saw the last entries, so the rest are ended here.
    while (NSClientPendingCount() != 0)
        NSClientCommCycleStep(later);
    // Each accepted request must have sent exactly one packet, even if it had expired by then.
    ASSERT_EQ(m_tcp->sent.size(), (size_t)accepted);
    for (const auto& s : m_tcp->sent)
        ASSERT_EQ(s.to, (Bytes{0x2D, 0xDC, 127, 0, 0, 5}));
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// A request that collects answers times out while an answer is being handed
// to its callback on a driver's task: the time-out call waits for it and is
// the last call the request makes, whichever thread ends last making it.
struct CollectCase {
    const char* name;
    // Both starters use a time-out of 2000 ms and the user value 21; the test body relies on these
    // numbers.
    RTS_RESULT (*start)();
};

class NameServiceCollecting : public NameServiceTest, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(NameServiceCollecting, TimeOutDuringAnAnswerComesAfterIt)
{
    StartNs();
    ASSERT_EQ(GetParam().start(), ERR_OK);
    ReplySpec r;
    r.id = LastId();
    ParkLatch latch;
    // Only the first callback parks; the time-out call made later runs straight through.
    std::atomic<bool> parkFirst{true};
    g_inNsCallback = [&] {
        if (parkFirst.exchange(false))
            latch.EnterAndWait();
    };
    std::thread task([&] { EXPECT_EQ(Deliver(r.Build(), Controller()), ERR_OK); });
    // The clock may move only once the answer is inside its callback. Otherwise the request could
    // time out first and the answer would be dropped.
    latch.WaitEntered();
    Advance(2001);
    NSClientCommCycleStep(Now());
    EXPECT_EQ(g_nsCalls.size(), 1u) << "no time-out call while an answer is still being handed out";
    NSClientCommCycleStep(Now());
    EXPECT_EQ(g_nsCalls.size(), 1u);
    EXPECT_EQ(Deliver(r.Build(), Controller({0x2D, 0xDC, 127, 0, 0, 6})), ERR_OK);
    EXPECT_EQ(g_nsCalls.size(), 1u) << "a request that has timed out takes no further answer";
    EXPECT_EQ(NSAdjustResolveTimeout(5000, 21), ERR_NOT_FOUND) << "nor a new end";
    latch.Release();
    // No cycle runs between the release and the next check, so it is the delivering thread that
    // makes the postponed time-out call on its way out.
    task.join();
    ASSERT_EQ(g_nsCalls.size(), 2u);
    EXPECT_EQ(g_nsCalls[0].last, 0u);
    EXPECT_EQ(g_nsCalls[1].result, ERR_TIMEOUT);
    EXPECT_EQ(g_nsCalls[1].last, 1u);
    EXPECT_EQ(NSClientPendingCount(), 0u);
    // Goes past the refused new end of 5000 ms too, to show that no third call is left over.
    Advance(5000);
    NSClientCommCycleStep(Now());
    EXPECT_EQ(g_nsCalls.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NameServiceCollecting,
                         ::testing::Values(CollectCase{"all", [] { return NSResolveAll3(2000, 21, &Cb3); }},
                                           CollectCase{"byName",
                                                       [] { return NSResolveName3(u"ctl1", 2000, 0, 21, &Cb3); }}),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
} // namespace rts::test
