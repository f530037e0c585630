// Named shared memory between the processes of this user, and the "ShmLog"
// log backend that writes a logger's lines as a ring into it.
//
// Handles are counted per process: opening an object this process already
// has gives the same handle again, and every create or open needs its close.
// An object lives in the OS while any process has it open; one left behind by
// a process that died (nobody holds it any more) counts as missing: an open
// does not find it and a create starts it afresh. Objects are owner-only
// (mode 0600) and one that another user made is never opened.
//
// Physical memory (a nonzero physical address) needs a kernel driver that
// this platform does not have: it fails with ERR_FAILED.
//
// Thread rules: any thread. The name lookup and the reference counts are
// guarded by the table lock (an os-rank leaf); read and write copy without
// it, and a handle closed under a running copy stays mapped until it ends.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define CLASSID_CSysShm 0x110
#define ITFID_ISysShm 0x110

// Longest name the caller may give.
#define SYSSHM_MAX_NAME 245
// Sizes are mapped whole; 4 GiB or more is refused.
#define SYSSHM_MAX_SIZE 0xFFFFFFFFull

// ShmLog: the area, its line size and the clamp of Logger.0.MaxEntries.
#define SYSSHM_LOG_AREA "ShmLog"
#define SYSSHM_LOG_ENTRY_SIZE 280
#define SYSSHM_LOG_MAX_LINE 255 // characters of an entry line, CR LF included
#define SYSSHM_LOG_MAX_ENTRIES 100000

// Creates the object, or opens it when it exists.
// ERR_OK a fresh object of *pulSize bytes (zero-filled);
// ERR_DUPLICATE it existed (in this process or another): the handle of it, *pulSize its size;
// ERR_BUFFER_TOO_SMALL it exists with another size than asked: no handle, *pulSize its real size;
// ERR_LOCK_MEMORY usable handle whose memory could not be locked into RAM;
// ERR_PARAMETER null name or size pointer, an empty name, one longer than
// SYSSHM_MAX_NAME or holding '/', a size of 0 for a new object or above SYSSHM_MAX_SIZE;
// ERR_NO_MEMORY; ERR_FAILED physical memory or an OS refusal.
RTS_API RTS_HANDLE SysSharedMemoryCreate(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize,
                                         RTS_RESULT* pResult);
// Opens an existing object. *pulSize 0 takes the object's size; a size that
// differs from the object's gives ERR_BUFFER_TOO_SMALL with the real size
// written back (an object of another process that is smaller than asked is
// refused the same way). ERR_NOT_FOUND when it does not exist or cannot be
// opened and mapped (also one of another user); other results as for create.
RTS_API RTS_HANDLE SysSharedMemoryOpen(const char* pszName, RTS_UI64 ulPhysicalAddress, RTS_UI64* pulSize,
                                       RTS_RESULT* pResult);
// Drops one reference; the last one unmaps it, and the last user on the
// machine removes the OS object. ERR_PARAMETER for a handle that is not open.
RTS_API RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm);
// The same as close.
RTS_API RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm);
// Where the object is mapped in this process; null with ERR_PARAMETER for a
// handle that is not open.
RTS_API void* SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT* pResult);
// The mapped size; 0 with ERR_PARAMETER for a handle that is not open.
RTS_API RTS_UI64 SysSharedMemoryGetSize(RTS_HANDLE hShm, RTS_RESULT* pResult);
// Copy count bytes at offset; the count copied, or 0 with ERR_PARAMETER for a
// null buffer, a handle that is not open, or offset + count beyond the size.
RTS_API RTS_SIZE SysSharedMemoryRead(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8* pbyData, RTS_SIZE ulSize,
                                     RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8* pbyData, RTS_SIZE ulSize,
                                      RTS_RESULT* pResult);
// The same, one byte access at a time (memory that allows only byte accesses).
RTS_API RTS_SIZE SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, RTS_UI8* pbyData, RTS_SIZE ulSize,
                                         RTS_RESULT* pResult);
RTS_API RTS_SIZE SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_SIZE ulOffset, const RTS_UI8* pbyData,
                                          RTS_SIZE ulSize, RTS_RESULT* pResult);

// Takes the object's owner mark for this process: ERR_OK when it is now ours
// (also when it already was), ERR_DUPLICATE while another living process has
// it, ERR_PARAMETER for a handle that is not open. The mark goes with the
// last close or with the process, so a process that died loses it.
RTS_API RTS_RESULT SysSharedMemoryTakeOwnerMark(RTS_HANDLE hShm);
// Gives the mark back (ERR_OK also when this process did not hold it).
RTS_API RTS_RESULT SysSharedMemoryReleaseOwnerMark(RTS_HANDLE hShm);

// The ShmLog backend, the three slots of `LogBackendItf` (class LOG_BACKEND_CLASS_SHM).
// Open: an area of Logger.0.MaxEntries (section CmpLog, clamped to 1 .. 100000)
// times SYSSHM_LOG_ENTRY_SIZE bytes; an area that was there already (made by
// a viewer, another process or another logger of this one) becomes spaces and
// gets the header block at the write position, while a newly made one stays
// zero bytes without header. Add writes one CSV line into the
// ring (ERR_FAILED when not all of it went in); close closes the area.
RTS_API RTS_HANDLE SysShmLogBackendOpen(void* pInstance, CLASSID classId, LogOptions* pOptions);
RTS_API RTS_RESULT SysShmLogBackendClose(RTS_HANDLE hBackend);
RTS_API RTS_HANDLE SysShmLogBackendAdd(RTS_HANDLE hBackend, LogOptions* pOptions, LogEntry* pEntry,
                                       RTS_RESULT* pResult);
// Test seams: the process-wide ring position (0 when the process starts), and
// the area's name (null: SYSSHM_LOG_AREA), so parallel test runs stay apart.
RTS_API void SysShmLogSetPosition(RTS_SIZE ulPosition);
RTS_API void SysShmLogSetAreaName(const char* pszName);

// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT SysShm__Entry(CmpEntryInfo* pInfo);
