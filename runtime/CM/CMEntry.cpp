// The component manager as a component: its entry, hook and export tables,
// and the lower-case functions that add components by name.
#include <cstring>

#include "runtime/CM/CMInternal.h"
#include "runtime/CM/CMLifecycle.h"
#include "runtime/CM/CMLock.h"
#include "runtime/CM/CMSelfTest.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

struct EntryState {
    CMPID nextId = CMPID_GENERATED_FIRST;
};

EntryState& S()
{
    static EntryState s;
    return s;
}

RTS_HANDLE AddIecRecord(const char* pszName, CMPID id, RTS_UI32 ulVersion, RTS_RESULT* pResult)
{
    CmpRecord tmpl{};
    tmpl.ulId = id;
    tmpl.pszName = pszName;
    tmpl.hModule = RTS_INVALID_HANDLE;
    tmpl.ulVersion = ulVersion;
    tmpl.usState = CMP_STATE_LOADED;
    tmpl.usFlags = CMP_FLAG_IEC | CMP_FLAG_DYNAMIC;
    RTS_HANDLE h = CMAddComponent(&tmpl, pResult);
    if (h != RTS_INVALID_HANDLE)
        CMLogComponent(static_cast<CmpRecord*>(h), LOG_DEBUG);
    return h;
}

RTS_HANDLE CMAddIecComponent(const char* pszName, RTS_UI32 ulId, RTS_UI32 ulVersion, RTS_RESULT* pResult)
{
    return AddIecRecord(pszName, ulId, ulVersion, pResult);
}

CMPID Advance(CMPID id) { return id >= CMPID_GENERATED_LAST ? CMPID_GENERATED_FIRST : id + 1; }

RTS_HANDLE CMAddIecComponent2(const char* pszName, RTS_UI32 ulVersion, RTS_UI32* pulId, RTS_RESULT* pResult)
{
    if (pszName == nullptr || pulId == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    rts::cm::ListGuard g(rts::cm::ComponentPool());
    RTS_HANDLE existing = CMGetComponentByName(pszName, nullptr);
    if (existing != RTS_INVALID_HANDLE) {
        *pulId = static_cast<CmpRecord*>(existing)->ulId;
        RTS_SETRESULT(pResult, ERR_DUPLICATE);
        return existing;
    }
    CMPID id = S().nextId;
    // At most one full turn; with every id of the range taken there is none to give.
    RTS_UI32 n = 0;
    for (; n <= CMPID_GENERATED_LAST - CMPID_GENERATED_FIRST && CMGetComponent(id) != nullptr; ++n)
        id = Advance(id);
    if (n > CMPID_GENERATED_LAST - CMPID_GENERATED_FIRST) {
        RTS_SETRESULT(pResult, ERR_NO_FREE_ENTRY);
        return RTS_INVALID_HANDLE;
    }
    S().nextId = Advance(id);
    *pulId = id;
    return AddIecRecord(pszName, id, ulVersion, pResult);
}

RTS_RESULT CMRemoveComponentLogged(RTS_HANDLE hCmp)
{
    rts::cm::ListGuard g(rts::cm::ComponentPool());
    // The handle comes from application code: nothing is written through it
    // before it is known to be a listed record.
    if (!rts::cm::IsListed(hCmp))
        return ERR_PARAMETER;
    auto* c = static_cast<CmpRecord*>(hCmp);
    c->usState = CMP_STATE_UNLOADED;
    CMLogComponent(c, LOG_DEBUG);
    return CMRemoveComponent(hCmp);
}

RTS_RESULT CMHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT_SYSTEM)
        CMLockSetEnabled(1);
    else if (ulHook == CH_EXIT_SYSTEM)
        CMLockSetEnabled(0);
    return ERR_OK;
}

} // namespace

CMP_LOWERCASE(cmunloadcomponent, CMUnloadComponent)
CMP_LOWERCASE(cmloadcomponent, CMLoadComponent)
CMP_LOWERCASE(cmremovecomponent, CMRemoveComponentLogged)
CMP_LOWERCASE(cminitcomponent, CMInitComponent)
CMP_LOWERCASE(cmgetcoreversion, CMGetCoreVersion)
CMP_LOWERCASE(cmgetcomponentbyname, CMGetComponentByName)
CMP_LOWERCASE(cmexitcomponent, CMExitComponent)
CMP_LOWERCASE(cmaddcomponent2, CMAddIecComponent2)
CMP_LOWERCASE(cmaddcomponent, CMAddIecComponent)

