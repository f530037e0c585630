// The adapter list over a fake system: numbering, extra addresses, adapters
// that leave and come back, the lower-case copies by buffer size, the mask
// lookup, address and gateway changes with their events and settings, the
// refresh in the cycle, and consistent copies while the cycle rewrites.
#include <gtest/gtest.h>

#include "support/PrivateNetns.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/SysSocket/SysSocketInternal.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpEventMgr/EventMgrFixture.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/FakeClock.h"

namespace {

// Tests the adapter list with the system calls replaced by kFakeOps, whose functions answer from
// the snapshot in g_sys and log the requested changes as text. The fixture resets that state and
// installs the fakes; a test then drives the module by hooks, usually through Start, and TearDown
// sends the exit hook. Tests swap the snapshot with SetSystem and compare what Walk returns, or
// compare the call log and the event log, where order counts. Settings meant to act at start-up
// must be written before Start. The last test puts the system's own functions back inside a
// private network namespace.
SysSockInAddr Ip(const char* psz)
{
    in_addr a{};
    inet_pton(AF_INET, psz, &a);
    return a.s_addr;
}

// Builds one snapshot entry. The name also serves as the id, and the index goes into byte 5 of the
// hardware address, so eth0 with index 2 ends in 02. The first address is the main one, later ones
// are extras, and without a gateway the field stays 0.
SysSockOSAdapter Adapter(const char* pszName, RTS_UI32 ifIndex, std::vector<std::pair<const char*, const char*>> addrs,
                         const char* pszGateway = nullptr)
{
    SysSockOSAdapter a{};
    std::snprintf(a.szName, sizeof a.szName, "%s", pszName);
    std::snprintf(a.szId, sizeof a.szId, "%s", pszName);
    a.ulIfIndex = ifIndex;
    a.usType = SYSSOCK_ADAPTER_TYPE_OTHER;
    a.mac[0] = 0x02;
    a.mac[5] = (RTS_UI8)ifIndex;
    for (auto& [addr, mask] : addrs) {
        a.addresses[a.nAddresses] = Ip(addr);
        a.masks[a.nAddresses] = Ip(mask);
        ++a.nAddresses;
    }
    if (pszGateway != nullptr)
        a.ulGateway = Ip(pszGateway);
    return a;
}

// The fake system: the snapshot the next query returns, and every change asked for.
struct FakeSystem {
    // FakeQuery copies the snapshot under this lock, so it gets the whole old list or the whole
    // new one.
    std::mutex m;
    std::vector<SysSockOSAdapter> adapters;
    // Change requests in the order they came. Queries are not logged.
    std::vector<std::string> calls;
    bool bQueryFails = false;
    bool bAddFails = false;
    bool bRouteAddFails = false;

    void Call(const std::string& s)
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(s);
    }
} g_sys;

// The value is in network byte order, as Ip returns it, so it goes to inet_ntop unchanged.
std::string Dotted(SysSockInAddr a)
{
    char sz[32];
    in_addr x{a};
    inet_ntop(AF_INET, &x, sz, sizeof sz);
    return sz;
}

RTS_RESULT FakeQuery(std::vector<SysSockOSAdapter>* pList)
{
    // A failing query returns before it touches the caller's list.
    std::lock_guard<std::mutex> g(g_sys.m);
    if (g_sys.bQueryFails)
        return ERR_FAILED;
    *pList = g_sys.adapters;
    return ERR_OK;
}
RTS_RESULT FakeAdd(const char* pszIf, SysSockInAddr a, SysSockInAddr m)
{
    // Logged before the result is decided, so that failed attempts show up in the log too.
    g_sys.Call(std::string("addr add ") + pszIf + " " + Dotted(a) + "/" + Dotted(m));
    return g_sys.bAddFails && a != Ip("10.0.0.5") ? ERR_FAILED : ERR_OK;
}
RTS_RESULT FakeDel(const char* pszIf, SysSockInAddr a, SysSockInAddr m)
{
    g_sys.Call(std::string("addr del ") + pszIf + " " + Dotted(a) + "/" + Dotted(m));
    return ERR_OK;
}
RTS_RESULT FakeRouteAdd(const char* pszIf, SysSockInAddr gw)
{
    g_sys.Call(std::string("route add ") + pszIf + " " + Dotted(gw));
    return g_sys.bRouteAddFails && gw != Ip("10.0.0.1") ? ERR_FAILED : ERR_OK;
}
RTS_RESULT FakeRouteDel(const char* pszIf, SysSockInAddr gw)
{
    g_sys.Call(std::string("route del ") + pszIf + " " + Dotted(gw));
    return ERR_OK;
}
// Positional, so the order has to follow the fields: query, address add, address delete, route
// add, route delete.
const SysSockAdapterOps kFakeOps = {FakeQuery, FakeAdd, FakeDel, FakeRouteAdd, FakeRouteDel};

