// The asynchronous service manager against a scripted transport whose raw
// exchange answers with a reply built from the request and can be held
// inside: the full ring, replies handed back strictly in order, the fetch
// capacities, ids unique across handlers, replies kept across Disconnect,
// requests queued while the connection is down sent once it is up again,
// and a task stuck in an exchange left to end on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plccom/PlcConfig/PlcMem.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace rts::test {
namespace {

// The reply to a request is 0xA5 followed by the request's bytes, read after
// the exchange was let go (so a request copy freed too early shows).
class ReplyTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    // The scripted base runs first, so a block or a scripted outcome takes effect before the reply
    // is built. Reading the request only afterwards means that bytes released during a held
    // exchange would show up as a wrong reply.
    RTS_I32 SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                        RTS_UI32* pulReplyLen) override
    {
        const RTS_I32 r = ScriptedTransport::SendService(pbyRequest, ulRequestLen, ppbyReply, pulReplyLen);
        // A reply is made up only for a successful exchange for which the base set none. After a
        // scripted failure the reply pointer stays as the base left it, which is how a failed
        // request ends with size 0.
        if (r == 0 && ppbyReply != nullptr && *ppbyReply == nullptr && pulReplyLen != nullptr) {
            // The buffer is not released here: it passes to the caller through ppbyReply. For the
            // request 07 01 02 03 it holds five bytes, A5 07 01 02 03.
            auto* reply = static_cast<RTS_UI8*>(PlcMemAlloc(ulRequestLen + 1));
            reply[0] = 0xA5;
            std::memcpy(reply + 1, pbyRequest, ulRequestLen);
            *ppbyReply = reply;
            *pulReplyLen = ulRequestLen + 1;
        }
        return r;
    }
};

// Records every asynchronous-reply event: the invoke id and the thread.
class ReplyCallback : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel*, RondelCallbackEvent* pEvent) override
    {
        // The hook runs before the id is recorded, so a test that has waited for the id can rely
        // on the hook having finished. It also runs without mu_, so it may take its time or use
        // other locks.
        if (onNotify)
            onNotify();
        std::lock_guard<std::mutex> g(mu_);
        types_.push_back(pEvent->ulType);
        // The event data is cut to 32 bits unsigned first and then turned into the signed id that
        // AsyncSendService handed out.
        ids_.push_back((RTS_I32)(RTS_UI32)pEvent->data);
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
        return 1;
    }
    // Waits for a total count since construction, not for n further events, so it returns at once
    // if they have already come. It gives false when the time runs out.
    bool WaitFor(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return ids_.size() >= n; });
    }
    std::vector<RTS_I32> Ids()
    {
        std::lock_guard<std::mutex> g(mu_);
        return ids_;
    }
    std::vector<RTS_UI32> Types()
    {
        std::lock_guard<std::mutex> g(mu_);
        return types_;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> g(mu_);
        return threads_;
    }
    // Set this before sending a request: Notify reads it on the manager's thread without taking
    // mu_.
    std::function<void()> onNotify;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RTS_UI32> types_;
    std::vector<RTS_I32> ids_;
    std::vector<std::thread::id> threads_;
};

// The -100 defaults match none of the results the tests expect, so a field the fetch did not write
// stands out.
struct Fetched {
    RTS_I32 result = -100;
    RTS_I32 id = -100;
    RTS_I32 service = -100;
    RTS_UI32 size = 0;
    std::vector<RTS_UI8> data;
};

// Takes the oldest reply into a buffer of the given capacity. The buffer has at least one byte, so
// its pointer is valid even for capacity 0.
Fetched Fetch(CRondel& r, RTS_UI32 capacity = 64)
{
    Fetched f;
    std::vector<RTS_UI8> buffer(std::max<RTS_UI32>(capacity, 1), 0xEE);
    RTS_UI8* p = buffer.data();
    f.size = capacity;
    f.result = r.AsyncGetServiceReply(&f.id, &p, &f.size, &f.service);
    // The result alone is not enough: a fetch with capacity 0 succeeds and reports 5 bytes without
    // copying them, and assigning those would read past the one-byte buffer.
    if (f.result == RESULT_OK && f.size <= capacity)
        f.data.assign(buffer.begin(), buffer.begin() + f.size);
    return f;
}

