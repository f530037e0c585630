// The address service: requests on the main network, notifications into
// subnets, and the own address taken from a parent's notification.
#include "RouterFixture.h"

namespace rts::test {
namespace {

// Router 0 on a serial main network (own address 5, updates every 60000 ms by
// default) with one serial subnet.
class RouterAddress : public RouterTest {
  protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        // The settings must be in place before Start, which reads them; a test that changes them
        // later has to shut the router down and start it again.
        Set("0.NumSubnets", 1);
        Set("0.Subnet.0.Interface", "sub0");
        Start();
        m_main = &Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x05});
        m_sub = &Driver("sub0", BLKDRV_TYPE_SERIAL, 8, {0x01});
    }
    // A notification as a parent of these words sends it into subnet 3.
    static Bytes Notification(const Bytes& parentWords, RTS_UI8 subnetBits = 4, RTS_UI8 spare = 4)
    {
        // Four bytes of head, room for 15 parent words in bytes 4 to 33, then the subnet fields
        // from byte 34 on. Bytes that are not set stay 0.
        Bytes d(42, 0);
        d[0] = 1;
        d[1] = 1;
        d[2] = 4;
        // The length is in words: a parent of 4 bytes is written as 2.
        d[3] = (RTS_UI8)(parentWords.size() / 2);
        std::copy(parentWords.begin(), parentWords.end(), d.begin() + 4);
        // Subnet 3 in the upper four bits, which fits the default of 4 subnet bits.
        d[34] = 0x30;
        d[38] = subnetBits;
        d[39] = spare;
        return d;
    }
    void InjectNotification(const Bytes& data, FakeBlockDriver* on = nullptr)
    {
        // As it arrives: relative, its one receiver word used up.
        (on ? on : m_main)->Inject(MakePacket(0x0B, 0x50, 0x02, {0x3F, 0xFF}, {}, data), {0x01});
    }
    FakeBlockDriver* m_main = nullptr;
    FakeBlockDriver* m_sub = nullptr;
};

const Bytes kRequest{0xC5, 0x0B, 0x40, 0x01, 0x00, 0x10, 0x00, 0x05};

TEST_F(RouterAddress, RoundSendsARequestUpAndANotificationDown)
{
    Cycle();
    ASSERT_EQ(m_main->sent.size(), 1u);
    EXPECT_EQ(m_main->sent[0].packet, kRequest) << Hex(m_main->sent[0].packet);
    EXPECT_TRUE(m_main->sent[0].to.empty());
    ASSERT_EQ(m_sub->sent.size(), 1u);
    Bytes want = MakePacket(0x0B, 0x50, 0x02, {0x0F, 0xFF}, {});
    Bytes data(42, 0);
    data[0] = 1;
    data[1] = 1;
    data[2] = 4;
    data[3] = 1;
    // The only parent word is 0x0005, this router's own address. Byte 784's subnet value is 0
    // because the subnet has index 0.
    data[5] = 0x05;
    data[34] = 0x00;
    data[38] = 4;
    data[39] = 8; // one word of 16 bits, 8 of them address
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(m_sub->sent[0].packet, want) << Hex(m_sub->sent[0].packet);
    EXPECT_EQ(m_sub->sent[0].to, Bytes{0xFF}) << "the subnet's broadcast address";

    Advance(1001);
    Cycle();
    EXPECT_EQ(m_main->sent.size(), 1u) << "not due before 60000 ms";
    // 1001 + 59000 = 60001 ms since the first round, just over the interval.
    Advance(59000);
    Cycle();
    EXPECT_EQ(m_main->sent.size(), 2u);
    EXPECT_EQ(m_sub->sent.size(), 2u);
}

TEST_F(RouterAddress, BusyDriverRepeatsTheRoundInTheNextCycle)
{
    // The next packet given to this driver is answered with ERR_OVERFLOW; it still appears in
    // sent, so a refused try counts in the sizes below.
    m_main->Script({ERR_OVERFLOW});
    Cycle();
    ASSERT_EQ(m_main->sent.size(), 1u);
    // 10 ms are far less than the 60000 ms interval, so a second packet can only be the repeat of
    // the refused one.
    Advance(10);
    Cycle();
    EXPECT_EQ(m_main->sent.size(), 2u) << "repeated at once";
    EXPECT_EQ(m_sub->sent.size(), 1u) << "the subnet's notification had gone out";
    Advance(10);
    Cycle();
    // The repeat was accepted, so the normal interval applies again and this cycle sends nothing.
    EXPECT_EQ(m_main->sent.size(), 2u);
}

TEST_F(RouterAddress, ConfiguredIntervalAndTcpDefault)
{
    m_hook(CH_EXIT, 0, 0);
    // The drivers made in SetUp go away here. The test goes on with its own references, not with
    // m_main and m_sub.
    m_drivers.clear();
    // Given in seconds: with 2 the main network is due again at 2001 ms.
    Set("0.MainNet.AddressUpdateInterval", 2);
    Set("0.Subnet.0.AddressUpdateInterval", 0);
    Start();
    FakeBlockDriver& main = Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x05});
    FakeBlockDriver& sub = Driver("sub0", BLKDRV_TYPE_SERIAL, 8, {0x01});
    FakeBlockDriver& tcp = Driver("tcp", BLKDRV_TYPE_TCP, 48, {0, 0, 10, 0, 0, 1});
    Cycle();
    EXPECT_EQ(main.sent.size(), 1u);
    EXPECT_TRUE(sub.sent.empty()) << "interval 0: never";
    EXPECT_TRUE(tcp.sent.empty()) << "TCP networks have no updates by default";
    Advance(2001);
    Cycle();
    EXPECT_EQ(main.sent.size(), 2u);
}

