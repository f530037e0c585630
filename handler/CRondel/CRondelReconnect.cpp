// CRondel: the reconnect step and the reconnect task, the keep-alive task,
// WaitCycle and the exit time-outs of the handler's tasks.
#include "handler/CRondel/CRondel.h"

#include <cstdio>

#include "handler/CRondel/RondelWaits.h"
#include "os/SysTime/SysTimeItf.h"

namespace {

// Keeps the connection alive and brings it back after a loss, using two background tasks.
// StartReconnect starts the reconnect task, whose body repeats Reconnect until the handler runs or
// a final state is reached. Success leads through EnterRunning, which starts the keep-alive task;
// that task checks the connection in cycles and calls StartReconnect when a check fails. Both wait
// through WaitCycle and watch their exit flag. A task that does not stop in time is never killed:
// its record goes to m_detachedTasks, and ReleaseTransport can leave the transport with it.
constexpr RTS_UI32 kTaskPriority = 128;
constexpr RTS_UI32 kTaskNameSize = 256;
constexpr RTS_UI32 kReconnectStepMs = 100;
constexpr RTS_UI32 kKeepAliveStepMs = 200;

// Results that give no reason to reconnect, success among them; StartReconnect hands them straight
// back.
bool Ignored(RTS_I32 result)
{
    return result == 0 || result == PLCCOM_NOT_SUPPORTED || result == PLCCOM_INVALID_PARAMETER ||
           result == PLCCOM_CONSISTENCY_TIMEOUT || result == -530 || result == -531 || result == -532;
}

// Login errors that another attempt would not cure. They lead to STATE_PLC_CONFIG_ERROR, which
// ends the reconnect loop.
bool FatalLogin(RTS_UI32 lastError)
{
    return lastError == RONDEL_ACCESS_DENIED || lastError == RONDEL_NO_USER_MANAGEMENT;
}

} // namespace

// ---- exit time-outs and task bookkeeping -----------------------------------------------------------

RTS_UI32 CRondel::TaskExitTimeout(RTS_UI32 ulBase)
{
    // The larger of the base and tries times time-out, since a task may be inside an exchange that
    // uses up all its tries. With a base of 5000 ms, 3 tries of 10000 ms give 30000 and 3 of 1000
    // ms give 5000.
    const RTS_UI32 base = RondelExitBase(ulBase);
    if (m_pplccom == nullptr)
        return base;
    // Multiplied in 64 bits, as the product of two 32-bit values can overflow; the result is then
    // limited to 0xFFFFFFFE.
    const RTS_UI64 product = (RTS_UI64)GetNumTries() * (RTS_UI64)GetTimeout();
    if (product <= base)
        return base;
    return product >= 0xFFFFFFFEull ? 0xFFFFFFFEu : (RTS_UI32)product;
}

RTS_UI32 CRondel::ReconnectExitTimeout() { return TaskExitTimeout(RONDEL_RECONNECT_EXIT_BASE_MS); }

RTS_UI32 CRondel::KeepAliveExitTimeout() { return TaskExitTimeout(RONDEL_KEEPALIVE_EXIT_BASE_MS); }

// Adds a task record to the detached list and clears out ended ones on the way. With null it only
// clears, which is how HasDetachedTasks and WaitForDetachedTasks use it.
void CRondel::KeepDetached(std::shared_ptr<rts::RondelTaskShared> task)
{
    rts::RtsLockGuard g(m_detachedLock);
    // Records of tasks that have ended since are dropped here.
    for (size_t i = 0; i < m_detachedTasks.size();) {
        if (m_detachedTasks[i]->ended.load()) {
            // The last entry fills the gap, and i stays where it is so that the moved entry is
            // examined too.
            m_detachedTasks[i] = std::move(m_detachedTasks.back());
            m_detachedTasks.pop_back();
        } else {
            ++i;
        }
    }
    if (task != nullptr)
        m_detachedTasks.push_back(std::move(task));
}

// True when there is no task or it ended within the time-out. Otherwise its record is kept in the
// detached list and false is returned. pulOsId is written only if a task exists, so callers set it
// beforehand.
bool CRondel::StopTask(rts::RondelTask& task, RTS_UI32 ulTimeoutMs, RTS_UI64* pulOsId)
{
    if (!task.Exists())
        return true;
    *pulOsId = task.OsId();
    std::shared_ptr<rts::RondelTaskShared> detached;
    if (task.Stop(ulTimeoutMs, &detached) == ERR_OK)
        return true;
    KeepDetached(std::move(detached));
    return false;
}

