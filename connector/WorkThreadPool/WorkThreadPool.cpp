#include "connector/WorkThreadPool/WorkThreadPool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/SysEvent/SysEventItf.h"

namespace {

enum : uint32_t { kIdle = 0, kRunnable = 1, kStopping = 2 };

using Guard = rts::RtsLockGuard;

// One worker thread: its state word and the idle wait on an event of its own.
class CWorkThread {
public:
    // Owns the started thread and the event it sleeps on.
    CWorkThread(RTS_HANDLE hWake, std::thread thread)
        : m_hWake(hWake), m_thread(std::move(thread)), m_id(m_thread.get_id())
    {
    }
    ~CWorkThread()
    {
        Release();
        SysEventDelete(m_hWake);
    }
    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;

    std::thread::id GetId() const { return m_id; }

    void Notify()
    {
        uint32_t expected = kIdle;
        m_state.compare_exchange_strong(expected, kRunnable);  // never revives a stopping worker
        SysEventSet(m_hWake);
    }

    void Stop()
    {
        m_state.store(kStopping);
        SysEventSet(m_hWake);
    }

    // Called by the worker before it tries its queue: a notification from now on
    // leaves the state runnable, so the wait below cannot miss it. False once stopping.
    bool BeginTry()
    {
        uint32_t expected = kRunnable;
        m_state.compare_exchange_strong(expected, kIdle);
        return m_state.load() != kStopping;
    }

    // A signal set before the wait began is kept by the event, so a Notify
    // between BeginTry and here still ends it. No time-out: Stop always signals.
    void WaitForWork(const std::atomic<bool>& poolStop)
    {
        if (std::this_thread::get_id() != m_id)
            return;
        while (!poolStop.load() && m_state.load() == kIdle) {
            if (SysEventWait(m_hWake, SYSEVENT_WAIT_INFINITE) != ERR_OK)
                std::this_thread::yield();  // the event failed: try the queue again rather than sleep on it
        }
    }

    // Joins the thread, or detaches it when called on that thread: a worker never joins itself.
    // Only the one who took the worker out of the pool calls it, then the destructor.
    void Release()
    {
        if (!m_thread.joinable())
            return;
        if (std::this_thread::get_id() == m_id)
            m_thread.detach();
        else
            m_thread.join();
    }

private:
    const RTS_HANDLE m_hWake;
    std::thread m_thread;
    const std::thread::id m_id;
    std::atomic<uint32_t> m_state{kRunnable};
};

// Worker threads still alive in the process. Never destroyed: a detached worker
// may end after static destruction has begun.
struct LiveThreads {
    rts::RtsLock lock{RTS_RANK_CONNECTOR, "WorkPoolLiveThreads"};
    RTS_HANDLE hNoneLeft = SysEventCreate(nullptr, nullptr);  // set whenever the count drops to 0
    size_t count = 0;
};

LiveThreads& Live()
{
    static LiveThreads* live = new LiveThreads;
    return *live;
}

void ThreadEnded()
{
    LiveThreads& live = Live();
    Guard guard(live.lock);
    if (--live.count == 0)
        SysEventSet(live.hNoneLeft);
}

struct IdleHookSlot {
    std::atomic<CWorkThreadPool::IdleHook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};

IdleHookSlot& Hook()
{
    static IdleHookSlot* slot = new IdleHookSlot;
    return *slot;
}

IdleHookSlot& PostHook()
{
    static IdleHookSlot* slot = new IdleHookSlot;
    return *slot;
}

void RunHook(IdleHookSlot& slot)
{
    if (auto hook = slot.hook.load())
        hook(slot.context.load());
}

void SafeCancel(const std::shared_ptr<IWorkTask>& task)
{
    try {
        task->Cancel();
    } catch (...) {
        // a cancel that throws must not end the thread that stops the pool
    }
}

void CancelAll(std::deque<std::shared_ptr<IWorkTask>> tasks)
{
    for (auto& t : tasks)
        SafeCancel(t);
}

// Queues the task for a worker: false when it was cancelled instead (a full
// queue, or a stopped pool; Stop sets its flag before it empties the queue, so
// a push it may have missed is seen here).
bool Enqueue(CTaskQueue<IWorkTask>& queue, const std::atomic<bool>& stop, const std::shared_ptr<IWorkTask>& task)
{
    if (!queue.Push(task)) {
        SafeCancel(task);
        return false;
    }
    if (stop.load()) {
        CancelAll(queue.TakeAll());
        return false;
    }
    RunHook(PostHook());
    return true;
}

}  // namespace

