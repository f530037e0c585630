// TLS contexts and connections over byte strings and sockets: handshakes
// between two connections of this process, result mappings, pool limits, and
// a real peer (`openssl s_server` in a process of its own).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"
#include "security/CmpOpenSSL/CmpX509CertItf.h"
#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"
#include "support/OpenSslServerPeer.h"
#include "support/TlsBufferPair.h"

using namespace rts::test;

namespace {

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Current() = this;
        if (!OpenSslToolAvailable())
            return; // every test skips: the certificates are made with the tool
        ASSERT_TRUE(MakeTestPki(dir_.Path()));
        const std::string pki = dir_ / "PKI/";
        for (const char* sub : {"PKI", "PKI/cert", "PKI/private", "PKI/trusted", "PKI/crl"})
            dir_.MakeDir(sub);
        ASSERT_TRUE(Sh("cd '" + dir_.Path() + "' && cp server.pem PKI/cert/server.cer && cp server.key PKI/private/ && "
                       "cp dhparams.pem PKI/private/ && cp ca.pem PKI/trusted/ && "
                       "printf 'not parameters' > PKI/private/bad.pem"));
        std::string ini = "[SysFile]\r\n[CmpOpenSSL]\r\nCertStoreBase=" + pki +
                          "\r\nsrv.Cert=server.cer\r\nsrv.Method=9\r\n"
                          "cli.PrivateKey=server.key\r\ncli.Method=4\r\n"
                          "nodh.Cert=server.cer\r\nnodh.DHParams=missing.pem\r\n"
                          "nocert.Cert=missing.cer\r\n"
                          "baddh.Cert=server.cer\r\nbaddh.DHParams=bad.pem\r\n"
                          "cli13.PrivateKey=server.key\r\ncli13.Method=10\r\n"
                          "srv13.Cert=server.cer\r\nsrv13.Method=11\r\n";
        StartCrypto(dir_, SystemProvider(), ini);
        ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
        ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    }
    const TempDir& Dir() const { return dir_; }
    static TlsEnvironment*& Current()
    {
        static TlsEnvironment* s = nullptr;
        return s;
    }

private:
    TempDir dir_;
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// The contexts a test made; its fixture frees them once the test's own
// connections are closed, so no test starts on a pool an earlier one filled.
std::vector<TlsContext>& Made()
{
    static std::vector<TlsContext> v;
    return v;
}

TlsContext Kept(TlsContext h)
{
    if (h != RTS_INVALID_HANDLE)
        Made().push_back(h);
    return h;
}

// Frees what the test kept (a handle it freed itself stays invalid) and
// checks that the pools are empty: a connection left open is the code's.
class TlsPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OpenSslToolAvailable())
            GTEST_SKIP() << "no openssl command to make the test certificates and run the peers";
    }
    void TearDown() override
    {
        for (TlsContext h : Made())
            TlsFreeContext(h);
        Made().clear();
        EXPECT_EQ(TlsOpenConnections(), 0u);
        EXPECT_EQ(TlsOpenContexts(), 0u);
    }
};
using TlsBuffer = TlsPool;
using TlsContextMethods = TlsPool;
using TlsContextSettings = TlsPool;
using TlsMapping = TlsPool;
using TlsSocketClass = TlsPool;
using TlsSocketPeer = TlsPool;
using TlsSocketPair = TlsPool;

TlsContext ServerContext()
{
    RTS_RESULT r = ERR_FAILED;
    TlsContext h = Kept(TlsCreateContext("srv", &r));
    EXPECT_EQ(r, ERR_OK);
    return h;
}

struct CallbackLog {
    int calls = 0;
    RTS_RESULT pre = ERR_OK;
    RTS_RESULT answer = ERR_OK;
};

RTS_RESULT Verify(X509CertHandle, RTS_RESULT pre, void* pUser)
{
    auto* log = static_cast<CallbackLog*>(pUser);
    ++log->calls;
    log->pre = pre;
    return log->answer;
}

TlsContext ClientContext(RTS_UI32 method, RTS_I32 flags, CallbackLog* pLog)
{
    RTS_RESULT r = ERR_FAILED;
    TlsContext h =
        Kept(TlsCreateContext3(RTS_INVALID_HANDLE, method, nullptr, flags, pLog ? Verify : nullptr, pLog, &r));
    EXPECT_EQ(r, ERR_OK) << method;
    return h;
}

// A server of the settings and a client from no certificate whose callback
// accepts the peer whatever the pre-verification said, both connected.
struct Pair {
    Pair()
    {
        sctx = ServerContext();
        cctx = ClientContext(TLS_METHOD_CLIENT_TLS12, -1, &log);
        opened = cli.Open(cctx) && srv.Open(sctx);
        if (opened)
            Handshake(cli, srv, &rc, &rs);
    }
    CallbackLog log;
    TlsContext sctx = RTS_INVALID_HANDLE, cctx = RTS_INVALID_HANDLE;
    End cli, srv;
    bool opened = false;
    RTS_RESULT rc = ERR_FAILED, rs = ERR_FAILED;
};

