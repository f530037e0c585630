// The system's side of the adapter list on Linux: getifaddrs for addresses,
// masks and hardware addresses, sysfs for kind and operational state, procfs
// for default routes, resolv.conf for DNS servers. Changes run the `ip` tool
// with an argument vector, never through a shell. DHCP and dynamic DNS are not
// known here and stay 0 or empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/SysSocket/SysSocketInternal.h"

// Reads the IPv4 adapters from the kernel and changes their addresses and default routes, offering
// both through the table that SysSockOSAdapterOps returns. Query gathers one record per interface
// name, settles type and state, drops records without an address, then adds gateways and DNS
// servers. The four change functions build an argument vector and pass it to SysSockOSRunIp, which
// waits for the tool to end. Nothing is cached between calls, so a change shows up only in the
// next Query.
extern char** environ;

namespace {

// The returned pointer goes into the vector and holds only until the next insertion, so Query
// fetches it anew for every interface entry.
SysSockOSAdapter* FindOrAdd(std::vector<SysSockOSAdapter>* pList, const char* pszName)
{
    for (SysSockOSAdapter& a : *pList)
        if (std::strcmp(a.szName, pszName) == 0)
            return &a;
    // Value-initialisation zeroes the record; later code relies on it, as address count 0 means
    // nothing stored and gateway 0 means none found yet.
    pList->push_back(SysSockOSAdapter{});
    SysSockOSAdapter& a = pList->back();
    std::snprintf(a.szName, sizeof a.szName, "%s", pszName);
    std::snprintf(a.szId, sizeof a.szId, "%s", pszName);
    a.ulIfIndex = if_nametoindex(pszName);
    a.usType = SYSSOCK_ADAPTER_TYPE_OTHER;
    return &a;
}

// Does a single read and cuts longer content to size - 1 bytes, leaving room for the terminator;
// size must be at least 1. An empty file succeeds with an empty text.
bool ReadSmallFile(const char* pszPath, char* pBuf, size_t size)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, pBuf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    pBuf[n] = 0;
    return true;
}

void ReadSysfs(SysSockOSAdapter* a, unsigned flags)
{
    char path[128];
    char buf[64];
    // With a name of at most 63 characters the path takes up to 15 + 63 + 10 = 88 characters, so
    // 128 bytes suffice.
    std::snprintf(path, sizeof path, "/sys/class/net/%s/operstate", a->szName);
    // The kernel ends the state with a newline, hence the prefix compare. "unknown" does not count
    // as down because interfaces such as loopback report it while working; "dormant" does.
    if (ReadSmallFile(path, buf, sizeof buf))
        a->bDown = std::strncmp(buf, "up", 2) != 0 && std::strncmp(buf, "unknown", 7) != 0;
    else
        a->bDown = (flags & IFF_RUNNING) == 0;
    std::snprintf(path, sizeof path, "/sys/class/net/%s/wireless", a->szName);
    struct stat st;
    // Only a type still at OTHER is refined, so loopback and point-to-point findings must be made
    // before this call.
    if (a->usType == SYSSOCK_ADAPTER_TYPE_OTHER && stat(path, &st) == 0)
        a->usType = SYSSOCK_ADAPTER_TYPE_WLAN;
}

// Default routes from procfs: "Iface Destination Gateway Flags ... Mask ...";
// the hexadecimal fields are the addresses as they lie in memory (network order).
void ReadRoutes(std::vector<SysSockOSAdapter>* pList)
{
    FILE* f = std::fopen("/proc/net/route", "re");
    if (f == nullptr)
        return;
    char line[256];
    // The first line holds the column titles and is thrown away.
    if (std::fgets(line, sizeof line, f) != nullptr) {
        while (std::fgets(line, sizeof line, f) != nullptr) {
            char ifname[32];
            unsigned dest = 0, gw = 0, flags = 0, mask = 0, refcnt = 0, use = 0, metric = 0;
            // Reference count, use and metric are scanned only to reach the mask column; a line
            // that doesn't yield all eight fields is skipped.
            if (std::sscanf(line, "%31s %x %x %x %u %u %u %x", ifname, &dest, &gw, &flags, &refcnt, &use, &metric,
                            &mask) != 8)
                continue;
            // A default route has destination and mask 0; one without a gateway leads straight
            // onto the link and has nothing to record.
            if (dest != 0 || mask != 0 || gw == 0)
                continue;
            // The first matching route in file order wins, since a gateway already set is not
            // replaced.
            for (SysSockOSAdapter& a : *pList)
                if (std::strcmp(a.szName, ifname) == 0 && a.ulGateway == 0)
                    a.ulGateway = gw;
        }
    }
    std::fclose(f);
}