// Ended tasks are dropped first, so only those not yet marked as ended count. KeepDetached takes
// the lock by itself, hence the guard comes after it.
bool CRondel::HasDetachedTasks()
{
    KeepDetached(nullptr);
    rts::RtsLockGuard g(m_detachedLock);
    return !m_detachedTasks.empty();
}

void CRondel::ReleaseTransport()
{
    CPLCComBase* t = m_pplccom;
    // Cleared before anything else, so that later calls find no transport while this one is being
    // parked or deleted.
    m_pplccom = nullptr;
    if (t == nullptr)
        return;
    // A task that was left running may still be inside the transport: the
    // transport then goes with that task's record, after the task has ended.
    {
        rts::RtsLockGuard g(m_detachedLock);
        for (auto& task : m_detachedTasks) {
            // A record has room for one transport, so a task that already carries one is passed
            // over. If no running task is free, the transport is deleted here.
            if (!task->ended.load() && task->pParked.load() == nullptr) {
                task->pParked.store(t);
                return;
            }
        }
    }
    delete t;
}

void CRondel::WaitForDetachedTasks()
{
    // A detached task is inside one exchange, which the transport ends within
    // its own bound (tries x time-out, twice): wait that long for each.
    for (;;) {
        // A shared copy keeps the record alive after the lock is released, so the wait below runs
        // without holding m_detachedLock.
        std::shared_ptr<rts::RondelTaskShared> task;
        {
            rts::RtsLockGuard g(m_detachedLock);
            for (auto& t : m_detachedTasks)
                if (!t->ended.load())
                    task = t;
        }
        if (task == nullptr)
            break;
        const RTS_UI32 start = SysTimeGetMs();
        // With an exit time-out of 30000 ms this allows 60000 ms plus the keep-alive base for each
        // task.
        const RTS_UI32 bound = 2 * ReconnectExitTimeout() + RONDEL_KEEPALIVE_EXIT_BASE_MS;
        RTS_UI64 slept = 0;
        while (!task->ended.load() && slept < bound) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
            // Counts the intended 10 ms steps and not the clock, so the real wait can be longer;
            // the log line gives the time measured by the clock.
            slept += 10;
        }
        if (!task->ended.load()) {
            Log(RONDEL_LOG_ERROR, 0, "CRondel: a detached task (Id = 0x%X) did not end within %lu ms",
                (unsigned)task->osId.load(), (unsigned long)SysTimeAgeMs(SysTimeGetMs(), start));
            rts::RtsLockGuard g(m_detachedLock);
            for (auto& t : m_detachedTasks)
                if (t == task)
                    t->ended.store(true); // given up: not waited for again
        }
    }
    KeepDetached(nullptr);
}

// ---- reconnect task ----------------------------------------------------------------------------

RTS_I32 CRondel::StartReconnect(RTS_I32 result)
{
    if (Ignored(result))
        return result;
    // A reconnect time of 0xFFFFFFFF switches automatic reconnects off.
    if (m_pPlcConfig != nullptr && m_pPlcConfig->ulReconnectTime == 0xFFFFFFFFu) {
        Log(RONDEL_LOG_INFO, 0, "CRondel: Start ReconnectThread denied by configuration");
        return result;
    }
    Log(RONDEL_LOG_INFO, 0, "CRondel: Start reconnect");
    CreateReconnectThread();
    return result;
}

