// Single settings files: opened apart from the set, read and written on their own.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/CmpStd/CmpNoCase.h"
#include "os/SysFile/SysFileItf.h"
#include "os/SysSem/SysSemItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpSettings/IniText.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "runtime/CmpSettings/CmpSettingsInternal.h"

using namespace settg;

// ---- one settings file ------------------------------------------------------------

static SettingsFile* OpenOne(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult);

SettingsFile* IniOpen(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult)
{
    return rts::NoThrowPtr<SettingsFile>(pResult, [&] { return OpenOne(pszName, ulFlags, pResult); });
}

// OpenFile works on the shared set, so a name that is already open gives the existing record, and
// changes through it are seen by the get functions as well.
static SettingsFile* OpenOne(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult)
{
    if (pszName == nullptr || pszName[0] == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    Guard g(D().lock);
    Prepare();
    return OpenFile(pszName, ulFlags, pResult);
}

// Builds a record from text in memory without opening a file. A null pData is accepted only with
// length 0, which gives an empty record.
SettingsFile* IniOpen2(const char* pszName, const char* pData, RTS_SIZE ulLength, RTS_RESULT* pResult)
{
    if (pszName == nullptr || (pData == nullptr && ulLength > 0)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    Guard g(D().lock);
    Prepare();
    auto* f = new (std::nothrow) SettingsFile{};
    if (f == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // Set explicitly, because the zeroed record need not mean "no handle". The lock has to exist
    // before SetText, since a record's lock is taken while its text is replaced.
    f->hFile = RTS_INVALID_HANDLE;
    f->hLock = SysSemCreate(nullptr);
    CopyName(f->szName, sizeof(f->szName), WithExtension(pszName));
    RTS_RESULT r = SetText(f, pData, (size_t)ulLength);
    // The record is not in the set yet, so it must be freed here or nobody would own it.
    if (r != ERR_OK) {
        FreeRecord(f);
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    // From here the set owns the record: IniDelete releases it, or the destructor of Db does at
    // the end of the process.
    D().files.push_back(f);
    RTS_SETRESULT(pResult, ERR_OK);
    return f;
}

// Closes only the file handle. The record and its text stay in the set, so pFile can still be read
// and written afterwards; IniDelete is what ends its life.
RTS_RESULT IniClose(SettingsFile* pFile)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_PARAMETER;
    CloseHandle(pFile);
    return ERR_OK;
}

RTS_RESULT IniDelete(SettingsFile* pFile)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    auto& v = D().files;
    // Taken out of the list before it is freed, so that no later walk over the set meets a dead
    // pointer. The caller's pFile must not be used again.
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == pFile) {
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    // Needs szName and therefore comes before FreeRecord. Without this step SettgGetDatabaseName
    // would go on reporting a main file that is gone.
    if (D().hasMain && D().mainName == pFile->szName) {
        D().hasMain = false;
        D().mainName.clear();
    }
    FreeRecord(pFile);
    return ERR_OK;
}

static RTS_RESULT IniReadValueBody(SettingsFile* pFile, const char* pszSection, const char* pszKey, char* pszValue,
                                   RTS_I32* piSize);

RTS_RESULT IniReadValue(SettingsFile* pFile, const char* pszSection, const char* pszKey, char* pszValue,
                        RTS_I32* piSize)
{
    return rts::NoThrow([&] { return IniReadValueBody(pFile, pszSection, pszKey, pszValue, piSize); });
}

// Searches this record only, ignoring its filter and the other files of the set.
static RTS_RESULT IniReadValueBody(SettingsFile* pFile, const char* pszSection, const char* pszKey, char* pszValue,
                                   RTS_I32* piSize)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    if (pszSection == nullptr || pszKey == nullptr)
        return ERR_PARAMETER;
    std::string_view v;
    rts::ini::KeyPos k;
    if (!rts::ini::LookupAnyHeader(TextOf(pFile), pszSection, pszKey, &v, &k))
        return ERR_NOT_FOUND;
    NoteLineEnd(k);
    // Without piSize the call is a mere test for existence: ERR_OK says that the key is there.
    if (piSize == nullptr)
        return ERR_OK;
    // Checked after the lookup, so a missing key reports ERR_NOT_FOUND even when the size is
    // unusable.
    if (pszValue != nullptr && *piSize <= 0)
        return ERR_PARAMETER;
    return CopyValue(v.data(), v.size(), pszValue, piSize, ERR_OK);
}

static RTS_RESULT IniReadValue2Body(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                    const char** ppszValue);

RTS_RESULT IniReadValue2(SettingsFile* pFile, const char* pszSection, const char* pszKey, const char** ppszValue)
{
    return rts::NoThrow([&] { return IniReadValue2Body(pFile, pszSection, pszKey, ppszValue); });
}

// Hands out a pointer into the record's text instead of a copy. The value is not ended by a zero
// of its own and no length is returned; the pointer holds only until the text is replaced or the
// record is deleted.
static RTS_RESULT IniReadValue2Body(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                    const char** ppszValue)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    if (pszSection == nullptr || pszKey == nullptr || ppszValue == nullptr)
        return ERR_PARAMETER;
    // Matches .cfg anywhere in the name, in lower case only. A record created by IniOpen2 as Data
    // is named Data.cfg and is refused, while Data.ini is served.
    if (std::strstr(pFile->szName, ".cfg") != nullptr)
        return ERR_ACCESS_DENIED;
    std::string_view v;
    rts::ini::KeyPos k;
    if (!rts::ini::LookupAnyHeader(TextOf(pFile), pszSection, pszKey, &v, &k))
        return ERR_NOT_FOUND;
    NoteLineEnd(k);
    *ppszValue = v.data();
    return ERR_OK;
}

