// File access and file-name mapping (component SysFile, `CMPID_SysFile`).
//
// Every public function maps its names through the path tables built from
// [SysFile] at CH_INIT; before that hook names pass through unmapped, which is
// how the settings file is read at start-up. Functions ending in '_' are the
// platform part and take mapped names.
//
// The test functions SysFileIsBlacklisted, SysFileIsInvisible,
// SysFileIsOnlineAccessDenied and SysFileIsOnlineModifyAccessDenied answer
// ERR_OK for yes and ERR_FAILED for no.
//
// Case rules: mapping and the inside/outside test compare case-sensitively
// (Linux file names); the protected-file test ignores case.
//
// Thread rules: any thread. One handle must not be used by two tasks at once;
// opening and closing are safe against each other.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

#define CLASSID_CSysFile 0x104

// Open modes.
#define AM_READ 0
#define AM_WRITE 1
#define AM_APPEND 2
#define AM_READ_PLUS 3
#define AM_WRITE_PLUS 4
#define AM_APPEND_PLUS 5

// Record status.
#define FS_OK 0
#define FS_NO_FILE 1
#define FS_EOF 4

// Path types of SysFileGetPath2 and friends.
#define PT_FILE_DIR 0
#define PT_FILE_DIR_IEC 1
#define PT_FULL 2
#define PT_FULL_IEC 3

// Placeholder entry flags.
#define SYSFILE_PH_VIEW 0x01
#define SYSFILE_PH_VOLATILE 0x02
#define SYSFILE_PH_CREATEONWRITE 0x04
#define SYSFILE_PH_TEMPORARY 0x08
#define SYSFILE_PH_VPARENT 0x10

// Flags of SysFileGetNextConfiguredPath2.
#define SYSFILE_ENUM_ALL 0x01
#define SYSFILE_ENUM_VPARENT 0x02

// Events of `CMPID_SysFile`.
#define EVT_SYSFILE_OPENED 0x10001u
#define EVT_SYSFILE_CLOSED 0x10002u
#define EVTPARAMID_SysFileOpen 1
#define EVTPARAMID_SysFileClose 2
#define EVTVERSION_SysFile 1

typedef struct {
    RTS_HANDLE hFile;
    const char* pszPath; // the mapped name (null in the close event)
    RTS_UI32 am;         // open mode (0 in the close event)
} EVTPARAM_SysFile;

// Seconds since 1970 counted in local time.
typedef struct {
    RTS_UI32 ulCreation;
    RTS_UI32 ulLastAccess;
    RTS_UI32 ulLastModification;
} SysFileTimes;

#define SYSFILE_MAX_NAME 255 // bytes of a name buffer, terminator included

// ---- mapping -----------------------------------------------------------------
RTS_API RTS_RESULT SysFileGetFullPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileGetFullPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize);
// Mapped name cut to its directory (path types 0 and 1).
RTS_API RTS_RESULT SysFileGetPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileGetPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileGetIecPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileGetIecPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileSetIecPath(const char* pszPath);

