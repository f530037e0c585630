// Routing decisions for received packets, local delivery and the router lock
// around the services above.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "RouterFixture.h"
#include "os/SysSem/SysSemItf.h"

namespace rts::test {
namespace {

const Bytes kOwn{0x00, 0x00, 0x0A, 0x00, 0x00, 0x01};  // node address of router 0
const Bytes kPeer{0x00, 0x00, 0x0A, 0x00, 0x00, 0x09}; // another node on the main network
const Bytes kOther{0x00, 0x00, 0x0A, 0x00, 0x00, 0x02};

// The first argument is taken by value, so the constants passed in stay unchanged while the copy
// grows.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Router 0: a TCP-like main network and two serial subnets.
class RouterRouting : public RouterTest {
  protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        // Settings come before Start, and the two names must match those the subnet drivers
        // register with below. "tcp" is named in no subnet setting and becomes the main network.
        Set("0.NumSubnets", 2);
        Set("0.Subnet.0.Interface", "sub0");
        Set("0.Subnet.1.Interface", "sub1");
        Start();
        m_nets[0] = &Driver("tcp", BLKDRV_TYPE_TCP, 48, kOwn);
        m_nets[1] = &Driver("sub0", BLKDRV_TYPE_SERIAL, 8, {0x01});
        m_nets[2] = &Driver("sub1", BLKDRV_TYPE_SERIAL, 8, {0x01});
    }
    FakeBlockDriver* m_nets[3] = {};
};

struct RouteCase {
    const char* name;
    int from;     // 0 main, 1 subnet 0, 2 subnet 1
    Bytes packet;
    int service;  // delivered service id, -1 for none
    int sent[3];  // packets handed to each network
    Bytes to;     // receiver on the network that got one (when one did)
    // The hop count is the upper five bits of this byte. The lower three are 3 in packets without
    // a loop id and 4 in those with one.
    int hopByte;  // byte 1 of the packet sent on, -1 not checked
};

TEST_F(RouterRouting, ReceivedPacketTable)
{
    // The word behind the router's own address names the subnet in its top four bits and the node
    // in the rest: 10 07 is node 7 on subnet 1, and 00 05 is node 5 on subnet 0.
    const Bytes sub1Node7 = Cat(kOwn, {0x10, 0x07});
    // A hop used takes 8 off byte 1: 0x7B is 15 hops and leaves as 0x73 with 14, and 0x13 with 2
    // leaves as 0x0B with 1. Local delivery ignores the count, while passing on needs at least 2.
    const RouteCase cases[] = {
        {"for this node", 0, MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer, {1, 2}), 0x40, {0, 0, 0}, {}, -1},
        {"name-service reply for this node", 0, MakePacket(0x7B, 0x40, 0x04, kOwn, kPeer), 0x04, {0, 0, 0}, {}, -1},
        {"hop count 1 for this node is delivered", 0, MakePacket(0x0B, 0x40, 0x40, kOwn, kPeer), 0x40, {0, 0, 0}, {},
         -1},
        {"hop count 0 for this node is delivered", 0, MakePacket(0x03, 0x40, 0x40, kOwn, kPeer), 0x40, {0, 0, 0}, {},
         -1},
        {"to a subnet node, one hop used", 0, MakePacket(0x7B, 0x40, 0x40, sub1Node7, kPeer), -1, {0, 0, 1}, {0x07},
         0x73},
        {"hop count 2 leaves with 1", 0, MakePacket(0x13, 0x40, 0x40, sub1Node7, kPeer), -1, {0, 0, 1}, {0x07}, 0x0B},
        {"hop count 1 is not passed on", 0, MakePacket(0x0B, 0x40, 0x40, sub1Node7, kPeer), -1, {0, 0, 0}, {}, -1},
        {"hop count 0 is not passed on", 0, MakePacket(0x03, 0x40, 0x40, sub1Node7, kPeer), -1, {0, 0, 0}, {}, -1},
        {"subnet without interface", 0, MakePacket(0x7B, 0x40, 0x40, Cat(kOwn, {0x20, 0x07}), kPeer), -1, {0, 0, 0},
         {}, -1},
        {"never back out on the main network it came from", 0, MakePacket(0x7B, 0x40, 0x40, kOther, kPeer), -1,
         {0, 0, 0}, {}, -1},
        {"from a subnet up to the main network", 1, MakePacket(0x7B, 0x40, 0x40, kOther, Cat(kOwn, {0x00, 0x05})),
         -1, {1, 0, 0}, kOther, 0x73},
        {"from one subnet into the other", 1,
         MakePacket(0x7B, 0x40, 0x40, sub1Node7, Cat(kOwn, {0x00, 0x05})), -1, {0, 0, 1}, {0x07}, 0x73},
        {"channel broadcast is dropped", 0, MakePacket(0x7C, 0x40, 0x40, {}, kPeer, {}, {0x12, 0x34}), -1, {0, 0, 0},
         {}, -1},
        {"name-service broadcast goes to every subnet, not back", 0,
         MakePacket(0x7C, 0x40, 0x03, {}, kPeer, {}, {0x12, 0x34}), -1, {0, 1, 1}, {}, 0x74},
        {"name-service broadcast from a subnet", 1, MakePacket(0x7C, 0x40, 0x03, {}, {0x00, 0x05}, {}, {0x43, 0x21}),
         -1, {1, 0, 1}, {}, 0x74},
        {"no local service for the id", 0, MakePacket(0x7B, 0x40, 0x41, kOwn, kPeer), -1, {0, 0, 0}, {}, -1},
        {"absolute packet without sender", 0, MakePacket(0x7B, 0x40, 0x40, kOwn, {}), -1, {0, 0, 0}, {}, -1},
        {"relative packet of a channel", 0, MakePacket(0x0B, 0x50, 0x40, {0x00, 0x07}, {}), -1, {0, 0, 0}, {}, -1},
        {"address request broadcast of more than one hop", 0, MakePacket(0x13, 0x40, 0x01, {}, kPeer), -1,
         {0, 0, 0}, {}, -1},
    };
    // All cases run against one router that is not started again, so what is recorded has to be
    // cleared before each of them.
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_delivered.clear();
        for (FakeBlockDriver* d : m_nets)
            d->sent.clear();
        // The driver is told ERR_OK for dropped packets too. What became of a packet shows only in
        // the deliveries and in the sends of the three networks.
        EXPECT_EQ(m_nets[c.from]->Inject(c.packet, c.from == 0 ? Bytes{0x00, 0x00, 0x0A, 0x00, 0x00, 0x09}
                                                                : Bytes{0x05}),
                  ERR_OK);
        if (c.service < 0) {
            EXPECT_TRUE(g_delivered.empty());
        } else {
            ASSERT_EQ(g_delivered.size(), 1u);
            EXPECT_EQ(g_delivered[0].service, c.service);
            // Every case with a service in the table comes from kPeer over the main network. One
            // from a subnet would need expected values of its own here.
            EXPECT_EQ(g_delivered[0].sender, kPeer);
            EXPECT_EQ(g_delivered[0].receiver, kOwn);
            EXPECT_EQ(g_delivered[0].hInterface, m_nets[0]->handle);
            EXPECT_EQ(g_delivered[0].hRouter, Router());
        }
        for (int n = 0; n < 3; ++n) {
            // This has to be an ASSERT: the lines below read sent[0], which exists only if the
            // count is right.
            ASSERT_EQ((int)m_nets[n]->sent.size(), c.sent[n]) << "network " << n;
            if (c.sent[n] == 0)
                continue;
            // For a broadcast the network receiver is empty, which is why those cases leave the
            // field as {}.
            EXPECT_EQ(m_nets[n]->sent[0].to, c.to);
            if (c.hopByte >= 0) {
                EXPECT_EQ(m_nets[n]->sent[0].packet[1], c.hopByte);
            }
        }
    }
}

