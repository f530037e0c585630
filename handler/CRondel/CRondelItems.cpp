// CRondel: the symbols on demand and the item operations over the
// transport's symbol table, with the item-access lock that keeps its arrays
// stable while a caller walks them.
#include <cstring>

#include "handler/CRondel/CRondel.h"
#include "runtime/CM/CMUtils.h"

namespace {

// Answers symbol questions from the transport's table: the whole list, one symbol, a mapped
// address, the members of an expanded symbol, and loading the table on demand. An item call tests
// the handler's state, takes the online-access lock, tests the state again, and only then touches
// the transport. GetItem and GetAddressOfMappedItem call GetAllItems while they already hold the
// lock, so the code relies on one thread being able to enter it more than once. ItemState also
// admits the offline state with loaded symbols, while ExpandItem and LoadSymbols need
// STATE_RUNNING. Lost connections are handed to the reconnect task.
bool ItemState(RONDEL_STATE s)
{
    return s == STATE_RUNNING || s == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED;
}

} // namespace

// ---- the item-access lock ------------------------------------------------------------------

RTS_I32 CRondel::EnterItemAccessAs(const char* pszOperation)
{
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->%s()", pszOperation);
    // Tested before the lock so that a call that would be refused anyway does not wait without
    // limit behind a long exchange.
    if (!ItemState(GetState())) {
        Log(RONDEL_LOG_LOCK, 0,
            "CRondel: <-%s() not in state STATE_RUNNING or STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED (PreCheck)",
            pszOperation);
        return RONDEL_NOT_IN_STATE;
    }
    // A task that was asked to stop also ends up here: whatever the lock reports, the caller sees
    // RESULT_FAILED and holds nothing.
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) != RESULT_OK) {
        Log(RONDEL_LOG_LOCK, 0, "CRondel: <-%s() returns with result RESULT_FAILED", pszOperation);
        return RESULT_FAILED;
    }
    // The state may have changed during the wait for the lock. The lock is given back on refusal,
    // so the caller holds it on RESULT_OK and on no other result.
    if (!ItemState(GetState())) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_LOCK, 0,
            "CRondel: <-%s() not in state STATE_RUNNING or STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED (ValidationCheck)",
            pszOperation);
        return RONDEL_NOT_IN_STATE;
    }
    return RESULT_OK;
}

// Keeps the lock after returning, so the symbol arrays stay put until the same thread calls
// LeaveItemAccess. Each successful call needs one matching leave.
RTS_I32 CRondel::EnterItemAccess()
{
    const RTS_I32 r = EnterItemAccessAs("EnterItemAccess");
    if (r != RESULT_OK)
        return r;
    // Raised only with the lock in hand. It lets LeaveItemAccess tell an explicit item access from
    // a hold that another operation took for itself.
    m_iItemAccessCount.fetch_add(1);
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-EnterItemAccess()");
    return RESULT_OK;
}

RTS_I32 CRondel::LeaveItemAccess()
{
    // Only the thread that entered may leave: the lock is thread-owned.
    if (m_iItemAccessCount.load() <= 0 || !m_onlineAccess.HeldByCaller()) {
        // An unmatched leave is logged and still answers RESULT_OK; neither the count nor the lock
        // is touched.
        Log(RONDEL_LOG_LOCK, 0, "CRondel: <-LeaveItemAccess() called without an successfull enter before");
        return RESULT_OK;
    }
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->LeaveItemAccess()");
    // Lowered while the lock is still held, so the next thread to enter does not meet a count that
    // belongs to this one.
    m_iItemAccessCount.fetch_sub(1);
    LeaveOnlineAccess();
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-LeaveItemAccess()");
    return RESULT_OK;
}

// ---- items -------------------------------------------------------------------------------------