void ReadDns(SysSockInAddr* pDns1, SysSockInAddr* pDns2)
{
    *pDns1 = *pDns2 = 0;
    FILE* f = std::fopen("/etc/resolv.conf", "re");
    if (f == nullptr)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char text[64];
        if (std::sscanf(line, " nameserver %63s", text) != 1)
            continue;
        in_addr a;
        // An IPv6 server listed first ends the search with both results 0, whereas the sequence
        // IPv4, IPv6, IPv4 yields both IPv4 servers.
        if (inet_pton(AF_INET, text, &a) != 1) {
            if (*pDns1 == 0)
                break; // the second counts only behind an IPv4 first
            continue;
        }
        if (*pDns1 == 0)
            *pDns1 = a.s_addr;
        else if (*pDns2 == 0) {
            *pDns2 = a.s_addr;
            break;
        }
    }
    std::fclose(f);
}

// Expects an empty vector: records already in it would be found by name and get their addresses
// appended again.
RTS_RESULT Query(std::vector<SysSockOSAdapter>* pList)
{
    ifaddrs* pAll = nullptr;
    if (getifaddrs(&pAll) != 0)
        return ERR_FAILED;
    std::vector<unsigned> flagsOf;
    for (ifaddrs* p = pAll; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_name == nullptr)
            continue;
        // An address label "eth0:1" belongs to the interface "eth0".
        char base[SYSSOCK_OS_NAME_LEN];
        std::snprintf(base, sizeof base, "%s", p->ifa_name);
        if (char* colon = std::strchr(base, ':'))
            *colon = 0;
        if (p->ifa_addr->sa_family == AF_PACKET) {
            SysSockOSAdapter* a = FindOrAdd(pList, base);
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
            // Hardware addresses of another length don't fit the record, so the field stays zero.
            if (ll->sll_halen == 6)
                std::memcpy(a->mac, ll->sll_addr, 6);
            if (ll->sll_hatype == ARPHRD_LOOPBACK)
                a->usType = SYSSOCK_ADAPTER_TYPE_LOOPBACK;
            else if (ll->sll_hatype == ARPHRD_PPP || (p->ifa_flags & IFF_POINTOPOINT) != 0)
                a->usType = SYSSOCK_ADAPTER_TYPE_PPP;
        } else if (p->ifa_addr->sa_family == AF_INET) {
            // Loopback and point-to-point are tested here as well as in the packet branch, so the
            // type doesn't depend on which entry comes first.
            SysSockOSAdapter* a = FindOrAdd(pList, base);
            if ((p->ifa_flags & IFF_LOOPBACK) != 0)
                a->usType = SYSSOCK_ADAPTER_TYPE_LOOPBACK;
            else if ((p->ifa_flags & IFF_POINTOPOINT) != 0)
                a->usType = SYSSOCK_ADAPTER_TYPE_PPP;
            // Address and mask share an index; addresses beyond the sixteenth are dropped.
            if (a->nAddresses < SYSSOCK_OS_MAX_ADDRESSES) {
                a->addresses[a->nAddresses] = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
                a->masks[a->nAddresses] = p->ifa_netmask != nullptr
                                              ? reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr
                                              : 0;
                ++a->nAddresses;
            }
        }
    }
    // Kind and state need the interface flags, taken from any entry of the name.
    for (SysSockOSAdapter& a : *pList) {
        unsigned flags = 0;
        for (ifaddrs* p = pAll; p != nullptr; p = p->ifa_next)
            if (p->ifa_name != nullptr && std::strcmp(p->ifa_name, a.szName) == 0)
                flags |= p->ifa_flags;
        ReadSysfs(&a, flags);
    }
    // Names and addresses were copied into the records, so nothing refers to the system's list any
    // more.
    freeifaddrs(pAll);
    // Adapters without an IPv4 address have no record.
    std::vector<SysSockOSAdapter> kept;
    for (const SysSockOSAdapter& a : *pList)
        if (a.nAddresses > 0)
            kept.push_back(a);
    pList->swap(kept);
    ReadRoutes(pList);
    SysSockInAddr dns1 = 0, dns2 = 0;
    ReadDns(&dns1, &dns2);
    for (SysSockOSAdapter& a : *pList) {
        // resolv.conf applies to the whole system, so every adapter gets the same pair.
        a.ulDns1 = dns1;
        a.ulDns2 = dns2;
    }
    return ERR_OK;
}