RTS_I32 CRondel::CreateReconnectThread()
{
    // Held over the test and the start, so two callers reporting the same loss cannot both start a
    // task.
    rts::RtsLockGuard g(m_reconnectThreadLock);
    // A count of 0 with an existing task means that its body has finished. The old task has to be
    // cleared away before a new one can start.
    if (m_reconnectTask.Exists() && m_iReconnectCount.load() == 0)
        TerminateReconnectThread();
    if (m_reconnectTask.Exists())
        return RESULT_OK; // its loop still runs
    // While the handler is shutting down or disconnecting on purpose, no new attempt is begun, and
    // that is not an error.
    const RONDEL_STATE s = GetState();
    if (s == STATE_TERMINATE || s == STATE_DISCONNECT)
        return RESULT_OK;
    char name[kTaskNameSize];
    std::snprintf(name, sizeof(name), "%s_ReconnectThread",
                  m_pPlcConfig != nullptr && m_pPlcConfig->pszName != nullptr ? m_pPlcConfig->pszName : "");
    // Set before the start: until the body runs, a count of 0 would make the next caller take the
    // new task for a finished one and stop it.
    m_iReconnectCount.store(1);
    if (m_reconnectTask.Start(name, kTaskPriority, PLCCOM_LOG_CMPID,
                              [this](rts::RondelTaskShared& task) { ReconnectBody(task); }) != ERR_OK) {
        m_iReconnectCount.store(0);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

// Asks the task to end and waits up to ReconnectExitTimeout. RESULT_FAILED means that it is still
// running and was detached, so the transport may still be in use.
RTS_I32 CRondel::TerminateReconnectThread()
{
    RTS_UI64 osId = 0;
    if (StopTask(m_reconnectTask, ReconnectExitTimeout(), &osId))
        return RESULT_OK;
    Log(RONDEL_LOG_ERROR, 0,
        "CRondel::TerminateReconnectThread(): Exit ReconnectThread failed, please check the timeouts");
    // No thread is killed: the task is left to end on its own, and what it uses outlives it.
    Log(RONDEL_LOG_TASK, 0, "CRondel::TerminateReconnectThread(): ReconnectThread (Id = 0x%X) detached", (unsigned)osId);
    m_iReconnectCount.store(0);
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetReconnectCount() { return m_iReconnectCount.load(); }

void CRondel::ReconnectBody(rts::RondelTaskShared& task)
{
    m_iReconnectCount.store(1);
    Log(RONDEL_LOG_TASK, 0, "CRondel: ReconnectThread (Id = 0x%X) started", (unsigned)task.osId.load());
    for (;;) {
        // Taken at the start of the cycle, so the attempt counts towards the interval: at 10000
        // ms, an attempt of 4000 ms leaves 6000 ms to wait.
        const RTS_UI32 start = SysTimeGetMs();
        Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: Reconnect cycle begin...", (int)GetReconnectCount());
        const RONDEL_STATE s = GetState();
        // An earlier attempt may have left the channel half open in these states, so it is closed
        // before the next one.
        if (s == STATE_PLC_NOT_CONNECTED || s == STATE_NO_SYMBOLS || s == STATE_PLC_CONNECT_ERROR ||
            s == STATE_PLC_CONFIG_ERROR) {
            Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ReconnectThread: starts with %s: close channel ...",
                s == STATE_PLC_NOT_CONNECTED ? "STATE_PLC_NOT_CONNECTED"
                : s == STATE_NO_SYMBOLS      ? "STATE_NO_SYMBOLS"
                : s == STATE_PLC_CONNECT_ERROR ? "STATE_PLC_CONNECT_ERROR"
                                               : "STATE_PLC_CONFIG_ERROR");
            DisconnectPlc(0);
        }
        // Looks at the error an earlier attempt left behind. After a refused login no further
        // attempt is made, and the new state ends the loop below.
        if (FatalLogin(GetLastError()))
            SetState(STATE_PLC_CONFIG_ERROR);
        else if (!task.exit.load())
            Reconnect();
        Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: Reconnect cycle end", (int)GetReconnectCount());
        m_iReconnectCount.fetch_add(1);
        const RONDEL_STATE e = GetState();
        // STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED is not among the ends: with offline symbols the
        // task keeps trying to get a real connection. In connect-only mode one cycle is enough,
        // whatever its outcome.
        if (task.exit.load() || e == STATE_RUNNING || e == STATE_TERMINATE || e == STATE_DISCONNECT ||
            e == STATE_PLC_CONFIG_ERROR || m_bConnectOnly != 0)
            break;
        RTS_UI32 interval = RondelReconnectWait(m_pPlcConfig->ulReconnectTime);
        WaitCycle(m_reconnectTask.Handle(), &interval, start, kReconnectStepMs);
        if (task.exit.load())
            break;
    }
    switch (GetState()) {
    case STATE_RUNNING: Log(RONDEL_LOG_INFO, 0, "CRondel: ReconnectThread ends with STATE_RUNNING"); break;
    case STATE_TERMINATE: Log(RONDEL_LOG_INFO, 0, "CRondel: ReconnectThread() ends with STATE_TERMINATE"); break;
    case STATE_PLC_CONNECTED: Log(RONDEL_LOG_INFO, 0, "CRondel: ReconnectThread() ends with STATE_PLC_CONNECTED"); break;
    case STATE_DISCONNECT: Log(RONDEL_LOG_INFO, 0, "CRondel: ReconnectThread() ends with STATE_DISCONNECT"); break;
    case STATE_PLC_NOT_CONNECTED:
        Log(RONDEL_LOG_INFO, 0, "CRondel: ReconnectThread() ends with STATE_PLC_NOT_CONNECTED");
        break;
    default: break;
    }
    // Tells CreateReconnectThread that the loop is over, so it comes after the last use of the
    // cycle number.
    m_iReconnectCount.store(0);
    Log(RONDEL_LOG_TASK, 0, "CRondel: ReconnectThread (Id = 0x%X) terminates", (unsigned)task.osId.load());
}

// ---- reconnect step ----------------------------------------------------------------------------

RTS_I32 CRondel::CheckConnectResultLocked()
{
    // A lock that was not obtained and a missing transport both give RESULT_FAILED, which the
    // callers treat like a failed check.
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return RESULT_FAILED;
    const RTS_I32 r = m_pplccom != nullptr ? m_pplccom->CheckConnectResult() : RESULT_FAILED;
    LeaveOnlineAccess();
    return r;
}

void CRondel::EnterRunning(int n, bool bSymbolsLoaded)
{
    if (bSymbolsLoaded)
        Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_RUNNING", n);
    else
        Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_RUNNING: No load of symbols", n);
    SetLastError(RESULT_OK);
    // Must come before the keep-alive task is started: KeepAliveBody loops only in STATE_RUNNING
    // and would otherwise end at once.
    SetState(STATE_RUNNING);
    CreateKeepAliveThread();
    ResumeAsyncRequests();
}

// One attempt, as a chain of stages: open the channel, load the symbols, check them, run. Each
// stage goes by the current state, so an attempt can begin in the middle, for instance at
// STATE_NO_SYMBOLS with the channel still open. The exit request is tested again after long
// exchanges.
RTS_I32 CRondel::Reconnect()
{
    const int n = (int)GetReconnectCount();
    // The offline symbols are given up before a real connection is tried. The next stage runs only
    // if this leaves STATE_PLC_NOT_CONNECTED.
    if (GetState() == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED)
        DisconnectPlc(1);
    if (GetState() == STATE_PLC_NOT_CONNECTED) {
        Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: tries to open channel...", n);
        const RTS_I32 r = ConnectPlc();
        // A task told to stop while it waited in an exchange goes no further.
        if (rts::RondelTask::ExitRequested())
            return RESULT_FAILED;
        if (r != RESULT_OK) {
            // Used once per request: the flag is cleared after a successful offline load, so later
            // failed attempts take the normal error path. RESULT_OK here means usable symbols, not
            // a connection.
            if (m_bOfflineSymbolsFallback.load() != 0 && LoadSymbolsOffline() == RESULT_OK) {
                m_bOfflineSymbolsFallback.store(0);
                Log(RONDEL_LOG_ERROR, 0, "CRondel: Reconnect[%d]: FAILED! Symbols were loaded offline", n);
                SetState(STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED);
                return RESULT_OK;
            }
            Log(RONDEL_LOG_ERROR, 0, "CRondel: Reconnect[%d]: FAILED!", n);
            SetLastError((RTS_UI32)r);
            SetState(STATE_PLC_CONNECT_ERROR);
            DisconnectPlc(0);
            // Set after DisconnectPlc, so that this state is the one that remains and
            // ReconnectBody stops trying.
            if (FatalLogin(GetLastError()))
                SetState(STATE_PLC_CONFIG_ERROR);
            return RESULT_FAILED;
        }
        SetState(STATE_PLC_CONNECTED);
        if (m_bLoadSymbols.load() == 0) {
            // In connect-only mode the connect result is not checked; the handler stays in
            // STATE_PLC_CONNECTED and starts no keep-alive task.
            if (m_bConnectOnly == 0) {
                const RTS_I32 c = CheckConnectResultLocked();
                if (c != 0) {
                    if (c == PLCCOM_DUPLICATE_PLC_NAME) {
                        Log(RONDEL_LOG_ERROR, 0,
                            "CRondel: Reconnect[%d]: FAILED! CheckConnectResult returned PLCCOM_DUPLICATE_PLC_NAME", n);
                        SetLastError(RONDEL_DUPLICATE_PLC_NAME);
                    } else {
                        Log(RONDEL_LOG_ERROR, 0, "CRondel: Reconnect[%d]: FAILED! CheckConnectResult returned %d", n,
                            (int)c);
                        SetLastError((RTS_UI32)RESULT_FAILED);
                    }
                    SetState(STATE_PLC_CONNECT_ERROR);
                    DisconnectPlc(0);
                    return RESULT_FAILED;
                }
            }
            SetLastError(RESULT_OK);
            if (m_bConnectOnly != 0) {
                Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_PLC_CONNECTED: Connect only", n);
                ResumeAsyncRequests();
                return RESULT_OK;
            }
            EnterRunning(n, false);
            return RESULT_OK;
        }
    }
    const RONDEL_STATE s = GetState();
    // Any other state has nothing to load and counts as success; connect-only handlers stop here
    // as well.
    if ((s != STATE_PLC_CONNECTED && s != STATE_NO_SYMBOLS) || m_bConnectOnly != 0)
        return RESULT_OK;
    Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_PLC_CONNECTED: tries to load symbols...", n);
    // Catches attempts that began with the channel already open and so did not pass the same test
    // above.
    if (m_bLoadSymbols.load() == 0) {
        EnterRunning(n, false);
        return RESULT_OK;
    }
    // Done before the load, because LoadSymbolsOnline deletes the old symbol table.
    CycDeleteVarListTable(0);
    const RTS_I32 ls = LoadSymbolsOnline();
    if (rts::RondelTask::ExitRequested())
        return RESULT_FAILED;
    if (ls != RESULT_OK) {
        // A lost connection closes the channel, so the next cycle has to start from the beginning.
        // A plain symbol failure instead sets STATE_NO_SYMBOLS.
        if (ls == RONDEL_FATAL_COMM_ERROR) {
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: LoadSymbols() FAILED with COMM_FATAL, delete "
                "symbols, close the channel",
                n);
            SetLastError(RONDEL_NOT_IN_STATE);
            DisconnectPlc(1);
        } else {
            Log(RONDEL_LOG_ERROR, 0, "CRondel: Reconnect[%d]: STATE_NO_SYMBOLS: LoadSymbols() FAILED, delete symbols",
                n);
            SetLastError(RONDEL_SYMBOLS_FAILED);
            SetState(STATE_NO_SYMBOLS);
            UnloadSymbols();
        }
        return RESULT_FAILED;
    }
    // An intermediate state: calls that need STATE_RUNNING are still refused until the checks
    // below have passed.
    SetState(STATE_CONFIG_LOADED);
    Log(RONDEL_LOG_INFO, 0, "CRondel: Reconnect[%d]: STATE_SYMBOLS_LOADED: try to check ProjectID...", n);
    RTS_I32 c = RESULT_FAILED;
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK) {
        // Confirms that the table just loaded belongs to the project in the controller; a mismatch
        // discards it again.
        c = m_pplccom != nullptr ? m_pplccom->CheckProjectIds() : RESULT_FAILED;
        LeaveOnlineAccess();
    }
    if (c != 0) {
        if (c == PLCCOM_NOT_CONNECTED) {
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel: Reconnect[%d]: STATE_PLC_NOT_CONNECTED: CheckProjectIds() FAILED with COMM_FATAL, delete "
                "symbols, closes the channel",
                n);
            SetLastError(RONDEL_NOT_IN_STATE);
            DisconnectPlc(1);
        } else {
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel: Reconnect[%d]: STATE_NO_SYMBOLS: CheckProjectIds() FAILED (no symbols or not uptodate), "
                "delete symbols",
                n);
            SetLastError(RONDEL_SYMBOLS_FAILED);
            SetState(STATE_NO_SYMBOLS);
            UnloadSymbols();
        }
        return RESULT_FAILED;
    }
    if (rts::RondelTask::ExitRequested())
        return RESULT_FAILED;
    // The last test before running, made under the lock but with the lock released again before
    // EnterRunning starts tasks.
    c = CheckConnectResultLocked();
    if (rts::RondelTask::ExitRequested())
        return RESULT_FAILED;
    if (c == 0) {
        EnterRunning(n, true);
        m_bCycSymbolsFresh.store(1); // loaded above: the kept lists are defined on them
        CycReactivateInactiveVarLists();
        return RESULT_OK;
    }
    if (c == PLCCOM_DUPLICATE_PLC_NAME) {
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel: Reconnect[%d]: FAILED! CheckConnectResult returned PLCCOM_DUPLICATE_PLC_NAME", n);
        DisconnectPlc(1);
        SetLastError(RONDEL_DUPLICATE_PLC_NAME);
    } else {
        Log(RONDEL_LOG_ERROR, 0, "CRondel: Reconnect[%d]: FAILED! CheckConnectResult returned %d", n, (int)c);
        DisconnectPlc(1);
        SetLastError(RONDEL_NOT_IN_STATE);
    }
    return RESULT_FAILED;
}