RTS_I32 CRondel::GetAllItems(PlcSymbolDesc** ppItems, RTS_UI32* pulCount)
{
    if (pulCount == nullptr)
        return RONDEL_INVALID_PARAMETER;
    // Held for this call only. A caller that walks the returned array brackets the call and the
    // walk with EnterItemAccess and LeaveItemAccess.
    const RTS_I32 e = EnterItemAccessAs("GetAllItems");
    if (e != RESULT_OK)
        return e;
    CPLCComBase* t = m_pplccom;
    RTS_I32 result = RESULT_FAILED;
    if (t != nullptr && t->GetSymbols(ppItems, pulCount) == PLCCOM_OK) {
        result = RESULT_OK;
        // A count of 0xFFFFFFFF turns a successful answer into an error, but only in
        // STATE_RUNNING; in the offline state it is passed on with RESULT_OK, which is why the
        // callers below limit the count themselves.
        if (GetState() == STATE_RUNNING && *pulCount == 0xFFFFFFFFu)
            result = RONDEL_NO_LOGGER; // no symbol count
    }
    if (GetState() == STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED)
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetAllItems Offline (Result=%ld)", (long)result);
    else
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetAllItems(Result=%ld)", (long)result);
    LeaveOnlineAccess();
    return result;
}

RTS_I32 CRondel::GetItem(const char* pszName, PlcSymbolDesc* pItem)
{
    if (pszName == nullptr || pItem == nullptr)
        return RONDEL_INVALID_PARAMETER;
    const RTS_I32 e = EnterItemAccessAs("GetItem");
    if (e != RESULT_OK)
        return e;
    CPLCComBase* t = m_pplccom;
    // The transport's own lookup comes first; the search through the table runs only when that
    // gives no result.
    if (t != nullptr && t->GetSymbol(pszName, pItem) == PLCCOM_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetItem() Result RESULT_OK returned by m_pplccom->GetSymbol");
        LeaveOnlineAccess();
        return RESULT_OK;
    }
    // The fallback: the first name equal ignoring case in the whole table.
    PlcSymbolDesc* pItems = nullptr;
    RTS_UI32 count = 0;
    // Enters the lock a second time and leaves it once. The outer hold remains, so pItems stays
    // valid for the search and the copy below.
    RTS_I32 r = GetAllItems(&pItems, &count);
    if (r != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetItem() GetAllItems has failed with Result %ld", (long)r);
        LeaveOnlineAccess();
        return r;
    }
    // Counts that do not fit a signed index become 0. For example 0xFFFFFFFF would turn into -1;
    // with n = 0 the search returns 0, and i >= n reports the item as not found.
    const RTS_I32 n = count > 0x7FFFFFFFu ? 0 : (RTS_I32)count;
    const RTS_I32 i = FindSymbolIndex(pszName, pItems, n);
    if (i >= n) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetItem() Item not found in symbol list");
        LeaveOnlineAccess();
        return RONDEL_NOT_FOUND;
    }
    // Copies the record and not the text: pszName in the caller's copy still points to the table's
    // string, so it is good only as long as the table is.
    std::memcpy(pItem, &pItems[i], sizeof(*pItem));
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetItem(Result=%ld)", (long)RESULT_OK);
    LeaveOnlineAccess();
    return RESULT_OK;
}

