// The settings database: its name and files, updates, and the get and set
// functions over the whole set.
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

// ---- the database -----------------------------------------------------------------

static RTS_RESULT SetDatabaseName(const char* pszName);

// The body builds strings, which can throw when memory runs out, so it runs inside rts::NoThrow;
// the same split into wrapper and body is used by the other entry points that build text.
RTS_RESULT SettgSetDatabaseName(const char* pszName)
{
    return rts::NoThrow([&] { return SetDatabaseName(pszName); });
}

// The order matters: the old set is closed, the limits are reset, the main file is opened, its own
// settings are read, and then the files it references are opened. Once the main file is open the
// result is ERR_OK, even when a referenced file cannot be opened.
static RTS_RESULT SetDatabaseName(const char* pszName)
{
    if (pszName == nullptr || pszName[0] == 0)
        return ERR_PARAMETER;
    // Held for the whole change of set. The lock is recursive, so the calls to SettgGetIntValue
    // further down can take it again on this thread.
    Guard g(D().lock);
    // A new name replaces the whole set.
    CloseSet();
    Prepare();
    D().eol = "\r\n";
    // Back to the default, so that a cap taken from the previous main file does not decide whether
    // this one may be opened.
    D().maxFileSize = SETTG_MAX_FILE_SIZE;
    D().rangeLogged.clear();
    // Known from the start, so its name counts as protected (and passes
    // unmapped) while it is opened, also under forced paths.
    D().mainName = pszName;
    D().hasMain = true;
    RTS_RESULT r;
    // Flags are 0 here, while references pass INI_CREATE: a missing main file must show up as a
    // failure so that the template gets its turn.
    SettingsFile* main = OpenFile(pszName, 0, &r);
    if (main == nullptr && (r == ERR_OVERFLOW || r == ERR_NO_MEMORY)) {
        // Present but refused (too large, no memory): the template must not replace it.
        D().hasMain = false;
        D().mainName.clear();
        return r;
    }
    // For the name conf/Device the target is conf/Device.cfg and the template is conf/Master.cfg.
    // If the copy fails, main stays null and the call ends with ERR_NOT_FOUND.
    if (main == nullptr) {
        // The copy goes to the very name the second open reads.
        std::string target = WithExtension(pszName);
        // The template lies beside the main file, never in the current directory
        // of a process whose main file has a folder.
        std::string master = FolderOf(target) + kMaster;
        RTS_SIZE copied;
        if (SysFileCopy(target.c_str(), master.c_str(), &copied) == ERR_OK)
            main = OpenFile(pszName, 0, &r);
        if (main == nullptr) {
            D().hasMain = false;
            D().mainName.clear();
            return ERR_NOT_FOUND;
        }
    }
    // The record's own name, extension included, replaces the caller's. IniDelete compares szName
    // with mainName to notice that the main file goes away, so the two must be equal.
    D().mainName = main->szName;
    D().hasMain = true;

    // The main file's own cap holds for its references and every re-read.
    RTS_I32 cap = 0;
    // A missing or out-of-range value fails the read, and text that is no number reads as 0, so in
    // both cases the default cap stays. The sign is tested before the cast to RTS_SIZE.
    if (SettgGetIntValue(kSection, "MaxFileSize", &cap, 0, 0) == ERR_OK && cap > 0)
        D().maxFileSize = (RTS_SIZE)cap;

    RTS_I32 wp = 0;
    // The result can be ignored: a missing value stores the default 0, and a failed re-read leaves
    // wp at its preset 0.
    SettgGetIntValue(kSection, "IsWriteProtected", &wp, 0, 0);
    TestWriteProtection(main, wp);

    // Number 0 may be missing, so a list can start at 0 or 1; the first gap after that ends it.
    // With keys 1 and 2 both are read; with 0, 1 and 3 the loop stops at 2 and 3 is not reached.
    for (int n = 0;; ++n) {
        char key[64];
        std::snprintf(key, sizeof(key), "FileReference.%d", n);
        // Only the main file names referenced files.
        std::string_view v;
        if (!LookupIn(main, kSection, key, &v)) {
            if (n == 0)
                continue;
            break;
        }
        // Copied out of the main file's text before other files are opened and edited. At most 254
        // characters of the entry are used.
        std::string item(v.substr(0, 254));
        // The text before the first comma is the file, the rest are section names. "Extra.cfg,
        // SecA ,SecB" gives the file Extra.cfg and the sections SecA and SecB; blanks are trimmed
        // from the sections but not from the file name.
        size_t comma = item.find(',');
        std::string file = item.substr(0, comma);
        // A bare name lies beside the main file, not in the current directory.
        if (file.find_first_of("/\\") == std::string::npos)
            file = FolderOf(D().mainName) + file;
        // A reference that cannot be opened or created is skipped, and the numbering goes on with
        // the next one.
        SettingsFile* ref = OpenFile(file.c_str(), INI_CREATE, &r);
        if (ref == nullptr)
            continue;
        std::string filter;
        while (comma != std::string::npos) {
            size_t b = comma + 1;
            // Moved on before the checks below, so that their continue statements go to the next
            // section name instead of repeating this one.
            comma = item.find(',', b);
            std::string sec = item.substr(b, comma == std::string::npos ? std::string::npos : comma - b);
            size_t s0 = sec.find_first_not_of(" \t");
            if (s0 == std::string::npos)
                continue;
            sec = sec.substr(s0);
            size_t s1 = sec.find_last_not_of(" \t");
            sec = sec.substr(0, s1 + 1);
            if (!NameOk(sec.c_str()))
                continue;
            // A section named by the reference but absent from the file is appended empty. The
            // edit works on a copy, because EditText replaces the text that TextOf looks at.
            if (rts::ini::FindSection(TextOf(ref), sec) == rts::ini::npos) {
                std::string t(TextOf(ref));
                rts::ini::AppendSection(t, sec, D().eol);
                EditText(ref, t);
                SaveFile(ref);
            }
            // Each name keeps its own brackets, so SecA and SecB become [SecA][SecB] and one name
            // cannot run into the next.
            filter += "[" + sec + "]";
        }
        CopyName(ref->szFilter, sizeof(ref->szFilter), filter);
        char wpKey[80];
        std::snprintf(wpKey, sizeof(wpKey), "FileReference.%d.IsWriteProtected", n);
        RTS_I32 rwp = 0;
        SettgGetIntValue(kSection, wpKey, &rwp, 0, 0);
        TestWriteProtection(ref, rwp);
    }
    return ERR_OK;
}

