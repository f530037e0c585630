// Fuzzes the UDP block driver's intake of a datagram, between the socket and
// the router: the checks of the sender's port and address, the choice of the
// interface by the sender's network (SortOption bit 0), the sender's address
// built for the router, and the router's handling of the datagram as a
// packet. The first bytes choose the receiving interface, the sort option,
// the sender's address and port; the rest is the datagram. Whether it goes up
// must agree with the rules as written out here, and whatever the router is
// handed is read whole.
#include <cstdint>
#include <cstring>

#include "RouterFuzzKit.h"
#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpInternal.h"

using namespace rts::fuzz;

namespace {

// The driver's interfaces, each on a router interface of its own (no sockets).
struct Itf {
    Net net;
    RTS_UI32 ip;
    RTS_UI32 hostMask;
    RTS_UI32 portIndex;
};

Itf g_itfs[] = {
    {{"ether 1", BLKDRV_TYPE_UDP, 10, {0x02, 0x05}, 2, RTS_INVALID_HANDLE}, 0xC0A80105u, 0x000000FFu, 2},
    {{"ether 2", BLKDRV_TYPE_UDP, 18, {0x01, 0x07, 0x09}, 3, RTS_INVALID_HANDLE}, 0x0A000709u, 0x0000FFFFu, 1},
    {{"ether local", BLKDRV_TYPE_UDP, 10, {0x02, 0x01}, 2, RTS_INVALID_HANDLE}, 0x7F000001u, 0x000000FFu, 2},
};
constexpr int kItfs = sizeof(g_itfs) / sizeof(g_itfs[0]);

bool SameNet(const Itf& i, RTS_UI32 from) { return (from & ~i.hostMask) == (i.ip & ~i.hostMask); }

// Whether a datagram on interface k from (from, port) goes up, from the rules.
bool GoesUp(int k, RTS_UI32 from, RTS_UI16 port, bool bSortByNet)
{
    if (port < 1740 || port > 1743)
        return false;
    const Itf& i = g_itfs[k];
    if (from == i.ip && port == 1740 + i.portIndex)
        return false; // the interface's own broadcast
    if (!bSortByNet || SameNet(i, from))
        return true;
    for (const Itf& o : g_itfs)
        if (SameNet(o, from))
            return true;
    return false;
}

void Up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    BringUp();
    for (Itf& i : g_itfs)
        Register(i.net);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Up();
    if (size < 7 || size - 7 > BLKDRVUDP_RECV_BUFFER)
        return 0;
    const int k = data[0] % kItfs;
    const bool bSortByNet = (data[1] & 1) != 0;
    const RTS_UI32 from = (RTS_UI32)data[2] << 24 | (RTS_UI32)data[3] << 16 | (RTS_UI32)data[4] << 8 | data[5];
    // Ports around the four of the driver.
    const RTS_UI16 port = (RTS_UI16)(1738 + data[6] % 8);
    for (int j = 0; j < kItfs; ++j)
        Check(BlkDrvUdpSetTestSlot(j, g_itfs[j].ip, g_itfs[j].hostMask, g_itfs[j].portIndex, g_itfs[j].net.handle,
                                   bSortByNet ? 3 : 2) == ERR_OK);
    // Received into the driver's own buffer, as from the socket.
    RTS_UI8 buf[BLKDRVUDP_RECV_BUFFER];
    const RTS_UI32 len = (RTS_UI32)(size - 7);
    std::memcpy(buf, data + 7, len);
    const bool up = BlkDrvUdpHandleDatagram(k, from, port, buf, len);
    Check(up == GoesUp(k, from, port, bSortByNet));
    // The slot count and a slot outside the table are refused.
    Check(!BlkDrvUdpHandleDatagram(BLKDRVUDP_MAX_INTERFACES, from, port, buf, len));
    Check(!BlkDrvUdpHandleDatagram(-1, from, port, buf, len));
    return 0;
}
