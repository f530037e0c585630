/*
 * Exercises the socket interface over loopback connections, comparing what it reports with what
 * native calls see on the same descriptors. Error mapping and option numbers are table driven: one
 * parameterized body runs the rows, and a row's name becomes its test name. The UDP tests share a
 * fixture with a bound receiver and a sender; the others build their own sockets. Ports travel in
 * network order, except into the UDP send helper and out of its peer record, which use host order.
 * The SIGPIPE action and the descriptor limit belong to the whole process and stay changed once a
 * test has set them.
 */
#include "os/SysSocket/SysSocketItf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/tcp.h>
#include <string>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "os/SysSocket/SysSocketInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "support/LoopbackPeer.h"
#include "support/LogCapture.h"

using namespace socktest;

// Declared by hand with an untyped argument, so the compiler cannot check the call: the caller
// must pass a record whose fields have the order and types the function reads.
extern "C" void syssockrecvfromudp(void* pArgs);

namespace {

RTS_SOCKET_HANDLE NewTcp()
{
    // Starts at a value other than success, so the check below also shows that the call wrote a
    // result. The check is not fatal: after a failure the caller still gets the handle.
    RTS_RESULT r = 1;
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    EXPECT_EQ(r, ERR_OK);
    return h;
}

// Binding to port 0 lets the system pick a free port, and reading the name back tells which. The
// port is handed out in network order, and the caller must close the handle.
RTS_SOCKET_HANDLE NewUdpBound(RTS_UI16* pPortNet)
{
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    SysSockAddress a = Loopback(0);
    EXPECT_EQ(SysSockBind(h, &a, (RTS_I32)sizeof(a)), ERR_OK);
    RTS_I32 size = (RTS_I32)sizeof(a);
    EXPECT_EQ(SysSockGetSockName(h, &a, &size), ERR_OK);
    *pPortNet = a.sin_port;
    return h;
}

void SetNonBlocking(RTS_SOCKET_HANDLE h)
{
    RTS_UI32 on = 1;
    // A fatal assertion needs a function returning void, and it leaves just this helper; the
    // calling test goes on after a failure.
    ASSERT_EQ(SysSockIoctl(h, SOCKET_FIONBIO, &on), ERR_OK);
}

// ---- error cases against the loopback peer ---------------------------------------
// A send on a connected client after its own shutdown(how); the result.
RTS_RESULT SendAfterShutdown(LoopbackPeer& peer, RTS_I32 how)
{
    signal(SIGPIPE, SIG_DFL); // a send that raised it would end this process
    RTS_SOCKET_HANDLE h = peer.ConnectClient();
    EXPECT_EQ(SysSockShutdown(h, how), ERR_OK);
    // Starts as success, so a send that returned 0 without setting a result would miss the code
    // expected in the table.
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysSockSend(h, "x", 1, 0, &r), 0u);
    SysSockClose(h);
    return r;
}

// A receive on a connected client after its own shutdown(how), and after the
// peer's end when it closes; the result.
RTS_RESULT RecvAfterShutdown(LoopbackPeer& peer, RTS_I32 how, bool peerCloses)
{
    RTS_SOCKET_HANDLE h = peer.ConnectClient();
    EXPECT_EQ(SysSockShutdown(h, how), ERR_OK);
    if (peerCloses) {
        peer.CloseAccepted();
        // End of stream makes a socket readable, so this waits until the peer's end has arrived
        // and the receive below has it to report.
        EXPECT_TRUE(WaitReadable(Fd(h), 5000));
    }
    char buf[4];
    RTS_RESULT r = ERR_OK;
    // Natively an end of stream is a zero return without an error. The interface adds a code that
    // depends on whose end is read: the socket's own receive shutdown gives ERR_SOCK_SHUT_DOWN,
    // the peer's close gives ERR_SOCK_CONNECTION_RESET.
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 0u);
    SysSockClose(h);
    return r;
}

// One row of the error table. The function gets a peer even if it has no use for one, and closes
// the handles it opens itself.
struct ErrorCase {
    // Used as the test name suffix, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    // Runs the case and returns the result it produced.
    std::function<RTS_RESULT(LoopbackPeer&)> run;
    RTS_RESULT expected;
};