// A name is complete only if its terminating zero fits too: ten characters need a ulSize of 11,
// and with 10 the result is ERR_BUFFER_TOO_SMALL.
RTS_RESULT SettgGetDatabaseName(char* pszName, RTS_SIZE ulSize)
{
    if (pszName == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    if (!D().hasMain)
        return ERR_NOT_INITIALIZED;
    CopyName(pszName, ulSize, D().mainName);
    return D().mainName.size() < ulSize ? ERR_OK : ERR_BUFFER_TOO_SMALL;
}

// Updates nest by counting, and each call needs its own SettgEndUpdate. The counter is atomic, so
// no lock is taken here.
RTS_RESULT SettgBeginUpdate(void)
{
    D().updates.fetch_add(1);
    return ERR_OK;
}

static RTS_RESULT SettgEndUpdateBody(void);

RTS_RESULT SettgEndUpdate(void)
{
    return rts::NoThrow([&] { return SettgEndUpdateBody(); });
}

// With two updates open, the first end lowers the count from 2 to 1 and returns
// ERR_REQUEST_PENDING; the second brings it to 0 and saves the files with a pending write.
static RTS_RESULT SettgEndUpdateBody(void)
{
    Guard g(D().lock);
    int n = D().updates.load();
    // An end without a begin is refused, so the count does not drop below zero. The check and the
    // decrement share one lock, so two threads cannot both end the last update.
    if (n <= 0)
        return ERR_NOT_INITIALIZED;
    // fetch_sub returns the old count, hence the extra minus one. The count is already 0 when
    // SaveFile runs below, so those saves happen with this update closed.
    if (D().updates.fetch_sub(1) - 1 > 0)
        return ERR_REQUEST_PENDING;
    // Files that no write touched are left as they are on disk.
    RTS_RESULT first = ERR_OK;
    for (auto* f : D().files) {
        if (!f->bWritePending)
            continue;
        RTS_RESULT r = SaveFile(f);
        // A failed save does not stop the loop; the remaining files are still tried and the first
        // error is reported.
        if (first == ERR_OK)
            first = r;
    }
    return first;
}

RTS_I32 SettgGetAccessCounter_(RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    return D().updates.load();
}

// ---- get functions ------------------------------------------------------------------

static RTS_RESULT SettgGetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32* piValue,
                                       RTS_I32 iDefault, RTS_UI32 ulFlags);

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_UI32 ulFlags)
{
    return rts::NoThrow([&] { return SettgGetIntValueBody(pszSection, pszKey, piValue, iDefault, ulFlags); });
}

