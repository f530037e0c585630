// CRondel: the connection state machine, Connect and ConnectPlc, the mapping
// of transport failures to states, Disconnect and DisconnectPlc, and the
// saved gateway password.
#include "handler/CRondel/CRondel.h"

#include <cstring>

#include "handler/CRondel/RondelTransportFactory.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

namespace {

// Given as Connect's time-out or as the configured reconnect time, this value selects the
// synchronous connect on the caller's thread. If neither has it, a reconnect task does the work
// and the caller polls the state.
constexpr RTS_UI32 kForever = 0xFFFFFFFFu;
constexpr RTS_UI32 kNoWait = 0xFFFFFFFEu; // Connect's time-out -2: wait only ulWaitTime
constexpr RTS_UI32 kConnectPollMs = 100;
constexpr RTS_UI32 kProjectNameMax = 255;

// Returns null for a value without a case here, and SetState then logs the state as unknown. A new
// state needs its case here to show up in the log by name.
const char* StateName(RONDEL_STATE s)
{
    switch (s) {
    case STATE_TERMINATE: return "STATE_TERMINATE";
    case STATE_PLC_NOT_CONNECTED: return "STATE_PLC_NOT_CONNECTED";
    case STATE_PLC_CONNECTED: return "STATE_PLC_CONNECTED";
    case STATE_NO_SYMBOLS: return "STATE_NO_SYMBOLS";
    case STATE_CONFIG_LOADED: return "STATE_CONFIG_LOADED";
    case STATE_RUNNING: return "STATE_RUNNING";
    case STATE_DISCONNECT: return "STATE_DISCONNECT";
    case STATE_NO_CONFIGURATION: return "STATE_NO_CONFIGURATION";
    case STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED: return "STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED";
    case STATE_PLC_CONNECT_ERROR: return "STATE_PLC_CONNECT_ERROR";
    case STATE_PLC_CONFIG_ERROR: return "STATE_PLC_CONFIG_ERROR";
    default: return nullptr;
    }
}

// Whether a state change from `from` to `to` is allowed: nothing leaves
// STATE_TERMINATE, and STATE_DISCONNECT is left only for STATE_TERMINATE
// (ResetState is the way out at the next Connect).
bool StateChangeAllowed(RONDEL_STATE from, RONDEL_STATE to)
{
    if (from == STATE_TERMINATE)
        return to == STATE_TERMINATE;
    // DisconnectPlc depends on this rule: it asks for STATE_PLC_NOT_CONNECTED whoever calls it.
    // Called from Disconnect the change is refused and STATE_DISCONNECT stays; called while
    // connected it takes effect.
    if (from == STATE_DISCONNECT)
        return to == STATE_DISCONNECT || to == STATE_TERMINATE;
    return true;
}

// The handler's number for a failed session or login.
RTS_I32 LoginResult(RTS_I32 code)
{
    switch (code) {
    case PLCCOM_NOT_CONNECTED: return RONDEL_FATAL_COMM_ERROR;
    case PLCCOM_INVALID_CREDENTIALS: return RONDEL_ACCESS_DENIED;
    case PLCCOM_USER_MANAGEMENT_INACTIVE: return RONDEL_NO_USER_MANAGEMENT;
    case PLCCOM_CONNECTION_LOST: return RONDEL_CONNECTION_LOST;
    case PLCCOM_USER_MANAGEMENT_NOT_ACTIVATED: return RONDEL_USER_MANAGEMENT_NOT_ACTIVATED;
    default: return RONDEL_LOGIN_FAILED;
    }
}

// Credentials asked of the callback live in these buffers for one call only
// and are wiped when it ends, so no secret of one connection stays behind for
// another.
struct CredentialBuffers {
    char user[RONDEL_CREDENTIALS_SIZE] = {};
    char password[RONDEL_CREDENTIALS_SIZE] = {};
    // The destructor covers the ways out of the credential loops by break. The login loop calls
    // Wipe sooner, as soon as the transport has been given the values; wiping twice does no harm.
    ~CredentialBuffers() { Wipe(); }
    void Wipe()
    {
        PlcMemWipe(user, sizeof(user));
        PlcMemWipe(password, sizeof(password));
    }
};

// Takes the pointer by reference and nulls it, so a second call does nothing. The wipe has to come
// before the free and covers strlen bytes, so the string must be terminated.
void FreeSecret(char*& p)
{
    if (p != nullptr) {
        PlcMemWipe(p, std::strlen(p));
        PlcMemFree(p);
        p = nullptr;
    }
}

} // namespace

