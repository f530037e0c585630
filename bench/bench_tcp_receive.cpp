// The TCP block driver's receive path on its own: a peer writes frames onto
// the driver's connection, the driver's cycle (run here in place of its task)
// waits for them, takes them out of its receive area and hands them to the
// router, which delivers them to a counting service. Arg: frames per burst.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
#include "comm/CmpRouter/CmpRouterItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

using Bytes = std::vector<RTS_UI8>;

// Running total that is not reset between repetitions, so the timed loop measures against a target
// relative to its current value.
size_t g_delivered = 0;

RTS_RESULT CountDelivery(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit, RTS_I32)
{
    ++g_delivered;
    return ERR_OK;
}

// A router packet to this node as a controller sends it: 3-word receiver and sender.
Bytes Packet(const Bytes& data)
{
    // The address length byte holds both lengths in 16-bit words, 3 and 3, so six bytes of
    // receiver (1 to 6) and six of sender (the 9s) follow. With the 16 data bytes used below, a
    // packet is 6 + 12 + 16 = 34 bytes.
    Bytes p{0xC5, 0x7B, 0x40, ROUTER_SERVICE_NAME_REPLY, 0, (RTS_UI8)((3 << 4) | 3), 1, 2, 3, 4, 5, 6, 9, 9, 9, 9, 9, 9};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes Frame(const Bytes& block)
{
    // The length field counts the header as well as the block. Tag and length both go out least
    // significant byte first.
    RTS_UI32 len = (RTS_UI32)block.size() + BLKDRVTCP_HEADER;
    Bytes f;
    for (int i = 0; i < 4; ++i)
        f.push_back((RTS_UI8)(BLKDRVTCP_TAG >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        f.push_back((RTS_UI8)(len >> (8 * i)));
    f.insert(f.end(), block.begin(), block.end());
    return f;
}

PF_CmpHookFunction HookOf(PF_CmpEntry entry)
{
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction;
}

// Peer and driver share this thread: the driver moves only when CycleStep is called, so the peer
// side must not block waiting for something the driver has yet to do.
void BM_TcpDriverReceive(benchmark::State& state)
{
    const int burst = (int)state.range(0);
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_tcp_receive_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string ini = (dir / "Rondel.ini").string();
    std::ofstream(ini) << "";
    SettgSetDatabaseName(ini.c_str());
    PF_CmpHookFunction pools = HookOf(CmpMemPool__Entry), router = HookOf(CmpRouter__Entry),
                       tcp = HookOf(CmpBlkDrvTcp__Entry);
    pools(CH_INIT_SYSTEM, 0, 0);
    router(CH_INIT, 0, 0);
    // Both service slots get the counter, set between the router's two init hooks.
    RouterTestSetServices(&CountDelivery, &CountDelivery);
    router(CH_INIT2, 0, 0);
    tcp(CH_INIT, 0, 0);
    tcp(CH_INIT3, 0, 0);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so bind picks a free one and getsockname below reads it back for the
    // driver's address.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int conn = -1;
    if (bind(ls, (sockaddr*)&a, sizeof a) == 0 && listen(ls, 1) == 0 && getsockname(ls, (sockaddr*)&a, &len) == 0) {
        RTS_UI16 port = ntohs(a.sin_port);
        Bytes first = Packet(Bytes(16, 0x11));
        BlkDrvAddress to{};
        to.nLength = 6;
        // Port first, high byte leading, then the IPv4 address: port 5000 would give 0x13, 0x88,
        // 127, 0, 0, 1.
        Bytes addr{(RTS_UI8)(port >> 8), (RTS_UI8)port, 127, 0, 0, 1};
        std::copy(addr.begin(), addr.end(), to.address);
        rts::blkdrvtcp::BlkDrvSend(BLKDRVTCP_INSTANCE, to, DataUnit{first.data(), (RTS_UI32)first.size()});
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1)
            conn = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        // The driver's first frame out: the connection stands.
        Bytes in(first.size() + BLKDRVTCP_HEADER);
        size_t got = 0;
        // Each pass gives the driver one cycle and then polls without blocking, since a blocking
        // recv would keep the next cycle from running. After 100 passes without the full frame the
        // setup counts as failed.
        for (int i = 0; conn >= 0 && got < in.size() && i < 100; ++i) {
            rts::blkdrvtcp::CycleStep(10);
            ssize_t r = recv(conn, in.data() + got, in.size() - got, MSG_DONTWAIT);
            if (r > 0)
                got += (size_t)r;
        }
        if (got < in.size()) {
            close(conn);
            conn = -1;
        }
    }
    if (conn < 0) {
        state.SkipWithError("no connection to the driver");
    } else {
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small burst until earlier data is
        // acknowledged, and that delay would be timed.
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bytes frames;
        for (int i = 0; i < burst; ++i) {
            Bytes f = Frame(Packet(Bytes(16, (RTS_UI8)i)));
            frames.insert(frames.end(), f.begin(), f.end());
        }
        for (auto _ : state) {
            // With 100 frames delivered so far and a burst of 50, the iteration ends at 150.
            const size_t target = g_delivered + (size_t)burst;
            if (send(conn, frames.data(), frames.size(), MSG_NOSIGNAL) != (ssize_t)frames.size()) {
                state.SkipWithError("short write");
                break;
            }
            // TCP keeps no frame boundaries, so a burst may take several cycles to arrive.
            while (g_delivered < target)
                rts::blkdrvtcp::CycleStep(100);
        }
        // Items are frames, not bursts, which makes the rates of both arguments comparable.
        state.SetItemsProcessed((int64_t)state.iterations() * burst);
        close(conn);
    }
    close(ls);
    // Teardown runs against the init order, with the memory pools last.
    tcp(CH_EXIT3, 0, 0);
    router(CH_EXIT, 0, 0);
    pools(CH_EXIT, 0, 0);
    pools(CH_EXIT_SYSTEM, 0, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// Wall time is used because the cycle also waits for data, which CPU time would leave out.
BENCHMARK(BM_TcpDriverReceive)->Arg(1)->Arg(50)->UseRealTime()->Repetitions(5);

} // namespace
