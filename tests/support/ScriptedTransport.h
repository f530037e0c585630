// A scripted V3 transport for handler tests: every operation the handler's
// connection paths call answers from a script the test writes, with an
// optional delay, or blocks until the test lets it go; each answer also says
// whether the exchange itself failed (no reply, a channel error) or the
// controller answered with a refusal, as GetLastExchangeOutcome reports it.
// Nothing is sent anywhere.
//
//   auto* t = new rts::test::ScriptedTransport(&cfg, dev);
//   t->Script(Op::Login, {-548, 0});          // refused once, then accepted
//   t->Answer(Op::CheckConnection, {-1, Outcome::Refused});
//   t->Block(Op::Open);                        // the next Open waits ...
//   t->WaitEntered(Op::Open);                  // ... the test sees it inside ...
//   t->Unblock(Op::Open);                      // ... and lets it return
//
// An operation without a script answers its default (0, or what SetDefault
// gave). A zero answer is an exchange that was answered and taken; a non-zero
// one an exchange that failed unless the step says Refused.
//
// Thread rules: any thread (the handler's tasks and the test's); the script,
// the counters and the trace are under one mutex; a blocked call waits on a
// condition variable. The destructor lets every blocked call go and waits for
// the calls still inside to leave, so a test must not destroy the transport
// from inside one of its own calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3.h"

namespace rts::test {

class ScriptedTransport : public CPLCComBase3 {
public:
    enum class Op {
        Open,
        Close,
        CreateSession,
        Login,
        Logout,
        CheckConnectResult,
        SetProjectName,
        GetProjectName,
        CheckProjectIds,
        CheckConnection,
        LoadSymbols,
        LoadSymbolsOffline,
        DeleteSymbols,
        GetSymbols,
        SendService,
        SaveCredentials,
        SetCredentials,
        RestoreCredentials,
    };
    enum class Outcome { Auto, Answered, ExchangeFailed, Refused };
    struct Step {
        RTS_I32 result = 0;
        Outcome outcome = Outcome::Auto;
        RTS_UI32 delayMs = 0; // slept (real time) before answering
    };