// ---- state --------------------------------------------------------------------------------------

RONDEL_STATE CRondel::GetState() { return m_state.load(); }

RTS_UI32 CRondel::GetLastError() { return m_ulLastError.load(); }

void CRondel::SetLastError(RTS_UI32 ulError) { m_ulLastError.store(ulError); }

// Runs the callback on the thread that changed the state and takes no lock of its own. Without a
// transport nothing is reported, so changes before a transport is made or after it is released
// stay silent.
void CRondel::NotifyState(RONDEL_STATE state)
{
    CRondelCallback* cb = m_pCallback;
    if (cb == nullptr || m_pplccom == nullptr)
        return;
    RondelCallbackEvent ev{RONDEL_EVENT_STATE, (RTS_UINTPTR)(RTS_I32)state};
    cb->Notify(this, &ev);
}

// The requested state is logged before the rules are applied, so the log also shows requests that
// are then refused or change nothing. The callback runs just for a change that took place.
void CRondel::SetState(RONDEL_STATE state)
{
    const char* name = StateName(state);
    if (name != nullptr)
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: SetState=%s", name);
    else
        Log(RONDEL_LOG_ERROR, 0, "CRondel: SetState=UNKNOWN");
    // One compare-and-swap applies the rules, so a late task cannot move the
    // state out of STATE_DISCONNECT that another thread has just set.
    RONDEL_STATE cur = m_state.load();
    // A failed exchange reloads cur and the rules are checked again. If a task goes from
    // STATE_PLC_CONNECTED to STATE_RUNNING while Disconnect sets STATE_DISCONNECT, the second
    // round sees STATE_DISCONNECT and returns without a change.
    do {
        if (cur == state || !StateChangeAllowed(cur, state))
            return;
    } while (!m_state.compare_exchange_weak(cur, state));
    NotifyState(state);
}

// Bypasses StateChangeAllowed and gives way only to STATE_TERMINATE. Unlike SetState it has no
// test for an equal state, so the callback is notified even if the state was
// STATE_PLC_NOT_CONNECTED already.
void CRondel::ResetState()
{
    RONDEL_STATE cur = m_state.load();
    do {
        if (cur == STATE_TERMINATE)
            return;
    } while (!m_state.compare_exchange_weak(cur, STATE_PLC_NOT_CONNECTED));
    NotifyState(STATE_PLC_NOT_CONNECTED);
}

// ---- Connect --------------------------------------------------------------------------------------

RTS_I32 CRondel::Connect(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->Connect(ulTimeout=%ld, pStateChangedCallback=%p)",
        (long)(RTS_I32)ulTimeout, (void*)pStateCallback);
    const RTS_I32 result = ConnectSteps(ulTimeout, pStateCallback, bLoadSymbols);
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-Connect(lResult=%ld)", (long)result);
    return result;
}