// The test body builds a fresh peer for each row, so a case may close or reset its connection
// without disturbing the next one.
const ErrorCase kErrorCases[] = {
    {"ConnectToClosedPort",
     [](LoopbackPeer&) {
         // Bound but not listening: the port stays ours, and a connect is refused.
         RTS_UI16 port = 0;
         int quiet = BoundSocket(SOCK_STREAM, &port);
         RTS_SOCKET_HANDLE h = NewTcp();
         SysSockAddress a = Loopback(port);
         RTS_RESULT r = SysSockConnect(h, &a, (RTS_I32)sizeof(a));
         SysSockClose(h);
         // Closed after the connect: until then the bound socket keeps another program from taking
         // the port and listening on it.
         close(quiet);
         return r;
     },
     ERR_SOCK_CONNECTION_REFUSED},
    {"NonBlockingConnect",
     [](LoopbackPeer& peer) {
         RTS_SOCKET_HANDLE h = NewTcp();
         // Must come before the connect, which would otherwise wait for the handshake and return
         // success instead of would-block.
         SetNonBlocking(h);
         SysSockAddress a = peer.Address();
         RTS_RESULT r = SysSockConnect(h, &a, (RTS_I32)sizeof(a));
         // It completes: the socket becomes writable and the peer sees it.
         SysSockFdSet w{};
         SysSockFdInit(h, &w);
         SysSockTimeout tv{5, 0};
         RTS_I32 ready = 0;
         // Write readiness marks the end of the handshake. The system completes it in the listen
         // queue, so the socket is ready before the peer accepts.
         EXPECT_EQ(SysSockSelect(0, nullptr, &w, nullptr, &tv, &ready), ERR_OK);
         EXPECT_EQ(ready, 1);
         EXPECT_TRUE(peer.Accept());
         SysSockClose(h);
         return r;
     },
     ERR_SOCK_WOULD_BLOCK},
    {"RecvAfterPeerClosed",
     [](LoopbackPeer& peer) {
         RTS_SOCKET_HANDLE h = peer.ConnectClient();
         peer.CloseAccepted();
         char buf[16];
         RTS_RESULT r = ERR_OK;
         RTS_SIZE n = SysSockRecv(h, buf, sizeof(buf), 0, &r);
         EXPECT_EQ(n, 0u);
         SysSockClose(h);
         return r;
     },
     ERR_SOCK_CONNECTION_RESET},
    {"SendAfterReset",
     [](LoopbackPeer& peer) {
         // Default SIGPIPE action: a send that raised it would end this process.
         signal(SIGPIPE, SIG_DFL);
         RTS_SOCKET_HANDLE h = peer.ConnectClient();
         peer.Reset();
         // A reset makes the socket readable with an error pending. Sending before it arrived
         // could succeed, because the system would still take the connection as alive.
         EXPECT_TRUE(WaitReadable(Fd(h), 5000));
         RTS_RESULT r1 = ERR_OK, r2 = ERR_OK;
         const char data[] = "after reset";
         // This send collects the pending connection reset, which clears it, so the next one fails
         // for a different native reason. Both must map to the same code.
         EXPECT_EQ(SysSockSend(h, data, sizeof(data), 0, &r1), 0u);
         // The second send meets a dead pipe: EPIPE, where SIGPIPE would be raised.
         EXPECT_EQ(SysSockSend(h, data, sizeof(data), 0, &r2), 0u);
         EXPECT_EQ(r1, r2);
         SysSockClose(h);
         return r1;
     },
     ERR_SOCK_CONNECTION_RESET},
    {"BindOnUsedPort",
     [](LoopbackPeer& peer) {
         RTS_SOCKET_HANDLE h = NewTcp();
         SysSockAddress a = peer.Address();
         // The peer's listener holds this address, so the native bind reports it as in use.
         RTS_RESULT r = SysSockBind(h, &a, (RTS_I32)sizeof(a));
         SysSockClose(h);
         return r;
     },
     ERR_SOCK_ADDRESS_IN_USE},
    // A transfer on a side this socket shut down itself is "shut down", not a
    // lost peer; the peer's own end still reads as the peer gone.
    {"SendAfterOwnShutdown", [](LoopbackPeer& peer) { return SendAfterShutdown(peer, SOCKET_SD_SEND); },
     ERR_SOCK_SHUT_DOWN},
    {"SendAfterBothShutdown", [](LoopbackPeer& peer) { return SendAfterShutdown(peer, SOCKET_SD_BOTH); },
     ERR_SOCK_SHUT_DOWN},
    {"RecvAfterOwnShutdown", [](LoopbackPeer& peer) { return RecvAfterShutdown(peer, SOCKET_SD_RECEIVE, false); },
     ERR_SOCK_SHUT_DOWN},
    // Here the end that is read is the peer's.
    {"RecvAfterPeerEndedOwnSendShutdown",
     [](LoopbackPeer& peer) { return RecvAfterShutdown(peer, SOCKET_SD_SEND, true); }, ERR_SOCK_CONNECTION_RESET},
    {"DatagramSendToAfterOwnShutdown",
     [](LoopbackPeer&) {
         RTS_UI16 port = 0;
         // Stays open during the send, so a closed port cannot be the reason for the failure.
         RTS_SOCKET_HANDLE target = NewUdpBound(&port);
         RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
         SysSockAddress a = Loopback(port);
         // Linux reports a shutdown of an unconnected datagram socket as not connected, so the
         // socket gets a fixed peer first, although the send below names the address again.
         EXPECT_EQ(SysSockConnect(h, &a, (RTS_I32)sizeof(a)), ERR_OK);
         EXPECT_EQ(SysSockShutdown(h, SOCKET_SD_SEND), ERR_OK);
         RTS_RESULT r = ERR_OK;
         EXPECT_EQ(SysSockSendTo(h, "x", 1, 0, &a, (RTS_I32)sizeof(a), &r), 0u);
         SysSockClose(h);
         SysSockClose(target);
         return r;
     },
     ERR_SOCK_SHUT_DOWN},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of ErrorCase. Failure
// messages then show the row name instead of raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SocketErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SocketErrors, GivesTheMappedCode)
{
    LoopbackPeer peer;
    // Stops here if the listener could not be opened, since the cases would otherwise run against
    // an invalid descriptor and fail with misleading codes.
    ASSERT_GE(peer.listener, 0);
    EXPECT_EQ(GetParam().run(peer), GetParam().expected);
}

// The lambda replaces the default numeric suffixes with the row names, so a single case can be
// picked by a test filter.
INSTANTIATE_TEST_SUITE_P(AgainstLoopbackPeer, SocketErrors, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// ---- traffic, names, options --------------------------------------------------------
TEST(SocketTraffic, SendAndReceiveWithPeerAndNames)
{
    LoopbackPeer peer;
    RTS_SOCKET_HANDLE h = peer.ConnectClient();
    RTS_RESULT r = 1;
    EXPECT_EQ(SysSockSend(h, "hello", 5, 0, &r), 5u);
    EXPECT_EQ(r, ERR_OK);
    // Zero filled because the peer receives five bytes and no terminator; the string comparison
    // below relies on the zero after them.
    char buf[8] = {};
    ASSERT_TRUE(WaitReadable(peer.accepted, 5000));
    EXPECT_EQ(recv(peer.accepted, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");

    ASSERT_EQ(send(peer.accepted, "abcd", 4, 0), 4);
    // The four bytes must be queued before they are counted, or the count below could still be 0.
    ASSERT_TRUE(WaitReadable(Fd(h), 5000));
    RTS_UI32 avail = 0;
    EXPECT_EQ(SysSockIoctl(h, SOCKET_FIONREAD, &avail), ERR_OK);
    EXPECT_EQ(avail, 4u);
    // Peek leaves the bytes; the next receive gets them again.
    EXPECT_EQ(SysSockRecv(h, buf, 2, SOCKET_MSG_PEEK, &r), 2u);
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 4u);
    // Compared by length: the buffer still holds the "o" of "hello" behind the new bytes, so as a
    // C string it would read "abcdo".
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // A flag the interface does not know is refused, not passed on.
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0x400, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);

    // Non-blocking with nothing to read: would block.
    SetNonBlocking(h);
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 0u);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);

    SysSockAddress a{};
    // One byte short of the 16-byte address record, so the call must refuse it. A larger size such
    // as 64 is accepted and rewritten to the 16 bytes used.
    RTS_I32 size = 15;
    EXPECT_EQ(SysSockGetPeerName(h, &a, &size), ERR_PARAMETER);
    size = 64;
    EXPECT_EQ(SysSockGetPeerName(h, &a, &size), ERR_OK);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(a.sin_family, SOCKET_AF_INET);
    EXPECT_EQ(a.sin_port, peer.portNet);
    EXPECT_EQ(a.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(SysSockShutdown(h, SOCKET_SD_BOTH), ERR_OK);
    EXPECT_EQ(SysSockClose(h), ERR_OK);
}

TEST(SocketTraffic, AcceptWritesPeerAddress)
{
    RTS_SOCKET_HANDLE l = NewTcp();
    SysSockAddress a = Loopback(0);
    ASSERT_EQ(SysSockBind(l, &a, 16), ERR_OK);
    ASSERT_EQ(SysSockListen(l, 4), ERR_OK);
    RTS_I32 size = 16;
    ASSERT_EQ(SysSockGetSockName(l, &a, &size), ERR_OK);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{AF_INET, a.sin_port, {htonl(INADDR_LOOPBACK)}, {}};
    // The system completes the handshake in the listen queue, so this blocking connect returns
    // although nothing has been accepted yet.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    RTS_RESULT r = 1;
    // The refusal must leave the waiting connection in the queue. If it took the connection, the
    // accept below would find none and block.
    EXPECT_EQ(SysSockAccept(l, nullptr, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    SysSockAddress from{};
    // The name calls refuse a size that is too small, but accept is expected to work with 0 here
    // and to set the size to 16 itself.
    size = 0;
    RTS_SOCKET_HANDLE s = SysSockAccept(l, &from, &size, &r);
    ASSERT_NE(s, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(from.sin_addr, htonl(INADDR_LOOPBACK));
    socklen_t len = sizeof(sa);
    // Overwrites the server address in sa with the client's own, whose port was picked by the
    // system; it must be the one accept reported.
    getsockname(c, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(from.sin_port, sa.sin_port);
    close(c);
    SysSockClose(s);
    SysSockClose(l);
}

TEST(SocketArguments, InvalidHandlesAndSizesAreRefused)
{
    RTS_RESULT r = 0;
    char buf[4];
    SysSockAddress a{};
    EXPECT_EQ(SysSockClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysSockBind(RTS_INVALID_HANDLE, &a, 16), ERR_PARAMETER);
    // Calls that return a handle or a byte count carry the reason in the result parameter, so both
    // are checked; the others return the code directly.
    EXPECT_EQ(SysSockRecv(RTS_INVALID_HANDLE, buf, 4, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    RTS_SOCKET_HANDLE h = NewTcp();
    // The socket is not connected, yet the code is ERR_PARAMETER: the zero length is refused
    // before the state of the connection matters.
    EXPECT_EQ(SysSockSend(h, buf, 0, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSockRecvFrom(h, buf, 4, 0, nullptr, 16, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    RTS_UI32 v = 1;
    // Refusals differ by call: an unknown control number gives a plain failure, while option 1 at
    // the IP level is reported as not supported.
    EXPECT_EQ(SysSockIoctl(h, 3, &v), ERR_FAILED);
    EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, 1, &v, 4), ERR_NOT_SUPPORTED);
    // Winsock numbers for a family or type that is not IPv4 stream/datagram/raw.
    EXPECT_EQ(SysSockCreate(23, SOCKET_STREAM, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_SOCK_FAMILY_NOT_SUPPORTED);
    // A descriptor that is no socket.
    EXPECT_EQ(SysSockListen(H(0x7FFFFFF0), 1), ERR_SOCK_NOT_A_SOCKET);
    SysSockClose(h);
}

// One row pairs the interface's level and option with the native pair they must reach.
struct OptionCase {
    const char* name;
    RTS_I32 level, option;
    int sysLevel, sysOption;
    // Written through the interface, and the least value the native read may give back.
    int value;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SocketOptions : public testing::TestWithParam<OptionCase> {};

// Sets the option through the interface, reads it natively to prove the numbers were translated,
// then reads it through the interface to prove the way back.
TEST_P(SocketOptions, InterfaceNumbersReachTheSystemOption)
{
    const OptionCase& c = GetParam();
    RTS_SOCKET_HANDLE h = NewTcp();
    int v = c.value;
    ASSERT_EQ(SysSockSetOption(h, c.level, c.option, &v, (RTS_I32)sizeof(v)), ERR_OK);
    int sys = 0;
    socklen_t len = sizeof(sys);
    ASSERT_EQ(getsockopt(Fd(h), c.sysLevel, c.sysOption, &sys, &len), 0);
    // On Linux a buffer size set to 65536 reads back as 131072, so a test for equality would fail.
    EXPECT_GE(sys, c.value); // buffer sizes come back doubled
    int back = 0;
    RTS_I32 blen = (RTS_I32)sizeof(back);
    EXPECT_EQ(SysSockGetOption(h, c.level, c.option, &back, &blen), ERR_OK);
    // Compared with the native reading and not with the value set, because the doubled buffer size
    // is passed on as it is.
    EXPECT_EQ(back, sys);
    SysSockClose(h);
}

// In the NativeLevel row the marker is combined with the system's own level, and the option is the
// system's number too, so the pair must arrive untranslated.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketOptions,
    testing::Values(OptionCase{"ReuseAddr", SOCKET_SOL, SOCKET_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, 1},
                    OptionCase{"KeepAlive", SOCKET_SOL, SOCKET_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, 1},
                    OptionCase{"Broadcast", SOCKET_SOL, SOCKET_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, 1},
                    OptionCase{"SendBuffer", SOCKET_SOL, SOCKET_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, 65536},
                    OptionCase{"ReceiveBuffer", SOCKET_SOL, SOCKET_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, 65536},
                    OptionCase{"NoDelay", SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, 1},
                    OptionCase{"NativeLevel", (RTS_I32)(SOCKET_LEVEL_NATIVE | SOL_SOCKET), SO_REUSEADDR, SOL_SOCKET,
                               SO_REUSEADDR, 1}),
    [](const testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST(SocketOptionsSpecial, LingerConvertsTheShortRecord)
{
    RTS_SOCKET_HANDLE h = NewTcp();
    // The interface record is two 16-bit words, on/off and seconds, 4 bytes together; the native
    // one has two ints. Copying it without conversion would put both words into the first int.
    RTS_UI16 lin[2] = {1, 7};
    ASSERT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, lin, 4), ERR_OK);
    linger sys{};
    socklen_t len = sizeof(sys);
    ASSERT_EQ(getsockopt(Fd(h), SOL_SOCKET, SO_LINGER, &sys, &len), 0);
    EXPECT_EQ(sys.l_onoff, 1);
    EXPECT_EQ(sys.l_linger, 7);
    // Offers 8 bytes where 4 are needed. The pattern in the last two words shows a write that goes
    // too far, and the size must come back as 4.
    RTS_UI16 back[4] = {0, 0, 0xAAAA, 0xAAAA};
    RTS_I32 blen = (RTS_I32)sizeof(back);
    EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, back, &blen), ERR_OK);
    EXPECT_EQ(blen, 4);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 7);
    EXPECT_EQ(back[2], 0xAAAA); // nothing written past the short record
    SysSockClose(h);
}

// The receive bound is milliseconds at the interface and a timeval below; a
// blocking socket waits that long at most, and a don't-wait receive on it
// returns at once.
TEST(SocketOptionsSpecial, ReceiveBoundInMillisecondsAndDontWaitOnABlockingSocket)
{
    LoopbackPeer peer;
    RTS_SOCKET_HANDLE h = peer.ConnectClient();
    // 1500 splits into 1 second and 500 * 1000 = 500000 microseconds, so both the whole seconds
    // and the remainder are tested.
    RTS_UI32 ms = 1500;
    ASSERT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVTIMEO, &ms, 4), ERR_OK);
    timeval sys{};
    socklen_t len = sizeof(sys);
    ASSERT_EQ(getsockopt(Fd(h), SOL_SOCKET, SO_RCVTIMEO, &sys, &len), 0);
    EXPECT_EQ(sys.tv_sec, 1);
    EXPECT_EQ(sys.tv_usec, 500000);
    RTS_UI32 back[2] = {0, 0xAAAAAAAAu};
    RTS_I32 blen = (RTS_I32)sizeof(back);
    EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_RCVTIMEO, back, &blen), ERR_OK);
    EXPECT_EQ(blen, 4);
    EXPECT_EQ(back[0], 1500u);
    EXPECT_EQ(back[1], 0xAAAAAAAAu);
    RTS_UI32 shortValue = 0;
    // Two bytes cannot hold the 32-bit bound, so the length is refused rather than the value being
    // read past its stated end.
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVTIMEO, &shortValue, 2), ERR_FAILED);

    char buf[8];
    RTS_RESULT r = ERR_OK;
    const RTS_UI32 t0 = SysTimeGetMs();
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), SOCKET_MSG_DONTWAIT, &r), 0u);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);
    // The unsigned difference stays right if the millisecond counter wraps. The limit lies below
    // the 1500 ms bound, so a receive that waited it out would be caught.
    EXPECT_LT(SysTimeGetMs() - t0, 1000u) << "a don't-wait receive does not sit out the bound";
    ms = 30;
    ASSERT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVTIMEO, &ms, 4), ERR_OK);
    const RTS_UI32 t1 = SysTimeGetMs();
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 0u);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK) << "the bound ran out";
    const RTS_UI32 waited = SysTimeGetMs() - t1;
    // The lower limit leaves 5 ms for the rounding of the clock, the upper one leaves room for a
    // busy machine.
    EXPECT_GE(waited, 25u);
    EXPECT_LT(waited, 2000u);
    ASSERT_EQ(send(peer.accepted, "ab", 2, 0), 2);
    // The expired waits must not have harmed the connection: data sent afterwards still arrives
    // with a success code.
    EXPECT_EQ(SysSockRecv(h, buf, sizeof(buf), 0, &r), 2u);
    EXPECT_EQ(r, ERR_OK);
    SysSockClose(h);
}

