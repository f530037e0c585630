// Posts from many threads while others register, unregister and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "EventMgrFixture.h"

namespace {

// Posts below run on events of this owner, and it is part of the lookup: create, open and post by
// event all pass it with the event id.
constexpr CMPID kOwner = 0x99;

// A callback that parks its post until the test lets it go.
struct Gate {
    // Guards both flags; each waits under it with a predicate, so a notify that comes before the
    // wait is not lost.
    std::mutex m;
    std::condition_variable cv;
    bool inCallback = false;
    bool go = false;
};
Gate g_gate;

void Blocks(EventPostData*)
{
    std::unique_lock<std::mutex> l(g_gate.m);
    g_gate.inCallback = true;
    g_gate.cv.notify_all();
    // The bound lets the posting thread end even when the test stops at a failed assertion and
    // never sets go.
    g_gate.cv.wait_for(l, std::chrono::seconds(20), [] { return g_gate.go; });
}

std::atomic<int> g_calls{0};
void Counts(EventPostData*) { ++g_calls; }

std::atomic<RTS_HANDLE> g_event{RTS_INVALID_HANDLE};
void RemovesItself(EventPostData* p)
{
    // Unregisters from inside its own post. A registration is matched by function and user
    // parameter together, so the pointer it was registered with has to be passed back.
    ++g_calls;
    EventUnregisterCallbackFunction2(g_event.load(), RemovesItself, p->pUserParameter);
}

} // namespace

// Deleting an event while another thread is inside its post must not free the
// callback records or the list under that post.
TEST_F(Events, DeleteWhileAnotherThreadPostsIsDeferred)
{
    // The gate and the counter are globals and keep their values from an earlier test or repeat.
    g_gate.inCallback = g_gate.go = false;
    g_calls = 0;
    RTS_HANDLE h = EventCreate(0x20001, kOwner, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, Counts, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, Blocks, 0), ERR_OK); // called first
    std::thread poster([h] { EventPost2(h, 1, 1, nullptr); });
    {
        std::unique_lock<std::mutex> l(g_gate.m);
        ASSERT_TRUE(g_gate.cv.wait_for(l, std::chrono::seconds(20), [] { return g_gate.inCallback; }));
    }
    // The poster is still parked in Blocks, so the delete can only be marked as pending; the
    // handle is refused from here on all the same.
    EXPECT_EQ(EventDelete(h), ERR_REQUEST_PENDING);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(EventOpen(0x20001, kOwner, &r), RTS_INVALID_HANDLE) << "a deleted event is not found";
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(EventRegisterCallbackFunction(h, Counts, 0), ERR_PARAMETER);
    {
        std::lock_guard<std::mutex> l(g_gate.m);
        g_gate.go = true;
    }
    g_gate.cv.notify_all();
    poster.join();
    EXPECT_EQ(g_calls.load(), 1) << "the rest of the post still ran";
    // Finished when the post let go of the event.
    EXPECT_EQ(EventPost2(h, 1, 1, nullptr), ERR_PARAMETER);
    // The same id and owner can be created again once the pending delete has finished.
    EXPECT_NE(EventCreate(0x20001, kOwner, &r), RTS_INVALID_HANDLE);
}

TEST_F(Events, StressPostsRegistrationsAndDeletes)
{
    RTS_HANDLE h = EventCreate(0x20001, kOwner, nullptr);
    g_event = h;
    ASSERT_EQ(EventRegisterCallbackFunction(h, Counts, 0), ERR_OK);
    RTS_HANDLE wild = EventOpen(0x2FFFF, EVT_ANY_COMPONENT, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(wild, Counts, 0), ERR_OK);

    constexpr int kPosters = 4, kRegistrars = 3, kRounds = 1500;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPosters; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (EventPost2(h, 1, 1, nullptr) != ERR_OK)
                    ++errors;
                // Event 0x20002 exists only between the create and the delete of the last thread
                // below, so not finding it is a normal answer here.
                RTS_RESULT r = EventPostByEvent(0x20002, kOwner, nullptr);
                if (r != ERR_OK && r != ERR_NOT_FOUND)
                    ++errors;
            }
        });
    for (int t = 0; t < kRegistrars; ++t)
        threads.emplace_back([&, t] {
            int mine = 0;
            for (int i = 0; i < kRounds; ++i) {
                // Only a key: neither callback dereferences it. Odd rounds use offsets 1 and 3
                // with Counts, even rounds 0 and 2 with RemovesItself, and the local's address
                // keeps the threads apart.
                void* user = &mine + (i % 4);
                if (EventRegisterCallbackFunction2(h, i % 2 ? Counts : RemovesItself, 0, user) != ERR_OK)
                    ++errors;
                if (i % 2) {
                    // No other thread removes this registration, so ERR_NOT_FOUND would be an
                    // error here. Pending is allowed, as a post may be walking the list.
                    RTS_RESULT r = EventUnregisterCallbackFunction2(h, Counts, user);
                    if (r != ERR_OK && r != ERR_REQUEST_PENDING)
                        ++errors;
                } else {
                    // Left to remove itself in some post; take it away when none came.
                    RTS_RESULT r = EventUnregisterCallbackFunction2(h, RemovesItself, user);
                    // ERR_NOT_FOUND is accepted in this branch: a post between the two calls may
                    // already have run RemovesItself.
                    if (r != ERR_OK && r != ERR_REQUEST_PENDING && r != ERR_NOT_FOUND)
                        ++errors;
                }
            }
            (void)t;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 3; ++i) {
            RTS_HANDLE x = EventCreate(0x20002, kOwner, nullptr);
            if (x == RTS_INVALID_HANDLE) {
                ++errors;
                continue;
            }
            EventRegisterCallbackFunction(x, Counts, 0);
            EventPost2(x, 1, 1, nullptr);
            // Pending when a poster is inside event 0x20002 at this moment; the next round must
            // still be able to create the same id.
            RTS_RESULT r = EventDelete(x);
            if (r != ERR_OK && r != ERR_REQUEST_PENDING)
                ++errors;
        }
    });
    for (auto& t : threads)
        t.join();
    m_hook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(g_calls.load(), kPosters * kRounds);
    // Each registrar round takes its own registration away again, so a higher count means that a
    // removal was lost under the concurrent posts.
    EXPECT_EQ(EventRegisteredCallbacks(h, nullptr), 1u) << "only the permanent callback is left";
}