// The refusals come before m_connectLock, so a caller gets them without waiting for a Connect or
// Disconnect on another thread. What passes them goes on to ConnectLocked with the lock held.
RTS_I32 CRondel::ConnectSteps(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols)
{
    if (RondelGetInitState() != RONDEL_STATE_RUNNING)
        return RONDEL_RUNTIME_NOT_RUNNING;
    if (m_bConfigLogged.load() == 0) {
        LogConfig();
        m_bConfigLogged.store(1);
    }
    if (m_pPlcConfig == nullptr || m_pPlcConfig->it == IT_INVALID || GetState() == STATE_NO_CONFIGURATION)
        return RONDEL_NO_CONFIGURATION;
    if (m_pPlcConfig->bActive == 0)
        return RONDEL_PLC_INACTIVE;
    const RONDEL_STATE state = GetState();
    if (state == STATE_RUNNING || (state == STATE_PLC_CONNECTED && m_bConnectOnly != 0))
        return RESULT_OK;
    // Connect-only mode allows one attempt at a time, whatever the time-out: a running reconnect
    // loop refuses the call, and a task whose loop has ended is removed before a new start.
    if (m_bConnectOnly != 0) {
        if (GetReconnectCount() > 0)
            return RONDEL_CONNECT_IN_PROGRESS;
        if (m_reconnectTask.Exists())
            TerminateReconnectThread();
    }
    const RTS_UI32 reconnectTime = m_pPlcConfig->ulReconnectTime;
    // A reconnect task counts as a connect in progress while its loop runs; one
    // whose loop has ended (a refused login, say) is replaced by the next start.
    if (ulTimeout != kForever && reconnectTime != kForever && m_reconnectTask.Exists() && GetReconnectCount() > 0)
        return RONDEL_CONNECT_IN_PROGRESS;

    // ConnectLocked may call Disconnect, which enters this lock again on the same thread, so the
    // lock has to allow nesting.
    m_connectLock.Enter(rts::RondelOnlineLock::kInfinite);
    m_bConnectCalled.store(1);
    if (m_bConnectOnly == 0)
        m_bLoadSymbols.store(bLoadSymbols);
    RTS_I32 result = ConnectLocked(ulTimeout, pStateCallback, bLoadSymbols);
    m_connectLock.Leave();
    return result;
}

// Sets m_pplccom from the configured interface type. The refused types, a type without a case and
// a factory that returns null all end in RONDEL_NO_TRANSPORT, so the log line is what tells them
// apart.
RTS_I32 CRondel::MakeTransport()
{
    const InterfaceType it = m_pPlcConfig->it;
    switch (it) {
    case IT_SIMULATION:
    case IT_KESP:
    case IT_GATEWAY:
    case IT_DIRECT:
        Log(RONDEL_LOG_ERROR, 0, "CRondel::Connect(): Interface not supported by 64bit Rondel");
        return RONDEL_NO_TRANSPORT;
    case IT_GATEWAY3: Log(RONDEL_LOG_INFO, 0, "CRondel: Interface: IT_GATEWAY3 used"); break;
    case IT_SIMULATION3: Log(RONDEL_LOG_INFO, 0, "CRondel: Interface: IT_SIMULATION3 used"); break;
    case IT_KESP3: Log(RONDEL_LOG_INFO, 0, "CRondel: Interface: IT_KESP3 used"); break;
    default: return RONDEL_NO_TRANSPORT;
    }
    RondelTransportRequest req;
    req.it = it;
    req.pConfig = m_pPlcConfig;
    req.pDevice = m_pDeviceDesc;
    req.hLogger = m_hLogger;
    // The simulation transport gets no certificate or credential hooks. The others receive this
    // object as the user pointer of both hooks, so they must not call them after the handler is
    // gone.
    if (it != IT_SIMULATION3) {
        req.pfVerify = &CRondel::CertificateFunction;
        req.pVerifyUser = this;
        req.pfCredentials = &CRondel::CredentialsFunction;
        req.pCredentialsUser = this;
    }
    m_pplccom = RondelMakeTransport(req);
    return m_pplccom != nullptr ? RESULT_OK : RONDEL_NO_TRANSPORT;
}