std::u16string W(const RTS_WCHAR* p) { return p != nullptr ? std::u16string(p) : std::u16string(); }

// Names of the present records, in list order, as "number name".
std::vector<std::string> Walk()
{
    std::vector<std::string> out;
    RTS_RESULT r = ERR_OK;
    // The result code is dropped: an empty list and an error both give an empty vector. Tests that
    // care call the functions directly.
    for (SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
        std::string name;
        // Narrows each character to a char, which is enough for the ASCII names used here.
        for (const RTS_WCHAR* w = p->pwszName; *w; ++w)
            name += (char)*w;
        out.push_back(std::to_string(p->iAdapterNumber) + " " + name);
    }
    return out;
}

CMP_DECLARE_ENTRY(CmpSettings);

class Adapters : public Events {
  protected:
    void SetUp() override
    {
        Events::SetUp();
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char tmpl[] = "/tmp/sysadapter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // An empty file, so a test starts without settings from an earlier one.
        FILE* f = std::fopen((m_dir + "/Rondel.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(SettgSetDatabaseName((m_dir + "/Rondel.ini").c_str()), ERR_OK);
        {
            std::lock_guard<std::mutex> g(g_sys.m);
            // The list most tests start from: lo gets number 0, and eth0 gets number 1 with the
            // gateway 10.0.0.1.
            g_sys.adapters = {Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}}),
                              Adapter("eth0", 2, {{"10.0.0.5", "255.255.255.0"}}, "10.0.0.1")};
            g_sys.calls.clear();
            g_sys.bQueryFails = g_sys.bAddFails = g_sys.bRouteAddFails = false;
        }
        // Has to happen before the first hook, or the module would query the machine's real
        // adapters.
        SysSockSetAdapterOps(&kFakeOps);
    }
    void TearDown() override
    {
        // Sent while the fakes are still installed; only then are the system's functions put back.
        SysSockAdapterHook(CH_EXIT2);
        SysSockSetAdapterOps(nullptr);
        CmpEntryInfo info{};
        // Fills in the component's hook function, which is then called directly to shut the
        // settings down.
        CmpSettings__Entry(&info);
        info.pfHookFunction(CH_EXIT_SYSTEM, 0, 0); // closes the settings file
        std::remove((m_dir + "/Rondel.ini").c_str());
        // Removes only an empty directory, so the settings file has to go first.
        rmdir(m_dir.c_str());
        Events::TearDown();
    }
    std::string m_dir;
    // Brings the module up in its three steps. After the last one, a walk no longer refreshes, so
    // tests have to refresh by themselves.
    void Start()
    {
        SysSockAdapterHook(CH_INIT_SYSTEM);
        SysSockAdapterHook(CH_INIT2);
        SysSockAdapterHook(CH_INIT_TASKS);
    }
    // Changes only what the next query will return; the adapter list stays as it is until a
    // refresh.
    void SetSystem(std::vector<SysSockOSAdapter> list)
    {
        std::lock_guard<std::mutex> g(g_sys.m);
        g_sys.adapters = std::move(list);
    }
};

} // namespace