TEST(SocketOptionsSpecial, KeepAliveRecordSetsSecondsAndMarksTheRecord)
{
    RTS_SOCKET_HANDLE h = NewTcp();
    // 3000 and 1500 are milliseconds. The values 0x11, 0x22, 0x44 and 0x66 are filler, so that the
    // size and the reserved fields checked below visibly change.
    SysSockKeepAlive ka{1, 0x11, 0x22, 3000, 0x44, 1500, 0x66};
    // The option table passes a plain int under this same option number; here the whole record
    // goes in, with its own size as the length.
    ASSERT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &ka, (RTS_I32)sizeof(ka)), ERR_OK);
    EXPECT_EQ(ka.ulSize, 24u);
    EXPECT_EQ(ka.ulReserved4, 0u);
    EXPECT_EQ(ka.ulReserved6, 0u);
    auto sysInt = [&](int level, int opt) {
        // Starts at -1, so a failed native read does not look like a setting.
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(Fd(h), level, opt, &v, &len);
        return v;
    };
    EXPECT_EQ(sysInt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sysInt(IPPROTO_TCP, TCP_KEEPIDLE), 3);
    EXPECT_EQ(sysInt(IPPROTO_TCP, TCP_KEEPINTVL), 2); // 1.5 s rounds up
    // Below one second the system still gets one second.
    ka = SysSockKeepAlive{1, 0, 0, 200, 0, 0, 0};
    // The record is accepted at the TCP level as well as at the socket level used above.
    ASSERT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_SO_KEEPALIVE, &ka, (RTS_I32)sizeof(ka)), ERR_OK);
    EXPECT_EQ(sysInt(IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(sysInt(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    SysSockClose(h);
}

TEST(SocketOptionsSpecial, UnknownOptionIsLoggedAndGivesOne)
{
    RTS_SOCKET_HANDLE h = NewTcp();
    int v = 0x1234;
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, 0x7777, &v, 4), ERR_FAILED);
    char text[128];
    // The expected line prints the descriptor and the value as eight hex digits, but level and
    // option in decimal: descriptor 5 appears as 00000005, option 0x7777 as 30583.
    std::snprintf(text, sizeof(text), "setsockopt sock %08x Level %d Opt %d Val %08x Len 4 err 1",
                  (unsigned)Fd(h), SOCKET_SOL, 0x7777, 0x1234u);
    EXPECT_TRUE(rts::test::LogContains(text, CMPID_SysSocket, LOG_DEBUG));
    SysSockClose(h);
}

// ---- select ------------------------------------------------------------------------------
TEST(SocketSelect, RewritesTheSetsToTheReadySockets)
{
    LoopbackPeer peerA, peerB;
    RTS_SOCKET_HANDLE a = peerA.ConnectClient();
    RTS_SOCKET_HANDLE b = peerB.ConnectClient();
    // Data goes to b alone, so a is the socket that must vanish from both sets.
    ASSERT_EQ(send(peerB.accepted, "x", 1, 0), 1);
    SysSockFdSet rd{}, ex{};
    SysSockFdInit(a, &rd);
    SysSockFdInit(b, &rd);
    SysSockFdInit(a, &ex);
    SysSockTimeout tv{5, 0};
    RTS_I32 ready = -1;
    ASSERT_EQ(SysSockSelect(0, &rd, nullptr, &ex, &tv, &ready), ERR_OK);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(rd.fd_count, 1u);
    // b was added second and now stands at index 0: the ready sockets are moved to the front and
    // the count is cut to match.
    EXPECT_EQ(rd.fd_array[0], b);
    EXPECT_EQ(ex.fd_count, 0u);
    EXPECT_EQ(SysSockFdIsset(a, &rd), 0);
    EXPECT_EQ(SysSockFdIsset(b, &rd), 1);

    // Nothing more to read: the time runs out, the sets come back empty.
    char c;
    RTS_RESULT r;
    // Takes the one byte waiting, so b is no longer ready for the next select.
    SysSockRecv(b, &c, 1, 0, &r);
    // Select removed a from the set, so it has to be added again before the next call; b is still
    // in it.
    SysSockFdInit(a, &rd);
    tv = SysSockTimeout{0, 20000};
    // An expired wait is reported as a code of its own, not as success with a count of 0.
    EXPECT_EQ(SysSockSelect(0, &rd, nullptr, nullptr, &tv, &ready), ERR_SOCK_TIMED_OUT);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(rd.fd_count, 0u);
    SysSockClose(a);
    SysSockClose(b);
}

TEST(SocketSelect, EmptySetsAndArguments)
{
    // A zero timeout makes select look once and return without waiting.
    SysSockTimeout tv{0, 0};
    RTS_I32 ready = -1;
    EXPECT_EQ(SysSockSelect(0, nullptr, nullptr, nullptr, &tv, &ready), ERR_SOCK_TIMED_OUT);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(SysSockSelect(0, nullptr, nullptr, nullptr, &tv, nullptr), ERR_PARAMETER);
    // Nothing to wait on and no limit would never return.
    EXPECT_EQ(SysSockSelect(0, nullptr, nullptr, nullptr, nullptr, &ready), ERR_FAILED);
    SysSockFdSet bad{};
    // One more than the 64 entries a set can hold. The count must be checked before the entries
    // are walked, or the walk would leave the array.
    bad.fd_count = 65;
    EXPECT_EQ(SysSockSelect(0, &bad, nullptr, nullptr, &tv, &ready), ERR_PARAMETER);
    SysSockFdSet one{};
    // Sets that are passed but empty are refused, whereas leaving out all three sets with a time
    // limit just times out.
    EXPECT_EQ(SysSockSelect(0, &one, nullptr, &one, &tv, &ready), ERR_PARAMETER);
}

TEST(SocketSelect, SetHoldsSixtyFourAndAllAreWaitedOn)
{
    std::vector<RTS_SOCKET_HANDLE> socks;
    SysSockFdSet wr;
    // The set is declared without an initial value, so its count has to be cleared before the
    // first socket is added.
    SysSockFdZero(&wr);
    for (int i = 0; i < SOCKET_FD_SETSIZE; ++i) {
        socks.push_back(SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, nullptr));
        ASSERT_EQ(SysSockFdInit(socks.back(), &wr), ERR_OK);
    }
    // A snapshot of the full set: refusing the 65th socket must not change a byte of it.
    SysSockFdSet copy = wr;
    RTS_SOCKET_HANDLE extra = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, nullptr);
    EXPECT_EQ(SysSockFdInit(extra, &wr), ERR_FAILED);
    EXPECT_EQ(std::memcmp(&wr, &copy, sizeof(wr)), 0);
    EXPECT_EQ(SysSockFdInit(RTS_INVALID_HANDLE, &wr), ERR_PARAMETER);
    // Every unconnected datagram socket is writable.
    SysSockTimeout tv{1, 0};
    RTS_I32 ready = 0;
    EXPECT_EQ(SysSockSelect(0, nullptr, &wr, nullptr, &tv, &ready), ERR_OK);
    EXPECT_EQ(ready, SOCKET_FD_SETSIZE);
    EXPECT_EQ(wr.fd_count, (RTS_UI32)SOCKET_FD_SETSIZE);
    for (auto h : socks)
        SysSockClose(h);
    SysSockClose(extra);
}

