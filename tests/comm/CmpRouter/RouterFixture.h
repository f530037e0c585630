// The memory pools and the router up for one test, on a fake millisecond clock
// and a settings file of the test's own; local services stand in for the
// channel manager and the name service and record what the router delivers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comm/CmpRouter/CmpRouterInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/FakeBlockDriver.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace rts::test {


// One packet as a local service got it.
struct Delivered {
    RTS_HANDLE hRouter;
    RTS_HANDLE hInterface;
    RTS_UI8 service;
    RTS_UI8 messageId;
    bool senderRelative;
    Bytes sender;   // words as bytes
    Bytes receiver;
    Bytes data;
    RTS_I32 extension;
};

// Inline, so the test files that include this header share one list; SetUp empties it, so a test
// sees just its own deliveries in order of arrival.
inline std::vector<Delivered> g_delivered;
// The result RecordDelivery hands back to the router; a test may change it to play a failing
// service.
inline RTS_RESULT g_serviceResult = ERR_OK;
// Runs inside the service handler, if set.
inline std::function<void()> g_inHandler;

// nCount counts 16-bit words, so two bytes are copied per word. Bytes keep their order in memory,
// without swapping, so they compare directly with wire bytes.
inline Bytes WordsOf(const PeerAddress& a)
{
    const auto* p = reinterpret_cast<const RTS_UI8*>(a.pAddress);
    return Bytes(p, p + 2 * a.nCount);
}

// Copies addresses and data into the record at once, so it does not depend on the packet buffer
// after the handler returns.
inline RTS_RESULT RecordDelivery(RTS_HANDLE hRouter, RTS_HANDLE hInterface, RTS_UI8 svc, RTS_UI8 msg,
                                 PeerAddress sender, PeerAddress receiver, DataUnit data, RTS_I32 ext)
{
    g_delivered.push_back({hRouter, hInterface, svc, msg, sender.bRelative != 0, WordsOf(sender), WordsOf(receiver),
                           Bytes(data.pData, data.pData + data.ulCount), ext});
    // The hook runs after the record is stored, so it finds its own delivery at the back of
    // g_delivered, and before the result is read, so it can still change that result.
    if (g_inHandler)
        g_inHandler();
    return g_serviceResult;
}

inline Bytes NodeBytes(const NodeAddress& a)
{
    const auto* p = reinterpret_cast<const RTS_UI8*>(a.address);
    return Bytes(p, p + 2 * a.nCount);
}

inline std::string Hex(const Bytes& b)
{
    std::string s;
    // Two digits, a space and the terminator fill the four bytes.
    char t[4];
    for (RTS_UI8 c : b) {
        std::snprintf(t, sizeof(t), "%02X ", c);
        s += t;
    }
    return s;
}

