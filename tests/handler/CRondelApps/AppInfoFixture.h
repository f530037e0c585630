// What the application-information tests share: a scripted transport that
// also serves applications (list, information, status) from a model the test
// changes, each poll seeing one consistent snapshot, with a gate that holds
// the n-th list request inside; a callback that copies every change event
// and checks that the online-access lock is held while it runs; a handler
// whose watch members are in view; and a fixture that makes the transport
// through the factory seam.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "plccom/CPLCComBase3/CPLCComBase3App.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/ScriptedTransport.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace rts::test {

struct ModelApp {
    std::string name;
    RTS_I32 status = 0; // as the transport hands it out: 0 running, 1 stopped
    RTS_UI32 value = 1;
    std::string author = "author";
    RTS_UI8 code = 1; // every byte of the code identity
};

class AppTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    ~AppTransport() override
    {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
        cv_.notify_all();
    }

    void Change(const std::function<void(std::vector<ModelApp>&)>& fn)
    {
        std::lock_guard<std::mutex> g(mu_);
        fn(model_);
    }
    // The n-th list request (1-based, counted over the transport's life) waits inside until Release.
    void HoldListAt(int n)
    {
        std::lock_guard<std::mutex> g(mu_);
        holdAt_ = n;
    }
    bool WaitHeld(int ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return held_; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(mu_);
        holdAt_ = 0;
        held_ = false;
        cv_.notify_all();
    }
    // The n-th information request from now fails: with an exchange failure, or refused.
    void FailInfo(int n, bool bRefused)
    {
        std::lock_guard<std::mutex> g(mu_);
        failInfoIn_ = n;
        failRefused_ = bRefused;
    }
    int ListCalls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return listCalls_;
    }
    // Waits (bounded) until n list requests have been entered in all.
    bool WaitListCalls(int n, int ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return listCalls_ >= n; });
    }

    RTS_I32 GetApplicationList(char*** pppszNames, RTS_UI32* pulCount) override
    {
        std::unique_lock<std::mutex> g(mu_);
        ++listCalls_;
        cv_.notify_all();
        if (listCalls_ == holdAt_) {
            held_ = true;
            cv_.notify_all();
            cv_.wait(g, [&] { return closing_ || !held_; });
        }
        snapshot_ = model_;
        names_.clear();
        for (ModelApp& a : snapshot_)
            names_.push_back(const_cast<char*>(a.name.c_str()));
        *pulCount = (RTS_UI32)names_.size();
        if (pppszNames != nullptr)
            *pppszNames = names_.data();
        SetExchangeOutcome(Outcome::Answered);
        return 0;
    }
    RTS_I32 GetAppInfo(const char* pszApp, PrjInfo**, PlcAppInfo** ppAppInfo) override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (failInfoIn_ > 0 && --failInfoIn_ == 0) {
            SetExchangeOutcome(failRefused_ ? Outcome::Refused : Outcome::ExchangeFailed);
            return PLCCOM_FAILED;
        }
        const ModelApp* a = Find(pszApp);
        if (a == nullptr || ppAppInfo == nullptr)
            return PLCCOM_FAILED;
        // A fresh record each call, the previous one freed, as the transport keeps it.
        FreePrjInfo(m_pAppInfo);
        auto* info = static_cast<PlcAppInfo*>(PlcMemAlloc(sizeof(PlcAppInfo)));
        info->ulValue1 = a->value;
        info->apszText[0] = PlcStrDup(a->author.c_str());
        info->apszText[2] = PlcStrDup("description");
        std::memset(info->codeGuid, a->code, sizeof(info->codeGuid));
        std::memset(info->dataGuid, 0x5A, sizeof(info->dataGuid));
        m_pAppInfo = reinterpret_cast<PrjInfo*>(info);
        *ppAppInfo = info;
        SetExchangeOutcome(Outcome::Answered);
        return 0;
    }
    RTS_I32 GetApplicationStatus(RTS_I32* pState, const char* pszApp) override
    {
        std::lock_guard<std::mutex> g(mu_);
        const ModelApp* a = Find(pszApp);
        if (a == nullptr || pState == nullptr)
            return PLCCOM_FAILED;
        *pState = a->status;
        SetExchangeOutcome(Outcome::Answered);
        return 0;
    }

private:
    const ModelApp* Find(const char* pszApp) const
    {
        for (const ModelApp& a : snapshot_)
            if (pszApp != nullptr && a.name == pszApp)
                return &a;
        return nullptr;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ModelApp> model_;
    std::vector<ModelApp> snapshot_; // what the current poll sees
    std::vector<char*> names_;
    int listCalls_ = 0;
    int holdAt_ = 0;
    bool held_ = false;
    int failInfoIn_ = 0;
    bool failRefused_ = false;
    bool closing_ = false;
};

