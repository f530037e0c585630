// What the V3 transport tests share: a configuration whose log lines reach
// the log ring, a transport whose replies a test scripts byte for byte (for
// hostile replies), and the reply builder of the simulated controller.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "SimBTag.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"
#include "support/LogCapture.h"

namespace rts::test {

using Bytes = std::vector<RTS_UI8>;
using Params = DeviceDescBuilder;

// A configuration that logs every class, named so that its lines can be found.
struct LoggingConfig {
    explicit LoggingConfig(const char* name = "v3test", RTS_UI32 timeout = 10000, RTS_UI32 tries = 3)
    {
        PlcConfigInit(&c);
        c.pszName = PlcStrDup(name);
        c.bLogToFile = 1;
        c.ulLogFilter = 0xFFFFFFFFu;
        c.ulTimeout = timeout;
        c.ulNumTries = tries;
    }
    ~LoggingConfig() { PlcConfigFree(&c); }
    PlcConfig* get() { return &c; }
    PlcConfig c;
};

inline RTS_HANDLE TestLogger() { return reinterpret_cast<RTS_HANDLE>(0x4242); }

// Replies come from a queue the test fills; every request is kept.
class ScriptedTransport : public CPLCComBase3 {
public:
    explicit ScriptedTransport(const PlcConfig* pConfig = nullptr, const DeviceDesc* pDevice = nullptr)
        : CPLCComBase3(pConfig, pDevice, nullptr, nullptr, nullptr, nullptr, TestLogger())
    {
        m_ulBufferSize = 4096;
        AllocRequestBuffer();
    }
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        requests.emplace_back(pRequest->pData, pRequest->pData + pRequest->ulCount);
        if (replies.empty()) {
            if (bCopy == 0)
                pReply->pData = nullptr;
            pReply->ulCount = 0;
            return failWith;
        }
        current = replies.front();
        replies.pop_front();
        if (bCopy == 0) {
            pReply->pData = current.data();
            pReply->ulCount = (RTS_UI32)current.size();
            return PLCCOM_OK;
        }
        if (current.size() > pReply->ulCount) {
            pReply->ulCount = 0;
            return PLCCOM_FAILED;
        }
        std::memcpy(pReply->pData, current.data(), current.size());
        pReply->ulCount = (RTS_UI32)current.size();
        return PLCCOM_OK;
    }
    void SetMotorola(bool big) { m_bMotorola = big ? 1 : 0; }
    void SetAuth(RTS_UI32 t) { m_ulAuthType = t; }
    void SetSession(RTS_UI32 s) { m_ulSessionId = s; }
    V3ResolveState* BeginResolve() { return StartResolve(); }
    RTS_UI32 PeerWordCount() const { return m_ulPeerWords; }
    PlcDeviceInfo& Info() { return m_deviceInfo; }

    std::deque<Bytes> replies;
    std::vector<Bytes> requests;
    Bytes current;
    RTS_I32 failWith = PLCCOM_FAILED;
};

// A reply of the given group (already with 0x80) and service in that byte order.
inline Bytes Reply(RTS_UI16 group, RTS_UI16 service, const std::vector<simctl::OutTag>& tags, bool big = false,
                   uint32_t session = 0)
{
    simctl::Order o;
    o.big = big;
    simctl::ServiceHeader h;
    h.group = group;
    h.service = service;
    h.session = session;
    return simctl::BuildService(h, simctl::EncodeTags(tags), o);
}

inline simctl::OutTag U16Tag(uint32_t id, uint16_t v, bool big = false)
{
    simctl::Order o;
    o.big = big;
    return simctl::OutTag::Data(id, o.Of16(v));
}

inline simctl::OutTag U32Tag(uint32_t id, uint32_t v, bool big = false)
{
    simctl::Order o;
    o.big = big;
    return simctl::OutTag::Data(id, o.Of32(v));
}

inline std::string Narrow(const RTS_WCHAR* w)
{
    std::string s;
    for (; w != nullptr && *w != 0; ++w)
        s.push_back((char)*w);
    return s;
}

} // namespace rts::test

#include <cstdlib>
#include <fstream>

#include "support/CryptoTestKit.h"
#include "support/OpenSslServerPeer.h"
#include "support/SysTaskTestKit.h"

namespace rts::test {

// The crypto and certificate-store component up to its last start-up hook, a
// test PKI (ca, a server certificate for "localhost" and 127.0.0.1) whose CA
// the store trusts, and a settings file the tests write keys into.
class V3Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Current() = this;
        ASSERT_TRUE(MakeTestPki(dir_.Path()));
        StartCrypto(dir_, SystemProvider(), "[SysFile]\r\n[CmpOpenSSL]\r\n");
        // pools, events and the task components, as the runtime has them when a transport starts its task
        ASSERT_EQ(HookOf(CmpMemPool__Entry)(CH_INIT_SYSTEM, 0, 0), ERR_OK);
        ASSERT_EQ(HookOf(CmpEventMgr__Entry)(CH_INIT, 0, 0), ERR_OK);
        for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2}) {
            ASSERT_EQ(HookOf(SysExcept__Entry)(hook, 0, 0), ERR_OK);
            ASSERT_EQ(HookOf(SysTask__Entry)(hook, 0, 0), ERR_OK);
        }
        dir_.MakeDir("cert");
        ASSERT_EQ(SysFileRegisterPlaceholder("$cert$", (dir_ / "cert").c_str(), 0), ERR_OK);
        dir_.MakeDir("pki/trusted");
        dir_.MakeDir("pki/trusted/cert");
        std::string cmd = "openssl x509 -in '" + (dir_ / "ca.pem") + "' -outform DER -out '" +
                          (dir_ / "pki/trusted/cert/ca.der") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3})
            ASSERT_EQ(CryptoHook(hook), ERR_OK) << hook;
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    }
    std::string Cert() const { return dir_ / "server.pem"; }
    std::string Key() const { return dir_ / "server.key"; }
    static V3Environment*& Current()
    {
        static V3Environment* s = nullptr;
        return s;
    }

private:
    TempDir dir_;
};

} // namespace rts::test
