// The simulated controller's services behind the in-process simulated gateway
// of TcpGatewayPeer.h, and the node that gateway reports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "SimServices.h"
#include "support/TcpGatewayPeer.h"

namespace rts::test {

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
