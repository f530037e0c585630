// The UDP block driver: slots made from the adapter list, their sockets and
// router interfaces, send with the broadcast fan-out, and the receive pass.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpInternal.h"
#include "comm/CmpRouter/CmpRouterItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysTask/RtsTask.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace {

constexpr const char* kSection = "CmpBlkDrvUdp";
constexpr RTS_UI32 kLoopback = 0x7F000001u;
constexpr RTS_UI32 kNoMask = 0x5A5A5A5Au; // no network mask configured
constexpr size_t kNameChars = 20;          // router interface names: 19 characters

// What the settings say of one slot (itf.<n>.*); empty for automatic slots.
struct SlotConfig {
    RTS_UI32 ip = 0;        // address or network that selects the adapter; 0 none
    RTS_UI32 mask = kNoMask; // replaces the adapter's mask
    RTS_UI32 ppp = 0;       // remote end of a point-to-point link; 0 none
    RTS_I32 port = -1;      // port index; -1 none
    RTS_WCHAR adapter[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
    char name[kNameChars] = {};
};

// An adapter that itf.<n>.DoNotUse keeps out.
struct Exclusion {
    RTS_UI32 ip = 0;
    RTS_UI32 mask = kNoMask;
    RTS_WCHAR adapter[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
};

// The sockets of a slot. They close when the last holder lets go, so a send
// or a receive that took them under the lock still has them when a refresh
// clears the slot or its registration fails meanwhile.
struct Sockets {
    RTS_SOCKET_HANDLE sock = RTS_INVALID_HANDLE;
    RTS_SOCKET_HANDLE bsock = RTS_INVALID_HANDLE; // the subnet's broadcast address (BindOption 2)
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets()
    {
        if (sock != RTS_INVALID_HANDLE)
            SysSockClose(sock);
        if (bsock != RTS_INVALID_HANDLE)
            SysSockClose(bsock);
    }
};
using SocketsRef = std::shared_ptr<Sockets>;

struct Slot {
    SlotConfig cfg;
    RTS_UI32 ip = 0; // host order; 0 = unused
    RTS_UI32 hostMask = 0;
    RTS_UI32 adapterMask = 0; // all ones when none
    RTS_I32 h = 0;
    RTS_UI16 addrLen = 0;
    RTS_HANDLE hItf = RTS_INVALID_HANDLE;
    SocketsRef io; // null: no sockets
    RTS_UI32 portIndex = 0;
    bool bLoopback = false;
    RTS_WCHAR wszAdapter[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
    char szName[kNameChars] = {};
};

// What a send or a receive needs of a slot, copied under the lock.
struct View {
    RTS_UI32 ip = 0;
    RTS_UI32 hostMask = 0;
    RTS_UI32 adapterMask = 0;
    RTS_UI32 ppp = 0;
    RTS_I32 h = 0;
    RTS_UI16 addrLen = 0;
    RTS_UI32 portIndex = 0;
    bool bLoopback = false;
    RTS_HANDLE hItf = RTS_INVALID_HANDLE;
    SocketsRef io;
};

View ViewOf(const Slot& s)
{
    View v;
    v.ip = s.ip;
    v.hostMask = s.hostMask;
    v.adapterMask = s.adapterMask;
    v.ppp = s.cfg.ppp;
    v.h = s.h;
    v.addrLen = s.addrLen;
    v.portIndex = s.portIndex;
    v.bLoopback = s.bLoopback;
    v.hItf = s.hItf;
    v.io = s.io;
    return v;
}

// Two locks. `lock` guards the slots as senders and the receive see them:
// the send callback takes it under the router's lock, so it ranks below the
// router and is never held while the driver calls the router. `config` is
// held by whoever changes the slots (start-up, the refresh on the task or the
// cycle, the exit) across the whole change, router registrations included;
// it ranks with comm, above the router's lock, and nothing takes it under
// that. Order: config, then the router's lock, then `lock`.
struct Driver {
    rts::RtsLock config{RTS_RANK_COMM, "CmpBlkDrvUdp slots"};
    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpBlkDrvUdp"};
    Slot slots[BLKDRVUDP_MAX_INTERFACES];
    RTS_I32 nSlots = 0; // written under both locks
    RTS_I32 nConfigured = 0; // the first slots hold the configured interfaces
    std::vector<Exclusion> exclusions;
    bool bSortAtStartup = false;
    RTS_I32 iCycleSeconds = 5;
    RTS_UI32 ulDefaultPort = 2;
    RTS_I32 iBindOption = 0;
    RTS_I32 iSortOption = 2;
    bool bGlobalBroadcast = false;
    RTS_UI32 ulLastRefresh = 0;
    bool bRunning = false;
    // Set at start-up; cleared when the task cannot be created, and the
    // communication cycle then does the task's work.
    std::atomic<bool> bMultitasking{false};
    rts::RtsTask task;
    rts::SysSockWait wait; // the task's wait for readable sockets
    RTS_UI32 nSelectFailures = 0;
};

// Never destroyed: a task that did not stop in time may still run at exit.
Driver& DriverState()
{
    static Driver* d = new Driver;
    return *d;
}

using Guard = rts::RtsLockGuard;

// Clears what the slot is in use for; its configuration stays. A published
// slot is cleared under the lock.
void ClearSlot(Slot& s)
{
    const SlotConfig cfg = s.cfg;
    s = Slot{};
    s.cfg = cfg;
}

// Takes a published slot out of use: unregistered from the router (outside
// the lock, which the router's send path takes), then cleared; its sockets
// close with the last send or receive that still holds them.
void GiveUp(Slot& s)
{
    Driver& d = DriverState();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    {
        Guard g(d.lock);
        std::swap(h, s.hItf);
    }
    if (h != RTS_INVALID_HANDLE)
        RouterUnregisterNetworkInterface(h);
    Guard g(d.lock);
    ClearSlot(s);
}

SysSockAddress SockAddr(RTS_UI32 ipHost, RTS_UI32 port)
{
    SysSockAddress a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons((RTS_UI16)port);
    a.sin_addr = SysSockHtonl(ipHost);
    return a;
}

RTS_SOCKET_HANDLE OpenSocket(RTS_UI32 bindHost, RTS_UI32 portIndex, bool bReuse)
{
    RTS_RESULT r = ERR_OK;
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &r);
    if (h == RTS_INVALID_HANDLE) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, r, 8, "Failed to create a receive socket");
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 v = 65536;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVBUF, &v, sizeof v);
    v = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, &v, sizeof v);
    if (bReuse)
        SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &v, sizeof v);
    RTS_UI32 nb = 1;
    SysSockIoctl(h, SOCKET_FIONBIO, &nb);
    SysSockAddress a = SockAddr(bindHost, BLKDRVUDP_BASE_PORT + portIndex);
    if (SysSockBind(h, &a, sizeof a) != ERR_OK) {
        SysSockClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

// The sockets of one attempt on a port. A socket bound to a unicast address
// sees no broadcasts here; BindOption 2 adds one bound to the subnet's
// broadcast address, both with address reuse once the port proved free.
bool OpenSockets(Slot& s, RTS_UI32 ipHost, RTS_UI32 portIndex)
{
    const RTS_I32 option = DriverState().iBindOption;
    auto io = std::make_shared<Sockets>();
    if (option != 2) {
        io->sock = OpenSocket(option == 1 ? 0 : ipHost, portIndex, false);
    } else {
        RTS_SOCKET_HANDLE probe = OpenSocket(ipHost, portIndex, false);
        if (probe == RTS_INVALID_HANDLE)
            return false;
        SysSockClose(probe);
        io->sock = OpenSocket(ipHost, portIndex, true);
        if (io->sock == RTS_INVALID_HANDLE)
            return false;
        if (s.cfg.ppp == 0 && ipHost != kLoopback) {
            io->bsock = OpenSocket(ipHost | s.hostMask, portIndex, true);
            if (io->bsock == RTS_INVALID_HANDLE)
                return false; // the unicast socket closes with io
        }
    }
    if (io->sock == RTS_INVALID_HANDLE)
        return false;
    s.io = std::move(io);
    return true;
}

void AddressText(RTS_UI32 ipHost, char* psz, RTS_I32 size)
{
    SysSockInAddr a = SysSockHtonl(ipHost);
    SysSockInetNtoa(&a, psz, size);
}

bool SameName(const RTS_WCHAR* a, const RTS_WCHAR* b)
{
    if (a == nullptr || b == nullptr || a[0] == 0)
        return false;
    size_t i = 0;
    for (; a[i] != 0 && i < SYSSOCK_ADAPTER_MAX_TEXT; ++i)
        if (a[i] != b[i])
            return false;
    return b[i] == 0;
}

// An entry selects an adapter by address when its address is the adapter's, or
// the adapter's network under the entry's mask; an entry without a mask uses
// the mask of the entry before it (at first the adapter's own).
bool AddressMatches(RTS_UI32 entryIp, RTS_UI32 entryMask, RTS_UI32 ip, RTS_UI32* pRunningMask)
{
    if (entryMask != kNoMask)
        *pRunningMask = entryMask;
    return entryIp != 0 && (entryIp == ip || entryIp == (ip & *pRunningMask));
}

// The slot an adapter (null: the loopback interface) goes to, or null.
Slot* ChooseSlot(RTS_UI32 ipHost, RTS_UI32 adapterMaskHost, const SysSockAdapterInfo* pAdapter)
{
    Driver& d = DriverState();
    const RTS_WCHAR* name = pAdapter != nullptr ? pAdapter->pwszName : nullptr;
    RTS_UI32 running = adapterMaskHost;
    for (const Exclusion& e : d.exclusions)
        if (SameName(e.adapter, name) || AddressMatches(e.ip, e.mask, ipHost, &running))
            return nullptr;
    running = adapterMaskHost;
    for (RTS_I32 i = 0; i < d.nConfigured; ++i) {
        Slot& s = d.slots[i];
        const bool bFree = s.ip == 0 || (s.bLoopback && s.cfg.ip != kLoopback);
        const bool bByAddress = AddressMatches(s.cfg.ip, s.cfg.mask, ipHost, &running);
        if (bFree && (SameName(s.cfg.adapter, name) || bByAddress))
            return &s;
    }
    for (RTS_I32 i = d.nConfigured; i < d.nSlots; ++i)
        if (d.slots[i].ip == 0 || d.slots[i].bLoopback)
            return &d.slots[i];
    return nullptr;
}

// Fills the slot the adapter belongs to and registers it; false when there is
// none or it cannot be set up (the slot is then cleared). The slot is made up
// aside and published whole, under the lock, before the router can call.
bool AddInterface(RTS_UI32 ipHost, RTS_UI32 adapterMaskHost, const SysSockAdapterInfo* pAdapter)
{
    Driver& d = DriverState();
    Slot* s = ChooseSlot(ipHost, adapterMaskHost, pAdapter);
    if (s == nullptr)
        return false;
    if (s->ip != 0)
        GiveUp(*s); // the loopback interface stood in here
    Slot n;
    n.cfg = s->cfg;
    n.bLoopback = pAdapter == nullptr;
    n.adapterMask = adapterMaskHost != 0 ? adapterMaskHost : 0xFFFFFFFFu;
    n.hostMask = n.cfg.mask != kNoMask ? ~n.cfg.mask
                 : adapterMaskHost != 0 ? ~adapterMaskHost
                                        : BlkDrvUdpClassHostMask(ipHost);
    n.h = BlkDrvUdpHostBits(n.hostMask);
    char text[32];
    AddressText(ipHost, text, sizeof text);
    if (n.h < 0) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_FAILED, 4,
               "Invalid network mask for interface <name>%s</name>", text);
        return false;
    }
    // A point-to-point link is used only towards its configured remote end.
    if (pAdapter != nullptr && pAdapter->usType == SYSSOCK_ADAPTER_TYPE_PPP && n.cfg.ppp == 0)
        return false;
    if (n.cfg.ppp != 0 && (n.cfg.ppp & ~n.hostMask) != (ipHost & ~n.hostMask)) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_FAILED, 10,
               "PPPRemoteAddress does not match with IP address and network mask");
        return false;
    }
    n.addrLen = (RTS_UI16)((n.h + 9) / 8);
    if (pAdapter != nullptr)
        std::memcpy(n.wszAdapter, pAdapter->pwszName, sizeof n.wszAdapter);
    // A configured port index gets one attempt; the default one advances.
    const int attempts = n.cfg.port >= 0 ? 1 : 4;
    RTS_UI32 port = n.cfg.port >= 0 ? (RTS_UI32)n.cfg.port : d.ulDefaultPort;
    for (int attempt = 0; attempt < attempts && n.io == nullptr; ++attempt, port = (port + 1) % 4)
        OpenSockets(n, ipHost, port);
    if (n.io == nullptr) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_WARNING, ERR_FAILED, 7,
               "No free receive-port found for network interface: <ipaddress>%s</ipaddress>!", text);
        return false;
    }
    n.portIndex = (port + 3) % 4; // the loop advanced once past the port that worked
    char mask[32];
    AddressText(~n.hostMask, mask, sizeof mask);
    LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 6,
           "Network interface: <ipaddress>%s</ipaddress>, subnetmask <subnetmask>%s</subnetmask>", text, mask);
    n.ip = ipHost; // in use from here on
    NetworkInterfaceDesc desc{};
    desc.pfBlkDrvSend = RTS_NOTHROW_FN(BlkDrvUdpSend);
    desc.hBlkDrv = (RTS_UINTPTR)(s - d.slots);
    desc.ulMaxBlockSize = ROUTER_MAX_PACKET;
    desc.ulAddressSize = (RTS_UI32)n.h + 2;
    BlkDrvUdpEncode(n.portIndex, ipHost & n.hostMask, n.h, &desc.addrOwn);
    if (n.cfg.name[0] != '\0')
        std::snprintf(desc.szName, sizeof desc.szName, "%s", n.cfg.name);
    else if (pAdapter == nullptr)
        std::snprintf(desc.szName, sizeof desc.szName, "ether local");
    else
        std::snprintf(desc.szName, sizeof desc.szName, "ether %u", (unsigned)pAdapter->ulInterfaceIndex);
    std::snprintf(n.szName, sizeof n.szName, "%s", desc.szName);
    desc.usType = BLKDRV_TYPE_UDP;
    {
        Guard g(d.lock);
        *s = n;
    }
    RTS_HANDLE hItf = RTS_INVALID_HANDLE;
    const bool bRegistered = RouterRegisterNetworkInterface2(&desc, &hItf) == ERR_OK;
    Guard g(d.lock);
    if (bRegistered)
        s->hItf = hItf;
    else
        s->io.reset(); // the sockets close once no send holds them
    return true;
}

