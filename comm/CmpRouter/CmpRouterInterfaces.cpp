// Router instances and their settings, interface registration, node
// addresses and the address service.
#include <cstdio>
#include <cstring>

#include "comm/CmpRouter/CmpRouterInternal.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::router {

namespace {

// Builds the router instances from the settings, binds block drivers to their networks and keeps
// each instance's node address up to date. Setup creates the slots, registration picks one with
// FindSlot and fills it, and unregistering leaves its name behind so the same driver finds it
// again. AddressRound sends requests on main networks and notifications on subnets;
// HandleAddressService answers requests and derives the own address from a parent's notification.
// All of this works on the shared ModuleState, and after initialization it is read and changed
// under the router lock.
constexpr const char* SECTION = "CmpRouter";

// A key of an instance ("<n>.<rest>") or of one of its subnets
// ("<n>.Subnet.<m>.<rest>"), built without allocating.
struct Key {
    // Large enough for the keys used here: two 10-digit numbers, ".Subnet.", a dot and
    // "AddressUpdateInterval" make 50 characters. The text dies with the Key, so a temporary's
    // text is good only within the call it is passed to.
    char text[64];
    Key(RTS_UI32 n, const char* rest) { std::snprintf(text, sizeof(text), "%u.%s", (unsigned)n, rest); }
    Key(RTS_UI32 n, RTS_UI32 m, const char* rest)
    {
        std::snprintf(text, sizeof(text), "%u.Subnet.%u.%s", (unsigned)n, (unsigned)m, rest);
    }
};

// pPresent tells a setting that was read from the default, which Setup needs because an interval
// of 0 has a meaning of its own.
RTS_I32 GetInt(const char* key, RTS_I32 def, bool* pPresent = nullptr)
{
    RTS_I32 v = def;
    RTS_RESULT r = SettgGetIntValue(SECTION, key, &v, def, 0);
    if (pPresent != nullptr)
        *pPresent = r == ERR_OK;
    return v;
}

// buf must hold ROUTER_MAX_NAME bytes. It is emptied before the read, so a read that delivers
// nothing ends in the default, as does an empty setting.
void GetName(const char* key, char* buf, const char* def)
{
    RTS_I32 size = ROUTER_MAX_NAME;
    buf[0] = '\0';
    SettgGetStringValue(SECTION, key, buf, &size, def, 0);
    buf[ROUTER_MAX_NAME - 1] = '\0';
    if (buf[0] == '\0')
        std::snprintf(buf, ROUTER_MAX_NAME, "%s", def);
}

RTS_I32 Clamp(RTS_I32 v, RTS_I32 lo, RTS_I32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// An interval setting in seconds as milliseconds; a negative one means never.
RTS_I32 IntervalMs(RTS_I32 seconds) { return seconds <= 0 ? 0 : (seconds > 2000000 ? 2000000000 : seconds * 1000); }

// "ether x" in the settings is a wildcard: it accepts a driver whose name starts with "ether ".
bool IsEtherX(const char* configName) { return std::strcmp(configName, "ether x") == 0; }
bool IsEtherName(const char* name) { return std::strncmp(name, "ether ", 6) == 0; }

// An empty first name matches nothing; otherwise slots without a configured name would match a
// driver without a name.
bool SameName(const char* a, const char* b) { return a[0] != '\0' && std::strncmp(a, b, ROUTER_MAX_NAME - 1) == 0; }

// Visits the main network first, then the subnets. fn is a plain function pointer, so a lambda
// passed here can't capture and gets its value through arg.
void ForEachInterface(Router& r, void (*fn)(Interface&, RTS_UI32), RTS_UI32 arg)
{
    fn(r.main, arg);
    for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
        fn(r.subnets[m], arg);
}

// The interval a network gets when none is configured.
RTS_UI32 DefaultInterval(RTS_UI16 type)
{
    // 0 turns the periodic address service off for these types, since AddressRound skips networks
    // with interval 0.
    return (type == BLKDRV_TYPE_TCP || type == BLKDRV_TYPE_UDP || type == 6 || type == 7) ? 0 : DEFAULT_UPDATE_MS;
}

// Rounds up: 20 bits need CeilDiv(20, 16) = 2 words, 16 bits need 1.
RTS_UI32 CeilDiv(RTS_UI32 a, RTS_UI32 b) { return (a + b - 1) / b; }

// Either trace is enough, because a parent may report an address of zero words and is then known
// only by its block driver address.
bool HasParentNode(const Router& r) { return r.parentBlk.nLength > 0 || r.parent.nCount > 0; }

// ---- slot search ------------------------------------------------------------------------------
struct Slot {
    Router* pRouter = nullptr;
    // Stays null when no slot was found; callers test this before using the rest.
    Interface* pItf = nullptr;
    RTS_UI32 ulSubnet = MAIN_NET;
};

// Searches in falling priority: the slot that last carried the name, main networks configured for
// it, subnets configured for it, then a free main network. The caller holds the lock. The slot
// found may still be in use, which the registration reports as a duplicate.
Slot FindSlot(const char* name, RTS_UI32 now)
{
    ModuleState& s = RouterState();
    // A driver registering again finds the slot that carries its name.
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        Router& r = s.pRouters[k];
        // bInUse is not asked, so a driver registering twice meets its own slot instead of taking
        // a second one.
        if (r.main.bEverUsed && SameName(r.main.desc.szName, name))
            return {&r, &r.main, MAIN_NET};
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            if (r.subnets[m].bEverUsed && SameName(r.subnets[m].desc.szName, name))
                return {&r, &r.subnets[m], m};
    }
    // The slots the settings assign to that name.
    for (RTS_UI32 k = 0; k < s.nConfigured; ++k) {
        Router& r = s.pRouters[k];
        // The wildcard is good only for a main network never used before. Afterwards the slot
        // belongs to the name it carried, until the last search below gives it away.
        if (SameName(r.main.szConfigName, name) ||
            (IsEtherX(r.main.szConfigName) && !r.main.bEverUsed && IsEtherName(name)))
            return {&r, &r.main, MAIN_NET};
    }
    // A separate loop, so that a main network of a later router wins over a subnet of an earlier
    // one.
    for (RTS_UI32 k = 0; k < s.nConfigured; ++k) {
        Router& r = s.pRouters[k];
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            if (SameName(r.subnets[m].szConfigName, name))
                return {&r, &r.subnets[m], m};
    }
    // A free main network that no setting claims: one never used first, else
    // the one unregistered longest ago, router 0's only when nothing else is free.
    Router* oldest = nullptr;
    Router* zero = nullptr;
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        Router& r = s.pRouters[k];
        if (r.main.bInUse)
            continue;
        // A slot reserved in the settings for another name is not free, even while nobody uses it.
        bool free = r.main.szConfigName[0] == '\0' || (IsEtherX(r.main.szConfigName) && IsEtherName(name));
        if (!free)
            continue;
        if (!r.main.bEverUsed)
            return {&r, &r.main, MAIN_NET};
        // Compares ages, not time stamps, so the order survives a wrap of the millisecond counter.
        // At now = 1000, a slot unregistered at 400 has age 600 and wins over one from 900 with
        // age 100.
        if (k == 0)
            zero = &r;
        else if (oldest == nullptr || now - r.main.ulUnregistered > now - oldest->main.ulUnregistered)
            oldest = &r;
    }
    if (oldest == nullptr)
        oldest = zero;
    if (oldest != nullptr)
        return {oldest, &oldest->main, MAIN_NET};
    return {};
}

