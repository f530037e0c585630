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

// Where the next search for a generated id starts. CMAddIecComponent2 reads and moves it while it
// holds the component-list guard, so the field needs no lock of its own.
struct EntryState {
    CMPID nextId = CMPID_GENERATED_FIRST;
};

EntryState& S()
{
    static EntryState s;
    return s;
}

// The template starts zeroed, so every callback is null: ReceivesHook turns such a record down for
// each hook, and there is no entry function to call. Because bNameNotOwned stays 0, the list takes
// its own copy of the name and the caller may drop its text afterwards.
RTS_HANDLE AddIecRecord(const char* pszName, CMPID id, RTS_UI32 ulVersion, RTS_RESULT* pResult)
{
    CmpRecord tmpl{};
    tmpl.ulId = id;
    tmpl.pszName = pszName;
    tmpl.hModule = RTS_INVALID_HANDLE;
    tmpl.ulVersion = ulVersion;
    tmpl.usState = CMP_STATE_LOADED;
    tmpl.usFlags = CMP_FLAG_IEC | CMP_FLAG_DYNAMIC;
    // The handle is the address of the stored record, not of the local template, which is why it
    // can be cast and logged.
    RTS_HANDLE h = CMAddComponent(&tmpl, pResult);
    if (h != RTS_INVALID_HANDLE)
        CMLogComponent(static_cast<CmpRecord*>(h), LOG_DEBUG);
    return h;
}

// The caller chooses the id here. CMAddIecComponent2 generates one instead and looks for the name
// first.
RTS_HANDLE CMAddIecComponent(const char* pszName, RTS_UI32 ulId, RTS_UI32 ulVersion, RTS_RESULT* pResult)
{
    return AddIecRecord(pszName, ulId, ulVersion, pResult);
}

// The step wraps inside the generated range: CMPID_GENERATED_LAST, or anything above it, is
// followed by CMPID_GENERATED_FIRST.
CMPID Advance(CMPID id) { return id >= CMPID_GENERATED_LAST ? CMPID_GENERATED_FIRST : id + 1; }

// A name that is already listed is not added twice: the caller gets the existing handle and its
// id, with ERR_DUPLICATE as the result. A valid handle therefore does not mean that a new record
// was made; the result tells.
RTS_HANDLE CMAddIecComponent2(const char* pszName, RTS_UI32 ulVersion, RTS_UI32* pulId, RTS_RESULT* pResult)
{
    if (pszName == nullptr || pulId == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Held from the name lookup to the add, so that once the pool has its lock no other thread can
    // list the same name or take the chosen id in between. The calls below lock the same pool
    // again on this thread.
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
    // The count n tells a free id from a full range. With a range of three ids the difference is
    // 2: probes run for n = 0, 1 and 2, and a free id at the third probe leaves n at 2. Only when
    // all three are taken does n reach 3 and the check below answer ERR_NO_FREE_ENTRY.
    for (; n <= CMPID_GENERATED_LAST - CMPID_GENERATED_FIRST && CMGetComponent(id) != nullptr; ++n)
        id = Advance(id);
    if (n > CMPID_GENERATED_LAST - CMPID_GENERATED_FIRST) {
        RTS_SETRESULT(pResult, ERR_NO_FREE_ENTRY);
        return RTS_INVALID_HANDLE;
    }
    // The start moves past the id before the record is added, so an id released soon afterwards is
    // not handed out again until the search has gone round the range.
    S().nextId = Advance(id);
    *pulId = id;
    return AddIecRecord(pszName, id, ulVersion, pResult);
}

RTS_RESULT CMRemoveComponentLogged(RTS_HANDLE hCmp)
{
    // The guard spans the list check, the marking and the removal; otherwise another thread could
    // remove the record after it was found and the writes would go to a released block.
    rts::cm::ListGuard g(rts::cm::ComponentPool());
    // The handle comes from application code: nothing is written through it
    // before it is known to be a listed record.
    if (!rts::cm::IsListed(hCmp))
        return ERR_PARAMETER;
    auto* c = static_cast<CmpRecord*>(hCmp);
    // Marked first, because walkers skip records in this state. The log line has to come before
    // the removal, which frees an owned name.
    c->usState = CMP_STATE_UNLOADED;
    CMLogComponent(c, LOG_DEBUG);
    return CMRemoveComponent(hCmp);
}

RTS_RESULT CMHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // CMInit3 switches the locks off, and this hook switches them on at CH_INIT_SYSTEM and off
    // again at CH_EXIT_SYSTEM. Every other hook is answered ERR_OK without any work.
    if (ulHook == CH_INIT_SYSTEM)
        CMLockSetEnabled(1);
    else if (ulHook == CH_EXIT_SYSTEM)
        CMLockSetEnabled(0);
    return ERR_OK;
}

} // namespace

