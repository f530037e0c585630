// A simulated gateway on 127.0.0.1 in this process, one engine per
// connection, and the simulated controller's services to answer its sends.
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

#include "SimGateway.h"
#include "SimServices.h"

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

// The simulated controller's services, answering through every engine of a peer.
struct ControllerBehindGateway {
    ControllerBehindGateway()
    {
        cfg.intVars = 3;
        services = std::make_unique<simctl::Services>(cfg, stats, [](const std::string&) {});
    }
    Bytes Handle(const Bytes& request)
    {
        std::lock_guard<std::mutex> g(mu);
        if (override_)
            if (auto r = override_(request); !r.empty())
                return r;
        return services->Handle(request);
    }
    // Replaces the reply to the requests for which it answers a non-empty one.
    void Override(std::function<Bytes(const Bytes&)> f)
    {
        std::lock_guard<std::mutex> g(mu);
        override_ = std::move(f);
    }
    simctl::Config cfg;
    simctl::Stats stats;
    std::unique_ptr<simctl::Services> services;
    std::mutex mu;
    std::function<Bytes(const Bytes&)> override_;
};

// The node the gateway reports, and the text of its address.
inline SimNode TheNode(const char16_t* name = u"SimNode")
{
    SimNode n;
    n.address = {0x0001, 0x0002};
    n.nodeName = name;
    // the controller at 127.0.0.1 port 11740, and the gateway's local node
    n.blkAddress = {0x2D, 0xDC, 127, 0, 0, 1};
    n.local = true;
    return n;
}
constexpr const char* kNodeText = "0001.0002";

} // namespace rts::test
