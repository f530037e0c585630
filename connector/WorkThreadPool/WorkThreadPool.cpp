#include "connector/WorkThreadPool/WorkThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

enum : uint32_t { kIdle = 0, kRunnable = 1, kStopping = 2 };

// One worker thread: its state word and the idle wait.
class CWorkThread {
public:
    explicit CWorkThread(std::thread thread) : m_thread(std::move(thread)), m_id(m_thread.get_id()) {}
    ~CWorkThread() { Release(); }
    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;

    std::thread::id GetId() const { return m_id; }

    void Notify()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t expected = kIdle;
        m_state.compare_exchange_strong(expected, kRunnable);  // never revives a stopping worker
        m_cv.notify_all();
    }

    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.store(kStopping);
        m_cv.notify_all();
    }

    // Called by the worker before it tries its queue: a notification from now on
    // leaves the state runnable, so the wait below cannot miss it. False once stopping.
    bool BeginTry()
    {
        uint32_t expected = kRunnable;
        m_state.compare_exchange_strong(expected, kIdle);
        return m_state.load() != kStopping;
    }

    void WaitForWork(const std::atomic<bool>& poolStop)
    {
        if (std::this_thread::get_id() != m_id)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return poolStop.load() || m_state.load() != kIdle; });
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
    std::thread m_thread;
    const std::thread::id m_id;
    std::atomic<uint32_t> m_state{kRunnable};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Worker threads still alive in the process. Never destroyed: a detached worker
// may end after static destruction has begun.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable cv;
    size_t count = 0;
};

LiveThreads& Live()
{
    static LiveThreads* live = new LiveThreads;
    return *live;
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
    return true;
}

}  // namespace

struct WorkPoolState {
    std::atomic<bool> stop{false};
    size_t maxWorkers = 1;
    CTaskQueue<IWorkTask> shared;
    CTaskQueue<IWorkTask> sequential;
    mutable std::mutex mutex;  // guards workers and sequentialWorker; taken before a worker's mutex
    std::unordered_map<std::thread::id, std::shared_ptr<CWorkThread>> workers;
    std::shared_ptr<CWorkThread> sequentialWorker;

    // This thread's own worker record, or none when the pool no longer lists it.
    std::shared_ptr<CWorkThread> FindSelf(bool isSequential)
    {
        std::lock_guard<std::mutex> lock(mutex);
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
        // The poster holds the pool mutex until this worker is listed, so the lookup waits for it.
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
            if (auto hook = Hook().hook.load())
                hook(Hook().context.load());
            self->WaitForWork(state->stop);
        }
    }
    state.reset();  // the last pool access of this thread
    LiveThreads& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    --live.count;
    live.cv.notify_all();
}

std::shared_ptr<CWorkThread> StartWorker(const std::shared_ptr<WorkPoolState>& state, bool isSequential)
{
    LiveThreads& live = Live();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        ++live.count;
    }
    try {
        return std::make_shared<CWorkThread>(std::thread(WorkerMain, state, isSequential));
    } catch (...) {
        std::lock_guard<std::mutex> lock(live.mutex);
        --live.count;
        live.cv.notify_all();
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
        std::lock_guard<std::mutex> lock(st.mutex);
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
        std::lock_guard<std::mutex> lock(st.mutex);
        sequentialWorker = std::move(st.sequentialWorker);
    }
    if (sequentialWorker) {
        sequentialWorker->Stop();
        sequentialWorker->Release();
    }
    CancelAll(st.sequential.TakeAll());
}

void CWorkThreadPool::Post(std::shared_ptr<IWorkTask> task)
{
    WorkPoolState& st = *m_state;
    if (!task || !Enqueue(st.shared, st.stop, task))
        return;
    bool noWorker = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.workers.size() < st.maxWorkers) {
            if (auto w = StartWorker(m_state, false))
                st.workers.emplace(w->GetId(), std::move(w));
        }
        noWorker = st.workers.empty();
        for (auto& entry : st.workers)
            entry.second->Notify();
    }
    if (noWorker)  // no thread could be started: answer the queued tasks rather than keep them for ever
        CancelAll(st.shared.TakeAll());
}

void CWorkThreadPool::PostSequential(std::shared_ptr<IWorkTask> task)
{
    WorkPoolState& st = *m_state;
    if (!task || !Enqueue(st.sequential, st.stop, task))
        return;
    bool noWorker = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.sequentialWorker)
            st.sequentialWorker = StartWorker(m_state, true);
        if (st.sequentialWorker)
            st.sequentialWorker->Notify();
        else
            noWorker = true;
    }
    if (noWorker)
        CancelAll(st.sequential.TakeAll());
}

size_t CWorkThreadPool::GetMaxWorkers() const
{
    return m_state->maxWorkers;
}

size_t CWorkThreadPool::GetWorkerCount() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->workers.size();
}

bool CWorkThreadPool::IsStopping() const
{
    return m_state->stop.load();
}

size_t CWorkThreadPool::LiveWorkerThreads()
{
    LiveThreads& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.count;
}

bool CWorkThreadPool::WaitForAllWorkerThreads(std::chrono::milliseconds timeout)
{
    LiveThreads& live = Live();
    std::unique_lock<std::mutex> lock(live.mutex);
    return live.cv.wait_for(lock, timeout, [&] { return live.count == 0; });
}

void CWorkThreadPool::SetIdleHook(IdleHook hook, void* context)
{
    Hook().context.store(context);
    Hook().hook.store(hook);
}
