// The router with the real TCP driver on it, on a fake clock; the test thread
// runs the driver's task cycle itself (CycleStep), so nothing runs behind the
// test's back. Raw sockets on 127.0.0.1 stand in for controllers.
#pragma once

#include "../CmpRouter/RouterFixture.h"
#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "support/RawTcpPeer.h"

namespace rts::test {

namespace tcp = rts::blkdrvtcp;

class TcpDriverTest : public RouterTest {
  public:
    void SetUp() override
    {
        RouterTest::SetUp();
        Start();
        CmpEntryInfo info{};
        ASSERT_EQ(CmpBlkDrvTcp__Entry(&info), ERR_OK);
        m_tcpHook = info.pfHookFunction;
        LogAdd(nullptr, 0, LOG_INFO, 0, 0, "%s", kMarker);
    }
    void TearDown() override
    {
        if (m_started)
            m_tcpHook(CH_EXIT3, 0, 0);
        RouterTest::TearDown();
    }

    void SetTcp(const char* key, int value) { SettgSetIntValue("CmpBlkDrvTcp", key, value, 10); }
    void SetTcp(const char* key, const char* value) { SettgSetStringValue("CmpBlkDrvTcp", key, value, -1); }

    void StartDriver()
    {
        ASSERT_EQ(m_tcpHook(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(m_tcpHook(CH_INIT3, 0, 0), ERR_OK);
        m_started = true;
    }

    static RTS_RESULT SendTo(const Bytes& to, const Bytes& block, RTS_UINTPTR instance = BLKDRVTCP_INSTANCE)
    {
        Bytes b = block;
        return tcp::BlkDrvSend(instance, MakeBlkAddr(to), DataUnit{b.data(), (RTS_UI32)b.size()});
    }

    // Runs task cycles until the condition holds (each waits on readiness for
    // at most 50 ms); false after 200 cycles.
    template <class F>
    bool CycleUntil(F cond)
    {
        for (int i = 0; i < 200; ++i) {
            if (cond())
                return true;
            tcp::CycleStep(50);
        }
        return cond();
    }

    // Sends a block to the peer and brings the connection up: accepted and
    // the first frame read off the wire.
    void Connect(RawTcpPeer& peer, const Bytes& block)
    {
        ASSERT_EQ(SendTo(peer.Address(), block), ERR_OK);
        ASSERT_TRUE(peer.Accept());
        Bytes frame;
        ASSERT_TRUE(CycleUntil([&] {
            Bytes more = peer.Read(8 + block.size() - frame.size(), 0);
            frame.insert(frame.end(), more.begin(), more.end());
            return frame.size() == 8 + block.size();
        }));
        ASSERT_EQ(frame, Frame(block));
    }

    static Bytes Frame(const Bytes& block, RTS_UI32 tag = BLKDRVTCP_TAG, RTS_I64 length = -1)
    {
        RTS_UI32 len = length < 0 ? (RTS_UI32)block.size() + 8 : (RTS_UI32)length;
        Bytes f;
        for (int i = 0; i < 4; ++i)
            f.push_back((RTS_UI8)(tag >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            f.push_back((RTS_UI8)(len >> (8 * i)));
        f.insert(f.end(), block.begin(), block.end());
        return f;
    }

    // A router packet to this node, as a controller would send it: 3-word
    // receiver and sender (the driver overwrites both).
    static Bytes PacketFromPeer(const Bytes& data, const Bytes& claimedSender = {9, 9, 9, 9, 9, 9})
    {
        return MakePacket(0x7B, 0x40, ROUTER_SERVICE_NAME_REPLY, {1, 2, 3, 4, 5, 6}, claimedSender, data);
    }

    // Log lines of this test (the ring holds those of earlier tests too).
    static int Logged(const std::string& text)
    {
        std::vector<LogEntry> all = LogEntries();
        int n = 0;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            std::string line = it->szInfo;
            if (line == kMarker)
                break;
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    static constexpr const char* kMarker = "---- tcp driver test starts";

    PF_CmpHookFunction m_tcpHook = nullptr;
    bool m_started = false;
};

// The same with the task helper up, for tests that run the driver's own task.
class TcpTaskTest : public TcpDriverTest {
  protected:
    void SetUp() override
    {
        TcpDriverTest::SetUp();
        CmpEntryInfo info{};
        ASSERT_EQ(SysTask__Entry(&info), ERR_OK);
        m_taskHook = info.pfHookFunction;
        ASSERT_EQ(m_taskHook(CH_INIT_SYSTEM, 0, 0), ERR_OK);
        ASSERT_EQ(m_taskHook(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    }
    void TearDown() override
    {
        TcpDriverTest::TearDown();
        m_taskHook(CH_EXIT_SYSTEM2, 0, 0);
        m_taskHook(CH_EXIT_SYSTEM, 0, 0);
    }
    PF_CmpHookFunction m_taskHook = nullptr;
};

} // namespace rts::test
