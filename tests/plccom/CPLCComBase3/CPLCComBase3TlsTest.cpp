// Encrypted communication against the simulated controller's TLS server in
// process: the TLS context, the certificate decision with the controller's
// identity, every login type inside TLS, and the exchange task (many
// exchanges, a task that is gone, destruction with an exchange pending).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "V3Fixture.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/SimServiceTransport.h"

namespace rts::test {
namespace {

// What the handler's verification function saw; by default it answers the
// pre-verification code, as the handler's default does.
struct Verdicts {
    // The transport keeps the address of this object, so tests reset it by assigning a fresh value
    // and do not replace the object itself.
    int calls = 0;
    RTS_RESULT lastCode = -1;
    std::string pemStart;
    bool acceptAll = false;
};

// Called by the client during the handshake with the certificate text and the result of its own
// checks. Its return value decides: ERR_OK lets the connection go on, whatever the checks said.
RTS_RESULT Verify(void* pUser, const char* pszCert, RTS_UI32 ulLength, RTS_RESULT preVerify)
{
    auto* v = static_cast<Verdicts*>(pUser);
    ++v->calls;
    v->lastCode = preVerify;
    // 27 is the length of the line "-----BEGIN CERTIFICATE-----"; the smaller of the two lengths
    // keeps the copy inside the certificate text.
    v->pemStart.assign(pszCert, std::min<RTS_UI32>(ulLength, 27));
    return v->acceptAll ? ERR_OK : preVerify;
}

class V3Tls : public ::testing::Test {
protected:
    // The simulated server uses the test environment's certificate and key. Encryption has to be
    // switched on explicitly, as it is off by default.
    void SetUp() override
    {
        sim.tlsCert = V3Environment::Current()->Cert();
        sim.tlsKey = V3Environment::Current()->Key();
        dev.Num("EncryptCommunication", 1);
    }
    std::unique_ptr<SimServiceTransport> Make()
    {
        auto t = std::make_unique<SimServiceTransport>(sim, cfg.get(), dev.get(), &Verify, &verdicts);
        // The TLS context is created in the constructor, so its status can be checked before Open.
        EXPECT_EQ(PLCCOMSTATUS_OK, t->GetPlcComStatus());
        EXPECT_EQ(0, t->Open());
        return t;
    }

    simctl::Config sim;
    LoggingConfig cfg{"tlsplc", 500, 1};
    Params dev;
    Verdicts verdicts;
};

// A cipher list that cannot be used must leave the client with a status and an invalid context
// handle, while the configured text can still be read back.
TEST_F(V3Tls, ContextFromTheCipherList)
{
    dev.Str("CipherSuite", "NO-SUCH-CIPHER");
    SimServiceTransport bad(sim, cfg.get(), dev.get(), &Verify, &verdicts);
    EXPECT_EQ(PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE, bad.GetPlcComStatus());
    EXPECT_EQ(RTS_INVALID_HANDLE, bad.TlsContextHandle());
    EXPECT_STREQ("NO-SUCH-CIPHER", bad.CipherSuite());
    EXPECT_TRUE(LogContains("failed to create the TLS context. No encrypted communication possible."));

    Params plain;
    SimServiceTransport off(sim, cfg.get(), plain.get());
    EXPECT_EQ(RTS_INVALID_HANDLE, off.TlsContextHandle()) << "off by default";
    EXPECT_EQ(0, off.Encrypt());
}

// Logs in with each authentication type over a new connection. One handshake and one certificate
// decision have to serve the session, the login and the connection check.
TEST_F(V3Tls, EveryLoginTypeInsideTls)
{
    static const char kKey[] = "0123456789abcdefghijABCDEFGHIJ!@";
    ASSERT_EQ(ERR_OK, SettgSetStringValue(PLCCOM3_SCRAMBLER_SECTION, PLCCOM3_SCRAMBLER_KEY, kKey, -1));
    // Client and simulated controller need the same value, so it is set on both sides.
    sim.scramblerKey = kKey;
    dev.Str("IpAddress", "127.0.0.1").Str("User", "admin").Str("Password", "secret");
    for (RTS_UI32 auth : {0u, 1u, 2u}) {
        sim.authType = auth;
        // Resets the counters so that the single call expected below belongs to this connection.
        verdicts = Verdicts{};
        auto t = Make();
        ASSERT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0)) << auth;
        EXPECT_EQ(auth, t->AuthType());
        EXPECT_EQ(0, t->Login()) << auth;
        EXPECT_EQ(0, t->CheckConnection());
        EXPECT_EQ(1u, t->Secure().Handshakes());
        EXPECT_GE(t->Secure().Requests(), 3u);
        EXPECT_EQ(1, verdicts.calls);
        EXPECT_EQ(ERR_OK, verdicts.lastCode) << "chain and identity pass";
        EXPECT_EQ("-----BEGIN CERTIFICATE-----", verdicts.pemStart);
        EXPECT_EQ(1u, t->Stats().logins);
    }
    // The settings outlive this test, so the entry is removed again.
    SettgRemoveKey(PLCCOM3_SCRAMBLER_SECTION, PLCCOM3_SCRAMBLER_KEY);
}

