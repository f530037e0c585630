// Many writers at once: every entry a reader sees is whole, and each writer's
// entries stay in its order. Run under ThreadSanitizer as well (-DRTS_TSAN=ON).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "tests/runtime/CmpLog/LogFixture.h"

using namespace logtest;

namespace {

constexpr int kWriters = 8;
#if defined(RTS_SANITIZER_BUILD)
constexpr int kPerWriter = 3000;
#else
constexpr int kPerWriter = 20000;
#endif

// The text repeats the ids, so a mix of two writes cannot pass the check.
void Expected(char* buf, size_t size, RTS_UI32 writer, RTS_UI32 i)
{
    std::snprintf(buf, size, "writer %u entry %u |%0200u|", writer, i, writer * 1000003u + i);
}

bool Whole(const LogEntry& e)
{
    char want[LOG_MAX_INFO_LEN];
    Expected(want, sizeof(want), e.CmpId, e.iErrorID);
    return e.iInfoID == e.iErrorID * 3 + e.CmpId && std::string(e.szInfo) == want;
}

void Write(RTS_HANDLE h, RTS_UI32 writer, int count)
{
    char text[LOG_MAX_INFO_LEN];
    for (RTS_UI32 i = 0; i < (RTS_UI32)count; ++i) {
        Expected(text, sizeof(text), writer, i);
        LogAdd(h, writer, LOG_INFO, i, i * 3 + writer, "%s", text);
    }
}

} // namespace

class RingStress : public LogFixture, public ::testing::WithParamInterface<int> {};

TEST_P(RingStress, ConcurrentWritersAndAReader)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("stress", GetParam());
    std::atomic<bool> done{false};
    std::atomic<long> bad{0}, seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            LogEntry e{};
            RTS_RESULT r = ERR_OK;
            int n = 0;
            for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); i >= 0 && r == ERR_OK && n < GetParam();
                 i = LogGetNextEntry(h, i, &e, &r), ++n) {
                if (!Whole(e))
                    bad.fetch_add(1);
                seen.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back(Write, h, (RTS_UI32)t + 1, kPerWriter);
    for (auto& w : writers)
        w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load()) << "of " << seen.load() << " entries read";

    // Quiet again: the ring holds its size of the newest entries, whole; while
    // it has not wrapped, each writer's entries are in the order it wrote them
    // (after a wrap a late write of an earlier lap may legally land last).
    const int total = kWriters * kPerWriter;
    const bool wrapped = total > GetParam();
    std::map<RTS_UI32, RTS_I64> last;
    int count = 0;
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r)) {
        ASSERT_TRUE(Whole(e)) << e.szInfo;
        auto it = last.find(e.CmpId);
        if (it != last.end() && !wrapped) {
            EXPECT_LT(it->second, (RTS_I64)e.iErrorID);
        }
        last[e.CmpId] = e.iErrorID;
        ++count;
    }
    EXPECT_EQ(std::min(GetParam(), total), count);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingStress, ::testing::Values(1, 2, 64, 100000),
                         [](const ::testing::TestParamInfo<int>& i) { return "slots" + std::to_string(i.param); });

TEST_F(LogFixture, DumpAlwaysFromManyThreadsDeliversEveryEntryOnce)
{
    // The ring holds every entry: a backend a whole ring behind would miss some.
    constexpr int kEach = kPerWriter / 2;
    static_assert(kWriters * kEach <= LOG_MAX_ENTRIES_LIMIT, "no wrap");
    StartSystem();
    RTS_HANDLE h = MakeLogger("busy", LOG_MAX_ENTRIES_LIMIT, LT_NORMAL | LT_DUMP_ALWAYS);
    LogRegisterBackend(h, kFakeClass);
    Hook(CH_INIT2);
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back(Write, h, (RTS_UI32)t + 1, kEach);
    for (auto& w : writers)
        w.join();
    // A dump that found the flag taken left its entries to the next one.
    LogDumpEntries(h);
    FakeBackend* b = Backends().at(0);
    ASSERT_EQ((size_t)kWriters * kEach, b->lines.size());
    std::map<std::string, int> times;
    for (const auto& l : b->lines)
        times[l]++;
    EXPECT_EQ((size_t)kWriters * kEach, times.size());
}