// Does not check the room left: callers make sure that nCount + words stays within
// MAX_NODEADDR_LEN.
void AppendWords(NodeAddress& a, const RTS_UI8* bytes, RTS_UI32 words)
{
    std::memcpy(WordBytes(a) + 2 * a.nCount, bytes, 2 * words);
    a.nCount += words;
}

} // namespace

// ---- set-up --------------------------------------------------------------------------------
RTS_RESULT Setup()
{
    ModuleState& s = RouterState();
    // The upper limit also protects the local arrays below and AddressRound's list, which have
    // MAX_ROUTERS entries.
    RTS_I32 maxRouters = Clamp(GetInt("MaxRouters", 16), 1, (RTS_I32)MAX_ROUTERS);
    s.iLoopDetection = GetInt("EnableLoopDetection", 1);
    s.iParallelRouting = Clamp(GetInt("EnableParallelRouting", 2), 0, 2);

    char mainNet[MAX_ROUTERS][ROUTER_MAX_NAME] = {};
    RTS_UI32 numSubnets[MAX_ROUTERS] = {};
    RTS_UI32 configured = 0;
    RTS_UI32 most = 0;
    for (RTS_I32 n = 0; n < maxRouters; ++n) {
        GetName(Key((RTS_UI32)n, "MainNet").text, mainNet[n], "");
        // The list of configured routers ends at the first gap. Router 0 counts even without a
        // name, so at least one router is configured.
        if (n > 0 && mainNet[n][0] == '\0')
            break;
        RTS_I32 subnets = GetInt(Key((RTS_UI32)n, "NumSubnets").text, 0);
        if (subnets > (RTS_I32)MAX_SUBNETS) {
            LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_PARAMETER, 0,
                   "Number of <subnets>%d</subnets> subnets for router <instance>%d</instance> exceeds the maximum "
                   "number.",
                   (int)subnets, (int)n);
            subnets = MAX_SUBNETS;
        }
        // A negative number of subnets becomes 0.
        numSubnets[n] = (RTS_UI32)Clamp(subnets, 0, MAX_SUBNETS);
        if (numSubnets[n] > most)
            most = numSubnets[n];
        ++configured;
    }

    // A parallel router is told apart by the nibble ulParallelOffset + index, which has to stay
    // below 16 and clear of the subnet numbers. Up to 7 routers with at most 8 subnets start at 8
    // and reach 14. Otherwise the offset is the largest subnet count: with 10 subnets, 16 - 10 = 6
    // instances remain, using nibbles 10 to 15.
    RTS_UI32 instances = (RTS_UI32)maxRouters;
    if (instances <= 7 && most <= 8) {
        s.ulParallelOffset = 8;
    } else {
        s.ulParallelOffset = most;
        if (16 - most < instances) {
            instances = 16 - most;
            // Routers cut off here lose their settings too; the loops over nConfigured would
            // otherwise run past the array.
            if (configured > instances)
                configured = instances;
            LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 0,
                   "Number of router instances is reduced to <instances>%d</instances>.", (int)instances);
        }
    }
    LogAdd(nullptr, CMPID_CmpRouter, LOG_DEBUG, ERR_OK, 0,
           "<instances>%d</instances> router instances configured, first parallel router offset <offset>%d</offset>",
           (int)instances, (int)s.ulParallelOffset);

    RTS_RESULT res = ERR_OK;
    s.pRouters = static_cast<Router*>(SysMemAllocData("CmpRouter", sizeof(Router) * instances, &res));
    if (s.pRouters == nullptr) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Not enough memory to create <numrouter>%d</numrouter> router instances", (int)instances);
        return ERR_NO_MEMORY;
    }
    // The memory comes raw and no constructor runs, so all-zero bytes are the starting state:
    // nothing in use, no names, no subnets.
    std::memset(static_cast<void*>(s.pRouters), 0, sizeof(Router) * instances);
    s.nRouters = instances;
    s.nConfigured = configured;
    // The pool lives in the module state's own area. If it fails, the router array stays allocated
    // and the caller has to clean up through Teardown, as RouterHook does.
    s.hPool = MemPoolCreateStatic(sizeof(QueuedPacket), sizeof(s.poolArea), s.poolArea, &res);
    if (s.hPool == RTS_INVALID_HANDLE || s.hPool == nullptr) {
        // Reduces a null handle to the one value Teardown tests before deleting the pool.
        s.hPool = RTS_INVALID_HANDLE;
        return res != ERR_OK ? res : ERR_FAILED;
    }

    for (RTS_UI32 n = 0; n < instances; ++n) {
        Router& r = s.pRouters[n];
        char def[ROUTER_MAX_NAME];
        std::snprintf(def, sizeof(def), "Router%u", (unsigned)n);
        GetName(Key(n, "Name").text, r.szName, def);
        // Until a main network registers, the address is a single word of zero.
        r.own.nCount = 1;
        r.ulIndex = n;
        r.bConfigured = n < configured;
        // The layout that RouterFromHandle and InterfaceFromHandle take apart; subnet 3 of router
        // 2 gets 0x20003.
        r.main.ulHandle = (n << 16) | MAIN_NET;
        // -1 stands for "not configured", so that registration picks the default by type. A
        // configured 0 must stay different, as it switches updates off.
        r.main.iConfigInterval = -1;
        // The remaining instances keep no subnets and an empty configured name, which makes their
        // main networks free for drivers the settings don't mention.
        if (!r.bConfigured)
            continue;
        bool present = false;
        RTS_I32 v = GetInt(Key(n, "MainNet.AddressUpdateInterval").text, 0, &present);
        if (present)
            r.main.iConfigInterval = IntervalMs(v);
        std::memcpy(r.main.szConfigName, mainNet[n], ROUTER_MAX_NAME);
        r.nSubnets = numSubnets[n];
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m) {
            Interface& sub = r.subnets[m];
            sub.ulHandle = (n << 16) | m;
            v = GetInt(Key(n, m, "AddressUpdateInterval").text, 0, &present);
            sub.iConfigInterval = present ? IntervalMs(v) : -1;
            GetName(Key(n, m, "Interface").text, sub.szConfigName, "");
        }
    }
    return ERR_OK;
}