// Runs the certificate decision for different ways of naming the controller. A name or address
// that does not fit is reported to the application as a mismatch, and the application's answer
// then decides the connection.
TEST_F(V3Tls, ControllerIdentity)
{
    struct Case {
        const char* what;
        std::function<void(Params&)> name;
        bool acceptAll;
        RTS_I32 result;
        RTS_RESULT code;
    };
    const Case cases[] = {
        {"its address", [](Params& p) { p.Str("IpAddress", "127.0.0.1"); }, false, 0, ERR_OK},
        {"its host name as address", [](Params& p) { p.Str("IpAddress", "localhost"); }, false, 0, ERR_OK},
        {"another address", [](Params& p) { p.Str("IpAddress", "10.9.9.9"); }, false, -1, PLCCOM3_TLS_PEER_MISMATCH},
        {"another device name", [](Params& p) { p.Str("DeviceName", "otherplc"); }, false, -1, PLCCOM3_TLS_PEER_MISMATCH},
        {"another device name, accepted by the application", [](Params& p) { p.Str("DeviceName", "otherplc"); }, true, 0,
         PLCCOM3_TLS_PEER_MISMATCH},
        {"its device name", [](Params& p) { p.Str("DeviceName", "localhost"); }, false, 0, ERR_OK},
        {"a node address only", [](Params& p) { p.Str("Address", "0001.2345"); }, false, 0, ERR_OK},
    };
    for (const Case& c : cases) {
        Params p;
        p.Num("EncryptCommunication", 1);
        c.name(p);
        verdicts = Verdicts{};
        verdicts.acceptAll = c.acceptAll;
        SimServiceTransport t(sim, cfg.get(), p.get(), &Verify, &verdicts);
        ASSERT_EQ(0, t.Open());
        EXPECT_EQ(c.result, t.CreateSession("client", nullptr, nullptr, 0)) << c.what;
        // One call is expected in the refused cases too, so a refusal does not lead to a second
        // question.
        EXPECT_EQ(1, verdicts.calls) << c.what;
        EXPECT_EQ(c.code, verdicts.lastCode) << c.what;
    }
    EXPECT_TRUE(LogContains("does not name DeviceName <otherplc>"));
    EXPECT_TRUE(LogContains("nothing names the controller (node address only)"));
}