RTS_I32 CRondel::GetAddressOfMappedItem(const char* pszName, char* pszAddress, RTS_I32 iLength)
{
    // The address buffer must have room for at least 5 characters; shorter ones are refused before
    // the lock is taken.
    if (pszName == nullptr || pszAddress == nullptr || iLength < 5)
        return RONDEL_INVALID_PARAMETER;
    const RTS_I32 e = EnterItemAccessAs("GetAddressOfMappedItem");
    if (e != RESULT_OK)
        return e;
    PlcSymbolDesc* pItems = nullptr;
    RTS_UI32 count = 0;
    RTS_I32 r = GetAllItems(&pItems, &count);
    if (r != RESULT_OK) {
        LeaveOnlineAccess();
        return r;
    }
    const RTS_I32 n = count > 0x7FFFFFFFu ? 0 : (RTS_I32)count;
    // The index is only meaningful for the table as it is now, so the lock is held from the list
    // call through GetSymbolAddress.
    const RTS_I32 i = FindSymbolIndex(pszName, pItems, n);
    if (i >= n) {
        LeaveOnlineAccess();
        return RONDEL_NOT_FOUND;
    }
    CPLCComBase* t = m_pplccom;
    RTS_I32 code = t != nullptr ? t->GetSymbolAddress((RTS_UI32)i, pszAddress, (RTS_UI32)iLength) : PLCCOM_FAILED;
    code = HandleCommError(code);
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-GetAddressOfMappedItem(Result=%ld)", (long)code);
    LeaveOnlineAccess();
    if (code != PLCCOM_OK) {
        // Called after this call's own hold is released, because the reconnect task that it may
        // start takes the same lock.
        StartReconnect(code);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

RTS_I32 CRondel::ExpandItem(const char* pszName, PlcSymbolDesc** ppItems, RTS_UI32* pulCount)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->ExpandItem(pszSymbol=0x%p, ppSymbolList=0x%p, pulNumOfSymbols=0x%p)",
        (const void*)pszName, (void*)ppItems, (void*)pulCount);
    if (pszName == nullptr || ppItems == nullptr || pulCount == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-ExpandItem(Result=%ld)", (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    // Needs STATE_RUNNING: unlike the list calls, expanding is refused when the symbols were only
    // loaded offline.
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-ExpandItem(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
            (long)e);
        return e;
    }
    CPLCComBase* t = m_pplccom;
    const RTS_I32 code = t != nullptr ? t->ExpandSymbol(pszName, ppItems, pulCount) : PLCCOM_FAILED;
    LeaveOnlineAccess();
    RTS_I32 result = RESULT_OK;
    // On failure the list pointer is cleared, so the caller has nothing to release. A symbol that
    // cannot be expanded gets its own result, apart from real failures.
    if (code != PLCCOM_OK) {
        *ppItems = nullptr;
        result = code == PLCCOM_SYMBOL_NOT_EXPANDED ? RONDEL_NOT_EXPANDED : RESULT_FAILED;
    }
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-ExpandItem(Result=%ld)", (long)result);
    return result;
}

// Gives back a list obtained from ExpandItem. No state is tested, so a list can still be returned
// after the connection was lost, as long as there is a transport; without one the result is
// RESULT_FAILED.
RTS_I32 CRondel::ReleaseExpandedItems(PlcSymbolDesc* pItems)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->ReleaseExpandedItems(pSymbolList=0x%p)", (void*)pItems);
    if (pItems == nullptr)
        return RONDEL_INVALID_PARAMETER;
    RTS_I32 result = RESULT_FAILED;
    if (EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK) {
        CPLCComBase* t = m_pplccom;
        if (t != nullptr && t->ReleaseExpandedSymbols(pItems) == PLCCOM_OK)
            result = RESULT_OK;
        LeaveOnlineAccess();
    }
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-ReleaseExpandedItems(Result=%ld)", (long)result);
    return result;
}

// Binary search, ignoring case; the table must be sorted ascending in the order of CMUtlStrICmp.
// Returns iCount when nothing matches, so callers test i >= n. Among equal names the first wins:
// for A, B, B, D and "b" the probes are 1 and 0, and high ends at 1.
RTS_I32 CRondel::FindSymbolIndex(const char* pszName, PlcSymbolDesc* pItems, RTS_I32 iCount)
{
    if (pszName == nullptr || pItems == nullptr || iCount <= 0)
        return iCount;
    // lower bound: the first element not below the name
    RTS_I32 low = -1, high = iCount;
    // Kept throughout: low is -1 or an element below the name, high is iCount or an element not
    // below it. The middle lies strictly between them, so the gap shrinks with every pass.
    while (high - low > 1) {
        const RTS_I32 middle = low + (high - low) / 2;
        // A missing name sorts like an empty one, so such entries belong at the front of the
        // table.
        const char* m = pItems[middle].pszName != nullptr ? pItems[middle].pszName : "";
        if (CMUtlStrICmp(pszName, m) <= 0)
            high = middle;
        else
            low = middle;
    }
    // high is still iCount when every name is below the one sought, so the bound is tested before
    // the element is read.
    if (high < iCount && pItems[high].pszName != nullptr && CMUtlStrICmp(pszName, pItems[high].pszName) == 0)
        return high;
    return iCount;
}

