// The secure channel's test set-up: a test PKI made with the openssl tool in a
// temporary folder (no key is ever checked in), the TLS component brought up,
// client TLS contexts with a recording verify callback, and a loopback that
// hands every frame the client sends to the simulated controller's TLS server
// and queues its answer, as a transport with one channel would.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "SimSecure.h"
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"
#include "support/CryptoTestKit.h"
#include "support/OpenSslServerPeer.h"

namespace rts::test {

using Bytes = std::vector<RTS_UI8>;

class SecChEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Current() = this;
        ASSERT_TRUE(MakeTestPki(dir_.Path()));
        StartCrypto(dir_, SystemProvider());
        ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
        ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    }
    std::string Cert() const { return dir_ / "server.pem"; }
    std::string Key() const { return dir_ / "server.key"; }
    static SecChEnvironment*& Current()
    {
        static SecChEnvironment* s = nullptr;
        return s;
    }

private:
    TempDir dir_;
};

// What the verify callback saw, and its answer.
struct VerifyLog {
    int calls = 0;
    RTS_RESULT answer = ERR_OK;
};

inline RTS_RESULT RecordingVerify(X509CertHandle, RTS_RESULT, void* pUser)
{
    auto* log = static_cast<VerifyLog*>(pUser);
    ++log->calls;
    return log->answer;
}

// A client TLS context freed at the end of the scope.
struct ClientTls {
    explicit ClientTls(VerifyLog* pLog, RTS_UI32 method = TLS_METHOD_CLIENT_TLS12)
    {
        RTS_RESULT r = ERR_FAILED;
        h = TlsCreateContext3(RTS_INVALID_HANDLE, method, nullptr, -1, RecordingVerify, pLog, &r);
        EXPECT_EQ(r, ERR_OK);
    }
    ~ClientTls()
    {
        if (h != RTS_INVALID_HANDLE)
            TlsFreeContext(h);
    }
    TlsContext h = RTS_INVALID_HANDLE;
};

inline Bytes Reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

// The transport's side of one context over a loopback to the simulated TLS server.
struct Loopback {
    Loopback() : server([](const std::string&) {})
    {
        std::string err;
        loaded = server.Load(SecChEnvironment::Current()->Cert(), SecChEnvironment::Current()->Key(), &err);
        EXPECT_TRUE(loaded) << err;
    }
    ~Loopback()
    {
        if (h != RTS_INVALID_HANDLE)
            SecChClientCleanup(h);
    }

    RTS_RESULT Init(TlsContext tls, RTS_UI32 commBufferSize, bool swap)
    {
        bigEndian = swap;
        RTS_RESULT r = ERR_FAILED;
        h = SecChClientInit(&Send, this, &Receive, this, tls, commBufferSize, swap ? 1 : 0, &r);
        return r;
    }

    // Set up and through the handshake with a first one-byte request.
    RTS_RESULT Connect(TlsContext tls, RTS_UI32 commBufferSize)
    {
        RTS_RESULT r = Init(tls, commBufferSize, false);
        Bytes hello{0x42};
        return r != ERR_OK ? r : RoundTrip(hello);
    }

    static RTS_RESULT Send(const DataUnit* pFrame, void* pUser)
    {
        auto* self = static_cast<Loopback*>(pUser);
        Bytes frame(pFrame->pData, pFrame->pData + pFrame->ulCount);
        ++self->sendCalls;
        if (self->failSend == self->sendCalls)
            return ERR_FAILED;
        self->sent.push_back(frame);
        Bytes answer = self->server.Handle(frame, self->bigEndian, self->inner);
        if (!answer.empty())
            self->answers.push_back(answer);
        return ERR_OK;
    }
    static void Receive(const DataUnit* pPlain, void* pUser)
    {
        static_cast<Loopback*>(pUser)->replies.emplace_back(pPlain->pData, pPlain->pData + pPlain->ulCount);
    }

    // Feeds the answers in until a reply arrived or a call failed, as the transport does.
    RTS_RESULT Drive()
    {
        const size_t before = replies.size();
        while (!answers.empty() && replies.size() == before) {
            Bytes a = answers.front();
            answers.pop_front();
            DataUnit du{a.data(), (RTS_UI32)a.size()};
            RTS_RESULT r = SecChClientDataReceived(h, &du);
            if (r != ERR_OK)
                return r;
        }
        return replies.size() > before ? ERR_OK : ERR_NOT_FOUND;
    }

    // One request and its reply, the handshake first when it is due.
    RTS_RESULT RoundTrip(Bytes& request)
    {
        DataUnit du{request.data(), (RTS_UI32)request.size()};
        RTS_RESULT r = SecChClientSendData(h, &du);
        return r != ERR_OK ? r : Drive();
    }

    simctl::SecureServer server;
    simctl::SecureServer::ServiceFn inner = Reversed;
    bool loaded = false;
    bool bigEndian = false;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    int sendCalls = 0;
    int failSend = 0; // the send call (1-based) that fails, 0: none
    std::vector<Bytes> sent;
    std::deque<Bytes> answers;
    std::vector<Bytes> replies;
};

} // namespace rts::test