// Called with m_connectLock held. It replaces a transport that was connected before, makes sure a
// usable one exists, takes the synchronous or the waiting road, and derives the result from the
// state reached, not from a return value of the attempt.
RTS_I32 CRondel::ConnectLocked(RTS_UI32 ulTimeout, CRondelCallback* pStateCallback, RTS_UI32 bLoadSymbols)
{
    // A connect after an earlier success starts afresh: Disconnect stops the tasks, releases the
    // transport and clears m_pCallback. While m_bConnectedOnce is 0 an existing transport is used
    // again.
    if (m_pplccom != nullptr && m_bConnectedOnce.load() != 0)
        Disconnect();
    if (m_pplccom == nullptr) {
        const RTS_I32 r = MakeTransport();
        if (r != RESULT_OK)
            return r;
    }
    const RTS_I32 status = m_pplccom->GetPlcComStatus();
    if (status != PLCCOMSTATUS_OK) {
        if (status == PLCCOMSTATUS_NOT_SUPPORTED)
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NOT_SUPPORTED");
        else if (status == PLCCOMSTATUS_NO_DLL_FOUND)
            Log(RONDEL_LOG_ERROR, 0, "CRondel::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NO_DLL_FOUND");
        else if (status == PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE)
            Log(RONDEL_LOG_ERROR, 0,
                "CRondel::Connect(): Init of PLCCOM object failed with status PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE");
        else
            Log(RONDEL_LOG_ERROR, 0, "CRondel::Connect(): Init of PLCCOM object failed with status %d", (int)status);
        return RONDEL_TRANSPORT_INIT_FAILED;
    }
    // A null argument leaves the callback of an earlier Connect in place. After the Disconnect
    // above there is none left, so the caller has to pass it again to be notified.
    if (pStateCallback != nullptr || m_pCallback == nullptr)
        m_pCallback = pStateCallback;
    // Comes after the transport and the callback are set, because NotifyState reports nothing
    // without them. It also lifts the STATE_DISCONNECT left by the call above, in which SetState
    // would refuse the states of the new connection.
    ResetState();

    const RTS_UI32 reconnectTime = m_pPlcConfig->ulReconnectTime;
    const bool waitingRoad = ulTimeout != kForever && reconnectTime != kForever;
    if (!waitingRoad) {
        Log(RONDEL_LOG_INFO, 0, "CRondel: Connect: try a synchronous connect...");
        m_bOfflineSymbolsFallback.store(0);
        Reconnect();
    } else {
        WaitForConnect(ulTimeout, bLoadSymbols);
    }

    const RONDEL_STATE state = GetState();
    if (state == STATE_RUNNING || (state == STATE_PLC_CONNECTED && m_bConnectOnly != 0)) {
        m_bConnectedOnce.store(1);
        return RESULT_OK;
    }
    if (state == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED)
        return RONDEL_OFFLINE_SYMBOLS;
    const RTS_UI32 lastError = GetLastError();
    // The waiting road may end before the first attempt has set a last error
    // (time-out -2, or a wait time shorter than the attempt): that is "not in
    // the required state", never a success.
    if (waitingRoad && lastError == 0)
        return RONDEL_NOT_IN_STATE;
    return (RTS_I32)lastError;
}

// Starts the reconnect task and polls until the state is decided or the time is up. Take
// ulWaitTime 5000 outside connect-only mode: with time-out 0 a first cycle of 8000 ms is still
// waited for, while with -2 the wait ends after about 5000 ms even if that cycle is still running.
// Nothing here ends the task when the time is up.
void CRondel::WaitForConnect(RTS_UI32 ulTimeout, RTS_UI32 bLoadSymbols)
{
    const RTS_UI32 waitTime = (ulTimeout == 0 || ulTimeout == kNoWait) ? m_pPlcConfig->ulWaitTime : ulTimeout;
    const bool waitForFirst = ulTimeout != kNoWait;
    m_bOfflineSymbolsFallback.store(bLoadSymbols);
    Log(RONDEL_LOG_INFO, 0, "CRondel: StartWaitConnect: ulWaitTime = %ld ms, bWaitForFirstConnect = %d",
        (long)(RTS_I32)waitTime, waitForFirst ? 1 : 0);
    const RTS_UI32 start = SysTimeGetMs();
    CreateReconnectThread();
    if (GetState() != STATE_RUNNING) {
        for (;;) {
            const RONDEL_STATE s = GetState();
            if (s == STATE_RUNNING || s == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED || s == STATE_TERMINATE ||
                s == STATE_NO_SYMBOLS || s == STATE_DISCONNECT)
                break;
            const RTS_I32 count = GetReconnectCount();
            const bool inFirstCycle = count == 1;
            if (m_bConnectOnly != 0 && !inFirstCycle)
                break;
            // While the count is 1 and the first attempt is to be waited for, the clock is not
            // looked at. A wait time of 0xFFFFFFFF, which can come from ulWaitTime, means no
            // limit.
            if (!(inFirstCycle && waitForFirst) && waitTime != kForever &&
                SysTimeAgeMs(SysTimeGetMs(), start) >= waitTime)
                break;
            SysTaskWaitSleep(RTS_INVALID_HANDLE, kConnectPollMs);
        }
    }
    Log(RONDEL_LOG_INFO, 0, "CRondel: EndWaitConnect: ulDuration = %ld ms", (long)SysTimeAgeMs(SysTimeGetMs(), start));
}

