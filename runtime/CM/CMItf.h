// The component manager's registries and name lookup: the component list,
// classes and instances, loading and single-component start and stop, and
// the lookup of exported functions by name.
//
// The three registries are memory pools whose used lists are the registries
// (list order = order of adding). Before CMRegistryCreateLocks they are
// unguarded and only the start-up thread may use them; from then on every
// walk and change of a list takes that pool's lock. Hooks sent from here run
// with the locks released. Export callbacks run under the component-list
// lock during a lookup and must not start another lookup (refused with ERR_NOT_PERMITTED).
//
// Thread rules: any thread once the locks exist.
#pragma once

#include "runtime/CM/CmpItf.h"

// ---- records --------------------------------------------------------------------

// Not in the flags table of the component model: a record with this flag is
// not marked CMP_FLAG_ADDED by CMAddComponent (its import pass selects 0x300).
#define CMP_FLAG_NOT_ADDED 0x0200

// A component's state: written by the task that loads, starts or stops the
// component while the runtime's cycle task reads it, so every access is atomic.
// Same size and layout as the plain 16-bit field it replaces.
struct CmpStateField {
    RTS_UI16 v;
    operator RTS_UI16() const { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
    CmpStateField& operator=(RTS_UI16 x)
    {
        __atomic_store_n(&v, x, __ATOMIC_RELEASE);
        return *this;
    }
};
static_assert(sizeof(CmpStateField) == 2, "the state field keeps its 16 bits");

struct CmpRecord {
    CMPID ulId;
    const char* pszName; // owned (copied at add, freed at remove) unless bNameNotOwned
    RTS_HANDLE hModule;  // RTS_INVALID_HANDLE when none
    RTS_UI32 ulVersion;
    PF_CmpEntry pfEntry;
    PF_CmpExportCallback pfExportFunctions;
    PF_CmpImportCallback pfImportFunctions;
    PF_CmpGetVersionCallback pfGetVersion;
    PF_CmpHookFunction pfHookFunction;
    PF_CmpCreateInstanceCallback pfCreateInstance;
    PF_CmpDeleteInstanceCallback pfDeleteInstance;
    CmpStateField usState;
    RTS_UI16 usFlags;
    RTS_UI8 bNameNotOwned;
};
static_assert(sizeof(CmpRecord) == 96, "component records are 96 bytes");

typedef struct {
    struct CmpRecord* pOwner; // null while the owner has no record
    CLASSID ClassId;
    CMPID OwnerId;
} CmpClassRecord;
static_assert(sizeof(CmpClassRecord) == 16, "class records are 16 bytes");

typedef struct {
    CmpClassRecord* pClass; // null when the class id has no record
    RTS_UI32 ulKey;
    void* pInstance;
} CmpInstanceRecord;
static_assert(sizeof(CmpInstanceRecord) == 24, "instance records are 24 bytes");

// An instance begins with this base interface; only pfQueryInterface is used.
typedef void* (*PF_CmpQueryInterface)(void* pInstance, RTS_UI32 ulInterfaceId, RTS_RESULT* pResult);
typedef struct {
    void* pReserved;
    RTS_I32 iRefCount;
    void* pfAddRef;
    void* pfRelease;
    PF_CmpQueryInterface pfQueryInterface;
} CmpInstanceBase;

// What CMGetAPIToResolve hands out during a lookup.
typedef struct {
    char szName[CMP_MAX_API_NAME];
    RTS_UI32 ulFlags;
    RTS_UI32 ulSignature;
    RTS_UI32 ulVersion;
} CmpResolveInfo;

// The component loader: gives the entry (and the module, when it loaded one;
// callers preset *phModule to RTS_INVALID_HANDLE) of a component given by name.
typedef RTS_RESULT (*PF_CMComponentLoader)(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                                           PF_CmpEntry* ppfEntry);

// ---- registries (set up by the start-up, torn down by the exit) ---------------------
// Creates the three static pools (components, classes, instances), without locks.
RTS_API RTS_RESULT CMRegistryCreate(void);
// Creates the locks of the class, instance and component pools, in that order.
RTS_API RTS_RESULT CMRegistryCreateLocks(void);
RTS_API RTS_RESULT CMRegistryDeleteLocks(void);
// Frees the pools' extensions; the handles become RTS_INVALID_HANDLE.
RTS_API RTS_RESULT CMRegistryDelete(void);
// Reads [ComponentManager] OverloadableFunctions (default 1).
RTS_API RTS_RESULT CMReadSettings(void);
// Installs the loader (null: the built-in module loader); returns the previous one.
RTS_API PF_CMComponentLoader CMSetComponentLoader(PF_CMComponentLoader pfLoader);
// The built-in module loader: the module of that name (SysModuleLoad: from
// the library's own directory; or the absolute module path) must export
// "ComponentEntry"; ERR_FAILED otherwise (a module without it is unloaded again).
RTS_API RTS_RESULT CMLoadModuleEntry(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                                     PF_CmpEntry* ppfEntry);
RTS_API RTS_RESULT CMUnloadModule(RTS_HANDLE hModule);

// Calls the record's entry function and copies its callbacks into the record;
// ERR_FAILED (state 3) when the entry fails. With bLog it writes the init line.
RTS_API RTS_RESULT CMCallEntry(struct CmpRecord* pCmp, RTS_UI32 bLog);
// Sets the owner record of every class registered for this component's id.
RTS_API void CMSetClassOwners(struct CmpRecord* pCmp);
// Sends one hook to every component (state rules below); ERR_OK,
// ERR_REQUEST_PENDING, ERR_HOOK_STOP, or ERR_FAILED without a component list. States 2, 4 and 5 receive hooks; CH_COMM_CYCLE
// goes only to state 5.
RTS_API RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse);
RTS_API RTS_UI32 CMGetLastHook(void);
// Import pass: components having every bit of the mask (0x300: either bit).
RTS_API RTS_RESULT CMImportFunctionsMasked(RTS_UI16 usMask);
// The component log line "...<cmp>name</cmp>, <id>..</id> <ver>..</ver>".
RTS_API void CMLogComponent(const struct CmpRecord* pCmp, RTS_UI32 ulClass);

