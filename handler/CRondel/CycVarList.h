// CycVarList: one cyclic variable list of a handler. The handler reads the
// list by itself at the list's update rate, on the list's own update task,
// and hands the values to the caller through the list's callbacks and the
// Cyc* accessors of CRondel.
//
// Ownership: the record is shared. The handler's table holds one reference
// (std::shared_ptr) to every list it contains, a running update task holds
// one, and an operation that works on a list takes one for its duration
// (after finding the caller's pointer in the table: a pointer that is no
// longer in the table is refused without being read). The record is freed
// when the last reference goes; the caller's CycVarList* is a handle that is
// only ever compared, never followed, until the table has vouched for it.
//
// Value records are the transport's (time stamp u32, state byte at 4, the
// value from byte 5, size + 7 bytes; a refused variable has an 8-byte record
// and the size 0xFFFFFFFF). The current values belong to the transport list;
// the previous copies belong to this record.
//
// Per-symbol arrays (each m_ulCount long, null when absent):
// - m_ppChangedValues, m_pulChangedIndices: with a data-change callback;
// - m_ppPrevValues, m_pulSizes: with a data-change callback or the device
//   flag "WriteThroughReadCache";
// - m_piWrittenMarks: with "WriteThroughReadCache" and "CheckDataChangeOnPlc".
//
// Thread rules: the status word, the update rate, the operating rate and the
// task-run flag are atomics, read without a lock. Everything else is changed
// under the list lock with the handler's online-access lock held (the lock
// order of one handler: online-access lock, cyclic-list table lock, a list's
// lock). The update task reads and replaces values, and runs the list's
// callbacks, with both the online-access lock and the list lock held; a
// callback may call the accessors of its own list (CycGetChangedList,
// CycReadVars) without CycEnterVarAccess, and must not wait for another task
// that needs these locks. The list lock is recursive and unranked (like the
// online-access lock): the callbacks that run under it take the connector's
// locks. The handler never waits for a list lock while it holds the table
// lock, so a caller between CycEnterVarAccess and CycLeaveVarAccess may use
// the accessors (which look the list up in the table); it must not call an
// operation that takes the online-access lock there.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "handler/CRondel/RondelTask.h"
#include "os/SysSem/RtsLock.h"
#include "plccom/CPLCComBase/CPLCComBase.h"

class CRondel;
class CRondelCallback;

// Status bits of a cyclic list.
#define CYCVARLIST_STATUS_VALID 0x1u    // the list may be used and read
#define CYCVARLIST_STATUS_ENABLED 0x2u  // the update task reads it
#define CYCVARLIST_STATUS_INACTIVE 0x4u // kept over a disconnect, waiting to be defined again
#define CYCVARLIST_STATUS_MARK 0x8u     // seen by the running reactivation pass
#define CYCVARLIST_STATUS_INITIAL (CYCVARLIST_STATUS_VALID | CYCVARLIST_STATUS_ENABLED)

// Flags a cyclic list refuses (VARLIST_FLAG_WRITE_ACCESS | VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE).
#define CYCVARLIST_REFUSED_FLAGS 0x9u
// The update rate of a list defined with rate 0.
#define CYCVARLIST_DEFAULT_RATE_MS 200u
// The most lists one handler keeps.
#define CYCVARLIST_MAX_LISTS 1000u
// A variable the controller refused: its size, and its record of 8 bytes.
#define CYCVARLIST_SIZE_REFUSED 0xFFFFFFFFu
#define CYCVARLIST_RECORD_MIN 8u
// The header of a value record: time stamp (4) and state byte (1).
#define CYCVARLIST_VALUE_OFFSET 5u
#define CYCVARLIST_STATE_OFFSET 4u

// Bytes of a value record to copy into a previous copy: size + 7, and 8 for a
// size below 2 or a refused variable (whose record is 8 bytes long); never a
// length that overflows.
inline RTS_UI32 CycValueRecordBytes(RTS_UI32 ulSize)
{
    if (ulSize < 2 || ulSize > CYCVARLIST_SIZE_REFUSED - 7u)
        return CYCVARLIST_RECORD_MIN;
    return ulSize + 7u;
}

// Value bytes of a record to compare: the size, and 1 for a size below 2 or a
// refused variable; always inside CycValueRecordBytes.
inline RTS_UI32 CycValueCompareBytes(RTS_UI32 ulSize)
{
    return CycValueRecordBytes(ulSize) - 7u;
}