// The request lives on this stack frame and is gone when the function returns, mostly before the
// exchange runs. A correct reply therefore also shows that the handler queued its own copy.
RTS_I32 Send(CRondel& r, RTS_UI8 tag, RTS_I32* pId, CRondelCallback* pCallback)
{
    const RTS_UI8 request[4] = {tag, 0x01, 0x02, 0x03};
    return r.AsyncSendService(pId, request, sizeof(request), pCallback);
}

std::vector<RTS_UI8> ReplyTo(RTS_UI8 tag) { return {0xA5, tag, 0x01, 0x02, 0x03}; }

// The handler with the manager task and its ring lock in view.
class AsyncRondel : public TestRondel {
public:
    // Its own stop, before the base destructors change the object's type under the tasks.
    ~AsyncRondel() override
    {
        // The order matters: Disconnect may give up on a stuck task and detach it, and only the
        // wait after it covers that task, which still uses this object.
        Disconnect();
        WaitForDetachedTasks();
    }
    bool AsyncMgrTaskExists() const { return m_asyncTask.Exists(); }
    // Whether a manager body runs: it holds its wake-up from its start to its end.
    bool AsyncMgrBodyRuns()
    {
        rts::RtsLockGuard g(m_asyncRingLock);
        return m_hAsyncWake != RTS_INVALID_HANDLE;
    }
    bool DetachedPending() { return HasDetachedTasks(); }
    // Whether another thread could take the ring lock now (a try never blocks).
    bool RingLockFree()
    {
        // The try is made on another thread because the caller may be the one holding the lock,
        // and its own try would not tell what others see. The get() waits for the answer, and a
        // lock that was taken is given back at once.
        return std::async(std::launch::async, [this] {
                   if (m_asyncRingLock.Try() != ERR_OK)
                       return false;
                   m_asyncRingLock.Leave();
                   return true;
               }).get();
    }
};

// Each test starts with one running handler whose transport is a ReplyTransport. The factory notes
// the transports in the order they are made, so T(0) belongs to the first connect and T(1) to the
// next Connect or to a second handler. A reconnect reopens the same transport and adds none.
class CRondelAsync : public ::testing::Test {
protected:
    void SetUp() override
    {
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            auto* t = new ReplyTransport(r.pConfig, r.pDevice, r.hLogger);
            t->SetTimeouts(20, 1);
            std::lock_guard<std::mutex> g(mu_);
            made_.push_back(t);
            return static_cast<CPLCComBase*>(t);
        });
        // The factory has to be in place by now, since Connect gets its transport from it.
        rondel = MakeRunning();
    }
    void TearDown() override
    {
        // Handlers go before the factory and while the callbacks still exist, because their tasks
        // may call those until the handler has stopped.
        rondel.reset();
        other.reset();
        factory_.reset();
        RondelSetWaits(0, 0, 0);
    }
    std::unique_ptr<AsyncRondel> MakeRunning()
    {
        auto r = std::make_unique<AsyncRondel>();
        EXPECT_EQ(RESULT_OK, ConfigureDirect(*r));
        EXPECT_EQ(RESULT_OK, r->Connect(0xFFFFFFFFu, &state, 0));
        EXPECT_EQ(STATE_RUNNING, r->GetState());
        return r;
    }
    // The pointers are borrowed, and T gives null for a transport not made yet. The lock is needed
    // because the factory appends to the same list.
    ReplyTransport* T(size_t i = 0)
    {
        std::lock_guard<std::mutex> g(mu_);
        return i < made_.size() ? made_[i] : nullptr;
    }

    RecordingCallback state;
    ReplyCallback replies;
    ReplyCallback otherReplies;
    std::unique_ptr<AsyncRondel> rondel;
    std::unique_ptr<AsyncRondel> other;