TEST(SocketSelect, FailedConnectShowsInExceptSetNotWriteSet)
{
    RTS_UI16 port = 0;
    int quiet = BoundSocket(SOCK_STREAM, &port);
    RTS_SOCKET_HANDLE h = NewTcp();
    SetNonBlocking(h);
    SysSockAddress a = Loopback(port);
    RTS_RESULT r = SysSockConnect(h, &a, 16);
    // On loopback the refusal may already be known when connect returns, so either code is
    // accepted. The sets are checked only if the connect was still pending.
    ASSERT_TRUE(r == ERR_SOCK_WOULD_BLOCK || r == ERR_SOCK_CONNECTION_REFUSED) << r;
    if (r == ERR_SOCK_WOULD_BLOCK) {
        SysSockFdSet wr{}, ex{};
        SysSockFdInit(h, &wr);
        SysSockFdInit(h, &ex);
        SysSockTimeout tv{5, 0};
        RTS_I32 ready = 0;
        // Natively a failed connect shows as writable and as an error at once. The interface must
        // list it in the except set alone and count it once.
        ASSERT_EQ(SysSockSelect(0, nullptr, &wr, &ex, &tv, &ready), ERR_OK);
        EXPECT_EQ(ex.fd_count, 1u);
        EXPECT_EQ(wr.fd_count, 0u);
        EXPECT_EQ(ready, 1);
    }
    SysSockClose(h);
    close(quiet);
}