TEST_F(Adapters, NoListBeforeSetUpAndAfterExit)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&r), nullptr);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
    Start();
    SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r);
    ASSERT_NE(p, nullptr);
    // Written as plain numbers so that a change to the record's layout or version is noticed here.
    EXPECT_EQ(p->ulSize, 80u);
    EXPECT_EQ(p->ulVersion, 3u);
    SysSockAdapterHook(CH_EXIT2);
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&r), nullptr);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
    // The record p belongs to the list that was just given up, so the call must report this state
    // and not walk on from p.
    EXPECT_EQ(SysSockGetNextAdapterInfo(p, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
}

TEST_F(Adapters, ExtraAddressesGetNumberedNamesAndKeepNumbersWhenAdaptersLeave)
{
    SetSystem({Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}}),
               Adapter("eth0", 2, {{"10.0.0.5", "255.255.255.0"}, {"10.0.1.5", "255.255.0.0"}, {"10.0.2.5", "255.0.0.0"}})});
    Start();
    // An extra address takes a record and a number of its own, so eth0 with three addresses uses
    // up 1, 2 and 3.
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo", "1 eth0", "2 eth0:1", "3 eth0:2"}));
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r);
    p = SysSockGetNextAdapterInfo(p, &r);
    EXPECT_EQ(p->ulFlags & SYSSOCK_ADAPTER_FLAG_EXTRA_ADDRESS, 0u);
    EXPECT_EQ(p->ulAddress, Ip("10.0.0.5"));
    // Adapter() stored the index 2 in that byte, and it sits in the upper half of the 16-bit
    // field.
    EXPECT_EQ(p->usMacHigh >> 8, 2); // byte 5 of the hardware address
    SysSockAdapterInfo* p2 = SysSockGetNextAdapterInfo(SysSockGetNextAdapterInfo(p, &r), &r);
    EXPECT_NE(p2->ulFlags & SYSSOCK_ADAPTER_FLAG_EXTRA_ADDRESS, 0u);
    EXPECT_EQ(p2->ulNetMask, Ip("255.0.0.0"));

    // eth0 leaves, wlan0 arrives: eth0's records stay, hidden, and wlan0 takes the next number.
    SetSystem({Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}}), Adapter("wlan0", 3, {{"192.0.2.7", "255.255.255.0"}})});
    ASSERT_EQ(SysSockRefreshAdapters(), ERR_OK);
    // Numbers 1 to 3 stay reserved for the hidden eth0 records, so wlan0 gets 4.
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo", "4 wlan0"}));
    // The pointer is still used after its adapter has left: records are hidden, not freed, as long
    // as the module runs.
    EXPECT_EQ(p->ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT, 0u);
    EXPECT_EQ(p->ulAddress, Ip("10.0.0.5")) << "a hidden record keeps its last values";

    // eth0 comes back with one address: its old number, its old record.
    SetSystem({Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}}), Adapter("eth0", 2, {{"10.9.0.5", "255.255.255.0"}}),
               Adapter("wlan0", 3, {{"192.0.2.7", "255.255.255.0"}})});
    ASSERT_EQ(SysSockRefreshAdapters(), ERR_OK);
    // eth0 has only one address now, so its records 2 and 3 stay hidden.
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo", "1 eth0", "4 wlan0"}));
    EXPECT_EQ(p->ulAddress, Ip("10.9.0.5"));
}