// How the exports whose type leaves it open answer a throw (the services
// handed to every entry are declared in CMInternal.h).
RTS_ON_THROW(CMAddIecComponent, Handle)
RTS_ON_THROW(CMAddIecComponent2, Handle)
RTS_ON_THROW(CMAddComponent, Handle)
RTS_ON_THROW(CMGetComponentByName, Handle)
RTS_ON_THROW(CMGetInstance, Value)
RTS_ON_THROW(CMLoadComponent, Handle)
RTS_ON_THROW(CMLoadComponent2, Handle)
RTS_ON_THROW(CMLoadComponent3, Handle)
RTS_ON_THROW(CMLockCreate, Handle)
RTS_ON_THROW_VA(CMDebugOut, CMDebugOutArg)

// Two lower-case rows registered with signature and version 0, so that no
// lookup checks them.
CMP_LOWERCASE(cmunloadcomponent, CMUnloadComponent)
CMP_LOWERCASE(cmloadcomponent, CMLoadComponent)

namespace {
const CmpExportEntry s_uncheckedLcTable[] = {
    CMP_C_ROW_AS(cmunloadcomponent, "cmunloadcomponent"),
    CMP_C_ROW_AS(cmloadcomponent, "cmloadcomponent"),
    CMP_TABLE_END,
};
} // namespace

// cmshutdown is written out beside CMShutdown.
#define CM_EXPORTS(BOTH, LC, OWN, C)                 \
    OWN(cmshutdown)                                  \
    LC(cmremovecomponent, CMRemoveComponentLogged)   \
    BOTH(cminitcomponent, CMInitComponent)           \
    BOTH(cmgetcoreversion, CMGetCoreVersion)         \
    BOTH(cmgetcomponentbyname, CMGetComponentByName) \
    BOTH(cmexitcomponent, CMExitComponent)           \
    LC(cmaddcomponent2, CMAddIecComponent2)          \
    LC(cmaddcomponent, CMAddIecComponent)            \
    C(CMExitSequence)                                \
    C(CMInitSequence)                                \
    C(CMGetHookEntries)                              \
    C(CMGetHookName)                                 \
    C(CMIsOptionSet)                                 \
    C(CMIsOptionSupported)                           \
    C(CMGetLastCommCycle)                            \
    C(CMProfiling)                                   \
    C(CMIsOperationDisabled)                         \
    C(CMGetCurrentHook)                              \
    C(CMCallExtraCommCycleHook)                      \
    C(CMInitEnd)                                     \
    C(CMCallHook2)                                   \
    C(CMGetInstanceList)                             \
    C(CMUnregisterInstance)                          \
    C(CMRegisterInstance)                            \
    C(CMGetInstance)                                 \
    C(CMDeleteInstance2)                             \
    C(CMDeleteInstance)                              \
    C(CMCreateInstance)                              \
    C(CMGetNextComponent)                            \
    C(CMGetFirstComponent)                           \
    C(CMGetComponentByIndex)                         \
    C(CMGetNumOfComponents)                          \
    C(CMGetComponent)                                \
    C(CMGetCmpName)                                  \
    C(CMGetCmpId)                                    \
    C(CMRemoveComponent)                             \
    C(CMAddComponent)                                \
    C(CMUnloadComponent)                             \
    C(CMImportFunctions)                             \
    C(CMLoadComponent3)                              \
    C(CMLoadComponent2)                              \
    C(CMLoadComponent)                               \
    C(CMGetAPIToResolve)                             \
    C(CMGetAPI3)                                     \
    C(CMGetAPI2)                                     \
    C(CMGetAPI)                                      \
    C(CMRegisterAPI2)                                \
    C(CMRegisterAPI)                                 \
    C(CMDebugOutArg)                                 \
    C(CMDebugOut)                                    \
    C(CMGetExit)                                     \
    C(CMSetExit)                                     \
    C(CMExit)                                        \
    C(CMInit4)                                       \
    C(CMInit3)                                       \
    C(CMInit2)                                       \
    C(CMInit)                                        \
    C(CMCallHook)                                    \
    C(CMRegisterClass)                               \
    C(CMLockLeave)                                   \
    C(CMLockEnter)                                   \
    C(CMLockDelete)                                  \
    C(CMLockCreate)                                  \
    C(CMBasicChecks)                                 \
    C(CMReleaseAPI)
// A lower-case name and its C counterpart may lead to different functions. For example,
// cmremovecomponent reaches CMRemoveComponentLogged, which checks the handle against the list
// first, and cmaddcomponent reaches CMAddIecComponent, while CMAddComponent takes a whole record
// template.
CMP_EXPORT_TABLES(CM, CM_EXPORTS)

namespace {

// The text utilities and hash tables are published with the component
// manager's own rows.
RTS_RESULT CMExtraExports(const CmpServices* pServices)
{
    // Both registrations run even when the first fails, so one bad table does not hide the rows of
    // the other. The first error is the one reported.
    RTS_RESULT r = CmpRegisterTables(pServices, s_uncheckedLcTable, nullptr, CMPID_CM);
    RTS_RESULT r2 = CmpRegisterTables(pServices, g_CMUtlLowerCaseTable, g_CMUtlCTable, CMPID_CM);
    return r != ERR_OK ? r : r2;
}

} // namespace

CMP_ENTRY(CM, {.pfHook = CMHook, .pfExtraExports = CMExtraExports})