TEST_F(RouterRouting, SendsChooseMainNetworkOrSubnetAndRefuseWhatHasNoRoute)
{
    EXPECT_EQ(Send(Router(), kOther, 0x40, {}), ERR_OK);
    EXPECT_EQ(m_nets[0]->sent.size(), 1u);
    EXPECT_EQ(Send(Router(), Cat(kOwn, {0x00, 0x05}), 0x40, {}), ERR_OK);
    ASSERT_EQ(m_nets[1]->sent.size(), 1u);
    EXPECT_EQ(m_nets[1]->sent[0].to, Bytes{0x05});
    // Nibble 2 lies past the two subnets, so it could only mean a parallel instance, and none has
    // a network here.
    EXPECT_EQ(Send(Router(), Cat(kOwn, {0x20, 0x05}), 0x40, {}), ERR_NO_ROUTE) << "parallel instance not in use";
    EXPECT_EQ(Send(Router(), {0x00, 0x05}, 0x40, {}), ERR_NO_ROUTE) << "shorter than a main-network address";
    // A refusal by the driver and a missing route stay apart: the first returns the driver's own
    // code, and the second, after the main network is unregistered, returns ERR_NO_ROUTE.
    m_nets[0]->Script({ERR_FAILED});
    EXPECT_EQ(Send(Router(), kOther, 0x40, {}), ERR_FAILED) << "a driver's refusal is returned";
    m_nets[0]->Unregister();
    EXPECT_EQ(Send(Router(), kOther, 0x40, {}), ERR_NO_ROUTE);
}