TEST_F(TlsBuffer, HandshakeAndDataBothWays)
{
    TlsContext sctx, cctx;
    {
        Pair p;
        ASSERT_TRUE(p.opened);
        ASSERT_EQ(p.rc, ERR_OK);
        ASSERT_EQ(p.rs, ERR_OK);
        sctx = p.sctx;
        cctx = p.cctx;
        End& cli = p.cli;
        End& srv = p.srv;
        CallbackLog& log = p.log;
        EXPECT_EQ(TlsGetConnectionState(cli.h), TLS_STATE_ESTABLISHED);
        EXPECT_EQ(TlsGetConnectionState(srv.h), TLS_STATE_ESTABLISHED);
        EXPECT_EQ(log.calls, 1);
        // the client's list of trusted certificates is empty: the issuer is unknown
        EXPECT_EQ(log.pre, 1791 + 20);

        RTS_RESULT r = ERR_FAILED;
        EXPECT_EQ(TlsWrite(cli.h, "ping", 4, &r), 4);
        EXPECT_EQ(r, ERR_OK);
        EXPECT_EQ(TlsBufferNumOfWrittenBlocks(cli.h), 1u);
        Deliver(cli, srv);
        char buf[32] = {};
        EXPECT_EQ(TlsRead(srv.h, buf, sizeof(buf), &r), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        EXPECT_EQ(TlsRead(srv.h, buf, sizeof(buf), &r), 0);
        EXPECT_EQ(r, ERR_TLS_WANT_READ); // the input is used up
        EXPECT_EQ(TlsRead(srv.h, buf, 0, &r), 0);
        EXPECT_EQ(r, ERR_PARAMETER);

        EXPECT_EQ(TlsWrite(srv.h, "pong!", 5, &r), 5);
        Deliver(srv, cli);
        EXPECT_EQ(TlsRead(cli.h, buf, sizeof(buf), &r), 5);
        EXPECT_EQ(std::string(buf, 5), "pong!");
    }
    EXPECT_EQ(TlsFreeContext(cctx), ERR_OK);
    EXPECT_EQ(TlsFreeContext(sctx), ERR_OK);
    EXPECT_EQ(TlsOpenConnections(), 0u);
}

TEST_F(TlsBuffer, ShutdownTakesTwoStepsAndEndsInShutDown)
{
    Pair p;
    ASSERT_EQ(p.rc, ERR_OK);
    End& cli = p.cli;
    End& srv = p.srv;

    EXPECT_EQ(TlsShutdown(cli.h), ERR_TLS_WANT_CONNECT); // alert sent, the peer's awaited
    EXPECT_EQ(TlsGetConnectionState(cli.h), TLS_STATE_SHUTTING_DOWN);
    Deliver(cli, srv);
    char buf[8];
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsRead(srv.h, buf, sizeof(buf), &r), 0);
    EXPECT_EQ(r, ERR_TLS_CLOSED);
    EXPECT_EQ(TlsShutdown(srv.h), ERR_OK);
    Deliver(srv, cli);
    EXPECT_EQ(TlsShutdown(cli.h), ERR_OK);
    EXPECT_EQ(TlsGetConnectionState(cli.h), TLS_STATE_SHUT_DOWN);
}