// ---- ConnectPlc -------------------------------------------------------------------------------------

RTS_I32 CRondel::ConnectPlc()
{
    // The lock keeps opening, session and login apart from other online calls. Failing to get it
    // is also stored as the last error, because Connect takes its result from there.
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK) {
        SetLastError(RONDEL_NOT_IN_STATE);
        return RONDEL_NOT_IN_STATE;
    }
    const RTS_I32 result = ConnectPlcLocked();
    LeaveOnlineAccess();
    return result;
}

// The loops in ConnectPlcLocked go on when this returns 0 and give up otherwise. Both buffers must
// have RONDEL_CREDENTIALS_SIZE bytes, as that size is passed on for each.
RTS_I32 CRondel::AskCredentials(RTS_UI32 ulKind, char* pszUser, char* pszPassword)
{
    CRondelCallback* cb = m_pCallback;
    if (cb == nullptr)
        return RONDEL_NO_CREDENTIALS;
    return cb->GetCredentials(this, ulKind, pszUser, RONDEL_CREDENTIALS_SIZE, pszPassword, RONDEL_CREDENTIALS_SIZE);
}

// Opens the channel, then creates a session and logs in, unless connect-only mode or bLogin leaves
// that out. Each failure stores a last error and returns the same number. A failed session or
// login also closes the channel, so the next attempt can open it anew. The state is left to the
// caller.
RTS_I32 CRondel::ConnectPlcLocked()
{
    const RONDEL_STATE state = GetState();
    if (state == STATE_RUNNING || (state == STATE_PLC_CONNECTED && m_bConnectOnly != 0))
        return RESULT_OK;
    CPLCComBase* t = m_pplccom;
    if (t == nullptr) {
        SetLastError(RONDEL_NOT_IN_STATE);
        return RONDEL_NOT_IN_STATE;
    }
    const InterfaceType it = m_pPlcConfig->it;
    RTS_I32 r = t->Open();
    if (it == IT_GATEWAY && m_pPlcConfig->gwc != nullptr) {
        // The legacy gateway asks for its own password: the callback may supply
        // another one for as long as the gateway refuses it.
        SaveGatewayPassword();
        while (r == PLCCOM_INVALID_CREDENTIALS && !rts::RondelTask::ExitRequested()) {
            Log(RONDEL_LOG_ERROR, 0, "ConnectPlc(): m_pplccom->Open(): wrong GW pwd");
            CredentialBuffers cred;
            if (AskCredentials(RONDEL_CREDENTIALS_GATEWAY_PASSWORD, cred.user, cred.password) != 0)
                break;
            // SetGatewayPassword takes a copy, so the buffers can be wiped at the end of this
            // round. The channel is closed first and then opened again with the new password.
            SetGatewayPassword(cred.password, RONDEL_CREDENTIALS_SIZE);
            t->Close();
            r = t->Open();
        }
    }
    if (r != 0) {
        Log(RONDEL_LOG_ERROR, 0, "ConnectPlc(): m_pplccom->Open() returned %d", (int)r);
        SetLastError(RONDEL_NOT_IN_STATE);
        return RONDEL_NOT_IN_STATE;
    }
    Log(RONDEL_LOG_INFO, 0,
        it == IT_GATEWAY ? "ConnectPlc(): m_pplccom->Open(): Successful, correct GW pwd"
                         : "ConnectPlc(): m_pplccom->Open(): Successful");

    const bool login = m_bConnectOnly == 0 && m_pPlcConfig->bLogin != 0;
    if (login) {
        r = t->CreateSession(m_pszClientName, m_pszClientVendor, m_pszClientVersion, m_sClientNumber);
        if (r != 0) {
            // Without a session there is no login: the connection does not come up.
            Log(RONDEL_LOG_ERROR, 0, "ConnectPlc(): m_pplccom->CreateSession() returned %d", (int)r);
            const RTS_I32 mapped = LoginResult(r);
            t->Close();
            SetLastError((RTS_UI32)mapped);
            return mapped;
        }
        // Has to come before the loop below, where SetCredentials replaces what the transport
        // holds. RestoreCredentials in DisconnectPlc is the counterpart.
        t->SaveCredentials();
        r = t->Login();
        const RTS_UI32 kind =
            (it == IT_KESP || it == IT_GATEWAY) ? RONDEL_CREDENTIALS_LEGACY_LOGIN : RONDEL_CREDENTIALS_LOGIN;
        // The loop ends on success, on another code, when the callback declines or when the task
        // is asked to exit. After a break r still holds the refusal, so the failure branch below
        // runs and maps it.
        while ((r == PLCCOM_USER_MANAGEMENT_INACTIVE || r == PLCCOM_INVALID_CREDENTIALS) && !rts::RondelTask::ExitRequested()) {
            Log(RONDEL_LOG_ERROR, 0, "ConnectPlc(): m_pplccom->Login(): wrong credentials");
            CredentialBuffers cred;
            if (AskCredentials(kind, cred.user, cred.password) != 0)
                break;
            t->SetCredentials(cred.user, RONDEL_CREDENTIALS_SIZE, cred.password, RONDEL_CREDENTIALS_SIZE);
            cred.Wipe();
            r = t->Login();
        }
        if (r != 0) {
            Log(RONDEL_LOG_ERROR, 0, "ConnectPlc(): m_pplccom->Login() returned %d", (int)r);
            const RTS_I32 mapped = LoginResult(r);
            t->Close();
            SetLastError((RTS_UI32)mapped);
            return mapped;
        }
        Log(RONDEL_LOG_INFO, 0, "ConnectPlc(): m_pplccom->Login(): correct credentials");
        // DisconnectPlc calls Logout only if this flag was set, so a refused login is not followed
        // by a logout.
        m_bLoggedIn.store(1);

        // A configured name is sent to the controller. With none, the controller's name is read
        // and kept in the configuration, and the next login sends it, unless it came back empty.
        if (m_pPlcConfig->pszProjectName != nullptr && m_pPlcConfig->pszProjectName[0] != '\0') {
            t->SetProjectName(m_pPlcConfig->pszProjectName);
        } else {
            PlcMemFree(m_pPlcConfig->pszProjectName);
            m_pPlcConfig->pszProjectName = static_cast<char*>(PlcMemAlloc(kProjectNameMax + 1));
            if (m_pPlcConfig->pszProjectName != nullptr) {
                m_pPlcConfig->pszProjectName[0] = '\0';
                // The size passed is 255 while the block has 256 bytes, which leaves the last one
                // for a terminator. On failure the pointer returns to null, so the next login asks
                // again.
                if (t->GetProjectName(m_pPlcConfig->pszProjectName, kProjectNameMax) != 0) {
                    PlcMemFree(m_pPlcConfig->pszProjectName);
                    m_pPlcConfig->pszProjectName = nullptr;
                }
            }
        }
    }
    // Clears the error of an earlier attempt, which would otherwise remain the last error of a
    // connection that is up.
    SetLastError(RESULT_OK);
    return RESULT_OK;
}

