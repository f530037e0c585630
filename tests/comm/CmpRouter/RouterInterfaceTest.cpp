// Registration of network interfaces, router instances and their names, and
// the node addresses formed from interface addresses.
#include "RouterFixture.h"
#include "support/LowerCaseCall.h"

namespace rts::test {
namespace {

const Bytes kTcp1{0x04, 0xD2, 0x0A, 0x00, 0x00, 0x01};
const Bytes kTcp2{0x04, 0xD2, 0x0A, 0x00, 0x00, 0x02};

// The router number sits above the low 16 bits, and 0xFFFF below marks the main network: router 1
// gives 0x1FFFF. For a subnet the low half is its index, so subnet 0 of router 0 has handle 0,
// which is a valid handle.
RTS_HANDLE MainHandle(RTS_UI32 router) { return (RTS_HANDLE)(RTS_UINTPTR)((router << 16) | 0xFFFF); }

TEST_F(RouterTest, DefaultSettingsGiveEachInterfaceAnInstanceOfItsOwn)
{
    // No settings are made, so no instance is tied to an interface name and the drivers take
    // instances 0 and 1 in order of registration.
    Start();
    FakeBlockDriver& a = Driver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcp1);
    FakeBlockDriver& b = Driver("BlkDrvCom", BLKDRV_TYPE_SERIAL, 8, {0x07});
    EXPECT_EQ(a.handle, MainHandle(0));
    EXPECT_EQ(b.handle, MainHandle(1));
    EXPECT_EQ(HostAddress(Router("Router0")), kTcp1) << "TCP: three words, port and IPv4 address";
    EXPECT_EQ(HostAddress(Router("Router1")), (Bytes{0x00, 0x07})) << "one byte: a leading zero byte";
    EXPECT_TRUE(LogContains("Network interface <interface>BlkDrvTcp</interface> at router <instance>0</instance> "
                            "registered"));
    RTS_UI8 type = 0;
    EXPECT_EQ(RouterGetBlkDrvType(b.handle, &type), ERR_OK);
    EXPECT_EQ(type, BLKDRV_TYPE_SERIAL);
    // Instance 5 has no interface. The call fails and also sets the type to 0, which shows because
    // the variable still held the serial type.
    EXPECT_EQ(RouterGetBlkDrvType(MainHandle(5), &type), ERR_FAILED);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(RouterGetBlkDrvType(b.handle, nullptr), ERR_PARAMETER);
}

// An instance stays bound to its interface's name after unregistering. The same name gets it back,
// while a new name takes an unused instance as long as there is one.
TEST_F(RouterTest, SameDriverGetsTheSameSlotAgainAndADuplicateNameIsRefused)
{
    Start();
    FakeBlockDriver& a = Driver("one", BLKDRV_TYPE_TCP, 48, kTcp1);
    Driver("two", BLKDRV_TYPE_TCP, 48, kTcp2);
    FakeBlockDriver again("one", BLKDRV_TYPE_TCP, 48, kTcp2);
    EXPECT_EQ(again.Register(), ERR_DUPLICATE);
    // The refusal still reports the handle of the existing registration.
    EXPECT_EQ(again.handle, a.handle);
    // That handle belongs to the driver a, so this second object must not go on holding it.
    again.handle = RTS_INVALID_HANDLE;
    ASSERT_EQ(a.Unregister(), ERR_OK);
    EXPECT_EQ(RouterUnregisterNetworkInterface(MainHandle(0)), ERR_NOT_FOUND) << "not in use any more";
    EXPECT_EQ(RouterUnregisterNetworkInterface(RTS_INVALID_HANDLE), ERR_PARAMETER);
    FakeBlockDriver three("three", BLKDRV_TYPE_TCP, 48, kTcp2);
    ASSERT_EQ(three.Register(), ERR_OK);
    EXPECT_EQ(three.handle, MainHandle(2)) << "a new name takes an instance never used";
    // Router 0 was free when "three" registered but was left alone, so "one" returns to its old
    // handle.
    ASSERT_EQ(a.Register(), ERR_OK);
    EXPECT_EQ(a.handle, MainHandle(0));
}

// With three instances used up, a new name has to take over one that was freed. They are freed as
// 0 at 100000 ms, 2 at 100100 and 1 at 100200, and reused as 2, 1, 0: oldest first, except that
// router 0 waits until the end.
TEST_F(RouterTest, FreeInstanceUnregisteredLongestAgoIsTakenRouterZeroLast)
{
    Set("MaxRouters", 3);
    Start();
    FakeBlockDriver& a = Driver("a", BLKDRV_TYPE_TCP, 48, kTcp1);
    FakeBlockDriver& b = Driver("b", BLKDRV_TYPE_TCP, 48, kTcp1);
    FakeBlockDriver& c = Driver("c", BLKDRV_TYPE_TCP, 48, kTcp1);
    FakeBlockDriver d("d", BLKDRV_TYPE_TCP, 48, kTcp1);
    EXPECT_EQ(d.Register(), ERR_NOT_FOUND);
    EXPECT_TRUE(LogContains("No router instance found to assign network interface <interface>d</interface>"));
    a.Unregister();
    // The clock must move between the calls, or the times would be equal and could not decide the
    // order.
    Advance(100);
    c.Unregister();
    Advance(100);
    b.Unregister();
    ASSERT_EQ(d.Register(), ERR_OK);
    EXPECT_EQ(d.handle, MainHandle(2)) << "router 2 was unregistered before router 1";
    FakeBlockDriver e("e", BLKDRV_TYPE_TCP, 48, kTcp1);
    ASSERT_EQ(e.Register(), ERR_OK);
    EXPECT_EQ(e.handle, MainHandle(1));
    FakeBlockDriver f("f", BLKDRV_TYPE_TCP, 48, kTcp1);
    ASSERT_EQ(f.Register(), ERR_OK);
    EXPECT_EQ(f.handle, MainHandle(0));
}

TEST_F(RouterTest, SettingsAssignInterfacesByName)
{
    Set("0.MainNet", "ether x");
    Set("0.NumSubnets", 1);
    Set("0.Subnet.0.Interface", "sub");
    Set("1.MainNet", "second");
    Set("1.Name", "Upper");
    Start();
    // The drivers register in an order unlike that of the settings, so the handles show that names
    // decide. The TCP driver gets router 2 although the main network of router 0 is still free at
    // that point, because that place is claimed by name.
    FakeBlockDriver& second = Driver("second", BLKDRV_TYPE_SERIAL, 8, {2});
    FakeBlockDriver& tcp = Driver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcp1);
    FakeBlockDriver& ether = Driver("ether 3", BLKDRV_TYPE_UDP, 10, {0x01, 0x05});
    FakeBlockDriver& sub = Driver("sub", BLKDRV_TYPE_SERIAL, 8, {1});
    EXPECT_EQ(second.handle, MainHandle(1));
    EXPECT_EQ(tcp.handle, MainHandle(2)) << "unclaimed instances after the configured ones";
    EXPECT_EQ(ether.handle, MainHandle(0)) << "\"ether x\" takes the first adapter interface";
    EXPECT_EQ(sub.handle, (RTS_HANDLE)(RTS_UINTPTR)0) << "router 0, subnet 0";
    EXPECT_TRUE(LogContains("Network interface <interface>sub</interface> at router <instance>0.0</instance> "
                            "registered"));
    FakeBlockDriver tcpSub("sub", BLKDRV_TYPE_TCP, 48, kTcp2);
    // Frees the slot first, so the refusal below comes from the type of the interface and not from
    // a duplicate name.
    sub.Unregister();
    EXPECT_EQ(tcpSub.Register(), ERR_INTERFACE_NOT_SUBNET);
    EXPECT_TRUE(LogContains("Network interface <interface>sub</interface> is not allowed as subnet"));