TEST_F(TlsBuffer, ContextInUseIsKeptAndPoolLimitsHold)
{
    TlsContext sctx = ServerContext();
    std::vector<RtsByteString> strings(2 * (CMPOPENSSL_MAX_CONNECTIONS + 1));
    std::vector<TlsConnection> open;
    for (RTS_UI32 i = 0; i < CMPOPENSSL_MAX_CONNECTIONS; ++i) {
        RTS_RESULT r = ERR_FAILED;
        open.push_back(TlsBufferOpen(sctx, &strings[2 * i], &strings[2 * i + 1], &r));
        ASSERT_EQ(r, ERR_OK) << i;
    }
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsBufferOpen(sctx, &strings[200], &strings[201], &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(TlsFreeContext(sctx), ERR_FAILED); // connections still use it
    for (TlsConnection h : open)
        EXPECT_EQ(TlsClose(h), ERR_OK);
    EXPECT_EQ(TlsClose(open[0]), ERR_PARAMETER); // closed handles stay dead
    EXPECT_EQ(TlsFreeContext(sctx), ERR_OK);
    EXPECT_EQ(TlsFreeContext(sctx), ERR_PARAMETER);
    EXPECT_EQ(TlsFreeContext(RTS_INVALID_HANDLE), ERR_PARAMETER);

    std::vector<TlsContext> ctxs;
    for (RTS_UI32 i = 0; i < CMPOPENSSL_MAX_CONTEXTS; ++i)
        ctxs.push_back(ClientContext(TLS_METHOD_CLIENT_ANY, -1, nullptr));
    EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    for (TlsContext h : ctxs)
        TlsFreeContext(h);
}

TEST_F(TlsBuffer, BufferOperationsRefuseBadArguments)
{
    TlsContext sctx = ServerContext();
    RtsByteString a{}, b{};
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsBufferOpen(sctx, nullptr, &b, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(TlsBufferOpen(RTS_INVALID_HANDLE, &a, &b, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataSent(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataToSendAvailable(RTS_INVALID_HANDLE), 0u);
    EXPECT_EQ(TlsConnect(0), ERR_PARAMETER);
    EXPECT_EQ(TlsFreeContext(sctx), ERR_OK);
}

TEST_F(TlsContextMethods, MethodTable)
{
    struct Case {
        RTS_UI32 method;
        bool made;
    } cases[] = {{0, false}, {2, true}, {3, true}, {4, true}, {5, false}, {10, true}, {12, false},
                 // server methods need a certificate and a key
                 {6, false}, {7, false}, {9, false}, {11, false}};
    for (const Case& c : cases) {
        RTS_RESULT r = ERR_OK;
        TlsContext h = Kept(TlsCreateContext2(RTS_INVALID_HANDLE, c.method, nullptr, -1, &r));
        EXPECT_EQ(h != RTS_INVALID_HANDLE, c.made) << c.method;
        EXPECT_EQ(r, c.made ? ERR_OK : ERR_FAILED) << c.method;
        if (h != RTS_INVALID_HANDLE)
            TlsFreeContext(h);
    }
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, 2, "NO-SUCH-CIPHER", -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    // the certificate layer refuses a handle it never issued
    EXPECT_EQ(TlsCreateContext2((X509CertHandle)0x1234, 9, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
}

TEST_F(TlsContextMethods, VersionsThatDoNotMeetFailTheHandshake)
{
    // TLS 1.2 only against a TLS 1.3 server: a library failure, never success
    RTS_RESULT r = ERR_FAILED;
    TlsContext cctx = ClientContext(TLS_METHOD_CLIENT_TLS12, TLS_VERIFY_NONE, nullptr);
    auto src = [](RTS_HANDLE, X509** ppCert, EVP_PKEY** ppKey) -> RTS_RESULT {
        RTS_RESULT rr = ERR_FAILED;
        BIO* b = BIO_new_sysfile((TlsEnvironment::Current()->Dir() / "server.pem").c_str(), 0);
        *ppCert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_sysfile((TlsEnvironment::Current()->Dir() / "server.key").c_str(), 0);
        *ppKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        rr = *ppCert != nullptr && *ppKey != nullptr ? ERR_OK : ERR_FAILED;
        return rr;
    };
    // the store's own source comes back at the end, whatever the test asserted
    struct Restore {
        rts::openssl::PF_CertificateWithKey pf;
        ~Restore() { rts::openssl::SetCertificateSource(pf); }
    } restore{rts::openssl::SetCertificateSource(src)};
    TlsContext sctx = Kept(TlsCreateContext2((X509CertHandle)1, TLS_METHOD_SERVER_TLS13, nullptr, -1, &r));
    ASSERT_EQ(r, ERR_OK);
    End cli, srv;
    ASSERT_TRUE(cli.Open(cctx));
    ASSERT_TRUE(srv.Open(sctx));
    RTS_RESULT rc, rs;
    Handshake(cli, srv, &rc, &rs);
    EXPECT_EQ(rs, ERR_FAILED);
    EXPECT_EQ(rc, ERR_FAILED);
    EXPECT_NE(TlsGetConnectionState(srv.h), TLS_STATE_ESTABLISHED);
}

TEST_F(TlsContextMethods, VerifyFlagsTable)
{
    // without a trust list the pre-verification fails; the flags decide whether that ends the handshake
    struct Case {
        RTS_I32 flags;
        RTS_RESULT client;
    } cases[] = {{-1, ERR_TLS_CERT_REJECTED},
                 {0, ERR_TLS_CERT_REJECTED}, // a client verifies unless told "none"
                 {TLS_VERIFY_NONE, ERR_OK},
                 {TLS_VERIFY_PEER, ERR_TLS_CERT_REJECTED},
                 {TLS_VERIFY_PEER | TLS_VERIFY_FAIL_IF_NO_PEER_CERT | TLS_VERIFY_CLIENT_ONCE, ERR_TLS_CERT_REJECTED}};
    TlsContext sctx = ServerContext();
    for (const Case& c : cases) {
        TlsContext cctx = ClientContext(TLS_METHOD_CLIENT_TLS12, c.flags, nullptr);
        {
            End cli, srv;
            ASSERT_TRUE(cli.Open(cctx));
            ASSERT_TRUE(srv.Open(sctx));
            RTS_RESULT rc, rs;
            Handshake(cli, srv, &rc, &rs);
            EXPECT_EQ(rc, c.client) << c.flags;
        }
        EXPECT_EQ(TlsFreeContext(cctx), ERR_OK);
    }
    TlsFreeContext(sctx);
}

RTS_RESULT Refuse(X509CertHandle, RTS_RESULT, void* pUser)
{
    ++*static_cast<int*>(pUser);
    return ERR_FAILED;
}

RTS_RESULT Throws(X509CertHandle, RTS_RESULT, void* pUser)
{
    ++*static_cast<int*>(pUser);
    throw std::runtime_error("verify");
}

// The client's result of a handshake with the settings' server, the client
// judging the peer with the callback.
RTS_RESULT ClientHandshakeWith(TlsVerifyFunc pfVerify, void* pUser)
{
    TlsContext sctx = ServerContext();
    RTS_RESULT r = ERR_FAILED;
    TlsContext cctx =
        Kept(TlsCreateContext3(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, -1, pfVerify, pUser, &r));
    End cli, srv;
    if (!cli.Open(cctx) || !srv.Open(sctx)) {
        ADD_FAILURE() << "open";
        return ERR_FAILED;
    }
    RTS_RESULT rc, rs;
    Handshake(cli, srv, &rc, &rs);
    return rc;
}

TEST_F(TlsContextMethods, RejectingCallbackFailsWithRejectedAndQuarantines)
{
    int calls = 0;
    EXPECT_EQ(ClientHandshakeWith(Refuse, &calls), ERR_TLS_CERT_REJECTED);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(Sh("ls '" + TlsEnvironment::Current()->Dir().Path() + "/pki/quarantine/' | grep -q '\\.der$'"));
}

// The library calls the component's verify step from its own C code: a throw
// there (here from the caller's callback) ends as a refused peer, never as an
// exception through the library, and the next handshake goes on.
TEST_F(TlsContextMethods, ThrowingCallbackFailsTheHandshakeAndTheLibraryGoesOn)
{
    int calls = 0;
    // the library's own verdict stands: the issuer is unknown
    EXPECT_EQ(ClientHandshakeWith(Throws, &calls), 1791 + 20);
    EXPECT_EQ(calls, 1);
    Pair p;
    EXPECT_EQ(p.rc, ERR_OK);
    EXPECT_EQ(p.rs, ERR_OK);
}

// With a certificate store, the transport's callback sees a peer handle the store issued: a
// callback that throws must still leave that handle closed.
namespace fakestore {
int g_issued = 0;
int g_closed = 0;
RTS_RESULT Verdict(X509_STORE_CTX*, X509*) { return ERR_OK; }
RTS_HANDLE Handle(X509* pCert)
{
    ++g_issued;
    return pCert;
}
RTS_RESULT Close(RTS_HANDLE)
{
    ++g_closed;
    return ERR_OK;
}
void Rejected(X509*) {}
const rts::openssl::TlsCertificateStore kStore = {Verdict, Handle, Close, Rejected};
} // namespace fakestore

TEST_F(TlsContextMethods, ThrowingCallbackLeavesNoPeerHandleOfTheStoreOpen)
{
    fakestore::g_issued = fakestore::g_closed = 0;
    const auto* before = rts::openssl::SetTlsCertificateStore(&fakestore::kStore);
    int calls = 0;
    EXPECT_NE(ClientHandshakeWith(Throws, &calls), ERR_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fakestore::g_issued, 1);
    EXPECT_EQ(fakestore::g_closed, fakestore::g_issued);
    // and a callback that answers closes it as before
    EXPECT_EQ(ClientHandshakeWith(Refuse, &calls), ERR_TLS_CERT_REJECTED);
    EXPECT_EQ(fakestore::g_issued, 2);
    EXPECT_EQ(fakestore::g_closed, 2);
    rts::openssl::SetTlsCertificateStore(before);
}

TEST_F(TlsContextSettings, NamespacesAndFiles)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsCreateContext("absent", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(TlsCreateContext(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    for (const char* ns : {"nocert", "nodh", "baddh"}) {
        EXPECT_EQ(TlsCreateContext(ns, &r), RTS_INVALID_HANDLE) << ns;
        EXPECT_EQ(r, ERR_FAILED) << ns;
    }
    EXPECT_TRUE(LogContains("Unable to read DiffieHellman parameters from file"));
    // only PrivateKey given: the certificate's default name fills in
    TlsContext h = Kept(TlsCreateContext("cli", &r));
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(TlsFreeContext(h), ERR_OK);
}

TEST_F(TlsMapping, VerifyResults)
{
    struct Case {
        long v;
        RTS_RESULT r;
    } cases[] = {{0, ERR_OK}, {1, 1847}, {2, 1793}, {10, 1801}, {20, 1811}, {49, 1840},
                 {50, ERR_TLS_CERT_REJECTED}, {51, 1841}, {54, 1844}, {55, 1847}};
    for (const Case& c : cases)
        EXPECT_EQ(rts::openssl::MapVerifyResult(c.v), c.r) << c.v;
}

// ---- TLS sockets -------------------------------------------------------------------------

struct TlsSocket {
    explicit TlsSocket(TlsContext ctx, RTS_UI32 mode = SYSSOCK_KIND_TLS)
    {
        RTS_RESULT r = ERR_FAILED;
        inst = TlsSockCreateInstance(CLASSID_CTlsSocket, &r);
        auto* base = static_cast<CmpInstanceBase*>(inst);
        itf = static_cast<SysSockItf*>(base->pfQueryInterface(inst, ITFID_ISysSocket, &r));
        SysSockCreateParams p{};
        p.ulKind = mode;
        p.u.pTlsParams = (void*)ctx;
        h = itf->pfCreate(inst, CLASSID_CTlsSocket, &p, &result);
    }
    ~TlsSocket()
    {
        if (h != RTS_INVALID_HANDLE)
            itf->pfClose(h);
        TlsSockDeleteInstance(inst);
    }
    // Connects and runs the handshake, waiting on the socket between steps.
    RTS_RESULT Connect(int port)
    {
        SysSockAddress a = socktest::Loopback(htons((RTS_UI16)port));
        RTS_RESULT r = ERR_SOCK_WOULD_BLOCK;
        for (int i = 0; i < 200 && r == ERR_SOCK_WOULD_BLOCK; ++i) {
            r = itf->pfConnect(h, &a, sizeof(a));
            if (r == ERR_SOCK_WOULD_BLOCK)
                Wait(100, TlsGetConnectionState(h) == TLS_STATE_NEW); // the TCP connect needs writable
        }
        return r;
    }
    // For a socket in mode 3: connects plain, then runs the handshake on the
    // connection itself, whose result keeps the exact TLS or certificate code.
    RTS_RESULT ConnectTelling(int port)
    {
        SysSockAddress a = socktest::Loopback(htons((RTS_UI16)port));
        RTS_RESULT r = itf->pfConnect(h, &a, sizeof(a));
        for (int i = 0; i < 100 && r == ERR_SOCK_WOULD_BLOCK; ++i) {
            Wait(100, true);
            r = itf->pfConnect(h, &a, sizeof(a));
        }
        if (r != ERR_OK || TlsGetConnectionState(h) != TLS_STATE_PLAIN)
            return r;
        r = ERR_TLS_WANT_READ;
        for (int i = 0; i < 100 && (r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE); ++i) {
            r = TlsConnect(h);
            if (r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE)
                Wait(100);
        }
        return r;
    }
    // Listens on a loopback port the system picks; the port, or 0.
    int Listen(int backlog)
    {
        SysSockAddress a = socktest::Loopback(0);
        RTS_I32 size = sizeof(a);
        if (itf->pfBind(h, &a, sizeof(a)) != ERR_OK || itf->pfListen(h, backlog) != ERR_OK ||
            itf->pfGetSockName(h, &a, &size) != ERR_OK)
            return 0;
        return ntohs(a.sin_port);
    }
    // Accepts one connection within about ten seconds; eachTry runs between the tries.
    RTS_HANDLE AcceptOne(RTS_RESULT* pResult, const std::function<void()>& eachTry = {})
    {
        RTS_HANDLE c = RTS_INVALID_HANDLE;
        for (int i = 0; i < 100 && c == RTS_INVALID_HANDLE; ++i) {
            Wait(100);
            SysSockAddress from{};
            RTS_I32 fs = sizeof(from);
            c = itf->pfAccept(itf, CLASSID_CTlsSocket, h, &from, &fs, pResult);
            if (eachTry)
                eachTry();
        }
        return c;
    }
    void Wait(int ms, bool bWritable = false)
    {
        SysSockFdSet set{};
        itf->pfFdInit(h, &set);
        SysSockTimeout t{0, ms * 1000};
        RTS_I32 n = 0;
        itf->pfSelect(h, 0, bWritable ? nullptr : &set, bWritable ? &set : nullptr, nullptr, &t, &n);
    }
    void* inst = nullptr;
    SysSockItf* itf = nullptr;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_FAILED;
};

TEST_F(TlsSocketClass, CreateRefusesOtherClassesAndModes)
{
    TlsContext cctx = ClientContext(TLS_METHOD_CLIENT_ANY, -1, nullptr);
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(TlsSockCreateInstance(CLASSID_CSysSocket, &r), nullptr);
    {
        TlsSocket s(cctx);
        ASSERT_NE(s.h, RTS_INVALID_HANDLE);
        SysSockCreateParams p{};
        p.ulKind = SYSSOCK_KIND_PLAIN;
        p.u.pTlsParams = (void*)cctx;
        EXPECT_EQ(s.itf->pfCreate(s.inst, CLASSID_CTlsSocket, &p, &r), RTS_INVALID_HANDLE);
        p.ulKind = SYSSOCK_KIND_TLS;
        EXPECT_EQ(s.itf->pfCreate(s.inst, CLASSID_CSysSocket, &p, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(s.itf->pfGetClass(s.h, &r), (CLASSID)CLASSID_CTlsSocket);
        EXPECT_EQ(static_cast<CmpInstanceBase*>(s.inst)->pfQueryInterface(s.inst, 999, &r), nullptr);
        EXPECT_EQ(r, ERR_NOT_SUPPORTED);

        RTS_UI32 v = 1;
        EXPECT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_TLS, &v, 4), ERR_TLS_WRONG_MODE);
        // the server name is kept terminated and read back with its terminator counted
        char name[16] = {};
        RTS_I32 len = sizeof(name);
        EXPECT_EQ(s.itf->pfGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, name, &len), ERR_FAILED);
        EXPECT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, (void*)"localhostXX", 9), ERR_OK);
        EXPECT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, (void*)"localhost", 9), ERR_OK);
        EXPECT_EQ(s.itf->pfGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, name, &len), ERR_OK);
        EXPECT_EQ(len, 10);
        EXPECT_STREQ(name, "localhost");
        EXPECT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, nullptr, 9), ERR_PARAMETER);

        char buf[4];
        s.itf->pfRecv(s.h, buf, sizeof(buf), 0, &r);
        EXPECT_EQ(r, ERR_FAILED); // not connected yet
        s.itf->pfRecvFrom(s.h, buf, sizeof(buf), 0, nullptr, 0, &r);
        EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);
    }
    {
        TlsSocket plain(cctx, SYSSOCK_KIND_TLS_STARTTLS);
        ASSERT_NE(plain.h, RTS_INVALID_HANDLE);
        RTS_I32 len = 4;
        RTS_UI32 v = 0;
        EXPECT_EQ(plain.itf->pfGetOption(plain.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_TLS, &v, &len), ERR_FAILED);
        SysSockAddress a = socktest::Loopback(0);
        ASSERT_EQ(plain.itf->pfBind(plain.h, &a, sizeof(a)), ERR_OK);
        ASSERT_EQ(plain.itf->pfListen(plain.h, 1), ERR_OK);
        RTS_I32 size = sizeof(a);
        EXPECT_EQ(plain.itf->pfAccept(plain.itf, CLASSID_CTlsSocket, plain.h, &a, &size, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_TLS_WRONG_MODE);
    }
    // select: no sets at all, and a buffer connection among the handles
    TlsSocket s(cctx);
    RTS_I32 n = 0;
    EXPECT_EQ(s.itf->pfSelect(s.h, 0, nullptr, nullptr, nullptr, nullptr, &n), ERR_PARAMETER);
    RtsByteString a{}, b{};
    TlsConnection buf = TlsBufferOpen(cctx, &a, &b, &r);
    SysSockFdSet set{};
    set.fd_count = 1;
    set.fd_array[0] = buf;
    SysSockTimeout t{0, 0};
    EXPECT_EQ(s.itf->pfSelect(s.h, 0, &set, nullptr, nullptr, &t, &n), ERR_PARAMETER);
    TlsClose(buf);
}