// Point-to-point adapters count too: adding one needs a configured remote end.
bool Usable(const SysSockAdapterInfo& a)
{
    RTS_UI32 ip = SysSockNtohl(a.ulAddress);
    RTS_UI32 mask = SysSockNtohl(a.ulNetMask);
    return (a.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0 && (a.ulFlags & SYSSOCK_ADAPTER_FLAG_DOWN) == 0 &&
           ip != 0 && ip != 0xFFFFFFFFu && ip != kLoopback && mask != 0xFFFFFFFFu;
}

bool ConfiguredForLoopback(const Slot& s) { return s.cfg.ip == kLoopback; }

// Calls f for a consistent copy of every adapter record.
template <typename F>
void ForEachAdapter(F f)
{
    RTS_RESULT r = ERR_OK;
    for (SysSockAdapterInfo* p = SysSockGetFirstAdapterInfo(&r); p != nullptr; p = SysSockGetNextAdapterInfo(p, &r)) {
        SysSockAdapterInfo copy{};
        if (SysSockCopyAdapterInfo(p, &copy) == ERR_OK)
            f(copy);
    }
}

void Refresh()
{
    Driver& d = DriverState();
    d.ulLastRefresh = SysTimeGetMs();
    bool bRemoved = false;
    // Slots whose adapter left, or whose address or mask changed.
    for (RTS_I32 i = 0; i < d.nSlots; ++i) {
        Slot& s = d.slots[i];
        if (s.ip == 0 || s.bLoopback)
            continue;
        bool bKeep = false;
        ForEachAdapter([&](const SysSockAdapterInfo& a) {
            if (Usable(a) && SysSockNtohl(a.ulAddress) == s.ip &&
                (s.cfg.mask != kNoMask || SysSockNtohl(a.ulNetMask) == ~s.hostMask))
                bKeep = true;
        });
        if (!bKeep) {
            GiveUp(s);
            bRemoved = true;
        }
    }
    ForEachAdapter([&](const SysSockAdapterInfo& a) {
        if (!Usable(a))
            return;
        for (RTS_I32 i = 0; i < d.nSlots; ++i)
            if (d.slots[i].ip == SysSockNtohl(a.ulAddress) && !d.slots[i].bLoopback)
                return;
        AddInterface(SysSockNtohl(a.ulAddress), SysSockNtohl(a.ulNetMask), &a);
    });
    Slot* pLoop = nullptr;
    bool bReal = false, bLoopbackSlotEmpty = false;
    for (RTS_I32 i = 0; i < d.nSlots; ++i) {
        bLoopbackSlotEmpty |= ConfiguredForLoopback(d.slots[i]) && d.slots[i].ip == 0;
        if (d.slots[i].ip == 0)
            continue;
        if (d.slots[i].bLoopback)
            pLoop = &d.slots[i];
        else
            bReal = true;
    }
    // The loopback interface stands in while no adapter is usable, or stays
    // where it is configured.
    if ((!bReal && pLoop == nullptr) || bLoopbackSlotEmpty)
        AddInterface(kLoopback, 0, nullptr);
    else if (bReal && pLoop != nullptr && !ConfiguredForLoopback(*pLoop)) {
        GiveUp(*pLoop);
        bRemoved = true;
    }
    if (bRemoved)
        for (RTS_I32 i = 0; i < d.nSlots; ++i)
            if (d.slots[i].ip != 0 && d.slots[i].hItf == RTS_INVALID_HANDLE)
                GiveUp(d.slots[i]);
}

RTS_RESULT SendOne(const View& s, RTS_UI32 ipHost, RTS_UI32 port, const DataUnit& data)
{
    SysSockAddress to = SockAddr(ipHost, port);
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = SysSockSendTo(s.io->sock, (const char*)data.pData, data.ulCount, 0, &to, sizeof to, &r);
    if (r == ERR_SOCK_NO_BUFFERS || r == ERR_SOCK_WOULD_BLOCK)
        return ERR_OVERFLOW;
    if (r != ERR_OK || n != data.ulCount)
        return ERR_FAILED;
    return ERR_OK;
}

void ReadSettings()
{
    Driver& d = DriverState();
    RTS_I32 v = 10;
    if (SettgGetIntValue(kSection, "MaxInterfaces", &v, 10, 0) == ERR_OK)
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 12,
               "Number of interfaces is set to <numitfs>%d</numitfs>", (int)v);
    {
        Guard g(d.lock);
        d.nSlots = v < 0 ? 0 : v >= 16 ? BLKDRVUDP_MAX_INTERFACES : v;
    }
    SettgGetIntValue(kSection, "UdpSysSocketUpdateCycleTime", &d.iCycleSeconds, 5, 0);
    SettgGetIntValue(kSection, "DefaultPortIndex", &v, 2, 0);
    d.ulDefaultPort = v < 1 ? 0 : v > 3 ? 3 : (RTS_UI32)v;
    SettgGetIntValue(kSection, "BindOption", &d.iBindOption, 0, 0);
    SettgGetIntValue(kSection, "SortOption", &d.iSortOption, 2, 0);
    SettgGetIntValue(kSection, "SendGlobalBroadcast", &v, 0, 0);
    d.bGlobalBroadcast = v == 1;
    SettgGetIntValue(kSection, "SortAdaptersAtStartup", &v, 0, 0);
    d.bSortAtStartup = v == 1;
}

