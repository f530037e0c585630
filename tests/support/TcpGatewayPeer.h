// A simulated gateway on 127.0.0.1 in this process: one SimGateway engine per
// accepted connection, each made ready by the test's setup function, served
// on a thread of its own; beside it a reply header of a hostile gateway's own
// making, and a count of the TCP comm driver's readiness reports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"
#include "support/SimGateway.h"

namespace rts::test {

// A TCP front end for SimGateway engines: one engine per accepted connection,
// each made ready by the test's setup function, on a thread of its own.
class TcpGatewayPeer {
  public:
    explicit TcpGatewayPeer(std::function<void(SimGateway&)> setup) : setup_(std::move(setup))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TcpGatewayPeer()
    {
        stop_ = true;
        thread_.join();
        for (Conn& c : conns_)
            close(c.fd);
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t Port() const { return port_; }
    size_t Connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return conns_.size();
    }
    // The engine of the latest connection (null before the first).
    SimGateway* Latest()
    {
        std::lock_guard<std::mutex> g(mu_);
        return conns_.empty() ? nullptr : conns_.back().engine.get();
    }
    // Whether everything the latest connection's engine queued is on the wire.
    bool Flushed()
    {
        std::lock_guard<std::mutex> g(mu_);
        return conns_.empty() || (conns_.back().out.empty() && conns_.back().engine->Pending() == 0);
    }
    // The gateway side ends the latest connection (the client sees it close).
    void CloseLatest()
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!conns_.empty())
            shutdown(conns_.back().fd, SHUT_RDWR);
    }
    // Connections the client has closed.
    size_t Closed()
    {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (Conn& c : conns_)
            n += c.closed ? 1 : 0;
        return n;
    }

  private:
    struct Conn {
        int fd = -1;
        bool closed = false;
        std::unique_ptr<SimGateway> engine;
        Bytes out;
    };
    void Run()
    {
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(mu_);
                for (Conn& c : conns_)
                    p.push_back({c.closed ? -1 : c.fd, (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            }
            poll(p.data(), p.size(), 10);
            std::lock_guard<std::mutex> g(mu_);
            int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                Conn c;
                c.fd = fd;
                c.engine = std::make_unique<SimGateway>();
                c.engine->grantedBuffer = 256 * 1024;
                if (setup_)
                    setup_(*c.engine);
                conns_.push_back(std::move(c));
            }
            for (Conn& c : conns_) {
                if (c.closed)
                    continue;
                uint8_t b[65536];
                ssize_t n;
                while ((n = read(c.fd, b, sizeof b)) > 0)
                    c.engine->Feed(b, (size_t)n);
                if (n == 0) {
                    c.closed = true;
                    continue;
                }
                size_t got;
                while ((got = c.engine->Take(b, sizeof b)) > 0)
                    c.out.insert(c.out.end(), b, b + got);
                while (!c.out.empty()) {
                    ssize_t w = write(c.fd, c.out.data(), c.out.size());
                    if (w <= 0)
                        break;
                    c.out.erase(c.out.begin(), c.out.begin() + w);
                }
            }
        }
    }
    std::function<void(SimGateway&)> setup_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Conn> conns_;
    std::thread thread_;
};

// A final reply header (result 0) as a gateway sends it, with a length of its own choosing.
inline Bytes GatewayReplyHeader(uint32_t id, uint32_t length)
{
    Bytes b;
    auto w32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    w32(0xB6776A6B);
    w32(id);
    b.insert(b.end(), {1, 0, 0, 0});
    w32(length);
    return b;
}

// The TCP comm driver's readiness reports of readable connections, counted
// and handed on to the gateway client (install with rts::gwtcp::SetReadyHook).
struct TaskReadReports {
    static inline std::atomic<int> reads{0};
    static RTS_RESULT Hook(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dir)
    {
        if (dir == 1)
            ++reads;
        return GWClientConnectionReady(hDriver, hConn, dir);
    }
};

} // namespace rts::test