TEST_F(Adapters, WalkErrors)
{
    Start();
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockGetNextAdapterInfo(nullptr, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSockGetNextAdapterInfo((SysSockAdapterInfo*)RTS_INVALID_HANDLE, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    // A zeroed record that was never in the list. The walk has to find a record among its own
    // before it goes on from it.
    SysSockAdapterInfo stranger{};
    EXPECT_EQ(SysSockGetNextAdapterInfo(&stranger, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER) << "a record that is not ours is never followed";
    SysSockAdapterInfo* p = SysSockGetNextAdapterInfo(SysSockGetFirstAdapterInfo(&r), &r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SysSockGetNextAdapterInfo(p, &r), nullptr);
    // The regular end of a walk. It differs from the ERR_FAILED below, which means that no adapter
    // is present at all.
    EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);

    SetSystem({});
    SysSockRefreshAdapters();
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);
}

TEST_F(Adapters, FailedQueryLeavesTheListAsItWas)
{
    Start();
    g_sys.bQueryFails = true;
    // The snapshot is emptied as well, so a list wrongly rebuilt from it would show as an empty
    // walk.
    SetSystem({});
    EXPECT_EQ(SysSockRefreshAdapters(), ERR_FAILED);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo", "1 eth0"}));
}

TEST_F(Adapters, QueriesRefreshOnlyUntilTasksStartThenTheCycleEveryFiveSeconds)
{
    // Start close to the wrap of the millisecond counter: the difference is signed.
    rts::test::FakeClock clock(0xFFFFF000u);
    // The hooks are sent one by one, not through Start, to query between CH_INIT2 and
    // CH_INIT_TASKS.
    SysSockAdapterHook(CH_INIT_SYSTEM);
    SysSockAdapterHook(CH_INIT2);
    SetSystem({Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}})});
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo"})) << "before the tasks, a query refreshes";
    SysSockAdapterHook(CH_INIT_TASKS);
    SetSystem({Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}}), Adapter("eth1", 4, {{"10.1.0.1", "255.255.0.0"}})});
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo"})) << "after CH_INIT_TASKS, queries only read";
    clock.Advance(4999);
    SysSockAdapterHook(CH_COMM_CYCLE);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo"}));
    clock.Advance(1);
    SysSockAdapterHook(CH_COMM_CYCLE);
    // eth1 gets number 2 because eth0, seen at start-up, keeps number 1 although it is hidden.
    EXPECT_EQ(Walk(), (std::vector<std::string>{"0 lo", "2 eth1"}));
}