    RTS_HANDLE h = nullptr;
    EXPECT_EQ(RouterGetInstanceByName("Upper", &h), ERR_OK);
    EXPECT_EQ(h, MainHandle(1));
    EXPECT_EQ(RouterGetInstanceByName(nullptr, &h), ERR_OK);
    EXPECT_EQ(h, MainHandle(0));
    EXPECT_EQ(RouterGetInstanceByName("Router1", &h), ERR_FAILED) << "renamed";
    // h held a valid handle from the call before, so this proves that a failed lookup overwrites
    // it.
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    // Too short for "Upper" on purpose: the name is cut to three characters and the terminator,
    // and the call still succeeds.
    char name[4];
    EXPECT_EQ(RouterGetName(MainHandle(1), name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "Upp");
    EXPECT_EQ(RouterGetName(MainHandle(15), name, sizeof(name)), ERR_PARAMETER);
}

TEST_F(RouterTest, RegistrationRefusals)
{
    Start();
    // The 10-bit UDP addresses have two port bits above eight host bits. 0x02FF has host 0xFF and
    // is refused; 0x03FE has both port bits set but host 0xFE and is accepted. An 8-bit network
    // has one word, so a three-byte address, which needs two, does not fit.
    struct {
        const char* name;
        RTS_UI16 type;
        RTS_UI32 bits;
        Bytes own;
        RTS_RESULT result;
    } cases[] = {
        {"TCP all ones", BLKDRV_TYPE_TCP, 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ERR_PARAMETER},
        {"UDP host part all ones", BLKDRV_TYPE_UDP, 10, {0x02, 0xFF}, ERR_PARAMETER},
        {"UDP port bits are not checked", BLKDRV_TYPE_UDP, 10, {0x03, 0xFE}, ERR_OK},
        {"serial all ones is not checked", BLKDRV_TYPE_SERIAL, 8, {0xFF}, ERR_OK},
        {"shorter than the address size", BLKDRV_TYPE_TCP, 48, {0, 0, 10, 0, 0}, ERR_PARAMETER},
        {"longer than a block-driver address", BLKDRV_TYPE_SHM, 8, Bytes(9, 1), ERR_PARAMETER},
        {"longer than the network's words", BLKDRV_TYPE_SHM, 8, {0, 0, 1}, ERR_PARAMETER},
        {"no address bits", BLKDRV_TYPE_SHM, 0, {1}, ERR_PARAMETER},
    };
    int n = 0;
    for (auto& c : cases) {
        // A fresh name per case keeps the cases from meeting each other's registrations. The first
        // is drv0, the name looked for in the log below.
        FakeBlockDriver d("drv" + std::to_string(n++), c.type, c.bits, c.own);
        EXPECT_EQ(d.Register(), c.result) << c.name;
        if (c.result != ERR_OK) {
            EXPECT_EQ(d.handle, RTS_INVALID_HANDLE) << c.name;
        }
    }
    EXPECT_TRUE(LogContains("Tried to register network interface <interface>drv0</interface> with invalid address"));
    FakeBlockDriver noCallback("x", BLKDRV_TYPE_TCP, 48, kTcp1);
    // A description that is otherwise valid, so the refusal can come only from the null send
    // callback.
    noCallback.desc.pfBlkDrvSend = nullptr;
    EXPECT_EQ(noCallback.Register(), ERR_PARAMETER);
    RTS_HANDLE h;
    EXPECT_EQ(RouterRegisterNetworkInterface2(nullptr, &h), ERR_PARAMETER);
    EXPECT_EQ(RouterRegisterNetworkInterface(nullptr, &h), ERR_PARAMETER);
}

TEST_F(RouterTest, VersionOneDescriptionRegistersWithoutType)
{
    Start();
    // Never registered itself; it just lends its callback, driver handle and address to the older
    // record.
    FakeBlockDriver model("old", BLKDRV_TYPE_TCP, 48, kTcp1);
    NetworkInterfaceDesc1 d{};
    d.pfBlkDrvSend = model.desc.pfBlkDrvSend;
    d.hBlkDrv = model.desc.hBlkDrv;
    d.ulMaxBlockSize = 512;
    d.ulAddressSize = 48;
    d.addrOwn = model.desc.addrOwn;
    std::strcpy(d.szName, "old");
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(RouterRegisterOnDemandNWInterface(&d, 0, &h), ERR_OK);
    // Starts at a value other than 0, so the check below shows that the call wrote the type.
    RTS_UI8 type = 9;
    EXPECT_EQ(RouterGetBlkDrvType(h, &type), ERR_OK);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(HostAddress(), kTcp1);
    // No driver object holds this handle, so the test gives it back itself.
    RouterUnregisterNetworkInterface(h);
}

// Twenty subnets are cut to fifteen, and the number of router instances then drops to one. The
// lookup of "Router1" confirms that the second instance is really gone and not just reported so.
TEST_F(RouterTest, TooManySubnetsAreCutToFifteenAndInstancesMakeRoom)
{
    Set("0.NumSubnets", 20);
    Start();
    EXPECT_TRUE(LogContains("Number of <subnets>20</subnets> subnets for router <instance>0</instance> exceeds the "
                            "maximum number."));
    EXPECT_TRUE(LogContains("Number of router instances is reduced to <instances>1</instances>."));
    RTS_HANDLE h;
    EXPECT_EQ(RouterGetInstanceByName("Router1", &h), ERR_FAILED);
}

// A peer on the main network has its own address as node address. A peer on a subnet gets the
// router's words followed by a nibble with the subnet index and the peer's address, filled up to
// whole words. Serial: 4 + 8 = 12 bits, one word, 0x0007 on subnet 0. UDP: 4 + 10 = 14 bits, also
// one word, where index 1 and peer 0x0209 make 0x1209.
TEST_F(RouterTest, NodeAddressOfAPeer)
{
    Set("0.NumSubnets", 2);
    Set("0.Subnet.0.Interface", "com");
    Set("0.Subnet.1.Interface", "udp");
    Set("EnableParallelRouting", 0);
    Start();
    Driver("tcp", BLKDRV_TYPE_TCP, 48, kTcp1);
    Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x01});
    Driver("udp", BLKDRV_TYPE_UDP, 10, {0x01, 0x05});
    struct {
        const char* name;
        RTS_UI16 type;
        RTS_UI8 bits;
        Bytes peer;
        RTS_RESULT result;
        Bytes node;
    } cases[] = {
        {"own address", BLKDRV_TYPE_NONE, 0, {}, ERR_OK, kTcp1},
        {"TCP peer on the main network", BLKDRV_TYPE_TCP, 48, kTcp2, ERR_OK, kTcp2},
        {"serial peer on subnet 0: spare byte for the nibble", BLKDRV_TYPE_SERIAL, 8, {0x07}, ERR_OK,
         {0x04, 0xD2, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x07}},
        {"UDP peer on subnet 1: the nibble shares the first byte", BLKDRV_TYPE_UDP, 10, {0x02, 0x09}, ERR_OK,
         {0x04, 0xD2, 0x0A, 0x00, 0x00, 0x01, 0x12, 0x09}},
        {"bits do not match the interface", BLKDRV_TYPE_UDP, 12, {0x02, 0x09}, ERR_FAILED, {}},
        {"no interface of the type", BLKDRV_TYPE_SHM, 8, {0x01}, ERR_FAILED, {}},
        {"empty peer address", BLKDRV_TYPE_TCP, 48, {}, ERR_PARAMETER, {}},
        {"no address bits", BLKDRV_TYPE_TCP, 0, kTcp2, ERR_PARAMETER, {}},
    };
    for (auto& c : cases) {
        BlkDrvAddress peer = MakeBlkAddr(c.peer);
        // Zeroed for each case, so a failed call must leave the count at 0 to match the empty
        // expected address.
        NodeAddress node{};
        EXPECT_EQ(RouterCalculateNodeAddr(c.type, c.bits, &peer, &node), c.result) << c.name;
        EXPECT_EQ(NodeBytes(node), c.node) << c.name;
    }
    EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, nullptr, nullptr), ERR_PARAMETER);
    // The node address leads back to the peer.
    EXPECT_EQ(Send(Router(), {0x04, 0xD2, 0x0A, 0x00, 0x00, 0x01, 0x12, 0x09}, 0x40, {}), ERR_OK);
    // Index 2 is the UDP driver, the third registered. The router used up its own three words,
    // read subnet 1 from the nibble of 0x1209 and passed the remaining 0x0209 to the driver.
    ASSERT_EQ(m_drivers[2]->sent.size(), 1u);
    EXPECT_EQ(m_drivers[2]->sent[0].to, (Bytes{0x02, 0x09}));
}

