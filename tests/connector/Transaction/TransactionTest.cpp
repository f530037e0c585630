/*
 * Checks the ways a transaction can end, by its body running, by the body throwing or by a cancel,
 * and what waiters and the failure report see in each case. The first tests drive a CTransaction
 * directly; the later ones post transactions to a CWorkThreadPool, two of them stopping it while a
 * spinning task holds its one worker. BeginReport is the claim on the host's answer: once the body
 * has taken it, the failure report stays silent, so a request is answered one time. Bodies and
 * reports capture locals by reference, so those locals must outlive the last call.
 */
#include "connector/Transaction/Transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/OrvaneService/OrvaneService.h"

namespace {

using namespace std::chrono_literals;

// Atomics let a report arrive on another thread than the one that checks it. The lambda keeps the
// address of this object, so a Reports must stay alive as long as a transaction may still call it.
struct Reports {
    std::atomic<int> count{0};
    std::atomic<uint32_t> status{0};
    CTransaction::FailureReport Report()
    {
        return [this](uint32_t s) {
            // Stored before the count goes up, so a reader that sees the new count also sees its
            // status.
            status = s;
            ++count;
        };
    }
};

// Stops the pool while a task spins on the flag, and sets the flag once the
// stop has begun, so the queued tasks are dropped and the running one ends.
void StopThenRelease(CWorkThreadPool& pool, std::atomic<bool>& release)
{
    // Stop waits for the running task, and that task waits for the flag, so a second thread has to
    // set it. Setting it before the stop would free the worker to run the queued tasks.
    std::thread opener([&] {
        while (!pool.IsStopping())
            std::this_thread::yield();
        release = true;
    });
    pool.Stop();
    opener.join();
}

TEST(TransactionTest, BodyRunsOnceAndCompletes)
{
    CTransaction t;
    Reports reports;
    int runs = 0;
    t.SetTransactionId(77);
    t.SetBody([&] { ++runs; });
    t.SetFailureReport(reports.Report());
    EXPECT_FALSE(t.IsCompleted());
    t.Execute();
    // The second Execute and the Cancel find the transaction already spent: runs stays 1 and no
    // failure is reported.
    t.Execute();
    t.Cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(t.IsCompleted());
    EXPECT_TRUE(t.WaitFor(0));
    EXPECT_EQ(t.GetTransactionId(), 77u);
    EXPECT_EQ(reports.count.load(), 0);
}

TEST(TransactionTest, WaitForReturnsAtOnceWhenCompletedAndWakesWhenCompletedLater)
{
    CTransaction done;
    // With no body set, Execute still completes the transaction.
    done.Execute();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(done.WaitFor(60000));
    // Half of the 60000 ms timeout: a wait that slept to its end fails here, while a slow machine
    // still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

    // Every waiter wakes, not only the first: one completion ends them all.
    for (const int waiters : {1, 4}) {
        SCOPED_TRACE(waiters);
        CTransaction later;
        std::atomic<int> woke{0}, waiting{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < waiters; ++i)
            threads.emplace_back([&] {
                ++waiting;
                if (later.WaitFor(60000))
                    ++woke;
            });
        // The count rises just before WaitFor is entered, so the completion may come before a
        // thread really waits. Either order must end in true.
        while (waiting.load() < waiters)
            std::this_thread::yield();
        const auto t1 = std::chrono::steady_clock::now();
        later.SetCompleted();
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(woke.load(), waiters);
        EXPECT_LT(std::chrono::steady_clock::now() - t1, 30s);
    }
}

TEST(TransactionTest, WaitForTimesOutWhenNeverCompleted)
{
    CTransaction t;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.WaitFor(30));
    // Only the lower bound is checked, since a loaded machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

// A body that throws stays not completed, but its host request is answered once with a failure.
TEST(TransactionTest, ThrowingBodyStaysNotCompletedAndReportsFailureOnce)
{
    const std::vector<std::function<void()>> throwers = {
        [] { throw std::runtime_error("conversion failed"); },
        [] { throw std::bad_alloc(); },
        [] { throw 42; },  // not a standard exception: still must not leave the worker
    };
    for (size_t i = 0; i < throwers.size(); ++i) {
        SCOPED_TRACE(i);
        CTransaction t;
        Reports reports;
        t.SetBody(throwers[i]);
        t.SetFailureReport(reports.Report());
        EXPECT_NO_THROW(t.Execute());
        EXPECT_FALSE(t.IsCompleted());
        // A failure does not count as completion, so the wait runs out its 10 ms and returns
        // false.
        EXPECT_FALSE(t.WaitFor(10));
        EXPECT_EQ(reports.count.load(), 1);
        EXPECT_EQ(reports.status.load(), ZN_E_FAILED);
    }
}

TEST(TransactionTest, BodyThatReportedBeforeThrowingIsNotReportedAgain)
{
    CTransaction t;
    Reports reports;
    int hostCompletions = 0;
    t.SetBody([&] {
        if (t.BeginReport())
            ++hostCompletions;
        throw std::runtime_error("after the callback");
    });
    t.SetFailureReport(reports.Report());
    t.Execute();
    EXPECT_EQ(hostCompletions, 1);
    EXPECT_EQ(reports.count.load(), 0);
    // The claim made inside the body outlives the throw.
    EXPECT_FALSE(t.BeginReport());
}

TEST(TransactionTest, CancelReportsNotConnectedOnceAndTheBodyNeverRuns)
{
    CTransaction t;
    Reports reports;
    int runs = 0;
    t.SetBody([&] { ++runs; });
    t.SetFailureReport(reports.Report());
    // The first cancel uses the transaction up; the second one and the Execute must neither report
    // again nor start the body.
    t.Cancel();
    t.Cancel();
    t.Execute();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(reports.count.load(), 1);
    EXPECT_EQ(reports.status.load(), ZN_E_NOT_CONNECTED);
    EXPECT_FALSE(t.IsCompleted());
}

TEST(TransactionTest, ATransactionWithoutReportIsDroppedQuietly)
{
    // Neither the throw nor the cancel has a report to call, and both must cope with that.
    CTransaction t;
    t.SetBody([] { throw std::runtime_error("nobody waits"); });
    EXPECT_NO_THROW(t.Execute());
    CTransaction c;
    EXPECT_NO_THROW(c.Cancel());
}

// The host's write requests queued on a pool that stops are answered with an
// error status through the host's own callback, never left pending.
TEST(TransactionOnPoolTest, StopAnswersQueuedHostRequestsWithAnError)
{
    CallbackRecorder host;
    std::atomic<bool> release{false};
    std::atomic<bool> gateRunning{false};
    std::vector<std::shared_ptr<CTransaction>> queued;
    {
        CWorkThreadPool pool(1);
        pool.Start();
        auto gate = std::make_shared<CTransaction>();
        gate->SetBody([&] {
            gateRunning = true;
            while (!release.load())
                std::this_thread::yield();
        });
        pool.Post(gate);
        // The only worker must be inside the gate before the three requests are posted, or it
        // could run one of them.
        while (!gateRunning.load())
            std::this_thread::yield();
        for (uint32_t id = 1; id <= 3; ++id) {
            auto t = std::make_shared<CTransaction>();
            t->SetTransactionId(id);
            // Holds a raw pointer because a shared_ptr to the transaction inside its own body
            // would be a cycle that is never freed. The queued vector keeps the object alive
            // instead.
            t->SetBody([&host, raw = t.get()] {
                uint32_t ok = ZN_S_OK;
                if (raw->BeginReport())
                    host.WriteCompleted(raw->GetTransactionId(), 1, &ok);
            });
            t->SetFailureReport([&host, raw = t.get()](uint32_t status) {
                host.WriteCompleted(raw->GetTransactionId(), 1, &status);
            });
            pool.Post(t);
            queued.push_back(t);
        }
        StopThenRelease(pool, release);
        EXPECT_TRUE(gate->IsCompleted());
    }
    ASSERT_TRUE(host.WaitFor(CallbackKind::WriteCompleted, 3, 10s));
    auto records = host.Records();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        // Records 0, 1 and 2 carry ids 1, 2 and 3, so the dropped requests are answered in the
        // order they were posted.
        EXPECT_EQ(records[i].id, i + 1);
        ASSERT_EQ(records[i].statuses.size(), 1u);
        EXPECT_EQ(records[i].statuses[0], ZN_E_NOT_CONNECTED);
        EXPECT_FALSE(queued[i]->IsCompleted());
    }
}