// ---- component list ---------------------------------------------------------------------
RTS_API RTS_HANDLE CMAddComponent(const struct CmpRecord* pTemplate, RTS_RESULT* pResult);
RTS_API RTS_RESULT CMRemoveComponent(RTS_HANDLE hCmp);
RTS_API RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult);
RTS_API struct CmpRecord* CMGetComponent(CMPID cmpId);
RTS_API RTS_RESULT CMGetCmpId(const char* pszName, CMPID* pCmpId);
RTS_API RTS_RESULT CMGetCmpName(CMPID cmpId, char* pszName, RTS_I32 iSize);
RTS_API RTS_UI32 CMGetNumOfComponents(void);
RTS_API struct CmpRecord* CMGetComponentByIndex(RTS_I32 iIndex);
RTS_API struct CmpRecord* CMGetFirstComponent(RTS_RESULT* pResult);
RTS_API struct CmpRecord* CMGetNextComponent(struct CmpRecord* pCmp, RTS_RESULT* pResult);
RTS_API RTS_RESULT CMGetCoreVersion(RTS_UI32* pulVersion);

// ---- loading and single-component start and stop -------------------------------------
RTS_API RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult);
RTS_API RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult);
RTS_API RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszModulePath, RTS_UI16 usFlags,
                                    RTS_RESULT* pResult);
RTS_API RTS_RESULT CMInitComponent(RTS_HANDLE hCmp);
RTS_API RTS_RESULT CMExitComponent(RTS_HANDLE hCmp);
RTS_API RTS_RESULT CMUnloadComponent(RTS_HANDLE hCmp);
RTS_API RTS_RESULT CMImportFunctions(void);

// ---- classes and instances ---------------------------------------------------------------
RTS_API RTS_HANDLE CMRegisterClass(CMPID cmpId, CLASSID classId);
RTS_API void* CMCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_API RTS_RESULT CMDeleteInstance2(CLASSID classId, void* pInstance);
RTS_API RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 ulKey, void* pInstance);
RTS_API RTS_RESULT CMUnregisterInstance(void* pInstance);
RTS_API void* CMGetInstance(CLASSID classId, RTS_UI32 ulKey, RTS_RESULT* pResult);
RTS_API RTS_RESULT CMDeleteInstance(void* pInstance);
// Puts one block per instance that answers the interface id into hPool's used
// list; the block's first pointer holds the interface.
RTS_API RTS_RESULT CMGetInstanceList(RTS_UI32 ulInterfaceId, RTS_HANDLE hPool);

// ---- name lookup ------------------------------------------------------------------------------
RTS_API RTS_RESULT CMRegisterAPI(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                                 RTS_UI32 ulFourth);
RTS_API RTS_RESULT CMRegisterAPI2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                                  RTS_UI32 ulSignature, RTS_UI32 ulVersion);
RTS_EXPORT RTS_RESULT CMGetAPI(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature);
RTS_EXPORT RTS_RESULT CMGetAPI2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags,
                                RTS_UI32 ulSignature, RTS_UI32 ulVersion);
// Signature and version are in/out: on a mismatch they receive the found values.
RTS_API RTS_RESULT CMGetAPI3(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags,
                             RTS_UI32* pulSignature, RTS_UI32* pulVersion);
RTS_API RTS_RESULT CMGetAPIToResolve(CmpResolveInfo* pInfo);

// ---- the component manager as a component ---------------------------------------------------
RTS_EXPORT RTS_RESULT CM__Entry(CmpEntryInfo* pInfo);
