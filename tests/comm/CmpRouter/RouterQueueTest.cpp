// Queued packets of a busy block driver, and loop detection of broadcasts.
#include "RouterFixture.h"

#include <set>

namespace rts::test {
namespace {

// Three instances, each with a TCP-like main network of its own.
class RouterQueue : public RouterTest {
  protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        Start();
        // Registration order ties net0 to Router0, net1 to Router1 and net2 to Router2, which
        // SendTo relies on when it looks an instance up by name.
        for (RTS_UI8 i = 0; i < 3; ++i)
            m_nets[i] = &Driver("net" + std::to_string(i), BLKDRV_TYPE_TCP, 48, {0, 0, 10, 0, 0, (RTS_UI8)(1 + i)});
    }
    // A peer on instance i's main network.
    RTS_RESULT SendTo(int i, bool queue = true)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "Router%d", i);
        return Send(Router(name), {0, 0, 10, 0, 0, 0x50}, 0x40, {(RTS_UI8)i}, queue);
    }
    FakeBlockDriver* m_nets[3] = {};
};

TEST_F(RouterQueue, BusyDriverIsOfferedThePacketEveryCycleUntilItIs3001MsOld)
{
    // ERR_OVERFLOW is how a driver says it is busy. As the default result it answers every send,
    // so the packet can leave the queue only by growing too old.
    m_nets[0]->defaultResult = ERR_OVERFLOW;
    ASSERT_EQ(SendTo(0), ERR_OK) << "queued";
    ASSERT_EQ(m_nets[0]->sent.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        Advance(1000);
        Cycle();
    }
    // One offer at the send itself and one each at 1000, 2000 and 3000 ms make 4.
    EXPECT_EQ(m_nets[0]->sent.size(), 4u) << "offered in each cycle up to 3000 ms";
    // The age is checked before the offer: at 3001 ms the packet goes without reaching the driver
    // once more, so the count stays at 4. The cycle at 3011 ms shows that it is really gone.
    Advance(1);
    Cycle();
    Advance(10);
    Cycle();
    EXPECT_EQ(m_nets[0]->sent.size(), 4u) << "dropped at 3001 ms";
    for (const auto& s : m_nets[0]->sent)
        EXPECT_EQ(s.packet, m_nets[0]->sent[0].packet);
}

TEST_F(RouterQueue, QueuedPacketLeavesWhenTheDriverTakesItAndNewOnesQueueBehindIt)
{
    // A script is used up one result per send. Only the first offer is refused here; later ones
    // are accepted.
    m_nets[0]->Script({ERR_OVERFLOW});
    ASSERT_EQ(SendTo(0), ERR_OK);
    ASSERT_EQ(Send(Router(), {0, 0, 10, 0, 0, 0x51}, 0x40, {0x22}, true), ERR_OK);
    EXPECT_EQ(m_nets[0]->sent.size(), 1u) << "the second waits behind the first without being offered";
    // One cycle goes on through the queue as long as the driver accepts, so both packets leave in
    // it: 1 refused offer + 2 accepted = 3.
    Cycle();
    ASSERT_EQ(m_nets[0]->sent.size(), 3u);
    EXPECT_EQ(m_nets[0]->sent[1].packet, m_nets[0]->sent[0].packet) << "oldest first";
    EXPECT_EQ(m_nets[0]->sent[2].to, (Bytes{0, 0, 10, 0, 0, 0x51}));
    Cycle();
    EXPECT_EQ(m_nets[0]->sent.size(), 3u) << "both left the queue";
}

TEST_F(RouterQueue, WithoutTheQueueFlagBusyIsReturned)
{
    m_nets[0]->defaultResult = ERR_OVERFLOW;
    EXPECT_EQ(SendTo(0, false), ERR_OVERFLOW);
    Cycle();
    // The caller got the busy code and keeps the packet. Had it been queued as well, this cycle
    // would have offered it a second time.
    EXPECT_EQ(m_nets[0]->sent.size(), 1u);
}

