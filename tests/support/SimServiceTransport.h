// A V3 transport for tests whose SendService3 hands the request bytes to the
// simulated controller's services in process (simctl::Services::Handle) and
// returns their reply, with no channel in between. With "EncryptCommunication"
// set and the controller's tlsCert/tlsKey given, every exchange goes through
// the kit's secure-channel client to the controller's TLS server in front of
// the same services (handshake, certificate decision, then the service).
//
//   simctl::Config cfg;                       // the test owns it and changes faults on it
//   rts::test::SimServiceTransport t(cfg, &plcConfig, device.get());
//   ASSERT_EQ(t.Open(), 0);
//   ASSERT_EQ(t.CreateSession("client", nullptr, nullptr, 0), 0);
//
// Faults a test switches on (SetFault): no reply (the exchange ends after
// 2 x tries x time-out with -1), a late reply (answered after a delay), a
// channel error (-547), a hang that ends only when the transport is destroyed.
// The request bytes of every exchange are kept (Requests()).
//
// Link: the test's folder links sim_controller (rts_add_test(... LIBS sim_controller)).
// Thread rules: SendService3 may run on the encryption task while the test
// thread waits; calls to Services are serialised by the transport's own mutex
// (Services allows one thread at a time). Faults and counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimSecure.h"
#include "SimServices.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"

namespace rts::test {

class SimServiceTransport : public CPLCComBase3 {
public:
    enum class Fault { None, NoReply, LateReply, ChannelError, Hang };

    // pfVerify: the handler's certificate-verification function (null: none, every certificate refused).
    SimServiceTransport(simctl::Config& cfg, const PlcConfig* pConfig, const DeviceDesc* pDevice,
                        PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr, void* pVerifyUser = nullptr,
                        RTS_HANDLE hLogger = reinterpret_cast<RTS_HANDLE>(0x4242))
        : CPLCComBase3(pConfig, pDevice, pfVerify, pVerifyUser, nullptr, nullptr, hLogger), cfg_(cfg),
          services_(cfg, stats_, [](const std::string&) {}), secure_([](const std::string&) {})
    {
        if (m_iStatus == PLCCOMSTATUS_NOT_READY)
            m_iStatus = PLCCOMSTATUS_OK;
    }
    ~SimServiceTransport() override
    {
        // the exchange task first: it may be inside SendService3 of this object
        StopEncryptionTask();
        CloseChannel();
    }

    RTS_I32 Open(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        if (m_ulBufferSize == 0)
            m_ulBufferSize = kCommBuffer;
        m_bMotorola = cfg_.bigEndian ? 1 : 0;
        if (AllocRequestBuffer() != PLCCOM_OK)
            return PLCCOM_FAILED;
        if (m_hTlsContext != RTS_INVALID_HANDLE) {
            std::string err;
            if (!cfg_.tlsCert.empty() && !secure_.Loaded() && !secure_.Load(cfg_.tlsCert, cfg_.tlsKey, &err))
                return PLCCOM_FAILED;
            RTS_RESULT r = ERR_FAILED;
            hSecure_ = SecChClientInit(&SendFrame, this, &ReceivePlain, this, m_hTlsContext, m_ulBufferSize,
                                       SwapFlag(), &r);
            if (hSecure_ == RTS_INVALID_HANDLE)
                return PLCCOM_FAILED;
        }
        return PLCCOM_OK;
    }
    RTS_I32 Close() override
    {
        CloseChannel();
        FreeRequestBuffer();
        return PLCCOM_OK;
    }

    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        const RTS_UI32 capacity = pReply != nullptr ? pReply->ulCount : 0;
        if (pReply != nullptr && bCopy == 0)
            *pReply = DataUnit{nullptr, 0};
        if (pRequest == nullptr || pRequest->pData == nullptr || pReply == nullptr)
            return PLCCOM_FAILED;
        ++exchanges_;
        simctl::Bytes request(pRequest->pData, pRequest->pData + pRequest->ulCount);
        {
            std::lock_guard<std::mutex> g(requestsLock_);
            requests_.push_back(request);
            lastThread_ = std::this_thread::get_id();
            if (requests_.size() > 64)
                requests_.pop_front();
        }
        const Fault fault = fault_.load();
        if (fault == Fault::ChannelError)
            return Fail(pReply, bCopy, PLCCOM_CONNECTION_LOST);
        if (fault == Fault::NoReply) {
            WaitAborted(ExchangeBoundMs());
            return Fail(pReply, bCopy, PLCCOM_FAILED);
        }
        if (fault == Fault::Hang) {
            hanging_ = true;
            while (!ExchangeAborted())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawAbort_ = true;
            hanging_ = false;
            return Fail(pReply, bCopy, PLCCOM_FAILED);
        }
        if (fault == Fault::LateReply && WaitAborted(lateMs_.load()))
            return Fail(pReply, bCopy, PLCCOM_FAILED);
        simctl::Bytes reply;
        if (hSecure_ != RTS_INVALID_HANDLE) {
            if (!SecureRoundTrip(request, reply))
                return Fail(pReply, bCopy, PLCCOM_FAILED);
        } else {
            std::lock_guard<std::mutex> g(servicesLock_);
            reply = services_.Handle(request);
        }
        if (reply.empty())
            return Fail(pReply, bCopy, PLCCOM_FAILED);
        if (bCopy == 0) {
            rx_ = reply;
            *pReply = DataUnit{rx_.data(), (RTS_UI32)rx_.size()};
            return PLCCOM_OK;
        }
        if (pReply->pData == nullptr || reply.size() > capacity)
            return Fail(pReply, bCopy, PLCCOM_FAILED); // never cut
        std::memcpy(pReply->pData, reply.data(), reply.size());
        pReply->ulCount = (RTS_UI32)reply.size();
        return PLCCOM_OK;
    }