// Order matters: queued packets go back first, then the pool they came from is deleted, then the
// routers that hold the queues are freed. It copes with a half-finished Setup, and the resets at
// the end let a later Setup start afresh.
void Teardown()
{
    ModuleState& s = RouterState();
    for (RTS_UI32 k = 0; k < s.nRouters; ++k)
        ForEachInterface(s.pRouters[k], [](Interface& itf, RTS_UI32) { DropQueue(itf); }, 0);
    if (s.hPool != RTS_INVALID_HANDLE)
        MemPoolDelete(s.hPool, "CmpRouter");
    s.hPool = RTS_INVALID_HANDLE;
    if (s.pRouters != nullptr)
        SysMemFreeData("CmpRouter", s.pRouters);
    s.pRouters = nullptr;
    s.nRouters = 0;
    s.nConfigured = 0;
    std::memset(s.loop, 0, sizeof(s.loop));
    s.ulBroadcasts = 0;
    s.bRoundDue = true;
    s.bTasksStarted = false;
}

// Marks each network and the round itself as due, so the first cycle sends at once instead of
// waiting for an interval to pass. The common time stamp gives FindSlot a defined age to compare.
void InitTimes(RTS_UI32 now)
{
    ModuleState& s = RouterState();
    for (RTS_UI32 k = 0; k < s.nRouters; ++k)
        ForEachInterface(
            s.pRouters[k],
            [](Interface& itf, RTS_UI32 t) {
                itf.ulUnregistered = t;
                itf.bUpdateDue = true;
            },
            now);
    s.bRoundDue = true;
}