// A certificate the chain check refuses keeps its own code; the application may still accept it.
TEST_F(V3Tls, ChainRefusalIsTheApplicationsDecision)
{
    // The second certificate lies in the same directory as the environment's own, so the directory
    // is cut out of that path.
    const std::string dir = V3Environment::Current()->Cert().substr(0, V3Environment::Current()->Cert().rfind('/'));
    sim.tlsCert = dir + "/other.pem";
    sim.tlsKey = dir + "/other.key";
    dev.Str("IpAddress", "127.0.0.1");
    {
        // The inner block ends this client before the verdicts are reset and the second one is
        // built.
        auto t = Make();
        EXPECT_EQ(-1, t->CreateSession("client", nullptr, nullptr, 0));
        EXPECT_EQ(1, verdicts.calls);
        EXPECT_NE(ERR_OK, verdicts.lastCode);
        EXPECT_NE(PLCCOM3_TLS_PEER_MISMATCH, verdicts.lastCode) << "the chain's code stays";
    }
    verdicts = Verdicts{};
    verdicts.acceptAll = true;
    auto t = Make();
    EXPECT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0)) << "no second refusal after an accept";
    EXPECT_TRUE(LogContains("pre-verify did not accept certificate"));
}

// The same certificate and address pass in the identity test, so the refusal here comes from the
// missing function alone.
TEST_F(V3Tls, WithoutVerificationFunctionEveryCertificateIsRefused)
{
    dev.Str("IpAddress", "127.0.0.1");
    SimServiceTransport t(sim, cfg.get(), dev.get());
    ASSERT_EQ(0, t.Open());
    EXPECT_EQ(-1, t.CreateSession("client", nullptr, nullptr, 0));
}

// Follows the task that carries out the exchanges through normal use, a too small buffer, an
// exchange that hangs and the shutdown during it.
TEST_F(V3Tls, ManyExchangesOnTheTaskThenDestructionWithOnePending)
{
    dev.Str("IpAddress", "127.0.0.1");
    auto t = Make();
    ASSERT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(0, t->CheckConnection()) << i;
    // The 1000 checks come on top of at least two exchanges for creating the session.
    EXPECT_GE(t->Exchanges(), 1002u);
    EXPECT_NE(std::this_thread::get_id(), t->LastExchangeThread()) << "exchanges run on the encryption task";
    // A raw exchange through the task, with the reply copied into the caller's buffer.
    simctl::Order o;
    simctl::ServiceHeader h;
    h.group = 1;
    h.service = 1;
    simctl::Bytes rq = simctl::BuildService(h, {}, o);
    RTS_UI8 buf[256];
    RTS_UI8* out = buf;
    // The length is the buffer's capacity on entry and the reply's size on return, so it has to be
    // set again before each call.
    RTS_UI32 len = sizeof(buf);
    EXPECT_EQ(0, t->SendService(rq.data(), (RTS_UI32)rq.size(), &out, &len));
    EXPECT_GT(len, 20u);
    len = 21;
    EXPECT_EQ(-1, t->SendService(rq.data(), (RTS_UI32)rq.size(), &out, &len)) << "longer than the capacity";

    // An exchange that never ends by itself: the caller's wait is bounded...
    t->SetFault(SimServiceTransport::Fault::Hang);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, t->CheckConnection());
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The 3000 ms on top of the client's own limit leave room for a slow test machine.
    EXPECT_LE(waited.count(), (long)(t->ExchangeBoundMs() + 3000));
    EXPECT_TRUE(t->Hanging()) << "still pending on the task";
    EXPECT_EQ(-1, t->CheckConnection()) << "a second exchange is refused while one is pending";
    // ...and destruction aborts it, joins the task and returns within the bound.
    start = std::chrono::steady_clock::now();
    bool sawAbort = false;
    {
        // Moving the client into this block puts its destruction inside the measured time. The
        // task is stopped by an explicit call first, because the abort flag can be read only while
        // the object exists.
        std::unique_ptr<SimServiceTransport> doomed = std::move(t);
        doomed->StopTask();
        sawAbort = doomed->SawAbort();
    }
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(sawAbort) << "the pending exchange was aborted, not killed";
    EXPECT_LE(waited.count(), 1500);
}

// With the task gone nobody can finish an exchange. The caller has to notice this and return at
// once, within 200 ms, instead of waiting out the full limit.
TEST_F(V3Tls, WaitEndsWhenTheTaskIsGone)
{
    dev.Str("IpAddress", "127.0.0.1");
    auto t = Make();
    t->StopTask();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, t->CheckConnection());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              200);
}

} // namespace
} // namespace rts::test
