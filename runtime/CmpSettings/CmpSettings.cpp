// The settings records: the set of ini-style files held in memory, read and
// saved through SysFile, edited with the text engine of IniText.h; and the
// component frame. The database functions, the single-file functions and the
// wide-text codec have files of their own.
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

using rts::ContainsNoCase;

namespace settg {

Db& D()
{
    static Db d;
    return d;
}

void CopyName(char* dst, size_t size, const std::string& src)
{
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

bool Valid(const SettingsFile* f)
{
    if (f == nullptr || f == (const SettingsFile*)RTS_INVALID_HANDLE)
        return false;
    for (auto* g : D().files)
        if (g == f)
            return true;
    return false;
}

std::string_view TextOf(const SettingsFile* f)
{
    if (f->pszText == nullptr)
        return {};
    return std::string_view(f->pszText, (size_t)f->ulTextLen);
}

void DropIndex(const SettingsFile* f)
{
    D().index.erase(f);
}

bool LookupIn(const SettingsFile* f, std::string_view sec, std::string_view key, std::string_view* pValue,
              rts::ini::KeyPos* pKey)
{
    try {
        auto& slot = D().index[f];
        if (slot == nullptr)
            slot = std::make_unique<rts::ini::Index>(TextOf(f));
        return slot->Lookup(TextOf(f), sec, key, pValue, pKey);
    } catch (const std::bad_alloc&) {
        DropIndex(f);
        return rts::ini::Lookup(TextOf(f), sec, key, pValue, pKey);
    }
}

RTS_RESULT SetText(SettingsFile* f, const char* data, size_t len)
{
    char* p = (char*)std::malloc(len + 2);
    if (p == nullptr)
        return ERR_NO_MEMORY;
    if (len > 0)
        std::memcpy(p, data, len);
    p[len] = 0;
    p[len + 1] = 0;
    if (f->hLock != RTS_INVALID_HANDLE)
        SysSemEnter(f->hLock);
    std::free(f->pszText);
    f->pszText = p;
    f->ulTextLen = len;
    DropIndex(f);
    if (f->hLock != RTS_INVALID_HANDLE)
        SysSemLeave(f->hLock);
    return ERR_OK;
}

void CloseHandle(SettingsFile* f)
{
    if (f->hFile != RTS_INVALID_HANDLE) {
        SysFileClose(f->hFile);
        f->hFile = RTS_INVALID_HANDLE;
    }
}

void FreeRecord(SettingsFile* f)
{
    DropIndex(f);
    CloseHandle(f);
    if (f->hLock != RTS_INVALID_HANDLE)
        SysSemDelete(f->hLock);
    std::free(f->pszText);
    delete f;
}

void Prepare()
{
    D().exists = true;
}

bool NameOk(const char* s) { return rts::ini::NameOk(s, SETTG_MAX_NAME); }
bool ValueOk(std::string_view v) { return rts::ini::ValueOk(v); }

std::string WithExtension(std::string name)
{
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.find('.', slash == std::string::npos ? 0 : slash + 1);
    if (!ContainsNoCase(name, ".ini") && !ContainsNoCase(name, ".cfg") && dot == std::string::npos)
        name += ".cfg";
    return name;
}

std::string FolderOf(const std::string& name)
{
    size_t p = name.find_last_of('\\');
    if (p == std::string::npos)
        p = name.find_last_of('/');
    return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

// ---- loading and saving -----------------------------------------------------------

RTS_RESULT LoadFile(SettingsFile* f)
{
    RTS_RESULT r = ERR_OK;
    std::string name = f->szName;
    RTS_SIZE size = SysFileGetSize(name.c_str(), &r);
    bool missing = r != ERR_OK;
    if (size == 0) {
        bool found = false;
        if (D().hasMain && name.find_first_of("\\/") == std::string::npos) {
            std::string alt = FolderOf(D().mainName) + name;
            RTS_RESULT r2;
            RTS_SIZE s2 = SysFileGetSize(alt.c_str(), &r2);
            if (r2 == ERR_OK && s2 > 0 && alt != name) {
                CopyName(f->szName, sizeof(f->szName), alt);
                name = alt;
                size = s2;
                found = true;
            }
        }
        // Only a missing file is recovered from "name_": an empty one is kept.
        if (!found && missing) {
            RTS_RESULT r2;
            RTS_SIZE s2 = SysFileGetSize((name + "_").c_str(), &r2);
            if (r2 != ERR_OK || s2 == 0)
                return ERR_NOT_FOUND;
            size = s2;
        } else if (!found) {
            return SetText(f, "", 0);
        }
    }
    // Checked before anything is allocated: the file is outside input.
    if (size > D().maxFileSize) {
        LogAdd(nullptr, CMPID_CmpSettings, LOG_ERROR, ERR_OVERFLOW, 0,
               "Settings file <file>%s</file> not read: %llu bytes, more than the limit of %llu", name.c_str(),
               (unsigned long long)size, (unsigned long long)D().maxFileSize);
        return ERR_OVERFLOW;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t)size + 1]);
    if (buf == nullptr)
        return ERR_NO_MEMORY;
    RTS_HANDLE h = SysFileOpen(name.c_str(), AM_READ, &r);
    if (h == RTS_INVALID_HANDLE) {
        RTS_HANDLE hb = SysFileOpen((name + "_").c_str(), AM_READ, &r);
        if (hb == RTS_INVALID_HANDLE)
            return ERR_NOT_FOUND;
        SysFileClose(hb);
        if (SysFileRename((name + "_").c_str(), name.c_str()) != ERR_OK)
            return ERR_NOT_FOUND;
        h = SysFileOpen(name.c_str(), AM_READ, &r);
        if (h == RTS_INVALID_HANDLE)
            return ERR_NOT_FOUND;
    }
    f->hFile = h;
    RTS_SIZE got = size > 0 ? SysFileRead(h, (unsigned char*)buf.get(), size, &r) : 0;
    CloseHandle(f);
    if (got != size) {
        SysSemEnter(f->hLock);
        std::free(f->pszText);
        f->pszText = nullptr;
        f->ulTextLen = 0;
        DropIndex(f);
        SysSemLeave(f->hLock);
        return ERR_NOT_FOUND;
    }
    return SetText(f, buf.get(), (size_t)size);
}

RTS_RESULT SaveFile(SettingsFile* f)
{
    if (f->pszText == nullptr || f->ulTextLen == 0)
        return ERR_PARAMETER;
    CloseHandle(f);
    if (f->bWriteProtected)
        return ERR_NOT_PERMITTED;
    if (D().updates.load() > 0) {
        f->bWritePending = 1;
        return ERR_OK;
    }
    std::string name = f->szName;
    std::string tmp = name + "_";
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen(tmp.c_str(), AM_WRITE, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_NOT_PERMITTED;
    RTS_SIZE n = SysFileWrite(h, (const unsigned char*)f->pszText, (RTS_SIZE)f->ulTextLen, &r);
    if (n != f->ulTextLen) {
        SysFileClose(h);
        return ERR_FAILED;
    }
    // Durable before the old file goes.
    r = SysFileFlush(h);
    if (r != ERR_OK) {
        SysFileClose(h);
        return r;
    }
    RTS_RESULT first = SysFileClose(h);
    // A missing old file is no failure: the rename below refuses to replace one
    // that is still there.
    SysFileDelete(name.c_str());
    RTS_RESULT r2 = SysFileRename(tmp.c_str(), name.c_str());
    if (first == ERR_OK)
        first = r2;
    if (first == ERR_OK)
        f->bWritePending = 0;
    return first;
}

void NoteLineEnd(const rts::ini::KeyPos& k)
{
    if (k.lfOnly)
        D().eol = "\n";
}

bool FilterAllows(const SettingsFile* f, const char* sec)
{
    if (f->szFilter[0] == 0)
        return true;
    // Whole bracketed names: a long common prefix does not make two sections one.
    return ContainsNoCase(f->szFilter, (std::string("[") + sec + "]").c_str());
}

SettingsFile* FindValue(const char* sec, const char* key, std::string* pValue)
{
    for (auto* f : D().files) {
        if (!FilterAllows(f, sec))
            continue;
        std::string_view v;
        rts::ini::KeyPos k;
        if (LookupIn(f, sec, key, &v, &k)) {
            NoteLineEnd(k);
            if (pValue != nullptr)
                pValue->assign(v);
            return f;
        }
    }
    return nullptr;
}

RTS_RESULT Reread()
{
    if (D().updates.load() > 0)
        return ERR_OK;
    bool first = true;
    for (auto* f : D().files) {
        RTS_RESULT r = LoadFile(f);
        if (r == ERR_NOT_FOUND && first)
            return r;
        if (r != ERR_OK && r != ERR_NOT_FOUND)
            return r;
        first = false;
    }
    return ERR_OK;
}

RTS_RESULT GetRaw(const char* sec, const char* key, RTS_UI32 flags, std::string* pValue)
{
    Prepare();
    if (sec == nullptr || key == nullptr)
        return ERR_FAILED;
    if (flags == SETTG_REREAD) {
        RTS_RESULT r = Reread();
        if (r != ERR_OK)
            return r;
    }
    return FindValue(sec, key, pValue) != nullptr ? ERR_OK : ERR_FAILED;
}

bool IsRereadError(RTS_RESULT r) { return r != ERR_OK && r != ERR_FAILED; }

RTS_RESULT ChooseFile(const char* sec, const char* key, SettingsFile** ppFile)
{
    SettingsFile* f = key != nullptr ? FindValue(sec, key, nullptr) : nullptr;
    if (f != nullptr) {
        if (f->bWriteProtected)
            return ERR_NOT_PERMITTED;
        *ppFile = f;
        return ERR_OK;
    }
    for (auto* g : D().files) {
        if (!g->bWriteProtected && FilterAllows(g, sec) &&
            rts::ini::FindSection(TextOf(g), sec) != rts::ini::npos) {
            *ppFile = g;
            return ERR_OK;
        }
    }
    for (auto* g : D().files) {
        if (!g->bWriteProtected && FilterAllows(g, sec)) {
            *ppFile = g;
            return ERR_OK;
        }
    }
    return ERR_NOT_PERMITTED;
}

RTS_RESULT EditText(SettingsFile* f, std::string& t)
{
    return SetText(f, t.data(), t.size());
}

RTS_RESULT WriteRaw(const char* sec, const char* key, std::string_view value)
{
    Guard g(D().lock);
    if (!D().exists)
        return ERR_NOT_INITIALIZED;
    if (sec == nullptr || key == nullptr)
        return ERR_PARAMETER;
    if (!NameOk(sec) || !NameOk(key) || !ValueOk(value))
        return ERR_NOT_SUPPORTED;
    SettingsFile* f = nullptr;
    RTS_RESULT r = ChooseFile(sec, key, &f);
    if (r != ERR_OK)
        return r;
    std::string t(TextOf(f));
    bool lfOnly = false;
    if (!rts::ini::WriteKey(t, sec, key, value, D().eol, &lfOnly))
        return ERR_FAILED;
    if (lfOnly)
        D().eol = "\n";
    r = EditText(f, t);
    if (r != ERR_OK)
        return r;
    return SaveFile(f);
}

SettingsFile* OpenFile(const char* pszName, RTS_UI32 flags, RTS_RESULT* pResult)
{
    std::string name = pszName;
    if (name.size() > 254)
        name.resize(254);
    name = WithExtension(name);
    for (auto* f : D().files) {
        if (name == f->szName) {
            RTS_SETRESULT(pResult, ERR_OK);
            return f;
        }
    }
    auto* f = new (std::nothrow) SettingsFile{};
    if (f == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    f->hFile = RTS_INVALID_HANDLE;
    f->hLock = SysSemCreate(nullptr);
    CopyName(f->szName, sizeof(f->szName), name);
    if (flags & INI_DELETE_FIRST)
        SysFileDelete(f->szName);
    RTS_RESULT r = LoadFile(f);
    if (r == ERR_NOT_FOUND) {
        RTS_RESULT ro;
        if (flags & INI_CREATE) {
            RTS_HANDLE h = SysFileOpen(f->szName, AM_WRITE, &ro);
            if (h == RTS_INVALID_HANDLE) {
                r = ERR_NOT_PERMITTED;
            } else {
                SysFileClose(h);
                r = SetText(f, "", 0);
            }
        } else if (flags & INI_OPEN_APPEND) {
            RTS_HANDLE h = SysFileOpen(f->szName, AM_APPEND, &ro);
            if (h == RTS_INVALID_HANDLE) {
                r = ERR_NOT_PERMITTED;
            } else {
                SysFileClose(h);
                r = SetText(f, "", 0);
            }
        } else {
            r = SaveFile(f);
        }
    }
    if (r != ERR_OK) {
        FreeRecord(f);
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    D().files.push_back(f);
    RTS_SETRESULT(pResult, ERR_OK);
    return f;
}

void TestWriteProtection(SettingsFile* f, RTS_I32 configured)
{
    f->bWriteProtected = configured != 0 ? 1 : 0;
    if (f->bWriteProtected)
        return;
    RTS_RESULT r;
    f->hFile = SysFileOpen(f->szName, AM_APPEND, &r);
    if (f->hFile == RTS_INVALID_HANDLE)
        f->bWriteProtected = 1;
    CloseHandle(f);
}

void CloseSet()
{
    for (auto* f : D().files)
        FreeRecord(f);
    D().files.clear();
    D().hasMain = false;
    D().mainName.clear();
}

bool ParseInt(const std::string& s, RTS_I32* pValue)
{
    size_t x = s.find("0x");
    if (x != std::string::npos) {
        RTS_UI64 v = 0;
        for (size_t i = x + 2; i < s.size() && HexDigit(s[i]) >= 0; ++i) {
            v = v * 16 + (RTS_UI64)HexDigit(s[i]);
            if (v > 0xFFFFFFFFull)
                return false;
        }
        *pValue = (RTS_I32)(RTS_UI32)v;
        return true;
    }
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *pValue = (RTS_I32)v;
    return true;
}

void NoteOutOfRange(const char* sec, const char* key, RTS_I32 iDefault)
{
    std::string id = std::string(sec) + '\n' + key;
    for (auto& c : id)
        c = (char)std::tolower((unsigned char)c);
    if (!D().rangeLogged.insert(id).second)
        return;
    LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_VALUE_OUT_OF_RANGE, 0,
           "Value of [%s] %s is out of range, the default %ld is used", sec, key, (long)iDefault);
}

} // namespace settg

using namespace settg;

// ---- component frame ------------------------------------------------------------------

namespace {

RTS_RESULT HookBody(RTS_UI32 ulHook);

RTS_RESULT SettingsHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    return rts::NoThrow([&] { return HookBody(ulHook); });
}

RTS_RESULT HookBody(RTS_UI32 ulHook)
{
    switch (ulHook) {
    case CH_INIT2:
        for (RTS_UI32 i = 0; i < 3; ++i)
            if (D().events[i] == RTS_INVALID_HANDLE)
                D().events[i] = EventCreate(0x10001u + i, CMPID_CmpSettings, nullptr);
        break;
    case CH_INIT3: {
        RTS_I32 split = 0;
        SettgGetIntValue("ComponentManager", "CmpSettings.SplitDatabases", &split, 0, 0);
        SettgGetIntValue(kSection, "SplitDatabases", &split, split, 0);
        if (split != 0)
            LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0, "Setting SplitDatabases is no longer supported.");
        break;
    }
    case CH_EXIT2:
        for (auto& h : D().events) {
            if (h != RTS_INVALID_HANDLE)
                EventDelete(h);
            h = RTS_INVALID_HANDLE;
        }
        break;
    case CH_EXIT_SYSTEM: {
        Guard g(D().lock);
        CloseSet();
        D().exists = false;
        break;
    }
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
#define CMPSETTINGS_EXPORTS(BOTH, LC, OWN, C)          \
    BOTH(settgbeginupdate, SettgBeginUpdate)         \
    BOTH(settgendupdate, SettgEndUpdate)             \
    BOTH(settggetintvalue, SettgGetIntValue)         \
    BOTH(settggetstringvalue, SettgGetStringValue)   \
    BOTH(settggetwstringvalue, SettgGetWStringValue) \
    BOTH(settgsetintvalue, SettgSetIntValue)         \
    BOTH(settgsetstringvalue, SettgSetStringValue)   \
    BOTH(settgsetwstringvalue, SettgSetWStringValue) \
    BOTH(settgremovekey, SettgRemoveKey)             \
    C(SettgSetDatabaseName)                          \
    C(SettgGetDatabaseName)                          \
    C(SettgGetAccessCounter_)                        \
    C(SettgClearComponent)                           \
    C(IniOpen)                                       \
    C(IniOpen2)                                      \
    C(IniClose)                                      \
    C(IniDelete)                                     \
    C(IniReadValue)                                  \
    C(IniReadValue2)                                 \
    C(IniWriteValue)                                 \
    C(IniRemoveKey)                                  \
    C(IniRemoveAllKeys)                              \
    C(IniIsWriteProtected)                           \
    C(IniSetFilter)                                  \
    C(IniCheckFilter)
CMP_EXPORT_TABLES(CmpSettings, CMPSETTINGS_EXPORTS)

CMP_ENTRY(CmpSettings, {.pfHook = SettingsHook})