TEST(SocketSelect, DescriptorAboveTheSystemSetSizeWorks)
{
    // A descriptor number that an fd_set could not hold.
    const int high = FD_SETSIZE + 100;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur <= (rlim_t)high) {
        // Descriptor numbers end one below the limit, so reaching number high takes a limit of
        // high + 1. If the hard limit is lower, that is used, and the test is skipped when dup2
        // fails.
        lim.rlim_cur = lim.rlim_max > (rlim_t)high + 1 ? (rlim_t)high + 1 : lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    LoopbackPeer peer;
    RTS_SOCKET_HANDLE low = peer.ConnectClient();
    // dup2 gives the socket exactly this number, without opening a thousand descriptors to get
    // there.
    if (dup2(Fd(low), high) != high)
        GTEST_SKIP() << "cannot open descriptor " << high;
    // Closes one of two descriptors for the same connection, which stays open through the high
    // one.
    SysSockClose(low);
    RTS_SOCKET_HANDLE h = H(high);
    ASSERT_EQ(send(peer.accepted, "y", 1, 0), 1);
    SysSockFdSet rd{};
    SysSockFdInit(h, &rd);
    SysSockTimeout tv{5, 0};
    RTS_I32 ready = 0;
    EXPECT_EQ(SysSockSelect(0, &rd, nullptr, nullptr, &tv, &ready), ERR_OK);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(rd.fd_array[0], h);
    SysSockClose(h);
}