// When the value is missing or does not fit, the caller gets iDefault together with ERR_FAILED.
// After a failed re-read that error is returned and *piValue is left untouched.
static RTS_RESULT SettgGetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32* piValue,
                                       RTS_I32 iDefault, RTS_UI32 ulFlags)
{
    if (piValue == nullptr)
        return ERR_PARAMETER;
    Guard g(D().lock);
    std::string v;
    RTS_RESULT r = GetRaw(pszSection, pszKey, ulFlags, &v);
    if (IsRereadError(r))
        return r;
    RTS_I32 parsed = 0;
    // The length limit is tested before parsing. Text such as "abc" counts as the number 0 with
    // ERR_OK, so it does not lead to the default.
    bool fits = r == ERR_OK && v.size() <= SETTG_MAX_INT_TEXT && ParseInt(v, &parsed);
    if (!fits) {
        // Only a value that was found and is short enough but overflows 32 bits is noted; a
        // missing or overlong one gives the default without a note.
        if (r == ERR_OK && v.size() <= SETTG_MAX_INT_TEXT)
            NoteOutOfRange(pszSection, pszKey, iDefault);
        *piValue = iDefault;
        return ERR_FAILED;
    }
    *piValue = parsed;
    return ERR_OK;
}

static RTS_RESULT SettgGetStringValueBody(const char* pszSection, const char* pszKey, char* pszValue,
                                          RTS_I32* piSize, const char* pszDefault, RTS_UI32 ulFlags);

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_UI32 ulFlags)
{
    return rts::NoThrow([&] { return SettgGetStringValueBody(pszSection, pszKey, pszValue, piSize, pszDefault, ulFlags); });
}

// A text value under the lock: the stored text converted by `convert`, else the
// default; without either the buffer is emptied and the read fails.
template <class Ch, class Convert>
static RTS_RESULT GetTextValue(const char* pszSection, const char* pszKey, Ch* pValue, RTS_I32* piSize,
                               const Ch* pDefault, RTS_UI32 ulFlags, Convert convert)
{
    // piSize is required even when only measuring, since the length is handed back through it.
    if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr)
        return ERR_PARAMETER;
    // A null buffer asks for the needed size, so the incoming *piSize matters only with a real
    // buffer. It must be positive there, because CopyValue subtracts one for the terminating zero.
    if (pValue != nullptr && *piSize <= 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    std::string v;
    RTS_RESULT r = GetRaw(pszSection, pszKey, ulFlags, &v);
    if (IsRereadError(r))
        return r;
    bool found = r == ERR_OK;
    std::basic_string<Ch> text;
    if (found) {
        text = convert(std::move(v));
    } else if (pDefault != nullptr) {
        text = pDefault;
    } else {
        if (pValue != nullptr)
            pValue[0] = 0;
        *piSize = 0;
        return ERR_FAILED;
    }
    // A default is copied by the same rules but reports ERR_FAILED, so the caller can tell it from
    // a stored value; a cut text reports ERR_BUFFER_TOO_SMALL in either case. "hello" with *piSize
    // 4 yields "hel" and size 3, and a null buffer yields size 6.
    return CopyValue(text.data(), text.size(), pValue, piSize, found ? ERR_OK : ERR_FAILED);
}

static RTS_RESULT SettgGetStringValueBody(const char* pszSection, const char* pszKey, char* pszValue,
                                          RTS_I32* piSize, const char* pszDefault, RTS_UI32 ulFlags)
{
    return GetTextValue(pszSection, pszKey, pszValue, piSize, pszDefault, ulFlags,
                        [](std::string v) { return v; });
}

static RTS_RESULT SettgGetWStringValueBody(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                           RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags);

RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piSize,
                                const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags)
{
    return rts::NoThrow([&] { return SettgGetWStringValueBody(pszSection, pszKey, pwszValue, piSize, pwszDefault, ulFlags); });
}

// Sizes count wide characters, not bytes. The stored text is unescaped before it is measured or
// cut, whereas a default is taken as it is.
static RTS_RESULT SettgGetWStringValueBody(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                           RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags)
{
    return GetTextValue(pszSection, pszKey, pwszValue, piSize, pwszDefault, ulFlags,
                        [](std::string v) { return UnescapeW(v); });
}

// ---- set functions ------------------------------------------------------------------

static RTS_RESULT SettgSetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix);

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix)
{
    return rts::NoThrow([&] { return SettgSetIntValueBody(pszSection, pszKey, iValue, iRadix); });
}

// Numbers are compared rather than texts: setting 16 over a stored 0x10 writes nothing and keeps
// the hexadecimal notation, whatever iRadix says.
static RTS_RESULT SettgSetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix)
{
    Guard g(D().lock);
    std::string cur;
    RTS_I32 stored = 0;
    bool found = GetRaw(pszSection, pszKey, 0, &cur) == ERR_OK && cur.size() <= SETTG_MAX_INT_TEXT;
    if (found && ParseInt(cur, &stored) && stored == iValue)
        return ERR_OK;
    // The longest text is -2147483648, 11 characters and a zero. In radix 16 a value of -1 becomes
    // 0xFFFFFFFF, which ParseInt takes as a 32-bit pattern and turns back into -1.
    char text[24];
    // Only radix 16 carries a mark that the reader knows; others are stored in decimal.
    if (iRadix == 16)
        std::snprintf(text, sizeof(text), "0x%X", (unsigned)iValue);
    else
        std::snprintf(text, sizeof(text), "%d", (int)iValue);
    return WriteRaw(pszSection, pszKey, text);
}

