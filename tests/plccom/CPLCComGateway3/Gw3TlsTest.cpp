// "EncryptCommunication" 1 through the gateway: the secure channel runs
// between the transport and the simulated controller's TLS server behind the
// gateway, and the certificate is checked against the controller's address
// the configuration names, not against the gateway.
#include <mutex>

#include "Gw3Fixture.h"
#include "SimSecure.h"

namespace rts::test {
namespace {

using Gw3Tls = WithRoadPki<Gw3Test>;

// The controller's own certificate passes and the session runs through the
// secure channel; a certificate of another host is refused by the default
// verification (the mismatch is folded into the code the function sees).
TEST_F(Gw3Tls, TheSecureChannelRunsThroughTheGatewayAndChecksTheControllersIdentity)
{
    for (const char* cert : {"server", "wrong"}) {
        SCOPED_TRACE(cert);
        const bool good = std::string(cert) == "server";
        simctl::SecureServer secure([](const std::string&) {});
        std::string err;
        ASSERT_TRUE(secure.Load(dir_ / (std::string(cert) + ".pem"), dir_ / (std::string(cert) + ".key"), &err)) << err;
        std::mutex mu;
        TcpGatewayPeer gw(Serving([&](SimGateway& g) {
            g.serviceReply = [&](const Bytes& frame) {
                std::lock_guard<std::mutex> l(mu);
                return secure.Handle(frame, false, [&](const Bytes& b) { return controller.Handle(b); });
            };
        }));
        Verifier v;
        Params d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", 11740).Num("EncryptCommunication", 1);
        auto t = Through(gw.Port(), d, nullptr, 3000, 1, true, "127.0.0.1", &Verifier::Verify, &v);
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        const RTS_I32 opened = t->Open();
        const RTS_I32 session = opened == 0 ? t->CreateSession("client", nullptr, nullptr, 0) : -1;
        if (good) {
            ASSERT_EQ(opened, 0);
            EXPECT_TRUE(t->Secure());
            EXPECT_EQ(session, 0);
            EXPECT_EQ(t->Login(), 0);
            EXPECT_GE(secure.Handshakes(), 1u);
            std::lock_guard<std::mutex> g(v.m);
            ASSERT_FALSE(v.codes.empty());
            EXPECT_EQ(v.codes.back(), 0);
        } else {
            EXPECT_NE(session, 0);
            std::lock_guard<std::mutex> g(v.m);
            ASSERT_FALSE(v.codes.empty());
            EXPECT_NE(v.codes.back(), 0);
        }
        t->Close();
    }
}

} // namespace
} // namespace rts::test
