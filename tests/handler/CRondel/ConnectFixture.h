// What the connection tests share: a handler configured for the direct
// interface whose transport is a ScriptedTransport made through the factory
// seam, a state callback that records every state it is told and answers
// credentials from a list, and a view into the handler's tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "handler/CRondel/RondelWaits.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"

namespace rts::test {

using Op = ScriptedTransport::Op;
using Outcome = ScriptedTransport::Outcome;

// The handler with its tasks in view. Like every class derived from CRondel,
// it stops the handler's tasks in its own destructor: they call the handler's
// virtual operations, which must not run while the derived part goes. So does
// every class derived from it, whose destructor runs first (with a short
// keep-alive cycle the tasks call them all the time).
class TestRondel : public CRondel {
public:
    ~TestRondel() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
    bool ReconnectTaskExists() const { return m_reconnectTask.Exists(); }
    bool KeepAliveTaskExists() const { return m_keepAliveTask.Exists(); }
    bool LoggedIn() const { return m_bLoggedIn.load() != 0; }
    bool KeepAliveActive() const { return m_bKeepAliveActive.load() != 0; }
    bool SymbolsLoaded() const { return m_bSymbolsLoaded.load() != 0; }
    RTS_UI32 ReconnectExit() { return ReconnectExitTimeout(); }
    RTS_UI32 KeepAliveExit() { return KeepAliveExitTimeout(); }

    // Each read of the reconnect count by a thread that marked itself is
    // counted (ConnectPolls): the handler's own threads only read a flag.
    RTS_I32 GetReconnectCount() override;
};

// The passes of a caller polling in Connect's wait, which reads the reconnect
// count once a pass: the caller's thread marks itself, the test waits for
// more passes. Process-wide, so no task can outlive what it counts into.
class ConnectPolls {
public:
    static void MarkThisThread() { Marked() = true; }
    static bool OnMarkedThread() { return Marked(); }
    static void Add()
    {
        std::lock_guard<std::mutex> g(Mu());
        ++Count();
        Cv().notify_all();
    }
    // Waits (bounded) until the marked threads have made n more passes.
    static bool Wait(int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(Mu());
        const long target = Count() + n;
        return Cv().wait_for(g, std::chrono::milliseconds(ms), [&] { return Count() >= target; });
    }

private:
    static bool& Marked()
    {
        thread_local bool marked = false;
        return marked;
    }
    static std::mutex& Mu()
    {
        static std::mutex mu;
        return mu;
    }
    static std::condition_variable& Cv()
    {
        static std::condition_variable cv;
        return cv;
    }
    static long& Count()
    {
        static long n = 0;
        return n;
    }
};

inline RTS_I32 TestRondel::GetReconnectCount()
{
    if (ConnectPolls::OnMarkedThread())
        ConnectPolls::Add();
    return CRondel::GetReconnectCount();
}

// Records states; answers GetCredentials from a list, then as the default callback does.
class RecordingCallback : public CRondelCallback {
public:
    struct Answer {
        RTS_I32 result;
        std::string user, password;
    };

    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (pEvent->ulType == RONDEL_EVENT_STATE)
            states_.push_back((RTS_I32)pEvent->data);
        cv_.notify_all();
        return 1;
    }
    RTS_I32 GetCredentials(CRondel* r, RTS_UI32 ulKind, char* pszUser, RTS_UI32 ulUserSize, char* pszPassword,
                           RTS_UI32 ulPasswordSize) override
    {
        std::lock_guard<std::mutex> g(mu_);
        kinds_.push_back(ulKind);
        if (answers_.empty())
            return CRondelCallback::GetCredentials(r, ulKind, pszUser, ulUserSize, pszPassword, ulPasswordSize);
        Answer a = answers_.front();
        if (!repeatLast_ || answers_.size() > 1)
            answers_.pop_front();
        snprintf(pszUser, ulUserSize, "%s", a.user.c_str());
        snprintf(pszPassword, ulPasswordSize, "%s", a.password.c_str());
        return a.result;
    }