    // ---- for the tests ------------------------------------------------------------------
    static constexpr RTS_UI32 kCommBuffer = 64000;
    void SetFault(Fault f, RTS_UI32 ulLateMs = 0)
    {
        lateMs_ = ulLateMs;
        fault_ = f;
    }
    simctl::Services& Services() { return services_; }
    const simctl::Stats& Stats() const { return stats_; }
    simctl::SecureServer& Secure() { return secure_; }
    std::vector<simctl::Bytes> Requests()
    {
        std::lock_guard<std::mutex> g(requestsLock_);
        return {requests_.begin(), requests_.end()};
    }
    RTS_UI32 Exchanges() const { return exchanges_.load(); }
    // The thread that ran the last exchange.
    std::thread::id LastExchangeThread()
    {
        std::lock_guard<std::mutex> g(requestsLock_);
        return lastThread_;
    }
    bool Hanging() const { return hanging_.load(); }
    bool SawAbort() const { return sawAbort_.load(); }
    RTS_UI32 ExchangeBoundMs() const { return 2 * m_ulNumTries * m_ulTimeout; }

    // Fields of the transport, read by the key and address tests.
    const char* IpAddress() const { return m_pszIpAddress; }
    RTS_UI16 Port() const { return m_usPort; }
    RTS_I32 AddressType() const { return m_iAddressType; }
    RTS_I32 AddressEmpty() const { return m_bAddressEmpty; }
    const RTS_WCHAR* DeviceName() const { return m_pwszDeviceName; }
    std::vector<RTS_UI16> PeerWords() const
    {
        std::vector<RTS_UI16> w;
        const auto* b = reinterpret_cast<const RTS_UI8*>(m_peerWords);
        for (RTS_UI32 i = 0; i < m_ulPeerWords; ++i)
            w.push_back((RTS_UI16)(b[2 * i] << 8 | b[2 * i + 1]));
        return w;
    }
    RTS_UI32 ResolveTimeout() const { return m_ulResolveTimeout; }
    RTS_I32 ClientAddressResolution() const { return m_bClientAddressResolution; }
    RTS_I32 RecallAddressInformation() const { return m_bRecallAddressInformation; }
    const char* DeviceNameInProject() const { return m_pszDeviceNameInProject; }
    const char* ApplicationName() const { return m_pszApplicationName; }
    RTS_I32 ApplicationNameGiven() const { return m_bApplicationNameGiven; }
    RTS_I32 DontExpandSimple() const { return m_bDontExpandSimpleTypeArrays; }
    RTS_I32 DontExpandComplex() const { return m_bDontExpandComplexTypeArrays; }
    RTS_I32 DontLoadSymbols() const { return m_bDontLoadSymbolsFromPlc; }
    RTS_I32 Encrypt() const { return m_bEncryptCommunication; }
    const char* CipherSuite() const { return m_pszCipherSuite; }
    TlsContext TlsContextHandle() const { return m_hTlsContext; }
    RTS_UI32 AuthType() const { return m_ulAuthType; }
    void SetAuthType(RTS_UI32 t) { m_ulAuthType = t; }
    void SetSessionId(RTS_UI32 s) { m_ulSessionId = s; }
    const RTS_UI8* RequestBuffer() const { return m_request.pData; }
    RTS_UI32 BufferSize() const { return m_ulBufferSize; }
    V3ResolveState* BeginResolve() { return StartResolve(); }
    void StopTask() { StopEncryptionTask(); }

private:
    static RTS_I32 Fail(DataUnit* pReply, RTS_I32 bCopy, RTS_I32 r)
    {
        if (pReply != nullptr) {
            if (bCopy == 0)
                pReply->pData = nullptr;
            pReply->ulCount = 0;
        }
        return r;
    }
    // True when the transport was aborted during the wait.
    bool WaitAborted(RTS_UI32 ulMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulMs);
        while (std::chrono::steady_clock::now() < end) {
            if (ExchangeAborted())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ExchangeAborted();
    }
    void CloseChannel()
    {
        if (hSecure_ != RTS_INVALID_HANDLE) {
            SecChClientCleanup(hSecure_);
            hSecure_ = RTS_INVALID_HANDLE;
        }
    }
    static RTS_RESULT SendFrame(const DataUnit* pFrame, void* pUser)
    {
        auto* self = static_cast<SimServiceTransport*>(pUser);
        simctl::Bytes frame(pFrame->pData, pFrame->pData + pFrame->ulCount);
        simctl::Bytes answer;
        {
            std::lock_guard<std::mutex> g(self->servicesLock_);
            answer = self->secure_.Handle(frame, self->cfg_.bigEndian,
                                          [self](const simctl::Bytes& r) { return self->services_.Handle(r); });
        }
        if (!answer.empty())
            self->answers_.push_back(answer);
        return ERR_OK;
    }
    static void ReceivePlain(const DataUnit* pPlain, void* pUser)
    {
        auto* self = static_cast<SimServiceTransport*>(pUser);
        self->plain_.assign(pPlain->pData, pPlain->pData + pPlain->ulCount);
        self->havePlain_ = true;
    }
    bool SecureRoundTrip(simctl::Bytes& request, simctl::Bytes& reply)
    {
        answers_.clear();
        havePlain_ = false;
        DataUnit du{request.data(), (RTS_UI32)request.size()};
        if (SecChClientSendData(hSecure_, &du) != ERR_OK)
            return false;
        while (!havePlain_ && !answers_.empty()) {
            simctl::Bytes a = answers_.front();
            answers_.pop_front();
            DataUnit in{a.data(), (RTS_UI32)a.size()};
            if (SecChClientDataReceived(hSecure_, &in) != ERR_OK)
                return false;
        }
        if (!havePlain_)
            return false;
        reply = plain_;
        return true;
    }

    simctl::Config& cfg_;
    simctl::Stats stats_;
    simctl::Services services_;
    simctl::SecureServer secure_;
    std::mutex servicesLock_;
    std::mutex requestsLock_;
    std::deque<simctl::Bytes> requests_;
    std::thread::id lastThread_;
    simctl::Bytes rx_;
    RTS_HANDLE hSecure_ = RTS_INVALID_HANDLE;
    std::deque<simctl::Bytes> answers_;
    simctl::Bytes plain_;
    bool havePlain_ = false;
    std::atomic<Fault> fault_{Fault::None};
    std::atomic<RTS_UI32> lateMs_{0};
    std::atomic<RTS_UI32> exchanges_{0};
    std::atomic<bool> hanging_{false};
    std::atomic<bool> sawAbort_{false};
};

} // namespace rts::test