TEST_F(RouterRouting, PacketToItselfIsDeliveredWithoutInterface)
{
    EXPECT_EQ(Send(Router(), kOwn, 0x40, {9}), ERR_OK);
    ASSERT_EQ(g_delivered.size(), 1u);
    // The packet never touches a driver, so the handler must be ready for an invalid interface
    // handle.
    EXPECT_EQ(g_delivered[0].hInterface, RTS_INVALID_HANDLE);
    EXPECT_EQ(g_delivered[0].data, Bytes{9});
    g_serviceResult = ERR_MALFORMED_DATA;
    // The service runs inside Send, before it returns, so its result can become the result of the
    // send.
    EXPECT_EQ(Send(Router(), kOwn, 0x40, {9}), ERR_MALFORMED_DATA) << "the service's result comes back";
}

TEST_F(RouterRouting, ExtensionFieldIsTakenOffTheData)
{
    struct {
        Bytes data;
        RTS_I32 ext;
        Bytes rest;
    } cases[] = {
        {{0x00, 0x07, 0xEE, 0xEE, 0x61, 0x62}, 7, {0x61, 0x62}},
        {{0x01, 0x02, 0xEE}, 0x0102, {}},
        {{0x01}, 1, {}},
    };
    for (auto& c : cases) {
        g_delivered.clear();
        m_nets[0]->Inject(MakePacket(0x7B, 0x60, 0x40, kOwn, kPeer, c.data), kPeer);
        ASSERT_EQ(g_delivered.size(), 1u);
        EXPECT_EQ(g_delivered[0].extension, c.ext);
        EXPECT_EQ(g_delivered[0].data, c.rest);
    }
    g_delivered.clear();
    // The same leading bytes without bit 0x20 in the flags stay data, and the extension is
    // reported as 0.
    m_nets[0]->Inject(MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer, {0x00, 0x07}), kPeer);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].extension, 0);
    EXPECT_EQ(g_delivered[0].data, (Bytes{0x00, 0x07}));
}

TEST_F(RouterRouting, ServicesRunWithoutTheRouterLockAndMaySendFromTheirHandler)
{
    // Another thread must be able to take the router lock while a channel or
    // name-service handler runs; the handler itself sends a reply.
    std::vector<RTS_RESULT> lockFree;
    std::vector<RTS_RESULT> replies;
    g_inHandler = [&]() {
        // The try needs a thread of its own. The lock can be entered again by the thread that
        // holds it, so a try made here would succeed and prove nothing.
        std::thread t([&]() {
            RTS_RESULT r = rts::router::RouterState().lock.Try();
            if (r == ERR_OK)
                rts::router::RouterState().lock.Leave();
            lockFree.push_back(r);
        });
        // The join comes first so that lockFree is written before anyone reads it, and so that the
        // helper has left the lock before the handler sends.
        t.join();
        replies.push_back(Send(Router(), kPeer, 0x40, {0x99}));
    };
    m_nets[0]->Inject(MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer), kPeer);
    m_nets[0]->Inject(MakePacket(0x7B, 0x40, 0x04, kOwn, kPeer), kPeer);
    ASSERT_EQ(lockFree.size(), 2u);
    EXPECT_EQ(lockFree[0], ERR_OK) << "channel manager";
    EXPECT_EQ(lockFree[1], ERR_OK) << "name service";
    EXPECT_EQ(replies, (std::vector<RTS_RESULT>{ERR_OK, ERR_OK}));
    // Both replies went out on the main network, one from each handler, so a send from inside a
    // delivery works like one from outside.
    EXPECT_EQ(m_nets[0]->sent.size(), 2u);
}

// Another thread's try of the router lock: ERR_OK when no thread holds it.
RTS_RESULT TryFromAnotherThread()
{
    RTS_RESULT r = ERR_FAILED;
    std::thread t([&]() {
        r = rts::router::RouterState().lock.Try();
        if (r == ERR_OK)
            rts::router::RouterState().lock.Leave();
    });
    // r belongs to this function and is written by the helper thread, so the join must come before
    // the return reads it.
    t.join();
    return r;
}