TEST_F(Adapters, LowerCaseCopiesPickTheVersionByBufferSize)
{
    Start();
    // The largest layout that fits is chosen: 1064 bytes for version 1, 1588 for version 2, 1592
    // for version 3. A size of 1590 therefore gives version 2 and comes back as 1588, and 1063 is
    // one byte short of the smallest.
    struct Case {
        RTS_UI32 size;
        RTS_RESULT result;
        RTS_UI32 sizeAfter;
        RTS_UI32 version;
    } cases[] = {
        {1063, ERR_BUFFER_TOO_SMALL, 1063, 0},
        {1064, ERR_OK, 1064, 1},
        {1590, ERR_OK, 1588, 2},
        {1592, ERR_OK, 1592, 3},
        {4000, ERR_OK, 1592, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // One byte more than the largest size in the table, so that buf[c.size] is always a guard
        // byte. The 0xAA fill tells untouched bytes from zeroed ones.
        std::vector<unsigned char> buf(4001, 0xAA);
        RTS_UI32 size = c.size;
        RTS_RESULT r = ERR_FAILED;
        auto* pIec = reinterpret_cast<SysSockAdapterInfoIec*>(buf.data());
        RTS_HANDLE h = SysSockLcGetFirstAdapterInfo(pIec, &size, &r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(size, c.sizeAfter);
        // Covers the gap between the chosen layout and the size given: bytes 1588 and 1589 for
        // 1590, and nothing when both are equal.
        for (RTS_UI32 i = c.sizeAfter; i < c.size; ++i)
            ASSERT_EQ(buf[i], 0) << "the buffer is zeroed over the size given, at " << i;
        EXPECT_EQ(buf[c.size], 0xAA) << "nothing is written past the size given";
        if (c.result != ERR_OK) {
            EXPECT_EQ(h, RTS_INVALID_HANDLE);
            // Without a handle there is nothing to walk on from.
            continue;
        }
        EXPECT_EQ(pIec->ulSize, c.sizeAfter);
        EXPECT_EQ(pIec->ulVersion, c.version);
        EXPECT_EQ(W(pIec->wszName), u"lo");
        EXPECT_EQ(pIec->ulAddress, Ip("127.0.0.1"));
        if (c.version == 3) {
            EXPECT_EQ(pIec->ulInterfaceIndex, 1u);
        }
        // The handle walks on.
        size = c.size;
        // The size was set again just before, because the first call replaced it with the size of
        // the layout it used.
        RTS_HANDLE h2 = SysSockLcGetNextAdapterInfo(h, pIec, &size, &r);
        EXPECT_EQ(r, ERR_OK);
        EXPECT_NE(h2, RTS_INVALID_HANDLE);
        EXPECT_EQ(W(pIec->wszName), u"eth0");
        EXPECT_EQ(pIec->ulGateway, Ip("10.0.0.1"));
        size = c.size;
        EXPECT_EQ(SysSockLcGetNextAdapterInfo(h2, pIec, &size, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);
    }
    RTS_UI32 size = 2000;
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockLcGetFirstAdapterInfo(nullptr, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(Adapters, SubnetMaskOfALocalAddress)
{
    Start();
    char sz[32] = {};
    EXPECT_EQ(SysSockGetSubnetMask((char*)"10.0.0.5", sz, sizeof sz), ERR_OK);
    EXPECT_STREQ(sz, "255.255.255.0");
    // A well-formed address that no adapter has gives ERR_FAILED. Text that is no address, a null
    // pointer and an output length of 0 are argument errors.
    EXPECT_EQ(SysSockGetSubnetMask((char*)"10.0.0.6", sz, sizeof sz), ERR_FAILED);
    EXPECT_EQ(SysSockGetSubnetMask((char*)"not an address", sz, sizeof sz), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetSubnetMask(nullptr, sz, sizeof sz), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetSubnetMask((char*)"10.0.0.5", sz, 0), ERR_PARAMETER);
}

namespace {

// Events as "id:result", in the order they arrive. It is global because the callbacks receive
// nothing but the event data.
struct EventLog {
    std::vector<std::string> seen;
    bool bPlace = false; // the before-callback places setBefore
    RTS_RESULT setBefore = ERR_OK;
} g_events;

void OnAddressEvent(EventPostData* p)
{
    auto* param = static_cast<EVTPARAM_SysSockIpAndMask*>(p->pParameter);
    // The low four bits of the event id are 1 for before and 2 for after. The result is logged
    // before a test's own value replaces it, so the log shows what the module sent.
    g_events.seen.push_back(std::to_string(p->ulEventId & 0xF) + ":" + std::to_string(param->result));
    if (p->ulEventId == EVT_SysSockBeforeSetIpAndMask && g_events.bPlace)
        param->result = g_events.setBefore;
}

void OnGatewayEvent(EventPostData* p)
{
    auto* param = static_cast<EVTPARAM_SysSockGateway*>(p->pParameter);
    // The gateway events have 3 and 4 in the low bits, so the log keeps them apart from the
    // address events.
    g_events.seen.push_back(std::to_string(p->ulEventId & 0xF) + ":" + std::to_string(param->result));
}

// Writes the two settings that permit changes to one adapter. The number n is the index of the
// settings entry, not the adapter's number: eth0 has number 1 and is also allowed through entry 0.
void Allow(int n, const char* pszName)
{
    char key[64];
    std::snprintf(key, sizeof key, "Adapter.%d.Name", n);
    SettgSetStringValue("SysSocket", key, pszName, -1);
    std::snprintf(key, sizeof key, "Adapter.%d.EnableSetIpAndMask", n);
    SettgSetIntValue("SysSocket", key, 1, 10);
}

void Listen()
{
    // Clears old entries and any placed result. Tests call Listen after Start, so changes made at
    // start-up are not in the log.
    g_events = {};
    for (RTS_UI32 id : {EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask})
        EventRegisterCallbackFunction(EventOpen(id, CMPID_SysSocket, nullptr), OnAddressEvent, 0);
    for (RTS_UI32 id : {EVT_SysSockBeforeSetGateway, EVT_SysSockAfterSetGateway})
        EventRegisterCallbackFunction(EventOpen(id, CMPID_SysSocket, nullptr), OnGatewayEvent, 0);
}

// A writable array, as the set functions are passed a non-const pointer.
RTS_WCHAR g_eth0[] = u"eth0";

} // namespace

TEST_F(Adapters, AddressChangesNeedTheSettingsAndPostBothEvents)
{
    Start();
    Listen();
    SysSockInAddr a = Ip("10.0.0.9"), m = Ip("255.255.255.0");
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), ERR_ACCESS_DENIED);
    // 39 is the value of ERR_ACCESS_DENIED. The before-event already carries it, so permission is
    // checked first, and a refused change still posts both events.
    EXPECT_EQ(g_events.seen, (std::vector<std::string>{"1:39", "2:39"}));
    EXPECT_TRUE(g_sys.calls.empty());
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(nullptr, &a, &m), ERR_PARAMETER);

    // An entry that names the adapter but does not enable changes refuses as well.
    SettgSetStringValue("SysSocket", "Adapter.0.Name", "eth0", -1);
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), ERR_ACCESS_DENIED);
}