static RTS_RESULT SettgSetStringValueBody(const char* pszSection, const char* pszKey, const char* pszValue,
                                          RTS_I32 iLength);

RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLength)
{
    return rts::NoThrow([&] { return SettgSetStringValueBody(pszSection, pszKey, pszValue, iLength); });
}

static RTS_RESULT SettgSetStringValueBody(const char* pszSection, const char* pszKey, const char* pszValue,
                                          RTS_I32 iLength)
{
    if (pszValue == nullptr)
        return ERR_PARAMETER;
    // A negative iLength means up to the terminating zero. Otherwise strnlen stops at iLength or
    // at an earlier zero, so the caller's text need not be terminated within that length.
    size_t n = iLength < 0 ? std::strlen(pszValue) : strnlen(pszValue, (size_t)iLength);
    std::string_view v(pszValue, n);
    Guard g(D().lock);
    std::string cur;
    // Whole texts are compared, so a longer stored value is always rewritten.
    if (GetRaw(pszSection, pszKey, 0, &cur) == ERR_OK && cur == v)
        return ERR_OK;
    return WriteRaw(pszSection, pszKey, v);
}

static RTS_RESULT SettgSetWStringValueBody(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                           RTS_I32 iCount);

RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                RTS_I32 iCount)
{
    return rts::NoThrow([&] { return SettgSetWStringValueBody(pszSection, pszKey, pwszValue, iCount); });
}

static RTS_RESULT SettgSetWStringValueBody(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                           RTS_I32 iCount)
{
    if (pwszValue == nullptr)
        return ERR_PARAMETER;
    size_t n = 0;
    while (pwszValue[n] != 0 && (iCount < 0 || n < (size_t)iCount))
        ++n;
    Guard g(D().lock);
    std::string cur;
    // The decoded texts are compared, because a printable character may be stored escaped or
    // plain: two different stored forms can mean the same value and then need no write.
    if (GetRaw(pszSection, pszKey, 0, &cur) == ERR_OK && UnescapeW(cur) == std::u16string(pwszValue, n))
        return ERR_OK;
    return WriteRaw(pszSection, pszKey, EscapeW(pwszValue, n));
}

static RTS_RESULT SettgRemoveKeyBody(const char* pszSection, const char* pszKey);

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey)
{
    return rts::NoThrow([&] { return SettgRemoveKeyBody(pszSection, pszKey); });
}

// Only the first file in set order that holds the key is changed, so a further file with the same
// key then supplies the value.
static RTS_RESULT SettgRemoveKeyBody(const char* pszSection, const char* pszKey)
{
    Guard g(D().lock);
    if (!D().exists)
        return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr || pszKey == nullptr)
        return ERR_PARAMETER;
    SettingsFile* f = FindValue(pszSection, pszKey, nullptr);
    if (f == nullptr)
        return ERR_NOT_FOUND;
    if (f->bWriteProtected)
        return ERR_NOT_PERMITTED;
    std::string t(TextOf(f));
    size_t hdr = rts::ini::FindSection(t, pszSection);
    if (hdr == rts::ini::npos || !rts::ini::RemoveKey(t, hdr, pszKey))
        return ERR_NOT_FOUND;
    // The new text must be in the record before SaveFile writes it; if the edit is refused,
    // nothing is saved.
    RTS_RESULT r = EditText(f, t);
    return r != ERR_OK ? r : SaveFile(f);
}

static RTS_RESULT SettgClearComponentBody(const char* pszSection);

RTS_RESULT SettgClearComponent(const char* pszSection)
{
    return rts::NoThrow([&] { return SettgClearComponentBody(pszSection); });
}

// Works through all files whose filter admits the section, not just the first. The result is that
// of the last file holding the section, and ERR_NOT_FOUND remains if none does.
static RTS_RESULT SettgClearComponentBody(const char* pszSection)
{
    Guard g(D().lock);
    if (!D().exists)
        return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT result = ERR_NOT_FOUND;
    for (auto* f : D().files) {
        if (!FilterAllows(f, pszSection))
            continue;
        std::string t(TextOf(f));
        size_t hdr = rts::ini::FindSection(t, pszSection);
        if (hdr == rts::ini::npos)
            continue;
        // A protected file is left as it is, but the loop goes on to the files after it.
        if (f->bWriteProtected) {
            result = ERR_NOT_PERMITTED;
            continue;
        }
        rts::ini::RemoveAllKeys(t, hdr);
        result = EditText(f, t);
        if (result == ERR_OK)
            result = SaveFile(f);
    }
    return result;
}
