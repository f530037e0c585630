// What the direct-transport tests share: the library's runtime in a folder of
// its own (the transport loads its block drivers into it), a transport with a
// few views of its state, requests built by hand, and the private network
// namespace for the cases that load the UDP driver.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SimController.h"
#include "plccom/CPLCComBase3/V3Fixture.h"
#include "plccom/CPLCComBase3/V3VarListKit.h"
#include "plccom/CPLCComKESP3/CPLCComKESP3.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "runtime/CM/CMItf.h"
#include "support/RoadClient.h"
#include "support/SimControllerProcess.h"

namespace rts::test {

// The logger of the transports under test: every class, a ring large enough
// for a whole test. Made after the runtime is up, deleted before it stops.
inline RTS_HANDLE& TestLog()
{
    static RTS_HANDLE h = RTS_INVALID_HANDLE;
    return h;
}

// Lines of the test logger that contain the text.
inline int Logged(const std::string& text)
{
    int n = 0;
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    for (RTS_I32 i = LogGetFirstEntry(TestLog(), &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(TestLog(), i, &e, &r))
        n += std::string(e.szInfo).find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The transport with views of its state for the tests.
class Kesp3 : public CPLCComKESP3 {
public:
    Kesp3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr,
          void* pVerifyUser = nullptr)
        : CPLCComKESP3(pConfig, pDevice, pfVerify, pVerifyUser, nullptr, nullptr, TestLog())
    {
    }
    RTS_UI32 BufferSize() const { return m_ulBufferSize; }
    std::string Peer() const
    {
        char b[5 * MAX_NODEADDR_LEN + 1] = "";
        NodeAddressToString(reinterpret_cast<const RTS_UI8*>(m_peerWords), m_ulPeerWords, b, sizeof b);
        return b;
    }
    std::string DeviceName() const { return Narrow(m_pwszDeviceName); }
};

// The node address of the simulated controller on the TCP road alone: its
// port, then 127.0.0.1.
inline std::string TcpNodeText(uint16_t port)
{
    char b[32];
    std::snprintf(b, sizeof b, "%04X.7F00.0001", (unsigned)port);
    return b;
}

// A service request without tags, in little-endian order.
inline Bytes Request(RTS_UI16 group, RTS_UI16 service) { return Reply(group, service, {}); }

inline RTS_UI16 GroupOf(const RTS_UI8* p) { return (RTS_UI16)(p[4] | (p[5] << 8)); }
inline RTS_UI16 ServiceOf(const RTS_UI8* p) { return (RTS_UI16)(p[6] | (p[7] << 8)); }

inline RTS_UI32 MsSince(std::chrono::steady_clock::time_point t)
{
    return (RTS_UI32)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Waits up to ulMs for the condition, checking every millisecond.
inline bool Eventually(const std::function<bool()>& cond, RTS_UI32 ulMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (!cond()) {
        if (MsSince(start) > ulMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The list legs of the session road on a controller started with
// intVars >= 3 (INTs in little-endian order): define three, read, write new
// values, read them back, delete.
inline void ListRoundTrip(CPLCComBase3& t)
{
    const char* names[] = {"Application.GVL.i0", "Application.GVL.i1", "Application.GVL.i2"};
    RTS_I32 r = 99;
    PLCCOM_VARLIST h = t.DefineVarList(names, 3, 0, 0, &r);
    ASSERT_NE(h, nullptr) << r;
    RTS_UI8** values = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(t.ReadVarList(h, &values, &n), 0);
    ASSERT_EQ(n, 3u);
    for (RTS_UI32 i = 0; i < n; ++i)
        EXPECT_TRUE(ValidOf(values[i])) << names[i];
    Bytes v[3] = {{0x11, 0x01}, {0x22, 0x02}, {0x33, 0x03}};
    RTS_UI8* in[3] = {v[0].data(), v[1].data(), v[2].data()};
    ASSERT_EQ(t.WriteVarList(h, 3, in, nullptr), 0);
    ASSERT_EQ(t.ReadVarList(h, &values, &n), 0);
    ASSERT_EQ(n, 3u);
    for (RTS_UI32 i = 0; i < n; ++i)
        EXPECT_EQ(ValueOf(values[i], 2), v[i]) << names[i];
    EXPECT_EQ(t.DeleteVarList(h, 0), 0);
}

// Moves this thread into a private network namespace with lo up. Threads and
// processes started afterwards (the runtime's tasks, the simulated
// controllers) live in it; call it before either. False: no namespace here.
inline bool EnterPrivateNetns()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

// The runtime started with the given settings, stopped at the end of the test.
class Kesp3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runtime_.Start(Settings()), 0);
        LogOptions o{};
        std::snprintf(o.szName, sizeof(o.szName), "kesp3test");
        o.bEnable = 1;
        o.uiFilter = 0xFFFFFFFFu;
        o.iMaxEntries = 20000;
        TestLog() = LogCreate(&o, nullptr);
        ASSERT_NE(TestLog(), RTS_INVALID_HANDLE);
    }
    void TearDown() override
    {
        if (TestLog() != RTS_INVALID_HANDLE)
            LogDelete(TestLog());
        TestLog() = RTS_INVALID_HANDLE;
        runtime_.Stop();
    }
    virtual std::string Settings() const { return "[CmpNameServiceClient]\nScanTimeSeconds=1\n"; }

    // A transport by IP address and port; "DriverMask" 2 (TCP alone) unless
    // given. Time-out and tries make the exchange bound 2 x tries x time-out.
    std::unique_ptr<Kesp3> ByIp(const std::string& ip, uint16_t port, RTS_I32 mask = 2, RTS_UI32 timeout = 2000,
                                RTS_UI32 tries = 1, RTS_UI32 buffer = 0)
    {
        Params d;
        d.Str("IpAddress", ip.c_str()).Num("Port", port);
        if (mask >= 0)
            d.Num("DriverMask", (RTS_UI32)mask);
        return Make(d, timeout, tries, buffer);
    }
    std::unique_ptr<Kesp3> Make(Params& d, RTS_UI32 timeout = 2000, RTS_UI32 tries = 1, RTS_UI32 buffer = 0,
                                PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr, void* pVerifyUser = nullptr)
    {
        LoggingConfig cfg("kesp3", timeout, tries);
        cfg.c.ulBufferSize = buffer;
        return std::make_unique<Kesp3>(cfg.get(), d.get(), pfVerify, pVerifyUser);
    }

    RoadRuntime runtime_;
};

// The same in a private network namespace of the test's own, where the UDP
// driver may bind its fixed ports and broadcast.
class Kesp3NetnsTest : public Kesp3Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a private network namespace (root)";
        Kesp3Test::SetUp();
    }
    void TearDown() override
    {
        if (!IsSkipped())
            Kesp3Test::TearDown();
    }
};

} // namespace rts::test
