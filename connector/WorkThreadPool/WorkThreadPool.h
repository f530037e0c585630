// The client's work thread pool: a shared queue served by workers that are
// added one per post up to a maximum, and a sequential queue served by one
// worker of its own, so its tasks run one at a time in posting order.
//
// Thread rules: any thread may post, start and stop, also a task running on
// the pool. Workers share the pool's state block, so a worker that outlives
// the pool (a stop from inside a task, then the pool destroyed) never touches
// freed memory. Every lock is a ranked lock of the connector layer: the pool
// lock and a queue's lock are each taken alone, and no lock is held while a
// task runs or is cancelled. Idle workers sleep on an event of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "os/SysSem/RtsLock.h"

// The unit of work. The pool calls Execute once on a worker, or Cancel once
// when it drops the task unrun (a stop, or a post to a stopped pool), so that
// whoever waits on the task is answered either way. A task that only has to
// run supplies Execute alone: by default a dropped task is just released.
class IWorkTask {
public:
    virtual ~IWorkTask() = default;
    virtual void Execute() = 0;
    virtual void Cancel() {}
};

// A first-in first-out queue of shared references. Thread rules: any thread.
template <class T>
class CTaskQueue {
public:
    static constexpr size_t kMaxTasks = 0xFFFFFFFFu;

    // Appends the task; false when the queue is full. The enabled flag is not looked at.
    bool Push(std::shared_ptr<T> task)
    {
        rts::RtsLockGuard guard(m_lock);
        if (m_tasks.size() >= kMaxTasks)
            return false;
        m_tasks.push_back(std::move(task));
        return true;
    }

    // Moves the first task out; false when the queue is empty or disabled.
    bool Pop(std::shared_ptr<T>& task)
    {
        rts::RtsLockGuard guard(m_lock);
        if (!m_enabled || m_tasks.empty())
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
        return true;
    }

    void SetEnabled(bool enabled)
    {
        rts::RtsLockGuard guard(m_lock);
        m_enabled = enabled;
    }

    // Removes every task unrun and hands them to the caller.
    std::deque<std::shared_ptr<T>> TakeAll()
    {
        rts::RtsLockGuard guard(m_lock);
        std::deque<std::shared_ptr<T>> taken;
        taken.swap(m_tasks);
        return taken;
    }

    void Clear() { TakeAll(); }

    size_t Size() const
    {
        rts::RtsLockGuard guard(m_lock);
        return m_tasks.size();
    }

private:
    mutable rts::RtsLock m_lock{RTS_RANK_CONNECTOR, "CTaskQueue"};
    std::deque<std::shared_ptr<T>> m_tasks;
    bool m_enabled = true;
};

struct WorkPoolState;

class CWorkThreadPool {
public:
    // maxWorkers 0: the hardware concurrency, at least 1. Starts no thread.
    explicit CWorkThreadPool(size_t maxWorkers = 0);
    // Stop, then release the state (workers still finishing a task keep it alive).
    ~CWorkThreadPool();
    CWorkThreadPool(const CWorkThreadPool&) = delete;
    CWorkThreadPool& operator=(const CWorkThreadPool&) = delete;

    // Clears the stop flag and enables both queues. Posting before Start is allowed.
    void Start();
    // Sets the stop flag, disables both queues, stops every worker and joins it
    // (detaches the calling worker itself), then cancels every queued task.
    // A running task is finished first.
    void Stop();
    // Runs the task on some shared worker; on a stopped pool it is cancelled at once.
    void Post(std::shared_ptr<IWorkTask> task);
    // Runs the task on the sequential worker after every task posted there before it.
    void PostSequential(std::shared_ptr<IWorkTask> task);

    size_t GetMaxWorkers() const;
    size_t GetWorkerCount() const;  // shared workers started and not stopped
    bool IsStopping() const;

    // Worker threads of every pool in the process that have not ended yet
    // (detached ones included), and a bounded wait until none is left.
    static size_t LiveWorkerThreads();
    static bool WaitForAllWorkerThreads(std::chrono::milliseconds timeout);

    // Test seam: called on a worker after it found its queue empty and before
    // it waits, where a post must still wake it. Null (the default) for none.
    using IdleHook = void (*)(void* context);
    static void SetIdleHook(IdleHook hook, void* context);
    // Test seam: called in Post and PostSequential after the task is queued and
    // before a worker is looked for, where a racing Stop may land. Null for none.
    static void SetPostHook(IdleHook hook, void* context);

private:
    std::shared_ptr<WorkPoolState> m_state;
};