// ---- communication errors ---------------------------------------------------------------------------

RTS_I32 CRondel::HandleCommError(RTS_I32 result)
{
    // The argument is returned unchanged in every case, so callers can assign the result to their
    // code and still test it; the effect lies in the state and the last error. The first group of
    // codes touches neither.
    switch (result) {
    case PLCCOM_OK:
    case PLCCOM_NOT_SUPPORTED:
    case PLCCOM_INVALID_PARAMETER:
    case PLCCOM_CONSISTENCY_TIMEOUT:
    case -530:
    case -531:
    case -532:
        return result;
    case PLCCOM_USER_MANAGEMENT_INACTIVE:
        Log(RONDEL_LOG_ERROR, 0, "CRondel: A login was done with a user name, but no user management is active.");
        SetLastError(RONDEL_NO_USER_MANAGEMENT);
        SetState(STATE_PLC_CONNECT_ERROR);
        return result;
    case PLCCOM_INVALID_CREDENTIALS:
        Log(RONDEL_LOG_ERROR, 0, "CRondel: Access error, missing user rights for requested operation");
        SetLastError(RONDEL_ACCESS_DENIED);
        SetState(STATE_PLC_CONNECT_ERROR);
        return result;
    case -516:
        Log(RONDEL_LOG_ERROR, 0,
            "CRondel: Remote Gateway was asked to shutdown (by Windows shutdown), log out and close channel");
        // m_bLoggedIn stays as it is here, unlike in the default case, so a later DisconnectPlc
        // still calls Logout after a login.
        SetState(STATE_PLC_NOT_CONNECTED);
        return result;
    case PLCCOM_NO_PROGRAM:
    case PLCCOM_PROJECT_CHANGED:
        Log(RONDEL_LOG_ERROR, 0, "CRondel: no project or symbols changed");
        SetState(STATE_NO_SYMBOLS);
        return result;
    default:
        break;
    }
    Log(RONDEL_LOG_ERROR, 0, "CRondel: Communication error occurred");
    // A controller that answered with a refusal is still there: the connection
    // stays and the caller gets the code. A transport that cannot tell treats
    // every other code as a lost connection.
    auto* v3 = dynamic_cast<CPLCComBase3*>(m_pplccom);
    // v3 is null for a transport without this interface and also when there is no transport; both
    // go on to the lost-connection steps.
    if (v3 != nullptr && v3->GetLastExchangeOutcome() == PLCCOM3_EXCHANGE_REFUSED)
        return result;
    m_bLoggedIn.store(0);
    SetState(STATE_PLC_NOT_CONNECTED);
    return result;
}