// ---- UDP ----------------------------------------------------------------------------------
// A receiver bound to 127.0.0.1 and a sender made by the UDP helper.
class SocketUdp : public testing::Test {
protected:
    void SetUp() override
    {
        // Bound before the test body runs, so rxPort is known when a test sends.
        rx = NewUdpBound(&rxPort);
        RTS_RESULT r = 1;
        tx = SysSockCreateUdp(nullptr, 0, &r);
        ASSERT_NE(tx, RTS_INVALID_HANDLE);
        ASSERT_EQ(r, ERR_OK);
    }
    void TearDown() override
    {
        // Also runs after a fatal failure in SetUp, when tx may still be RTS_INVALID_HANDLE.
        SysSockCloseUdp(tx);
        SysSockClose(rx);
    }
    // Expects that nothing is waiting at the receiver.
    void ExpectNothingWaiting()
    {
        RTS_RESULT r = 0;
        // Waits briefly instead of just looking, so a datagram still on its way has a chance to
        // show up.
        EXPECT_EQ(SysSockGetRecvSizeUdp(rx, 20, &r), 0u);
        EXPECT_EQ(r, ERR_SOCK_TIMED_OUT);
    }
    // Kept in network order; tests convert it with ntohs for SysSockSendToUdp, which takes a host
    // order port.
    RTS_UI16 rxPort = 0;
    RTS_SOCKET_HANDLE rx = RTS_INVALID_HANDLE;
    RTS_SOCKET_HANDLE tx = RTS_INVALID_HANDLE;
};