// What an instance hands out points at the barriers, never at the bare
// functions, so nothing a socket operation throws reaches its caller.
TEST_F(TlsSocketClass, InstanceTablesHoldEachOperationBehindItsBarrier)
{
    namespace ts = rts::openssl::tlssock;
    TlsSocket s(ClientContext(TLS_METHOD_CLIENT_ANY, -1, nullptr));
    const SysSockItf& i = *s.itf;
    const struct {
        const char* name;
        bool behind;
    } cases[] = {
        {"query interface", static_cast<CmpInstanceBase*>(s.inst)->pfQueryInterface ==
                                RTS_NOTHROW_FN(ts::TlsSockQueryInterface)},
        {"create", i.pfCreate == RTS_NOTHROW_FN(ts::TlsSockCreate)},
        {"close", i.pfClose == RTS_NOTHROW_FN(ts::TlsSockClose)},
        {"set option", i.pfSetOption == RTS_NOTHROW_FN(ts::TlsSockSetOption)},
        {"get option", i.pfGetOption == RTS_NOTHROW_FN(ts::TlsSockGetOption)},
        {"bind", i.pfBind == RTS_NOTHROW_FN(ts::TlsSockBind)},
        {"listen", i.pfListen == RTS_NOTHROW_FN(ts::TlsSockListen)},
        {"accept", i.pfAccept == RTS_NOTHROW_FN(ts::TlsSockAccept)},
        {"connect", i.pfConnect == RTS_NOTHROW_FN(ts::TlsSockConnect)},
        {"select", i.pfSelect == RTS_NOTHROW_FN(ts::TlsSockSelect)},
        {"shutdown", i.pfShutdown == RTS_NOTHROW_FN(ts::TlsSockShutdown)},
        {"ioctl", i.pfIoctl == RTS_NOTHROW_FN(ts::TlsSockIoctl)},
        {"fd isset", i.pfFdIsset == RTS_NOTHROW_FN(ts::TlsSockFdIsset)},
        {"fd init", i.pfFdInit == RTS_NOTHROW_FN(ts::TlsSockFdInit)},
        {"recv", i.pfRecv == RTS_NOTHROW_FN(ts::TlsSockRecv)},
        {"send", i.pfSend == RTS_NOTHROW_FN(ts::TlsSockSend)},
        {"recv from", i.pfRecvFrom == RTS_NOTHROW_FN(ts::TlsSockRecvFrom)},
        {"send to", i.pfSendTo == RTS_NOTHROW_FN(ts::TlsSockSendTo)},
        {"peer name", i.pfGetPeerName == RTS_NOTHROW_FN(ts::TlsSockGetPeerName)},
        {"sock name", i.pfGetSockName == RTS_NOTHROW_FN(ts::TlsSockGetSockName)},
        {"class", i.pfGetClass == RTS_NOTHROW_FN(ts::TlsSockGetClassId)},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(c.behind) << c.name;
}

TEST_F(TlsSocketPeer, HandshakeAndDataBothWaysWithOpenSslServer)
{
    OpenSslServer peer(TlsEnvironment::Current()->Dir().Path(), {"-tls1_2", "-rev", "-dhparam", "dhparams.pem"});
    ASSERT_TRUE(peer.ready) << peer.output;
    RTS_RESULT r = ERR_FAILED;
    TlsContext cctx = Kept(TlsCreateContext("cli", &r)); // trusts the test CA
    ASSERT_EQ(r, ERR_OK);
    {
        TlsSocket s(cctx);
        ASSERT_NE(s.h, RTS_INVALID_HANDLE);
        ASSERT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, (void*)"localhost", 9), ERR_OK);
        ASSERT_EQ(s.Connect(peer.port), ERR_OK) << peer.output;
        EXPECT_EQ(TlsGetConnectionState(s.h), TLS_STATE_ESTABLISHED);
        EXPECT_EQ(s.itf->pfSend(s.h, "hello\n", 6, 0, &r), 6u);
        EXPECT_EQ(r, ERR_OK);
        std::string got;
        char buf[64];
        for (int i = 0; i < 100 && got.find("olleh") == std::string::npos; ++i) {
            s.Wait(100);
            RTS_SIZE n = s.itf->pfRecv(s.h, buf, sizeof(buf), 0, &r);
            if (r == ERR_OK)
                got.append(buf, n);
            else
                ASSERT_EQ(r, ERR_SOCK_WOULD_BLOCK);
        }
        EXPECT_NE(got.find("olleh"), std::string::npos) << got;
    }
    EXPECT_EQ(TlsFreeContext(cctx), ERR_OK);
}