    explicit ScriptedTransport(const PlcConfig* pConfig = nullptr, const DeviceDesc* pDevice = nullptr,
                               RTS_HANDLE hLogger = reinterpret_cast<RTS_HANDLE>(0x4242))
        : CPLCComBase3(pConfig, pDevice, nullptr, nullptr, nullptr, nullptr, hLogger)
    {
        m_iStatus = PLCCOMSTATUS_OK;
    }
    ~ScriptedTransport() override
    {
        std::unique_lock<std::mutex> g(mu_);
        closing_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return inside_ == 0; });
    }

    // ---- the script ------------------------------------------------------------------------
    // Answers in order for the next calls of op; afterwards the default.
    void Script(Op op, std::initializer_list<RTS_I32> results)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (RTS_I32 r : results)
            steps_[op].push_back(Step{r});
    }
    void Answer(Op op, Step step)
    {
        std::lock_guard<std::mutex> g(mu_);
        steps_[op].push_back(step);
    }
    // What op answers once its script is used up (every call, until changed).
    void SetDefault(Op op, Step step)
    {
        std::lock_guard<std::mutex> g(mu_);
        defaults_[op] = step;
    }
    void SetStatus(RTS_I32 status) { m_iStatus = status; }
    // How the last exchange ended, as the next GetLastExchangeOutcome reports it.
    void SetExchangeOutcome(Outcome o) { SetOutcome(ToV3(o)); }
    void SetTimeouts(RTS_UI32 ulTimeoutMs, RTS_UI32 ulTries)
    {
        m_ulTimeout = ulTimeoutMs;
        m_ulNumTries = ulTries;
    }
    // The count GetSymbols reports; the project name GetProjectName hands out.
    void SetSymbolCount(RTS_UI32 n) { symbolCount_ = n; }
    void SetPlcProjectName(const std::string& s)
    {
        std::lock_guard<std::mutex> g(mu_);
        plcProject_ = s;
    }

    // The next calls of op wait inside until Unblock (or the destructor).
    void Block(Op op)
    {
        std::lock_guard<std::mutex> g(mu_);
        blocked_[op] = true;
    }
    void Unblock(Op op)
    {
        std::lock_guard<std::mutex> g(mu_);
        blocked_[op] = false;
        cv_.notify_all();
    }

    // ---- what happened -----------------------------------------------------------------------
    int Calls(Op op) const
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }
    int TotalCalls() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return (int)trace_.size();
    }
    std::vector<Op> Trace() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return trace_;
    }
    // Waits (bounded, real time) until op has been entered n times in all.
    bool WaitEntered(Op op, int n = 1, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return calls_[op] >= n; });
    }
    // The user and password of every SetCredentials, in order.
    std::vector<std::pair<std::string, std::string>> CredentialsSet() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return credentials_;
    }
    std::string ProjectNameSet() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return projectSet_;
    }
    bool IsOpen() const { return open_; }

    // ---- the slots the handler calls -----------------------------------------------------------
    RTS_I32 Open(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        RTS_I32 r = Run(Op::Open);
        if (r == 0)
            open_ = true;
        return r;
    }
    RTS_I32 Close() override
    {
        open_ = false;
        return Run(Op::Close);
    }
    RTS_I32 CreateSession(const char*, const char*, const char*, RTS_I16) override { return Run(Op::CreateSession); }
    RTS_I32 Login() override { return Run(Op::Login); }
    RTS_I32 Logout(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override { return Run(Op::Logout); }
    RTS_I32 CheckConnectResult() override { return Run(Op::CheckConnectResult); }
    RTS_I32 SetProjectName(const char* pszName, void* = nullptr, void* = nullptr) override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            projectSet_ = pszName != nullptr ? pszName : "";
        }
        return Run(Op::SetProjectName);
    }
    RTS_I32 GetProjectName(char* pszBuffer, RTS_UI32 ulSize, RTS_UINTPTR = 0) override
    {
        RTS_I32 r = Run(Op::GetProjectName);
        if (r == 0 && pszBuffer != nullptr && ulSize > 0) {
            std::lock_guard<std::mutex> g(mu_);
            std::strncpy(pszBuffer, plcProject_.c_str(), ulSize - 1);
            pszBuffer[ulSize - 1] = '\0';
        }
        return r;
    }
    RTS_I32 CheckProjectIds(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        return Run(Op::CheckProjectIds);
    }
    RTS_I32 CheckConnection() override { return Run(Op::CheckConnection); }
    RTS_I32 LoadSymbols() override { return Run(Op::LoadSymbols); }
    RTS_I32 LoadSymbolsOffline() override { return Run(Op::LoadSymbolsOffline); }
    RTS_I32 DeleteSymbols(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        return Run(Op::DeleteSymbols);
    }
    RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR = 0) override
    {
        RTS_I32 r = Run(Op::GetSymbols);
        if (ppSymbols != nullptr)
            *ppSymbols = nullptr;
        if (pulCount != nullptr)
            *pulCount = r == 0 ? symbolCount_.load() : 0u;
        return r;
    }
    RTS_I32 SendService(const RTS_UI8*, RTS_UI32, RTS_UI8** ppbyReply, RTS_UI32* pulReplyLen) override
    {
        RTS_I32 r = Run(Op::SendService);
        if (ppbyReply != nullptr && *ppbyReply == nullptr && pulReplyLen != nullptr)
            *pulReplyLen = 0;
        return r;
    }
    RTS_I32 SaveCredentials() override
    {
        Run(Op::SaveCredentials);
        return CPLCComBase3::SaveCredentials();
    }
    RTS_I32 SetCredentials(const char* pszUser, RTS_UI32 ulUserSize, const char* pszPassword,
                           RTS_UI32 ulPasswordSize) override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            credentials_.emplace_back(pszUser != nullptr ? pszUser : "", pszPassword != nullptr ? pszPassword : "");
        }
        Run(Op::SetCredentials);
        return CPLCComBase3::SetCredentials(pszUser, ulUserSize, pszPassword, ulPasswordSize);
    }
    RTS_I32 RestoreCredentials() override
    {
        Run(Op::RestoreCredentials);
        return CPLCComBase3::RestoreCredentials();
    }
    RTS_I32 SendService3(DataUnit*, DataUnit* pReply, RTS_I32) override
    {
        if (pReply != nullptr)
            pReply->ulCount = 0;
        SetOutcome(PLCCOM3_EXCHANGE_FAILED);
        return PLCCOM_FAILED;
    }

private:
    static Plccom3ExchangeOutcome ToV3(Outcome o)
    {
        return o == Outcome::Answered         ? PLCCOM3_EXCHANGE_OK
               : o == Outcome::ExchangeFailed ? PLCCOM3_EXCHANGE_FAILED
               : o == Outcome::Refused        ? PLCCOM3_EXCHANGE_REFUSED
                                              : PLCCOM3_EXCHANGE_NONE;
    }

    RTS_I32 Run(Op op)
    {
        Step step;
        {
            std::unique_lock<std::mutex> g(mu_);
            ++inside_;
            ++calls_[op];
            trace_.push_back(op);
            cv_.notify_all();
            cv_.wait(g, [&] { return closing_ || !blocked_[op]; });
            std::deque<Step>& q = steps_[op];
            if (!q.empty()) {
                step = q.front();
                q.pop_front();
            } else {
                auto d = defaults_.find(op);
                if (d != defaults_.end())
                    step = d->second;
            }
        }
        if (step.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
        Outcome o = step.outcome;
        if (o == Outcome::Auto)
            o = step.result == 0 ? Outcome::Answered : Outcome::ExchangeFailed;
        SetOutcome(ToV3(o));
        std::lock_guard<std::mutex> g(mu_);
        --inside_;
        cv_.notify_all();
        return step.result;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<Op, std::deque<Step>> steps_;
    std::map<Op, Step> defaults_;
    std::map<Op, bool> blocked_;
    std::map<Op, int> calls_;
    std::vector<Op> trace_;
    std::vector<std::pair<std::string, std::string>> credentials_;
    std::string projectSet_;
    std::string plcProject_ = "PlcProject";
    std::atomic<RTS_UI32> symbolCount_{3};
    std::atomic<bool> open_{false};
    int inside_ = 0;
    bool closing_ = false;
};

} // namespace rts::test