// ---- keep-alive task -----------------------------------------------------------------------------

RTS_I32 CRondel::CreateKeepAliveThread()
{
    if (rts::RondelTask::ExitRequested())
        return RESULT_FAILED; // a reconnect task on its way out starts nothing
    // An existing task is left alone, so repeated calls are harmless and do not touch the active
    // flag.
    if (m_keepAliveTask.Exists())
        return RESULT_OK;
    char name[kTaskNameSize];
    std::snprintf(name, sizeof(name), "%s_KeepAliveThread",
                  m_pPlcConfig != nullptr && m_pPlcConfig->pszName != nullptr ? m_pPlcConfig->pszName : "");
    // Set before the start because the body reads it in its first pass.
    m_bKeepAliveActive.store(m_bSendKeepAlive != 0 ? 1 : 0);
    if (m_keepAliveTask.Start(name, kTaskPriority, PLCCOM_LOG_CMPID,
                              [this](rts::RondelTaskShared& task) { KeepAliveBody(task); }) != ERR_OK)
        return RESULT_FAILED;
    return RESULT_OK;
}

RTS_I32 CRondel::DeleteKeepAliveThread()
{
    // Cleared first, so a task that is still running skips further connection checks while it is
    // being stopped.
    m_bKeepAliveActive.store(0);
    RTS_UI64 osId = 0;
    if (StopTask(m_keepAliveTask, KeepAliveExitTimeout(), &osId))
        return RESULT_OK;
    Log(RONDEL_LOG_ERROR, 0,
        "CRondel::DeleteKeepAliveThread(): Exit KeepAliveThread failed, please check the timeout settings");
    Log(RONDEL_LOG_TASK, 0, "CRondel::DeleteKeepAliveThread(): KeepAliveThread (Id = 0x%X) detached", (unsigned)osId);
    return RESULT_FAILED;
}

