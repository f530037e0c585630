// Fuzzes layer-4 reception: data blocks (in order and out of order, with the
// peer's turn or while this side still sends), acknowledgements, keep-alives
// and meta packets (open responses, close notices) for an open channel, then
// one communication cycle.
//
// Input: byte 0 picks what is patched in (bit 0: the channel's id and check
// value into the block header; bit 1: a valid CRC-32 for a meta packet; bit 2:
// the channel stays in its send turn), byte 1 the milliseconds before the
// cycle (x 40), then the packet.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

RTS_UI32 g_now = 100000;
RTS_UI32 Now() { return g_now; }
RTS_UI8 g_last[ROUTER_MAX_PACKET];
RTS_UI32 g_lastLen = 0;
RTS_UI16 g_peer[MAX_NODEADDR_LEN];
RTS_UI32 g_peerCount = 0;
RTS_UI16 g_id = 0;
RTS_UI16 g_handle = 0;
RTS_UI8 g_request[16] = {1, 2, 3};
constexpr RTS_UI32 kCheck = 0xA5A55A5A;

// Every packet the channel layer sends must be a whole router packet.
RTS_RESULT Send(RTS_UINTPTR, BlkDrvAddress, DataUnit data)
{
    Check(data.pData != nullptr && data.ulCount <= ROUTER_MAX_PACKET);
    PeerAddress r{}, s{};
    RTS_UI32 hdr = 0;
    Check(RouterGetBlkAddresses(data, &r, &s, &hdr) == ERR_OK);
    g_lastLen = data.ulCount - hdr;
    std::memcpy(g_last, data.pData + hdr, g_lastLen);
    return ERR_OK;
}

PeerAddress Peer() { return PeerAddress{0u, 0, g_peerCount, g_peer}; }

void Deliver(RTS_UI8* p, RTS_UI32 n)
{
    PeerAddress peer = Peer();
    ChannelMgrHandleData(nullptr, nullptr, ROUTER_SERVICE_CHANNEL, 0, peer, peer, DataUnit{p, n}, 0);
}

void Seal(RTS_UI8* p, RTS_UI32 n)
{
    std::memset(p + 4, 0, 4);
    RTS_UI32 crc = ChannelMgrCrc32(p, n);
    std::memcpy(p + 4, &crc, 4);
}

void BringUp()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    char dir[] = "/tmp/fuzzchannelXXXXXX";
    Check(mkdtemp(dir) != nullptr);
    std::string ini = std::string(dir) + "/Rondel.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    Check(f != nullptr);
    std::fclose(f);
    SettgSetDatabaseName(ini.c_str());
    SysTimeSetMsSource(&Now);
    CmpEntryInfo mp{}, rt{}, mg{}, cl{};
    CmpMemPool__Entry(&mp);
    CmpRouter__Entry(&rt);
    CmpChannelMgr__Entry(&mg);
    CmpChannelClient__Entry(&cl);
    mp.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    Check(rt.pfHookFunction(CH_INIT, 0, 0) == ERR_OK);
    RouterTestSetServices(&ChannelMgrHandleData, nullptr);
    rt.pfHookFunction(CH_INIT2, 0, 0);
    Check(mg.pfHookFunction(CH_INIT2, 0, 0) == ERR_OK);
    Check(cl.pfHookFunction(CH_INIT2, 0, 0) == ERR_OK);
    NetworkInterfaceDesc d{};
    d.pfBlkDrvSend = &Send;
    d.ulMaxBlockSize = ROUTER_MAX_PACKET;
    d.ulAddressSize = 8;
    d.addrOwn.nLength = 1;
    d.addrOwn.address[0] = 0x05;
    std::snprintf(d.szName, sizeof(d.szName), "com");
    d.usType = BLKDRV_TYPE_SERIAL;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    Check(RouterRegisterNetworkInterface2(&d, &h) == ERR_OK);
    BlkDrvAddress blk{};
    blk.nLength = 1;
    blk.address[0] = 0x07;
    NodeAddress node{};
    Check(RouterCalculateNodeAddr(BLKDRV_TYPE_SERIAL, 8, &blk, &node) == ERR_OK);
    g_peerCount = node.nCount;
    std::memcpy(g_peer, node.address, 2 * node.nCount);
    std::remove(ini.c_str());
    rmdir(dir);
}

// A new open channel of 4000 bytes; with bSending its request is still unacknowledged.
void OpenChannel(bool bSending)
{
    RTS_UI32 req = 0;
    Check(NetClientOpenChannel(Peer(), 4000, &req) == ERR_REQUEST_PENDING);
    Check(g_lastLen == 20);
    RTS_UI8 resp[28] = {0x83, 0, 0x02, 0x01};
    std::memcpy(resp + 8, g_last + 8, 4);
    ++g_id;
    std::memcpy(resp + 14, &g_id, 2);
    RTS_UI32 size = 4000;
    std::memcpy(resp + 16, &size, 4);
    resp[21] = g_last[16];
    std::memcpy(resp + 24, &kCheck, 4);
    Seal(resp, sizeof(resp));
    Deliver(resp, sizeof(resp));
    Check(NetClientOpenChannelResult(req, &g_handle, nullptr, nullptr) == ERR_OK);
    Check(NetClientSend(g_handle, DataUnit{g_request, sizeof(g_request)}) == ERR_OK);
    if (!bSending) {
        RTS_UI8 ack[12] = {L4_PT_ACK, 0};
        std::memcpy(ack + 2, &g_id, 2);
        std::memcpy(ack + 4, &kCheck, 4);
        ack[8] = 1;
        Deliver(ack, sizeof(ack));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BringUp();
    if (size < 2 || size - 2 > ROUTER_MAX_PACKET)
        return 0;
    OpenChannel((data[0] & 4) != 0);
    RTS_UI8 p[ROUTER_MAX_PACKET];
    RTS_UI32 n = (RTS_UI32)(size - 2);
    std::memcpy(p, data + 2, n);
    if ((data[0] & 1) && n >= 8 && p[0] < 0x80) {
        std::memcpy(p + 2, &g_id, 2);
        std::memcpy(p + 4, &kCheck, 4);
        p[1] &= RTS_UI8(~L4_PTF_CLIENT);
    }
    if ((data[0] & 2) && n >= 8 && p[0] >= 0x80)
        Seal(p, n);
    Deliver(p, n);
    g_now += data[1] * 40u;
    ChannelMgrCommCycleStep(g_now);
    // Closed after every input, so no channel outlives the run.
    Check(NetClientCloseChannel(g_handle) == ERR_OK);
    void* buf = nullptr;
    Check(NetClientGetChannel(Peer(), g_id, &buf) != ERR_OK);
    return 0;
}
