// Lists defined and deleted, values written through into them and the
// connection lost and regained, all at once, with the handler's own
// reconnect task: nothing may deadlock, and the handler ends clean. Run it
// under the thread sanitizer as well (build/tsan), where a data race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CycUpdateFixture.h"

namespace rts::test {
namespace {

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
        std::atomic<int> defined{0}, written{0}, failures{0};
        auto definer = [&](RTS_UI32 flags) {
            std::vector<CycVarList*> mine;
            while (!stop.load()) {
                RTS_I32 r = -99;
                CycVarList* l = rondel.CycDefineVarList(names, 4, 5, &quiet, &quiet, RTS_INVALID_HANDLE, flags, &r,
                                                        nullptr);
                if (l != nullptr) {
                    ++defined;
                    mine.push_back(l);
                }
                if (mine.size() > 3 || (l == nullptr && !mine.empty())) {
                    rondel.CycDeleteVarList(mine.front(), 1);
                    mine.erase(mine.begin());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
                    ++written;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        // Now and then a read fails: the connection is lost and the reconnect task takes over.
        auto breaker = [&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                if (UpdateTransport* t = made.load()) {
                    t->Script(UpdateOp::Send, {-1});
                    ++failures;
                }
            }
        };
        std::vector<std::thread> threads;
        threads.emplace_back(definer, 0u);
        threads.emplace_back(definer, (RTS_UI32)VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT);
        threads.emplace_back(writer);
        threads.emplace_back(breaker);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop.store(true);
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
        EXPECT_GT(defined.load(), 10);
        EXPECT_GT(failures.load(), 5);
        EXPECT_EQ(RESULT_OK, rondel.Disconnect());
        EXPECT_EQ(0u, rondel.CycGetNumOfVarLists());
    }
    RondelSetWaits(0, 0, 0);
}

} // namespace
} // namespace rts::test