void ItfKey(char* key, size_t size, int n, const char* name) { std::snprintf(key, size, "%s.%d.%s", "itf", n, name); }

// A dotted address of itf.<n>.<name>: 0 missing, 1 valid, -1 unparsable.
int ItfAddress(int n, const char* name, RTS_UI32* pHost, char* text, RTS_I32 textSize)
{
    char key[64];
    ItfKey(key, sizeof key, n, name);
    RTS_I32 size = textSize;
    if (SettgGetStringValue(kSection, key, text, &size, "", 0) != ERR_OK)
        return 0;
    SysSockInAddr a{};
    if (text[0] == '\0' || SysSockInetAddr(text, &a) != ERR_OK)
        return -1;
    *pHost = SysSockNtohl(a);
    return 1;
}

// The adapter selection of itf.<n>: false when the number is not configured;
// *pbValid false when it is, but not usably.
bool ReadSelection(int n, RTS_WCHAR* pwszAdapter, RTS_UI32* pIp, bool* pbValid)
{
    char key[64], text[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
    *pbValid = true;
    ItfKey(key, sizeof key, n, "AdapterNameUnicode");
    RTS_I32 size = SYSSOCK_ADAPTER_MAX_TEXT + 1;
    if (SettgGetWStringValue(kSection, key, pwszAdapter, &size, u"", 0) == ERR_OK) {
        *pbValid = pwszAdapter[0] != 0;
        return true;
    }
    pwszAdapter[0] = 0;
    ItfKey(key, sizeof key, n, "AdapterName");
    size = sizeof text;
    if (SettgGetStringValue(kSection, key, text, &size, "", 0) == ERR_OK) {
        *pbValid = text[0] != '\0';
        CMUtlStrToW(text, pwszAdapter, SYSSOCK_ADAPTER_MAX_TEXT + 1);
        return true;
    }
    const int r = ItfAddress(n, "ipaddress", pIp, text, sizeof text);
    *pbValid = r > 0;
    return r != 0;
}

// The itf.<n> keys: configured slots in number order, and the exclusions.
void ReadInterfaceConfig()
{
    Driver& d = DriverState();
    d.nConfigured = 0;
    d.exclusions.clear();
    bool bEmptyConfigured = false;
    for (int n = 0; n < 1000; ++n) {
        RTS_WCHAR adapter[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
        RTS_UI32 ip = 0;
        bool bValid = true;
        // Beyond the slot count only as long as each next number is configured.
        if (!ReadSelection(n, adapter, &ip, &bValid)) {
            if (n >= d.nSlots)
                break;
            continue;
        }
        char text[SYSSOCK_ADAPTER_MAX_TEXT + 1] = {};
        RTS_UI32 mask = kNoMask, m = 0;
        if (const int r = ItfAddress(n, "networkmask", &m, text, sizeof text); r > 0)
            mask = m;
        else if (r < 0)
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_FAILED, 4,
                   "Invalid network mask <subnetmask>%s</subnetmask> in configuration of interface "
                   "<interface>%d</interface>",
                   text, n);
        if (!bValid) {
            // Nothing selects an adapter: the number is skipped.
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_FAILED, 2,
                   "Invalid IP address or adapter name in configuration of interface <interface>%d</interface>", n);
            continue;
        }
        char key[64];
        RTS_I32 v = 0;
        ItfKey(key, sizeof key, n, "DoNotUse");
        SettgGetIntValue(kSection, key, &v, 0, 0);
        if (v == 1) {
            Exclusion e;
            e.ip = ip;
            e.mask = mask;
            std::memcpy(e.adapter, adapter, sizeof e.adapter);
            d.exclusions.push_back(e);
            continue;
        }
        if (d.nConfigured >= d.nSlots)
            continue;
        SlotConfig& c = d.slots[d.nConfigured++].cfg;
        c = SlotConfig{};
        c.ip = ip;
        c.mask = mask;
        std::memcpy(c.adapter, adapter, sizeof c.adapter);
        ItfKey(key, sizeof key, n, "name");
        RTS_I32 size = (RTS_I32)sizeof c.name;
        SettgGetStringValue(kSection, key, c.name, &size, "", 0);
        ItfKey(key, sizeof key, n, "portindex");
        SettgGetIntValue(kSection, key, &v, -1, 0);
        if (v >= 0 && v <= 3)
            c.port = v;
        else if (v != -1)
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_FAILED, 5,
                   "Invalid port index <index>%d</index> in configuration file", (int)v);
        RTS_UI32 ppp = 0;
        if (ItfAddress(n, "PPPRemoteAddress", &ppp, text, sizeof text) > 0) {
            c.ppp = ppp;
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 9,
                   "PPP remote address set to: <ipaddress>%s</ipaddress>", text);
        }
        bEmptyConfigured |= c.ip == 0 && c.mask == kNoMask && c.name[0] == '\0' && c.adapter[0] == 0;
    }
    // A configured slot that selects nothing gives every automatic slot the mask 0.0.0.0.
    if (bEmptyConfigured)
        for (RTS_I32 i = d.nConfigured; i < d.nSlots; ++i)
            d.slots[i].cfg.mask = 0;
}