void LogAddress(const Router& r)
{
    // Four hex digits and a colon per word; the first word has no colon, which together with the
    // extra byte leaves room for the terminator. The bytes 00 01 0a 02 appear as "0001:0a02".
    char text[5 * MAX_NODEADDR_LEN + 1] = "";
    const RTS_UI8* b = WordBytes(r.own);
    size_t at = 0;
    for (RTS_UI32 i = 0; i < r.own.nCount && i < MAX_NODEADDR_LEN; ++i)
        at += (size_t)std::snprintf(text + at, sizeof(text) - at, i == 0 ? "%02x%02x" : ":%02x%02x", b[2 * i],
                                    b[2 * i + 1]);
    LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, ERR_OK, 0,
           "Setting router <instance>%d</instance> address to <address>(%s)</address>", (int)r.ulIndex, text);
}

// Run once drivers had their chance to register: a configured router still without a main network
// is worth a warning. From here on, registration logs new addresses itself.
void StartTasks()
{
    ModuleState& s = RouterState();
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        Router& r = s.pRouters[k];
        if (r.bConfigured && !r.main.bInUse)
            LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_NOT_FOUND, 0,
                   "Network interface for mainnet=<mainnet>%s</mainnet> not found", r.main.szConfigName);
        if (r.bConfigured || r.main.bInUse)
            LogAddress(r);
    }
    s.bTasksStarted = true;
}

// ---- address service ---------------------------------------------------------------------------
RTS_RESULT SendNotification(Router& r, Interface& subnet)
{
    // The layout HandleAddressService reads back: word count at 3, own address from 4, subnet byte
    // at 34, number of subnet bits at 38, spare bits at 39. Fifteen address words take 30 bytes
    // and end just before 34.
    RTS_UI8 d[NOTIFICATION_SIZE] = {};
    d[0] = 1;
    d[1] = 1;
    d[2] = 4;
    d[3] = (RTS_UI8)r.own.nCount;
    std::memcpy(d + 4, WordBytes(r.own), 2 * r.own.nCount);
    d[34] = subnet.subnetByte[0];
    d[38] = 4;
    // With a parent the spare bits it reported are passed on. Without one they are what the
    // address words leave over: one word and an 8-bit network give 16 - 8 = 8.
    RTS_I32 spare = HasParentNode(r) ? r.bySpareBits : (RTS_I32)(16 * r.own.nCount) - (RTS_I32)r.main.desc.ulAddressSize;
    d[39] = (RTS_UI8)Clamp(spare, 0, 255);
    // The subnet's broadcast: its byte in front, every other bit 1.
    RTS_UI8 words[2 * MAX_NODEADDR_LEN];
    std::memset(words, 0xFF, sizeof(words));
    // For subnet 3 the first byte is 0x30 | 0x0F = 0x3F, followed by 0xFF bytes.
    words[0] = (RTS_UI8)(subnet.subnetByte[0] | 0x0F);
    PeerAddress to{1, 0, subnet.nWords, reinterpret_cast<const RTS_UI16*>(words)};
    return SendFromHere(r, to, ROUTER_SERVICE_ADDRESS_NOTIFICATION, 0, 1, DataUnit{d, sizeof(d)}, false);
}

// Builds the packet by hand, with an empty block driver address as its target, so it works before
// a parent is known.
static RTS_RESULT SendRequest(Router& r)
{
    Packet pkt{};
    RTS_UI32 c = r.own.nCount;
    pkt.data[0] = 0xC5;
    pkt.data[1] = 3 | 8; // a broadcast that goes one hop
    pkt.data[2] = 1 << 6;
    pkt.data[3] = ROUTER_SERVICE_ADDRESS_REQUEST;
    // The upper half of the byte holds the number of sender words, so c can be 15 at most. The
    // lower half stays 0, and the sender address follows directly.
    pkt.data[5] = (RTS_UI8)(c << 4);
    std::memcpy(pkt.data + 6, WordBytes(r.own), 2 * c);
    pkt.len = HeaderLength(3, c);
    static const BlkDrvAddress broadcast{};
    return SendOnInterface(r.main, broadcast, pkt.data, pkt.len, false);
}