private:
    std::unique_ptr<RondelScopedTransportFactory> factory_;
    std::mutex mu_;
    std::vector<ReplyTransport*> made_;
};

TEST_F(CRondelAsync, RingOfThirtyTwoRefusesTheNextAndHandsRepliesBackInOrder)
{
    // Holding the first exchange keeps every entry occupied; otherwise the manager could complete
    // requests while the ring is still being filled.
    T()->Block(Op::SendService);
    std::vector<RTS_I32> ids;
    for (int i = 0; i < RONDEL_ASYNC_ENTRIES; ++i) {
        RTS_I32 id = 0;
        ASSERT_EQ(RESULT_OK, Send(*rondel, (RTS_UI8)i, &id, &replies)) << i;
        ids.push_back(id);
    }
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(ids[i - 1] + 1, ids[i]) << "one handler's ids increase by one";
    RTS_I32 id = -7;
    // A full ring refuses with the same code that a fetch gives for an empty one, and the caller's
    // id stays untouched.
    EXPECT_EQ(RONDEL_NOT_FOUND, Send(*rondel, 99, &id, &replies));
    EXPECT_EQ(-7, id);

    ASSERT_TRUE(T()->WaitEntered(Op::SendService));
    EXPECT_EQ(RONDEL_NOT_READY, Fetch(*rondel).result) << "the oldest is still in flight";
    T()->Unblock(Op::SendService);
    ASSERT_TRUE(replies.WaitFor(RONDEL_ASYNC_ENTRIES));
    EXPECT_EQ(ids, replies.Ids());
    for (RTS_UI32 t : replies.Types())
        EXPECT_EQ((RTS_UI32)RONDEL_EVENT_ASYNC_REPLY, t);
    for (std::thread::id t : replies.Threads())
        EXPECT_NE(std::this_thread::get_id(), t);

    // Each fetch takes the oldest entry and frees it, so after the last one the ring is empty and
    // the next fetch finds nothing.
    for (int i = 0; i < RONDEL_ASYNC_ENTRIES; ++i) {
        const Fetched f = Fetch(*rondel);
        ASSERT_EQ(RESULT_OK, f.result) << i;
        EXPECT_EQ(ids[i], f.id);
        EXPECT_EQ(RESULT_OK, f.service);
        EXPECT_EQ(ReplyTo((RTS_UI8)i), f.data);
    }
    EXPECT_EQ(RONDEL_NOT_FOUND, Fetch(*rondel).result);
    EXPECT_EQ(RESULT_OK, Send(*rondel, 1, &id, nullptr)) << "the ring wraps";
    // The count covers the transport's whole life: the full ring's exchanges plus the one just
    // sent without a callback.
    EXPECT_TRUE(T()->WaitEntered(Op::SendService, RONDEL_ASYNC_ENTRIES + 1));
}

