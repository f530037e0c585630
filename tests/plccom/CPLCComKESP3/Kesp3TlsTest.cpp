// "EncryptCommunication" 1 on the direct road: the channel wrapped in the
// secure channel against the simulated controller's TLS server, its
// certificate checked against a test CA in the runtime's certificate store and
// against the address the configuration names the controller by.
#include <mutex>

#include "Kesp3Fixture.h"
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"
#include "support/TlsTestPki.h"

namespace rts::test {
namespace {

class Kesp3Tls : public Kesp3Test {
protected:
    void SetUp() override
    {
        if (!OpenSslToolAvailable())
            GTEST_SKIP() << "needs the openssl tool";
        ASSERT_TRUE(MakeTlsRoadPki(dir_));
        Kesp3Test::SetUp();
    }
    std::string Settings() const override
    {
        return Kesp3Test::Settings() + TlsRoadPkiSettings(dir_);
    }
    void TearDown() override
    {
        if (!IsSkipped())
            Kesp3Test::TearDown();
    }
    std::unique_ptr<Kesp3> Secure(uint16_t port, Verifier& v)
    {
        Params d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", port).Num("DriverMask", 2).Num("EncryptCommunication", 1);
        return Make(d, 3000, 1, 0, &Verifier::Verify, &v);
    }
    simctl::Config Server(const std::string& name) const
    {
        simctl::Config c;
        c.tlsCert = dir_ / (name + ".pem");
        c.tlsKey = dir_ / (name + ".key");
        return c;
    }

    TempDir dir_;
};

TEST_F(Kesp3Tls, SessionLoginAndSymbolsThroughTheSecureChannel)
{
    simctl::SimController sim(Server("server"));
    ASSERT_TRUE(sim.Start());
    Verifier v;
    {
        auto t = Secure(sim.Port(), v);
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_TRUE(t->Secure());
        EXPECT_EQ(t->BufferSize(), SecChGetSecureChannelSize(512000));
        EXPECT_EQ(SecChOpenContexts(), 1u);
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t->Login(), 0);
        EXPECT_EQ(t->LoadSymbols(), 0);
        EXPECT_EQ(t->Close(), 0);
        EXPECT_EQ(SecChOpenContexts(), 0u);
        // open again, then the transport is deleted while open: the secure
        // channel and the channel go with it
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->CheckConnection(), 0);
    }
    EXPECT_EQ(SecChOpenContexts(), 0u);
    EXPECT_TRUE(Eventually([&] { return sim.Channels().empty(); }, 5000));
    std::lock_guard<std::mutex> g(v.m);
    EXPECT_EQ(v.codes, (std::vector<RTS_RESULT>{0, 0}));
}

// A certificate of the trusted CA that names another host: the mismatch is
// folded into the code the handler's function receives, which refuses it.
TEST_F(Kesp3Tls, CertificateNamingAnotherHostReachesTheHandlerAsAMismatch)
{
    simctl::SimController sim(Server("wrong"));
    ASSERT_TRUE(sim.Start());
    Verifier v;
    auto t = Secure(sim.Port(), v);
    ASSERT_EQ(t->Open(), 0);
    EXPECT_NE(t->CreateSession("client", nullptr, nullptr, 0), 0);
    EXPECT_EQ(sim.GetStats().services, 0u);
    {
        std::lock_guard<std::mutex> g(v.m);
        EXPECT_EQ(v.codes, std::vector<RTS_RESULT>{PLCCOM3_TLS_PEER_MISMATCH});
    }
    t.reset();

    // By node address alone nothing names the controller: the chain decides.
    Verifier byNode;
    Params d;
    d.Str("Address", TcpNodeText(sim.Port()).c_str()).Str("AddressType", "address").Num("DriverMask", 2);
    d.Num("EncryptCommunication", 1);
    auto u = Make(d, 3000, 1, 0, &Verifier::Verify, &byNode);
    ASSERT_EQ(u->Open(), 0);
    EXPECT_EQ(u->CreateSession("client", nullptr, nullptr, 0), 0);
    std::lock_guard<std::mutex> g(byNode.m);
    EXPECT_EQ(byNode.codes, std::vector<RTS_RESULT>{0});
}

} // namespace
} // namespace rts::test