// Requests are answered only when they come from a subnet, and notifications are accepted only
// from the main network. The node's address is the parent's words followed by its own part, which
// holds the subnet bits and the driver address.
RTS_RESULT HandleAddressService(Router& r, Interface& from, const Header& h, const BlkDrvAddress& sender,
                                const RTS_UI8* pData, RTS_UI32 len)
{
    bool onMain = &from == &r.main;
    if (h.byService == ROUTER_SERVICE_ADDRESS_REQUEST)
        return onMain ? ERR_OK : SendNotification(r, from);
    if (!onMain) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 0,
               "Received an addressnotification from subnet <name>%s</name>. => Multiple parent nodes in this subnet!",
               from.desc.szName);
        return ERR_OK;
    }
    // The fixed offsets up to 39 are read without further checks, so a shorter notification is
    // dropped here.
    if (len < NOTIFICATION_SIZE || pData[0] != 1)
        return ERR_OK;
    RTS_UI32 nParent = pData[3];
    RTS_UI32 bSub = pData[38];
    RTS_UI32 bits = r.main.desc.ulAddressSize;
    // Bytes of the own part, rounded up to whole words: 4 subnet bits and an 8-bit address give 12
    // bits, one word, d = 2. With 32 address bits it is 36 bits, three words, d = 6.
    RTS_UI32 d = 2 * CeilDiv(bSub + bits, 16);
    // As the protocol defines it: parent words and own bytes against 15.
    if (nParent + d > MAX_NODEADDR_LEN)
        return ERR_OK;
    NodeAddress own{};
    std::memcpy(WordBytes(own), pData + 4, 2 * nParent);
    RTS_UI8* part = WordBytes(own) + 2 * nParent;
    RTS_UI32 addrLen = CeilDiv(bits, 8);
    RTS_UI32 subLen = CeilDiv(bSub, 8);
    const BlkDrvAddress& mine = r.main.desc.addrOwn;
    // The driver address is set flush right, using its last bytes if it is longer than the network
    // needs. With 8 bits and a 4-byte address only the last byte is taken, and lands in part[1]
    // when d is 2.
    RTS_UI32 take = addrLen < mine.nLength ? addrLen : mine.nLength;
    if (take > d)
        take = d;
    std::memcpy(part + d - take, mine.address + mine.nLength - take, take);
    // If subnet and address fill separate bytes, the subnet goes right before the address.
    // Otherwise they share the first byte: 4 subnet bits and 12 address bits make d = 2 but need 1
    // + 2 bytes, so subnet byte 0x30 and address 0a25 merge into 3a25.
    if (subLen + addrLen <= d) {
        // The subnet part comes from the notification's 4-byte subnet field only.
        RTS_UI32 n = subLen < 4 ? subLen : 4;
        std::memcpy(part + d - addrLen - subLen, pData + 34, n);
    } else if (d > 0) {
        part[0] |= pData[34];
    }
    own.nCount = nParent + d / 2;
    NodeAddress parent{};
    parent.nCount = nParent;
    std::memcpy(WordBytes(parent), pData + 4, 2 * nParent);
    // Byte 1 says whether the spare bits are given; without it they count as 0.
    RTS_UI8 spare = pData[1] != 0 ? pData[39] : 0;
    // Decides only whether to log; the values are stored either way. The lengths are compared
    // before the bytes, so memcmp runs on equal lengths.
    bool changed = !AddrEquals(own, r.own) || !AddrEquals(parent, r.parent) || spare != r.bySpareBits ||
                   sender.nLength != r.parentBlk.nLength ||
                   std::memcmp(sender.address, r.parentBlk.address, sender.nLength) != 0;
    r.own = own;
    r.parent = parent;
    r.parentBlk = sender;
    r.bySpareBits = spare;
    if (changed)
        LogAddress(r);
    return ERR_OK;
}

// Works in two steps: it notes the handles of due networks under the lock, then sends to each
// under a lock of its own. Call it without holding the lock, or the sends would no longer be
// separate.
void AddressRound(RTS_UI32 now)
{
    ModuleState& s = RouterState();
    RTS_UI32 mains[MAX_ROUTERS];
    RTS_UI32 subnets[MAX_SUBNETS];
    RTS_UI32 nMains = 0;
    RTS_UI32 nSubnets = 0;
    {
        Lock lock;
        // The unsigned difference stays right when the millisecond counter wraps.
        if (!s.bRoundDue && now - s.ulLastRound <= ADDRESS_ROUND_MS)
            return;
        // Interval 0 rules a network out even if bUpdateDue is set.
        auto due = [now](const Interface& itf) {
            return itf.bInUse && itf.ulUpdateInterval != 0 &&
                   (itf.bUpdateDue || now - itf.ulLastUpdate > itf.ulUpdateInterval);
        };
        for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
            Router& r = s.pRouters[k];
            // Networks that don't fit into the lists remain due and are picked up by a later
            // round.
            if (due(r.main) && nMains < MAX_ROUTERS)
                mains[nMains++] = r.main.ulHandle;
            for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
                if (due(r.subnets[m]) && nSubnets < MAX_SUBNETS)
                    subnets[nSubnets++] = r.subnets[m].ulHandle;
        }
    }
    // Each send holds the lock on its own, so the round never holds it long.
    bool busy = false;
    auto one = [&](RTS_UI32 handle, bool isMain) {
        Lock lock;
        Router* r = nullptr;
        // The driver may have unregistered since the list was made, which is why handles are kept
        // and resolved again here.
        Interface* itf = InterfaceFromHandle(HandleOf(handle), &r);
        if (itf == nullptr || !itf->bInUse)
            return;
        RTS_RESULT res = isMain ? SendRequest(*r) : SendNotification(*r, *itf);
        // Only a successful send moves the time stamp, so a failed network stays due.
        if (res == ERR_OK) {
            itf->ulLastUpdate = now;
            itf->bUpdateDue = false;
        } else if (res == ERR_OVERFLOW) {
            busy = true;
        }
    };
    for (RTS_UI32 i = 0; i < nMains; ++i)
        one(mains[i], true);
    for (RTS_UI32 i = 0; i < nSubnets; ++i)
        one(subnets[i], false);
    Lock lock;
    // After an overflow the round is not marked as done, so the next call tries again at once.
    // Networks already served are no longer due and are left out; other errors wait for the next
    // regular round.
    if (!busy) {
        s.ulLastRound = now;
        s.bRoundDue = false;
    }
}

} // namespace rts::router