// ---- Disconnect ---------------------------------------------------------------------------------------

RTS_I32 CRondel::Disconnect()
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->Disconnect()");
    // The first SetState lets running tasks see the request before the lock is obtained.
    SetState(STATE_DISCONNECT);
    m_connectLock.Enter(rts::RondelOnlineLock::kInfinite);
    // A Connect on another thread may have called ResetState while this one waited for the lock,
    // so the request is made again under it.
    SetState(STATE_DISCONNECT);
    RTS_I32 result = RESULT_FAILED;
    if (m_pplccom != nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: Disconnect");
        Log(RONDEL_LOG_INFO, 0, "CRondel: State=STATE_DISCONNECT");
        m_bConnectedOnce.store(0);
        // The reconnect task is ended first, so that it does not open the channel again while the
        // steps below take it down. Its result alone decides what Disconnect returns.
        const RTS_I32 r = TerminateReconnectThread();
        // Every task stops and the channel is closed before the transport goes,
        // also when the reconnect task had to be left running.
        DisconnectPlc(1);
        m_bKeepAliveActive.store(0);
        ReleaseTransport();
        m_pCallback = nullptr;
        result = r == RESULT_OK ? RESULT_OK : RONDEL_FATAL_COMM_ERROR;
    }
    m_connectLock.Leave();
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-Disconnect(lResult=%ld)", (long)result);
    return result;
}

