// A plain listening TCP socket on 127.0.0.1 with one accepted connection, for
// driving a stream byte by byte from a test. Every wait is a poll with a
// limit, so a missing event fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace rts::test {

class RawTcpPeer {
  public:
    // A receive buffer size given here holds for accepted connections from the start.
    explicit RawTcpPeer(int rcvBuf = 0)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvBuf > 0)
            setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Room for every connect a test makes before it accepts: a full queue drops SYNs, and
        // which connects get in would then depend on scheduling.
        listen(m_listen, 64);
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RawTcpPeer()
    {
        CloseConn();
        if (m_listen >= 0)
            close(m_listen);
    }
    RawTcpPeer(const RawTcpPeer&) = delete;
    RawTcpPeer& operator=(const RawTcpPeer&) = delete;

    uint16_t Port() const { return m_port; }
    // The driver's block-driver address of this peer: port high byte first, then 127.0.0.1.
    std::vector<uint8_t> Address() const { return {(uint8_t)(m_port >> 8), (uint8_t)m_port, 127, 0, 0, 1}; }

    bool Accept(int timeoutMs = 5000)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        m_conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    // A further connection waiting to be accepted?
    bool Pending(int timeoutMs = 0)
    {
        pollfd p{m_listen, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    void Write(const std::vector<uint8_t>& b) { [[maybe_unused]] ssize_t n = send(m_conn, b.data(), b.size(), MSG_NOSIGNAL); }
    // Exactly n bytes, or fewer when the limit passes or the stream ends.
    std::vector<uint8_t> Read(size_t n, int timeoutMs = 5000)
    {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{m_conn, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                break;
            uint8_t buf[4096];
            ssize_t got = recv(m_conn, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // True when the driver closed its side within the limit.
    bool ClosedByDriver(int timeoutMs = 5000)
    {
        pollfd p{m_conn, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t b;
        // An end of stream, or a reset when the driver left bytes unread.
        return recv(m_conn, &b, 1, MSG_PEEK) <= 0;
    }
    void CloseConn()
    {
        if (m_conn >= 0)
            close(m_conn);
        m_conn = -1;
    }
    int Fd() const { return m_conn; }

  private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

} // namespace rts::test