struct WorkPoolState {
    std::atomic<bool> stop{false};
    size_t maxWorkers = 1;
    CTaskQueue<IWorkTask> shared;
    CTaskQueue<IWorkTask> sequential;
    mutable rts::RtsLock lock{RTS_RANK_CONNECTOR, "CWorkThreadPool"};  // guards workers and sequentialWorker
    std::unordered_map<std::thread::id, std::shared_ptr<CWorkThread>> workers;
    std::shared_ptr<CWorkThread> sequentialWorker;

    // This thread's own worker record, or none when the pool no longer lists it.
    std::shared_ptr<CWorkThread> FindSelf(bool isSequential)
    {
        Guard guard(lock);
        const auto id = std::this_thread::get_id();
        if (isSequential)
            return sequentialWorker && sequentialWorker->GetId() == id ? sequentialWorker : nullptr;
        auto it = workers.find(id);
        return it == workers.end() ? nullptr : it->second;
    }
};

namespace {

void WorkerMain(std::shared_ptr<WorkPoolState> state, bool isSequential)
{
    {
        // The poster holds the pool lock until this worker is listed, so the lookup waits for it.
        std::shared_ptr<CWorkThread> self = state->FindSelf(isSequential);
        CTaskQueue<IWorkTask>& queue = isSequential ? state->sequential : state->shared;
        while (self && !state->stop.load()) {
            if (!self->BeginTry())
                break;
            std::shared_ptr<IWorkTask> task;
            if (queue.Pop(task)) {
                try {
                    task->Execute();
                } catch (...) {
                    // a task's failure is the task's; the worker goes on
                }
                task.reset();
                continue;
            }
            RunHook(Hook());
            self->WaitForWork(state->stop);
        }
    }
    state.reset();  // the last pool access of this thread
    ThreadEnded();
}

std::shared_ptr<CWorkThread> StartWorker(const std::shared_ptr<WorkPoolState>& state, bool isSequential)
{
    RTS_HANDLE hWake = SysEventCreate(nullptr, nullptr);
    if (hWake == RTS_INVALID_HANDLE)
        return nullptr;
    LiveThreads& live = Live();
    {
        Guard guard(live.lock);
        ++live.count;
    }
    try {
        return std::make_shared<CWorkThread>(hWake, std::thread(WorkerMain, state, isSequential));
    } catch (...) {
        SysEventDelete(hWake);
        ThreadEnded();
        return nullptr;
    }
}

}  // namespace

CWorkThreadPool::CWorkThreadPool(size_t maxWorkers) : m_state(std::make_shared<WorkPoolState>())
{
    if (maxWorkers == 0)
        maxWorkers = std::thread::hardware_concurrency();
    m_state->maxWorkers = maxWorkers == 0 ? 1 : maxWorkers;  // a platform that reports 0 still runs tasks
}

CWorkThreadPool::~CWorkThreadPool()
{
    Stop();
}

void CWorkThreadPool::Start()
{
    m_state->stop.store(false);
    m_state->shared.SetEnabled(true);
    m_state->sequential.SetEnabled(true);
}

