// What the gateway-transport tests share: the library's runtime (the gateway
// client runs in it and the transport loads its TCP comm driver into it), the
// simulated gateway of GwPeer.h, and a transport with views of its state.
#pragma once

#include <condition_variable>

#include "GwPeer.h"
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"
#include "plccom/CPLCComKESP3/Kesp3Fixture.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/TlsTestPki.h"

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

// The records of a scan: node records apart from end records.
struct ScanSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<PlcScanRecord> nodes;
    std::vector<std::string> second;
    std::vector<std::u16string> names; // the texts of a record live only during its call
    std::vector<RTS_I32> ends;
    static void Record(void* pUser, const PlcScanRecord* pRec)
    {
        auto* self = static_cast<ScanSink*>(pUser);
        std::lock_guard<std::mutex> g(self->m);
        if (pRec->bLast != 0) {
            self->ends.push_back(pRec->lCode);
        } else {
            self->nodes.push_back(*pRec);
            self->second.emplace_back(pRec->pszSecondText);
            self->names.emplace_back(pRec->pwszNodeName);
        }
        self->cv.notify_all();
    }
    bool WaitEnd(int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !ends.empty(); });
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
            g.filterResolves = true;
            g.serviceReply = [this](const Bytes& b) { return controller.Handle(b); };
            if (more)
                more(g);
        };
    }
};

// A fixture of the gateway tests with the TLS road's test PKI in the
// runtime's settings (skipped without the openssl tool).
template <class Base>
class WithRoadPki : public Base {
protected:
    void SetUp() override
    {
        if (!OpenSslToolAvailable())
            GTEST_SKIP() << "needs the openssl tool";
        ASSERT_TRUE(MakeTlsRoadPki(dir_));
        Base::SetUp();
    }
    std::string Settings() const override { return Base::Settings() + TlsRoadPkiSettings(dir_); }
    void TearDown() override
    {
        if (!this->IsSkipped())
            Base::TearDown();
    }
    TempDir dir_;
};

} // namespace rts::test
