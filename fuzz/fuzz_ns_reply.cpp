// Fuzzes the name-service client's reply handling: validation of every reply
// version, the conversion into the record of each callback version, the
// parent-address substitution and the sender check of addressed requests.
// Every record a callback gets must lie within NS_MAX_NODEINFO bytes and
// agree with its own length fields.
//
// Input: byte 0 picks the callback version (bits 0-1), the request kind (bit
// 2) and whether the reply comes from the node asked (bit 3); the rest is the
// reply, whose request id is set to the pending request's.
#include <cstring>
#include <vector>

#include "RouterFuzzKit.h"
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"

using namespace rts::fuzz;

namespace {

RTS_UI8 g_lastRequest[ROUTER_MAX_PACKET];
RTS_UI32 g_lastLen = 0;
RTS_HANDLE g_tcp = RTS_INVALID_HANDLE;

RTS_RESULT Capture(RTS_UINTPTR, BlkDrvAddress, DataUnit data)
{
    Check(data.ulCount <= ROUTER_MAX_PACKET);
    std::memcpy(g_lastRequest, data.pData, data.ulCount);
    g_lastLen = data.ulCount;
    return ERR_OK;
}

void ReadRecord(const RTS_UI8* p, size_t size)
{
    Check(size <= NS_MAX_NODEINFO);
    volatile RTS_UI32 sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = sum + p[i];
}

size_t Texts(RTS_UI32 parent, std::initializer_list<RTS_UI32> names)
{
    size_t n = 2 * parent;
    for (RTS_UI32 c : names)
        n += 2 * (c + 1);
    return n;
}

void Cb1(RTS_RESULT r, const NodeAddress*, const NodeInfo1* i, RTS_UI16, RTS_UINTPTR, RTS_UI32)
{
    if (r == ERR_OK)
        ReadRecord(reinterpret_cast<const RTS_UI8*>(i),
                   sizeof(*i) + Texts(i->wParentAddrSize, {i->wNodeNameLength, i->wDeviceNameLength}));
}
void Cb2(RTS_RESULT r, const NodeAddress*, const NodeInfo2* i, RTS_UI16, RTS_UINTPTR, RTS_UI32)
{
    if (r == ERR_OK)
        ReadRecord(reinterpret_cast<const RTS_UI8*>(i),
                   sizeof(*i) + Texts(i->wParentAddrSize,
                                      {i->wNodeNameLength, i->wDeviceNameLength, i->wVendorNameLength}));
}
void Cb3(RTS_RESULT r, const NodeAddress*, const NodeInfo* i, RTS_UI16, RTS_UI8, RTS_UINTPTR, RTS_UI32)
{
    if (r != ERR_OK)
        return;
    Check(i->head.byOwnPartLength == 0);
    ReadRecord(reinterpret_cast<const RTS_UI8*>(i),
               sizeof(*i) +
                   Texts(i->head.wParentAddrSize,
                         {i->head.wNodeNameLength, i->head.wDeviceNameLength, i->head.wVendorNameLength}) +
                   i->bySerialNumberLength + 1 + i->byExtraLength);
}

void Up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    // The router alone, with one TCP-like interface that keeps each request.
    RouterUp("");
    NetworkInterfaceDesc d{};
    d.pfBlkDrvSend = &Capture;
    d.ulMaxBlockSize = ROUTER_MAX_PACKET;
    d.ulAddressSize = 48;
    d.addrOwn.nLength = 6;
    d.addrOwn.address[2] = 127;
    d.addrOwn.address[5] = 2;
    std::strcpy(d.szName, "nstcp");
    d.usType = BLKDRV_TYPE_TCP;
    Check(RouterRegisterNetworkInterface2(&d, &g_tcp) == ERR_OK);
    CmpEntryInfo ns{};
    CmpNameServiceClient__Entry(&ns);
    Check(ns.pfHookFunction(CH_INIT2, 0, 0) == ERR_OK);
    RouterTestSetServices(&ReadAll, &NSClientHandleData);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Up();
    if (size < 1)
        return 0;
    int cb = (data[0] & 3) == 0 ? 3 : data[0] & 3;
    bool addressed = (data[0] & 4) != 0;
    NodeAddress asked{};
    asked.nCount = 3;
    RTS_UI8* w = reinterpret_cast<RTS_UI8*>(asked.address);
    const RTS_UI8 peer[6] = {0x2D, 0xDC, 10, 0, 0, 5};
    std::memcpy(w, peer, 6);
    g_lastLen = 0;
    RTS_RESULT res;
    if (addressed)
        res = cb == 1 ? NSResolveAddress(&asked, 1, &Cb1)
              : cb == 2 ? NSResolveAddress2(&asked, 1, &Cb2)
                        : NSResolveAddress3(&asked, 0, 1, &Cb3);
    else
        res = cb == 1 ? NSResolveAll(1, &Cb1) : cb == 2 ? NSResolveAll2(1, &Cb2) : NSResolveAll3(0, 1, &Cb3);
    (void)res;

    std::vector<RTS_UI8> reply(data + 1, data + size);
    PeerAddress r{}, s{};
    RTS_UI32 hl = 0;
    if (g_lastLen != 0 && reply.size() >= 8 &&
        RouterGetBlkAddresses(DataUnit{g_lastRequest, g_lastLen}, &r, &s, &hl) == ERR_OK && hl + 8 <= g_lastLen)
        std::memcpy(reply.data() + 4, g_lastRequest + hl + 4, 4);
    NodeAddress from = asked;
    if ((data[0] & 8) != 0)
        reinterpret_cast<RTS_UI8*>(from.address)[5] ^= 1;
    PeerAddress sender{0, 0, from.nCount, from.address};
    PeerAddress receiver{0, 0, 0, nullptr};
    NSClientHandleData(nullptr, g_tcp, ROUTER_SERVICE_NAME_REPLY, 0, sender, receiver,
                       DataUnit{reply.empty() ? nullptr : reply.data(), (RTS_UI32)reply.size()}, 0);
    // Whatever is left ends by time-out, so the table never fills.
    g_now += 100000;
    while (NSClientPendingCount() != 0)
        NSClientCommCycleStep(g_now);
    return 0;
}