// Start-up: the loopback interface where configured, then (sorted by address
// when asked) the usable adapters; the refresh adds the rest in list order.
void AddAtStartup()
{
    Driver& d = DriverState();
    for (RTS_I32 i = 0; i < d.nConfigured; ++i)
        if (ConfiguredForLoopback(d.slots[i])) {
            AddInterface(kLoopback, 0, nullptr);
            break;
        }
    if (d.bSortAtStartup) {
        std::vector<SysSockAdapterInfo> sorted;
        ForEachAdapter([&](const SysSockAdapterInfo& a) {
            if (Usable(a) && sorted.size() < 30)
                sorted.push_back(a);
        });
        std::stable_sort(sorted.begin(), sorted.end(), [](const SysSockAdapterInfo& a, const SysSockAdapterInfo& b) {
            return SysSockNtohl(a.ulAddress) < SysSockNtohl(b.ulAddress);
        });
        for (const SysSockAdapterInfo& a : sorted)
            AddInterface(SysSockNtohl(a.ulAddress), SysSockNtohl(a.ulNetMask), &a);
    }
    Refresh();
}

void ExitAll()
{
    Driver& d = DriverState();
    Guard c(d.config);
    for (Slot& s : d.slots)
        if (s.ip != 0)
            GiveUp(s);
    Guard g(d.lock);
    d.nSlots = 0;
}