// A driver's send that throws answers a code through its registered entry,
// on a direct send and on a queued one offered again in the cycle; the router
// and its other interfaces go on.
TEST_F(RouterQueue, DriverSendThatThrowsAnswersACodeAndTheRouterGoesOn)
{
    FakeBlockDriver& d = *m_nets[0];
    d.Script({FakeBlockDriver::kThrowNoMemory, FakeBlockDriver::kThrowOther});
    EXPECT_EQ(SendTo(0, false), ERR_NO_MEMORY);
    EXPECT_EQ(SendTo(0, false), ERR_EXCEPTION);
    EXPECT_EQ(SendTo(1, false), ERR_OK) << "another interface";

    // The three results serve the direct offer and the first two cycles. A throw while a queued
    // packet is offered counts like busy: the packet stays and is tried again.
    d.Script({ERR_OVERFLOW, FakeBlockDriver::kThrowOther, FakeBlockDriver::kThrowNoMemory});
    ASSERT_EQ(SendTo(0), ERR_OK) << "queued";
    Cycle();
    Cycle();
    // The fake records a send even when it throws: 2 direct sends, 1 busy offer and 2 throwing
    // cycles make 5.
    EXPECT_EQ(d.sent.size(), 5u) << "offered in each cycle, kept after each throw";
    Cycle();
    ASSERT_EQ(d.sent.size(), 6u);
    EXPECT_EQ(d.sent.back().result, ERR_OK);
    // Entries 0 and 1 were the direct sends that threw, so entry 2 is the first offer of the
    // queued packet.
    EXPECT_EQ(d.sent.back().packet, d.sent[2].packet) << "the queued packet itself";
    Cycle();
    EXPECT_EQ(d.sent.size(), 6u) << "it left the queue";
    EXPECT_EQ(SendTo(0, false), ERR_OK);
}

TEST_F(RouterQueue, ThreePacketsPerInterfaceAndFiveInTheRouter)
{
    for (FakeBlockDriver* d : m_nets)
        d->defaultResult = ERR_OVERFLOW;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendTo(0), ERR_OK);
    // The queue flag does not help once the limit is reached; the sender gets the busy code back.
    EXPECT_EQ(SendTo(0), ERR_OVERFLOW) << "a fourth on one interface";
    EXPECT_EQ(SendTo(1), ERR_OK);
    EXPECT_EQ(SendTo(1), ERR_OK);
    // This interface has nothing queued yet, but 3 + 2 blocks are already taken, so the limit of
    // the whole router refuses it.
    EXPECT_EQ(SendTo(2), ERR_OVERFLOW) << "a sixth in the router";
    // Unregistering gives the interface's blocks back to the pool.
    m_nets[0]->Unregister();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendTo(2), ERR_OK);
}

TEST_F(RouterQueue, QueueOfAnUnregisteredInterfaceIsNotOfferedAgain)
{
    m_nets[0]->defaultResult = ERR_OVERFLOW;
    ASSERT_EQ(SendTo(0), ERR_OK);
    m_nets[0]->Unregister();
    Cycle();
    EXPECT_EQ(m_nets[0]->sent.size(), 1u);
}

// ---- loop detection -------------------------------------------------------------------------
class RouterLoop : public RouterTest {
  protected:
    void StartWith(int loopDetection)
    {
        // All settings have to be made before Start. The subnet is matched by the interface name,
        // so "sub0" must be the name the driver below registers with.
        Set("EnableLoopDetection", loopDetection);
        Set("0.NumSubnets", 1);
        Set("0.Subnet.0.Interface", "sub0");
        Start();
        m_main = &Driver("tcp", BLKDRV_TYPE_TCP, 48, {0, 0, 10, 0, 0, 1});
        m_sub = &Driver("sub0", BLKDRV_TYPE_SERIAL, 8, {0x01});
    }
    void InjectBroadcast(RTS_UI16 id)
    {
        // The id goes on the wire high byte first, the order in which the tests below put it
        // together again.
        m_main->Inject(MakePacket(0x7C, 0x40, 0x03, {}, {0, 0, 10, 0, 0, 9}, {}, {(RTS_UI8)(id >> 8), (RTS_UI8)id}),
                       {0, 0, 10, 0, 0, 9});
    }
    // A broadcast taken from the main network is passed on to the subnet, and a dropped one is
    // not, so this count tells how many were accepted.
    size_t Forwarded() const { return m_sub->sent.size(); }
    FakeBlockDriver* m_main = nullptr;
    FakeBlockDriver* m_sub = nullptr;
};

TEST_F(RouterLoop, RepeatedBroadcastIsDroppedWithin10000MsAndTakenAgainAfter)
{
    StartWith(1);
    InjectBroadcast(0x1234);
    EXPECT_EQ(Forwarded(), 1u);
    Advance(9999);
    InjectBroadcast(0x1234);
    EXPECT_EQ(Forwarded(), 1u) << "same id within 10000 ms";
    InjectBroadcast(0x1235);
    EXPECT_EQ(Forwarded(), 2u) << "another id";
    // The repeat at 9999 ms did not renew the entry. Its age still counts from the first arrival,
    // so the id is free again at 10000 ms.
    Advance(1);
    InjectBroadcast(0x1234);
    EXPECT_EQ(Forwarded(), 3u) << "10000 ms after it was entered";
}