TEST_F(CRondelAsync, ArgumentsAreCheckedBeforeAnythingIsQueued)
{
    const RTS_UI8 request[2] = {1, 2};
    RTS_I32 id = 0;
    RTS_UI8* p = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncSendService(nullptr, request, 2, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncSendService(&id, nullptr, 2, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncSendService(&id, request, 0, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncGetServiceReply(nullptr, &p, &size, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncGetServiceReply(&id, nullptr, &size, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->AsyncGetServiceReply(&id, &p, nullptr, nullptr));
    // A null buffer passes the check here because the capacity is 0; with a capacity of 64 the
    // same pointer is an invalid parameter.
    EXPECT_EQ(RONDEL_NOT_FOUND, rondel->AsyncGetServiceReply(&id, &p, &size, nullptr)) << "nothing queued";
    EXPECT_EQ(0, T()->Calls(Op::SendService));
}

TEST_F(CRondelAsync, FetchCapacities)
{
    // The reply is 5 bytes.
    struct Row {
        const char* what;
        RTS_UI32 capacity;
        bool nullBuffer;
        RTS_I32 result;
        RTS_UI32 size;
        bool copied;
        // Tells whether the reply can still be fetched afterwards. Only the refused argument
        // leaves it; a buffer that is too small costs the caller the reply.
        bool entryKept;
    };
    const Row rows[] = {
        {"capacity 0 reports the size and discards the reply", 0, false, RESULT_OK, 5, false, false},
        {"a capacity below the size reports it and frees the entry", 4, false, RONDEL_TEXT_TOO_LONG, 5, false, false},
        {"a capacity of one byte", 1, false, RONDEL_TEXT_TOO_LONG, 5, false, false},
        {"exactly the size", 5, false, RESULT_OK, 5, true, false},
        {"more than the size", 64, false, RESULT_OK, 5, true, false},
        {"a capacity without a buffer takes nothing", 64, true, RONDEL_INVALID_PARAMETER, 64, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReplyCallback replies;
        RTS_I32 sent = 0;
        ASSERT_EQ(RESULT_OK, Send(*rondel, 7, &sent, &replies));
        ASSERT_TRUE(WaitUntil([&] { return replies.Ids().size() == 1; }));
        // One byte is kept even for capacity 0, so the check of the 0xEE filling has something to
        // read.
        std::vector<RTS_UI8> buffer(std::max<RTS_UI32>(row.capacity, 1), 0xEE);
        RTS_UI8* p = row.nullBuffer ? nullptr : buffer.data();
        RTS_UI32 size = row.capacity;
        RTS_I32 id = -1, service = -100;
        EXPECT_EQ(row.result, rondel->AsyncGetServiceReply(&id, &p, &size, &service));
        EXPECT_EQ(row.size, size);
        if (row.copied)
            EXPECT_EQ(ReplyTo(7), std::vector<RTS_UI8>(buffer.begin(), buffer.begin() + 5));
        else
            EXPECT_EQ(0xEE, buffer[0]) << "nothing is written into a buffer too small";
        if (row.entryKept) {
            const Fetched f = Fetch(*rondel);
            EXPECT_EQ(RESULT_OK, f.result);
            EXPECT_EQ(sent, f.id);
            EXPECT_EQ(ReplyTo(7), f.data);
        } else {
            EXPECT_EQ(sent, id);
            EXPECT_EQ(RESULT_OK, service);
        }
        EXPECT_EQ(RONDEL_NOT_FOUND, Fetch(*rondel).result) << "the entry is free";
    }
}

TEST_F(CRondelAsync, AFailedExchangeIsTheServiceResultAndTheFetchStillSucceeds)
{
    // The scripted outcome serves one exchange: the first request fails and the second gets its
    // normal reply.
    T()->Answer(Op::SendService, {PLCCOM_FAILED, Outcome::Refused});
    RTS_I32 a = 0, b = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 1, &a, &replies));
    ASSERT_EQ(RESULT_OK, Send(*rondel, 2, &b, &replies));
    ASSERT_TRUE(replies.WaitFor(2));
    const Fetched fa = Fetch(*rondel);
    EXPECT_EQ(RESULT_OK, fa.result);
    EXPECT_EQ(a, fa.id);
    EXPECT_EQ(RESULT_FAILED, fa.service);
    EXPECT_EQ(0u, fa.size);
    const Fetched fb = Fetch(*rondel);
    EXPECT_EQ(b, fb.id);
    EXPECT_EQ(RESULT_OK, fb.service);
    EXPECT_EQ(STATE_RUNNING, rondel->GetState()) << "a refusal keeps the connection";
}

TEST_F(CRondelAsync, CallbackRunsOutsideTheRingLock)
{
    // 0 means the callback never ran, 1 that the ring lock was free during it, 2 that it was held.
    std::atomic<int> free{0};
    replies.onNotify = [&] { free.store(rondel->RingLockFree() ? 1 : 2); };
    RTS_I32 id = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 1, &id, &replies));
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(1, free.load());
}

TEST_F(CRondelAsync, IdsAreUniqueAcrossHandlersSendingAtOnce)
{
    other = MakeRunning();
    // Sixteen requests fit into each handler's ring even if none has completed, so no send is
    // refused.
    constexpr int kEach = 16;
    std::vector<RTS_I32> mine(kEach), theirs(kEach);
    std::promise<void> go;
    // Both senders wait on this gate, so that their sends overlap instead of one thread finishing
    // before the other starts.
    std::shared_future<void> start = go.get_future().share();
    auto sender = [&](CRondel& r, std::vector<RTS_I32>& ids, CRondelCallback* cb) {
        start.wait();
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(RESULT_OK, Send(r, (RTS_UI8)i, &ids[i], cb));
    };
    std::thread a(sender, std::ref(*rondel), std::ref(mine), &replies);
    std::thread b(sender, std::ref(*other), std::ref(theirs), &otherReplies);
    go.set_value();
    a.join();
    b.join();
    std::set<RTS_I32> all(mine.begin(), mine.end());
    all.insert(theirs.begin(), theirs.end());
    EXPECT_EQ(2u * kEach, all.size()) << "no id handed out twice";
    // Ids rise within one handler but may have gaps where the other took a number, such as 1, 2, 5
    // beside 3, 4, 6.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
    ASSERT_TRUE(replies.WaitFor(kEach));
    ASSERT_TRUE(otherReplies.WaitFor(kEach));
    EXPECT_EQ(mine, replies.Ids());
    EXPECT_EQ(theirs, otherReplies.Ids());
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(mine[i], Fetch(*rondel).id);
        EXPECT_EQ(theirs[i], Fetch(*other).id);
    }
    other->Disconnect(); // before its callback goes
}