RTS_RESULT StartTask();
void StopTask();

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    Driver& d = DriverState();
    switch (ulHook) {
    case CH_INIT: {
        Guard c(d.config);
        Guard g(d.lock);
        for (Slot& s : d.slots) {
            s.cfg = SlotConfig{};
            ClearSlot(s);
        }
        d.nConfigured = 0;
        d.exclusions.clear();
        d.bRunning = false;
        break;
    }
    case CH_INIT2: {
        d.bMultitasking = true;
        Guard c(d.config);
        ReadSettings();
        ReadInterfaceConfig();
        AddAtStartup();
        break;
    }
    case CH_INIT_COMM:
        // The first cycle refreshes.
        d.ulLastRefresh = SysTimeGetMs() - 5001;
        if (d.nSlots > 0 && d.bMultitasking && !d.task.Running())
            StartTask();
        d.bRunning = true;
        break;
    case CH_COMM_CYCLE:
        if (d.bRunning && !d.bMultitasking)
            BlkDrvUdpStep();
        break;
    case CH_EXIT_COMM:
        d.bRunning = false;
        StopTask();
        break;
    case CH_EXIT2:
        ExitAll();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

RTS_RESULT BlkDrvUdpSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress addr, DataUnit data)
{
    Driver& d = DriverState();
    View s;
    {
        Guard g(d.lock);
        if (hBlkDrv >= (RTS_UINTPTR)d.nSlots)
            return ERR_PARAMETER;
        s = ViewOf(d.slots[hBlkDrv]);
    }
    if (s.ip == 0 || s.io == nullptr || (addr.nLength != 0 && addr.nLength != s.addrLen))
        return ERR_PARAMETER;
    if (BlkDrvUdpIsBroadcast(addr, s.h)) {
        RTS_UI32 dest;
        bool bAlsoOwn = false;
        if (s.bLoopback)
            dest = kLoopback;
        else if (s.ppp != 0)
            dest = s.ppp;
        else if (s.hostMask == 0xFFFFFFFFu)
            dest = d.bGlobalBroadcast || s.adapterMask == 0xFFFFFFFFu ? 0xFFFFFFFFu : (s.ip | ~s.adapterMask);
        else {
            dest = s.ip | s.hostMask;
            bAlsoOwn = true; // other nodes on this host see it as well
        }
        RTS_RESULT result = ERR_OK;
        for (RTS_UI32 p = 0; p < BLKDRVUDP_PORT_COUNT; ++p)
            if (RTS_RESULT r = SendOne(s, dest, BLKDRVUDP_BASE_PORT + p, data); r != ERR_OK)
                result = r;
        if (bAlsoOwn)
            for (RTS_UI32 p = 0; p < BLKDRVUDP_PORT_COUNT; ++p)
                if (RTS_RESULT r = SendOne(s, s.ip, BLKDRVUDP_BASE_PORT + p, data); r != ERR_OK)
                    result = r;
        return result;
    }
    RTS_UI32 portIndex = 0, host = 0;
    if (!BlkDrvUdpDecode(addr, s.h, &portIndex, &host))
        return ERR_PARAMETER;
    const RTS_UI32 dest = (s.ip & ~s.hostMask) | host;
    // An interface of one host (all host bits) reaching outside its adapter's
    // network: the interface on the adapter whose network holds the
    // destination carries it, as sent from there.
    if ((d.iSortOption & 2) != 0 && s.hostMask == 0xFFFFFFFFu && (dest & s.adapterMask) != (s.ip & s.adapterMask)) {
        View o;
        {
            Guard g(d.lock);
            for (RTS_I32 i = 0; i < d.nSlots; ++i) {
                const Slot& c = d.slots[i];
                if (c.ip != 0 && c.io != nullptr && c.hostMask == 0xFFFFFFFFu &&
                    (dest & c.adapterMask) == (c.ip & c.adapterMask)) {
                    o = ViewOf(c);
                    break;
                }
            }
        }
        PeerAddress receiver{}, sender{};
        RTS_UI32 header = 0;
        if (o.io != nullptr && RouterGetBlkAddresses(data, &receiver, &sender, &header) == ERR_OK &&
            sender.nCount == (RTS_UI32)(o.addrLen + 1) / 2) {
            BlkDrvAddress own{};
            BlkDrvUdpEncode(o.portIndex, o.ip & o.hostMask, o.h, &own);
            auto* field = const_cast<RTS_UI8*>(reinterpret_cast<const RTS_UI8*>(sender.pAddress));
            const RTS_UI32 size = 2 * sender.nCount;
            std::memset(field, 0, size - own.nLength);
            std::memcpy(field + size - own.nLength, own.address, own.nLength);
            return SendOne(o, dest, BLKDRVUDP_BASE_PORT + portIndex, data);
        }
    }
    return SendOne(s, dest, BLKDRVUDP_BASE_PORT + portIndex, data);
}