TEST_F(Adapters, AllowedAddressChangeReplacesTheAddress)
{
    // An entry for an adapter that is not present. It comes first, so the search has to go on to
    // eth0, and it makes the last call below fail with ERR_NOT_FOUND and not for lack of
    // permission.
    Allow(0, "wlan9");
    Allow(1, "eth0");
    Start();
    Listen();
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = SysSockGetNextAdapterInfo(SysSockGetFirstAdapterInfo(&r), &r);
    EXPECT_NE(p->ulFlags & SYSSOCK_ADAPTER_FLAG_CONFIGURABLE, 0u);

    SysSockInAddr a = Ip("10.0.0.9"), m = Ip("255.255.0.0");
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), ERR_OK);
    EXPECT_EQ(g_sys.calls,
              (std::vector<std::string>{"addr del eth0 10.0.0.5/255.255.255.0", "addr add eth0 10.0.0.9/255.255.0.0"}));
    EXPECT_EQ(g_events.seen, (std::vector<std::string>{"1:0", "2:0"}));
    EXPECT_EQ(p->ulAddress, a);
    EXPECT_EQ(p->ulNetMask, m);

    // The same address and mask again: nothing to do.
    g_sys.calls.clear();
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), ERR_OK);
    EXPECT_TRUE(g_sys.calls.empty());

    // A mask with holes cannot be given to the system.
    SysSockInAddr holes = Ip("255.0.255.0");
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &holes), ERR_PARAMETER);
    EXPECT_TRUE(g_sys.calls.empty());

    // An adapter that is not there.
    RTS_WCHAR gone[] = u"wlan9";
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(gone, &a, &m), ERR_NOT_FOUND);
}

TEST_F(Adapters, FailedAddRestoresTheOldAddress)
{
    Allow(0, "eth0");
    Start();
    g_sys.bAddFails = true; // only the old address can be added
    SysSockInAddr a = Ip("10.0.0.9"), m = Ip("255.255.255.0");
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), ERR_FAILED);
    // The old address is deleted first, so a failed add would leave the adapter without one. The
    // third call puts it back with its old mask.
    EXPECT_EQ(g_sys.calls,
              (std::vector<std::string>{"addr del eth0 10.0.0.5/255.255.255.0", "addr add eth0 10.0.0.9/255.255.255.0",
                                        "addr add eth0 10.0.0.5/255.255.255.0"}));
    char sz[32];
    EXPECT_EQ(SysSockGetSubnetMask((char*)"10.0.0.5", sz, sizeof sz), ERR_OK) << "the record keeps the old address";
}

TEST_F(Adapters, CallbackResultsDecide)
{
    Allow(0, "eth0");
    Start();
    Listen();
    SysSockInAddr a = Ip("10.0.0.9"), m = Ip("255.255.255.0");
    // ERR_ALREADY_DONE says that the callback made the change itself, so the caller gets ERR_OK.
    // Other placed errors are passed on as they are.
    struct Case {
        RTS_RESULT placed;
        RTS_RESULT expected;
    } cases[] = {{ERR_ALREADY_DONE, ERR_OK}, {ERR_NOT_PERMITTED, ERR_NOT_PERMITTED}, {ERR_FAILED, ERR_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placed);
        g_events.seen.clear();
        g_events.bPlace = true;
        g_events.setBefore = c.placed;
        EXPECT_EQ(SysSockSetIpAddressAndNetMask(g_eth0, &a, &m), c.expected);
        EXPECT_TRUE(g_sys.calls.empty()) << "a placed result makes no system change";
        // The before-event shows 0 because it is logged before the value is placed. The
        // after-event carries the final result, so ERR_ALREADY_DONE appears there as 0.
        EXPECT_EQ(g_events.seen, (std::vector<std::string>{"1:0", "2:" + std::to_string(c.expected)}));
    }
}

