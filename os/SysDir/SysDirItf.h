// Directories (component SysDir, id 283): listing, creating, deleting,
// renaming and copying. Public functions map names through SysFile's path
// tables; functions ending in '_' take mapped names.
//
// Recursive delete and copy never leave the tree: they refuse an empty, "."
// or root name, never descend through symbolic links (a link is deleted as
// itself and not copied), and a copy refuses a destination inside its source.
//
// Thread rules: any thread; a listing handle belongs to one task at a time.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"


// Kinds of SysDirInfo; a symbolic link is listed as what it points to.
#define DIRENT_FILE 0
#define DIRENT_DIRECTORY 2

// Handle of an empty listing.
#define SYSDIR_EMPTY_HANDLE ((RTS_HANDLE)(~(RTS_UINTPTR)1))

typedef struct {
    RTS_UI32 ulCreation; // seconds since 1970, UTC
    RTS_UI32 ulLastAccess;
    RTS_UI32 ulLastModification;
    RTS_UI32 ulPadding;
    RTS_UI64 ulSize; // full size in bytes
    RTS_UI32 ulKind;
    RTS_UI32 ulPadding2;
} SysDirInfo;
static_assert(sizeof(SysDirInfo) == 32, "SysDirInfo is 32 bytes");

RTS_API RTS_HANDLE SysDirOpen(const char* pszDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo,
                              RTS_RESULT* pResult);
RTS_API RTS_RESULT SysDirRead(RTS_HANDLE hDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo);
RTS_API RTS_RESULT SysDirClose(RTS_HANDLE hDir);
RTS_API RTS_RESULT SysDirCreate(const char* pszDir);
RTS_API RTS_RESULT SysDirCreate2(const char* pszDir, RTS_BOOL bCreateParent);
// Creates a folder with its parents (or keeps the one that exists) and lets
// only its owner list or enter it; for folders of secrets such as key files.
RTS_API RTS_RESULT SysDirCreateOwnerOnly(const char* pszDir);
RTS_API RTS_RESULT SysDirDelete(const char* pszDir);
RTS_API RTS_RESULT SysDirDelete2(const char* pszDir, RTS_BOOL bRecursive, RTS_BOOL bKeepDir);
RTS_API RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir);
RTS_API RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_BOOL bRecursive,
                              RTS_BOOL bOverwrite);
RTS_API RTS_RESULT SysDirGetCurrent(char* pszDir, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysDirSetCurrent(const char* pszDir);

// Platform part.
RTS_API RTS_HANDLE SysDirOpen_(const char* pszDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo,
                               RTS_RESULT* pResult);
RTS_API RTS_RESULT SysDirRead_(RTS_HANDLE hDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo);
RTS_API RTS_RESULT SysDirClose_(RTS_HANDLE hDir);
RTS_API RTS_RESULT SysDirCreate_(const char* pszDir);
RTS_API RTS_RESULT SysDirSetOwnerOnly_(const char* pszDir);
RTS_API RTS_RESULT SysDirDelete_(const char* pszDir);
RTS_API RTS_RESULT SysDirRename_(const char* pszOldDir, const char* pszNewDir);
RTS_API RTS_RESULT SysDirGetCurrent_(char* pszDir, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysDirSetCurrent_(const char* pszDir);

#include "runtime/CM/CmpEntryKit.h"
CMP_DECLARE_ENTRY(SysDir)
