// The component model: entry record, export-table rows, hook ids, component
// states and flags, and the function types through which the component manager
// and the components meet.
// Thread rules: records and constants only.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"
#include "runtime/CmpStd/CmpStd.h"
#include "runtime/CM/CmpComponentList.h"

// ---- component ids and versions -------------------------------------------
// Each component's CMPID_<Name> and CMPVERSION_<Name> come from the component
// list.
// Functions exported by this id are never overridden by later exporters.
#define CMPID_NOT_OVERLOADABLE 122
#define CMPID_IEC_BIT 0x1000
#define CMPID_GENERATED_FIRST 0x8000
#define CMPID_GENERATED_LAST 0x8FFF

// Version carried by the rows of the lower-case tables ("3.5.17.0").
#define CMP_LC_VERSION RTS_VERSION(3, 5, 17, 0)
#define CMP_LC_VERSION2 RTS_VERSION(3, 5, 18, 0)

#define CMP_MAX_API_NAME 64

// ---- hook ids, in the order of the hook table -----------------------------
#define RTS_HOOK_TABLE(X)              \
    X(CH_INIT_SYSTEM, 1)               \
    X(CH_INIT_SYSTEM2, 8)              \
    X(CH_INIT, 2)                      \
    X(CH_POST_INIT, 200)               \
    X(CH_PRE_INIT2, 250)               \
    X(CH_INIT2, 3)                     \
    X(CH_PRE_INIT3, 7)                 \
    X(CH_INIT3, 4)                     \
    X(CH_INIT_SYSTEM_TASKS, 500)       \
    X(CH_INIT_TASKS, 5)                \
    X(CH_INIT_COMM, 6)                 \
    X(CH_INIT_FINISHED, 1000)          \
    X(CH_COMM_CYCLE, 20)               \
    X(CH_EXIT_COMM, 10)                \
    X(CH_EXIT_TASKS, 11)               \
    X(CH_EXIT_SYSTEM_TASKS, 2200)      \
    X(CH_EXIT3, 12)                    \
    X(CH_EXIT2, 13)                    \
    X(CH_EXIT, 14)                     \
    X(CH_EXIT_SYSTEM2, 17)             \
    X(CH_EXIT_SYSTEM, 15)              \
    X(CH_EXIT_GARBAGEMEMORY, 16)       \
    X(CH_ON_IMPORT, 23)                \
    X(CH_ON_IMPORT_RELEASE, 24)        \
    X(CH_ON_LOAD_COMPONENT, 25)        \
    X(CH_ON_UNLOAD_COMPONENT, 26)      \
    X(CH_ON_REGISTER_INSTANCE, 27)     \
    X(CH_ON_UNREGISTER_INSTANCE, 28)   \
    X(CH_SAFEMODE, 4000)

enum : RTS_UI32 {
#define RTS_HOOK_ENUM_ROW(name, value) name = value,
    RTS_HOOK_TABLE(RTS_HOOK_ENUM_ROW)
#undef RTS_HOOK_ENUM_ROW
};

typedef struct {
    RTS_UI32 ulHook;
    const char* pszName;
} CmpHookEntry;

// Every hook with its name, in the order of RTS_HOOK_TABLE.
inline constexpr CmpHookEntry g_CmpHookTable[] = {
#define RTS_HOOK_TABLE_ROW(name, value) {value, #name},
    RTS_HOOK_TABLE(RTS_HOOK_TABLE_ROW)
#undef RTS_HOOK_TABLE_ROW
};
inline constexpr int CMP_HOOK_COUNT = (int)(sizeof(g_CmpHookTable) / sizeof(g_CmpHookTable[0]));
static_assert(CMP_HOOK_COUNT == 29, "the hook table has 29 rows");

// ---- component states and flags (u16 each in the component record) -------
#define CMP_STATE_LOADED 2
#define CMP_STATE_DISABLED 3
#define CMP_STATE_ENTRY_DONE 4
#define CMP_STATE_RUNNING 5
#define CMP_STATE_UNLOADED 6