const char* IpTool()
{
    static const char* const kPaths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char* p : kPaths)
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

int PrefixOf(SysSockInAddr mask)
{
    return __builtin_popcount(ntohl(mask));
}

// The mask matters for "del" too, because the kernel matches the prefix length along with the
// address.
RTS_RESULT AddressChange(const char* pszVerb, const char* pszIf, SysSockInAddr addr, SysSockInAddr mask)
{
    char text[32];
    in_addr a{addr};
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr)
        return ERR_FAILED;
    std::snprintf(text, sizeof text, "%s/%d", dotted, PrefixOf(mask));
    // The vector points at local buffers, which is fine because SysSockOSRunIp returns only after
    // the child has ended or failed.
    const char* argv[] = {"ip", "-4", "addr", pszVerb, text, "dev", pszIf, nullptr};
    return SysSockOSRunIp(argv);
}

RTS_RESULT AddAddress(const char* pszIf, SysSockInAddr addr, SysSockInAddr mask)
{
    return AddressChange("add", pszIf, addr, mask);
}

RTS_RESULT DeleteAddress(const char* pszIf, SysSockInAddr addr, SysSockInAddr mask)
{
    return AddressChange("del", pszIf, addr, mask);
}

// Naming both gateway and device limits "del" to a default route through exactly that pair.
RTS_RESULT RouteChange(const char* pszVerb, const char* pszIf, SysSockInAddr gateway)
{
    in_addr a{gateway};
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr)
        return ERR_FAILED;
    const char* argv[] = {"ip", "-4", "route", pszVerb, "default", "via", dotted, "dev", pszIf, nullptr};
    return SysSockOSRunIp(argv);
}

RTS_RESULT AddDefaultRoute(const char* pszIf, SysSockInAddr gateway) { return RouteChange("add", pszIf, gateway); }
RTS_RESULT DeleteDefaultRoute(const char* pszIf, SysSockInAddr gateway)
{
    return RouteChange("del", pszIf, gateway);
}

// Filled by position, so the order must follow SysSockAdapterOps; swapping an add with its delete
// would still compile.
const SysSockAdapterOps kOps = {Query, AddAddress, DeleteAddress, AddDefaultRoute, DeleteDefaultRoute};

} // namespace

const SysSockAdapterOps* SysSockOSAdapterOps() { return &kOps; }

// Blocks the calling thread until the tool exits, with no time limit.
RTS_RESULT SysSockOSRunIp(const char* const* argv)
{
    const char* path = IpTool();
    if (path == nullptr || argv == nullptr || argv[0] == nullptr)
        return ERR_FAILED;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The tool's messages are not ours to show.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The path is used as given, without a PATH search; argv[0] is only the name the tool sees.
    // The cast merely suits the C signature.
    int rc = posix_spawn(&pid, path, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return ERR_FAILED;
    int status = 0;
    // A signal may interrupt the wait; retrying collects the child, which would otherwise remain a
    // zombie with its result lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return ERR_FAILED;
    }
    // A child ended by a signal counts as failed, as does any nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ERR_OK : ERR_FAILED;
}
