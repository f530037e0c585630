// Brings the task and exception components up and down for a test, with an
// empty settings file in a temporary folder, and records the events they post.
// The memory-pool component and the event manager come up first, so that the
// pools behind the events are locked while task threads post.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/SysExcept/SysExceptItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::test {

// One posted event as a callback saw it.
struct SeenEvent {
    RTS_UI32 id;
    RTS_UI32 cmp;
    RTS_UI16 paramId;
    RTS_HANDLE hTask; // first field of the task events' parameter
};

// Collects posts of the given events and lets a test wait for one.
class EventRecorder {
public:
    void Watch(RTS_UI32 id, CMPID cmp)
    {
        RTS_HANDLE h = EventOpen(id, cmp, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE) << std::hex << id;
        ASSERT_EQ(EventRegisterCallbackFunction2(h, &EventRecorder::OnEvent, 0, this), ERR_OK);
        watched_.push_back(h);
    }
    void Unwatch()
    {
        for (RTS_HANDLE h : watched_)
            EventUnregisterCallbackFunction2(h, &EventRecorder::OnEvent, this);
        watched_.clear();
    }
    int Count(RTS_UI32 id, RTS_HANDLE hTask = nullptr)
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const SeenEvent& e : seen_)
            if (e.id == id && (hTask == nullptr || e.hTask == hTask))
                ++n;
        return n;
    }
    // Waits (bounded) until at least n events with this id (and task) were
    // seen. Records are reused at the same address: count from before.
    bool WaitFor(RTS_UI32 id, RTS_HANDLE hTask = nullptr, int n = 1, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            int seen = 0;
            for (const SeenEvent& e : seen_)
                if (e.id == id && (hTask == nullptr || e.hTask == hTask))
                    ++seen;
            return seen >= n;
        });
    }

private:
    static void OnEvent(EventPostData* p)
    {
        auto* self = static_cast<EventRecorder*>(p->pUserParameter);
        RTS_HANDLE hTask = nullptr;
        if (p->ulComponentId == CMPID_SysTask && p->pParameter != nullptr)
            hTask = *static_cast<RTS_HANDLE*>(p->pParameter);
        std::lock_guard<std::mutex> g(self->lock_);
        self->seen_.push_back({p->ulEventId, p->ulComponentId, p->usParamId, hTask});
        self->cv_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<SeenEvent> seen_;
    std::vector<RTS_HANDLE> watched_;
};

inline PF_CmpHookFunction HookOf(PF_CmpEntry entry)
{
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction;
}

// Start-up and exit hooks of SysExcept and SysTask in the component manager's order.
class TaskKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/systask-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string ini = dir_ + "/Rondel.ini";
        FILE* f = std::fopen(ini.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(SettgSetDatabaseName(ini.c_str()), ERR_OK);
        pools_ = HookOf(CmpMemPool__Entry);
        eventMgr_ = HookOf(CmpEventMgr__Entry);
        ASSERT_EQ(pools_(CH_INIT_SYSTEM, 0, 0), ERR_OK);
        ASSERT_EQ(eventMgr_(CH_INIT, 0, 0), ERR_OK);
        except_ = HookOf(SysExcept__Entry);
        task_ = HookOf(SysTask__Entry);
        for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2}) {
            ASSERT_EQ(except_(hook, 0, 0), ERR_OK);
            ASSERT_EQ(task_(hook, 0, 0), ERR_OK);
        }
    }
    void TearDown() override
    {
        events_.Unwatch();
        for (RTS_UI32 hook : {CH_EXIT2, CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}) {
            task_(hook, 0, 0);
            except_(hook, 0, 0);
        }
        StopEventsAndPools();
        HookOf(CmpSettings__Entry)(CH_EXIT_SYSTEM, 0, 0); // closes the settings file
        std::string ini = dir_ + "/Rondel.ini";
        std::remove(ini.c_str());
        rmdir(dir_.c_str());
    }
    // The event manager and the pool component stop as at the end of an exit;
    // safe to repeat.
    void StopEventsAndPools()
    {
        eventMgr_(CH_EXIT3, 0, 0);
        eventMgr_(CH_EXIT, 0, 0);
        pools_(CH_EXIT, 0, 0);
        pools_(CH_EXIT_SYSTEM, 0, 0);
    }
    EventRecorder events_;
    PF_CmpHookFunction pools_ = nullptr;
    PF_CmpHookFunction eventMgr_ = nullptr;
    PF_CmpHookFunction except_ = nullptr;
    PF_CmpHookFunction task_ = nullptr;
    std::string dir_;
};

// The event manager, SysExcept and SysTask up for the length of a scope, in a
// test whose fixture brought the pools and the settings up already: tasks can
// then be created, and they post their events as in the library.
class TaskComponentsUp {
public:
    TaskComponentsUp()
    {
        eventMgr_(CH_INIT, 0, 0);
        for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2}) {
            except_(hook, 0, 0);
            task_(hook, 0, 0);
        }
    }
    ~TaskComponentsUp()
    {
        for (RTS_UI32 hook : {CH_EXIT2, CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}) {
            task_(hook, 0, 0);
            except_(hook, 0, 0);
        }
        eventMgr_(CH_EXIT3, 0, 0);
        eventMgr_(CH_EXIT, 0, 0);
    }
    TaskComponentsUp(const TaskComponentsUp&) = delete;
    TaskComponentsUp& operator=(const TaskComponentsUp&) = delete;

private:
    PF_CmpHookFunction eventMgr_ = HookOf(CmpEventMgr__Entry);
    PF_CmpHookFunction except_ = HookOf(SysExcept__Entry);
    PF_CmpHookFunction task_ = HookOf(SysTask__Entry);
};

} // namespace rts::test