class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/routerXXXXXX";
        // mkdtemp overwrites the six X in place, so it needs the string's writable buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        std::string ini = m_dir + "/Rondel.ini";
        // An empty file: a test begins with no settings but those it sets itself.
        std::FILE* f = std::fopen(ini.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        SettgSetDatabaseName(ini.c_str());
        m_clock.emplace(100000);
        g_delivered.clear();
        g_serviceResult = ERR_OK;
        g_inHandler = nullptr;

        CmpEntryInfo mp{}, rt{};
        ASSERT_EQ(CmpMemPool__Entry(&mp), ERR_OK);
        ASSERT_EQ(CmpRouter__Entry(&rt), ERR_OK);
        m_memPoolHook = mp.pfHookFunction;
        m_hook = rt.pfHookFunction;
        // Just the pools are brought up here. The router waits for Start, so that a test can call
        // Set first.
        m_memPoolHook(CH_INIT_SYSTEM, 0, 0);
    }

    void TearDown() override
    {
        // The reverse of set-up: drivers first, while the router still runs, then the router, then
        // the pools it took blocks from. The leak count below means something only after the pools
        // have shut down.
        m_drivers.clear();
        m_hook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT, 0, 0);
        m_memPoolHook(CH_EXIT_SYSTEM, 0, 0);
        m_clock.reset();
        g_inHandler = nullptr;
        EXPECT_EQ(LogCount("**** Pool leak"), 0);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void Set(const std::string& key, int value) { SettgSetIntValue("CmpRouter", key.c_str(), value, 10); }
    void Set(const std::string& key, const char* value)
    {
        SettgSetStringValue("CmpRouter", key.c_str(), value, -1);
    }

    // CH_INIT and CH_INIT2, with the stand-in services.
    void Start()
    {
        ASSERT_EQ(m_hook(CH_INIT, 0, 0), ERR_OK);
        RouterTestSetServices(&RecordDelivery, &RecordDelivery);
        m_hook(CH_INIT2, 0, 0);
    }

    // A driver owned by the fixture, registered.
    FakeBlockDriver& Driver(const std::string& name, RTS_UI16 type, RTS_UI32 bits, const Bytes& own)
    {
        // Held by pointer, so a returned reference stays valid when the vector grows.
        m_drivers.push_back(std::make_unique<FakeBlockDriver>(name, type, bits, own));
        EXPECT_EQ(m_drivers.back()->Register(), ERR_OK) << name;
        return *m_drivers.back();
    }

    // Moves the clock without running the router; Cycle has to be called for that.
    void Advance(RTS_UI32 ms) { m_clock->Advance(ms); }
    RTS_UI32 Now() const { return m_clock->Now(); }
    void Cycle() { RouterCommCycleStep(m_clock->Now()); }

    RTS_HANDLE Router(const char* name = nullptr)
    {
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(RouterGetInstanceByName(name, &h), ERR_OK);
        return h;
    }

    // Takes address words as bytes, two per word, with message id 0 and priority 1, which puts
    // 0x40 in byte 2 of the packet.
    RTS_RESULT Send(RTS_HANDLE hRouter, const Bytes& words, RTS_UI8 svc, const Bytes& data, bool queue = false,
                    bool relative = false, RTS_I32 offset = 0)
    {
        PeerAddress a{relative ? 1u : 0u, offset, (RTS_UI32)words.size() / 2,
                      reinterpret_cast<const RTS_UI16*>(words.data())};
        Bytes d = data;
        return RouterSend2(hRouter, &a, svc, 0, 1, DataUnit{d.data(), (RTS_UI32)d.size()}, queue ? 1 : 0);
    }

    Bytes HostAddress(RTS_HANDLE hRouter = nullptr)
    {
        NodeAddress a{};
        EXPECT_EQ(RouterGetHostAddress(hRouter, &a), ERR_OK);
        return NodeBytes(a);
    }

    std::optional<FakeClock> m_clock;
    PF_CmpHookFunction m_memPoolHook = nullptr;
    PF_CmpHookFunction m_hook = nullptr;
    std::string m_dir;
    std::vector<std::unique_ptr<FakeBlockDriver>> m_drivers;
};

// A router packet assembled field by field.
inline Bytes MakePacket(RTS_UI8 b1, RTS_UI8 b2, RTS_UI8 svc, const Bytes& receiver, const Bytes& sender,
                    const Bytes& data = {}, const Bytes& loopId = {})
{
    // Byte 5 holds the sender's word count in the high nibble and the receiver's in the low one:
    // three words each give 0x33. The low three bits of b1 must match the header built here, 3
    // without a loop id and 4 with one.
    Bytes p{0xC5, b1, b2, svc, 0, (RTS_UI8)(((sender.size() / 2) << 4) | (receiver.size() / 2))};
    p.insert(p.end(), loopId.begin(), loopId.end());
    p.insert(p.end(), receiver.begin(), receiver.end());
    p.insert(p.end(), sender.begin(), sender.end());
    // Pads the header to a multiple of four before the data: 6 + 6 + 6 = 18 becomes 20.
    while (p.size() % 4 != 0)
        p.push_back(0);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

} // namespace rts::test