// Only sets the flag that KeepAliveBody reads in each pass; it does not start a task.
// DisableKeepAlive likewise leaves the task running, so application info is still polled.
RTS_I32 CRondel::EnableKeepAlive()
{
    m_bKeepAliveActive.store(1);
    return RESULT_OK;
}

RTS_I32 CRondel::DisableKeepAlive()
{
    m_bKeepAliveActive.store(0);
    return RESULT_OK;
}

void CRondel::KeepAliveBody(rts::RondelTaskShared& task)
{
    Log(RONDEL_LOG_TASK, 0, "CRondel: KeepAliveThread (Id = 0x%X) started", (unsigned)task.osId.load());
    // Both counters start at 0, so the first pass already polls and checks.
    RTS_UI32 keepAliveCounter = 0;
    RTS_UI32 appInfoCounter = 0;
    while (!task.exit.load() && GetState() == STATE_RUNNING) {
        const RTS_UI32 start = SysTimeGetMs();
        if (m_pAppInfoCallback.load() != nullptr) {
            if (appInfoCounter == 0)
                PollAppInfo();
            ++appInfoCounter;
        }
        // PollAppInfo may have taken a while, so the exit request and the state are tested again
        // before the lock is sought.
        if (task.exit.load() || GetState() != STATE_RUNNING)
            break;
        if (m_bKeepAliveActive.load() != 0) {
            if (keepAliveCounter == 0) {
                const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
                if (e != RESULT_OK) {
                    Log(RONDEL_LOG_ERROR, 0, "CRondel: KeepAliveThread: EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                        (long)e);
                } else {
                    CPLCComBase* t = m_pplccom;
                    // With symbols loaded the project ids are compared, which also notices a
                    // changed project; without them only the connection itself is tested.
                    RTS_I32 r = t == nullptr                      ? PLCCOM_FAILED
                                : m_bSymbolsLoaded.load() != 0 ? t->CheckProjectIds()
                                                               : t->CheckConnection();
                    r = HandleCommError(r);
                    LeaveOnlineAccess();
                    // Comes after the lock is left, as the reconnect task needs that lock for its
                    // own work.
                    if (r != 0)
                        StartReconnect(r);
                }
            }
            ++keepAliveCounter;
        }
        if (task.exit.load() || GetState() != STATE_RUNNING)
            break;
        // A cycle changed while the task waits (SetAppInfoChangedCallback)
        // applies to this wait: it is taken a step at a time, each up to the
        // cycle as it is then, as WaitCycle re-reads its interval.
        auto cycleNow = [this] { return RondelKeepAliveWait(m_ulKeepAliveCycle.load()); };
        RTS_UI32 cycle = cycleNow();
        RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), start);
        if (age >= cycle)
            WaitCycle(m_keepAliveTask.Handle(), &cycle, start, kKeepAliveStepMs); // overrun: sleeps once
        while (age < cycle && !task.exit.load()) {
            // Steps of at most 200 ms: a cycle of 500 is waited out up to ages 200, 400 and 500.
            // The exit flag and the cycle are looked at between steps.
            RTS_UI32 upTo = cycle - age > kKeepAliveStepMs ? age + kKeepAliveStepMs : cycle;
            WaitCycle(m_keepAliveTask.Handle(), &upTo, start, kKeepAliveStepMs);
            age = SysTimeAgeMs(SysTimeGetMs(), start);
            cycle = cycleNow();
        }
        // Each check runs every (divider + 1) passes.
        if (appInfoCounter > m_ulAppInfoDivider.load())
            appInfoCounter = 0;
        // With a divider of 2 the counter goes 1, 2, 3 and is then reset, so the check runs in
        // passes 0, 3, 6 and so on.
        if (keepAliveCounter > m_ulKeepAliveDivider.load())
            keepAliveCounter = 0;
    }
    Log(RONDEL_LOG_TASK, 0, "CRondel: KeepAliveThread (Id = 0x%X) terminates", (unsigned)task.osId.load());
}

