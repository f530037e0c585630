// Settings by section and key, with defaults: a missing key yields the default
// and ERR_FAILED. Values live in ini-style files held in memory: the
// main file named by SettgSetDatabaseName and the files its [CmpSettings]
// FileReference.<n> keys name. Writes are saved at once through "name_"
// unless an update bracket is open.
//
// Values read back exactly as written: texts holding ';', '"', control
// characters, brackets or leading/trailing blanks are refused (24); UTF-16
// values are escaped so that every text reads back. Section and key names that
// could start a line of their own (control characters, "[]=;\"", outer blanks,
// more than SETTG_MAX_NAME characters) are refused with ERR_NOT_SUPPORTED.
//
// Thread rules: any thread, also before the component manager has started.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"


#define SETTG_MAX_NAME 254      // characters of a section or key name
#define SETTG_MAX_INT_TEXT 49   // characters of an integer's text
#define SETTG_MAX_WSTRING_TEXT 512 // characters of a stored escaped UTF-16 text
// Bytes of a settings file read whole; above it the file is refused with
// ERR_OVERFLOW and one log line. The main file's [CmpSettings] "MaxFileSize"
// sets it for its references and later re-reads.
#define SETTG_MAX_FILE_SIZE ((RTS_SIZE)16 * 1024 * 1024)

// Flags of the get functions: re-read every file of the set first.
#define SETTG_REREAD 1

RTS_API RTS_RESULT SettgSetDatabaseName(const char* pszName);
RTS_API RTS_RESULT SettgGetDatabaseName(char* pszName, RTS_SIZE ulSize);
RTS_API RTS_RESULT SettgBeginUpdate(void);
// ERR_NOT_INITIALIZED without an open bracket, ERR_REQUEST_PENDING while brackets
// remain, else the first save error.
RTS_API RTS_RESULT SettgEndUpdate(void);
RTS_API RTS_I32 SettgGetAccessCounter_(RTS_RESULT* pResult);

RTS_API RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                                    RTS_UI32 ulFlags);
// Copies at most *piSize - 1 characters; *piSize = characters copied. A null
// buffer only measures: *piSize = length + 1.
RTS_API RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                                       const char* pszDefault, RTS_UI32 ulFlags);
RTS_API RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                        RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags);
// Radix 16 writes "0x" and upper-case digits; any other radix writes decimal.
RTS_API RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix);
// Writes the first iLength characters (up to the text's end; negative: all).
RTS_API RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue,
                                       RTS_I32 iLength);
RTS_API RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                        RTS_I32 iCount);
RTS_API RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey);
RTS_API RTS_RESULT SettgClearComponent(const char* pszSection);

// ---- one settings file --------------------------------------------------------------
typedef struct {
    RTS_HANDLE hFile;   // open only during a load, a creation or a test
    RTS_HANDLE hLock;   // lock of this record's text
    RTS_UI64 ulTextLen; // bytes of text
    char* pszText;      // the whole content and two zero bytes; null after a failed read
    RTS_I32 bWriteProtected;
    RTS_I32 bWritePending;
    char szName[255];
    char szFilter[255]; // bracketed section names; empty: every section
} SettingsFile;
static_assert(sizeof(SettingsFile) == 552, "a settings-file record is 552 bytes");

// Flags of IniOpen.
#define INI_CREATE 0x1
#define INI_DELETE_FIRST 0x2
#define INI_OPEN_APPEND 0x4

RTS_API SettingsFile* IniOpen(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_API SettingsFile* IniOpen2(const char* pszName, const char* pData, RTS_SIZE ulLength, RTS_RESULT* pResult);
RTS_API RTS_RESULT IniClose(SettingsFile* pFile);
RTS_API RTS_RESULT IniDelete(SettingsFile* pFile);
RTS_API RTS_RESULT IniReadValue(SettingsFile* pFile, const char* pszSection, const char* pszKey, char* pszValue,
                                RTS_I32* piSize);
// The pointer points into the file's text: valid only until the next write to,
// re-read or deletion of that file (take the caller's own copy at once).
RTS_API RTS_RESULT IniReadValue2(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                 const char** ppszValue);
// With a null key: adds the section when missing.
RTS_API RTS_RESULT IniWriteValue(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                 const char* pszValue, RTS_I32 iLength);
// ulSectionPos: position of a section header's '[' in the file's text.
RTS_API RTS_RESULT IniRemoveKey(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey);
RTS_API RTS_RESULT IniRemoveAllKeys(SettingsFile* pFile, RTS_SIZE ulSectionPos);
RTS_API RTS_I32 IniIsWriteProtected(SettingsFile* pFile, RTS_RESULT* pResult);
RTS_API RTS_RESULT IniSetFilter(SettingsFile* pFile, const char* pszFilter);
RTS_API RTS_RESULT IniCheckFilter(SettingsFile* pFile, const char* pszSection);

#include "runtime/CM/CmpEntryKit.h"
CMP_DECLARE_ENTRY(CmpSettings)