using namespace rts::router;

// ---- registration ------------------------------------------------------------------------------
RTS_RESULT RouterRegisterNetworkInterface2(const NetworkInterfaceDesc* pDesc, RTS_HANDLE* phInterface)
{
    // Checks the description, finds a slot, then fills it. The handle is preset to invalid, so
    // after that point a failing call returns no usable handle, except for a duplicate, which gets
    // the existing one.
    ModuleState& s = RouterState();
    if (!s.bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pDesc == nullptr || phInterface == nullptr)
        return ERR_PARAMETER;
    *phInterface = RTS_INVALID_HANDLE;
    if (pDesc->pfBlkDrvSend == nullptr || pDesc->ulAddressSize == 0)
        return ERR_PARAMETER;
    // Works on a copy, as the name is terminated and the block size rounded below.
    NetworkInterfaceDesc desc = *pDesc;
    desc.szName[ROUTER_MAX_NAME - 1] = '\0';
    RTS_UI32 bits = desc.ulAddressSize;
    // The address has to cover all its bits, so 12 bits need at least 2 bytes. A broadcast can't
    // be a node's own address.
    RTS_UI32 len = desc.addrOwn.nLength;
    // A BlkDrvAddress holds 8 bytes: a longer length would read past it.
    bool bad = len > MAX_BLKDRV_ADDR_LEN || len < CeilDiv(bits, 8) ||
               IsBroadcastAddress(desc.addrOwn, bits, desc.usType);
    auto invalid = [&]() {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_PARAMETER, 0,
               "Tried to register network interface <interface>%s</interface> with invalid address", desc.szName);
        return ERR_PARAMETER;
    };
    if (bad)
        return invalid();

    // Held from the search until bInUse is set; otherwise two drivers could be given the same
    // slot.
    Lock lock;
    RTS_UI32 now = SysTimeGetMs();
    Slot slot = FindSlot(desc.szName, now);
    if (slot.pItf == nullptr) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_NOT_FOUND, 0,
               "No router instance found to assign network interface <interface>%s</interface>", desc.szName);
        return ERR_NOT_FOUND;
    }
    Router& r = *slot.pRouter;
    Interface& itf = *slot.pItf;
    bool isMain = slot.ulSubnet == MAIN_NET;
    if (!isMain && desc.usType == BLKDRV_TYPE_TCP) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, ERR_INTERFACE_NOT_SUBNET, 0,
               "Network interface <interface>%s</interface> is not allowed as subnet", desc.szName);
        return ERR_INTERFACE_NOT_SUBNET;
    }
    // A repeated registration changes nothing and gets the handle of the running one.
    if (itf.bInUse) {
        *phInterface = HandleOf(itf.ulHandle);
        return ERR_DUPLICATE;
    }
    // A subnet's words also carry its 4-bit number: a 16-bit address takes one word on a main
    // network but 20 bits, so two words, on a subnet.
    RTS_UI32 words = isMain ? CeilDiv(bits, 16) : CeilDiv(bits + 4, 16);
    // The address must fit into the network's words.
    if (len > 2 * words)
        return invalid();

    // Rounds down to a multiple of 32, for example 270 to 256.
    desc.ulMaxBlockSize &= ~31u;
    itf.desc = desc;
    itf.nWords = words;
    // The number of bytes in front of the address when it is set flush right: two words and a
    // 3-byte address give 1.
    itf.nOffset = (RTS_I32)(2 * words - len);
    std::memset(itf.subnetByte, 0, sizeof(itf.subnetByte));
    itf.byMask = 0;
    // A configured interval wins, including 0 for never.
    itf.ulUpdateInterval = itf.iConfigInterval >= 0 ? (RTS_UI32)itf.iConfigInterval : DefaultInterval(desc.usType);
    itf.bUpdateDue = true;
    if (isMain) {
        // What an earlier parent reported doesn't hold for the new network. The address starts as
        // the driver's own and is extended once a notification arrives.
        r.bySpareBits = 0;
        r.parentBlk = BlkDrvAddress{};
        r.parent = NodeAddress{};
        if (!NodeFromBytes(desc.addrOwn.address, len, &r.own)) {
            // bInUse is still false here, so clearing the description is enough to back out.
            std::memset(&itf.desc, 0, sizeof(itf.desc));
            return ERR_FAILED;
        }
        // Subnet nodes build their addresses on this router's, so they need a new notification.
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            r.subnets[m].bUpdateDue = true;
        LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, ERR_OK, 0,
               "Network interface <interface>%s</interface> at router <instance>%d</instance> registered", desc.szName,
               (int)r.ulIndex);
    } else {
        // With offset 0 the address reaches into the first byte, which it shares with the subnet
        // number in the upper four bits. With an offset the number has that byte to itself.
        itf.byMask = itf.nOffset == 0 ? 0xF0 : 0;
        itf.subnetByte[0] = (RTS_UI8)(slot.ulSubnet << 4);
        LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, ERR_OK, 0,
               "Network interface <interface>%s</interface> at router <instance>%d.%d</instance> registered",
               desc.szName, (int)r.ulIndex, (int)slot.ulSubnet);
    }
    itf.bInUse = true;
    itf.bEverUsed = true;
    // Before StartTasks this is left out, because StartTasks logs the address of each router in
    // use.
    if (isMain && s.bTasksStarted)
        LogAddress(r);
    *phInterface = HandleOf(itf.ulHandle);
    return ERR_OK;
}