// ---- WaitCycle ----------------------------------------------------------------------------------------

RTS_I32 CRondel::WaitCycle(RTS_HANDLE hTask, const RTS_UI32* pulInterval, RTS_UI32 ulStartMs, RTS_UI32 ulMaxStepMs)
{
    (void)hTask; // the calling handler task's own record carries its exit request and wake-up
    // Without an interval there is nothing to wait for. The result is 1 on every path, so callers
    // test the exit flag themselves.
    if (pulInterval == nullptr)
        return 1;
    // A step of 0 would make the loop below spin without sleeping.
    if (ulMaxStepMs == 0)
        ulMaxStepMs = 1;
    RTS_UI32 interval = *pulInterval;
    RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), ulStartMs);
    if (age >= interval) {
        // The pass took its whole cycle: still give the others a moment.
        rts::RondelTask::Sleep(interval == 0 ? 1u : (interval < 10u ? interval : 10u));
        return 1;
    }
    while (age < interval) {
        // The last step is shortened to what is left: an interval of 250 with steps of 100 sleeps
        // 100, 100 and about 50 ms.
        const RTS_UI32 left = interval - age;
        if (rts::RondelTask::Sleep(left < ulMaxStepMs ? left : ulMaxStepMs))
            break;
        // Read again after each step, so a caller's change to the interval takes effect during the
        // wait; a shorter value can end it at once.
        interval = *pulInterval;
        age = SysTimeAgeMs(SysTimeGetMs(), ulStartMs);
    }
    return 1;
}