// A page the test fills and then makes read-only: any write into a block
// handed up from it ends the test with a fault.
class ReadOnlyBlock {
  public:
    // The mapping is a single page, so b must not be longer than that. The object owns the page,
    // and a block from Unit is valid only as long as the object lives.
    explicit ReadOnlyBlock(const Bytes& b) : m_size((size_t)sysconf(_SC_PAGESIZE))
    {
        void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED and not as null. It is turned into null here, which
        // Valid and the destructor test for.
        m_p = p == MAP_FAILED ? nullptr : static_cast<RTS_UI8*>(p);
        if (m_p != nullptr) {
            std::memcpy(m_p, b.data(), b.size());
            // The protection can change only after the copy, since the copy itself writes to the
            // page.
            mprotect(m_p, m_size, PROT_READ);
        }
        m_len = (RTS_UI32)b.size();
    }
    ~ReadOnlyBlock()
    {
        if (m_p != nullptr)
            munmap(m_p, m_size);
    }
    // The length is that of the packet and not of the page, so the router does not see the zero
    // bytes that follow.
    DataUnit Unit() const { return DataUnit{m_p, m_len}; }
    bool Valid() const { return m_p != nullptr; }

  private:
    size_t m_size;
    RTS_UI8* m_p = nullptr;
    RTS_UI32 m_len = 0;
};

TEST_F(RouterRouting, ReceivedBlockIsNeverWrittenWhetherDeliveredOrPassedOn)
{
    // A packet for this node goes up where the driver's block lies; one passed
    // on gets its hop count lowered in the router's own copy.
    const Bytes forUs = MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer, {1, 2, 3});
    const Bytes onward = MakePacket(0x7B, 0x40, 0x40, Cat(kOwn, {0x10, 0x07}), kPeer, {4});
    BlkDrvAddress from{};
    from.nLength = 6;
    std::memcpy(from.address, kPeer.data(), 6);

    ReadOnlyBlock a(forUs), b(onward);
    ASSERT_TRUE(a.Valid() && b.Valid());
    // The call goes straight to RouterHandleData and not through Inject, so the router gets the
    // protected page itself as its block.
    EXPECT_EQ(RouterHandleData(m_nets[0]->handle, from, a.Unit(), 0), ERR_OK);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(g_delivered[0].sender, kPeer);
    EXPECT_EQ(g_delivered[0].receiver, kOwn);

    EXPECT_EQ(RouterHandleData(m_nets[0]->handle, from, b.Unit(), 0), ERR_OK);
    ASSERT_EQ(m_nets[2]->sent.size(), 1u);
    // Lowering 0x7B to 0x73 is a write. Done in the block received, it would fault on the
    // read-only page.
    EXPECT_EQ(m_nets[2]->sent[0].packet[1], 0x73) << "one hop used, in the copy";
    EXPECT_EQ(g_delivered.size(), 1u);
}

TEST_F(RouterRouting, DeliveryGivesTheLockUpForGoodYetKeepsAnOuterHold)
{
    // A delivery from the outermost call gives the lock up for good: free in
    // the handler and after it.
    std::vector<RTS_RESULT> inHandler;
    g_inHandler = [&]() { inHandler.push_back(TryFromAnotherThread()); };
    m_nets[0]->Inject(MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer), kPeer);
    EXPECT_EQ(Send(Router(), kOwn, 0x40, {9}), ERR_OK) << "a packet to itself";
    // One entry comes from the packet received and one from the packet sent to itself: both ways
    // of delivery free the lock before the handler runs.
    EXPECT_EQ(inHandler, (std::vector<RTS_RESULT>{ERR_OK, ERR_OK}));
    EXPECT_EQ(TryFromAnotherThread(), ERR_OK);

    // A driver that hands a packet up from inside its send callback runs under
    // the sender's hold: the delivery keeps it, and the send still ends it.
    inHandler.clear();
    // The flag limits the callback to the first send, so that exactly one packet is handed up from
    // inside it.
    bool once = false;
    m_nets[0]->onSend = [&](const FakeBlockDriver::Sent&) {
        if (once)
            return;
        once = true;
        m_nets[0]->Inject(MakePacket(0x7B, 0x40, 0x40, kOwn, kPeer, {7}), kPeer);
        // Inject has returned by now, but Send has not. The try shows whether the delivery wrongly
        // gave up the hold that the send still needs.
        inHandler.push_back(TryFromAnotherThread());
    };
    EXPECT_EQ(Send(Router(), kOther, 0x40, {}), ERR_OK);
    ASSERT_EQ(g_delivered.size(), 3u);
    // Two deliveries came from the first half of the test, so the nested one is entry 2.
    EXPECT_EQ(g_delivered[2].data, Bytes{7});
    EXPECT_EQ(inHandler, (std::vector<RTS_RESULT>{ERR_FAILED, ERR_FAILED}))
        << "in the nested handler and back in the send callback the sender's hold stays";
    // The nested delivery must leave the count of holds as it found it. One too many left would
    // keep the lock taken here, after the send has returned.
    EXPECT_EQ(TryFromAnotherThread(), ERR_OK);
}

} // namespace
} // namespace rts::test