TEST_F(CRondelAsync, RepliesSurviveDisconnectAndUnsentRequestsStayQueued)
{
    RTS_I32 done = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 3, &done, &replies));
    ASSERT_TRUE(replies.WaitFor(1));
    T()->Block(Op::SendService);
    RTS_I32 inFlight = 0, waiting = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 4, &inFlight, &replies));
    // The second entry is the held one; the first was the request already answered.
    ASSERT_TRUE(T()->WaitEntered(Op::SendService, 2));
    ASSERT_EQ(RESULT_OK, Send(*rondel, 5, &waiting, &replies));

    // Disconnect waits for the exchange in flight, which then completes once:
    // let it go once Disconnect has begun.
    std::thread release([&] {
        // A thread of its own is needed because Disconnect blocks until the exchange ends. Letting
        // go before the state changes could give the manager time to send the third request too.
        EXPECT_TRUE(state.WaitForState(STATE_DISCONNECT));
        T()->Unblock(Op::SendService);
    });
    EXPECT_EQ(RESULT_OK, rondel->Disconnect());
    release.join();
    EXPECT_FALSE(rondel->AsyncMgrTaskExists());

    const Fetched f1 = Fetch(*rondel);
    EXPECT_EQ(RESULT_OK, f1.result);
    EXPECT_EQ(done, f1.id);
    EXPECT_EQ(ReplyTo(3), f1.data);
    const Fetched f2 = Fetch(*rondel);
    EXPECT_EQ(inFlight, f2.id);
    EXPECT_EQ(ReplyTo(4), f2.data);
    EXPECT_EQ(RONDEL_NOT_READY, Fetch(*rondel).result) << "never sent: still queued";
    EXPECT_EQ((std::vector<RTS_I32>{done, inFlight}), replies.Ids());

    // Queued while disconnected: no task starts for it.
    RTS_I32 later = 0;
    EXPECT_EQ(RESULT_OK, Send(*rondel, 6, &later, &replies));
    EXPECT_FALSE(rondel->AsyncMgrTaskExists());
}

