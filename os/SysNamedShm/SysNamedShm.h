// Named shared-memory segments behind named events (SysEvent) and process
// locks (SysSemProcess): a helper of the operating-system layer that belongs
// to neither component, used only inside the layer.
//
// Each segment is created owner-only (0600). Users are counted by shared
// open-file-description locks on the segment, so the count of a process that
// died goes with it: the last close unlinks the segment, and a segment that
// nobody holds any more (left by a crash) is initialised afresh by the next
// open.
// Thread rules: any thread; a handle is not used after its close.
#pragma once

#include <ctime>

#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpStd/CmpErrors.h"

// Kinds of the objects in the one handle table of events and process locks,
// so that SysEventDelete can close either.
enum : RTS_UI32 {
    SYS_KIND_LOCAL_EVENT = 0x53454C31,
    SYS_KIND_NAMED_EVENT = 0x53454E32,
    SYS_KIND_PROCESS_LOCK = 0x53504C33,
};

typedef struct {
    int fd;
    void* pMap;
    RTS_SIZE size;
    char szOsName[256];
} SysNamedShm;

// Initialises a fresh payload of the segment (called under the segment guard).
typedef RTS_RESULT (*PF_SysNamedShmInit)(void* pPayload);

// The OS name of a named object: "/rts." + kind prefix + "." + name, with '/',
// '\' and '%' escaped as %2F, %5C and %25. ERR_PARAMETER for a null or empty
// name, ERR_BUFFER_TOO_SMALL when it does not fit.
RTS_RESULT SysNamedShmOsName(const char* pszKind, const char* pszName, char* pszOut, RTS_SIZE size);

// Opens or creates the segment; *pbCreated is 1 when no other user held it
// (then pfInit ran). ERR_OK, ERR_FAILED when the OS refuses.
RTS_RESULT SysNamedShmOpen(const char* pszKind, const char* pszName, RTS_SIZE payloadSize, PF_SysNamedShmInit pfInit,
                           SysNamedShm* pShm, int* pbCreated);
// Drops this user; the last user unlinks the segment.
void SysNamedShmClose(SysNamedShm* pShm);

// One byte's open-file-description lock (F_RDLCK, F_WRLCK or F_UNLCK), waiting
// for it when bWait; such locks go with the descriptor's last close or the process.
bool SysOfdLock_(int fd, short type, RTS_I64 byte, bool bWait);

// The handle table of events and process locks (never destroyed: a handle
// may be used while the process exits).
rts::RtsHandleTable& SysSyncHandles_();

// The monotonic-clock instant ms milliseconds from now, for timed waits.
timespec SysMonotonicDeadline_(RTS_UI32 ms);
