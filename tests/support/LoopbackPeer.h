// The test peer of the socket tests: a listener on 127.0.0.1 with an
// OS-picked port, written with plain system calls so that a fault of the
// component under test cannot hide on both sides.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/SysSocket/SysSocketItf.h"

namespace socktest {

inline RTS_SOCKET_HANDLE H(int fd) { return (RTS_SOCKET_HANDLE)(RTS_UINTPTR)fd; }
inline int Fd(RTS_SOCKET_HANDLE h) { return (int)(RTS_UINTPTR)h; }

inline SysSockAddress Loopback(RTS_UI16 portNet)
{
    SysSockAddress a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = portNet;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Socket bound to 127.0.0.1 port 0; returns the port in network order.
inline int BoundSocket(int type, RTS_UI16* pPortNet)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return -1;
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *pPortNet = sa.sin_port;
    return fd;
}

inline bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

class LoopbackPeer {
public:
    LoopbackPeer()
    {
        listener = BoundSocket(SOCK_STREAM, &portNet);
        if (listener >= 0)
            listen(listener, 8);
    }
    ~LoopbackPeer()
    {
        for (int fd : {listener, accepted})
            if (fd >= 0)
                close(fd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    SysSockAddress Address() const { return Loopback(portNet); }

    // Accepts one connection (bounded wait).
    bool Accept()
    {
        if (!WaitReadable(listener, 5000))
            return false;
        accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted >= 0;
    }

    // A client of the component under test, connected and accepted.
    RTS_SOCKET_HANDLE ConnectClient()
    {
        RTS_RESULT r = 1;
        RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
        EXPECT_EQ(r, ERR_OK);
        SysSockAddress a = Address();
        EXPECT_EQ(SysSockConnect(h, &a, (RTS_I32)sizeof(a)), ERR_OK);
        EXPECT_TRUE(Accept());
        return h;
    }

    // Closes the accepted side so that the client sees a reset, not an end.
    void Reset()
    {
        linger l{1, 0};
        setsockopt(accepted, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(accepted);
        accepted = -1;
    }

    void CloseAccepted()
    {
        close(accepted);
        accepted = -1;
    }

    int listener = -1;
    int accepted = -1;
    RTS_UI16 portNet = 0;
};

} // namespace socktest