TEST_F(TlsSocketPeer, CertificateForAnotherHostIsRefused)
{
    OpenSslServer peer(TlsEnvironment::Current()->Dir().Path(), {"-tls1_2"});
    ASSERT_TRUE(peer.ready) << peer.output;
    RTS_RESULT r = ERR_FAILED;
    TlsContext cctx = Kept(TlsCreateContext("cli", &r)); // trusts the issuer, but the name is not the certificate's
    TlsSocket s(cctx, SYSSOCK_KIND_TLS_STARTTLS);
    ASSERT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, (void*)"other.example", 13), ERR_OK);
    // the socket interface only says "would block" or "failed"; the connection tells why
    EXPECT_EQ(s.ConnectTelling(peer.port), ERR_TLS_CERT_LAST) << peer.output; // a host name mismatch has no code of its own
    EXPECT_NE(TlsGetConnectionState(s.h), TLS_STATE_ESTABLISHED);
}

TEST_F(TlsSocketPeer, PeerGoneWithoutCloseAlertIsASyscallEnd)
{
    OpenSslServer peer(TlsEnvironment::Current()->Dir().Path(), {"-tls1_2", "-rev"});
    ASSERT_TRUE(peer.ready) << peer.output;
    RTS_RESULT r = ERR_FAILED;
    TlsContext cctx = Kept(TlsCreateContext("cli", &r));
    TlsSocket s(cctx);
    ASSERT_EQ(s.Connect(peer.port), ERR_OK) << peer.output;
    peer.Kill();
    char buf[16];
    RTS_RESULT rr = ERR_TLS_WANT_READ;
    for (int i = 0; i < 100 && rr == ERR_TLS_WANT_READ; ++i) {
        s.Wait(100);
        TlsRead(s.h, buf, sizeof(buf), &rr);
    }
    EXPECT_EQ(rr, ERR_TLS_SYSCALL);
    s.itf->pfRecv(s.h, buf, sizeof(buf), 0, &r);
    EXPECT_EQ(r, ERR_FAILED);
}

} // namespace