class CycVarList : public std::enable_shared_from_this<CycVarList> {
public:
    // Status 3 (valid, enabled), rate 200 ms, no task, no transport list; the
    // list lock is made here (m_hsemList RTS_INVALID_HANDLE when the OS refused).
    explicit CycVarList(CRondel* pRondel);
    CycVarList(const CycVarList&) = delete;
    CycVarList& operator=(const CycVarList&) = delete;
    // Logs when the transport handle is still set, then frees the names, the
    // update event, the copies and arrays, and the list lock.
    ~CycVarList();

    bool HasStatus(RTS_UI32 ulBits) const { return (m_ulStatus.load() & ulBits) == ulBits; }
    void SetStatus(RTS_UI32 ulBits) { m_ulStatus.fetch_or(ulBits); }
    void ClearStatus(RTS_UI32 ulBits) { m_ulStatus.fetch_and(~ulBits); }

    // Enter and leave the list lock; false without a lock.
    bool Lock() { return m_hsemList != RTS_INVALID_HANDLE && SysSemEnter(m_hsemList) == ERR_OK; }
    void Unlock() { SysSemLeave(m_hsemList); }

    // The names, copied (false when a copy fails: the old names stay); the
    // caller sets m_ulCount after it (the arrays here are m_ulCount long).
    bool SetNames(const char* const* ppszNames, RTS_UI32 ulCount);
    // Appends copies of ulCount names after the m_ulCount ones (the count is
    // not changed here). False when a copy fails: the old names stay.
    bool AppendNames(const char* const* ppszNames, RTS_UI32 ulCount);
    void FreeNames();
    // The name index from the current names (false when memory ran out: the
    // index is then empty and FindFolded finds nothing).
    bool RebuildNameIndex();
    // The indices of the symbols whose names equal pszName ignoring case.
    using NameRange = std::pair<std::unordered_multimap<std::string, RTS_UI32>::const_iterator,
                                std::unordered_multimap<std::string, RTS_UI32>::const_iterator>;
    NameRange FindFolded(const char* pszName, std::string& scratch) const;
    // Frees the previous copies and the per-symbol arrays.
    void FreeArrays();
    // Frees the previous copy of symbol ulIndex (kept inside the count).
    void FreePrevValue(RTS_UI32 ulIndex);

    // ---- the fields of the list, in record order ----
    std::atomic<RTS_UI32> m_ulStatus{CYCVARLIST_STATUS_INITIAL};
    RTS_UI32 m_ulFlags{0}; // the variable-list flags of the last successful define or update
    CRondel* m_pRondel;
    std::atomic<RTS_UI32> m_ulUpdateRate{CYCVARLIST_DEFAULT_RATE_MS};
    // The update task (null when none runs); the update-task half of the
    // handler makes, stops and parks it.
    std::unique_ptr<rts::RondelTask> m_pUpdateTask;
    std::atomic<RTS_UI8> m_bTaskRun{0}; // 1 while the update task may run
    PLCCOM_VARLIST m_hVarList{nullptr};
    RTS_UI8** m_ppValues{nullptr}; // the transport's value records, m_ulCount of them
    RTS_UI32 m_ulCount{0};
    char** m_ppszNames{nullptr}; // owned copies (PlcMemAlloc), m_ulCount of them
    rts::RtsLock m_listLock{RTS_RANK_NONE, "CycVarList list lock"};
    const RTS_HANDLE m_hsemList{m_listLock.Handle()}; // RTS_INVALID_HANDLE when the OS gave no lock
    std::atomic<RTS_I32> m_iOperatingRate{0}; // percent, -1 when the rate is 0
    RTS_HANDLE m_hUpdateEvent{RTS_INVALID_HANDLE}; // auto-reset, made by the update task
    CRondelCallback* m_pUpdateCallback{nullptr};
    CRondelCallback* m_pDataChangeCallback{nullptr};
    CRondelCallback* m_pReactivateCallback{nullptr};
    RTS_HANDLE m_hCallerEvent{RTS_INVALID_HANDLE};
    // Previous values: owned copies of records (null until first saved), and
    // the bytes allocated for each copy.
    RTS_UI8** m_ppPrevValues{nullptr};
    RTS_UI32* m_pulPrevBytes{nullptr};
    RTS_UI8** m_ppChangedValues{nullptr};
    RTS_UI32 m_ulChangedCount{0};
    RTS_UI32* m_pulChangedIndices{nullptr};
    RTS_UI32* m_pulSizes{nullptr};
    RTS_I32* m_piWrittenMarks{nullptr};

    // The write-through's index: each name folded to lower case, with every
    // index that holds it (a list may hold a name more than once).
    std::unordered_multimap<std::string, RTS_UI32> m_nameIndex;
};

// The handler's table of lists: the references it holds, in table order.
using CycVarListRef = std::shared_ptr<CycVarList>;