    void AnswerWith(Answer a)
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_.push_back(std::move(a));
    }
    // The last answer is given again and again (a callback that never refuses).
    void RepeatLastAnswer()
    {
        std::lock_guard<std::mutex> g(mu_);
        repeatLast_ = true;
    }
    size_t CredentialRequests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return kinds_.size();
    }
    std::vector<RTS_I32> States()
    {
        std::lock_guard<std::mutex> g(mu_);
        return states_;
    }
    std::vector<RTS_UI32> CredentialKinds()
    {
        std::lock_guard<std::mutex> g(mu_);
        return kinds_;
    }
    void ClearStates()
    {
        std::lock_guard<std::mutex> g(mu_);
        states_.clear();
    }
    // Waits (bounded) until the callback has been told this state.
    bool WaitForState(RTS_I32 s, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (RTS_I32 x : states_)
                if (x == s)
                    return true;
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RTS_I32> states_;
    std::vector<RTS_UI32> kinds_;
    std::deque<Answer> answers_;
    bool repeatLast_ = false;
};

// Waits (bounded, real time) until pred holds.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int CountEntries(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int FdCount() { return CountEntries("/proc/self/fd") - 1; } // less the directory's own

// Configures a handler for controller "PLC1" (id 1) on interface type 7.
inline RTS_I32 ConfigureDirect(CRondel& r, RTS_UI32 ulReconnectMs = 20000, RTS_UI32 ulWaitMs = 1000,
                               DeviceDesc* pDevice = nullptr)
{
    PlcConfig c;
    PlcConfigInit(&c);
    c.ulId = 1;
    c.pszName = PlcStrDup("PLC1");
    c.it = IT_KESP3;
    c.bActive = 1;
    c.bLogin = 1;
    c.ulTimeout = 1000;
    c.ulNumTries = 1;
    c.ulReconnectTime = ulReconnectMs;
    c.ulWaitTime = ulWaitMs;
    const RTS_I32 r2 = r.SetConfig(&c, pDevice);
    PlcConfigFree(&c);
    return r2;
}

class ConnectFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            made_.clear();
        }
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            auto* t = new ScriptedTransport(r.pConfig, r.pDevice, r.hLogger);
            t->SetTimeouts(20, 1);
            if (prepare)
                prepare(*t);
            std::lock_guard<std::mutex> g(mu_);
            made_.push_back(t);
            return static_cast<CPLCComBase*>(t);
        });
        rondel = std::make_unique<TestRondel>();
    }
    void TearDown() override
    {
        rondel.reset();
        factory_.reset();
        RondelSetWaits(0, 0, 0);
    }

    // Interface type 7 with a reconnect time and a wait time, optional device parameters.
    void Configure(RTS_UI32 ulReconnectMs = 20000, RTS_UI32 ulWaitMs = 1000, DeviceDesc* pDevice = nullptr)
    {
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*rondel, ulReconnectMs, ulWaitMs, pDevice));
    }
    // The handler's own configuration record (changes reach the next Connect).
    PlcConfig* OwnConfig()
    {
        PlcConfig* c = nullptr;
        rondel->GetConfig(&c, nullptr);
        return c;
    }
    // A fresh handler and factory for the next row of a table.
    void Fresh()
    {
        TearDown();
        SetUp();
    }
    // The transport the handler made last (it owns it).
    ScriptedTransport* T()
    {
        std::lock_guard<std::mutex> g(mu_);
        return made_.empty() ? nullptr : made_.back();
    }
    int TransportsMade()
    {
        std::lock_guard<std::mutex> g(mu_);
        return (int)made_.size();
    }
    // Connects synchronously to STATE_RUNNING (symbols not loaded).
    void ConnectRunning()
    {
        ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &cb, 0));
        ASSERT_EQ(STATE_RUNNING, rondel->GetState());
    }

    std::function<void(ScriptedTransport&)> prepare; // runs on every transport made
    RecordingCallback cb;
    std::unique_ptr<TestRondel> rondel;

private:
    std::unique_ptr<RondelScopedTransportFactory> factory_;
    std::mutex mu_;
    std::vector<ScriptedTransport*> made_;
};

} // namespace rts::test