TEST_F(CRondelAsync, RequestsQueuedWhileTheConnectionIsDownAreSentAfterTheReconnect)
{
    RondelSetWaits(50, 0, 0);
    // The first exchange is lost: it completes with its result, and the
    // connection goes down. The reconnect is held in its Open.
    T()->Answer(Op::SendService, {PLCCOM_FAILED, Outcome::ExchangeFailed});
    // Blocked before the request is sent, as the reconnect may follow the lost exchange at once.
    // Open number 1 was the connect in SetUp, so the reconnect's is number 2.
    T()->Block(Op::Open);
    RTS_I32 lost = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 1, &lost, &replies));
    ASSERT_TRUE(replies.WaitFor(1));
    ASSERT_TRUE(T()->WaitEntered(Op::Open, 2)) << "the reconnect task tries to open";
    EXPECT_NE(STATE_RUNNING, rondel->GetState());

    // The manager has ended, and the requests queued now start none.
    ASSERT_TRUE(WaitUntil([&] { return !rondel->AsyncMgrBodyRuns(); }));
    std::vector<RTS_I32> queued(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RESULT_OK, Send(*rondel, (RTS_UI8)(10 + i), &queued[i], &replies));
    EXPECT_FALSE(rondel->AsyncMgrBodyRuns()) << "no manager started while the connection is down";
    EXPECT_EQ(1, T()->Calls(Op::SendService)) << "nothing is sent while the connection is down";

    // The states recorded so far include the RUNNING of the first connect, which would satisfy the
    // wait below. They are cleared while Open is still held, so the new one cannot be lost.
    state.ClearStates();
    T()->Unblock(Op::Open);
    ASSERT_TRUE(state.WaitForState(STATE_RUNNING));
    ASSERT_TRUE(replies.WaitFor(4)) << "the reconnect starts the manager again";
    EXPECT_EQ((std::vector<RTS_I32>{lost, queued[0], queued[1], queued[2]}), replies.Ids());

    const Fetched f = Fetch(*rondel);
    EXPECT_EQ(lost, f.id);
    EXPECT_EQ(RESULT_FAILED, f.service);
    for (int i = 0; i < 3; ++i) {
        const Fetched g = Fetch(*rondel);
        EXPECT_EQ(queued[i], g.id);
        EXPECT_EQ(RESULT_OK, g.service);
        EXPECT_EQ(ReplyTo((RTS_UI8)(10 + i)), g.data);
    }
    EXPECT_EQ(4, T()->Calls(Op::SendService)) << "each request sent once";
}

TEST_F(CRondelAsync, DisconnectEndsAnIdleTaskAtOnceAndLeavesAStuckOneToEndOnItsOwn)
{
    RTS_I32 id = 0;
    ASSERT_EQ(RESULT_OK, Send(*rondel, 1, &id, &replies));
    ASSERT_TRUE(replies.WaitFor(1));
    ASSERT_TRUE(rondel->AsyncMgrTaskExists());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RESULT_OK, rondel->Disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "woken, not polled out";
    EXPECT_FALSE(rondel->AsyncMgrTaskExists());
    ASSERT_EQ(RESULT_OK, Fetch(*rondel).result);

    // Connected again, the task is stuck in an exchange past its exit time-out.
    RondelSetWaits(0, 0, 200);
    ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &state, 0));
    ReplyTransport* t = T(1);
    ASSERT_NE(nullptr, t);
    t->Block(Op::SendService);
    ASSERT_EQ(RESULT_OK, Send(*rondel, 2, &id, &replies));
    ASSERT_TRUE(t->WaitEntered(Op::SendService));
    t0 = std::chrono::steady_clock::now();
    // The exchange is still blocked here, so returning at all shows that Disconnect gave up on the
    // task after its 200 ms.
    rondel->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_EQ(STATE_DISCONNECT, rondel->GetState());
    // Let go, the detached task completes the request but calls no callback:
    // its caller may have released it since.
    t->Unblock(Op::SendService);
    // Fetching earlier could find the request still in flight; the task has to end first.
    ASSERT_TRUE(WaitUntil([&] { return !rondel->DetachedPending(); }));
    const Fetched f = Fetch(*rondel);
    EXPECT_EQ(RESULT_OK, f.result);
    EXPECT_EQ(id, f.id);
    EXPECT_EQ(ReplyTo(2), f.data);
    // The one id is that of the first request, from before the reconnection.
    EXPECT_EQ(1u, replies.Ids().size());
}

} // namespace
} // namespace rts::test
