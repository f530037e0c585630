// The UDP block driver: its address form, the datagram checks, and, inside a
// private network namespace of the test's own, the loopback stand-in with the
// router's broadcast reaching listeners on the four ports.
#include <gtest/gtest.h>

#include "support/PrivateNetns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpInternal.h"
#include "comm/CmpRouter/RouterFixture.h"
#include "os/SysSocket/SysSocketInternal.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/LogCapture.h"
#include "support/RouterRegistrations.h"

using namespace rts::test;

namespace {

std::string Hex(const BlkDrvAddress& a)
{
    std::string s;
    char t[4];
    for (RTS_UI32 i = 0; i < a.nLength; ++i) {
        std::snprintf(t, sizeof t, "%02X", a.address[i]);
        s += t;
    }
    return s;
}

} // namespace

TEST(BlkDrvUdpAddress, MasksGiveHostBitsAndLengths)
{
    struct Case {
        RTS_UI32 hostMask;
        RTS_I32 h;
    } cases[] = {{0x000000FFu, 8}, {0x0000FFFFu, 16}, {0x00FFFFFFu, 24}, {0, 0}, {0xFFFFFFFFu, 32},
                 {0x0000FF0Fu, -1}, {0x80000000u, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(BlkDrvUdpHostBits(c.hostMask), c.h) << std::hex << c.hostMask;
    EXPECT_EQ(BlkDrvUdpClassHostMask(0x0A000001u), 0x00FFFFFFu);
    EXPECT_EQ(BlkDrvUdpClassHostMask(0xAC100001u), 0x0000FFFFu);
    EXPECT_EQ(BlkDrvUdpClassHostMask(0xC0A80105u), 0x000000FFu);
    EXPECT_EQ(BlkDrvUdpClassHostMask(0x7F000001u), 0x000000FFu) << "the loopback takes the last rule";
}

TEST(BlkDrvUdpAddress, EncodeDecodeRoundTrip)
{
    struct Case {
        RTS_UI32 port, host;
        RTS_I32 h;
        const char* hex;
    } cases[] = {
        {2, 5, 8, "0205"},          // 192.168.1.5/24 on port 1742
        {2, 0x0105, 16, "020105"},  // /16: three bytes
        {3, 0xFFFFFF, 24, "03FFFFFF"},
        {1, 0, 0, "01"},
        {3, 0xFFFFFFFFu, 32, "03FFFFFFFF"},
    };
    for (const Case& c : cases) {
        BlkDrvAddress a{};
        BlkDrvUdpEncode(c.port, c.host, c.h, &a);
        EXPECT_EQ(Hex(a), c.hex);
        RTS_UI32 port = 9, host = 9;
        ASSERT_TRUE(BlkDrvUdpDecode(a, c.h, &port, &host));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(host, c.host);
    }
    BlkDrvAddress a{};
    BlkDrvUdpEncode(2, 5, 8, &a);
    RTS_UI32 port = 0, host = 0;
    EXPECT_FALSE(BlkDrvUdpDecode(a, 16, &port, &host)) << "a length of another network";
    EXPECT_FALSE(BlkDrvUdpIsBroadcast(a, 8));
    BlkDrvUdpEncode(3, 0xFF, 8, &a);
    EXPECT_TRUE(BlkDrvUdpIsBroadcast(a, 8));
    EXPECT_TRUE(BlkDrvUdpIsBroadcast(BlkDrvAddress{}, 8));
}

namespace {

int Listener(RTS_UI16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

class BlkDrvUdpNamespace : public RouterTest {
  public:
    // A name request: the router's broadcast.
    RTS_RESULT Broadcast() { return Send(Router(), {}, ROUTER_SERVICE_NAME_REQUEST, {0x01, 0x02}); }
};

// Inside the child's namespace: lo up, the adapter list read, and the
// driver's hook (null without the ip tool).
PF_CmpHookFunction UpInNamespace()
{
    const char* lo[] = {"ip", "link", "set", "lo", "up", nullptr};
    if (SysSockOSRunIp(lo) != ERR_OK)
        return nullptr;
    SysSockAdapterHook(CH_INIT_SYSTEM);
    SysSockAdapterHook(CH_INIT2);
    SysSockAdapterHook(CH_INIT_TASKS);
    CmpEntryInfo info{};
    CmpBlkDrvUdp__Entry(&info);
    return info.pfHookFunction;
}

// Runs inside the child's own namespace (only lo): what the driver built and
// what the listeners saw, one finding per line.
std::string InNamespace(BlkDrvUdpNamespace& t)
{
    PF_CmpHookFunction hook = UpInNamespace();
    if (hook == nullptr)
        return "no ip tool";
    std::string out;
    for (RTS_UI32 h : {CH_INIT, CH_INIT2, CH_INIT_COMM})
        hook(h, 0, 0);
    out += "slots " + std::to_string(BlkDrvUdpSlotCount()) + "\n";
    char name[32];
    RTS_UI32 addr = 0, port = 0;
    RTS_I32 bits = 0;
    RTS_HANDLE hItf = RTS_INVALID_HANDLE;
    if (BlkDrvUdpSlotInfo(0, name, sizeof name, &addr, &bits, &port, &hItf))
        out += std::string(name) + " " + std::to_string(addr >> 24) + " h" + std::to_string(bits) + " port" +
               std::to_string(port) + (hItf != RTS_INVALID_HANDLE ? " registered" : " unregistered") + "\n";
    // the router calls the driver's send through its barrier, never bare
    for (PFBLKDRVSEND pf : RegisteredSendEntries())
        out += pf == RTS_NOTHROW_FN(BlkDrvUdpSend) ? "send behind its barrier\n" : "send bare\n";
    int l0 = Listener(1740), l1 = Listener(1741), l3 = Listener(1743);
    // The router's broadcast (a name request) leaves on all four ports.
    if (t.Broadcast() != ERR_OK)
        out += "send failed\n";
    for (int s : {l0, l1, l3}) {
        char buf[600];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // A router packet starts with 0xC5; a name request with no address yet is 14 bytes.
        out += "got " + std::to_string(n > 0 ? (int)n : -1) + (n > 0 && (unsigned char)buf[0] == 0xC5 ? " C5" : "") +
               "\n";
    }
    // A unicast to port index 0, host 1 reaches 127.0.0.1:1740 only.
    BlkDrvAddress to{};
    BlkDrvUdpEncode(0, 1, 8, &to);
    RTS_UI8 data[] = {1, 2, 3};
    out += "unicast " + std::to_string(BlkDrvUdpSend(0, to, DataUnit{data, 3})) + "\n";
    char buf[600];
    out += "at 1740 " + std::to_string((int)recv(l0, buf, sizeof buf, 0)) + "\n";
    // The driver's own datagram (its broadcast to itself) was read and dropped
    // by a step; a datagram from port 5000 is dropped as well.
    BlkDrvUdpStep();
    out += "own dropped " +
           std::to_string(BlkDrvUdpHandleDatagram(0, 0x7F000001u, (RTS_UI16)(1740 + port), data, 3) ? 0 : 1) +
           "\n";
    out += "port 5000 dropped " + std::to_string(BlkDrvUdpHandleDatagram(0, 0x7F000001u, 5000, data, 3) ? 0 : 1) +
           "\n";
    out += "port 1741 taken " + std::to_string(BlkDrvUdpHandleDatagram(0, 0x7F000001u, 1741, data, 3) ? 1 : 0) +
           "\n";
    for (int s : {l0, l1, l3})
        close(s);
    hook(CH_EXIT_COMM, 0, 0);
    hook(CH_EXIT2, 0, 0);
    out += "after exit " + std::to_string(BlkDrvUdpSlotCount()) + "\n";
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

} // namespace

TEST_F(BlkDrvUdpNamespace, LoopbackStandInCarriesTheRoutersBroadcastToTheFourPorts)
{
    Start();
    std::string out;
    if (!rts::test::RunInPrivateNetns([&] { return InNamespace(*this); }, &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    EXPECT_EQ(out, "slots 1\n"
                   "loopback ether local 127 h8 port2 registered\n"
                   "send behind its barrier\n"
                   "got 14 C5\ngot 14 C5\ngot 14 C5\n"
                   "unicast 0\n"
                   "at 1740 3\n"
                   "own dropped 1\n"
                   "port 5000 dropped 1\n"
                   "port 1741 taken 1\n"
                   "after exit 0\n");
}

namespace {

// Sends a router packet for the driver's loopback interface (port index 2,
// host 1) from 127.0.0.1:1740, as a controller there would.
void SendFromController(int s, RTS_UI8 tag)
{
    Bytes p = MakePacket(0x7B, 0x40, 0x40, {0x02, 0x01}, {0x00, 0x01}, {tag});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1742);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, p.data(), p.size(), 0, (sockaddr*)&to, sizeof to);
}

// Without a task component the driver cannot start "BlkDrvUdp": it says so
// and the communication cycle receives instead; the task's own step waits
// for a readable socket and receives as well.
std::string TaskAndCycle()
{
    PF_CmpHookFunction hook = UpInNamespace();
    if (hook == nullptr)
        return "no ip tool";
    std::string out;
    hook(CH_INIT, 0, 0);
    hook(CH_INIT2, 0, 0);
    out += "multitasking " + std::to_string(BlkDrvUdpMultitasking()) + "\n";
    hook(CH_INIT_COMM, 0, 0);
    out += "multitasking " + std::to_string(BlkDrvUdpMultitasking()) + " logged " +
           std::to_string(LogContains(
               "Blockdriver UDP: Could not create the communication thread. Running in singletasking mode")) +
           "\n";
    int ctl = Listener(1740);
    SendFromController(ctl, 0x11);
    // The datagram is on its way on loopback; the task step waits for it.
    const RTS_I32 step = BlkDrvUdpTaskStep(2000);
    out += "task step " + std::to_string(step) + " delivered " + std::to_string(g_delivered.size()) + "\n";
    out += "quiet step " + std::to_string(BlkDrvUdpTaskStep(10)) + "\n";
    SendFromController(ctl, 0x22);
    // The cycle reads without waiting: let the datagram arrive first.
    pollfd none{-1, 0, 0};
    for (int i = 0; i < 200 && g_delivered.size() < 2; ++i) {
        hook(CH_COMM_CYCLE, 0, 0);
        poll(&none, 1, 5);
    }
    out += "cycle delivered " + std::to_string(g_delivered.size()) +
           (g_delivered.size() == 2 && g_delivered[1].data == Bytes{0x22} ? " 22" : "") + "\n";
    close(ctl);
    hook(CH_EXIT_COMM, 0, 0);
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

} // namespace

TEST_F(BlkDrvUdpNamespace, WithoutItsTaskTheCommunicationCycleReceives)
{
    Start();
    std::string out;
    if (!rts::test::RunInPrivateNetns(TaskAndCycle, &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    EXPECT_EQ(out, "multitasking 1\n"
                   "multitasking 0 logged 1\n"
                   "task step 0 delivered 1\n"
                   "quiet step 1\n"
                   "cycle delivered 2 22\n");
}

namespace {

struct ItfCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings; // CmpBlkDrvUdp keys
    const char* slots;                                          // one line per slot in use
    const char* logged = nullptr;                               // a line the log must hold
};

// Inside the child: two adapters on a veth pair, the peer end v1
// (10.200.0.1/16) listed before v0 (10.1.2.3/24), the settings of the case, and the slots the driver
// fills at start-up.
// The driver started (CH_INIT, CH_INIT2) over the namespace's adapters.
PF_CmpHookFunction DriverUp()
{
    PF_CmpHookFunction hook = UpInNamespace();
    if (hook != nullptr) {
        hook(CH_INIT, 0, 0);
        hook(CH_INIT2, 0, 0);
    }
    return hook;
}

// A veth pair v0 (10.1.2.3/24) and v1 (10.200.0.1/16, when asked), both up.
bool VethPair(bool bSecondAddress)
{
    const char* veth[] = {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", nullptr};
    const char* a0[] = {"ip", "addr", "add", "10.1.2.3/24", "dev", "v0", nullptr};
    const char* a1[] = {"ip", "addr", "add", "10.200.0.1/16", "dev", "v1", nullptr};
    const char* up0[] = {"ip", "link", "set", "v0", "up", nullptr};
    const char* up1[] = {"ip", "link", "set", "v1", "up", nullptr};
    for (const char** cmd : {veth, a0, a1, up0, up1})
        if ((cmd != a1 || bSecondAddress) && SysSockOSRunIp(cmd) != ERR_OK)
            return false;
    // The carrier comes a moment after the links are up; an adapter read
    // before counts as down. (The flags, not sysfs: sysfs shows the namespace
    // it was mounted in.)
    auto up = [](const char* name) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
        const bool running = ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING) != 0;
        close(s);
        return running;
    };
    for (int i = 0; i < 1000 && !(up("v0") && up("v1")); ++i)
        poll(nullptr, 0, 5);
    return up("v0") && up("v1");
}

// The slots in use, one line each: index, address/prefix, port index, name.
std::string SlotLines()
{
    std::string out;
    for (RTS_I32 i = 0; i < BLKDRVUDP_MAX_INTERFACES; ++i) {
        char name[48];
        RTS_UI32 addr = 0, port = 0;
        RTS_I32 bits = 0;
        RTS_HANDLE hItf = RTS_INVALID_HANDLE;
        if (!BlkDrvUdpSlotInfo(i, name, sizeof name, &addr, &bits, &port, &hItf))
            continue;
        std::string n = name;
        // Interface indexes differ from run to run.
        if (size_t at = n.find("ether "); at != std::string::npos && std::isdigit((unsigned char)n[at + 6]))
            n = n.substr(0, at) + "ether #";
        char line[128];
        std::snprintf(line, sizeof line, "%d: %u.%u.%u.%u/%d p%u %s%s\n", (int)i, addr >> 24, (addr >> 16) & 0xFF,
                      (addr >> 8) & 0xFF, addr & 0xFF, 32 - (int)bits, (unsigned)port, n.c_str(),
                      hItf == RTS_INVALID_HANDLE ? " unregistered" : "");
        out += line;
    }
    return out;
}

std::string SlotsFor(const ItfCase& c)
{
    if (!VethPair(true))
        return "no veth";
    for (const auto& [key, value] : c.settings)
        SettgSetStringValue("CmpBlkDrvUdp", key, value, -1);
    PF_CmpHookFunction hook = DriverUp();
    if (hook == nullptr)
        return "no ip tool";
    std::string out = SlotLines();
    if (c.logged != nullptr && !LogContains(c.logged))
        out += std::string("not logged: ") + c.logged + "\n";
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

class BlkDrvUdpConfig : public BlkDrvUdpNamespace, public ::testing::WithParamInterface<ItfCase> {};

TEST_P(BlkDrvUdpConfig, SlotsFollowTheInterfaceSettings)
{
    Start();
    std::string out;
    if (!rts::test::RunInPrivateNetns([] { return SlotsFor(GetParam()); }, &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    EXPECT_EQ(out, GetParam().slots);
}

const ItfCase kItfCases[] = {
    {"Defaults", {}, "0: 10.200.0.1/16 p2 adapter ether #\n1: 10.1.2.3/24 p2 adapter ether #\n"},
    {"SortedAtStartup", {{"SortAdaptersAtStartup", "1"}},
     "0: 10.1.2.3/24 p2 adapter ether #\n1: 10.200.0.1/16 p2 adapter ether #\n"},
    {"ByNetworkWithNameAndPort",
     {{"itf.0.ipaddress", "10.1.2.0"}, {"itf.0.name", "plant"}, {"itf.0.portindex", "1"}},
     "0: 10.1.2.3/24 p1 adapter plant\n1: 10.200.0.1/16 p2 adapter ether #\n"},
    {"ByAdapterNameWithItsOwnMask", {{"itf.0.AdapterName", "v1"}, {"itf.0.networkmask", "255.255.255.0"}},
     "0: 10.200.0.1/24 p2 adapter ether #\n1: 10.1.2.3/24 p2 adapter ether #\n"},
    {"Excluded", {{"itf.0.ipaddress", "10.200.0.1"}, {"itf.0.DoNotUse", "1"}},
     "0: 10.1.2.3/24 p2 adapter ether #\n"},
    {"InvalidPortIndexTakesTheDefault",
     {{"itf.0.ipaddress", "10.1.2.3"}, {"itf.0.portindex", "7"}},
     "0: 10.1.2.3/24 p2 adapter ether #\n1: 10.200.0.1/16 p2 adapter ether #\n",
     "Invalid port index <index>7</index> in configuration file"},
    {"InvalidMaskIsIgnored", {{"itf.0.ipaddress", "10.1.2.3"}, {"itf.0.networkmask", "255.0.x.0"}},
     "0: 10.1.2.3/24 p2 adapter ether #\n1: 10.200.0.1/16 p2 adapter ether #\n",
     "Invalid network mask <subnetmask>255.0.x.0</subnetmask> in configuration of interface <interface>0</interface>"},
    {"PppRemoteInsideTheNetwork", {{"itf.0.ipaddress", "10.1.2.3"}, {"itf.0.PPPRemoteAddress", "10.1.2.9"}},
     "0: 10.1.2.3/24 p2 adapter ether #\n1: 10.200.0.1/16 p2 adapter ether #\n",
     "PPP remote address set to: <ipaddress>10.1.2.9</ipaddress>"},
    {"PppRemoteOutsideTheNetworkGivesTheSlotUp",
     {{"itf.0.ipaddress", "10.1.2.3"}, {"itf.0.PPPRemoteAddress", "10.9.9.9"}},
     "1: 10.200.0.1/16 p2 adapter ether #\n", "PPPRemoteAddress does not match with IP address and network mask"},
    {"ConfiguredLoopbackStaysBesideAdapters", {{"itf.0.ipaddress", "127.0.0.1"}},
     "0: 127.0.0.1/24 p2 loopback ether local\n1: 10.200.0.1/16 p2 adapter ether #\n2: 10.1.2.3/24 p2 adapter ether #\n"},
};
INSTANTIATE_TEST_SUITE_P(Itf, BlkDrvUdpConfig, ::testing::ValuesIn(kItfCases),
                         [](const ::testing::TestParamInfo<ItfCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// One adapter 10.1.2.3/24: a datagram to the subnet's broadcast address
// reaches a socket bound to the adapter's address only through the extra
// broadcast socket of BindOption 2.
std::string BroadcastReceived(int bindOption)
{
    if (!VethPair(false))
        return "no veth";
    SettgSetIntValue("CmpBlkDrvUdp", "BindOption", bindOption, 10);
    PF_CmpHookFunction hook = DriverUp();
    if (hook == nullptr)
        return "no ip tool";
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(1740);
    from.sin_addr.s_addr = htonl(0x0A010203u);
    bind(s, (sockaddr*)&from, sizeof from);
    // To the driver (port index 2, host 3) from port index 0, host 3.
    Bytes p = MakePacket(0x7B, 0x40, 0x40, {0x02, 0x03}, {0x00, 0x03}, {0x5B});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1742);
    to.sin_addr.s_addr = htonl(0x0A0102FFu);
    sendto(s, p.data(), p.size(), 0, (sockaddr*)&to, sizeof to);
    // Then the same to the adapter's own address: received in every mode.
    to.sin_addr.s_addr = htonl(0x0A010203u);
    p.back() = 0x5C;
    sendto(s, p.data(), p.size(), 0, (sockaddr*)&to, sizeof to);
    // The broadcast left first: once the unicast is in, a broadcast that was received is too.
    auto unicastIn = [] {
        for (const Delivered& d : g_delivered)
            if (d.data == Bytes{0x5C})
                return true;
        return false;
    };
    for (int i = 0; i < 40 && !unicastIn(); ++i)
        BlkDrvUdpTaskStep(50);
    std::string out;
    for (const Delivered& d : g_delivered)
        out += d.data == Bytes{0x5B} ? "broadcast " : d.data == Bytes{0x5C} ? "unicast " : "other ";
    close(s);
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

// One setting's values, each run in a namespace of its own, and what each gave.
struct OptionCase {
    int value;
    const char* seen;
};
void ExpectPerOption(const char* what, std::string (*piece)(int), std::initializer_list<OptionCase> cases)
{
    for (const OptionCase& c : cases) {
        std::string out;
        if (!rts::test::RunInPrivateNetns([&] { return piece(c.value); }, &out))
            GTEST_SKIP() << "needs a private network namespace (root)";
        EXPECT_EQ(out, c.seen) << what << " " << c.value;
    }
}

TEST_F(BlkDrvUdpNamespace, BindOptionTwoReceivesTheSubnetsBroadcasts)
{
    Start();
    ExpectPerOption("BindOption", BroadcastReceived,
                    {{0, "unicast "}, {1, "broadcast unicast "}, {2, "broadcast unicast "}});
}

} // namespace

namespace {

// Two one-host interfaces (configured mask 0.0.0.0) on 10.1.2.3/24 and
// 10.200.0.1/16; a unicast from the first to 10.200.0.9 (a third address,
// kept out of the driver) leaves through the second when SortOption bit 1 is
// set, with that interface's address written into the sender field.
// The veth pair with 10.200.0.9 on v1 as well, and the settings of the two
// one-host interfaces (10.200.0.9 kept out); false without veth.
bool OneHostInterfaces(int sortOption)
{
    const char* extra[] = {"ip", "addr", "add", "10.200.0.9/16", "dev", "v1", nullptr};
    if (!VethPair(true) || SysSockOSRunIp(extra) != ERR_OK)
        return false;
    const std::pair<const char*, const char*> settings[] = {
        {"itf.0.ipaddress", "10.1.2.3"},   {"itf.0.networkmask", "0.0.0.0"}, {"itf.1.ipaddress", "10.200.0.1"},
        {"itf.1.networkmask", "0.0.0.0"}, {"itf.2.ipaddress", "10.200.0.9"}, {"itf.2.DoNotUse", "1"}};
    for (const auto& [key, value] : settings)
        SettgSetStringValue("CmpBlkDrvUdp", key, value, -1);
    SettgSetIntValue("CmpBlkDrvUdp", "SortOption", sortOption, 10);
    return true;
}

std::string OneHostUnicast(int sortOption)
{
    if (!OneHostInterfaces(sortOption))
        return "no veth";
    PF_CmpHookFunction hook = DriverUp();
    if (hook == nullptr)
        return "no ip tool";
    int l = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1740);
    at.sin_addr.s_addr = htonl(0x0AC80009u);
    bind(l, (sockaddr*)&at, sizeof at);
    timeval tv{2, 0};
    setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    BlkDrvAddress to{};
    BlkDrvUdpEncode(0, 0x0AC80009u, 32, &to);
    // Receiver and sender of three words each; the sender still empty.
    Bytes p = MakePacket(0x7B, 0x40, 0x40, {0x00, 0x00, 0x0A, 0xC8, 0x00, 0x09}, Bytes(6, 0), {0x77});
    std::string out = "send " + std::to_string(BlkDrvUdpSend(0, to, DataUnit{p.data(), (RTS_UI32)p.size()}));
    RTS_UI8 buf[600];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(l, buf, sizeof buf, 0, (sockaddr*)&from, &len);
    char line[96];
    if (n >= 18)
        std::snprintf(line, sizeof line, " from %u.%u.%u.%u sender %02X%02X%02X%02X%02X%02X",
                      ntohl(from.sin_addr.s_addr) >> 24, (ntohl(from.sin_addr.s_addr) >> 16) & 0xFF,
                      (ntohl(from.sin_addr.s_addr) >> 8) & 0xFF, ntohl(from.sin_addr.s_addr) & 0xFF, buf[12], buf[13],
                      buf[14], buf[15], buf[16], buf[17]);
    else
        std::snprintf(line, sizeof line, " nothing (%d)", (int)n);
    out += line;
    close(l);
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

TEST_F(BlkDrvUdpNamespace, OneHostInterfacesSendThroughTheAdapterThatHoldsTheDestination)
{
    Start();
    ExpectPerOption("SortOption", OneHostUnicast,
                    {{2, "send 0 from 10.200.0.1 sender 00020AC80001"}, {0, "send 0 from 10.1.2.3 sender 000000000000"}});
}

} // namespace

namespace {

// The system's adapter list with v0 shown as a point-to-point link.
RTS_RESULT QueryWithPpp(std::vector<SysSockOSAdapter>* pList)
{
    RTS_RESULT r = SysSockOSAdapterOps()->pfQuery(pList);
    for (SysSockOSAdapter& a : *pList)
        if (std::string(a.szName) == "v0")
            a.usType = SYSSOCK_ADAPTER_TYPE_PPP;
    return r;
}

// A point-to-point adapter is used only towards a configured remote end.
std::string PppSlots(int withRemote)
{
    if (!VethPair(true))
        return "no veth";
    static SysSockAdapterOps ops;
    ops = *SysSockOSAdapterOps();
    ops.pfQuery = QueryWithPpp;
    SysSockSetAdapterOps(&ops);
    if (withRemote) {
        SettgSetStringValue("CmpBlkDrvUdp", "itf.0.AdapterName", "v0", -1);
        SettgSetStringValue("CmpBlkDrvUdp", "itf.0.PPPRemoteAddress", "10.1.2.7", -1);
    }
    PF_CmpHookFunction hook = DriverUp();
    if (hook == nullptr)
        return "no ip tool";
    std::string out = SlotLines();
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    SysSockSetAdapterOps(nullptr);
    return out;
}

TEST_F(BlkDrvUdpNamespace, PointToPointAdaptersNeedTheirRemoteEnd)
{
    Start();
    // 10.200.0.1 alone, or the point-to-point 10.1.2.3 configured first.
    ExpectPerOption("PPPRemoteAddress set", PppSlots,
                    {{0, "0: 10.200.0.1/16 p2 adapter ether #\n"},
                     {1, "0: 10.1.2.3/24 p2 adapter ether #\n1: 10.200.0.1/16 p2 adapter ether #\n"}});
}

} // namespace

namespace {

// The system's adapter list, without v1 while g_hideV1 is set.
std::atomic<bool> g_hideV1{false};
RTS_RESULT QueryMaybeWithoutV1(std::vector<SysSockOSAdapter>* pList)
{
    RTS_RESULT r = SysSockOSAdapterOps()->pfQuery(pList);
    if (g_hideV1.load())
        pList->erase(std::remove_if(pList->begin(), pList->end(),
                                    [](const SysSockOSAdapter& a) { return std::string(a.szName) == "v1"; }),
                     pList->end());
    return r;
}

// The one-host set-up of OneHostUnicast, with SortOption bit 1: every send on
// the first interface to 10.200.0.9 looks the second interface up and leaves
// through its socket. While a thread sends so without pause, refreshes take
// the second interface away and bring it back, over and over. Every send must
// still go out: none may meet a socket that the refresh closed under it.
class BlkDrvUdpRefresh : public BlkDrvUdpNamespace {
  public:
    void AdvanceClock(RTS_UI32 ms) { Advance(ms); }
};

std::string SendsWhileTheOtherInterfaceComesAndGoes(BlkDrvUdpRefresh& t)
{
    if (!OneHostInterfaces(2))
        return "no veth";
    static SysSockAdapterOps ops;
    ops = *SysSockOSAdapterOps();
    ops.pfQuery = QueryMaybeWithoutV1;
    SysSockSetAdapterOps(&ops);
    SettgSetIntValue("CmpBlkDrvUdp", "UdpSysSocketUpdateCycleTime", 1, 10);
    PF_CmpHookFunction hook = DriverUp();
    if (hook == nullptr)
        return "no ip tool";
    std::string out = "slots " + std::to_string(BlkDrvUdpSlotCount()) + "\n";
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, failed{0};
    std::thread sender([&] {
        BlkDrvAddress to{};
        BlkDrvUdpEncode(0, 0x0AC80009u, 32, &to);
        const Bytes packet = MakePacket(0x7B, 0x40, 0x40, {0x00, 0x00, 0x0A, 0xC8, 0x00, 0x09}, Bytes(6, 0), {0x77});
        while (!done.load()) {
            Bytes p = packet;
            RTS_RESULT r = BlkDrvUdpSend(0, to, DataUnit{p.data(), (RTS_UI32)p.size()});
            if (r != ERR_OK && r != ERR_OVERFLOW)
                failed.fetch_add(1);
            sent.fetch_add(1);
        }
    });
    int changes = 0;
    RTS_I32 last = BlkDrvUdpSlotCount();
    for (int i = 0; i < 600; ++i) {
        g_hideV1 = i % 2 == 0;
        SysSockRefreshAdapters();
        t.AdvanceClock(1001);
        BlkDrvUdpStep();
        RTS_I32 now = BlkDrvUdpSlotCount();
        changes += now != last ? 1 : 0;
        last = now;
    }
    done = true;
    sender.join();
    out += std::string("interface came and went ") + (changes >= 500 ? "often" : std::to_string(changes)) + "\n";
    out += std::string("sent ") + (sent.load() > 0 ? "some" : "none") + ", failed " + std::to_string(failed.load()) +
           "\n";
    hook(CH_EXIT2, 0, 0);
    SysSockAdapterHook(CH_EXIT2);
    SysSockSetAdapterOps(nullptr);
    return out;
}

TEST_F(BlkDrvUdpRefresh, SendsThroughAnotherInterfaceSurviveItsRemoval)
{
    Start();
    std::string out;
    if (!rts::test::RunInPrivateNetns([&] { return SendsWhileTheOtherInterfaceComesAndGoes(*this); }, &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    EXPECT_EQ(out, "slots 2\n"
                   "interface came and went often\n"
                   "sent some, failed 0\n");
}

} // namespace