RTS_I32 BlkDrvUdpHostBits(RTS_UI32 ulHostMask)
{
    if ((ulHostMask & (ulHostMask + 1)) != 0)
        return -1;
    return __builtin_popcount(ulHostMask);
}

RTS_UI32 BlkDrvUdpClassHostMask(RTS_UI32 ulAddressHost)
{
    RTS_UI32 first = ulAddressHost >> 24;
    return first <= 126 ? 0x00FFFFFFu : first >= 128 && first <= 191 ? 0x0000FFFFu : 0x000000FFu;
}

void BlkDrvUdpEncode(RTS_UI32 ulPortIndex, RTS_UI32 ulHostPart, RTS_I32 h, BlkDrvAddress* pAddr)
{
    *pAddr = BlkDrvAddress{};
    RTS_UI64 value = ((RTS_UI64)(ulPortIndex & 3) << h) | ulHostPart;
    RTS_UI32 len = (RTS_UI32)(h + 9) / 8;
    pAddr->nLength = len;
    for (RTS_UI32 i = 0; i < len; ++i)
        pAddr->address[len - 1 - i] = (RTS_UI8)(value >> (8 * i));
}

bool BlkDrvUdpDecode(const BlkDrvAddress& addr, RTS_I32 h, RTS_UI32* pPortIndex, RTS_UI32* pHostPart)
{
    RTS_UI32 len = (RTS_UI32)(h + 9) / 8;
    if (h < 0 || h > 32 || addr.nLength != len)
        return false;
    RTS_UI64 value = 0;
    for (RTS_UI32 i = 0; i < len; ++i)
        value = (value << 8) | addr.address[i];
    *pPortIndex = (RTS_UI32)((value >> h) & 3);
    *pHostPart = (RTS_UI32)(value & ((1ull << h) - 1));
    return true;
}

