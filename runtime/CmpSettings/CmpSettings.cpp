// The settings database: a set of ini-style files held in memory, read and
// saved through SysFile, edited with the text engine of IniText.h.
//
// Locks: the database lock (recursive) guards the set, every lookup and every
// change; a record's own lock is taken inside it while its text is replaced.
// SysFile is called with the database lock held; SysFile never holds a lock of
// its own while it calls back into the settings.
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

namespace {

// Keeps a set of ini-style files in memory and answers reads and writes by section and key.
// SettgSetDatabaseName fills the set: the main file first, then the files its FileReference keys
// name, with their section filters. Reads end in FindValue, where the first file in set order that
// holds the key wins. Writes pick a file in ChooseFile, edit a copy of its text, put it back with
// SetText and store it with SaveFile. While an update is open, saves are only marked and re-reads
// skipped. The Ini functions address single records of the same set.
constexpr const char* kSection = "CmpSettings";
constexpr const char* kMaster = "Master.cfg";

// The state shared by the whole component, reached through D(). The members are guarded by the
// database lock, apart from the atomic update counter, which SettgBeginUpdate and
// SettgGetAccessCounter_ touch without it, and the event handles, which belong to the hooks. The
// set owns its records: a record taken out of files must go through FreeRecord.
struct Db {
    // Recursive because it is held across SysFile, whose checksum cache writes these settings on this thread.
    std::recursive_mutex lock;
    bool exists = false; // prepared by the first call of any kind
    std::vector<SettingsFile*> files; // set order: main file first
    // Set from the caller's name before the main file is opened, then replaced by the name the
    // record really got, for example with ".cfg" added. FolderOf(mainName) is the place where bare
    // file names are looked for.
    std::string mainName;
    bool hasMain = false;
    // Line end for lines added to a text. It starts as CR LF for a new database and changes to LF
    // as soon as a lookup or write meets a line that ends in LF alone. Only SettgSetDatabaseName
    // sets it back.
    std::string eol = "\r\n";
    RTS_SIZE maxFileSize = SETTG_MAX_FILE_SIZE; // files read whole are refused above it
    std::set<std::string> rangeLogged; // "section\nkey" (lower case) of values logged as out of range
    // Lookup index of each record's current text, built at its first lookup.
    std::unordered_map<const SettingsFile*, std::unique_ptr<rts::ini::Index>> index;
    // Number of open updates. Above 0, SaveFile only marks a record and Reread does nothing.
    std::atomic<int> updates{0};
    RTS_HANDLE events[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    // A process that never ran the exit hooks still returns the texts.
    ~Db()
    {
        for (auto* f : files) {
            if (f->hLock != RTS_INVALID_HANDLE)
                SysSemDelete(f->hLock);
            std::free(f->pszText);
            delete f;
        }
    }
};

Db& D()
{
    // Built at the first call, which the language makes thread-safe, so the component needs no
    // explicit construction step and can be used before its hooks have run.
    static Db d;
    return d;
}

using Guard = std::lock_guard<std::recursive_mutex>;

using rts::ContainsNoCase;

// Copies at most size - 1 characters and ends with a zero; a longer name is cut without a report.
// The size must be at least 1, because size - 1 is unsigned and would wrap at 0.
void CopyName(char* dst, size_t size, const std::string& src)
{
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Hands a value to the caller: a null buffer only measures (*piSize =
// length + 1); else at most *piSize - 1 characters, *piSize = those copied,
// 15 when cut, otherwise `found`.
template <typename C>
RTS_RESULT CopyValue(const C* value, size_t n, C* pBuffer, RTS_I32* piSize, RTS_RESULT found)
{
    // Measuring counts the terminator, copying does not. For "hello" a null buffer yields *piSize
    // = 6, while a buffer of 6 yields *piSize = 5.
    if (pBuffer == nullptr) {
        *piSize = (RTS_I32)n + 1;
        return found;
    }
    RTS_RESULT res = found;
    // Callers must have refused a size of 0 or less, since the subtraction is unsigned. With
    // "hello" and *piSize = 4, n drops to 3, the buffer gets "hel" and the result is
    // ERR_BUFFER_TOO_SMALL.
    if (n > (size_t)*piSize - 1) {
        n = (size_t)*piSize - 1;
        res = ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pBuffer, value, n * sizeof(C));
    pBuffer[n] = 0;
    *piSize = (RTS_I32)n;
    return res;
}

// Checks a handle from outside by comparing addresses with the records of the set, without reading
// through the pointer, so a handle whose record was freed is not dereferenced. Call it with the
// database lock held and keep the lock while the record is used, or another thread could free it
// in between.
bool Valid(const SettingsFile* f)
{
    if (f == nullptr || f == (const SettingsFile*)RTS_INVALID_HANDLE)
        return false;
    for (auto* g : D().files)
        if (g == f)
            return true;
    return false;
}

// A view into the record's own buffer, empty when no text is loaded. It dangles after the next
// SetText on that record, so code that edits takes a std::string copy first.
std::string_view TextOf(const SettingsFile* f)
{
    if (f->pszText == nullptr)
        return {};
    return std::string_view(f->pszText, (size_t)f->ulTextLen);
}

// The index is keyed by the record's address and describes one particular text. It has to go when
// the text changes and when the record is freed; otherwise a later record at the same address
// would find an index of foreign text.
void DropIndex(const SettingsFile* f)
{
    D().index.erase(f);
}

// Lookup in the record's text through its index; without memory for one the
// plain scan gives the same answer.
bool LookupIn(const SettingsFile* f, std::string_view sec, std::string_view key, std::string_view* pValue,
              rts::ini::KeyPos* pKey = nullptr)
{
    try {
        // Creates an empty slot on the first lookup after a change. The index is given the text
        // again at every lookup, so it has to have been built from exactly that text; SetText
        // keeps this true by dropping it.
        auto& slot = D().index[f];
        if (slot == nullptr)
            slot = std::make_unique<rts::ini::Index>(TextOf(f));
        return slot->Lookup(TextOf(f), sec, key, pValue, pKey);
    } catch (const std::bad_alloc&) {
        // Removes a slot that may have been left empty when the allocation failed, so that a later
        // lookup can try to build the index again.
        DropIndex(f);
        return rts::ini::Lookup(TextOf(f), sec, key, pValue, pKey);
    }
}

// The one way to give a record new text. The new buffer is complete before the old one is freed,
// so ERR_NO_MEMORY leaves the record as it was. Views from TextOf and pointers handed out by
// IniReadValue2 are invalid afterwards.
RTS_RESULT SetText(SettingsFile* f, const char* data, size_t len)
{
    char* p = (char*)std::malloc(len + 2);
    if (p == nullptr)
        return ERR_NO_MEMORY;
    if (len > 0)
        std::memcpy(p, data, len);
    // Two zero bytes follow the text; ulTextLen does not count them.
    p[len] = 0;
    p[len + 1] = 0;
    if (f->hLock != RTS_INVALID_HANDLE)
        SysSemEnter(f->hLock);
    std::free(f->pszText);
    f->pszText = p;
    f->ulTextLen = len;
    // Dropped while the record's lock is still held, together with the text it was built from.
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

// The record must already be out of the set, or the caller must clear the set right after, as
// CloseSet does. The order matters: index and file handle go while the record still exists, the
// lock before the memory that holds its handle.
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

// The name a settings file is opened under: ".cfg" is added when the name
// holds neither ".ini" nor ".cfg" nor a '.' in its last component (a '.' in a
// folder name does not count as an extension).
std::string WithExtension(std::string name)
{
    // The search for a dot starts after the last separator. "v1.2/plant" therefore becomes
    // "v1.2/plant.cfg", while "plant.txt" keeps its name.
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.find('.', slash == std::string::npos ? 0 : slash + 1);
    if (!ContainsNoCase(name, ".ini") && !ContainsNoCase(name, ".cfg") && dot == std::string::npos)
        name += ".cfg";
    return name;
}

// The result keeps its final separator, so a file name can be appended directly: "conf/main.cfg"
// gives "conf/", and "main.cfg" gives an empty string, which leaves an appended name bare.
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
    // Size 0 stands for both a missing and an empty file; the result code tells them apart, and
    // the branches below treat the two differently.
    RTS_SIZE size = SysFileGetSize(name.c_str(), &r);
    bool missing = r != ERR_OK;
    if (size == 0) {
        bool found = false;
        // A bare name that yields nothing here is tried beside the main file. With the main file
        // "conf/main.cfg", the name "extra.cfg" is tried as "conf/extra.cfg"; on success the
        // record takes over the longer name, so later saves go to the same place.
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
            // SaveFile writes "name_", deletes the old file and renames. If it was interrupted
            // between the last two steps, only "name_" exists, holding the complete new text. Its
            // size is taken here; the rename back follows when the open below fails.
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
        // Opening the "name_" file only proves that it is there. It is closed again before the
        // rename, and the text is then read under the proper name, so the set goes on with a
        // normal file.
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
    // Kept in the record only for the time of the read, so that CloseHandle can close and reset it
    // in one step.
    f->hFile = h;
    RTS_SIZE got = size > 0 ? SysFileRead(h, (unsigned char*)buf.get(), size, &r) : 0;
    CloseHandle(f);
    // A short read discards the text instead of keeping part of it, together with the index. The
    // result is ERR_NOT_FOUND, which Reread tolerates for files other than the first.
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

// Replaces the file on disk by way of "name_": write, flush, close, delete the old file, rename.
// At any point either the old file or a complete "name_" exists, and LoadFile can start from both.
// Nothing is written for an empty text, which gives ERR_PARAMETER.
RTS_RESULT SaveFile(SettingsFile* f)
{
    if (f->pszText == nullptr || f->ulTextLen == 0)
        return ERR_PARAMETER;
    CloseHandle(f);
    if (f->bWriteProtected)
        return ERR_NOT_PERMITTED;
    // Inside an update the write is put off and reported as ERR_OK. The last SettgEndUpdate saves
    // the marked records, so an error of the real write shows up there and not at the set
    // function.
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
    // The close result is kept because closing can still report a write error. The rename is tried
    // in any case, and the first error of the two is returned.
    RTS_RESULT first = SysFileClose(h);
    // A missing old file is no failure: the rename below refuses to replace one
    // that is still there.
    SysFileDelete(name.c_str());
    RTS_RESULT r2 = SysFileRename(tmp.c_str(), name.c_str());
    if (first == ERR_OK)
        first = r2;
    // The mark is cleared only after a complete save, so a record whose save failed inside
    // SettgEndUpdate stays marked and is tried again when the next update ends.
    if (first == ERR_OK)
        f->bWritePending = 0;
    return first;
}

void NoteLineEnd(const rts::ini::KeyPos& k)
{
    if (k.lfOnly)
        D().eol = "\n";
}

// An empty filter admits any section. Otherwise the section is sought in brackets: with the filter
// "[Motor2][Pump]", the section "Motor" becomes "[Motor]", which is not contained, while "pump"
// matches because case is ignored.
bool FilterAllows(const SettingsFile* f, const char* sec)
{
    if (f->szFilter[0] == 0)
        return true;
    // Whole bracketed names: a long common prefix does not make two sections one.
    return ContainsNoCase(f->szFilter, (std::string("[") + sec + "]").c_str());
}

// The file (in set order) whose section holds the key, and the value.
SettingsFile* FindValue(const char* sec, const char* key, std::string* pValue)
{
    for (auto* f : D().files) {
        if (!FilterAllows(f, sec))
            continue;
        std::string_view v;
        rts::ini::KeyPos k;
        if (LookupIn(f, sec, key, &v, &k)) {
            NoteLineEnd(k);
            // The value is copied out, since the view points into the record's text and would not
            // survive a later change of it.
            if (pValue != nullptr)
                pValue->assign(v);
            return f;
        }
    }
    return nullptr;
}

RTS_RESULT Reread()
{
    // With an update open the texts in memory may hold changes that are not on disk yet; loading
    // now would throw them away.
    if (D().updates.load() > 0)
        return ERR_OK;
    bool first = true;
    for (auto* f : D().files) {
        RTS_RESULT r = LoadFile(f);
        // Only the first file of the set has to exist. A later one that is missing is passed over,
        // while errors such as ERR_OVERFLOW or ERR_NO_MEMORY end the loop, with the remaining
        // files keeping the texts they had.
        if (r == ERR_NOT_FOUND && first)
            return r;
        if (r != ERR_OK && r != ERR_NOT_FOUND)
            return r;
        first = false;
    }
    return ERR_OK;
}

// Looks a value up for a get function: ERR_OK found, ERR_FAILED missing, or
// the error of a failed re-read (never ERR_FAILED: loads fail with 16 or 17).
RTS_RESULT GetRaw(const char* sec, const char* key, RTS_UI32 flags, std::string* pValue)
{
    Prepare();
    // Null names count as a missing value, so SettgGetIntValue answers them with its default. This
    // also keeps null away from the string handling in FindValue.
    if (sec == nullptr || key == nullptr)
        return ERR_FAILED;
    if (flags == SETTG_REREAD) {
        RTS_RESULT r = Reread();
        if (r != ERR_OK)
            return r;
    }
    return FindValue(sec, key, pValue) != nullptr ? ERR_OK : ERR_FAILED;
}

// Separates a failed re-read, which the get functions return at once without touching the caller's
// value, from a missing key, for which they fall back to the default.
bool IsRereadError(RTS_RESULT r) { return r != ERR_OK && r != ERR_FAILED; }

// Chooses the file that takes a write of sec/key.
RTS_RESULT ChooseFile(const char* sec, const char* key, SettingsFile** ppFile)
{
    // A key that exists is changed where it stands. If that file is protected the write is refused
    // rather than sent elsewhere: lookups take the first file in set order, so a second copy could
    // be hidden by the old one.
    SettingsFile* f = key != nullptr ? FindValue(sec, key, nullptr) : nullptr;
    if (f != nullptr) {
        if (f->bWriteProtected)
            return ERR_NOT_PERMITTED;
        *ppFile = f;
        return ERR_OK;
    }
    // For a new key, a writable file that already has the section is preferred; this is how a
    // section listed for a referenced file ends up there and not in the unfiltered main file.
    for (auto* g : D().files) {
        if (!g->bWriteProtected && FilterAllows(g, sec) &&
            rts::ini::FindSection(TextOf(g), sec) != rts::ini::npos) {
            *ppFile = g;
            return ERR_OK;
        }
    }
    // No file has the section yet: the first writable file whose filter admits it takes it. With
    // no such file, or an empty set, the write ends in ERR_NOT_PERMITTED.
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

// The common end of the three set functions. Names and value are checked before a file is chosen,
// so refused input changes nothing. The new text is in memory before SaveFile runs; an error from
// the save therefore does not take the value back.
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
    // The edit works on a copy, so a failure in WriteKey leaves the record's text as it was.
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

// Opens (or finds) a record of the set.
SettingsFile* OpenFile(const char* pszName, RTS_UI32 flags, RTS_RESULT* pResult)
{
    std::string name = pszName;
    if (name.size() > 254)
        name.resize(254);
    name = WithExtension(name);
    // The full name with extension is compared. A name that is already in the set returns the
    // existing record, and the flags then have no effect: nothing is deleted, created or read
    // again.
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
    // Done before the load, which then finds no file of that name and leaves the creation to the
    // flags below.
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
            // Without a create or append flag a missing file is an error. The new record has no
            // text, so SaveFile answers ERR_PARAMETER without touching the disk, and the open
            // fails below.
            r = SaveFile(f);
        }
    }
    if (r != ERR_OK) {
        FreeRecord(f);
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    // The record joins the set only after everything has succeeded, which is why the error path
    // above can free it directly.
    D().files.push_back(f);
    RTS_SETRESULT(pResult, ERR_OK);
    return f;
}

// A file counts as write-protected when it cannot be opened for appending.
void TestWriteProtection(SettingsFile* f, RTS_I32 configured)
{
    // A configured protection settles the matter without touching the file. Otherwise the file is
    // opened for appending, which leaves its contents alone, and closed again at once.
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

std::string EscapeW(const RTS_WCHAR* w, size_t n)
{
    std::string s;
    char hex[8];
    for (size_t i = 0; i < n; ++i) {
        unsigned u = w[i];
        // Characters the reader would drop, cut at or take as an escape go in
        // the hex form; so does the blank, which a reader skips at the start.
        if (u > 32 && u <= 126 && std::strchr("\\\";[]", (int)u) == nullptr) {
            s.push_back((char)u);
            s.append("\\00");
        } else {
            // The low byte comes first, each byte as a backslash and two hex digits: the blank
            // (0x0020) becomes "\20\00" and the euro sign (0x20AC) "\ac\20". A plain character
            // such as A is stored as "A\00". The six characters and the terminator fit the buffer
            // of 8.
            std::snprintf(hex, sizeof(hex), "\\%02x\\%02x", u & 0xFF, (u >> 8) & 0xFF);
            s.append(hex);
        }
    }
    return s;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses EscapeW in two passes: the text becomes bytes, then pairs of bytes become characters,
// low byte first. "A\00" gives the bytes 41 00 and so the character A. Text beyond
// SETTG_MAX_WSTRING_TEXT is cut off first.
std::u16string UnescapeW(std::string_view s)
{
    if (s.size() > SETTG_MAX_WSTRING_TEXT)
        s = s.substr(0, SETTG_MAX_WSTRING_TEXT);
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"')
            continue;
        // A backslash counts as an escape only with two hex digits after it; otherwise it is taken
        // as an ordinary byte.
        if (s[i] == '\\' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            bytes.push_back((char)(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
            continue;
        }
        bytes.push_back(s[i]);
    }
    std::u16string w;
    // The condition i + 1 < size drops a single byte left over at the end.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        w.push_back((char16_t)((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8)));
    return w;
}

// Hexadecimal when the text holds "0x" (a 32-bit pattern), else signed
// decimal; text that is no number reads as 0. false: the number does not fit
// in 32 bits, which counts as malformed instead of wrapping.
bool ParseInt(const std::string& s, RTS_I32* pValue)
{
    size_t x = s.find("0x");
    if (x != std::string::npos) {
        RTS_UI64 v = 0;
        for (size_t i = x + 2; i < s.size() && HexDigit(s[i]) >= 0; ++i) {
            v = v * 16 + (RTS_UI64)HexDigit(s[i]);
            // Checked after every digit, so the 64-bit sum cannot overflow however long the text
            // is. "0xFFFFFFFF" passes and becomes -1 as a signed value; "0x1FFFFFFFF" fails at its
            // ninth digit.
            if (v > 0xFFFFFFFFull)
                return false;
        }
        *pValue = (RTS_I32)(RTS_UI32)v;
        return true;
    }
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    // strtoll reports values beyond 64 bits through errno, which is why errno is cleared first;
    // the comparison then narrows to 32 bits. "2147483647" is accepted and "2147483648" refused,
    // while "12abc" reads as 12.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *pValue = (RTS_I32)v;
    return true;
}

// Logs a value out of range once per section and key.
void NoteOutOfRange(const char* sec, const char* key, RTS_I32 iDefault)
{
    // The line break keeps the two parts apart, so section "ab" with key "c" differs from "a" with
    // "bc". Lower case makes spellings that differ only in case count as one entry.
    std::string id = std::string(sec) + '\n' + key;
    for (auto& c : id)
        c = (char)std::tolower((unsigned char)c);
    if (!D().rangeLogged.insert(id).second)
        return;
    LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_VALUE_OUT_OF_RANGE, 0,
           "Value of [%s] %s is out of range, the default %ld is used", sec, key, (long)iDefault);
}

} // namespace

// ---- the database -----------------------------------------------------------------

static RTS_RESULT SetDatabaseName(const char* pszName);

RTS_RESULT SettgSetDatabaseName(const char* pszName)
{
    // The body builds strings and can therefore throw. Exported functions split in two like this
    // one run their body inside rts::NoThrow, so new code that may throw belongs in the body, not
    // in the wrapper.
    return rts::NoThrow([&] { return SetDatabaseName(pszName); });
}

static RTS_RESULT SetDatabaseName(const char* pszName)
{
    if (pszName == nullptr || pszName[0] == 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    // A new name replaces the whole set.
    CloseSet();
    Prepare();
    D().eol = "\r\n";
    D().maxFileSize = SETTG_MAX_FILE_SIZE;
    D().rangeLogged.clear();
    // Known from the start, so its name counts as protected (and passes
    // unmapped) while it is opened, also under forced paths.
    D().mainName = pszName;
    D().hasMain = true;
    RTS_RESULT r;
    SettingsFile* main = OpenFile(pszName, 0, &r);
    if (main == nullptr && (r == ERR_OVERFLOW || r == ERR_NO_MEMORY)) {
        // Present but refused (too large, no memory): the template must not replace it.
        D().hasMain = false;
        D().mainName.clear();
        return r;
    }
    if (main == nullptr) {
        // The copy goes to the very name the second open reads.
        std::string target = WithExtension(pszName);
        // The template lies beside the main file, never in the current directory
        // of a process whose main file has a folder.
        std::string master = FolderOf(target) + kMaster;
        RTS_SIZE copied;
        // The target comes first, the source second. A missing main file is thus created from the
        // template and opened a second time; if there is no template either, the call ends with
        // ERR_NOT_FOUND and no main file.
        if (SysFileCopy(target.c_str(), master.c_str(), &copied) == ERR_OK)
            main = OpenFile(pszName, 0, &r);
        if (main == nullptr) {
            D().hasMain = false;
            D().mainName.clear();
            return ERR_NOT_FOUND;
        }
    }
    D().mainName = main->szName;
    D().hasMain = true;

    // The main file's own cap holds for its references and every re-read.
    RTS_I32 cap = 0;
    // At this point the set holds only the main file, so the limit can come from nowhere else. The
    // get function takes the database lock again, which works because the lock is recursive. The
    // main file itself was read under the default limit.
    if (SettgGetIntValue(kSection, "MaxFileSize", &cap, 0, 0) == ERR_OK && cap > 0)
        D().maxFileSize = (RTS_SIZE)cap;

    RTS_I32 wp = 0;
    SettgGetIntValue(kSection, "IsWriteProtected", &wp, 0, 0);
    TestWriteProtection(main, wp);

    // References may start at 0 or 1, since a missing number 0 is skipped; any later gap ends the
    // list. With the keys 1, 2 and 4, the files of 1 and 2 are opened and number 4 is not looked
    // at.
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
        // Copied because the view points into the main file's text. The value is a file name, then
        // optional section names: "extra.cfg, Motor, Pump" opens extra.cfg and builds the filter
        // "[Motor][Pump]". Without a comma the filter stays empty and admits any section.
        std::string item(v.substr(0, 254));
        size_t comma = item.find(',');
        std::string file = item.substr(0, comma);
        // A bare name lies beside the main file, not in the current directory.
        if (file.find_first_of("/\\") == std::string::npos)
            file = FolderOf(D().mainName) + file;
        SettingsFile* ref = OpenFile(file.c_str(), INI_CREATE, &r);
        if (ref == nullptr)
            continue;
        std::string filter;
        while (comma != std::string::npos) {
            size_t b = comma + 1;
            comma = item.find(',', b);
            std::string sec = item.substr(b, comma == std::string::npos ? std::string::npos : comma - b);
            size_t s0 = sec.find_first_not_of(" \t");
            // A name made only of blanks, as between two commas in a row, is skipped.
            if (s0 == std::string::npos)
                continue;
            sec = sec.substr(s0);
            size_t s1 = sec.find_last_not_of(" \t");
            sec = sec.substr(0, s1 + 1);
            if (!NameOk(sec.c_str()))
                continue;
            // The section is created at once so that ChooseFile finds it in this file. Without it,
            // a write to that section would fall to the first writable file that admits it,
            // usually the main file.
            if (rts::ini::FindSection(TextOf(ref), sec) == rts::ini::npos) {
                std::string t(TextOf(ref));
                rts::ini::AppendSection(t, sec, D().eol);
                EditText(ref, t);
                SaveFile(ref);
            }
            filter += "[" + sec + "]";
        }
        CopyName(ref->szFilter, sizeof(ref->szFilter), filter);
        char wpKey[80];
        std::snprintf(wpKey, sizeof(wpKey), "FileReference.%d.IsWriteProtected", n);
        RTS_I32 rwp = 0;
        // Looked up through the whole set, but the main file is first and has no filter, so its
        // entry comes before one in a referenced file.
        SettgGetIntValue(kSection, wpKey, &rwp, 0, 0);
        TestWriteProtection(ref, rwp);
    }
    return ERR_OK;
}

RTS_RESULT SettgGetDatabaseName(char* pszName, RTS_SIZE ulSize)
{
    if (pszName == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    if (!D().hasMain)
        return ERR_NOT_INITIALIZED;
    CopyName(pszName, ulSize, D().mainName);
    // The name is copied even when it does not fit. "main.cfg" has 8 characters and needs a size
    // of 9; with 8 the caller gets "main.cf" and ERR_BUFFER_TOO_SMALL.
    return D().mainName.size() < ulSize ? ERR_OK : ERR_BUFFER_TOO_SMALL;
}

// Calls nest and are counted without the database lock. Each needs its own SettgEndUpdate, or
// saves stay put off for the whole set.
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

static RTS_RESULT SettgEndUpdateBody(void)
{
    Guard g(D().lock);
    int n = D().updates.load();
    if (n <= 0)
        return ERR_NOT_INITIALIZED;
    // Counter drops happen only here, under the lock, and SettgBeginUpdate only adds, so after the
    // check above the counter cannot fall below 0. An inner end gets ERR_REQUEST_PENDING and
    // leaves the saving to the last one.
    if (D().updates.fetch_sub(1) - 1 > 0)
        return ERR_REQUEST_PENDING;
    // Files that no write touched are left as they are on disk.
    RTS_RESULT first = ERR_OK;
    for (auto* f : D().files) {
        if (!f->bWritePending)
            continue;
        RTS_RESULT r = SaveFile(f);
        // Saving goes on after an error so that the other marked files still reach the disk; the
        // first error is the one returned.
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
    bool fits = r == ERR_OK && v.size() <= SETTG_MAX_INT_TEXT && ParseInt(v, &parsed);
    if (!fits) {
        // Only a number that does not fit in 32 bits is logged. A missing key or a text longer
        // than SETTG_MAX_INT_TEXT gives the default without an entry. All three cases return
        // ERR_FAILED, with the default in *piValue.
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

static RTS_RESULT SettgGetStringValueBody(const char* pszSection, const char* pszKey, char* pszValue,
                                          RTS_I32* piSize, const char* pszDefault, RTS_UI32 ulFlags)
{
    if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr)
        return ERR_PARAMETER;
    if (pszValue != nullptr && *piSize <= 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    std::string v;
    RTS_RESULT r = GetRaw(pszSection, pszKey, ulFlags, &v);
    if (IsRereadError(r))
        return r;
    bool found = r == ERR_OK;
    // A default is delivered like a value, with its size or cut to the buffer, and the result
    // stays ERR_FAILED so the caller can tell it from a stored value. Without a default the caller
    // gets an empty string and size 0.
    if (!found) {
        if (pszDefault == nullptr) {
            if (pszValue != nullptr)
                pszValue[0] = 0;
            *piSize = 0;
            return ERR_FAILED;
        }
        v = pszDefault;
    }
    return CopyValue(v.data(), v.size(), pszValue, piSize, found ? ERR_OK : ERR_FAILED);
}

static RTS_RESULT SettgGetWStringValueBody(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                           RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags);

RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piSize,
                                const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags)
{
    return rts::NoThrow([&] { return SettgGetWStringValueBody(pszSection, pszKey, pwszValue, piSize, pwszDefault, ulFlags); });
}

static RTS_RESULT SettgGetWStringValueBody(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                           RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags)
{
    if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr)
        return ERR_PARAMETER;
    if (pwszValue != nullptr && *piSize <= 0)
        return ERR_PARAMETER;
    Guard g(D().lock);
    std::string v;
    RTS_RESULT r = GetRaw(pszSection, pszKey, ulFlags, &v);
    if (IsRereadError(r))
        return r;
    bool found = r == ERR_OK;
    std::u16string w;
    if (found) {
        // Stored text is in the escaped form of EscapeW and has to be decoded; the caller's
        // default is already wide text and is used as it is. The sizes below count characters, not
        // bytes.
        w = UnescapeW(v);
    } else if (pwszDefault != nullptr) {
        w = pwszDefault;
    } else {
        if (pwszValue != nullptr)
            pwszValue[0] = 0;
        *piSize = 0;
        return ERR_FAILED;
    }
    return CopyValue(w.data(), w.size(), pwszValue, piSize, found ? ERR_OK : ERR_FAILED);
}

// ---- set functions ------------------------------------------------------------------

static RTS_RESULT SettgSetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix);

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix)
{
    return rts::NoThrow([&] { return SettgSetIntValueBody(pszSection, pszKey, iValue, iRadix); });
}

static RTS_RESULT SettgSetIntValueBody(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix)
{
    Guard g(D().lock);
    std::string cur;
    RTS_I32 stored = 0;
    bool found = GetRaw(pszSection, pszKey, 0, &cur) == ERR_OK && cur.size() <= SETTG_MAX_INT_TEXT;
    // The numbers are compared, not their spelling: a stored "0x10" is left alone when 16 is set,
    // also with radix 10. This saves a rewrite of the file. In radix 16, -1 is stored as
    // "0xFFFFFFFF", which ParseInt reads back as -1.
    if (found && ParseInt(cur, &stored) && stored == iValue)
        return ERR_OK;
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
    // A negative length means the whole string. Otherwise the length is an upper limit, and a
    // terminator before it ends the value earlier.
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
    // The terminator ends the text in either case; a negative count only removes the upper limit.
    while (pwszValue[n] != 0 && (iCount < 0 || n < (size_t)iCount))
        ++n;
    Guard g(D().lock);
    std::string cur;
    // Compared after decoding, so a stored text that spells the same characters in another way is
    // not rewritten.
    if (GetRaw(pszSection, pszKey, 0, &cur) == ERR_OK && UnescapeW(cur) == std::u16string(pwszValue, n))
        return ERR_OK;
    return WriteRaw(pszSection, pszKey, EscapeW(pwszValue, n));
}

static RTS_RESULT SettgRemoveKeyBody(const char* pszSection, const char* pszKey);

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey)
{
    return rts::NoThrow([&] { return SettgRemoveKeyBody(pszSection, pszKey); });
}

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
    // The lookup above yields the file but not the header's offset, which RemoveKey needs. The
    // offset is taken from the copy, because that is the text being edited.
    size_t hdr = rts::ini::FindSection(t, pszSection);
    if (hdr == rts::ini::npos || !rts::ini::RemoveKey(t, hdr, pszKey))
        return ERR_NOT_FOUND;
    RTS_RESULT r = EditText(f, t);
    return r != ERR_OK ? r : SaveFile(f);
}

static RTS_RESULT SettgClearComponentBody(const char* pszSection);

RTS_RESULT SettgClearComponent(const char* pszSection)
{
    return rts::NoThrow([&] { return SettgClearComponentBody(pszSection); });
}

// Empties the section in every file whose filter admits it, not just the first as SettgRemoveKey
// does; the header lines are found anew per file. A protected file is passed over with
// ERR_NOT_PERMITTED, and the loop goes on. The result is that of the last file that has the
// section.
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

// ---- one settings file ------------------------------------------------------------

static SettingsFile* OpenOne(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult);

SettingsFile* IniOpen(const char* pszName, RTS_UI32 ulFlags, RTS_RESULT* pResult)
{
    return rts::NoThrowPtr<SettingsFile>(pResult, [&] { return OpenOne(pszName, ulFlags, pResult); });
}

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

// Adds a record whose text comes from memory; no file is read, and the name is used by later
// saves. Unlike OpenFile it does not look for a record of the same name. Null data is allowed only
// with length 0.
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
    f->hFile = RTS_INVALID_HANDLE;
    f->hLock = SysSemCreate(nullptr);
    CopyName(f->szName, sizeof(f->szName), WithExtension(pszName));
    RTS_RESULT r = SetText(f, pData, (size_t)ulLength);
    if (r != ERR_OK) {
        FreeRecord(f);
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    D().files.push_back(f);
    RTS_SETRESULT(pResult, ERR_OK);
    return f;
}

RTS_RESULT IniClose(SettingsFile* pFile)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_PARAMETER;
    // Closes just the file handle. The record, its text and its place in the set remain, so the
    // handle can still be used and lookups still find its values.
    CloseHandle(pFile);
    return ERR_OK;
}

// Takes the record out of the set and frees it; the file on disk stays. The handle is invalid
// afterwards. Removing the main file's record also clears the main name, so SettgGetDatabaseName
// then reports ERR_NOT_INITIALIZED.
RTS_RESULT IniDelete(SettingsFile* pFile)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    auto& v = D().files;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == pFile) {
            v.erase(v.begin() + (long)i);
            break;
        }
    }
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
    // Without a size pointer the call only asks whether the key exists.
    if (piSize == nullptr)
        return ERR_OK;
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

// Hands out a pointer into the record's text instead of a copy. It stays usable only until that
// text is replaced by a write or a re-read, or the record is freed. Records whose name contains
// ".cfg" are refused with ERR_ACCESS_DENIED.
static RTS_RESULT IniReadValue2Body(SettingsFile* pFile, const char* pszSection, const char* pszKey,
                                    const char** ppszValue)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    if (pszSection == nullptr || pszKey == nullptr || ppszValue == nullptr)
        return ERR_PARAMETER;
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
    // A null key asks only for the section to exist: a section that is already there counts as
    // success, otherwise its header is appended.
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
    size_t n = iLength < 0 ? std::strlen(pszValue) : strnlen(pszValue, (size_t)iLength);
    std::string_view v(pszValue, n);
    if (!NameOk(pszKey) || !ValueOk(v))
        return ERR_NOT_SUPPORTED;
    // The filter is enforced on writes too, because FindValue skips this file for a section the
    // filter excludes and the value would not be found there.
    if (!FilterAllows(pFile, pszSection) || pFile->bWriteProtected) {
        CloseHandle(pFile);
        return ERR_NOT_PERMITTED;
    }
    rts::ini::KeyPos k;
    if (rts::ini::LookupAnyHeader(t, pszSection, pszKey, nullptr, &k)) {
        NoteLineEnd(k);
        // An existing key keeps its place and only the text after its equals sign changes; a new
        // key is added to the section.
        rts::ini::ReplaceValue(t, k.eq, v);
    } else if (!rts::ini::AddKey(t, pszSection, pszKey, v, D().eol)) {
        return ERR_FAILED;
    }
    RTS_RESULT r = EditText(pFile, t);
    if (r != ERR_OK)
        return r;
    r = SaveFile(pFile);
    CloseHandle(pFile);
    return r;
}

static RTS_RESULT IniRemoveKeyBody(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey);

RTS_RESULT IniRemoveKey(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey)
{
    return rts::NoThrow([&] { return IniRemoveKeyBody(pFile, ulSectionPos, pszKey); });
}

static RTS_RESULT IniRemoveKeyBody(SettingsFile* pFile, RTS_SIZE ulSectionPos, const char* pszKey)
{
    Guard g(D().lock);
    if (!Valid(pFile))
        return ERR_FAILED;
    // The position is an offset into the record's current text, so an empty text refuses any
    // position. Edits move what follows them, so an offset found before a change has to be looked
    // up again.
    if (pszKey == nullptr || ulSectionPos >= pFile->ulTextLen)
        return ERR_PARAMETER;
    std::string t(TextOf(pFile));
    if (!rts::ini::RemoveKey(t, (size_t)ulSectionPos, pszKey))
        return ERR_NOT_FOUND;
    // Changes the text in memory only. It reaches the disk with the next save of this record,
    // which writes the whole text; a re-read before that brings the key back.
    return EditText(pFile, t);
}

static RTS_RESULT IniRemoveAllKeysBody(SettingsFile* pFile, RTS_SIZE ulSectionPos);

RTS_RESULT IniRemoveAllKeys(SettingsFile* pFile, RTS_SIZE ulSectionPos)
{
    return rts::NoThrow([&] { return IniRemoveAllKeysBody(pFile, ulSectionPos); });
}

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
        // An invalid handle also reads as not protected, so a caller that cares has to look at
        // pResult.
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
    // The filter is stored as given and searched for bracketed names, so it has to have the form
    // "[Motor][Pump]". Null or an empty string lifts the restriction.
    CopyName(pFile->szFilter, sizeof(pFile->szFilter), pszFilter != nullptr ? pszFilter : "");
    return ERR_OK;
}

