// Fuzzes packet reception: the header checks against the bytes received, the
// routing of what passes them (local delivery, subnets, relative addressing,
// the rewrite between parallel instances, broadcasts and loop detection) and
// the queue walk. Every packet the router hands to a driver must parse.
//
// Input: byte 0 picks the receiving interface and the drivers' answer, byte 1
// how many milliseconds pass before a communication cycle, then the packet.
#include "RouterFuzzKit.h"

using namespace rts::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BringUp();
    if (size < 2)
        return 0;
    Net& net = g_nets[(data[0] & 0x0F) % NET_COUNT];
    static const RTS_RESULT answers[] = {ERR_OK, ERR_OVERFLOW, ERR_FAILED, ERR_OK};
    g_answer = answers[(data[0] >> 4) & 3];
    const RTS_UI8* packet = data + 2;
    RTS_UI32 len = (RTS_UI32)(size - 2);

    PeerAddress r{}, s{};
    RTS_UI32 hdr = 0;
    if (RouterGetBlkAddresses(DataUnit{const_cast<RTS_UI8*>(packet), len}, &r, &s, &hdr) == ERR_OK) {
        // The addresses lie inside the bytes received.
        Check(reinterpret_cast<const RTS_UI8*>(s.pAddress) + 2 * s.nCount <= packet + len);
        Check(reinterpret_cast<const RTS_UI8*>(r.pAddress) >= packet + 6);
        // The header length never runs past the packet: padded to 4, or cut at its end.
        Check(hdr <= len && (hdr % 4 == 0 || hdr == len));
    }
    BlkDrvAddress from{};
    from.nLength = net.ownLen;
    std::memcpy(from.address, net.own, net.ownLen);
    from.address[net.ownLen - 1] ^= 0x0E;
    Check(RouterHandleData(net.handle, from, DataUnit{const_cast<RTS_UI8*>(packet), len}, 0) == ERR_OK);
    g_now += data[1] * 20u;
    RouterCommCycleStep(g_now);
    g_answer = ERR_OK;
    Reset(g_nets[2]);
    return 0;
}