static RTS_RESULT IniWriteValueBody(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                    const char* pszValue, RTS_I32 iLength);

RTS_RESULT IniWriteValue(SettingsFile* pFile, const char* pszSection, const char* pszKey, const char* pszValue,
                         RTS_I32 iLength)
{
    return rts::NoThrow([&] { return IniWriteValueBody(pFile, pszSection, pszKey, pszValue, iLength); });
}

// A null key only makes sure that the section exists; with a key the value is replaced or added.
// Everything is prepared on a copy, so a refusal on the way leaves the record's text unchanged.
static RTS_RESULT IniWriteValueBody(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                    const char* pszValue, RTS_I32 iLength)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    if (pszSection == nullptr)
        return ERR_PARAMETER;
    if (!NameOk(pszSection))
        return ERR_NOT_SUPPORTED;
    std::string t(TextOf(pFile));
    if (pszKey == nullptr) {
        if (rts::ini::FindSection(t, pszSection) != rts::ini::npos)
            return ERR_OK;
        rts::ini::AppendSection(t, pszSection, D().eol);
        RTS_RESULT r = EditText(pFile, t);
        if (r != ERR_OK)
            return r;
        SaveFile(pFile);
        return ERR_OK;
    }
    if (pszValue == nullptr)
        return ERR_PARAMETER;
    // A negative iLength takes the text up to its zero; otherwise at most iLength characters are
    // used, fewer if a zero comes first.
    size_t n = iLength < 0 ? std::strlen(pszValue) : strnlen(pszValue, (size_t)iLength);
    std::string_view v(pszValue, n);
    if (!NameOk(pszKey) || !ValueOk(v))
        return ERR_NOT_SUPPORTED;
    // A refused write closes the file handle as well, just as a finished one does below.
    if (!FilterAllows(pFile, pszSection) || pFile->bWriteProtected) {
        CloseHandle(pFile);
        return ERR_NOT_PERMITTED;
    }
    rts::ini::KeyPos k;
    // Only the position is wanted, so no value is asked for. The lookup runs on the copy t,
    // because k.eq must be an offset into the very text that ReplaceValue edits.
    if (rts::ini::LookupAnyHeader(t, pszSection, pszKey, nullptr, &k)) {
        NoteLineEnd(k);
        rts::ini::ReplaceValue(t, k.eq, v);
    } else if (!rts::ini::AddKey(t, pszSection, pszKey, v, D().eol)) {
        return ERR_FAILED;
    }
    RTS_RESULT r = EditText(pFile, t);
    if (r != ERR_OK)
        return r;
    r = SaveFile(pFile);
    // Closed whether or not the save worked; the save's own result is what the caller gets.
    CloseHandle(pFile);
    return r;
}

