// Fuzzes the address service's parser: the input is the data of an address
// notification or request, arriving on a main network with address updates
// or on a subnet. Whatever it holds, the own address stays a valid node
// address and every packet the router sends in answer parses.
//
// Input: byte 0 bit 0 picks the subnet, bit 1 a request instead of a
// notification; then the data.
#include "RouterFuzzKit.h"

using namespace rts::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BringUp();
    if (size < 1)
        return 0;
    bool onSubnet = data[0] & 1;
    bool request = data[0] & 2;
    Net& net = onSubnet ? g_nets[3] : g_nets[2];
    size_t n = size - 1 > 400 ? 400 : size - 1;
    RTS_UI8 pkt[ROUTER_MAX_PACKET] = {0xC5};
    RTS_UI32 len;
    if (request) {
        // A broadcast of one hop from node 9.
        const RTS_UI8 h[] = {0xC5, 0x0B, 0x40, 0x01, 0x00, 0x10, 0x00, 0x09};
        std::memcpy(pkt, h, sizeof(h));
        len = sizeof(h);
    } else {
        // Relative, its one receiver word used up, as it arrives in a subnet.
        const RTS_UI8 h[] = {0xC5, 0x0B, 0x50, 0x02, 0x00, 0x01, 0x3F, 0xFF};
        std::memcpy(pkt, h, sizeof(h));
        len = sizeof(h);
    }
    std::memcpy(pkt + len, data + 1, n);
    len += (RTS_UI32)n;
    BlkDrvAddress from{};
    from.nLength = 1;
    from.address[0] = 0x09;
    Check(RouterHandleData(net.handle, from, DataUnit{pkt, len}, 0) == ERR_OK);

    NodeAddress own{};
    Check(RouterGetHostAddress(nullptr, &own) == ERR_OK);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    Check(RouterGetInstanceByName("Router2", &h) == ERR_OK);
    Check(RouterGetHostAddress(h, &own) == ERR_OK && own.nCount >= 1 && own.nCount <= MAX_NODEADDR_LEN);
    NodeAddress parent{};
    Check(RouterGetParentAddress(h, &parent) == ERR_OK && parent.nCount <= MAX_NODEADDR_LEN);
    // Sending from the address it learnt must still work or be refused cleanly.
    RTS_UI8 to[2] = {0x00, 0x07};
    PeerAddress peer{0, 0, 1, reinterpret_cast<const RTS_UI16*>(to)};
    RTS_RESULT r = RouterSend2(h, &peer, 0x40, 0, 1, DataUnit{nullptr, 0}, 0);
    Check(r == ERR_OK || r == ERR_NO_ROUTE || r == ERR_MSGSIZE);
    Reset(g_nets[2]);
    return 0;
}
