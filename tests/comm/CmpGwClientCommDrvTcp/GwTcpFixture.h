// The TCP comm driver brought up alone (registered with a fresh gateway client),
// with its readiness reports recorded instead of handed to the gateway client.
// By default the test runs the task's pass itself (TaskStep) and the connect
// progress (CycleStep); plain sockets on 127.0.0.1 stand in for gateways.
#pragma once

#include "comm/CmpGwClient/GwEngine.h"
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"
#include "os/SysEvent/SysEventItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/RawTcpPeer.h"
#include "support/SysTaskTestKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rts::test {

namespace gwtcp = rts::gwtcp;

struct Report {
    RTS_HANDLE conn;
    RTS_UI32 direction;
};

// What the driver reported, for the test thread to wait on.
struct ReportLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Report> reports;

    static ReportLog& Get()
    {
        static ReportLog r;
        return r;
    }
    static RTS_RESULT Hook(RTS_HANDLE, RTS_HANDLE hConn, RTS_UI32 dir)
    {
        ReportLog& r = Get();
        std::lock_guard<std::mutex> l(r.mu);
        r.reports.push_back({hConn, dir});
        r.cv.notify_all();
        return ERR_OK;
    }
    size_t Count(RTS_HANDLE h, RTS_UI32 dir)
    {
        std::lock_guard<std::mutex> l(mu);
        size_t n = 0;
        for (const Report& x : reports)
            n += x.conn == h && x.direction == dir;
        return n;
    }
    bool WaitFor(RTS_HANDLE h, RTS_UI32 dir, size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            size_t c = 0;
            for (const Report& x : reports)
                c += x.conn == h && x.direction == dir;
            return c >= n;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(mu);
        reports.clear();
    }
};

// A connect's completion as the driver signals it.
struct ConnectWait {
    std::atomic<int> calls{0};
    static void Callback(GwAsyncResult* p) { ++static_cast<ConnectWait*>(p->pUser)->calls; }
    GwAsyncResult rec{this, Callback, nullptr, 0, 0};
};

// A request's completion callback and the thread it ran on, for the test
// thread to wait on.
struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool called = false;
    std::thread::id thread;
    static void Callback(GwAsyncResult* p)
    {
        auto* c = static_cast<Completion*>(p->pUser);
        std::lock_guard<std::mutex> l(c->mu);
        c->thread = std::this_thread::get_id();
        c->called = true;
        c->cv.notify_all();
    }
    GwAsyncResult Rec() { return GwAsyncResult{this, Callback, nullptr, 0, 0}; }
    bool Wait(int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return called; });
    }
};

// A port on 127.0.0.1 that nothing listens on.
inline uint16_t ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class GwTcpTest : public TaskKit {
protected:
    PF_CmpHookFunction hook = nullptr;
    bool stepByHand = true;
    bool initComm = true;

    void SetUp() override
    {
        TaskKit::SetUp();
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        CmpEntryInfo info{};
        ASSERT_EQ(CmpGwClientCommDrvTcp__Entry(&info), ERR_OK);
        hook = info.pfHookFunction;
        ReportLog::Get().Clear();
        gwtcp::SetReadyHook(&ReportLog::Hook);
    }
    // Start-up as the component manager runs it; call after changing the defaults above.
    void Start()
    {
        gwtcp::SetStartTask(!stepByHand);
        ASSERT_EQ(hook(CH_INIT3, 0, 0), ERR_OK);
        if (initComm) {
            ASSERT_EQ(hook(CH_INIT_COMM, 0, 0), ERR_OK);
        }
    }
    void TearDown() override
    {
        hook(CH_EXIT_COMM, 0, 0);
        hook(CH_EXIT3, 0, 0);
        gwtcp::SetReadyHook(nullptr);
        gwtcp::SetResolver(nullptr);
        gwtcp::SetConnectTimeout(0);
        gwtcp::SetStartTask(true);
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        TaskKit::TearDown();
    }

    static RTS_RESULT Begin(const char* host, RTS_UI16 port, GwAsyncResult* rec, RTS_HANDLE* phConn = nullptr)
    {
        GwCommDrvParamValue v[2] = {{0, GW_PARAM_TYPE_STRING, const_cast<char*>(host)},
                                    {1, GW_PARAM_TYPE_UINT16, &port}};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        return gwtcp::Ops().CommDrvBeginConnect(2, v, phConn != nullptr ? phConn : &h, rec);
    }
    // Runs the connect progress until the connect has been completed; false
    // when that does not happen within the limit.
    static bool CycleUntilDone(ConnectWait& w, int limitMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (w.calls == 0 && std::chrono::steady_clock::now() < end) {
            gwtcp::CycleStep();
            if (w.calls == 0) // the communication cycle's period, shortened
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return w.calls != 0;
    }
    // True once `done` holds, looked at every millisecond up to the limit. For what the
    // driver's own task or its lookup tasks finish without telling anyone (closing sockets,
    // ending lookups); what the driver reports is waited for on its report.
    template <typename Pred>
    static bool SoonTrue(Pred done, int limitMs = 5000)
    {
        for (int i = 0; i < limitMs && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    static bool AllSocketsClosed() { return SoonTrue([] { return gwtcp::SocketCount() == 0; }); }
    // A connection to the peer, accepted by it.
    RTS_HANDLE Connect(RawTcpPeer& peer)
    {
        ConnectWait w;
        EXPECT_EQ(Begin("127.0.0.1", peer.Port(), &w.rec), ERR_REQUEST_PENDING);
        EXPECT_TRUE(CycleUntilDone(w));
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), ERR_OK);
        EXPECT_TRUE(peer.Accept());
        return h;
    }
    static RTS_RESULT Send(RTS_HANDLE h, std::vector<uint8_t> data, RTS_UI32* pSent)
    {
        DataUnit du{data.data(), (RTS_UI32)data.size()};
        return gwtcp::Ops().CommDrvSend(h, &du, pSent);
    }
    static RTS_RESULT Receive(RTS_HANDLE h, std::vector<uint8_t>& out, RTS_UI32 wanted)
    {
        out.assign(wanted, 0);
        DataUnit du{out.data(), 0};
        RTS_RESULT r = gwtcp::Ops().CommDrvReceive(h, &du, wanted);
        out.resize(r == ERR_OK ? du.ulCount : 0);
        return r;
    }
};

} // namespace rts::test