static RTS_RESULT IniRemoveKeyBody(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey);

RTS_RESULT IniRemoveKey(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey)
{
    return rts::NoThrow([&] { return IniRemoveKeyBody(pFile, ulSectionPos, pszKey); });
}

// ulSectionPos is an offset into the record's current text, so one obtained before another edit
// may no longer fit. Unlike SettgRemoveKey this changes the record without calling SaveFile.
static RTS_RESULT IniRemoveKeyBody(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    // An empty text has length 0, so even position 0 is refused.
    if (pszKey == nullptr || ulSectionPos >= pFile->ulTextLen)
        return ERR_PARAMETER;
    std::string t(TextOf(pFile));
    if (!rts::ini::RemoveKey(t, (size_t)ulSectionPos, pszKey))
        return ERR_NOT_FOUND;
    return EditText(pFile, t);
}

static RTS_RESULT IniRemoveAllKeysBody(SettingsFile* pFile, RTS_SIZE ulSectionPos);

RTS_RESULT IniRemoveAllKeys(SettingsFile* pFile, RTS_SIZE ulSectionPos)
{
    return rts::NoThrow([&] { return IniRemoveAllKeysBody(pFile, ulSectionPos); });
}

// Follows the same rules for the position and likewise does not save. When RemoveAllKeys rejects
// the position, that counts as a wrong parameter, not as a missing key.
static RTS_RESULT IniRemoveAllKeysBody(SettingsFile* pFile, RTS_SIZE ulSectionPos)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    if (ulSectionPos >= pFile->ulTextLen)
        return ERR_PARAMETER;
    std::string t(TextOf(pFile));
    if (!rts::ini::RemoveAllKeys(t, (size_t)ulSectionPos))
        return ERR_PARAMETER;
    return EditText(pFile, t);
}

RTS_I32 IniIsWriteProtected(SettingsFile* pFile, RTS_RESULT* pResult)
{
    Guard g(D().lock);
    if (!Valid(pFile)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        // 0 is also the answer for an unprotected file, so only pResult tells an invalid record
        // apart.
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return pFile->bWriteProtected;
}

RTS_RESULT IniSetFilter(SettingsFile* pFile, const char* pszFilter)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_PARAMETER;
    // A null filter is stored as an empty one. The new filter replaces the old one completely,
    // including one built from a file reference.
    CopyName(pFile->szFilter, sizeof(pFile->szFilter), pszFilter != nullptr ? pszFilter : "");
    return ERR_OK;
}

static RTS_RESULT IniCheckFilterBody(SettingsFile* pFile, const char* pszSection);

RTS_RESULT IniCheckFilter(SettingsFile* pFile, const char* pszSection)
{
    return rts::NoThrow([&] { return IniCheckFilterBody(pFile, pszSection); });
}

// ERR_FAILED means that the filter excludes the section, while ERR_PARAMETER means that the
// question itself was invalid.
static RTS_RESULT IniCheckFilterBody(SettingsFile* pFile, const char* pszSection)
{
    Guard g(D().lock);
    if (!Valid(pFile) || pszSection == nullptr)
        return ERR_PARAMETER;
    return FilterAllows(pFile, pszSection) ? ERR_OK : ERR_FAILED;
}
