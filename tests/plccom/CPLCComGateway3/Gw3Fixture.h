// What the gateway-transport tests share: the library's runtime (the gateway
// client runs in it and the transport loads its TCP comm driver into it), the
// simulated gateway of GwPeer.h, and a transport with views of its state.
#pragma once

#include "GwPeer.h"
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"
#include "plccom/CPLCComKESP3/Kesp3Fixture.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts::test {

class Gw3 : public CPLCComGateway3 {
public:
    Gw3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr,
        void* pVerifyUser = nullptr)
        : CPLCComGateway3(pConfig, pDevice, pfVerify, pVerifyUser, nullptr, nullptr, TestLog())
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

class Gw3Test : public Kesp3Test {
protected:
    // A transport through the gateway on the peer's port; the gateway record's
    // device name as given (null: none).
    std::unique_ptr<Gw3> Through(uint16_t gwPort, Params& d, const char* device = nullptr, RTS_UI32 timeout = 2000,
                                 RTS_UI32 tries = 1, bool withRecord = true, const char* gwAddress = "127.0.0.1",
                                 PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr, void* pVerifyUser = nullptr)
    {
        LoggingConfig cfg("gw3", timeout, tries);
        if (withRecord) {
            auto* g = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
            GatewayConnInit(g);
            g->pszDeviceName = device != nullptr ? PlcStrDup(device) : nullptr;
            g->pszAddress = PlcStrDup(gwAddress);
            g->ulPort = gwPort;
            cfg.c.gwc = g;
        }
        return std::make_unique<Gw3>(cfg.get(), d.get(), pfVerify, pVerifyUser);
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
