// Tasks: the threads of the system. A task is created suspended, resumed,
// asked to stop and joined, always with the same protocol:
//
//   owner:  h = SysTaskCreate(name, Fn, param, prio, 0, 0, nullptr, &r);
//           SysTaskResume(h);
//           ...
//           SysTaskSetExit(h);            // optional: ask early, stop later
//           SysTaskExit(h, timeoutMs);    // ERR_OK: ended and released
//
//   task:   RTS_RESULT Fn(SysTaskRunInfo* p) {
//               SysTaskEnter(p->hTask);
//               while (!p->bExit) { ...one step; a bounded wait... }
//               SysTaskLeave(p->hTask);
//               return SysTaskEnd(p->hTask, 0);
//           }
//
// A thread is never killed. When a task does not end within the time-out,
// SysTaskExit logs it, detaches the thread and answers ERR_TIMEOUT; the record
// then belongs to the task, which releases it itself when its function
// returns. So the owner must not touch the handle after SysTaskExit, whatever
// it answered, and must keep alive what the task still uses until it ends.
//
// Task-local storage works for tasks and for threads the system did not
// create; such a thread's storage is released when the thread ends.
//
// Thread rules: any thread may call any operation. SysTaskEnter, SysTaskLeave,
// SysTaskEnd, SysTaskWaitInterval run on the task itself.
#pragma once

#include <atomic>

#include "os/SysExcept/SysExceptItf.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"


// ---- flags of a task record ------------------------------------------------------
#define SYSTASK_FLAG_ENTERED 0x02
#define SYSTASK_FLAG_SUSPENDED 0x04
#define SYSTASK_FLAG_ENDED 0x08
#define SYSTASK_FLAG_EXCEPTION 0x10

#define SYSTASK_OPTION_RELEASE_ON_EXIT 0x01
#define SYSTASK_OPTION_FOREIGN 0x02

// Time-out of SysTaskExit: twice the task's interval (200 ms without one).
#define SYSTASK_TIMEOUT_INTERVAL 0xFFFFFFFEu
#define SYSTASK_WAIT_INFINITE 0xFFFFFFFFu

#define SYSTASK_NAME_INLINE 20
#define SYSTASK_LOCAL_STORAGE_BUCKETS 17
#define SYSTASK_INVALID_KEY (~(RTS_UI64)0)

// The one argument of every task function; lives in the task record, so its
// address is stable for the task's life.
typedef struct {
    RTS_HANDLE hTask;
    std::atomic<RTS_I32> bExit; // 1 once the task is asked to stop; poll it
    std::atomic<RTS_UI32> ulInterval; // microseconds
    void* pParameter;
} SysTaskRunInfo;

typedef RTS_RESULT (*SysTaskFunction)(SysTaskRunInfo* pRunInfo);
typedef RTS_RESULT (*SysTaskExceptionHandler)(RTS_HANDLE hTask, RTS_UI32 ulException, SysCpuContext* pContext);

struct SysTaskLocalEntry;
struct SysTaskOSPart;

// The task record, as SysTaskGetInfo hands it out. Read-only for callers.
typedef struct {
    SysTaskOSPart* pOSPart; // null after release; all bits set for a record of a foreign thread
    std::atomic<RTS_UI32> ulFlags;
    SysTaskRunInfo RunInfo;
    // Written by the task, readable from anywhere:
    std::atomic<RTS_UI32> ulElapsed;  // ms from the last wake-up in SysTaskWaitInterval to the next call
    std::atomic<RTS_UI32> ulLastWake; // SysTimeGetMs at the last wake-up; 0 before the first
    std::atomic<RTS_UI32> ulKitPriority;
    std::atomic<RTS_I32> iOSPriority;
    std::atomic<RTS_UI32> ulInterval; // microseconds, 0 for none
    RTS_UI32 ulStackSize;
    SysTaskFunction pfTask;
    char szName[SYSTASK_NAME_INLINE]; // the name, or its first 19 characters
    SysTaskExceptionHandler pfExceptionHandler;
    SysCpuContext ExceptionContext;
    std::atomic<RTS_UI32> ulOptions;
    void* pTryFrameChain; // try frames are kept per thread by SysExcept; unused here
    char* pszLongName;    // the whole name when it has 20 characters or more
    SysTaskLocalEntry* apLocalStorage[SYSTASK_LOCAL_STORAGE_BUCKETS];
    RTS_UI64 ulForeignThreadId;
} SysTaskInfo;

// ---- events of CMPID_SysTask -----------------------------------------------------
#define EVT_SysTask_Created 0x10001u
#define EVT_SysTask_Released 0x10002u
#define EVT_SysTask_PriorityQuery 0x10004u
#define EVT_SysTask_Leave 0x10005u

typedef struct {
    RTS_HANDLE hTask;
} EVTPARAM_SysTask; // parameter id 1, version 1

// Parameter id 2, version 1. A callback overrides the configured OS priority
// by writing it into ulPriority and 0 into result; the override counts only
// when it differs from the kit priority.
typedef struct {
    RTS_HANDLE hTask;
    RTS_UI32 ulKitPriority;
    RTS_UI32 ulPriority; // in: the kit priority; out: the OS priority (signed)
    RTS_RESULT result;   // in: ERR_NOT_SUPPORTED
} EVTPARAM_SysTaskPriority;

