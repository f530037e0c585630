// Lists defined and deleted, values written through into them and the
// connection lost and regained, all at once, with the handler's own
// reconnect task: nothing may deadlock, and the handler ends clean. Run it
// under the thread sanitizer as well (build/tsan), where a data race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CycUpdateFixture.h"

namespace rts::test {
namespace {

constexpr int kRounds = 20; // connections lost and regained

// A count that other threads wait on.
class Progress {
public:
    void Add()
    {
        std::lock_guard<std::mutex> g(mu_);
        ++n_;
        cv_.notify_all();
    }
    // Wakes the waiters to look at their stop flag.
    void Wake()
    {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
    }
    int Get()
    {
        std::lock_guard<std::mutex> g(mu_);
        return n_;
    }
    // Waits (at most 30 s) until the count is above n; false on the time-out or
    // once stop is set.
    bool WaitAbove(int n, const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> g(mu_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (n_ <= n) {
            if (stop.load() || cv_.wait_until(g, end) == std::cv_status::timeout)
                return n_ > n;
        }
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

class StressRondel : public TestRondel {
public:
    ~StressRondel() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
};

TEST(CycUpdateStress, DefineDeleteWriteThroughAndReconnectAtOnce)
{
    RondelSetWaits(50, 0, 0); // reconnect attempts 50 ms apart
    UpdateTransport* transport = nullptr;
    std::atomic<UpdateTransport*> made{nullptr};
    RondelScopedTransportFactory factory([&](const RondelTransportRequest& r) {
        transport = new UpdateTransport(r.pConfig, r.pDevice, r.hLogger);
        transport->SetTimeouts(20, 1);
        made.store(transport);
        return static_cast<CPLCComBase*>(transport);
    });
    RecordingCallback state;
    {
        StressRondel rondel;
        DeviceDescBuilder device;
        device.Num("WriteThroughReadCache", 1);
        ASSERT_EQ(RESULT_OK, ConfigureDirect(rondel, 50, 1000, device.get()));
        ASSERT_EQ(RESULT_OK, rondel.Connect(0xFFFFFFFFu, &state, 0));
        ASSERT_EQ(STATE_RUNNING, rondel.GetState());

        const char* names[] = {"Prg.a", "Prg.b", "PRG.A", "Prg.c"};
        CRondelCallback quiet; // takes every report
        std::atomic<bool> stop{false};
        Progress defined, written, failures;
        auto definer = [&](RTS_UI32 flags) {
            std::vector<CycVarList*> mine;
            while (!stop.load()) {
                RTS_I32 r = -99;
                CycVarList* l = rondel.CycDefineVarList(names, 4, 5, &quiet, &quiet, RTS_INVALID_HANDLE, flags, &r,
                                                        nullptr);
                if (l != nullptr) {
                    defined.Add();
                    mine.push_back(l);
                }
                if (mine.size() > 3 || (l == nullptr && !mine.empty())) {
                    rondel.CycDeleteVarList(mine.front(), 1);
                    mine.erase(mine.begin());
                }
                std::this_thread::yield();
            }
            for (CycVarList* l : mine)
                rondel.CycDeleteVarList(l, 1);
        };
        auto writer = [&] {
            RTS_UI32 v = 0;
            RTS_UI8* values[] = {reinterpret_cast<RTS_UI8*>(&v), reinterpret_cast<RTS_UI8*>(&v)};
            RTS_UI32 sizes[] = {4, 4};
            const char* w[] = {"prg.A", "Prg.c"};
            while (!stop.load()) {
                ++v;
                if (rondel.SyncWriteVarsToPlc(w, 2, values, sizes) == RESULT_OK)
                    written.Add();
                std::this_thread::yield();
            }
        };
        // Round after round, once lists have been defined again and a value
        // written since the last round, a read fails: the connection is lost
        // and the reconnect task brings it back.
        auto breaker = [&] {
            while (!stop.load()) {
                if (!defined.WaitAbove(defined.Get() + 1, stop) || !written.WaitAbove(written.Get(), stop))
                    break;
                state.ClearStates();
                if (UpdateTransport* t = made.load())
                    t->Script(UpdateOp::Send, {-1});
                if (!state.WaitForState(STATE_RUNNING))
                    break;
                failures.Add();
            }
        };
        std::vector<std::thread> threads;
        threads.emplace_back(definer, 0u);
        threads.emplace_back(definer, (RTS_UI32)VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
        threads.emplace_back(writer);
        threads.emplace_back(breaker);
        EXPECT_TRUE(failures.WaitAbove(kRounds - 1, stop)) << "the connection came back " << failures.Get() << " times";
        stop.store(true);
        for (Progress* p : {&defined, &written, &failures})
            p->Wake();
        // A deadlock shows as threads that never come back: the watchdog fails the test.
        std::atomic<bool> joined{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 600 && !joined.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!joined.load()) {
                ADD_FAILURE() << "the threads did not come back within 60 s";
                std::abort();
            }
        });
        for (auto& t : threads)
            t.join();
        joined.store(true);
        watchdog.join();
        EXPECT_GT(defined.Get(), 10);
        EXPECT_GT(failures.Get(), 5);
        EXPECT_EQ(RESULT_OK, rondel.Disconnect());
        EXPECT_EQ(0u, rondel.CycGetNumOfVarLists());
    }
    RondelSetWaits(0, 0, 0);
}

} // namespace
} // namespace rts::test