// Writers lap a ring of a few slots while each of them dumps after its entry
// (a ring of one slot is never dumped: its next slot is always the dump's):
// the claims run past the ring's end between a lap's last claim and its
// correction, and every entry a dump hands out must still be one whole write.
TEST_F(LogFixture, DumpsOfALappedTinyRingHandOutOnlyWholeEntries)
{
    StartSystem();
    for (RTS_I32 slots : {2, 3, 5}) {
        SCOPED_TRACE(slots);
        RTS_HANDLE h = MakeLogger(("lapped" + std::to_string(slots)).c_str(), slots, LT_NORMAL | LT_DUMP_ALWAYS);
        LogRegisterBackend(h, kFakeClass);
        Hook(CH_INIT2);
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t)
            writers.emplace_back(Write, h, (RTS_UI32)t + 1, kPerWriter / 4);
        for (auto& w : writers)
            w.join();
        FakeBackend* b = Backends().back();
        ASSERT_FALSE(b->lines.empty());
        int torn = 0;
        for (const std::string& l : b->lines) {
            unsigned writer = 0, i = 0;
            char want[LOG_MAX_INFO_LEN];
            if (std::sscanf(l.c_str(), "writer %u entry %u", &writer, &i) == 2)
                Expected(want, sizeof(want), writer, i);
            else
                want[0] = '\0';
            torn += l != want;
        }
        EXPECT_EQ(0, torn) << "of " << b->lines.size() << " entries handed out";
        // The ring ends up holding its size of the newest entries, each whole.
        int count = 0;
        LogEntry e{};
        RTS_RESULT r = ERR_OK;
        for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r)) {
            EXPECT_TRUE(Whole(e)) << e.szInfo;
            ++count;
        }
        EXPECT_EQ(slots, count);
        LogDelete(h);
    }
}

TEST_F(LogFixture, DeleteWhileOthersLog)
{
    StartSystem();
    RTS_HANDLE h = MakeLogger("victim", 16, LT_NORMAL | LT_DUMP_ALWAYS);
    LogRegisterBackend(h, kFakeClass);
    Hook(CH_INIT2);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            started.fetch_add(1);
            while (!stop.load())
                if (LogAdd(h, 1, LOG_INFO, 0, 0, "%s", "busy") == ERR_PARAMETER)
                    refused.fetch_add(1);
        });
    while (started.load() < 4)
        std::this_thread::yield();
    EXPECT_EQ(ERR_OK, LogDelete(h));
    // Every writer is refused from now on (bounded: a writer that never is fails the test).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused.load() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(refused.load(), 100);
    stop.store(true);
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(0, InstancesAlive());
    EXPECT_EQ(1, Backends().at(0)->closes);
}

namespace {

// An event callback that runs inside a writer's LogAdd into the outer logger:
// it logs into a second logger (a nested call on the same thread), lets the
// test delete the outer one, and notes whether that delete returned while the
// outer call was still inside.
struct NestedCall {
    RTS_HANDLE outer = RTS_INVALID_HANDLE;
    RTS_HANDLE inner = RTS_INVALID_HANDLE;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool deleteReturned = false;
    bool returnedWhileInside = false;
};
NestedCall* g_nested = nullptr;

void OnOuterEntry(EventPostData* p)
{
    NestedCall& n = *g_nested;
    if (static_cast<EVTPARAM_CmpLogAdd*>(p->pParameter)->hLogger != n.outer)
        return;
    LogAdd(n.inner, 1, LOG_INFO, 0, 0, "%s", "nested");
    {
        std::lock_guard<std::mutex> g(n.m);
        n.inside = true;
    }
    n.cv.notify_all();
    // The delete has made the handle stale: it is now waiting for this call.
    while (LogGetFilter(n.outer) != 0)
        std::this_thread::yield();
    std::unique_lock<std::mutex> g(n.m);
    // A delete that does not wait returns at once; this bound only ends the test.
    n.cv.wait_for(g, std::chrono::milliseconds(300), [&] { return n.deleteReturned; });
    n.returnedWhileInside = n.deleteReturned;
}

} // namespace

// The outer call of a thread holds its logger without a count; a nested call
// into another logger must not let go of that hold when it ends.
TEST_F(LogFixture, DeleteWaitsForAnOuterCallWhileANestedCallEnded)
{
    Start();
    NestedCall n;
    g_nested = &n;
    n.outer = MakeLogger("outer", 16);
    n.inner = MakeLogger("inner", 16);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE ev = EventOpen(EVT_LOG_ADD, CMPID_CmpLog, &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_EQ(ERR_OK, EventRegisterCallbackFunction(ev, OnOuterEntry, 0));
    std::thread writer([&] { EXPECT_EQ(ERR_OK, LogAdd(n.outer, 1, LOG_INFO, 0, 0, "%s", "outer")); });
    {
        std::unique_lock<std::mutex> g(n.m);
        n.cv.wait(g, [&] { return n.inside; });
    }
    EXPECT_EQ(ERR_OK, LogDelete(n.outer));
    {
        std::lock_guard<std::mutex> g(n.m);
        n.deleteReturned = true;
    }
    n.cv.notify_all();
    writer.join();
    EXPECT_FALSE(n.returnedWhileInside);
    EXPECT_EQ(std::vector<std::string>{"nested"}, Texts(n.inner));
    EventUnregisterCallbackFunction(ev, OnOuterEntry);
    EventClose(ev);
    g_nested = nullptr;
}
