// CRondel: the online-access lock and the symbol loaders the connection
// paths call.
#include "handler/CRondel/CRondel.h"

// ---- online-access lock ---------------------------------------------------------------------

RTS_I32 CRondel::EnterOnlineAccess(RTS_UI32 ulTimeout)
{
    // Without a valid lock nothing may be entered; callers get a failure and must not touch the
    // transport.
    if (!m_onlineAccess.Valid()) {
        Log(RONDEL_LOG_ERROR, 0, "m_hsemOnlineAccess == RTS_INVALID_HANDLE, m_hsemOnlineAccess not entered");
        return RESULT_FAILED;
    }
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->EnterOnlineAccess()");
    Log(RONDEL_LOG_LOCK, 0, ulTimeout == rts::RondelOnlineLock::kInfinite ? "m_psemOnlineAccess->Enter()"
                                                                          : "m_psemOnlineAccess->Try()");
    // A handler task waits in slices and gives up when it is asked to stop, so
    // a stop never waits behind an exchange that holds the lock for minutes.
    rts::RondelTaskShared* task = rts::RondelTask::Current();
    // Outside a handler task there is no exit flag to watch, so null is passed and only the
    // time-out can end the wait.
    RTS_RESULT r = m_onlineAccess.Enter(ulTimeout, task != nullptr ? &task->exit : nullptr);
    RTS_I32 result = RESULT_OK;
    if (r == ERR_TIMEOUT) {
        Log(RONDEL_LOG_LOCK, 0, "m_psemOnlineAccess->Try() Timeout!!");
        // A time-out stays distinct from other failures; a wait given up for a stop request comes
        // back as RESULT_FAILED.
        result = RONDEL_WAIT_TIMEOUT;
    } else if (r != ERR_OK) {
        result = RESULT_FAILED;
    }
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-EnterOnlineAccess()");
    return result;
}

// Undoes one successful EnterOnlineAccess and must be called exactly once for each, also when
// entries are nested.
RTS_I32 CRondel::LeaveOnlineAccess()
{
    if (!m_onlineAccess.Valid()) {
        Log(RONDEL_LOG_ERROR, 0, "m_hsemOnlineAccess == RTS_INVALID_HANDLE, m_hsemOnlineAccess not left");
        return RESULT_OK;
    }
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->LeaveOnlineAccess()");
    Log(RONDEL_LOG_LOCK, 0, "m_psemOnlineAccess->Leave()");
    m_onlineAccess.Leave();
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-LeaveOnlineAccess()");
    return RESULT_OK;
}

// Takes the lock only if the handler is in exactly one state: STATE_PLC_CONNECTED for connect-only
// use, STATE_RUNNING otherwise. The lock is held on RESULT_OK alone; on every other result the
// caller must not leave it.
RTS_I32 CRondel::EnterOnlineAccessWithStateCheck(RTS_UI32 bConnectOnly)
{
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->EnterOnlineAccessWithStateCheck()");
    const RONDEL_STATE wanted = bConnectOnly != 0 ? STATE_PLC_CONNECTED : STATE_RUNNING;
    // Refuses early, so a call in the wrong state does not queue behind a running exchange.
    if (GetState() != wanted) {
        Log(RONDEL_LOG_LOCK, 0,
            bConnectOnly != 0
                ? "CRondel: <-EnterOnlineAccessWithStateCheck() not in state STATE_PLC_CONNECTED (PreCheck for ConnectOnly)"
                : "CRondel: <-EnterOnlineAccessWithStateCheck() not in state STATE_RUNNING (PreCheck)");
        return RONDEL_NOT_IN_STATE;
    }
    RTS_I32 r = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
    if (r == RONDEL_WAIT_TIMEOUT) {
        Log(RONDEL_LOG_LOCK, 0, "CRondel: <-EnterOnlineAccessWithStateCheck() enter timed out");
        return r;
    }
    if (r != RESULT_OK) {
        Log(RONDEL_LOG_LOCK, 0, "CRondel: <-EnterOnlineAccessWithStateCheck() returns with result RESULT_FAILED");
        return RESULT_FAILED;
    }
    // The state may have moved while this thread waited for the lock.
    if (GetState() != wanted) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_LOCK, 0,
            bConnectOnly != 0 ? "CRondel: <-EnterOnlineAccessWithStateCheck() not in state STATE_PLC_CONNECTED "
                                "(ValidationCheck for ConnectOnly)"
                              : "CRondel: <-EnterOnlineAccessWithStateCheck() not in state STATE_RUNNING (ValidationCheck)");
        return RONDEL_NOT_IN_STATE;
    }
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-EnterOnlineAccessWithStateCheck()");
    return RESULT_OK;
}

// ---- symbol loaders -----------------------------------------------------------------------------

RTS_I32 CRondel::LoadSymbolsOnline()
{
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return RONDEL_SYMBOLS_FAILED;
    RTS_I32 result = RONDEL_SYMBOLS_FAILED;
    CPLCComBase* t = m_pplccom;
    if (t != nullptr) {
        // The old table goes first, so after a failed load there is no earlier one to fall back
        // on.
        t->DeleteSymbols();
        const RTS_I32 r = t->LoadSymbols();
        if (r == 0) {
            RTS_UI32 count = 0;
            // Asks for the count alone, which is needed only for the log line.
            t->GetSymbols(nullptr, &count);
            Log(RONDEL_LOG_INFO, 0, "CRondel: %ld symbols available", (long)count);
            // Set inside the lock and only after success. After an ordinary failure LoadSymbols
            // and Reconnect call UnloadSymbols, which clears it.
            m_bSymbolsLoaded.store(1);
            result = RESULT_OK;
        } else if (r == PLCCOM_NOT_CONNECTED || r == -102) {
            // Kept apart from a plain symbol failure because the callers answer it by dropping the
            // connection and not just the symbols.
            result = RONDEL_FATAL_COMM_ERROR;
        }
    }
    LeaveOnlineAccess();
    return result;
}

// Sets the same loaded flag as the online loader. Reconnect uses it as a fallback when the
// connection cannot be opened.
RTS_I32 CRondel::LoadSymbolsOffline()
{
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return RONDEL_SYMBOLS_FAILED;
    RTS_I32 result = RONDEL_SYMBOLS_FAILED;
    if (m_pplccom != nullptr && m_pplccom->LoadSymbolsOffline() == 0) {
        m_bSymbolsLoaded.store(1);
        result = RESULT_OK;
    }
    LeaveOnlineAccess();
    return result;
}

RTS_I32 CRondel::UnloadSymbols()
{
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK)
        return RONDEL_SYMBOLS_FAILED;
    // Cleared before the table is deleted and left cleared even if the deletion fails, so the flag
    // does not announce a table in an unknown condition. Without a transport there is nothing to
    // delete and the result is RESULT_OK.
    m_bSymbolsLoaded.store(0);
    RTS_I32 result = RESULT_OK;
    if (m_pplccom != nullptr && m_pplccom->DeleteSymbols() != 0)
        result = RONDEL_SYMBOLS_FAILED;
    LeaveOnlineAccess();
    return result;
}
