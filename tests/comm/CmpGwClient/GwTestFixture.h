// The gateway client brought up alone with the in-memory comm driver and the
// simulated gateway behind it, a hand-ticked clock and a hand-run cycle.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "os/SysEvent/SysEventItf.h"
#include "support/FakeClock.h"
#include "support/GwMemCommDrv.h"
#include "support/LogCapture.h"
#include "support/SimGateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rts::test {

inline RTS_HANDLE Gw(RTS_UI32 h) { return (RTS_HANDLE)(RTS_UINTPTR)h; }

class GwTest : public ::testing::Test {
protected:
    GwMemCommDrv& drv = GwMemCommDrv::Get();
    RTS_HANDLE hDrv = RTS_INVALID_HANDLE;
    FakeClock clock;

    void SetUp() override
    {
        rts::gw::ResetState();
        drv.Reset();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        ASSERT_EQ(GwMemCommDrv::Register(&hDrv), ERR_OK);
    }
    void TearDown() override
    {
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        drv.Reset();
    }
    static void Cycle(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
    }
    void Advance(RTS_UI32 ms) { clock.Advance(ms); }

    // Connects to a gateway of the version and returns its handle.
    RTS_HANDLE Connect(uint16_t major, uint16_t minor)
    {
        drv.Next().major = major;
        drv.Next().minor = minor;
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
        Cycle(40);
        EXPECT_EQ(EndConnectToGateway(&rec, &h), ERR_OK);
        return h;
    }

    // A gateway of the version with a channel open and its replies held back,
    // and the driver connection that carries it.
    struct Held {
        RTS_HANDLE gw, ch, conn;
    };
    Held ConnectHeld(uint16_t major)
    {
        Held h{};
        h.gw = Connect(major, 0);
        h.ch = Open(h.gw);
        drv.Gateway().hold = true;
        h.conn = drv.LastConnection();
        return h;
    }

    RTS_HANDLE Open(RTS_HANDLE hGw, RTS_UI32 size = 1024)
    {
        GwChannelParams p{size, u"chan"};
        RTS_UI16 words[2] = {0x0100, 0x0200};
        GwAsyncResult rec{};
        RTS_HANDLE ch = RTS_INVALID_HANDLE;
        RTS_UI32 granted = 0;
        RTS_UI8 order = 9;
        EXPECT_EQ(BeginOpenChannel(hGw, GwNodeAddress{words, 2}, p, nullptr, nullptr, nullptr, &rec),
                  ERR_REQUEST_PENDING);
        Cycle(40);
        EXPECT_EQ(EndOpenChannel(&rec, &ch, &granted, &order), ERR_OK);
        return ch;
    }
};

// Runs the cycle on a thread of its own while a synchronous call waits.
class CycleThread {
public:
    CycleThread()
        : t_([this] {
              while (!stop_)
                  rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
          })
    {
    }
    ~CycleThread()
    {
        stop_ = true;
        t_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// A completion recorder: counts callbacks and checks that the event was set
// before the callback ran (it sets the event again for the End call).
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<int> eventSetFirst{0};
    static void Callback(GwAsyncResult* p)
    {
        auto* self = static_cast<Completion*>(p->pUser);
        if (SysEventWait(p->hEvent, 0) == ERR_OK) {
            ++self->eventSetFirst;
            SysEventSet(p->hEvent);
        }
        ++self->calls;
    }
    GwAsyncResult Record() { return GwAsyncResult{this, Callback, nullptr, 0, 0}; }
};

} // namespace rts::test