TEST_F(Adapters, GatewayChanges)
{
    Allow(0, "eth0");
    Start();
    Listen();
    SysSockInAddr gw = Ip("10.0.0.254");
    EXPECT_EQ(SysSockSetDefaultGateway(g_eth0, &gw), ERR_OK);
    // The old default route is removed before the new one is added.
    EXPECT_EQ(g_sys.calls, (std::vector<std::string>{"route del eth0 10.0.0.1", "route add eth0 10.0.0.254"}));
    EXPECT_EQ(g_events.seen, (std::vector<std::string>{"3:0", "4:0"}));

    // A failed add puts the old default route back.
    g_sys.calls.clear();
    g_sys.bRouteAddFails = true;
    EXPECT_EQ(SysSockSetDefaultGateway(g_eth0, &gw), ERR_NOT_PERMITTED);
    EXPECT_EQ(g_sys.calls, (std::vector<std::string>{"route del eth0 10.0.0.1", "route add eth0 10.0.0.254",
                                                     "route add eth0 10.0.0.1"}));

    // Gateway 0 only removes.
    g_sys.calls.clear();
    SysSockInAddr none = 0;
    EXPECT_EQ(SysSockSetDefaultGateway(g_eth0, &none), ERR_OK);
    EXPECT_EQ(g_sys.calls, (std::vector<std::string>{"route del eth0 10.0.0.1"}));

    RTS_WCHAR lo[] = u"lo";
    // Only eth0 has a settings entry, so lo is refused.
    EXPECT_EQ(SysSockSetDefaultGateway(lo, &gw), ERR_ACCESS_DENIED);
}

TEST_F(Adapters, SettingsAdaptersAreAppliedAtStartUp)
{
    SettgSetStringValue("SysSocket", "Adapter.0.Name", "eth0", -1);
    SettgSetStringValue("SysSocket", "Adapter.0.ipaddress", "10.0.0.7", -1);
    SettgSetStringValue("SysSocket", "Adapter.0.subnetmask", "255.255.255.0", -1);
    SettgSetStringValue("SysSocket", "Adapter.1.Name", "lo", -1);
    // No call for lo may appear in the log, which holds only the delete and the add for eth0.
    SettgSetStringValue("SysSocket", "Adapter.1.ipaddress", "bad", -1);
    Start();
    EXPECT_EQ(g_sys.calls,
              (std::vector<std::string>{"addr del eth0 10.0.0.5/255.255.255.0", "addr add eth0 10.0.0.7/255.255.255.0"}))
        << "start-up settings need no EnableSetIpAndMask; a text that does not parse changes nothing";
}

TEST_F(Adapters, ReadersNeverSeeATornAddressAndMask)
{
    Start();
    RTS_RESULT r = ERR_OK;
    SysSockAdapterInfo* p = SysSockGetNextAdapterInfo(SysSockGetFirstAdapterInfo(&r), &r);
    ASSERT_NE(p, nullptr);
    const SysSockOSAdapter lo = Adapter("lo", 1, {{"127.0.0.1", "255.0.0.0"}});
    const SysSockOSAdapter one = Adapter("eth0", 2, {{"10.0.0.5", "255.255.255.0"}});
    const SysSockOSAdapter two = Adapter("eth0", 2, {{"172.16.9.9", "255.255.0.0"}});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            // Even rounds show the first state and odd rounds the second. eth0 is in both, so p
            // stays a present record.
            SetSystem({lo, (i & 1) ? two : one});
            SysSockRefreshAdapters();
        }
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        SysSockAdapterInfo copy{};
        // Taken through the copy function, because reading the fields through p could fall into
        // the middle of a refresh.
        ASSERT_EQ(SysSockCopyAdapterInfo(p, &copy), ERR_OK);
        bool ok = (copy.ulAddress == one.addresses[0] && copy.ulNetMask == one.masks[0]) ||
                  (copy.ulAddress == two.addresses[0] && copy.ulNetMask == two.masks[0]);
        // Counted and checked only after the join, so that a torn copy does not end the test while
        // the writer still runs.
        torn += ok ? 0 : 1;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