bool BlkDrvUdpIsBroadcast(const BlkDrvAddress& addr, RTS_I32 h)
{
    if (addr.nLength == 0)
        return true;
    RTS_UI64 value = 0;
    for (RTS_UI32 i = 0; i < addr.nLength && i < MAX_BLKDRV_ADDR_LEN; ++i)
        value = (value << 8) | addr.address[i];
    RTS_UI64 all = (1ull << (h + 2)) - 1;
    return (value & all) == all;
}

bool BlkDrvUdpHandleDatagram(RTS_I32 iSlot, RTS_UI32 ulFromHost, RTS_UI16 usFromPort, const RTS_UI8* pData,
                             RTS_UI32 ulSize)
{
    Driver& d = DriverState();
    View s;
    View taken;
    {
        Guard g(d.lock);
        if (iSlot < 0 || iSlot >= d.nSlots)
            return false;
        s = ViewOf(d.slots[iSlot]);
        if (s.ip == 0 || s.hItf == RTS_INVALID_HANDLE)
            return false;
        if (usFromPort < BLKDRVUDP_BASE_PORT || usFromPort >= BLKDRVUDP_BASE_PORT + BLKDRVUDP_PORT_COUNT)
            return false;
        if (ulFromHost == s.ip && usFromPort == BLKDRVUDP_BASE_PORT + s.portIndex)
            return false; // our own broadcast
        taken = s;
        if ((d.iSortOption & 1) != 0 && (ulFromHost & ~s.hostMask) != (s.ip & ~s.hostMask)) {
            bool bFound = false;
            for (RTS_I32 i = 0; i < d.nSlots && !bFound; ++i) {
                const Slot& o = d.slots[i];
                if (o.ip != 0 && o.hItf != RTS_INVALID_HANDLE && (ulFromHost & ~o.hostMask) == (o.ip & ~o.hostMask)) {
                    taken = ViewOf(o);
                    bFound = true;
                }
            }
            if (!bFound)
                return false;
        }
    }
    BlkDrvAddress from{};
    BlkDrvUdpEncode((RTS_UI32)(usFromPort - BLKDRVUDP_BASE_PORT), ulFromHost & s.hostMask, taken.h, &from);
    RouterHandleData(taken.hItf, from, DataUnit{const_cast<RTS_UI8*>(pData), ulSize}, 0);
    return true;
}

namespace {

// Under the config lock.
void RefreshWhenDue()
{
    Driver& d = DriverState();
    if (d.iCycleSeconds > 0 && (RTS_I32)(SysTimeGetMs() - d.ulLastRefresh) > d.iCycleSeconds * 1000)
        Refresh();
}

RTS_I32 SlotsInUse()
{
    Driver& d = DriverState();
    Guard g(d.lock);
    return d.nSlots;
}

// At most a few datagrams per slot, so one busy slot cannot starve the others.
bool ReceivePass()
{
    Driver& d = DriverState();
    bool bAny = false;
    const RTS_I32 nSlots = SlotsInUse();
    for (RTS_I32 i = 0; i < nSlots; ++i) {
        for (int n = 0; n < BLKDRVUDP_DATAGRAMS_PER_PASS; ++n) {
            SocketsRef io;
            {
                Guard g(d.lock);
                if (i < d.nSlots && d.slots[i].ip != 0)
                    io = d.slots[i].io;
            }
            if (io == nullptr)
                break;
            RTS_UI8 buf[BLKDRVUDP_RECV_BUFFER];
            SysSockAddress from{};
            RTS_SIZE got = 0;
            // The broadcast socket first, then the unicast one.
            RTS_RESULT r = ERR_SOCK_WOULD_BLOCK;
            if (io->bsock != RTS_INVALID_HANDLE)
                got = SysSockRecvFrom(io->bsock, (char*)buf, sizeof buf, 0, &from, sizeof from, &r);
            if (r != ERR_OK)
                got = SysSockRecvFrom(io->sock, (char*)buf, sizeof buf, 0, &from, sizeof from, &r);
            if (r != ERR_OK)
                break;
            bAny = true;
            BlkDrvUdpHandleDatagram(i, SysSockNtohl(from.sin_addr), SysSockNtohs(from.sin_port), buf, (RTS_UI32)got);
        }
    }
    return bAny;
}

// One turn of the task: the step, then the pause its result asks for.
void TaskTurn()
{
    switch (BlkDrvUdpTaskStep(BLKDRVUDP_SELECT_MS)) {
    case BLKDRVUDP_STEP_NO_SOCKET:
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
        break;
    case BLKDRVUDP_STEP_NOTHING_READ:
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
        break;
    case BLKDRVUDP_STEP_SELECT_FAILED:
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
        break;
    default: // received, or nothing readable within the wait: at once again
        break;
    }
}

RTS_RESULT StartTask()
{
    Driver& d = DriverState();
    rts::RtsTaskConfig cfg;
    cfg.pszName = "BlkDrvUdp";
    cfg.cmpId = CMPID_CmpBlkDrvUdp;
    cfg.ulExceptionInfoId = 1;
    RTS_RESULT r = d.task.Start(
        cfg,
        [] {
            TaskTurn();
            return true;
        },
        [] { DriverState().wait.Wake(); });
    if (r != ERR_OK) {
        LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_WARNING, ERR_FAILED, 0,
               "Blockdriver UDP: Could not create the communication thread. Running in singletasking mode");
        d.bMultitasking = false;
    }
    return r;
}