// Here the serial interface is the main network, so neither router words nor a subnet nibble go in
// front: 0x2A is just filled up to one word.
TEST_F(RouterTest, SerialPeerOnRouterZerosMainNetworkIsOneWord)
{
    Start();
    Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x01});
    BlkDrvAddress peer = MakeBlkAddr({0x2A});
    NodeAddress node{};
    ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_SERIAL, 8, &peer, &node), ERR_OK);
    EXPECT_EQ(NodeBytes(node), (Bytes{0x00, 0x2A}));
}

TEST_F(RouterTest, LowerCaseAddressWrapperClearsTheRecord)
{
    Start();
    Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x01});
    NodeAddress out;
    // Filled with a pattern, so that a word the call does not clear would show up in the loop
    // below.
    std::memset(&out, 0xAB, sizeof(out));
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(routergethostaddress, (RTS_HANDLE) nullptr, &out), ERR_OK);
    EXPECT_EQ(out.nCount, 1u);
    EXPECT_EQ(NodeBytes(out), (Bytes{0x00, 0x01}));
    for (RTS_UI32 i = 1; i < MAX_NODEADDR_LEN; ++i)
        EXPECT_EQ(out.address[i], 0) << i;
    // No parent is known here, which is reported as success with an empty address, not as an
    // error.
    NodeAddress parent{};
    EXPECT_EQ(RouterGetParentAddress(nullptr, &parent), ERR_OK);
    EXPECT_EQ(parent.nCount, 0u);
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