// Takes the connection down under the online-access lock. The lists and the logout still need the
// channel and so come before Close. With bDeleteKept 0, lists flagged to be kept stay as inactive
// records; with 1 they are deleted too.
RTS_I32 CRondel::DisconnectPlc(RTS_I32 bDeleteKept)
{
    DeleteAsyncMgrThread();
    DeleteKeepAliveThread();
    // While a detached task may still hold the lock, the wait is bounded.
    const RTS_UI32 wait = HasDetachedTasks() ? ReconnectExitTimeout() : rts::RondelOnlineLock::kInfinite;
    if (EnterOnlineAccess(wait) != RESULT_OK) {
        Log(RONDEL_LOG_ERROR, 0, "CRondel::DisconnectPlc(): online access not obtained, channel left open");
        SetState(STATE_PLC_NOT_CONNECTED);
        return RESULT_FAILED;
    }
    CycDeleteVarListTable(bDeleteKept); // takes the table lock only around its look-ups
    CPLCComBase* t = m_pplccom;
    if (m_bLoggedIn.exchange(0) != 0 && t != nullptr)
        t->Logout();
    SetState(STATE_PLC_NOT_CONNECTED);
    RTS_I32 result = RESULT_OK;
    if (t != nullptr) {
        t->RestoreCredentials();
        RestoreGatewayPassword();
        UnloadSymbols();
        if (t->Close() != 0)
            result = RESULT_FAILED;
    }
    LeaveOnlineAccess();
    // The update tasks are joined only now: one that waits for the online
    // access sees its stop request there and ends, none is left to a time-out.
    ExitAllUpdateThreads(1);
    return result;
}

// ---- gateway password ---------------------------------------------------------------------------------

RTS_I32 CRondel::SaveGatewayPassword()
{
    // Keeps a copy of the configured password and frees an earlier copy first. The flag is set
    // even when there was no password, so that a restore brings the null back.
    if (m_pPlcConfig == nullptr || m_pPlcConfig->gwc == nullptr)
        return RESULT_FAILED;
    FreeSecret(m_pszSavedGatewayPassword);
    if (m_pPlcConfig->gwc->pszPassword != nullptr)
        m_pszSavedGatewayPassword = PlcStrDup(m_pPlcConfig->gwc->pszPassword);
    m_bGatewayPasswordSaved = 1;
    return RESULT_OK;
}

RTS_I32 CRondel::RestoreGatewayPassword()
{
    if (m_bGatewayPasswordSaved == 0)
        return RESULT_OK;
    if (m_pPlcConfig != nullptr && m_pPlcConfig->gwc != nullptr) {
        FreeSecret(m_pPlcConfig->gwc->pszPassword);
        // Ownership of the saved string moves to the configuration. The member is nulled next, so
        // the FreeSecret below finds something only when there was no gateway configuration to
        // return it to.
        m_pPlcConfig->gwc->pszPassword = m_pszSavedGatewayPassword;
        m_pszSavedGatewayPassword = nullptr;
    }
    FreeSecret(m_pszSavedGatewayPassword);
    m_bGatewayPasswordSaved = 0;
    return RESULT_OK;
}

// Replaces the configured password by a copy of at most ulSize - 1 characters: with ulSize 8,
// seven and a terminator. A null pointer or a size of 0 removes the password. pszPassword must not
// point at the configured password itself, which is wiped and freed before the copy is made.
RTS_I32 CRondel::SetGatewayPassword(const char* pszPassword, RTS_UI32 ulSize)
{
    if (m_pPlcConfig == nullptr || m_pPlcConfig->gwc == nullptr)
        return RESULT_FAILED;
    FreeSecret(m_pPlcConfig->gwc->pszPassword);
    if (pszPassword != nullptr && ulSize > 0) {
        const RTS_SIZE n = strnlen(pszPassword, ulSize - 1);
        char* copy = static_cast<char*>(PlcMemAlloc(n + 1));
        if (copy == nullptr)
            return RESULT_FAILED;
        std::memcpy(copy, pszPassword, n);
        copy[n] = '\0';
        m_pPlcConfig->gwc->pszPassword = copy;
    }
    return RESULT_OK;
}