TEST_F(SocketUdp, SendToAndReceiveFromFillThePeerRecord)
{
    int bc = 0;
    socklen_t len = sizeof(bc);
    // Read natively: the helper must have switched broadcasting on by itself, since the test does
    // not ask for it.
    getsockopt(Fd(tx), SOL_SOCKET, SO_BROADCAST, &bc, &len);
    EXPECT_EQ(bc, 1);

    RTS_RESULT r = 1;
    EXPECT_EQ(SysSockSendToUdp(tx, ntohs(rxPort), "127.0.0.1", "datagram", 8, &r), 8u);
    EXPECT_EQ(r, ERR_OK);
    // Gives the size of the waiting datagram without taking it; the receive below still gets the 8
    // bytes.
    EXPECT_EQ(SysSockGetRecvSizeUdp(rx, 5000, &r), 8u);
    EXPECT_EQ(r, ERR_OK);

    SysSockAddress txName{};
    RTS_I32 size = 16;
    ASSERT_EQ(SysSockGetSockName(tx, &txName, &size), ERR_OK);
    SysSockUdpPeer peer;
    // The filler exposes fields the call leaves unwritten, and the address text has no terminator
    // unless the call adds one.
    std::memset(&peer, 0xEE, sizeof(peer));
    char buf[32];
    EXPECT_EQ(SysSockRecvFromUdp(rx, buf, sizeof(buf), &peer, &r), 8u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(std::string(buf, 8), "datagram");
    EXPECT_EQ(peer.ulAddress, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(peer.szAddress, "127.0.0.1");
    EXPECT_EQ(peer.ulRecvBytes, 8u);
    // The record mixes byte orders: the port is in host order, while the address above is in
    // network order.
    EXPECT_EQ(peer.usPort, ntohs(txName.sin_port));
    ExpectNothingWaiting();
}

TEST_F(SocketUdp, RefusedOrFailedReceiveStillWritesTheByteCount)
{
    // Nothing waits on rx: a non-blocking receive fails with would-block.
    RTS_UI32 on = 1;
    ASSERT_EQ(SysSockIoctl(rx, SOCKET_FIONBIO, &on), ERR_OK);
    char buf[8];
    const struct {
        RTS_SOCKET_HANDLE h;
        char* buf;
        RTS_SIZE size;
        RTS_RESULT expected;
    } cases[] = {
        {RTS_INVALID_HANDLE, buf, sizeof(buf), ERR_PARAMETER},
        {rx, nullptr, sizeof(buf), ERR_PARAMETER},
        {rx, buf, 0, ERR_PARAMETER},
        {rx, buf, sizeof(buf), ERR_SOCK_WOULD_BLOCK},
    };
    for (const auto& c : cases) {
        SysSockUdpPeer peer;
        // Without a write the count would read 0xEEEEEEEE, so the 0 checked below proves that the
        // record was updated even when the arguments were refused.
        std::memset(&peer, 0xEE, sizeof(peer));
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(SysSockRecvFromUdp(c.h, c.buf, c.size, &peer, &r), 0u);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(peer.ulRecvBytes, 0u) << c.expected;
    }
}

TEST_F(SocketUdp, TextThatIsNoAddressIsRefusedNotBroadcast)
{
    RTS_RESULT r = 0;
    for (const char* text : {"127.0.0.1x", "1.2.3", "", "localhost"}) {
        EXPECT_EQ(SysSockSendToUdp(tx, ntohs(rxPort), text, "z", 1, &r), 0u) << text;
        EXPECT_EQ(r, ERR_PARAMETER) << text;
    }
    // A missing address is refused like a malformed one, instead of being taken as a default
    // destination.
    EXPECT_EQ(SysSockSendToUdp(tx, ntohs(rxPort), nullptr, "z", 1, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    ExpectNothingWaiting();
}

TEST_F(SocketUdp, OldRecordWithoutPortIsNotOverrun)
{
    // rxPort is passed as it is, without ntohs, because the address record holds network order.
    SysSockAddress to = Loopback(rxPort);
    RTS_RESULT r;
    ASSERT_EQ(SysSockSendTo(tx, "abc", 3, 0, &to, 16, &r), 3u);
    ASSERT_TRUE(WaitReadable(Fd(rx), 5000));
    // The guard lies behind the shorter record. Filling in the longer record, with its port, would
    // overwrite the pattern there.
    struct {
        SysSockUdpPeerNoPort peer;
        RTS_UI8 guard[16];
    } area;
    std::memset(&area, 0xEE, sizeof(area));
    char buf[8];
    // The argument record for the untyped call. Its field order is the contract: inputs first,
    // then the pointer to the result code, and last the byte count the call fills in.
    struct {
        RTS_SOCKET_HANDLE h;
        char* buf;
        RTS_SIZE size;
        SysSockUdpPeerNoPort* peer;
        RTS_RESULT* pResult;
        RTS_SIZE bytes;
    } rec{rx, buf, sizeof(buf), &area.peer, &r, 0};
    syssockrecvfromudp(&rec);
    EXPECT_EQ(rec.bytes, 3u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(area.peer.szAddress, "127.0.0.1");
    EXPECT_EQ(area.peer.ulRecvBytes, 3u);
    for (RTS_UI8 g : area.guard)
        EXPECT_EQ(g, 0xEE);
}

// ---- address texts and host entries -----------------------------------------------------
struct InetCase {
    const char* text;
    RTS_UI32 hostOrder;
    RTS_RESULT result;
};

TEST(SocketAddressText, InetAddrIsStrict)
{
    const InetCase cases[] = {
        {"255.255.255.255", 0xFFFFFFFFu, ERR_OK},
        {"127.0.0.1", 0x7F000001u, ERR_OK},
        {"0.0.0.0", 0, ERR_OK},
        {"192.168.100.254", 0xC0A864FEu, ERR_OK},
        {"", 0xFFFFFFFFu, ERR_FAILED},
        {"1.2.3", 0xFFFFFFFFu, ERR_FAILED},      // other parsers take this as 1.2.0.3
        {"1.2.3.4.5", 0xFFFFFFFFu, ERR_FAILED},
        {"256.1.1.1", 0xFFFFFFFFu, ERR_FAILED},
        {"1.2.3.4 ", 0xFFFFFFFFu, ERR_FAILED},
        {" 1.2.3.4", 0xFFFFFFFFu, ERR_FAILED},
        {"01.2.3.4", 0xFFFFFFFFu, ERR_FAILED},   // octal elsewhere
        {"0x7f.0.0.1", 0xFFFFFFFFu, ERR_FAILED},
        {"1..2.3", 0xFFFFFFFFu, ERR_FAILED},
        {"1.2.3.-4", 0xFFFFFFFFu, ERR_FAILED},
        {"1.2.3.4444", 0xFFFFFFFFu, ERR_FAILED},
        {"2130706433", 0xFFFFFFFFu, ERR_FAILED},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a call that leaves it unwritten is noticed.
        SysSockInAddr a = 0x12345678;
        EXPECT_EQ(SysSockInetAddr(c.text, &a), c.result) << "'" << c.text << "'";
        EXPECT_EQ(ntohl(a), c.hostOrder) << "'" << c.text << "'";
    }
    SysSockInAddr a = 0;
    // A null text counts as text that does not parse and still sets the address; a null output
    // pointer is the parameter error.
    EXPECT_EQ(SysSockInetAddr(nullptr, &a), ERR_FAILED);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_EQ(SysSockInetAddr("1.2.3.4", nullptr), ERR_PARAMETER);
}

TEST(SocketAddressText, InetNtoaCutsToTheBuffer)
{
    SysSockInAddr a = htonl(0xC0A80001u);
    char buf[16];
    EXPECT_EQ(SysSockInetNtoa(&a, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, "192.168.0.1");
    char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // Five bytes hold four characters and the terminator, hence "192.". The cut is still reported
    // as success, so a caller cannot tell it from the code.
    EXPECT_EQ(SysSockInetNtoa(&a, small, 5), ERR_OK);
    EXPECT_STREQ(small, "192.");
    EXPECT_EQ(small[5], 'x');
    // There is no room even for a terminator, so the call is refused and the text from before must
    // stay in place.
    EXPECT_EQ(SysSockInetNtoa(&a, small, 0), ERR_PARAMETER);
    EXPECT_EQ(small[0], '1');
}

TEST(SocketHostEntry, AddressesAreSortedAscending)
{
    // A crafted entry: the resolver cannot be steered to give these.
    RTS_UI32 raw[] = {htonl(0x0A000002), htonl(0xC0A80001), htonl(0x0A000001), htonl(0x09FFFFFF)};
    // Mimics a resolver's entry: a null-terminated list of pointers to addresses in network order.
    char* list[] = {reinterpret_cast<char*>(&raw[0]), reinterpret_cast<char*>(&raw[1]),
                    reinterpret_cast<char*>(&raw[2]), reinterpret_cast<char*>(&raw[3]), nullptr};
    char** before = list;
    char* p0 = list[0];
    SysSockHostent host{nullptr, nullptr, SOCKET_AF_INET, 4, list};
    SysSockSortHostAddresses(&host);
    EXPECT_EQ(host.h_addr_list, before);
    EXPECT_EQ(list[0], p0); // the pointers stay, the addresses move
    EXPECT_EQ(ntohl(raw[0]), 0x09FFFFFFu);
    EXPECT_EQ(ntohl(raw[1]), 0x0A000001u);
    EXPECT_EQ(ntohl(raw[2]), 0x0A000002u);
    EXPECT_EQ(ntohl(raw[3]), 0xC0A80001u);
}

TEST(SocketHostEntry, CopyIsBoundedAtSixteen)
{
    std::vector<SysSockInAddr> many;
    for (RTS_UI32 i = 0; i < 20; ++i)
        many.push_back(htonl(0x0A000000u + 20 - i));
    SysSockHostent host{};
    SysSockFillHostent("many.example", many.data(), many.size(), &host);
    int n = 0;
    while (host.h_addr_list[n] != nullptr)
        ++n;
    EXPECT_EQ(n, SOCKET_MAX_HOST_ADDRESSES);
    RTS_UI32 first;
    // Copied bytewise because the list holds char pointers, which promise no alignment for a
    // 32-bit read.
    std::memcpy(&first, host.h_addr_list[0], 4);
    EXPECT_EQ(ntohl(first), 0x0A000005u); // lowest of the 16 kept
    EXPECT_STREQ(host.h_name, "many.example");
    EXPECT_EQ(host.h_aliases[0], nullptr);
}

TEST(SocketHostEntry, LookupIsKeptPerThread)
{
    SysSockHostent mine{};
    ASSERT_EQ(SysSockGetHostByName("127.0.0.1", &mine), ERR_OK);
    EXPECT_EQ(mine.h_addrtype, SOCKET_AF_INET);
    EXPECT_EQ(mine.h_length, 4);
    // Looks up a different address in a second thread. If the threads shared the storage behind
    // the entry, the first one would now read 127.0.0.2.
    std::thread other([] {
        SysSockHostent h{};
        EXPECT_EQ(SysSockGetHostByName("127.0.0.2", &h), ERR_OK);
    });
    // The other lookup has to be finished before the first entry is read again, or the check would
    // prove nothing.
    other.join();
    RTS_UI32 a;
    std::memcpy(&a, mine.h_addr_list[0], 4);
    EXPECT_EQ(ntohl(a), 0x7F000001u);
    EXPECT_EQ(mine.h_addr_list[1], nullptr);

    // Only numeric names here: a name could reach a resolver off this machine.
    SysSockHostent none{};
    EXPECT_EQ(SysSockGetHostByName(nullptr, &none), ERR_PARAMETER);
}

TEST(SocketHostEntry, HostNameFitsTheBuffer)
{
    char name[256];
    EXPECT_EQ(SysSockGetHostName(name, sizeof(name)), ERR_OK);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(SysSockGetHostName(name, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetHostName(nullptr, 8), ERR_PARAMETER);
}

// ---- ping (127.0.0.1 only) ---------------------------------------------------------------
TEST(SocketPing, LoopbackAnswers)
{
    RTS_UI32 ms = 0;
    RTS_RESULT r = SysSockPing("127.0.0.1", 2000, &ms);
    if (r == ERR_FAILED)
        GTEST_SKIP() << "no ICMP socket allowed here";
    EXPECT_EQ(r, ERR_OK);
    // A round trip below one millisecond is still reported as 1, which keeps 0 apart for a ping
    // without an answer.
    EXPECT_GE(ms, 1u);
    EXPECT_LT(ms, 2000u);
}

// In a private network namespace of a child process, where 127.0.0.1 is told
// not to answer echo requests: the ping runs its time out and reports 5.
TEST(SocketPing, UnansweredPingTimesOut)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The namespace change affects the process that makes it, so a child does it and sends one
    // 32-bit code back through the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // Does not return, so the setup continues only while the steps succeed. _exit also keeps
        // the child from running the test program's exit handlers and flushing its copied output
        // buffers.
        auto report = [&](RTS_UI32 code) {
            (void)!write(pipefd[1], &code, sizeof(code));
            _exit(0);
        };
        if (unshare(CLONE_NEWNET) != 0)
            report(1000); // not allowed here
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        // A new network namespace starts with its loopback interface down. The flags are read
        // first so that setting IFF_UP keeps the others.
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            report(1001);
        // Opened after the namespace change, so the setting applies to the child's private network
        // and not to the machine's.
        int f = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY);
        if (f < 0 || write(f, "1", 1) != 1)
            report(1002);
        close(f);
        // Starts at 77, so the check for 0 shows that a timed-out ping clears it.
        RTS_UI32 ms = 77;
        RTS_UI32 start = SysTimeGetMs();
        RTS_RESULT r = SysSockPing("127.0.0.1", 150, &ms);
        RTS_UI32 spent = SysTimeGetMs() - start;
        // 0 means the timeout behaved as expected; otherwise the ping's result is added to 2000.
        // An ERR_FAILED of 1 becomes 2001, which the parent treats as a missing ICMP socket.
        report(r == ERR_TIMEOUT && ms == 0 && spent >= 150 ? 0 : 2000 + r);
    }
    // With the parent's write end closed, a child that dies without reporting ends the read at
    // once instead of leaving it blocked.
    close(pipefd[1]);
    RTS_UI32 code = 9999;
    ASSERT_EQ(read(pipefd[0], &code, sizeof(code)), (ssize_t)sizeof(code));
    close(pipefd[0]);
    int status = 0;
    // Collects the ended child so that it does not remain as a zombie; the verdict is in the code,
    // not in the exit status.
    waitpid(pid, &status, 0);
    if (code == 1000 || code == 2001)
        GTEST_SKIP() << "no private network namespace or ICMP socket here";
    EXPECT_EQ(code, 0u);
}

TEST(SocketPing, ArgumentsAndZeroTimeout)
{
    RTS_UI32 ms = 99;
    EXPECT_EQ(SysSockPing(nullptr, 100, &ms), ERR_PARAMETER);
    // Zero means no waiting at all, not waiting without limit. There is no skip for a missing ICMP
    // socket here, so the code must be the same where none is allowed.
    EXPECT_EQ(SysSockPing("127.0.0.1", 0, &ms), ERR_TIMEOUT);
}

} // namespace