// Lifts the older description to the newer one. usType is not carried over and stays 0; name
// termination and the remaining checks are left to the function called.
RTS_RESULT RouterRegisterNetworkInterface(const NetworkInterfaceDesc1* pDesc, RTS_HANDLE* phInterface)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pDesc == nullptr)
        return ERR_PARAMETER;
    NetworkInterfaceDesc d{};
    d.pfBlkDrvSend = pDesc->pfBlkDrvSend;
    d.hBlkDrv = pDesc->hBlkDrv;
    d.ulMaxBlockSize = pDesc->ulMaxBlockSize;
    d.ulAddressSize = pDesc->ulAddressSize;
    d.ulReserved = pDesc->ulReserved;
    d.addrOwn = pDesc->addrOwn;
    std::memcpy(d.szName, pDesc->szName, ROUTER_MAX_NAME);
    return RouterRegisterNetworkInterface2(&d, phInterface);
}

// Treated as an ordinary registration: the interface is in use from this call on.
RTS_RESULT RouterRegisterOnDemandNWInterface(const NetworkInterfaceDesc1* pDesc, RTS_UINTPTR ulReserved,
                                             RTS_HANDLE* phInterface)
{
    (void)ulReserved;
    return RouterRegisterNetworkInterface(pDesc, phInterface);
}

RTS_RESULT RouterUnregisterNetworkInterface(RTS_HANDLE hInterface)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (hInterface == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // Lookup and release form one step, so of two competing calls for the same handle one gets
    // ERR_NOT_FOUND.
    Lock lock;
    Interface* itf = InterfaceFromHandle(hInterface, nullptr);
    if (itf == nullptr || !itf->bInUse) {
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_NOT_FOUND, 0,
               "Tried to unregister an invalid network interface <interface>0x%x</interface>",
               (unsigned)(RTS_UINTPTR)hInterface);
        return ERR_NOT_FOUND;
    }
    // The name and bEverUsed are kept, so the driver gets the same slot and handle when it
    // returns. The time stamp lets FindSlot hand out the slot unused for longest.
    itf->bInUse = false;
    itf->desc.pfBlkDrvSend = nullptr;
    itf->desc.hBlkDrv = 0;
    DropQueue(*itf);
    itf->ulUnregistered = SysTimeGetMs();
    LogAdd(nullptr, CMPID_CmpRouter, LOG_INFO, ERR_OK, 0, "Network interface <interface>%s</interface> unregistered",
           itf->desc.szName);
    return ERR_OK;
}

// ---- instances and addresses ----------------------------------------------------------------------
RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (phRouter == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    ModuleState& s = RouterState();
    *phRouter = RTS_INVALID_HANDLE;
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        // Without a name the first router matches. Names are compared with case, and the lowest
        // index wins if two are equal.
        if (pszName == nullptr || std::strncmp(s.pRouters[k].szName, pszName, ROUTER_MAX_NAME) == 0) {
            *phRouter = RouterHandle(s.pRouters[k]);
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulSize)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    Lock lock;
    // Unlike the address queries, a null handle is refused here and doesn't stand for router 0.
    Router* r = RouterFromHandle(hRouter, false);
    if (r == nullptr || pszName == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    // A name longer than the buffer is cut but terminated, and the call still succeeds.
    std::snprintf(pszName, ulSize, "%s", r->szName);
    return ERR_OK;
}

// A null or invalid handle means router 0. The result is cleared before the handle is checked, so
// a wrong one leaves an empty address, and it is copied under the lock so count and words belong
// together.
static RTS_RESULT CopyAddress(RTS_HANDLE hRouter, NodeAddress* pAddr, bool parent)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pAddr == nullptr)
        return ERR_PARAMETER;
    std::memset(pAddr, 0, sizeof(*pAddr));
    Lock lock;
    Router* r = RouterFromHandle(hRouter, true);
    if (r == nullptr)
        return ERR_PARAMETER;
    *pAddr = parent ? r->parent : r->own;
    return ERR_OK;
}

RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NodeAddress* pAddr) { return CopyAddress(hRouter, pAddr, false); }

RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NodeAddress* pAddr) { return CopyAddress(hRouter, pAddr, true); }

