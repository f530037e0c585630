// The shared-memory comm driver brought up alone (registered with a fresh
// gateway client) on a fake clock, against the simulated gateway's
// shared-memory front end in this process (plain POSIX calls, not SysShm).
// The test runs the driver's task pass, its connect progress and the
// gateway's pass itself.
#pragma once

#include "SimGatewayShm.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "comm/CmpGwClientCommDrvShm/CmpGwClientCommDrvShmItf.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SysTaskTestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rts::test {

namespace gwshm = rts::gwshm;

// A base name of this test process alone.
inline std::string UniqueBase(const char* what)
{
    // The process id keeps test runs side by side apart, the counter the names within one run: the
    // first call with "u" in process 4711 gives GwShmTu_4711_1.
    static int n = 0;
    return std::string("GwShmT") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Collects the driver's readiness reports as pairs of handle and direction, 0 for writable and 1
// for readable. The hook is a static function without a user pointer, hence the single instance,
// which outlives a test and is cleared in SetUp.
struct ShmReports {
    std::vector<std::pair<RTS_HANDLE, RTS_UI32>> seen;
    static ShmReports& Get()
    {
        static ShmReports r;
        return r;
    }
    static RTS_RESULT Hook(RTS_HANDLE, RTS_HANDLE h, RTS_UI32 dir)
    {
        // Needs no lock as long as the driver's task is off and the test calls TaskStep on its own
        // thread.
        Get().seen.emplace_back(h, dir);
        return ERR_OK;
    }
    size_t Count(RTS_HANDLE h, RTS_UI32 dir) const
    {
        size_t n = 0;
        for (const auto& [c, d] : seen)
            n += c == h && d == dir;
        return n;
    }
};

// The record points back at its own object, so the object must stay where it is until End has run;
// the atomic member already rules out copying.
struct ShmConnectWait {
    std::atomic<int> calls{0};
    static void Callback(GwAsyncResult* p) { ++static_cast<ShmConnectWait*>(p->pUser)->calls; }
    GwAsyncResult rec{this, Callback, nullptr, 0, 0};
};

class GwShmTest : public TaskKit {
protected:
    PF_CmpHookFunction hook = nullptr;
    std::string base;
    // Empty until a test calls Gateway(), which has to come before Field, Progress and Connect.
    std::unique_ptr<SimShmGateway> gw;
    // Optional so that a derived fixture can drop it and go back to real time.
    std::optional<FakeClock> clock;

    void SetUp() override
    {
        TaskKit::SetUp();
        // The client's state is global and would otherwise carry over from the test before.
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        CmpEntryInfo info{};
        ASSERT_EQ(CmpGwClientCommDrvShm__Entry(&info), ERR_OK);
        hook = info.pfHookFunction;
        ShmReports::Get().seen.clear();
        gwshm::SetReadyHook(&ShmReports::Hook);
        // With the task off, nothing moves between two calls of the test, so states in between can
        // be checked. Set before CH_INIT_COMM, where communication starts.
        gwshm::SetStartTask(false);
        ASSERT_EQ(hook(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(hook(CH_INIT3, 0, 0), ERR_OK);
        ASSERT_EQ(hook(CH_INIT_COMM, 0, 0), ERR_OK);
        base = UniqueBase("u");
        clock.emplace(100000);
    }
    void TearDown() override
    {
        hook(CH_EXIT_COMM, 0, 0);
        hook(CH_EXIT3, 0, 0);
        hook(CH_EXIT2, 0, 0);
        // These settings outlive the test, so they are put back for whichever test runs next.
        gwshm::SetReadyHook(nullptr);
        gwshm::SetStartTask(true);
        gw.reset();
        clock.reset();
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        TaskKit::TearDown();
    }
    SimShmGateway& Gateway(SimShmGateway::Config c = {})
    {
        if (c.base.empty())
            c.base = base;
        // The assignment destroys a former gateway before Create runs, so the old one is gone when
        // the new area is made.
        gw = std::make_unique<SimShmGateway>(c);
        std::string err;
        EXPECT_TRUE(gw->Create(&err)) << err;
        return *gw;
    }
    std::atomic_ref<uint32_t> Field(RTS_UI32 slot, RTS_UI32 off)
    {
        // The address is the start of the service area plus the slot's offset plus the field's.
        // Access is atomic because driver and gateway share these words.
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gw->Service() + GWSHM_SLOT_OFFSET(slot) + off));
    }
    RTS_RESULT Begin(const char* name, GwAsyncResult* rec)
    {
        GwCommDrvParamValue v{0, GW_PARAM_TYPE_STRING, const_cast<char*>(name)};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        // The handle given back here is dropped; a test takes it from End, or finds the slot
        // through the record's request id.
        return gwshm::Ops().CommDrvBeginConnect(name != nullptr ? 1 : 0, name != nullptr ? &v : nullptr, &h, rec);
    }
    // Gateway pass, then progress, until the connect is completed.
    bool Progress(ShmConnectWait& w, int rounds = 10)
    {
        // A normal connect takes two rounds: the progress step of the first makes the data areas,
        // and the gateway's answer to them is seen in the second.
        for (int i = 0; i < rounds && w.calls == 0; ++i) {
            gw->Step();
            gwshm::ProgressStep();
        }
        return w.calls != 0;
    }
    RTS_HANDLE Connect()
    {
        ShmConnectWait w;
        EXPECT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING);
        EXPECT_TRUE(Progress(w));
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_OK);
        return h;
    }
    static RTS_RESULT Send(RTS_HANDLE h, std::vector<uint8_t> d, RTS_UI32* pSent)
    {
        DataUnit du{d.data(), (RTS_UI32)d.size()};
        return gwshm::Ops().CommDrvSend(h, &du, pSent);
    }
    static RTS_RESULT Receive(RTS_HANDLE h, std::vector<uint8_t>& out, RTS_UI32 wanted)
    {
        // The driver gets room for the wanted bytes and reports in ulCount how many it filled in;
        // out is cut to that, or emptied on any other result.
        out.assign(wanted, 0);
        DataUnit du{out.data(), 0};
        RTS_RESULT r = gwshm::Ops().CommDrvReceive(h, &du, wanted);
        out.resize(r == ERR_OK ? du.ulCount : 0);
        return r;
    }
    // Puts a buffer for the client into the slot's to-client area, as a gateway does.
    void GatewayWrites(RTS_UI32 slot, const std::vector<uint8_t>& data)
    {
        const std::string n = "/" + base + "_" + std::to_string(slot) + "_ToGwClient";
        int fd = shm_open(n.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* m = mmap(nullptr, GWSHM_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        ASSERT_NE(m, MAP_FAILED);
        // The data must fit into GWSHM_AREA_SIZE, the size of the mapping.
        std::memcpy(m, data.data(), data.size());
        munmap(m, GWSHM_AREA_SIZE);
        // The flag goes last, with release order, so that a reader that acquires the 1 also sees
        // the bytes, length and position behind it. For 250 bytes that is length 250, position 0,
        // then flag 1.
        Field(slot, GWSHM_TOCLIENT_LENGTH).store((uint32_t)data.size());
        Field(slot, GWSHM_TOCLIENT_POSITION).store(0);
        Field(slot, GWSHM_TOCLIENT_FLAG).store(1, std::memory_order_release);
    }
};

} // namespace rts::test
