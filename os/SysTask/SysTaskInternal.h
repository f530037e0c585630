// Between the task component and its platform part. Not for other components.
#pragma once

#include <mutex>

#include "os/SysTask/SysTaskItf.h"

struct SysTaskLocalEntry {
    RTS_UI64 key;
    void* pValue;
    SysTaskLocalEntry* pNext;
};

// A task record with what only the component sees; the public part comes
// first. Its handle is a slot of the task handle table, which holds the
// record until it is released; calls on the handle hold a reference, so the
// record is freed only after the last of them.
struct SysTaskRecord {
    SysTaskInfo info;
    RTS_HANDLE hSelf = RTS_INVALID_HANDLE;
    SysTaskRecord* pNext = nullptr; // task list, newest first
    RTS_UI64 ulSerial = 0;          // tells a record from a later one at the same address
    std::mutex localLock;           // the local-storage table (taken after the list lock)
    // Under the list lock:
    bool bReturned = false; // the task function has returned
    bool bClaimed = false;  // someone has taken on releasing the record
};

// The record of a live handle, foreign threads' included, without holding
// it: for tests, while the record's owner keeps it alive.
SysTaskRecord* SysTaskPeekRecord_(RTS_HANDLE hTask);

// ---- platform part --------------------------------------------------------------
// The OS part is reference-counted: the record holds one reference, the running
// thread one, and a waiter one while it waits, so a record released under a
// waiter never frees what the waiter sleeps on.
// Lock order: the task-list lock before the OS part's own lock.

// Creates the thread, held at its start gate until SysTaskOsResume; waits
// until the thread has reported its OS id. Null with the result on failure.
SysTaskOSPart* SysTaskOsCreate(SysTaskRecord* pRecord, RTS_UI32 ulStackSize, RTS_RESULT* pResult);
void SysTaskOsAddRef(SysTaskOSPart* pOs);
void SysTaskOsUnref(SysTaskOSPart* pOs);
void SysTaskOsSetName(SysTaskOSPart* pOs, const char* pszName);
RTS_UI32 SysTaskOsThreadId(const SysTaskOSPart* pOs);
bool SysTaskOsIsCallerThread(const SysTaskOSPart* pOs);
// Opens the start gate, or wakes a task that suspended itself.
void SysTaskOsResume(SysTaskOSPart* pOs);
// Opens the start gate of a task that never ran: its function is skipped.
void SysTaskOsCancelStart(SysTaskOSPart* pOs);
// The calling task sets its suspended flag and waits until resumed or asked
// to stop; clears the flag again.
void SysTaskOsSuspendSelf(SysTaskOSPart* pOs, const std::atomic<RTS_I32>* pExit, std::atomic<RTS_UI32>* pFlags);
// Wakes a self-suspended task so that it sees its exit request.
void SysTaskOsWake(SysTaskOSPart* pOs);
// Marks the thread returned and wakes every waiter.
void SysTaskOsSetReturned(SysTaskOSPart* pOs);
// ERR_OK once the thread has returned, ERR_TIMEOUT after ulMs (all bits: no limit).
RTS_RESULT SysTaskOsWaitReturned(SysTaskOSPart* pOs, RTS_UI32 ulMs);
// Nobody will join the thread: it is detached (once).
void SysTaskOsDetach(SysTaskOSPart* pOs);
// Joins a returned thread (detaches it when called on itself), then drops
// the record's reference.
void SysTaskOsFinish(SysTaskOSPart* pOs);
// Best-effort; refused for lack of rights is no error.
RTS_RESULT SysTaskOsApplyPriority(SysTaskOSPart* pOs, RTS_I32 iOSPriority);

RTS_UI64 SysTaskOsCurrentThreadId();
void SysTaskOsSleepMs(RTS_UI32 ulMs);
// Sleeps the whole milliseconds, then waits the rest yielding the processor.
void SysTaskOsSleepUs(RTS_UI64 ulUs);

// Runs on the new thread once its gate opened (bCancelled: skip the function).
void SysTaskRunRecord(SysTaskRecord* pRecord, bool bCancelled);

// How long SysTaskWaitInterval sleeps: to the next period boundary.
RTS_UI32 SysTaskIntervalSleepMs(RTS_UI32 ulPeriodMs, RTS_UI32 ulLastWake, RTS_UI32 ulNow);