RTS_RESULT RouterGetBlkDrvType(RTS_HANDLE hInterface, RTS_UI8* pbyType)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pbyType == nullptr)
        return ERR_PARAMETER;
    *pbyType = 0;
    Lock lock;
    Interface* itf = InterfaceFromHandle(hInterface, nullptr);
    // The type of an unregistered driver still stands in the slot, so bInUse decides; on failure
    // the caller sees 0.
    if (itf == nullptr || !itf->bInUse)
        return ERR_FAILED;
    *pbyType = (RTS_UI8)itf->desc.usType;
    return ERR_OK;
}

// Computes the node address a peer has as seen through router 0: router 0's address, the nibble of
// a parallel router if one is involved, that router's own address for a subnet, then the peer's
// words. pNodeAddr is empty unless the call succeeds.
RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddressBits, const BlkDrvAddress* pBlkAddr,
                                   NodeAddress* pNodeAddr)
{
    ModuleState& s = RouterState();
    if (!s.bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pNodeAddr == nullptr)
        return ERR_PARAMETER;
    std::memset(pNodeAddr, 0, sizeof(*pNodeAddr));
    Lock lock;
    Router& r0 = s.pRouters[0];
    if (usBlkDrvType == BLKDRV_TYPE_NONE) {
        *pNodeAddr = r0.own;
        return ERR_OK;
    }
    if (pBlkAddr == nullptr || pBlkAddr->nLength == 0 || pBlkAddr->nLength > MAX_BLKDRV_ADDR_LEN ||
        byAddressBits == 0)
        return ERR_PARAMETER;

    // The first interface of that type: router 0 only without parallel routing.
    Router* pr = nullptr;
    Interface* pi = nullptr;
    RTS_UI32 subnet = MAIN_NET;
    RTS_UI32 last = s.iParallelRouting == 0 ? 1 : s.nRouters;
    for (RTS_UI32 k = 0; k < last && pi == nullptr; ++k) {
        Router& r = s.pRouters[k];
        if (r.main.bInUse && r.main.desc.usType == usBlkDrvType) {
            pr = &r;
            pi = &r.main;
            break;
        }
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            if (r.subnets[m].bInUse && r.subnets[m].desc.usType == usBlkDrvType) {
                pr = &r;
                pi = &r.subnets[m];
                subnet = m;
                break;
            }
    }
    // Only the first interface of the type counts. If its address size differs, the search doesn't
    // go on to another one.
    if (pi == nullptr || pi->desc.ulAddressSize != byAddressBits)
        return ERR_FAILED;
    RTS_UI32 peerLen = pBlkAddr->nLength;
    // On router 0's main network the peer's bytes alone make the address, with no prefix.
    if (pr == &r0 && subnet == MAIN_NET)
        return NodeFromBytes(pBlkAddr->address, peerLen, pNodeAddr) ? ERR_OK : ERR_FAILED;

    NodeAddress out{};
    RTS_UI8 words[2 * MAX_NODEADDR_LEN];
    AppendWords(out, WordBytes(r0.own), r0.own.nCount);
    RTS_UI8 pendingNibble = 0;
    if (pr != &r0) {
        // With offset 8, router 2 gets nibble 10, so 0xA0 in the upper half of a byte.
        RTS_UI32 nibble = s.ulParallelOffset + pr->ulIndex;
        if (nibble >= 16)
            return ERR_FAILED;
        if (NeedsNibbleWord(*pr)) {
            RTS_UI8 w[2] = {(RTS_UI8)(nibble << 4), 0};
            if (out.nCount + 1 > MAX_NODEADDR_LEN)
                return ERR_FAILED;
            AppendWords(out, w, 1);
        } else {
            // No word of its own: the nibble is merged later into the first byte of whatever
            // follows.
            pendingNibble = (RTS_UI8)(nibble << 4);
        }
    }
    // What follows the parallel part: the instance's own address and the
    // subnet words, or the peer's words on the instance's main network.
    RTS_UI32 nw = pi->nWords;
    if (peerLen > 2 * nw)
        return ERR_FAILED;
    std::memset(words, 0, sizeof(words));
    // Flush right in the network's words, as at registration: 3 bytes in two words leave words[0]
    // as zero.
    std::memcpy(words + 2 * nw - peerLen, pBlkAddr->address, peerLen);
    if (subnet != MAIN_NET) {
        words[0] |= (RTS_UI8)(subnet << 4);
        if (pr != &r0) {
            if (out.nCount + pr->own.nCount > MAX_NODEADDR_LEN)
                return ERR_FAILED;
            RTS_UI32 at = out.nCount;
            AppendWords(out, WordBytes(pr->own), pr->own.nCount);
            // The nibble goes into the first byte of the instance's address and is then cleared,
            // or it would be merged a second time into the subnet words. With router 0 at 0001,
            // router 2 at 0025, offset 8, subnet 1 and peer 07 on an 8-bit network, the result is
            // 0001:a025:1007.
            WordBytes(out)[2 * at] |= pendingNibble;
            pendingNibble = 0;
        }
    }
    if (out.nCount + nw > MAX_NODEADDR_LEN)
        return ERR_FAILED;
    // Still set only for a peer on a parallel router's main network; otherwise this merges 0.
    words[0] |= pendingNibble;
    AppendWords(out, words, nw);
    *pNodeAddr = out;
    return ERR_OK;
}