// ---- placeholders -------------------------------------------------------------
RTS_API RTS_RESULT SysFileRegisterPlaceholder(const char* pszPlaceholder, const char* pszPath, RTS_UI32 ulFlags);
RTS_API RTS_HANDLE SysFileGetFirstConfiguredPath(char* pszPath, RTS_SIZE ulPathSize, char* pszPlaceholder,
                                                 RTS_SIZE ulPlaceholderSize, RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hCursor, char* pszPath, RTS_SIZE ulPathSize,
                                                char* pszPlaceholder, RTS_SIZE ulPlaceholderSize,
                                                RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hCursor, char* pszPath, RTS_SIZE ulPathSize,
                                                 char* pszPlaceholder, RTS_SIZE ulPlaceholderSize,
                                                 RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_API const char* SysFileGetPlcLogicPrefix(void);
RTS_API RTS_RESULT SysFilePlcLogicPrefix(char* pszBuffer, RTS_SIZE ulSize, const char* pszSubDir,
                                         const char* pszName, const char* pszSuffix);

// ---- checks (0 yes, 1 no) -----------------------------------------------------
RTS_API RTS_RESULT SysFileIsBlacklisted(const char* pszName);
RTS_API RTS_RESULT SysFileAddToBlacklist(const char* pszText);
// Names are expanded into their mapped, canonical form and must lie inside a
// configured directory; '%' and climbing out are refused.
RTS_API RTS_RESULT SysFileIsOnlineAccessDenied(const char* pszName);
RTS_API RTS_RESULT SysFileIsOnlineModifyAccessDenied(const char* pszName);
RTS_API RTS_RESULT SysFileIsInvisible(const char* pszName);

// ---- file access ----------------------------------------------------------------
RTS_API RTS_HANDLE SysFileOpen(const char* pszFile, RTS_UI32 am, RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysFileOpen_(const char* pszFile, RTS_UI32 am, RTS_RESULT* pResult);
// Opens for writing (created or emptied) a file only its owner may read or
// write, for secrets such as private keys; a symbolic link is not followed.
RTS_API RTS_HANDLE SysFileOpenOwnerOnly(const char* pszFile, RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysFileOpenOwnerOnly_(const char* pszFile, RTS_RESULT* pResult);
// Opens a regular file for reading where a symbolic link in its place is
// refused, not followed; for folders whose entries must not point elsewhere.
RTS_API RTS_HANDLE SysFileOpenNoFollow(const char* pszFile, RTS_RESULT* pResult);
RTS_API RTS_HANDLE SysFileOpenNoFollow_(const char* pszFile, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysFileClose(RTS_HANDLE hFile);
RTS_API RTS_RESULT SysFileClose_(RTS_HANDLE hFile);
RTS_API RTS_UI16 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult);
RTS_API const char* SysFileGetName(RTS_HANDLE hFile, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysFileRead(RTS_HANDLE hFile, unsigned char* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const unsigned char* pbyBuffer, RTS_SIZE ulSize,
                              RTS_RESULT* pResult);
RTS_API RTS_RESULT SysFileDelete(const char* pszFile);
RTS_API RTS_RESULT SysFileDelete_(const char* pszFile);
RTS_API RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile);
// Never replaces an existing target (18).
RTS_API RTS_RESULT SysFileRename(const char* pszOldFile, const char* pszNewFile);
RTS_API RTS_RESULT SysFileRename_(const char* pszOldFile, const char* pszNewFile);
RTS_API RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_SIZE ulOffset);
RTS_API RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_SIZE* pulPos);
RTS_API RTS_SIZE SysFileGetSize(const char* pszFile, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysFileGetSize_(const char* pszFile, RTS_RESULT* pResult);
RTS_API RTS_SIZE SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult);
RTS_API RTS_RESULT SysFileGetTime(const char* pszFile, SysFileTimes* pftFileTime);
RTS_API RTS_RESULT SysFileGetTime_(const char* pszFile, SysFileTimes* pftFileTime);
// ERR_OK when users other than the owner may read the file, ERR_FAILED when
// they may not, ERR_NOT_FOUND when it cannot be opened.
RTS_API RTS_RESULT SysFileIsReadableByOthers(const char* pszFile);
RTS_API RTS_RESULT SysFileIsReadableByOthers_(const char* pszFile);
// ERR_OK only after a short read (status 4) with the position at or behind the end.
RTS_API RTS_RESULT SysFileEOF(RTS_HANDLE hFile);
RTS_API RTS_RESULT SysFileFlush(RTS_HANDLE hFile);
RTS_API RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_SIZE ulSize);
RTS_API RTS_RESULT SysFileCopy(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied);
RTS_API RTS_RESULT SysFileCopy_(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied);

// ---- CRC-32 over a file (byte count 0: the whole file) ---------------------------
RTS_API RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_API RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_API RTS_RESULT SysFileGenerateCRC2_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_API RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_BOOL bUseCache);
RTS_API RTS_RESULT SysFileGenerateCRC3_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC,
                                        RTS_BOOL bUseCache);

// ---- component ---------------------------------------------------------------------
#include "runtime/CM/CmpEntryKit.h"
CMP_DECLARE_ENTRY(SysFile)
