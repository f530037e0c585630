// The serial driver on a pseudo-terminal: memory pools, the router and the
// driver on a fake clock, with the test (or a peer of its choosing) on the
// master end. Packets the router delivers for the channel service are
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SimRouter.h"
#include "SimSerial.h"
#include "comm/CmpBlkDrvCom/CmpBlkDrvComInternal.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PtyPair.h"
#include "support/SysFileTestSupport.h"

CMP_DECLARE_ENTRY(CmpMemPool);
CMP_DECLARE_ENTRY(CmpRouter);

namespace rts::test {

using Bytes = std::vector<RTS_UI8>;

inline std::vector<Bytes>& Delivered()
{
    static std::vector<Bytes> d;
    return d;
}

inline RTS_RESULT RecordChannelPacket(RTS_HANDLE, RTS_HANDLE, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress,
                                      DataUnit data, RTS_I32)
{
    Delivered().emplace_back(data.pData, data.pData + data.ulCount);
    return ERR_OK;
}

class SerialDriverTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        if (m_useFakeClock)
            m_clock.emplace(100000);
        m_tmp.Write("Rondel.ini", "");
        ASSERT_EQ(SettgSetDatabaseName((m_tmp / "Rondel.ini").c_str()), ERR_OK);
        SettgSetStringValue("SysCom", "Device", PtyPair::Template(), -1);
        Delivered().clear();
        CmpEntryInfo mp{}, rt{}, dr{};
        ASSERT_EQ(CmpMemPool__Entry(&mp), ERR_OK);
        ASSERT_EQ(CmpRouter__Entry(&rt), ERR_OK);
        ASSERT_EQ(CmpBlkDrvCom__Entry(&dr), ERR_OK);
        m_memPoolHook = mp.pfHookFunction;
        m_routerHook = rt.pfHookFunction;
        m_driverHook = dr.pfHookFunction;
        m_memPoolHook(CH_INIT_SYSTEM, 0, 0);
    }
    void TearDown() override
    {
        Stop();
        m_memPoolHook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT_SYSTEM, 0, 0);
    }

    // Port 0 on the pty with these extension switches (0 off, 1 forced, 2 detect).
    void Configure(int autoAddressing, int halfDuplex, int localAddress = -1)
    {
        SettgSetIntValue("CmpBlkDrvCom", "Com.0.Port", m_pty.Port(), 10);
        SettgSetIntValue("CmpBlkDrvCom", "Com.0.EnableAutoAddressing", autoAddressing, 10);
        SettgSetIntValue("CmpBlkDrvCom", "Com.0.HalfDuplexAutoNegotiate", halfDuplex, 10);
        if (localAddress >= 0)
            SettgSetIntValue("CmpBlkDrvCom", "Com.0.LocalAddress", localAddress, 10);
    }

    // Router and driver up to their running state (no task: the test steps).
    void Start(PFROUTERHANDLEDATA pfChannel = &RecordChannelPacket)
    {
        ASSERT_EQ(m_routerHook(CH_INIT, 0, 0), ERR_OK);
        RouterTestSetServices(pfChannel, nullptr);
        m_routerHook(CH_INIT2, 0, 0);
        StartAbove();
        m_driverHook(CH_INIT, 0, 0);
        m_driverHook(CH_INIT2, 0, 0);
        ASSERT_EQ(m_driverHook(CH_INIT3, 0, 0), ERR_OK);
        m_started = true;
    }
    void Stop()
    {
        if (!m_started)
            return;
        m_started = false;
        m_driverHook(CH_EXIT_COMM, 0, 0);
        m_driverHook(CH_EXIT3, 0, 0);
        StopAbove();
        m_routerHook(CH_EXIT, 0, 0);
    }
    // What a derived fixture starts above the router, and stops again.
    virtual void StartAbove() {}
    virtual void StopAbove() {}

    blkdrvcom::PortView Port(RTS_UI32 i = 0) const
    {
        blkdrvcom::PortView v{};
        EXPECT_TRUE(blkdrvcom::GetPort(i, &v));
        return v;
    }

    // The router's own words and a router packet to them carrying data.
    Bytes OwnWords() const
    {
        NodeAddress own{};
        RouterGetHostAddress(nullptr, &own);
        const auto* w = reinterpret_cast<const RTS_UI8*>(own.address);
        return Bytes(w, w + 2 * own.nCount);
    }
    Bytes PacketToUs(const Bytes& data) const
    {
        simctl::Faults none;
        return simctl::BuildRouterReply(OwnWords(), Bytes{0x00, 0x02}, simctl::kServiceChannel, data, none);
    }

    // Steps the driver until the condition holds (at most n steps, moving the
    // clock by ms each).
    template <typename F>
    bool StepUntil(F cond, int n = 200, RTS_UI32 ms = 5)
    {
        for (int i = 0; i < n; ++i) {
            if (cond())
                return true;
            m_clock->Advance(ms);
            blkdrvcom::CycleStep();
        }
        return cond();
    }

    TempDir m_tmp;
    PtyPair m_pty;
    bool m_useFakeClock = true; // set in a derived constructor
    std::optional<FakeClock> m_clock;
    PF_CmpHookFunction m_memPoolHook = nullptr, m_routerHook = nullptr, m_driverHook = nullptr;
    bool m_started = false;
};

// Frames and CRCs as the line carries them, made by the simulated
// controller's serial code (not by the driver's).
inline Bytes HandFrame(char start, const Bytes& content) { return simctl::SerialFrame(start, content); }
inline RTS_UI16 RefCrc16(const Bytes& b) { return simctl::SerialCrc16(b.data(), b.size()); }

inline Bytes WithCrc(Bytes b)
{
    RTS_UI16 c = RefCrc16(b);
    b.push_back((RTS_UI8)(c >> 8));
    b.push_back((RTS_UI8)c);
    return b;
}

} // namespace rts::test