TEST_F(RouterAddress, NotificationFromTheParentGivesTheOwnAddress)
{
    // The subnet byte 0x30 and the network address 0x05 make the word 0x3005, which is added to
    // the parent's two words 0x0000 and 0x0a01.
    InjectNotification(Notification({0x00, 0x00, 0x0A, 0x01}));
    // Parent words, then one word: the subnet byte and the own network address.
    EXPECT_EQ(HostAddress(), (Bytes{0x00, 0x00, 0x0A, 0x01, 0x30, 0x05}));
    NodeAddress parent{};
    ASSERT_EQ(RouterGetParentAddress(nullptr, &parent), ERR_OK);
    EXPECT_EQ(NodeBytes(parent), (Bytes{0x00, 0x00, 0x0A, 0x01}));
    EXPECT_TRUE(LogContains("Setting router <instance>0</instance> address to <address>(0000:0a01:3005)</address>"));
    // Everything not below this node now goes to the parent.
    m_main->sent.clear();
    // The target shares the parent's words but ends in 0x2007, not 0x3005, so it is not below this
    // node.
    EXPECT_EQ(Send(Router(), {0x00, 0x00, 0x0A, 0x01, 0x20, 0x07}, 0x40, {}), ERR_OK);
    ASSERT_EQ(m_main->sent.size(), 1u);
    // 0x01 is the driver address the notification came from, so the router has remembered its
    // sender as the way to the parent.
    EXPECT_EQ(m_main->sent[0].to, Bytes{0x01});
}

TEST_F(RouterAddress, NotificationsThatAreIgnored)
{
    // The address before the first case is the reference for all of them, so a notification
    // wrongly accepted in one case also fails those after it.
    Bytes before = HostAddress();
    struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"41 bytes", [] {
             Bytes d = Notification({0x00, 0x01});
             d.pop_back();
             return d;
         }()},
        {"first byte not 1", [] {
             Bytes d = Notification({0x00, 0x01});
             d[0] = 2;
             return d;
         }()},
        // 12 parent words and an own part of 4 bytes (24 subnet bits and 8 address bits): 12 + 4 > 15.
        {"parent of 12 words", Notification(Bytes(24, 0x11), 24)},
    };
    for (auto& c : cases) {
        InjectNotification(c.data);
        EXPECT_EQ(HostAddress(), before) << c.name;
    }
    // This notification is well formed and is refused only because of where it arrives. A parent
    // can be on the main network only, so the router logs the conflict and keeps its address.
    InjectNotification(Notification({0x00, 0x01}), m_sub);
    EXPECT_EQ(HostAddress(), before) << "from a subnet";
    EXPECT_TRUE(LogContains("Received an addressnotification from subnet <name>sub0</name>. => Multiple parent nodes "
                            "in this subnet!"));
}

TEST_F(RouterAddress, RequestFromASubnetIsAnsweredAtOnceAndOnTheMainNetworkIgnored)
{
    // No cycle runs in this test, so the notification can only be the direct answer to the
    // request.
    m_sub->Inject(MakePacket(0x0B, 0x40, 0x01, {}, {0x00, 0x09}), {0x09});
    ASSERT_EQ(m_sub->sent.size(), 1u);
    EXPECT_EQ(m_sub->sent[0].packet[3], ROUTER_SERVICE_ADDRESS_NOTIFICATION);
    // The same request on the main network gets no answer, as this router gives out addresses only
    // in its subnets.
    m_main->Inject(MakePacket(0x0B, 0x40, 0x01, {}, {0x00, 0x09}), {0x09});
    EXPECT_TRUE(m_main->sent.empty());
    EXPECT_EQ(m_sub->sent.size(), 1u);
}

TEST_F(RouterAddress, BusySubnetMakesItsNextUpdateDue)
{
    Cycle(); // the first round
    m_sub->sent.clear();
    // The answer to the request is refused by the busy driver. A node that asked would otherwise
    // wait up to 60000 ms for its address.
    m_sub->Script({ERR_OVERFLOW});
    m_sub->Inject(MakePacket(0x0B, 0x40, 0x01, {}, {0x00, 0x09}), {0x09});
    ASSERT_EQ(m_sub->sent.size(), 1u);
    // Rounds are about a second apart, so 1001 ms reach the next one but stay well below the
    // interval.
    Advance(1001);
    Cycle();
    EXPECT_EQ(m_sub->sent.size(), 2u) << "sent again in the next round, long before 60000 ms";
}

TEST_F(RouterAddress, RegisteringTheMainNetworkAgainForgetsTheParent)
{
    InjectNotification(Notification({0x00, 0x00, 0x0A, 0x01}));
    // Two parent words and one own word, 6 bytes, show that the notification was taken before the
    // network goes away.
    ASSERT_EQ(HostAddress().size(), 6u);
    m_main->Unregister();
    ASSERT_EQ(m_main->Register(), ERR_OK);
    // Without a parent only the own network address is left, as the single word 0x0005. The parent
    // may have changed along with the network, so the old one must not be kept.
    EXPECT_EQ(HostAddress(), (Bytes{0x00, 0x05}));
    NodeAddress parent{};
    RouterGetParentAddress(nullptr, &parent);
    EXPECT_EQ(parent.nCount, 0u);
}

} // namespace
} // namespace rts::test