static RTS_RESULT IniCheckFilterBody(SettingsFile* pFile, const char* pszSection);

RTS_RESULT IniCheckFilter(SettingsFile* pFile, const char* pszSection)
{
    return rts::NoThrow([&] { return IniCheckFilterBody(pFile, pszSection); });
}

static RTS_RESULT IniCheckFilterBody(SettingsFile* pFile, const char* pszSection)
{
    Guard g(D().lock);
    if (!Valid(pFile) || pszSection == nullptr)
        return ERR_PARAMETER;
    return FilterAllows(pFile, pszSection) ? ERR_OK : ERR_FAILED;
}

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
        // The value from the first section serves as the default here, so an entry in the
        // component's own section decides when both exist.
        SettgGetIntValue(kSection, "SplitDatabases", &split, split, 0);
        if (split != 0)
            LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0, "Setting SplitDatabases is no longer supported.");
        break;
    }
    case CH_EXIT2:
        for (auto& h : D().events) {
            if (h != RTS_INVALID_HANDLE)
                EventDelete(h);
            // Reset so that a later CH_INIT2 creates the events again after a stop and restart.
            h = RTS_INVALID_HANDLE;
        }
        break;
    case CH_EXIT_SYSTEM: {
        // Frees the records and marks the database as not prepared. SettgRemoveKey and
        // SettgClearComponent then answer ERR_NOT_INITIALIZED until another call, such as a get
        // function, prepares it again.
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
// A new exported function needs one row in the list above to get into the tables; BOTH rows carry
// a lower-case name beside the function's own.
CMP_EXPORT_TABLES(CmpSettings, CMPSETTINGS_EXPORTS)

CMP_ENTRY(CmpSettings, {.pfHook = SettingsHook})
