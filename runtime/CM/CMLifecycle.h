// The component manager's lifecycle: the start-up (CMInit3 and CMInitEnd),
// the hook dispatcher and the init and exit hook sequences, the exit, safe
// mode and the component manager's events.
//
// Start-up options: 0x01 settings file optional, 0x02 the caller calls
// CMInitEnd. The task options 0x04, 0x08 and 0x10 are refused here (the
// library never sets them): sequences always run on the calling thread.
//
// Thread rules: CMInit3 up to CMInitEnd and CMExit run on one thread (the
// start-up thread); CMCallHook from any thread once CMInitEnd has run, and
// CH_COMM_CYCLE from one thread at a time.
#pragma once

#include "runtime/CM/CMItf.h"

// One row of a static component table; the table ends with a null or empty name.
typedef struct {
    const char* pszName;
    PF_CmpEntry pfEntry; // null: loaded through the component loader
    RTS_UI32 bSystem;
} CmpStaticEntry;

#define CM_OPTION_SETTINGS_OPTIONAL 0x01
#define CM_OPTION_NO_INIT_END 0x02
#define CM_OPTION_HOOKS_TASK_INIT 0x04
#define CM_OPTION_COMM_CYCLE_TASK 0x08
#define CM_OPTION_HOOKS_TASK_EXIT 0x10

// Events of `CMPID_CM`.
#define EVT_CM_EXIT 0x10001
#define EVT_CM_EXIT_COMM 0x10002
#define EVT_CM_EXIT_TASKS 0x10003
#define EVT_CM_EXIT3 0x10004
#define EVT_CM_EXIT2 0x10005
#define EVT_CM_OPERATION_DISABLED 0x10006
#define EVT_CM_PREPARE_EXIT 0x10007
#define EVT_CM_RESERVED 0x10008

typedef struct {
    RTS_UI32 ulOperation;
    RTS_UI32 ulArgument;
    RTS_UI32 bDisabled; // out
    RTS_UI32 bAnswered; // out
} EVTPARAM_CmOperationDisabled; // parameter id 2, version 1

typedef struct {
    RTS_UI32 bFinal; // 0 asking, 1 last call
    RTS_UI32 bBusy;  // out: nonzero keeps the exit waiting
} EVTPARAM_CmPrepareExit; // parameter id 3, version 1

// Called at the start of every CMCallHook, before any component.
typedef void (*PF_CMHookObserver)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, void* pUser);

RTS_API RTS_RESULT CMInit(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable);
RTS_API RTS_RESULT CMInit2(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_I32 bSettingsOptional);
RTS_API RTS_RESULT CMInit3(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_UI32 ulOptions);
RTS_API RTS_RESULT CMInit4(const char* pszSettingsFile, const CmpStaticEntry* pStaticTable, RTS_UI32 ulOptions,
                           PF_CMHookObserver pfObserver, void* pUser);
// ERR_DUPLICATE when the start-up has already ended (until CMExit).
RTS_API RTS_RESULT CMInitEnd(void);
// ERR_OK; returns at once when there is no component list.
RTS_API RTS_RESULT CMExit(void);

// Sends the hook to the components whose flags hold every bit of the mask
// (0x300: either bit); ERR_REQUEST_PENDING when one answered it, ERR_FAILED
// when one failed (the later answer wins), ERR_FAILED without a component list.
RTS_API RTS_RESULT CMCallHook2(RTS_UI16 usMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_API RTS_UI32 CMGetLastHook(void);

// Rows of the hook table from the first id up to, not including, the last id
// (first == last: that row; last not after first: to the end); null and 0
// when the first id is not in the table.
RTS_API const CmpHookEntry* CMGetHookEntries(RTS_UI32 ulFirstHook, RTS_UI32 ulLastHook, RTS_UI32* pulCount);
RTS_API RTS_RESULT CMInitSequence(const CmpHookEntry* pRows, RTS_UI32 ulCount);
// Always ERR_OK. Null rows: posts the exit event only.
RTS_API RTS_RESULT CMExitSequence(const CmpHookEntry* pRows, RTS_UI32 ulCount);

RTS_API const char* CMGetHookName(RTS_UI32 ulHook, RTS_RESULT* pResult);
RTS_API RTS_UI32 CMGetCurrentHook(void);
RTS_API RTS_UI32 CMGetLastCommCycle(void);
RTS_API RTS_RESULT CMIsOptionSupported(RTS_UI32 ulMask);
RTS_API RTS_RESULT CMIsOptionSet(void);
RTS_API RTS_RESULT CMProfiling(void);
RTS_API RTS_RESULT CMReleaseAPI(void);
RTS_API RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_API RTS_RESULT CMIsOperationDisabled(RTS_UI32 ulOperation, RTS_UI32 ulArgument, RTS_UI32* pbDisabled);
RTS_API RTS_RESULT CMSetExit(void);
RTS_API RTS_UI32 CMGetExit(void);
RTS_API RTS_RESULT CMDebugOut(const char* pszFormat, ...);
RTS_API RTS_RESULT CMDebugOutArg(const char* pszFormat, void* pArgs);

// Lower-case form of CMSetExit; its record holds one unread u32 before the result.
RTS_API void cmshutdown(void* pArgs);

// Test seams: the bound for an exit hook answering ERR_REQUEST_PENDING (default 10000 ms) and
// for the prepare-exit wait (default 32000 ms); 0 restores a default.
RTS_API void CMSetExitBounds(RTS_UI32 ulHookRepeatMs, RTS_UI32 ulPrepareExitMs);
// Test seam: the longest wait between two asks of a component that answered
// ERR_REQUEST_PENDING to an exit hook or is busy in the prepare-exit wait, when nothing wakes
// it earlier (default 10 ms); 0 restores the default.
RTS_API void CMSetExitPace(RTS_UI32 ulPaceMs);