// ---- creating, running, stopping -------------------------------------------------
// Creates a suspended task; it runs after SysTaskResume. Kit priority 0
// (highest) to 255; interval in microseconds (0: none); stack size 0 for the
// default. ERR_NO_MEMORY, or ERR_FAILED when the thread is refused:
// RTS_INVALID_HANDLE.
RTS_API RTS_HANDLE SysTaskCreate(const char* pszName, SysTaskFunction pfTask, void* pParam, RTS_UI32 ulPriority,
                                 RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler,
                                 RTS_RESULT* pResult);
// The group name is not used.
RTS_API RTS_HANDLE SysTaskCreate2(const char* pszName, const char* pszGroup, SysTaskFunction pfTask, void* pParam,
                                  RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                                  SysTaskExceptionHandler pfHandler, RTS_RESULT* pResult);
// Lets a suspended task run; ERR_OK and nothing when it runs already.
RTS_API RTS_RESULT SysTaskResume(RTS_HANDLE hTask);
// Only a task can suspend itself (it waits until resumed or asked to stop);
// ERR_FAILED for another running task; ERR_OK and nothing when it is
// suspended already.
RTS_API RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask);
RTS_API RTS_RESULT SysTaskEnter(RTS_HANDLE hTask);
// Posts the task-leave event.
RTS_API RTS_RESULT SysTaskLeave(RTS_HANDLE hTask);
// Marks the task ended; its function returns this result. With release on
// exit the record is released as soon as the function has returned.
RTS_API RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_RESULT exitCode);
// Asks the task to stop (bExit = 1); does not wait.
RTS_API RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask);
// Asks the task to stop and waits for it up to ulTimeoutMs
// (SYSTASK_TIMEOUT_INTERVAL: twice its interval, 200 ms without one).
// ERR_OK ended and released; ERR_TIMEOUT not ended in time: detached, it
// releases itself when it ends; ERR_PARAMETER bad handle; ERR_NOT_FOUND not a
// task (released before).
RTS_API RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs);
// Waits until the task function has returned: ERR_OK, or ERR_TIMEOUT after ulTimeoutMs.
RTS_API RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs);
// Asks the task to stop; unless it has ended, detaches it as SysTaskExit does
// on a time-out (the task releases itself).
RTS_API RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask);
RTS_API RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask);
RTS_API RTS_RESULT SysTaskRemoveAutoReleaseOnExit(RTS_HANDLE hTask);

// ---- priorities and intervals ----------------------------------------------------
// Stores the kit priority, maps it to an OS priority ([SysTask] bands, the
// priority event, else a fixed table) and applies it best-effort.
RTS_API RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority);
RTS_API RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32* pulPriority);
RTS_API RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_I32* piPriority);
// The OS priority of a kit priority; *pbNotConfigured 1 when neither the
// priority event nor the settings gave one (the fixed table's value then).
RTS_API RTS_I32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_I32* pbNotConfigured);
RTS_API RTS_I32 SysTaskGetConfiguredPriority2(RTS_HANDLE hTask, RTS_UI32 ulPriority, RTS_I32* pbNotConfigured);
// Only when the current interval is a nonzero multiple of 1000 µs, else ERR_FAILED.
RTS_API RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval);
RTS_API RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32* pulInterval);

// ---- waiting -------------------------------------------------------------------------
// Sleeps to the task's next period boundary; ERR_FAILED at once when asked to stop.
RTS_API RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask);
// The task argument is not used.
RTS_API RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMs);
RTS_API RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE hTask, RTS_UI64* pulUs);

// ---- finding tasks ------------------------------------------------------------------
RTS_API RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask);
RTS_API RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI64* pulOSId);
RTS_API RTS_UINTPTR SysTaskGetOSHandle(RTS_HANDLE hTask);
RTS_API RTS_HANDLE SysTaskGetByOSHandle(RTS_UINTPTR ulOSId);
RTS_API RTS_HANDLE SysTaskGetHandleByOSHandle(RTS_UINTPTR ulOSId, RTS_RESULT* pResult);
RTS_API const char* SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SysTaskInfo** ppInfo);
// Not possible on this platform: ERR_FAILED (ERR_PARAMETER for a bad handle or null pointer).
RTS_API RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, SysCpuContext* pContext);
// The exception entry SysExcept calls for every report.
RTS_API RTS_RESULT SysTaskGenerateException(RTS_UINTPTR ulOSIdOrTask, RTS_UI32 ulException,
                                            SysCpuContext* pContext);
RTS_API RTS_RESULT SysTaskCheckStack(RTS_HANDLE hTask);
// Walk of the task list, newest first, including records of foreign threads.
// Each call takes the list lock; hold SysTaskLock around a walk that must see
// a stable list.
RTS_API RTS_HANDLE SysTaskGetFirst(RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysTaskGetNext(RTS_HANDLE hTask, RTS_RESULT* pResult);
// ERR_OK with the list left locked when the task is in it; ERR_FAILED (unlocked) if not.
// The lock is recursive; unlock on the thread that locked.
RTS_API RTS_RESULT SysTaskLock(RTS_HANDLE hTask);
RTS_API RTS_RESULT SysTaskUnlock(void);

// ---- task-local storage ------------------------------------------------------------
RTS_API RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI64* pKey);
// Removes the key's value from every thread; *pKey becomes SYSTASK_INVALID_KEY.
RTS_API RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI64* pKey);
RTS_API RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI64 key, void* pValue);
// Null with ERR_NOT_FOUND when the calling thread has no value under the key; a value
// found leaves *pResult as it was.
RTS_API void* SysTaskGetThreadLocalStorage(RTS_UI64 key, RTS_RESULT* pResult);

RTS_EXPORT RTS_RESULT SysTask__Entry(CmpEntryInfo* pInfo);