// ---- the system's adapters, inside a private network namespace only ----------------
namespace {

// The argument list has to end with a null pointer, as the lists below do.
bool Run(const char* const* argv) { return SysSockOSRunIp(argv) == ERR_OK; }

// Runs in the child, inside its own namespace: a veth pair with two addresses
// on one end, then what the list shows, one line per finding.
std::string InNamespace()
{
    std::string out;
    const char* lo[] = {"ip", "link", "set", "lo", "up", nullptr};
    const char* pair[] = {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", nullptr};
    const char* a1[] = {"ip", "addr", "add", "192.0.2.1/24", "dev", "v0", nullptr};
    const char* a2[] = {"ip", "addr", "add", "198.51.100.1/16", "dev", "v0", nullptr};
    const char* up0[] = {"ip", "link", "set", "v0", "up", nullptr};
    const char* up1[] = {"ip", "link", "set", "v1", "up", nullptr};
    // Order matters: the pair has to exist before v0 can get addresses and before either end can
    // be set up.
    for (const char* const* cmd : {lo, pair, a1, a2, up0, up1})
        if (!Run(cmd))
            return std::string("setup failed: ") + cmd[1] + " " + cmd[2] + " " + cmd[3];
    // The fixture installed the fakes; null switches back to the system's own functions, which
    // here see only this namespace.
    SysSockSetAdapterOps(nullptr);
    SysSockAdapterHook(CH_INIT_SYSTEM);
    SysSockAdapterHook(CH_INIT2);
    SysSockAdapterHook(CH_INIT_TASKS);
    auto show = [&](const char* pszTitle) {
        out += pszTitle;
        RTS_RESULT r = ERR_OK;
        for (SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
            std::string name;
            for (const RTS_WCHAR* w = p->pwszName; *w; ++w)
                name += (char)*w;
            out += " " + name + "=" + Dotted(p->ulAddress) + "/" + Dotted(p->ulNetMask);
            // The gateway is printed only when there is one, so the line before the change shows
            // none.
            if (p->ulGateway != 0)
                out += "gw" + Dotted(p->ulGateway);
            if (p->usType == SYSSOCK_ADAPTER_TYPE_LOOPBACK)
                out += "(loopback)";
        }
        out += "\n";
    };
    show("start:");
    RTS_WCHAR v0[] = u"v0";
    SysSockInAddr addr = Ip("192.0.2.9"), mask = Ip("255.255.255.0"), gw = Ip("192.0.2.254");
    out += "set address: " + std::to_string(SysSockSetIpAddressAndNetMask(v0, &addr, &mask)) + "\n";
    out += "set gateway: " + std::to_string(SysSockSetDefaultGateway(v0, &gw)) + "\n";
    // The tasks have started, so the walk in show would not pick up the system's new state by
    // itself.
    SysSockRefreshAdapters();
    show("after:");
    SysSockAdapterHook(CH_EXIT2);
    return out;
}

} // namespace

TEST_F(Adapters, SystemAdaptersInAPrivateNamespace)
{
    // Without this entry both set calls in InNamespace would return ERR_ACCESS_DENIED.
    Allow(0, "v0");
    std::string out;
    if (!rts::test::RunInPrivateNetns([&] { return InNamespace(); }, &out))
        GTEST_SKIP() << "needs a private network namespace (root)";
    EXPECT_EQ(out, "start: lo=127.0.0.1/255.0.0.0(loopback) v0=192.0.2.1/255.255.255.0 v0:1=198.51.100.1/255.255.0.0\n"
                   "set address: 0\n"
                   "set gateway: 0\n"
                   "after: lo=127.0.0.1/255.0.0.0(loopback) v0=198.51.100.1/255.255.0.0gw192.0.2.254 "
                   "v0:1=192.0.2.9/255.255.255.0gw192.0.2.254\n");
}
