// Fuzzes the TCP driver's stream reassembly and address correction: the
// input is written as the peer's side of a real loopback connection, in
// pieces whose size the first two bytes choose (with a driver cycle after
// each, so frames are cut at every place of the receive area), then the peer
// closes. Whatever reaches the router as a packet for this node must come
// from the connection's peer (directly, or passed on by a parallel router
// instance, which puts its own address and the nibble in front), its data
// must stand in the input behind the data of the packet before it, and the
// driver must end the connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "RouterFuzzKit.h"
#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"

using namespace rts::fuzz;

namespace {

int g_listen = -1;
RTS_UI8 g_peer[6];
// The bytes written so far and where the last delivered data was found in them.
const uint8_t* g_input = nullptr;
size_t g_written = 0;
size_t g_found = 0;

// The sender a packet from the peer has when it reaches a service of router
// instance h. On instance 0 (the driver's) its first three words are the
// peer's (the driver writes them over what the peer sent). Passed on to a
// parallel instance, that instance's address comes first, then a word for
// the nibble when instance 0 needs one, then the old sender with the nibble
// in its first byte.
bool FromThePeer(RTS_HANDLE h, const PeerAddress& sender)
{
    const auto* w = reinterpret_cast<const RTS_UI8*>(sender.pAddress);
    RTS_HANDLE h0 = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, &h0) != ERR_OK)
        return false;
    if (h == h0)
        return sender.nCount >= 3 && std::memcmp(w, g_peer, 6) == 0;
    rts::router::Router& r0 = rts::router::RouterState().pRouters[0];
    NodeAddress own{};
    if (RouterGetHostAddress(h, &own) != ERR_OK)
        return false;
    const RTS_UI8 nibble = (RTS_UI8)((rts::router::RouterState().ulParallelOffset + r0.ulIndex) << 4);
    const bool word = rts::router::NeedsNibbleWord(r0);
    if (sender.nCount < own.nCount + (word ? 1 : 0) + 3 || std::memcmp(w, own.address, 2 * own.nCount) != 0)
        return false;
    const RTS_UI8* tail = w + 2 * own.nCount;
    if (word) {
        if (tail[0] != nibble || tail[1] != 0)
            return false;
        tail += 2;
        return std::memcmp(tail, g_peer, 6) == 0;
    }
    return tail[0] == (g_peer[0] | nibble) && std::memcmp(tail + 1, g_peer + 1, 5) == 0;
}

RTS_RESULT FromPeerOnly(RTS_HANDLE h, RTS_HANDLE i, RTS_UI8 svc, RTS_UI8 msg, PeerAddress sender,
                        PeerAddress receiver, DataUnit data, RTS_I32 ext)
{
    // A packet from this connection names the connection's peer as its sender.
    Check(FromThePeer(h, sender));
    // Its data is a stretch of what the peer wrote, in the order written.
    if (data.ulCount != 0) {
        const void* at = memmem(g_input + g_found, g_written - g_found, data.pData, data.ulCount);
        Check(at != nullptr);
        g_found = (size_t)(static_cast<const uint8_t*>(at) - g_input) + 1;
    }
    return ReadAll(h, i, svc, msg, sender, receiver, data, ext);
}

void Up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    RouterUp("[CmpBlkDrvTcp]\nLocalAccessOnly=1\n");
    CmpEntryInfo tcp{};
    CmpBlkDrvTcp__Entry(&tcp);
    RouterTestSetServices(&FromPeerOnly, &FromPeerOnly);
    tcp.pfHookFunction(CH_INIT, 0, 0);
    Check(tcp.pfHookFunction(CH_INIT3, 0, 0) == ERR_OK);

    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
    Check(listen(g_listen, 4) == 0);
    socklen_t len = sizeof(a);
    getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
    RTS_UI16 port = ntohs(a.sin_port);
    const RTS_UI8 peer[6] = {(RTS_UI8)(port >> 8), (RTS_UI8)port, 127, 0, 0, 1};
    std::memcpy(g_peer, peer, 6);
}

// A packet for the peer, so the driver opens the connection.
RTS_UI8 g_hello[] = {0xC5, 0x7B, 0x40, 0x04, 0x00, 0x33, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0xAA};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Up();
    if (size > 8192)
        return 0;
    BlkDrvAddress to{};
    to.nLength = 6;
    std::memcpy(to.address, g_peer, 6);
    Check(rts::blkdrvtcp::BlkDrvSend(BLKDRVTCP_INSTANCE, to, DataUnit{g_hello, sizeof(g_hello)}) == ERR_OK);
    pollfd p{g_listen, POLLIN, 0};
    Check(poll(&p, 1, 5000) == 1);
    int conn = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    Check(conn >= 0);
    // The driver's frame first, so the connection stands on both sides.
    size_t got = 0;
    for (int i = 0; i < 100 && got < 8 + sizeof(g_hello); ++i) {
        rts::blkdrvtcp::CycleStep(10);
        RTS_UI8 buf[64];
        ssize_t n = recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got += (size_t)n;
    }
    Check(got == 8 + sizeof(g_hello));
    size_t piece = size;
    if (size >= 2) {
        piece = 1 + ((size_t)data[0] | (size_t)data[1] << 8) % (2 * BLKDRVTCP_RECV_AREA);
        data += 2;
        size -= 2;
    }
    g_input = data;
    g_found = 0;
    for (g_written = 0; g_written < size;) {
        size_t n = std::min(piece, size - g_written);
        // The driver may have closed the connection on a bad frame: the rest is refused.
        if (send(conn, data + g_written, n, MSG_NOSIGNAL) != (ssize_t)n)
            break;
        g_written += n;
        rts::blkdrvtcp::CycleStep(0);
    }
    shutdown(conn, SHUT_WR);
    for (int i = 0; i < 200 && rts::blkdrvtcp::ConnectionCount() != 0; ++i)
        rts::blkdrvtcp::CycleStep(20);
    Check(rts::blkdrvtcp::ConnectionCount() == 0);
    close(conn);
    return 0;
}