// A transaction of its own kind supplies only Execute: everything else comes
// from the base, and the pool drops one that it never ran just by releasing it.
TEST(TransactionOnPoolTest, ATransactionThatSuppliesOnlyExecuteRunsAndIsDroppedAtStop)
{
    struct OwnTransaction : ITransactionBase {
        std::atomic<int> runs{0};
        std::function<void()> body;
        void Execute() override
        {
            ++runs;
            if (body)
                body();
            // An override has to signal completion itself; without this call WaitFor would not
            // return true.
            SetCompleted();
        }
    };
    std::atomic<bool> release{false}, gateRunning{false};
    auto gate = std::make_shared<OwnTransaction>();
    gate->body = [&] {
        gateRunning = true;
        while (!release.load())
            std::this_thread::yield();
    };
    auto queued = std::make_shared<OwnTransaction>();
    {
        CWorkThreadPool pool(1);
        pool.Start();
        pool.Post(gate);
        while (!gateRunning.load())
            std::this_thread::yield();
        pool.Post(queued);
        StopThenRelease(pool, release);
    }
    EXPECT_EQ(gate->runs.load(), 1);
    EXPECT_TRUE(gate->WaitFor(0));
    EXPECT_EQ(queued->runs.load(), 0);
    EXPECT_FALSE(queued->IsCompleted());
    EXPECT_EQ(queued.use_count(), 1);  // the pool kept no reference
}

TEST(TransactionOnPoolTest, ExecutedTransactionCompletesOnAWorkerAndIsWaitedFor)
{
    CWorkThreadPool pool(2);
    pool.Start();
    auto t = std::make_shared<CTransaction>();
    std::atomic<std::thread::id> ranOn{};
    t->SetBody([&] { ranOn = std::this_thread::get_id(); });
    pool.Post(t);
    // Completion follows the body, so ranOn is set once this wait succeeds.
    ASSERT_TRUE(t->WaitFor(10000));
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
}

}  // namespace