// One change event as the callback saw it.
struct SeenChange {
    RTS_I32 count = 0;
    std::vector<ModelApp> before; // name, status, value, author and code of the reference list
    bool lockHeld = false;        // another thread could not take the online-access lock meanwhile
    bool otherThread = false;     // not the test's own thread
};

class AppInfoRecorder : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel* pRondel, RondelCallbackEvent* pEvent) override
    {
        if (pEvent->ulType != RONDEL_EVENT_APP_INFO_CHANGED)
            return 1;
        const auto* c = reinterpret_cast<const ApplicationInfoChange*>(pEvent->data);
        SeenChange s;
        s.count = c->iCount;
        for (RTS_I32 i = 0; i < c->iCount; ++i) {
            const ApplicationInfoEntry& e = c->pList[i];
            ModelApp a;
            a.name = e.pszName != nullptr ? e.pszName : "";
            a.status = e.lStatus;
            if (e.pAppInfo != nullptr) {
                a.value = e.pAppInfo->ulValue1;
                a.author = e.pAppInfo->apszText[0] != nullptr ? e.pAppInfo->apszText[0] : "";
                a.code = e.pAppInfo->codeGuid[0];
            }
            s.before.push_back(a);
        }
        RTS_I32 other = RESULT_OK;
        std::thread probe([&] {
            other = pRondel->EnterOnlineAccess(0);
            if (other == RESULT_OK)
                pRondel->LeaveOnlineAccess();
        });
        probe.join();
        s.lockHeld = other != RESULT_OK;
        s.otherThread = std::this_thread::get_id() != testThread_;
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
        return 1;
    }
    std::vector<SeenChange> Seen()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_.size();
    }
    bool WaitCount(size_t n, int ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return seen_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SeenChange> seen_;
    std::thread::id testThread_ = std::this_thread::get_id();
};

// The handler with the watch's cycle and dividers in view.
class WatchRondel : public TestRondel {
public:
    // Its own stop: the keep-alive task's passes, a few ms apart, call the
    // virtual operations all the time, and the base destructors change the
    // object's type under them.
    ~WatchRondel() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
    RTS_UI32 Cycle() const { return m_ulKeepAliveCycle.load(); }
    RTS_UI32 KeepAliveDivider() const { return m_ulKeepAliveDivider.load(); }
    RTS_UI32 AppInfoDivider() const { return m_ulAppInfoDivider.load(); }
};

class AppInfoFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Passes of a few ms; a reconnect soon after a failure.
        RondelSetWaits(50, 2, 0);
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            auto* t = new AppTransport(r.pConfig, r.pDevice, r.hLogger);
            t->SetTimeouts(20, 1);
            t->Change([&](std::vector<ModelApp>& m) { m = apps; });
            std::lock_guard<std::mutex> g(mu_);
            made_.push_back(t);
            return static_cast<CPLCComBase*>(t);
        });
        rondel = std::make_unique<WatchRondel>();
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*rondel));
    }
    void TearDown() override
    {
        if (AppTransport* t = T())
            t->Release();
        rondel.reset(); // stops its tasks and deletes the transports it made
        {
            std::lock_guard<std::mutex> g(mu_);
            made_.clear();
        }
        factory_.reset();
        RondelSetWaits(0, 0, 0);
    }
    void ConnectRunning()
    {
        ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &state, 0));
        ASSERT_EQ(STATE_RUNNING, rondel->GetState());
    }
    // The transport the handler made last.
    AppTransport* T()
    {
        std::lock_guard<std::mutex> g(mu_);
        return made_.empty() ? nullptr : made_.back();
    }
    // Waits until k more polls have begun, so at least k - 1 whole polls ran.
    void PollsPass(int k)
    {
        AppTransport* t = T();
        ASSERT_NE(nullptr, t);
        ASSERT_TRUE(t->WaitListCalls(t->ListCalls() + k));
    }

    std::vector<ModelApp> apps = {{"A", 0}, {"B", 1}}; // every new transport starts from this model
    RecordingCallback state;
    AppInfoRecorder changes;
    std::unique_ptr<WatchRondel> rondel;

private:
    std::unique_ptr<RondelScopedTransportFactory> factory_;
    std::mutex mu_;
    std::vector<AppTransport*> made_;
};

} // namespace rts::test
