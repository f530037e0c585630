// The library's start-up component: the static component table and the
// component loader, the reference-counted start and stop of the runtime
// (InitComponents / ExitComponents), the idle task "RondelIdle" that drives
// the communication cycle, and the full exit when the library is unloaded.
//
// Thread rules: InitComponents and ExitComponents from any thread (a spin
// bit serialises them, including the whole start or stop); the start-up
// hooks run on the caller of InitComponents, CH_COMM_CYCLE on "RondelIdle".
#pragma once

#include "runtime/CM/CMLifecycle.h"
#include "runtime/CM/CmpEntryKit.h"

#define CLASSID_CCmpRondel 75

// Start-up states (RondelGetInitState).
#define RONDEL_STATE_RUNNING 0
#define RONDEL_STATE_SAFEMODE 1
#define RONDEL_STATE_STARTING 3

// One callback type for both users: the hook id and its two parameters; a
// caller that wants only the hook id ignores the rest. Result ignored.
typedef void (*PF_RondelHookCallback)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Starts the runtime for the first caller (full start, or only tasks and
// communication after a stop down to the tasks); later callers are counted.
// Returns the start-up state, 0 when running.
RTS_API RTS_I32 InitComponents(void);
// The same; *pbCounted is 1 when this call was counted, so its caller owes
// exactly one ExitComponents (a handler whose start failed owes none).
RTS_API RTS_I32 RondelInitComponents(RTS_UI32* pbCounted);
// The last counted caller stops the idle task and then the runtime: with
// bFullExit the full exit, else only the communication and task hooks.
RTS_API RTS_RESULT ExitComponents(RTS_UI32 bFullExit);
RTS_API RTS_I32 RondelGetInitState(void);
RTS_API void RondelSetInitState(RTS_I32 iState);
// At most two, kept in registration order, never removed; ERR_FAILED beyond that.
RTS_API RTS_RESULT RondelRegisterHookCallback(PF_RondelHookCallback pfCallback);
// The component loader: the built-in loadable components by exact name, else
// "<name>.so" from the library's own directory or the given absolute module
// path. Names with a path separator and relative module paths are refused (ERR_FAILED).
RTS_API RTS_RESULT RondelGetComponentEntry(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                                           PF_CmpEntry* ppfEntry);

// The process-wide full-exit-on-delete flag of the controller handler (0 at
// load; nothing clears it). The unload step runs the full exit only while it is 0.
RTS_API void RondelSetFullExitOnDelete(void);
RTS_API RTS_UI32 RondelGetFullExitOnDelete(void);

// The unload step: stops the idle task, then (flag 0) the full exit. Runs
// from the C runtime's exit list; tests call it directly.
RTS_API void RondelUnloadStep(void);

// The static table handed to the component manager, from the component list,
// and the built-in loadable components; each ends with an empty name.
RTS_API const CmpStaticEntry* RondelStaticTable(void);
RTS_API const CmpStaticEntry* RondelLoadableTable(void);

// The settings file of the next start: an absolute path, or null for
// "Rondel.ini" in the library's own directory. Tools and tests.
RTS_API void RondelSetSettingsFile(const char* pszPath);
// Test seams: the wait for the first cycle (20000 ms) and for the idle task
// to stop before it is logged again (2000 ms); 0 restores a default.
RTS_API void RondelSetTimeouts(RTS_UI32 ulStartWaitMs, RTS_UI32 ulStopWaitMs);
// Test seam: the static table of the next full start (null: the library's).
RTS_API void RondelSetStaticTable(const CmpStaticEntry* pTable);

CMP_DECLARE_ENTRY(CmpRondel)