namespace {

const CmpExportEntry s_lcTable[] = {
    CMP_C_ROW_AS(cmunloadcomponent, "cmunloadcomponent"),
    CMP_C_ROW_AS(cmloadcomponent, "cmloadcomponent"),
    CMP_LC_ROW(cmshutdown),
    CMP_LC_ROW(cmremovecomponent),
    CMP_LC_ROW(cminitcomponent),
    CMP_LC_ROW(cmgetcoreversion),
    CMP_LC_ROW(cmgetcomponentbyname),
    CMP_LC_ROW(cmexitcomponent),
    CMP_LC_ROW(cmaddcomponent2),
    CMP_LC_ROW(cmaddcomponent),
    CMP_TABLE_END,
};

const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(CMExitSequence),
    CMP_C_ROW(CMInitSequence),
    CMP_C_ROW(CMGetHookEntries),
    CMP_C_ROW(CMGetHookName),
    CMP_C_ROW(CMIsOptionSet),
    CMP_C_ROW(CMIsOptionSupported),
    CMP_C_ROW(CMGetLastCommCycle),
    CMP_C_ROW(CMProfiling),
    CMP_C_ROW(CMIsOperationDisabled),
    CMP_C_ROW(CMGetCurrentHook),
    CMP_C_ROW(CMCallExtraCommCycleHook),
    CMP_C_ROW(CMInitEnd),
    CMP_C_ROW(CMCallHook2),
    CMP_C_ROW(CMGetInstanceList),
    CMP_C_ROW(CMUnregisterInstance),
    CMP_C_ROW(CMRegisterInstance),
    CMP_C_ROW(CMGetInstance),
    CMP_C_ROW(CMDeleteInstance2),
    CMP_C_ROW(CMDeleteInstance),
    CMP_C_ROW(CMCreateInstance),
    CMP_C_ROW(CMGetNextComponent),
    CMP_C_ROW(CMGetFirstComponent),
    CMP_C_ROW(CMGetComponentByIndex),
    CMP_C_ROW(CMGetNumOfComponents),
    CMP_C_ROW(CMGetComponent),
    CMP_C_ROW(CMGetCmpName),
    CMP_C_ROW(CMGetCmpId),
    CMP_C_ROW(CMGetCoreVersion),
    CMP_C_ROW(CMGetComponentByName),
    CMP_C_ROW(CMRemoveComponent),
    CMP_C_ROW(CMAddComponent),
    CMP_C_ROW(CMUnloadComponent),
    CMP_C_ROW(CMExitComponent),
    CMP_C_ROW(CMImportFunctions),
    CMP_C_ROW(CMInitComponent),
    CMP_C_ROW(CMLoadComponent3),
    CMP_C_ROW(CMLoadComponent2),
    CMP_C_ROW(CMLoadComponent),
    CMP_C_ROW(CMGetAPIToResolve),
    CMP_C_ROW(CMGetAPI3),
    CMP_C_ROW(CMGetAPI2),
    CMP_C_ROW(CMGetAPI),
    CMP_C_ROW(CMRegisterAPI2),
    CMP_C_ROW(CMRegisterAPI),
    CMP_C_ROW(CMDebugOutArg),
    CMP_C_ROW(CMDebugOut),
    CMP_C_ROW(CMGetExit),
    CMP_C_ROW(CMSetExit),
    CMP_C_ROW(CMExit),
    CMP_C_ROW(CMInit4),
    CMP_C_ROW(CMInit3),
    CMP_C_ROW(CMInit2),
    CMP_C_ROW(CMInit),
    CMP_C_ROW(CMCallHook),
    CMP_C_ROW(CMRegisterClass),
    CMP_C_ROW(CMLockLeave),
    CMP_C_ROW(CMLockEnter),
    CMP_C_ROW(CMLockDelete),
    CMP_C_ROW(CMLockCreate),
    CMP_C_ROW(CMBasicChecks),
    CMP_C_ROW(CMReleaseAPI),
    CMP_TABLE_END,
};

} // namespace

namespace {

// The text utilities and hash tables are published with the component
// manager's own rows.
RTS_RESULT CMExtraExports(const CmpServices* pServices)
{
    return CmpRegisterTables(pServices, g_CMUtlLowerCaseTable, g_CMUtlCTable, CMPID_CM);
}

} // namespace

CMP_ENTRY(CM, {
    .lcTable = s_lcTable,
    .cTable = s_cTable,
    .pfHook = CMHook,
    .pfExtraExports = CMExtraExports,
})
