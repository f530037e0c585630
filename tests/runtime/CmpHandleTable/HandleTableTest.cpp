#include "runtime/CmpHandleTable/RtsHandleTable.h"

#include "os/SysSem/RtsLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using rts::RtsHandleTable;

// Counts live instances, so a test sees when the object really goes.
struct Counted {
    static inline std::atomic<int> live{0};
    std::atomic<int> uses{0};
    Counted() { ++live; }
    ~Counted() { --live; }
};

constexpr RTS_UI32 kKindA = 1;
constexpr RTS_UI32 kKindB = 2;

TEST(HandleTable, AddAcquireCloseAndTheHandleNeverComesBack)
{
    RtsHandleTable t(7);
    RTS_RESULT r = 99;
    RTS_HANDLE h = t.Add(std::make_shared<Counted>(), kKindA, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(t.Acquire<Counted>(h, kKindA), nullptr);
    EXPECT_NE(t.AcquireAny(h), nullptr);
    EXPECT_EQ(t.Acquire<Counted>(h, kKindB), nullptr); // wrong kind
    EXPECT_EQ(t.Close(h, kKindB), nullptr);            // not closed under the wrong kind
    EXPECT_EQ(t.Count(), 1u);

    EXPECT_NE(t.Close(h), nullptr);
    EXPECT_EQ(t.Acquire<Counted>(h, kKindA), nullptr);
    EXPECT_EQ(t.Close(h), nullptr); // twice
    // Every later object that takes the slot gets a new handle.
    for (int i = 0; i < 100; ++i) {
        RTS_HANDLE n = t.Add(std::make_shared<Counted>(), kKindA);
        EXPECT_NE(n, h);
        EXPECT_EQ(t.Acquire<Counted>(h, kKindA), nullptr);
        t.Close(n);
    }
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST(HandleTable, RefusesWhatItNeverIssued)
{
    RtsHandleTable a(1), b(2);
    RTS_HANDLE ha = a.Add(std::make_shared<Counted>(), kKindA);
    RTS_HANDLE hb = b.Add(std::make_shared<Counted>(), kKindA);
    int local = 0;
    auto v = reinterpret_cast<RTS_UINTPTR>(ha);
    const RTS_HANDLE refused[] = {
        nullptr, RTS_INVALID_HANDLE, &local, hb,                                  // pointer, other table
        reinterpret_cast<RTS_HANDLE>(v + ((RTS_UINTPTR)1 << 24)),                // later generation
        reinterpret_cast<RTS_HANDLE>((v & ~(RTS_UINTPTR)0xFFFFFF) | 0x123456), // slot never used
        reinterpret_cast<RTS_HANDLE>(v & ~((RTS_UINTPTR)0xFFFFFF << 24)),        // generation 0
    };
    for (RTS_HANDLE h : refused) {
        EXPECT_EQ(a.AcquireAny(h), nullptr) << h;
        EXPECT_EQ(a.Close(h), nullptr) << h;
    }
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_NE(a.AcquireAny(ha), nullptr);
    a.Close(ha);
    b.Close(hb);
}

TEST(HandleTable, ObjectLivesUntilTheLastReferenceGoes)
{
    RtsHandleTable t(3);
    RTS_HANDLE h = t.Add(std::make_shared<Counted>(), kKindA);
    auto held = t.Acquire<Counted>(h, kKindA);
    ASSERT_NE(held, nullptr);
    std::shared_ptr<void> tableRef = t.Close(h);
    tableRef.reset();
    EXPECT_EQ(Counted::live.load(), 1); // still held by the caller
    held->uses++;                       // and safe to use
    held.reset();
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST(HandleTable, FullTableAnswersNoMemoryAndRecoversAfterAClose)
{
    RtsHandleTable t(4, 2);
    RTS_HANDLE h1 = t.Add(std::make_shared<Counted>(), kKindA);
    RTS_HANDLE h2 = t.Add(std::make_shared<Counted>(), kKindA);
    RTS_RESULT r = 99;
    EXPECT_EQ(t.Add(std::make_shared<Counted>(), kKindA, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_MEMORY);
    EXPECT_EQ(t.Add(nullptr, kKindA, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(t.Add(std::make_shared<Counted>(), RtsHandleTable::kAnyKind, &r), RTS_INVALID_HANDLE);
    t.Close(h1);
    RTS_HANDLE h3 = t.Add(std::make_shared<Counted>(), kKindA, &r);
    EXPECT_EQ(r, ERR_OK);
    std::vector<RTS_HANDLE> live = t.Handles();
    EXPECT_EQ(live.size(), 2u);
    EXPECT_NE(std::find(live.begin(), live.end(), h2), live.end());
    EXPECT_NE(std::find(live.begin(), live.end(), h3), live.end());
    t.Close(h2);
    t.Close(h3);
}

// Several threads use handles while others close them and open new ones in
// the freed slots: every acquire either misses or gets a live object, and
// each object goes exactly once. Run under the thread sanitizer too.
// The os layer uses its tables under its own locks, so the table's lock ranks
// lowest; and no object goes under it: one whose destructor takes a lock of
// its own layer is dropped by the caller, with the table's lock left.
TEST(HandleTable, UsedUnderAnOsLockAndFreesNothingUnderItsOwn)
{
    const int was = SysSemGetOrderCheck();
    SysSemSetOrderCheck(1);
    rts::RtsLock objectLock(RTS_RANK_RUNTIME, "object's own lock");
    struct Locking {
        rts::RtsLock& lock;
        ~Locking() { rts::RtsLockGuard g(lock); }
    };
    RtsHandleTable t(9);
    {
        rts::RtsLock osLock(RTS_RANK_OS, "os layer lock");
        rts::RtsLockGuard g(osLock);
        RTS_HANDLE h = t.Add(std::make_shared<Counted>(), kKindA);
        EXPECT_NE(t.AcquireAny(h), nullptr);
        EXPECT_EQ(t.Handles().size(), 1u);
        EXPECT_NE(t.Close(h), nullptr);
    }
    RTS_HANDLE h = t.Add(std::shared_ptr<Locking>(new Locking{objectLock}), kKindB);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_NE(t.Close(h, kKindB), nullptr); // the last reference goes with this result
    EXPECT_EQ(t.Count(), 0u);
    SysSemSetOrderCheck(was);
}

TEST(HandleTable, CloseWhileInUseFromSeveralThreads)
{
    RtsHandleTable t(5);
    constexpr int kHandles = 16;
    constexpr int kRounds = 400;
    std::vector<std::atomic<RTS_HANDLE>> handles(kHandles);
    for (auto& h : handles)
        h = t.Add(std::make_shared<Counted>(), kKindA);
    std::atomic<bool> stop{false};
    std::atomic<long> hits{0};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([&, u] {
            for (unsigned i = u; !stop.load(); ++i) {
                auto p = t.Acquire<Counted>(handles[i % kHandles].load(), kKindA);
                if (p != nullptr) {
                    p->uses.fetch_add(1);
                    ++hits;
                }
            }
        });
    }
    std::thread closer([&] {
        // Start closing only once the users are at work (bounded wait).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hits.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            int i = round % kHandles;
            RTS_HANDLE old = handles[i].load();
            handles[i] = t.Add(std::make_shared<Counted>(), kKindA);
            t.Close(old);
            EXPECT_EQ(t.AcquireAny(old), nullptr);
        }
    });
    closer.join();
    stop = true;
    for (auto& th : users)
        th.join();
    for (auto& h : handles)
        t.Close(h.load());
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(Counted::live.load(), 0);
    EXPECT_EQ(t.Count(), 0u);
}

} // namespace
