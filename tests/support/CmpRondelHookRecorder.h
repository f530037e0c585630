// A hook recorder for start-up and exit tests: probe components whose hook
// records (component, hook) and can be told to fail a hook, or to answer ERR_REQUEST_PENDING
// ("not finished") to a hook for a while. Header only; one recorder per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"

namespace rts::test {

struct HookCall {
    std::string cmp;
    RTS_UI32 hook;
};

class HookRecorder {
  public:
    static HookRecorder& Get()
    {
        static HookRecorder r;
        return r;
    }

    RTS_RESULT OnHook(const char* cmp, RTS_UI32 hook)
    {
        RTS_RESULT answer = ERR_OK;
        RTS_UI32 blockMs = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            calls_.push_back({cmp, hook});
            auto b = block_.find(Key(cmp, hook));
            if (b != block_.end()) {
                blockMs = b->second;
                block_.erase(b);
                calls_.push_back({cmp, hook | kBegin});
            }
            auto f = fail_.find(Key(cmp, hook));
            if (f != fail_.end())
                answer = f->second;
            auto p = pending_.find(Key(cmp, hook));
            if (p != pending_.end()) {
                if (p->second.first == 0)
                    p->second.first = SysTimeGetMs();
                if (SysTimeGetMs() - p->second.first < p->second.second)
                    answer = ERR_REQUEST_PENDING;
            }
        }
        cv_.notify_all();
        if (blockMs != 0) {
            // A slow component: this one call takes that long; its begin and
            // end are recorded as the hook id with kBegin and kDone.
            std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
            {
                std::lock_guard<std::mutex> g(m_);
                calls_.push_back({cmp, hook | kDone});
            }
            cv_.notify_all();
        }
        return answer;
    }

    static constexpr RTS_UI32 kDone = 0x80000000u;
    static constexpr RTS_UI32 kBegin = 0x40000000u;

    // The next call of the hook takes ms before it returns.
    void Block(const std::string& cmp, RTS_UI32 hook, RTS_UI32 ms)
    {
        std::lock_guard<std::mutex> g(m_);
        block_[Key(cmp, hook)] = ms;
    }

    // The hook answers `result` from now on (ERR_OK clears it).
    void Fail(const std::string& cmp, RTS_UI32 hook, RTS_RESULT result = ERR_FAILED)
    {
        std::lock_guard<std::mutex> g(m_);
        if (result == ERR_OK)
            fail_.erase(Key(cmp, hook));
        else
            fail_[Key(cmp, hook)] = result;
    }
    // The hook answers ERR_REQUEST_PENDING for ms after its first call.
    void Pending(const std::string& cmp, RTS_UI32 hook, RTS_UI32 ms)
    {
        std::lock_guard<std::mutex> g(m_);
        pending_[Key(cmp, hook)] = {0, ms};
    }

    // The hooks one component received, in order; notices (23 to 28) left out
    // unless asked for.
    std::vector<RTS_UI32> Hooks(const std::string& cmp, bool withCycles = false, bool withNotices = false)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<RTS_UI32> out;
        for (const HookCall& c : calls_)
            if (c.cmp == cmp && !(c.hook & (kDone | kBegin)) && (withCycles || c.hook != CH_COMM_CYCLE) &&
                (withNotices || c.hook < 23 || c.hook > 28))
                out.push_back(c.hook);
        return out;
    }
    // Every call of one component in order, finished slow calls included.
    std::vector<RTS_UI32> Sequence(const std::string& cmp)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<RTS_UI32> out;
        for (const HookCall& c : calls_)
            if (c.cmp == cmp)
                out.push_back(c.hook);
        return out;
    }
    int Count(const std::string& cmp, RTS_UI32 hook)
    {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const HookCall& c : calls_)
            n += c.cmp == cmp && c.hook == hook;
        return n;
    }
    // Waits (bounded) until the component has received the hook n times.
    bool WaitFor(const std::string& cmp, RTS_UI32 hook, int n, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            int k = 0;
            for (const HookCall& c : calls_)
                k += c.cmp == cmp && c.hook == hook;
            return k >= n;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }

  private:
    static std::string Key(const std::string& cmp, RTS_UI32 hook) { return cmp + "#" + std::to_string(hook); }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<HookCall> calls_;
    std::map<std::string, RTS_RESULT> fail_;
    std::map<std::string, std::pair<RTS_UI32, RTS_UI32>> pending_;
    std::map<std::string, RTS_UI32> block_;
};

} // namespace rts::test

// Defines the entry function Name##_ProbeEntry of a recording probe component.
#define RONDEL_TEST_PROBE(Name, Id)                                                                             \
    static RTS_RESULT Name##_ProbeHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR)                                  \
    {                                                                                                           \
        return ::rts::test::HookRecorder::Get().OnHook(#Name, hook);                                            \
    }                                                                                                           \
    static CmpServices s_##Name##_probeServices;                                                                \
    static RTS_UI32 Name##_ProbeVersion(void) { return 0x01000000; }                                            \
    static RTS_RESULT Name##_ProbeExport(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*)             \
    {                                                                                                           \
        return ERR_OK;                                                                                          \
    }                                                                                                           \
    static RTS_RESULT Name##_ProbeEntry(CmpEntryInfo* pInfo)                                                     \
    {                                                                                                           \
        return CmpFillEntry(pInfo, &s_##Name##_probeServices, (Id), Name##_ProbeExport, CmpImportNone,           \
                            Name##_ProbeVersion, CmpCreateInstanceNone, CmpDeleteInstanceNone, Name##_ProbeHook); \
    }