// A task that does not end in time keeps running on the static state; the
// exit then waits for its refresh (the config lock) and leaves it no slots.
void StopTask() { DriverState().task.Stop(5000); }

} // namespace

bool BlkDrvUdpStep()
{
    {
        Guard c(DriverState().config);
        RefreshWhenDue();
    }
    return ReceivePass();
}

RTS_I32 BlkDrvUdpTaskStep(RTS_UI32 ulWaitMs)
{
    Driver& d = DriverState();
    d.wait.Clear();
    {
        Guard c(d.config);
        RefreshWhenDue();
        Guard g(d.lock);
        for (RTS_I32 i = 0; i < d.nSlots; ++i)
            if (d.slots[i].ip != 0 && d.slots[i].io != nullptr) {
                d.wait.Add(d.slots[i].io->sock, SYSSOCK_WAIT_READ);
                if (d.slots[i].io->bsock != RTS_INVALID_HANDLE)
                    d.wait.Add(d.slots[i].io->bsock, SYSSOCK_WAIT_READ);
            }
    }
    if (d.wait.Count() == 0)
        return BLKDRVUDP_STEP_NO_SOCKET;
    RTS_RESULT r = d.wait.Wait(ulWaitMs);
    if (r == ERR_SOCK_TIMED_OUT)
        return BLKDRVUDP_STEP_QUIET;
    if (r != ERR_OK) {
        if (d.nSelectFailures++ < 10)
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvUdp, LOG_WARNING, r, 11,
                   "CAL_SysSockSelect failed, this may decrease the communication performance");
        return BLKDRVUDP_STEP_SELECT_FAILED;
    }
    return ReceivePass() ? BLKDRVUDP_STEP_RECEIVED : BLKDRVUDP_STEP_NOTHING_READ;
}

bool BlkDrvUdpMultitasking() { return DriverState().bMultitasking; }

RTS_RESULT BlkDrvUdpSetTestSlot(RTS_I32 iSlot, RTS_UI32 ulAddressHost, RTS_UI32 ulHostMask, RTS_UI32 ulPortIndex,
                                RTS_HANDLE hInterface, RTS_I32 iSortOption)
{
    Driver& d = DriverState();
    const RTS_I32 h = BlkDrvUdpHostBits(ulHostMask);
    if (iSlot < 0 || iSlot >= BLKDRVUDP_MAX_INTERFACES || h < 0 || ulPortIndex >= BLKDRVUDP_PORT_COUNT)
        return ERR_PARAMETER;
    Guard c(d.config);
    Guard g(d.lock);
    Slot& s = d.slots[iSlot];
    ClearSlot(s);
    s.ip = ulAddressHost;
    s.hostMask = ulHostMask;
    s.adapterMask = ~ulHostMask;
    s.h = h;
    s.addrLen = (RTS_UI16)((h + 9) / 8);
    s.portIndex = ulPortIndex;
    s.bLoopback = ulAddressHost == kLoopback;
    s.hItf = hInterface;
    d.nSlots = std::max(d.nSlots, iSlot + 1);
    d.iSortOption = iSortOption;
    return ERR_OK;
}

RTS_I32 BlkDrvUdpSlotCount()
{
    Driver& d = DriverState();
    Guard g(d.lock);
    RTS_I32 n = 0;
    for (RTS_I32 i = 0; i < d.nSlots; ++i)
        n += d.slots[i].ip != 0 ? 1 : 0;
    return n;
}

bool BlkDrvUdpSlotInfo(RTS_I32 i, char* pszName, RTS_UI32 ulSize, RTS_UI32* pAddress, RTS_I32* pHostBits,
                       RTS_UI32* pPortIndex, RTS_HANDLE* phInterface)
{
    Driver& d = DriverState();
    Guard g(d.lock);
    if (i < 0 || i >= d.nSlots || d.slots[i].ip == 0)
        return false;
    const Slot& s = d.slots[i];
    std::snprintf(pszName, ulSize, "%s %s", s.bLoopback ? "loopback" : "adapter", s.szName);
    *pAddress = s.ip;
    *pHostBits = s.h;
    *pPortIndex = s.portIndex;
    *phInterface = s.hItf;
    return true;
}

// The driver exports nothing by name.
#define CMPBLKDRVUDP_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpBlkDrvUdp, CMPBLKDRVUDP_EXPORTS)

CMP_ENTRY(CmpBlkDrvUdp, {
    .pfHook = Hook,
})