#define CMP_FLAG_STATIC 0x0001
#define CMP_FLAG_DYNAMIC 0x0002
#define CMP_FLAG_SYSTEM 0x0004
#define CMP_FLAG_IEC 0x0008
#define CMP_FLAG_CMODULE 0x0010
#define CMP_FLAG_ADDED 0x0100

// Lookup flags of CMGetAPI2/CMGetAPI3.
#define CM_IMPORT_IEC 0x1
#define CM_IMPORT_OPTIONAL 0x2

// Table flags of CMRegisterAPI: 1 lower-case table, 0 C table.
#define CM_TABLE_LOWERCASE 1
#define CM_TABLE_C 0

// ---- export-table row ------------------------------------------------------
typedef struct {
    RTS_VOID_FCTPTR pfExportFunction; // null ends the table
    const char* pszName;
    RTS_UI32 ulSignature; // 0: not checked
    RTS_UI32 ulVersion;   // 0: not checked
} CmpExportEntry;
static_assert(sizeof(CmpExportEntry) == 24, "export rows are 24 bytes");

// ---- callbacks a component hands out --------------------------------------
struct CmpRecord; // the component manager's record of one component

// Export callbacks are called with (name being resolved, IEC flag, the
// exporter's record, &found function); components ignore the arguments and
// register their tables.
typedef RTS_RESULT (*PF_CmpExportCallback)(const char* pszResolving, RTS_UI32 bIec, struct CmpRecord* pCmp,
                                           RTS_VOID_FCTPTR* ppfFound);
typedef RTS_RESULT (*PF_CmpImportCallback)(void);
typedef RTS_UI32 (*PF_CmpGetVersionCallback)(void);
typedef void* (*PF_CmpCreateInstanceCallback)(CLASSID classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_CmpDeleteInstanceCallback)(void* pInstance);
typedef RTS_RESULT (*PF_CmpHookFunction)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// ---- services the component manager hands in --------------------------------
typedef RTS_RESULT (*PF_CMRegisterAPI)(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                                       RTS_UI32 ulFourth);
typedef RTS_RESULT (*PF_CMRegisterAPI2)(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 ulTableFlag,
                                        RTS_UI32 ulSignature, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CMGetAPI)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature);
typedef RTS_RESULT (*PF_CMGetAPI2)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags,
                                   RTS_UI32 ulSignature, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CMCallHook)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse);
typedef RTS_HANDLE (*PF_CMRegisterClass)(CMPID cmpId, CLASSID classId);
typedef void* (*PF_CMCreateInstance)(CLASSID classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_CMDeleteInstance2)(CLASSID classId, void* pInstance);

// ---- the component manager's services, as handed in and as kept --------------
typedef struct {
    PF_CMRegisterAPI pfCMRegisterAPI;
    PF_CMGetAPI pfCMGetAPI;
    PF_CMCallHook pfCMCallHook;
    PF_CMRegisterClass pfCMRegisterClass;
    PF_CMCreateInstance pfCMCreateInstance;
    PF_CMRegisterAPI2 pfCMRegisterAPI2;
    PF_CMGetAPI2 pfCMGetAPI2;
    PF_CMDeleteInstance2 pfCMDeleteInstance2;
} CmpServices;

// ---- the entry record: 15 pointer-sized fields ------------------------------
typedef struct {
    // out: filled by the component's entry function
    RTS_UINTPTR ulComponentId;
    PF_CmpExportCallback pfExportFunctions;
    PF_CmpImportCallback pfImportFunctions;
    PF_CmpGetVersionCallback pfGetVersion;
    PF_CmpCreateInstanceCallback pfCreateInstance;
    PF_CmpDeleteInstanceCallback pfDeleteInstance;
    PF_CmpHookFunction pfHookFunction;
    // in: the component manager's services, kept by the component as they are
    CmpServices in;
} CmpEntryInfo;
static_assert(sizeof(CmpEntryInfo) == 15 * sizeof(void*), "the entry record has 15 pointer-sized fields");

typedef RTS_RESULT (*PF_CmpEntry)(CmpEntryInfo* pInfo);

// Version text "%d.%d.%d.%d", highest byte first.
#define CMP_VERSION_MAJOR(v) (((v) >> 24) & 0xFF)
