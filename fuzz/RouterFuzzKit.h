// The router brought up once for a fuzz target, on a fake clock, with block
// drivers that check every packet the router hands them and local services
// that read every byte they are given.
//
// Instance 0: a UDP-like main network and two subnets (serial, shared
// memory); instance 1: a TCP-like main network (parallel routing); instance
// 2: a serial main network with address updates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "comm/CmpRouter/CmpRouterInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::fuzz {

inline void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

inline RTS_UI32 g_now = 100000;
inline RTS_RESULT g_answer = ERR_OK;
inline RTS_UI32 Now() { return g_now; }

// Every packet leaving through an interface must pass the router's own checks.
inline RTS_RESULT CheckedSend(RTS_UINTPTR, BlkDrvAddress to, DataUnit data)
{
    Check(to.nLength <= MAX_BLKDRV_ADDR_LEN);
    Check(data.pData != nullptr && data.ulCount <= ROUTER_MAX_PACKET);
    PeerAddress r{}, s{};
    RTS_UI32 len = 0;
    Check(RouterGetBlkAddresses(data, &r, &s, &len) == ERR_OK);
    return g_answer;
}

inline RTS_RESULT ReadAll(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress sender, PeerAddress receiver,
                          DataUnit data, RTS_I32)
{
    volatile RTS_UI32 sum = 0;
    Check(sender.nCount <= MAX_NODEADDR_LEN && receiver.nCount <= MAX_NODEADDR_LEN);
    for (RTS_UI32 i = 0; i < sender.nCount; ++i)
        sum = sum + reinterpret_cast<const RTS_UI8*>(sender.pAddress)[2 * i];
    for (RTS_UI32 i = 0; i < receiver.nCount; ++i)
        sum = sum + reinterpret_cast<const RTS_UI8*>(receiver.pAddress)[2 * i];
    for (RTS_UI32 i = 0; i < data.ulCount; ++i)
        sum = sum + data.pData[i];
    return ERR_OK;
}

struct Net {
    const char* name;
    RTS_UI16 type;
    RTS_UI32 bits;
    RTS_UI8 own[6];
    RTS_UI32 ownLen;
    RTS_HANDLE handle;
};

inline Net g_nets[] = {
    {"udp", BLKDRV_TYPE_UDP, 10, {0x01, 0x05}, 2, RTS_INVALID_HANDLE},
    {"tcp", BLKDRV_TYPE_TCP, 48, {0x00, 0x00, 0x7F, 0x00, 0x00, 0x01}, 6, RTS_INVALID_HANDLE},
    {"com", BLKDRV_TYPE_SERIAL, 8, {0x05}, 1, RTS_INVALID_HANDLE},
    {"sub0", BLKDRV_TYPE_SERIAL, 8, {0x01}, 1, RTS_INVALID_HANDLE},
    {"sub1", BLKDRV_TYPE_SHM, 8, {0x01}, 1, RTS_INVALID_HANDLE},
};
constexpr size_t NET_COUNT = sizeof(g_nets) / sizeof(g_nets[0]);

inline void Register(Net& n)
{
    NetworkInterfaceDesc d{};
    d.pfBlkDrvSend = &CheckedSend;
    d.ulMaxBlockSize = ROUTER_MAX_PACKET;
    d.ulAddressSize = n.bits;
    d.addrOwn.nLength = n.ownLen;
    std::memcpy(d.addrOwn.address, n.own, n.ownLen);
    std::snprintf(d.szName, sizeof(d.szName), "%s", n.name);
    d.usType = n.type;
    Check(RouterRegisterNetworkInterface2(&d, &n.handle) == ERR_OK);
}

// Unregisters and registers again: the instance forgets what a packet taught it.
inline void Reset(Net& n)
{
    RouterUnregisterNetworkInterface(n.handle);
    Register(n);
}

// The pools and the router on the fake clock, with a settings file of the
// given text (removed again once read).
inline void RouterUp(const char* iniText)
{
    char dir[] = "/tmp/fuzzrouterXXXXXX";
    Check(mkdtemp(dir) != nullptr);
    std::string ini = std::string(dir) + "/Rondel.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    Check(f != nullptr);
    std::fputs(iniText, f);
    std::fclose(f);
    SettgSetDatabaseName(ini.c_str());
    SysTimeSetMsSource(&Now);
    CmpEntryInfo mp{}, rt{};
    CmpMemPool__Entry(&mp);
    CmpRouter__Entry(&rt);
    mp.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    Check(rt.pfHookFunction(CH_INIT, 0, 0) == ERR_OK);
    rt.pfHookFunction(CH_INIT2, 0, 0);
    std::remove(ini.c_str());
    rmdir(dir);
}

inline void BringUp()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    RouterUp("[CmpRouter]\n0.NumSubnets=2\n0.Subnet.0.Interface=sub0\n0.Subnet.1.Interface=sub1\n"
             "EnableParallelRouting=1\n");
    RouterTestSetServices(&ReadAll, &ReadAll);
    for (Net& n : g_nets)
        Register(n);
}

} // namespace rts::fuzz