void CWorkThreadPool::Stop()
{
    WorkPoolState& st = *m_state;
    st.stop.store(true);
    st.shared.SetEnabled(false);
    st.sequential.SetEnabled(false);

    std::vector<std::shared_ptr<CWorkThread>> workers;
    {
        Guard guard(st.lock);
        for (auto& entry : st.workers)
            workers.push_back(std::move(entry.second));
        st.workers.clear();
    }
    for (auto& w : workers)
        w->Stop();
    for (auto& w : workers)
        w->Release();
    workers.clear();
    CancelAll(st.shared.TakeAll());

    std::shared_ptr<CWorkThread> sequentialWorker;
    {
        Guard guard(st.lock);
        sequentialWorker = std::move(st.sequentialWorker);
    }
    if (sequentialWorker) {
        sequentialWorker->Stop();
        sequentialWorker->Release();
    }
    CancelAll(st.sequential.TakeAll());
}

// Stop sets its flag before it takes the workers out under the pool lock, so a
// poster that finds the flag clear under that lock lists its worker in time for
// Stop to take it, and one that finds it set starts none: no worker is ever
// left listed once Stop has returned.
void CWorkThreadPool::Post(std::shared_ptr<IWorkTask> task)
{
    WorkPoolState& st = *m_state;
    if (!task || !Enqueue(st.shared, st.stop, task))
        return;
    bool dropQueue = false;
    {
        Guard guard(st.lock);
        if (st.stop.load()) {
            dropQueue = true;  // a Stop landed since the task was queued
        } else {
            if (st.workers.size() < st.maxWorkers) {
                if (auto w = StartWorker(m_state, false))
                    st.workers.emplace(w->GetId(), std::move(w));
            }
            // No thread could be started: answer the queued tasks rather than keep them for ever.
            dropQueue = st.workers.empty();
            for (auto& entry : st.workers)
                entry.second->Notify();
        }
    }
    if (dropQueue)
        CancelAll(st.shared.TakeAll());
}

void CWorkThreadPool::PostSequential(std::shared_ptr<IWorkTask> task)
{
    WorkPoolState& st = *m_state;
    if (!task || !Enqueue(st.sequential, st.stop, task))
        return;
    bool dropQueue = false;
    {
        Guard guard(st.lock);
        if (st.stop.load()) {
            dropQueue = true;
        } else {
            if (!st.sequentialWorker)
                st.sequentialWorker = StartWorker(m_state, true);
            if (st.sequentialWorker)
                st.sequentialWorker->Notify();
            else
                dropQueue = true;
        }
    }
    if (dropQueue)
        CancelAll(st.sequential.TakeAll());
}

size_t CWorkThreadPool::GetMaxWorkers() const
{
    return m_state->maxWorkers;
}

size_t CWorkThreadPool::GetWorkerCount() const
{
    Guard guard(m_state->lock);
    return m_state->workers.size();
}

bool CWorkThreadPool::IsStopping() const
{
    return m_state->stop.load();
}

size_t CWorkThreadPool::LiveWorkerThreads()
{
    LiveThreads& live = Live();
    Guard guard(live.lock);
    return live.count;
}

bool CWorkThreadPool::WaitForAllWorkerThreads(std::chrono::milliseconds timeout)
{
    LiveThreads& live = Live();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            Guard guard(live.lock);
            if (live.count == 0) {
                SysEventSet(live.hNoneLeft);  // pass the signal on to another waiter
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                                              SYSEVENT_WAIT_INFINITE - 1);
        const RTS_RESULT r = SysEventWait(live.hNoneLeft, static_cast<RTS_UI32>(left));
        if (r != ERR_OK && r != ERR_TIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no event: poll
    }
}

void CWorkThreadPool::SetIdleHook(IdleHook hook, void* context)
{
    Hook().context.store(context);
    Hook().hook.store(hook);
}

void CWorkThreadPool::SetPostHook(IdleHook hook, void* context)
{
    PostHook().context.store(context);
    PostHook().hook.store(hook);
}