// ---- LoadSymbols -----------------------------------------------------------------------------

RTS_I32 CRondel::LoadSymbols(RTS_UI32 bReload)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->LoadSymbols");
    if (GetState() != STATE_RUNNING)
        return RONDEL_NOT_IN_STATE;
    // With symbols in place, only the project ids are compared; a match ends the call without a
    // reload.
    if (m_bSymbolsLoaded.load() != 0) {
        const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
        if (e != RESULT_OK) {
            Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-LoadSymbols, EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                (long)e);
            return e;
        }
        const RTS_I32 r = m_pplccom != nullptr ? m_pplccom->CheckProjectIds() : PLCCOM_FAILED;
        if (r == PLCCOM_OK) {
            LeaveOnlineAccess();
            Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-LoadSymbols - Symbols already loaded (Result=%ld)",
                (long)RESULT_OK);
            return RESULT_OK; // the load-symbols flag stays as it was
        }
        if (r == PLCCOM_NOT_CONNECTED) {
            LeaveOnlineAccess();
            return LostWhileLoading(0);
        }
        // Enters the lock again inside the hold taken above. Control then falls through to the
        // full load below, as with a first load.
        UnloadSymbols();
        LeaveOnlineAccess();
        Log(RONDEL_LOG_INFO, 0, "CRondel: LoadSymbols: CheckProjectIds() symbols not up to date, try to reload symbols");
    }
    CycDeleteVarListTable(0);
    CycReactivateInactiveVarLists();
    const RTS_I32 l = LoadSymbolsOnline();
    if (l == RONDEL_FATAL_COMM_ERROR)
        return LostWhileLoading(1);
    if (l != RESULT_OK) {
        UnloadSymbols();
        Log(RONDEL_LOG_ERROR, 0, "CRondel: <-LoadSymbols FAILED, delete symbols");
        return RONDEL_SYMBOLS_FAILED;
    }
    // LoadSymbolsOnline gave the lock back, so the state has to be tested anew before the ids are
    // checked.
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-LoadSymbols, EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
            (long)e);
        return e;
    }
    const RTS_I32 r = m_pplccom != nullptr ? m_pplccom->CheckProjectIds() : PLCCOM_FAILED;
    LeaveOnlineAccess();
    if (r == PLCCOM_OK) {
        // Stored only after a verified load. Reconnect reads this flag: with 0, a later reconnect
        // goes to STATE_RUNNING without loading symbols.
        m_bLoadSymbols.store(bReload);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-LoadSymbols(Result=%ld)", (long)RESULT_OK);
        return RESULT_OK;
    }
    if (r == PLCCOM_NOT_CONNECTED)
        return LostWhileLoading(0);
    UnloadSymbols();
    Log(RONDEL_LOG_ERROR, 0,
        "CRondel: <-LoadSymbols: CheckProjectIds() FAILED (no symbols or not uptodate), delete symbols");
    return RONDEL_SYMBOLS_FAILED;
}

// Common exit for a connection lost during LoadSymbols, called with that function's lock holds
// released. The argument goes on to DisconnectPlc: 1 when the load itself failed, 0 when the id
// check did.
RTS_I32 CRondel::LostWhileLoading(RTS_I32 bDeleteKept)
{
    // The connection is gone: drop it and let the reconnect task bring it back.
    DisconnectPlc(bDeleteKept);
    StartReconnect(PLCCOM_NOT_CONNECTED);
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-LoadSymbols(Result=%ld)", (long)RONDEL_FATAL_COMM_ERROR);
    return RONDEL_FATAL_COMM_ERROR;
}
