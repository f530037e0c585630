// What the gateway-transport tests share: the library's runtime (the gateway
// client runs in it and the transport loads its TCP comm driver into it), a
// simulated gateway on 127.0.0.1 in this process with the simulated
// controller's services behind its sends, and a transport with views of its
// state.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "SimGateway.h"
#include "SimServices.h"
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"
#include "plccom/CPLCComKESP3/Kesp3Fixture.h"
#include "plccom/PlcConfig/PlcMem.h"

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

class Gw3 : public CPLCComGateway3 {
public:
    Gw3(const PlcConfig* pConfig, const DeviceDesc* pDevice)
        : CPLCComGateway3(pConfig, pDevice, nullptr, nullptr, nullptr, nullptr, TestLog())
    {
    }
    RTS_UI32 BufferSize() const { return m_ulBufferSize; }
    RTS_HANDLE Gateway() const { return m_hGateway; }
    std::string Peer() const
    {
        char b[5 * MAX_NODEADDR_LEN + 1] = "";
        NodeAddressToString(reinterpret_cast<const RTS_UI8*>(m_peerWords), m_ulPeerWords, b, sizeof b);
        return b;
    }
};

// The node the gateway reports, and the text of its address.
inline SimNode TheNode(const char16_t* name = u"SimNode")
{
    SimNode n;
    n.address = {0x0001, 0x0002};
    n.nodeName = name;
    return n;
}
constexpr const char* kNodeText = "0001.0002";

class Gw3Test : public Kesp3Test {
protected:
    // A transport through the gateway on the peer's port; the gateway record's
    // device name as given (null: none).
    std::unique_ptr<Gw3> Through(uint16_t gwPort, Params& d, const char* device = nullptr, RTS_UI32 timeout = 2000,
                                 RTS_UI32 tries = 1, bool withRecord = true)
    {
        LoggingConfig cfg("gw3", timeout, tries);
        if (withRecord) {
            auto* g = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
            GatewayConnInit(g);
            g->pszDeviceName = device != nullptr ? PlcStrDup(device) : nullptr;
            g->pszAddress = PlcStrDup("127.0.0.1");
            g->ulPort = gwPort;
            cfg.c.gwc = g;
        }
        return std::make_unique<Gw3>(cfg.get(), d.get());
    }
    // The controller by IP address and port behind the gateway.
    std::unique_ptr<Gw3> ByIpThrough(uint16_t gwPort, RTS_UI32 timeout = 2000, RTS_UI32 tries = 1)
    {
        Params d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", 11740);
        return Through(gwPort, d, nullptr, timeout, tries);
    }

    ControllerBehindGateway controller;
    std::function<void(SimGateway&)> Serving(std::function<void(SimGateway&)> more = {})
    {
        return [this, more](SimGateway& g) {
            g.nodes = {TheNode()};
            g.serviceReply = [this](const Bytes& b) { return controller.Handle(b); };
            if (more)
                more(g);
        };
    }
};

} // namespace rts::test