TEST_F(RouterLoop, OwnBroadcastComingBackIsDropped)
{
    StartWith(1);
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {}), ERR_OK);
    ASSERT_EQ(m_main->sent.size(), 1u);
    Bytes echo = m_main->sent[0].packet;
    // The router's own send may have reached the subnet too. The list is emptied so that only a
    // forwarded echo could fill it.
    m_sub->sent.clear();
    m_main->Inject(echo, {0, 0, 10, 0, 0, 9});
    EXPECT_TRUE(m_sub->sent.empty());
}

TEST_F(RouterLoop, OwnBroadcastsInOneMillisecondCarryDistinctIdsAndAreAllSent)
{
    StartWith(1);
    const int kSends = 5;
    // The clock is not advanced between the sends, so the time part of the id cannot tell them
    // apart; only the low five bits can.
    for (int i = 0; i < kSends; ++i)
        ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {(RTS_UI8)i}), ERR_OK) << "broadcast " << i;
    ASSERT_EQ(m_main->sent.size(), (size_t)kSends) << "none dropped as its own loop";
    std::set<RTS_UI16> ids;
    for (const auto& s : m_main->sent) {
        RTS_UI16 id = (RTS_UI16)(s.packet[6] << 8 | s.packet[7]);
        EXPECT_NE(id, 0);
        ids.insert(id);
        // The wire form stays: the time and address part is the same within the millisecond.
        EXPECT_EQ(id & 0xFFE0, (m_main->sent[0].packet[6] << 8 | m_main->sent[0].packet[7]) & 0xFFE0);
    }
    EXPECT_EQ(ids.size(), (size_t)kSends);
}

TEST_F(RouterLoop, OwnBroadcastSkipsEveryIdTheTableHolds)
{
    StartWith(1);
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {}), ERR_OK);
    RTS_UI16 first = (RTS_UI16)(m_main->sent[0].packet[6] << 8 | m_main->sent[0].packet[7]);
    // Other nodes' broadcasts of this millisecond fill the rest of the table
    // with the ids that follow in the family.
    std::set<RTS_UI16> held{first};
    // The low five bits give a family of 32 ids, and the sum wraps inside it: after 0x1F comes
    // 0x00. The loop ends with 20 ids held, which fills the table and leaves 12 of the family
    // free.
    for (RTS_UI16 low = 1; held.size() < 20; ++low) {
        RTS_UI16 id = (RTS_UI16)((first & 0xFFE0) | ((first + low) & 0x1F));
        InjectBroadcast(id);
        held.insert(id);
    }
    size_t before = m_main->sent.size();
    ASSERT_EQ(Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {}), ERR_OK);
    // An own broadcast passes the same table. Taking the next id without looking would hit one
    // that is held, and the router would drop its own packet.
    ASSERT_EQ(m_main->sent.size(), before + 1) << "sent, not dropped as its own loop";
    RTS_UI16 id = (RTS_UI16)(m_main->sent.back().packet[6] << 8 | m_main->sent.back().packet[7]);
    EXPECT_EQ(held.count(id), 0u) << std::hex << id;
}

TEST_F(RouterLoop, FullTableOverwritesTheOldestEntry)
{
    StartWith(1);
    // 21 ids against 20 entries force one overwrite. The step of 1 ms gives each entry its own
    // age, and the 21 ms in total are far too short for one to expire.
    for (RTS_UI16 id = 1; id <= 21; ++id) {
        InjectBroadcast(id);
        Advance(1);
    }
    EXPECT_EQ(Forwarded(), 21u);
    // Id 2 must be tried before id 1. A dropped repeat leaves the table as it is, whereas
    // accepting id 1 again makes a new entry, which would overwrite id 2 as the oldest.
    InjectBroadcast(2);
    EXPECT_EQ(Forwarded(), 21u) << "id 2 is still remembered";
    InjectBroadcast(1);
    EXPECT_EQ(Forwarded(), 22u) << "id 1 was the oldest and made room for id 21";
}

TEST_F(RouterLoop, SwitchedOffEveryRepeatIsForwarded)
{
    StartWith(0);
    InjectBroadcast(0x1234);
    InjectBroadcast(0x1234);
    EXPECT_EQ(Forwarded(), 2u);
}

} // namespace
} // namespace rts::test