namespace {

TEST_F(TlsSocketPeer, CertificateOfAnUntrustedIssuerIsRefused)
{
    OpenSslServer peer(TlsEnvironment::Current()->Dir().Path(), {"-tls1_2"});
    ASSERT_TRUE(peer.ready) << peer.output;
    TlsContext cctx = ClientContext(TLS_METHOD_CLIENT_TLS12, -1, nullptr); // trusts no one
    {
        TlsSocket s(cctx);
        EXPECT_EQ(s.Connect(peer.port), ERR_FAILED); // the socket interface only tells "failed"
    }
    OpenSslServer again(TlsEnvironment::Current()->Dir().Path(), {"-tls1_2"});
    ASSERT_TRUE(again.ready) << again.output;
    TlsSocket s(cctx, SYSSOCK_KIND_TLS_STARTTLS);
    EXPECT_EQ(s.ConnectTelling(again.port), ERR_TLS_CERT_REJECTED);
}

} // namespace

namespace {

// A TLS server socket of this component and a TLS client socket connected to
// it over the loopback; the server's handshake runs on in receive calls.
TEST_F(TlsSocketPair, AcceptedHandshakeGoesOnInReceiveAndSelectSeesBufferedData)
{
    TlsContext sctx = ServerContext();
    TlsContext cctx = ClientContext(TLS_METHOD_CLIENT_TLS12, TLS_VERIFY_NONE, nullptr);
    TlsSocket listener(sctx);
    int port = listener.Listen(4);
    ASSERT_NE(port, 0);
    SysSockAddress a = socktest::Loopback(htons((RTS_UI16)port));

    TlsSocket cli(cctx);
    SysSockAddress to = a;
    RTS_RESULT rc = cli.itf->pfConnect(cli.h, &to, sizeof(to));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE srv = listener.AcceptOne(&r, [&] {
        if (rc == ERR_SOCK_WOULD_BLOCK)
            rc = cli.itf->pfConnect(cli.h, &to, sizeof(to));
    });
    ASSERT_NE(srv, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK); // the client's hello may not have come yet
    char buf[64];
    RTS_RESULT rs = ERR_SOCK_WOULD_BLOCK;
    for (int i = 0; i < 200 && (rs != ERR_OK || rc != ERR_OK); ++i) {
        if (rc == ERR_SOCK_WOULD_BLOCK)
            rc = cli.itf->pfConnect(cli.h, &to, sizeof(to));
        if (rs == ERR_SOCK_WOULD_BLOCK) {
            EXPECT_EQ(listener.itf->pfRecv(srv, buf, sizeof(buf), 0, &rs), 0u); // a handshake step, no data
        }
        SysSockFdSet set{};
        set.fd_count = 2;
        set.fd_array[0] = srv;
        set.fd_array[1] = cli.h;
        SysSockTimeout t{0, 20000};
        RTS_I32 n = 0;
        cli.itf->pfSelect(cli.h, 0, &set, nullptr, nullptr, &t, &n);
    }
    ASSERT_EQ(rs, ERR_OK);
    ASSERT_EQ(rc, ERR_OK);
    EXPECT_EQ(TlsGetConnectionState(srv), TLS_STATE_ESTABLISHED);

    EXPECT_EQ(listener.itf->pfSend(srv, "0123456789", 10, 0, &r), 10u);
    RTS_SIZE got = 0;
    for (int i = 0; i < 100 && got == 0; ++i) {
        cli.Wait(100);
        got = cli.itf->pfRecv(cli.h, buf, 1, 0, &r); // one byte: the other nine stay decrypted inside
    }
    ASSERT_EQ(got, 1u);
    // nothing waits on the socket, yet the handle is ready: a read gets the rest at once
    SysSockFdSet set{};
    set.fd_count = 1;
    set.fd_array[0] = cli.h;
    SysSockTimeout t{1, 0};
    RTS_I32 n = 0;
    EXPECT_EQ(cli.itf->pfSelect(cli.h, 0, &set, nullptr, nullptr, &t, &n), ERR_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(set.fd_count, 1u);
    EXPECT_EQ(cli.itf->pfRecv(cli.h, buf, sizeof(buf), 0, &r), 9u);
    EXPECT_EQ(std::string(buf, 9), "123456789");
    EXPECT_EQ(listener.itf->pfClose(srv), ERR_OK);
}

} // namespace

namespace {

// ---- what a context's settings open up ------------------------------------------------------

// A caller's cipher list is passed through, and what it opens up is said once
// when the context is made; so is a method that can never complete a handshake.
TEST_F(TlsContextMethods, WeakSettingsAreLoggedWhenTheContextIsMade)
{
    const std::string all = "TlsCreateContext: The cipher list";
    const std::string never = "never completes a handshake";
    struct Case {
        RTS_UI32 method;
        const char* ciphers;
        const char* said; // the one warning expected, or none
    } cases[] = {
        {TLS_METHOD_CLIENT_ANY, "ALL:eNULL:@SECLEVEL=0", "enables NULL or export ciphers and protocols below TLS 1.2."},
        {TLS_METHOD_CLIENT_TLS12, "ALL:eNULL:@SECLEVEL=0", "enables NULL or export ciphers."},
        {TLS_METHOD_CLIENT_ANY, "HIGH:@SECLEVEL=0", "enables protocols below TLS 1.2."},
        {TLS_METHOD_CLIENT_ANY, "ALL:eNULL", nullptr}, // above level 0 the library refuses them anyway
        {TLS_METHOD_CLIENT_TLS12, nullptr, nullptr},
        {TLS_METHOD_CLIENT_TLS13, nullptr, nullptr},
        {1, nullptr, "This OpenSSL has no SSL 3.0"},
        {3, nullptr, "TLS 1.1 needs security level 0"},
        {3, "DEFAULT:@SECLEVEL=0", "enables protocols below TLS 1.2."},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.method) + " " + (c.ciphers ? c.ciphers : "");
        LogAdd(nullptr, 0, LOG_INFO, 0, 0, "test context %s", what.c_str());
        RTS_RESULT r = ERR_FAILED;
        TlsContext h = Kept(TlsCreateContext2(RTS_INVALID_HANDLE, c.method, c.ciphers, -1, &r));
        ASSERT_EQ(r, ERR_OK) << what;
        // the warnings logged since the marker
        std::vector<std::string> said;
        std::vector<LogEntry> entries = LogEntries();
        for (size_t i = entries.size(); i-- > 0;) {
            std::string t = entries[i].szInfo;
            if (t == "test context " + what)
                break;
            if (t.find(all) != std::string::npos || t.find(never) != std::string::npos)
                said.push_back(t);
        }
        ASSERT_EQ(said.size(), c.said != nullptr ? 1u : 0u) << what << (said.empty() ? "" : ": " + said[0]);
        if (c.said != nullptr) {
            EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
        }
        EXPECT_EQ(TlsFreeContext(h), ERR_OK);
    }
}

// ---- the transport's callback -----------------------------------------------------------------

// What a transport's callback does with the peer: it sees a certificate
// handle (this process never gives the store its own handle, so this is the
// path before it has one) and checks the host it wants.
std::vector<RTS_UI8> ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<RTS_UI8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct HostCheck {
    const char* host = nullptr;
    X509CertHandle server = RTS_INVALID_HANDLE;
    int calls = 0;
    bool sawServer = false;
};

RTS_RESULT CheckHost(X509CertHandle hCert, RTS_RESULT, void* pUser)
{
    auto* c = static_cast<HostCheck*>(pUser);
    ++c->calls;
    c->sawServer = X509CertCompare(hCert, c->server) == 1;
    RTS_RESULT r = ERR_FAILED;
    // the test's CA is no anchor of this context: the chain is taken as it is, the name is checked
    return X509CertCheckHost(hCert, c->host, 0, &r) == 1 && r == ERR_OK ? ERR_OK : ERR_FAILED;
}

TEST_F(TlsBuffer, CallbackSeesACertificateHandleAndRefusesAnotherHost)
{
    std::vector<RTS_UI8> pem = ReadFileBytes(TlsEnvironment::Current()->Dir() / "server.pem");
    RtsByteString b{(RTS_UI32)pem.size(), (RTS_UI32)pem.size(), pem.data(), 0};
    RTS_RESULT r = ERR_FAILED;
    X509CertHandle server = X509ParseCertificate(&b, 1, &r);
    ASSERT_EQ(r, ERR_OK);
    struct Case {
        const char* host;
        RTS_RESULT want;
    } cases[] = {{"localhost", ERR_OK}, {"other.example", ERR_TLS_CERT_REJECTED}};
    for (const Case& c : cases) {
        HostCheck check;
        check.host = c.host;
        check.server = server;
        TlsContext sctx = ServerContext();
        TlsContext cctx = Kept(TlsCreateContext3(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, -1, CheckHost, &check, &r));
        ASSERT_EQ(r, ERR_OK);
        {
            End cli, srv;
            ASSERT_TRUE(cli.Open(cctx) && srv.Open(sctx));
            RTS_RESULT rc = ERR_FAILED, rs = ERR_FAILED;
            Handshake(cli, srv, &rc, &rs);
            EXPECT_EQ(rc, c.want) << c.host;
            EXPECT_EQ(check.calls, 1) << c.host;
            EXPECT_TRUE(check.sawServer) << c.host;
        }
        EXPECT_EQ(TlsFreeContext(cctx), ERR_OK);
        EXPECT_EQ(TlsFreeContext(sctx), ERR_OK);
    }
    X509CertClose(server);
}

// ---- real peers -------------------------------------------------------------------------------

// Bytes that are no command of `openssl s_server` wherever its reads split them.
std::string Payload(size_t n, unsigned seed)
{
    static const std::string alphabet = [] {
        std::string a = "abdefghijlmnoptuvwxyz0123456789";
        for (int c = 0x80; c <= 0xFF; ++c)
            a.push_back((char)c);
        return a;
    }();
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = alphabet[(seed >> 16) % alphabet.size()];
    }
    return s;
}

