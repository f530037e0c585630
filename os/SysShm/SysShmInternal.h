// The platform part of SysShm: one named object mapped into this process.
// Thread rules: called under SysShm's table lock, or on a record nobody else
// can reach any more (its close).
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

struct SysShmOs {
    int fd = -1;
    void* pAddress = nullptr;
    RTS_UI64 size = 0;
    bool bLocked = false; // the mapping is locked into RAM
    char szOsName[260] = {};
};

// Opens "/"+name, creating it when bCreate; *pbFresh tells whether the object
// is new to the machine (then it has the asked size, zero-filled). *pSize in:
// the asked size (0: whatever it has), out: the real size.
// ERR_OK; ERR_LOCK_MEMORY mapped but not locked into RAM; ERR_NOT_FOUND none
// (or only one left by a process that died); ERR_BUFFER_TOO_SMALL it is smaller
// than asked; an OS refusal or an object of another user: ERR_NOT_FOUND for an
// open, ERR_FAILED for a create.
RTS_RESULT SysShmOsOpen_(const char* pszName, bool bCreate, RTS_UI64* pSize, SysShmOs* pOs, bool* pbFresh);
// Unmaps and closes; the last user on the machine removes the name.
void SysShmOsClose_(SysShmOs* pOs);
// The owner mark: ERR_OK taken (or already ours), ERR_DUPLICATE held by another process.
RTS_RESULT SysShmOsTakeOwnerMark_(SysShmOs* pOs);
void SysShmOsReleaseOwnerMark_(SysShmOs* pOs);
