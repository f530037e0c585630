// Bodies of the handler operations that are not built yet, in their empty
// form, so the handler links and can be made and configured.
//
// The later parts find nothing to do: no cyclic list exists (the table is
// empty), no asynchronous manager task runs, no application information is
// watched. Everything else answers RESULT_FAILED.
#include "handler/CRondel/CRondel.h"

// ---- later parts: empty forms ------------------------------------------------

CycVarList* CRondel::CycDefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulUpdateRate, CRondelCallback* pUpdateCallback, CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent, RTS_UI32 ulFlags, RTS_I32* pResult, CRondelCallback* pReactivateCallback)
{
    return nullptr;
}

CycVarList* CRondel::CycUpdateVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulUpdateRate, CRondelCallback* pUpdateCallback, CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent, RTS_UI32 ulFlags, RTS_I32* pResult, CRondelCallback* pReactivateCallback)
{
    return nullptr;
}

RTS_I32 CRondel::CycDeleteVarList(CycVarList* pList, RTS_I32 bKeepAlive)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycEnableVarList(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycDisableVarList(CycVarList* pList)
{
    return RESULT_FAILED;
}

bool CRondel::CycIsVarListValid(CycVarList* pList)
{
    return false;
}

RTS_I32 CRondel::CycEnterVarAccess(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycLeaveVarAccess(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycReadVars(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycGetChangedList(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32** ppulIndices, RTS_I32* piCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycGetOperatingRate(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycSetUpdateRate(CycVarList* pList, RTS_UI32 ulUpdateRate)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycGetUpdateRate(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycGetSymbolList(CycVarList* pList, const char*** pppszNames)
{
    return RESULT_FAILED;
}

RTS_UI32 CRondel::CycGetNumOfVarLists()
{
    return 0;
}

CycVarList* CRondel::CycGetVarListByIndex(RTS_UI32 ulIndex)
{
    return nullptr;
}

RTS_I32 CRondel::CycGetVarListIndex(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycAddSymbolsToVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycRemoveSymbolsFromVarList(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycRemoveSymbolsFromVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CreateUpdateThread(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::ExitUpdateThread(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::ExitAllUpdateThreads(RTS_I32 bWait)
{
    return 0;
}

void CRondel::CycEnterListAccess()
{
}

void CRondel::CycLeaveListAccess()
{
}

RTS_I32 CRondel::CycDeleteVarListInternal(CycVarList* pList, RTS_I32 bKeepAlive, RTS_I32 bForce)
{
    return RESULT_FAILED;
}

void CRondel::CycDeleteVarListTable(RTS_I32 bDeleteKept)
{
}

RTS_I32 CRondel::CycReactivateInactiveVarLists()
{
    return 0;
}

RTS_I32 CRondel::CallReactivateCallback(CycVarList* pList)
{
    return RESULT_FAILED;
}

CycVarList* CRondel::CycCreateVarList()
{
    return nullptr;
}

void CRondel::CycRemoveVarListFromTable(CycVarList* pList)
{
}

RTS_I32 CRondel::CycClearVarList(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CallUpdateCallback(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycSaveValues(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycBuildChangedList(CycVarList* pList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycBuildChangedListFromIndex(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CycRemoveSymbolsFromVarListWorker(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    return RESULT_FAILED;
}