TEST_F(RouterTest, HooksAreSafeInAnyPhaseAndTwice)
{
    // At this point the entry function has run but CH_INIT has not, so these hooks must do without
    // router state.
    for (RTS_UI32 hook : {CH_COMM_CYCLE, CH_INIT2, CH_INIT_TASKS, CH_EXIT})
        EXPECT_EQ(m_hook(hook, 0, 0), ERR_OK) << "before set-up: " << hook;
    Start();
    EXPECT_EQ(m_hook(CH_INIT, 0, 0), ERR_OK) << "a second set-up keeps the first";
    FakeBlockDriver& d = Driver("com", BLKDRV_TYPE_SERIAL, 8, {0x05});
    // The driver now refuses to send. With queue set, Send still answers ERR_OK and the router
    // keeps the packet, so a block is in the queue when CH_EXIT comes.
    d.defaultResult = ERR_OVERFLOW;
    ASSERT_EQ(Send(Router(), {0x00, 0x07}, 0x40, {}, true), ERR_OK) << "queued";
    // If the queued block were kept, the leak count in TearDown would report it.
    EXPECT_EQ(m_hook(CH_EXIT, 0, 0), ERR_OK) << "gives the queued block back";
    EXPECT_EQ(m_hook(CH_EXIT, 0, 0), ERR_OK);
    EXPECT_EQ(Send(nullptr, {0x00, 0x07}, 0x40, {}), ERR_NOT_INITIALIZED);
    // The handle belongs to the state that has just ended, and its number will be given out again
    // after the restart.
    d.handle = RTS_INVALID_HANDLE;
    // Up again in the same process, with fresh state.
    Start();
    // With no interface registered yet, the host address is a single zero word and not the earlier
    // 0x05.
    EXPECT_EQ(HostAddress(), (Bytes{0x00, 0x00}));
    FakeBlockDriver again("com", BLKDRV_TYPE_SERIAL, 8, {0x06});
    // ERR_OK and not ERR_DUPLICATE, though the first "com" was never unregistered: the restart
    // dropped the old registration.
    ASSERT_EQ(again.Register(), ERR_OK);
    EXPECT_EQ(HostAddress(), (Bytes{0x00, 0x06}));
}

} // namespace
} // namespace rts::test