// Sends the whole text over the TLS socket, waiting while it would block.
void SendAll(TlsSocket& s, RTS_HANDLE h, const std::string& data)
{
    size_t done = 0;
    for (int i = 0; i < 500 && done < data.size(); ++i) {
        RTS_RESULT r = ERR_FAILED;
        RTS_SIZE n = s.itf->pfSend(h, data.data() + done, data.size() - done, 0, &r);
        if (r == ERR_OK) {
            done += n;
        } else {
            ASSERT_EQ(r, ERR_SOCK_WOULD_BLOCK);
        }
        if (done < data.size())
            s.Wait(100, true);
    }
    EXPECT_EQ(done, data.size());
}

// Receives until n bytes came (or the peer went quiet for long).
std::string RecvAll(TlsSocket& s, RTS_HANDLE h, size_t n)
{
    std::string got;
    std::vector<char> buf(16384);
    for (int quiet = 0; quiet < 100 && got.size() < n;) {
        RTS_RESULT r = ERR_FAILED;
        RTS_SIZE k = s.itf->pfRecv(h, buf.data(), buf.size(), 0, &r);
        if (r == ERR_OK && k > 0) {
            got.append(buf.data(), k);
            quiet = 0;
            continue;
        }
        if (r != ERR_OK && r != ERR_SOCK_WOULD_BLOCK)
            break;
        SysSockFdSet set{};
        set.fd_count = 1;
        set.fd_array[0] = h;
        SysSockTimeout t{0, 100000};
        RTS_I32 ready = 0;
        s.itf->pfSelect(h, 0, &set, nullptr, nullptr, &t, &ready);
        ++quiet;
    }
    return got;
}

struct Version {
    const char* flag;
    const char* client;
    const char* server;
};
const Version kVersions[] = {{"-tls1_2", "cli", "srv"}, {"-tls1_3", "cli13", "srv13"}};

TEST_F(TlsSocketPeer, TransferBothWaysWithOpenSslServerIsByteExact)
{
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.flag);
        OpenSslServer peer(TlsEnvironment::Current()->Dir().Path(), {v.flag, "-dhparam", "dhparams.pem"});
        ASSERT_TRUE(peer.ready) << peer.output;
        RTS_RESULT r = ERR_FAILED;
        TlsContext cctx = Kept(TlsCreateContext(v.client, &r));
        ASSERT_EQ(r, ERR_OK);
        {
            TlsSocket s(cctx);
            ASSERT_EQ(s.itf->pfSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, (void*)"localhost", 9), ERR_OK);
            ASSERT_EQ(s.Connect(peer.port), ERR_OK) << peer.output;
            const std::string up = Payload(40000, 1), down = Payload(40000, 2);
            SendAll(s, s.h, up);
            EXPECT_TRUE(peer.WaitFor(up, 10000)) << peer.output.size();
            ASSERT_TRUE(peer.Send(down));
            EXPECT_TRUE(RecvAll(s, s.h, down.size()) == down);
        }
        EXPECT_EQ(TlsFreeContext(cctx), ERR_OK);
    }
}

TEST_F(TlsSocketPeer, OpenSslClientAgainstTheTlsServerSocketIsByteExact)
{
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.flag);
        RTS_RESULT r = ERR_FAILED;
        TlsContext sctx = Kept(TlsCreateContext(v.server, &r));
        ASSERT_EQ(r, ERR_OK);
        TlsSocket listener(sctx);
        int port = listener.Listen(1);
        ASSERT_NE(port, 0);
        OpenSslClient peer(TlsEnvironment::Current()->Dir().Path(), port,
                           {"-quiet", v.flag, "-CAfile", "ca.pem", "-verify_return_error", "-verify_quiet",
                            "-verify_hostname", "localhost"});
        RTS_HANDLE srv = listener.AcceptOne(&r);
        ASSERT_NE(srv, RTS_INVALID_HANDLE);
        const std::string up = Payload(40000, 3), down = Payload(40000, 4);
        ASSERT_TRUE(peer.Send(up));
        // the handshake runs on inside the receive calls
        EXPECT_TRUE(RecvAll(listener, srv, up.size()) == up) << peer.output.substr(0, 200);
        EXPECT_EQ(TlsGetConnectionState(srv), TLS_STATE_ESTABLISHED);
        SendAll(listener, srv, down);
        // it may say a word of its own first; the bytes follow as they were sent
        EXPECT_TRUE(peer.WaitFor(down, 10000)) << peer.output.size() << " bytes came";
        EXPECT_EQ(listener.itf->pfClose(srv), ERR_OK);
    }
}

} // namespace
