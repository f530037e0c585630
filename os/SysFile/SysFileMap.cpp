// File-name mapping: the file-path, IEC file-path and placeholder tables and
// the mapping of names through them. Building the tables, the text helpers
// and the access checks have files of their own.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/CmpStd/CmpNoCase.h"
#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileInternal.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "os/SysFile/SysFileMapInternal.h"

namespace rts::sysfile {

// Function-local static: the state is built on the first call, whichever thread or start-up code
// makes it, so mapping works before CH_INIT too. The tables, their lock and the prefix text used
// below all live in this one object.
State& S()
{
    static State s;
    return s;
}

// ---- protected files -----------------------------------------------------

enum class Prot { None, Plain, Backup };

// Gives an empty string when the settings have no database name to offer; ProtectedAs then matches
// nothing for it. Callers here fetch it before they take the table lock, so no call into the
// settings component runs under that lock.
std::string DatabaseBase()
{
    char db[256];
    if (SettgGetDatabaseName(db, sizeof(db)) != ERR_OK)
        return std::string();
    return BaseName(Convert(db));
}

// A backup form replaces the last character by '_' or appends '_'.
Prot ProtectedAs(const std::string& base, const std::string& cand)
{
    // Without this test an empty base name would compare equal to an empty candidate and count as
    // protected.
    if (cand.empty())
        return Prot::None;
    if (EqualNoCase(base, cand))
        return Prot::Plain;
    // Recognises both backup forms, ignoring case. For the candidate "App.cfg", "App.cfg_" has the
    // stem "app.cfg", equal to it, and "App.cf_" has the stem "app.cf", one character shorter and
    // a prefix of it. The minimum of two characters keeps the stem from being empty, since an
    // empty stem would fit any one-character candidate.
    if (base.size() >= 2 && base.back() == '_') {
        std::string stem = Lower(base.substr(0, base.size() - 1));
        std::string c = Lower(cand);
        if (stem == c || (stem.size() + 1 == c.size() && StartsWith(c, stem)))
            return Prot::Backup;
    }
    return Prot::None;
}

// Compares base names only, so a file of a protected name counts in whatever directory it lies.
// The configuration file and the database are tried before the referenced files. *ppRef is written
// only when a referenced file matched, so the caller must preset it to null.
Prot ProtectedName(const Tables& t, const std::string& dbBase, const std::string& name, const std::string** ppRef)
{
    std::string base = BaseName(name);
    Prot p = ProtectedAs(base, kConfigFile);
    if (p == Prot::None)
        p = ProtectedAs(base, dbBase);
    if (p != Prot::None)
        return p;
    for (const auto& r : t.refs) {
        p = ProtectedAs(base, BaseName(r));
        if (p != Prot::None) {
            if (ppRef != nullptr)
                *ppRef = &r;
            return p;
        }
    }
    return Prot::None;
}

// ---- names outside the tables (the forced reading mode) -------------------------------

bool InsideByTable(const std::list<Entry>& table, const std::string& name)
{
    for (const auto& e : table) {
        if (e.path.empty())
            continue;
        // The second alternative accepts the directory itself written without its closing slash:
        // "/data" (5 characters) against the entry "/data/" (6).
        bool match = StartsWith(name, e.path) ||
                     (name.size() + 1 == e.path.size() && e.path.compare(0, name.size(), name) == 0);
        if (!match)
            continue;
        // An entry without a pattern covers the whole tree below its path. One with a pattern
        // covers only files directly in that directory whose name fits, hence the search for a
        // further '/'.
        if (e.pattern.empty())
            return true;
        if (name.size() > e.path.size() && name.find('/', e.path.size()) == std::string::npos) {
            std::string b = name.substr(e.path.size());
            if (b == e.pattern || PatternMatches(e.pattern, b))
                return true;
        }
    }
    return false;
}

// True when no table covers the absolute name. The file and IEC tables are asked with their
// patterns; for placeholders the path alone counts, because their pattern field holds the
// placeholder's name.
bool OutsideReading(const Tables& t, const std::string& name)
{
    if (InsideByTable(t.file, name) || InsideByTable(t.iec, name))
        return false;
    for (const auto& e : t.ph) {
        if (e.path.empty())
            continue;
        size_t len = e.path.size();
        // For a path that ends right after a drive colon and one more character, such as "C:/",
        // only "C:" is compared.
        if (len > 2 && e.path[len - 2] == ':')
            --len;
        // Lets the directory match without its closing slash: for "/data/" and the name "/data"
        // the length drops from 6 to 5.
        if (len == name.size() + 1)
            --len;
        if (name.compare(0, len, e.path, 0, len) == 0)
            return false;
    }
    return true;
}

// ---- the mapping ------------------------------------------------------------------------

RTS_RESULT InDefaultDirectory(const Tables& t, bool tableExists, bool iec, const std::string& name, std::string* out)
{
    const std::list<Entry>& table = iec ? t.iec : t.file;
    const Entry* def = tableExists ? DefaultEntry(table) : nullptr;
    // The name stays as it is when there is no usable default directory. From here on the default
    // path is not empty, which the d.back() calls below rely on.
    if (!tableExists || (iec && EqualNoCase(name, "Ostra.dat")) || def == nullptr || def->path.empty()) {
        *out = name;
        return ERR_OK;
    }
    const std::string& d = def->path;
    std::string n = name;
    // A relative name that already starts with the default directory loses that part first, so it
    // is not put in twice: with "data/" as default, "data/a.txt" becomes "a.txt" and then
    // "data/a.txt" again.
    if (IsRelWithDir(n) && n.size() >= d.size() && StartsWith(n, d))
        n = n.substr(d.size());
    std::string rest;
    if (StartsWith(n, "./"))
        rest = n.substr(2);
    else if (StartsWith(n, "/"))
        rest = n.substr(1);
    else {
        *out = d + (d.back() == '/' ? "" : "/") + n;
        return ERR_OK;
    }
    // Further slashes are dropped so that the joined name has just one at the seam: ".//a" under
    // "data/" gives "data/a".
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    *out = d + (d.back() == '/' ? "" : "/") + rest;
    return ERR_OK;
}

// Replaces one placeholder component per call and calls itself on the result, since an entry's
// path may hold another placeholder. It ends at an absolute name without placeholders, in the
// default directory, or, for the IEC table, with the placeholder left in. The caller holds the
// table lock.
RTS_RESULT ResolvePlaceholders(const Tables& t, bool iec, std::string name, bool first, int depth, std::string* out)
{
    // Stops entries that refer to themselves or to each other, which would otherwise recurse
    // without end.
    if (depth > kMaxDepth)
        return ERR_FAILED;
    size_t b = 0, e = 0;
    bool hasPh = PlaceholderComponent(name, &b, &e);
    if (IsAbsolute(name) && !hasPh) {
        *out = name;
        return ERR_OK;
    }
    // The visu form is looked for only in the name as first given, not in the result of a
    // replacement.
    bool visu = !hasPh && first && IsVisu(name);
    if (!hasPh && !visu)
        return InDefaultDirectory(t, true, iec, name, out);
    if (iec) {
        *out = name; // placeholders are resolved by the later file-path mapping
        return ERR_OK;
    }
    std::string key, rest;
    if (visu) {
        key = "$visu$";
        // Searching from index 2 passes over the slash of a leading "./", so "./visu/a.bmp" leaves
        // "a.bmp" as the rest.
        size_t p = name.find('/', 2);
        rest = p == std::string::npos ? std::string() : name.substr(p + 1);
    } else {
        // The key keeps its '$' signs, as the table stores them, and the rest starts behind the
        // separator. With "/data/" entered for "$app$", "$app$/log/x" gives "/data/" + "log/x".
        // Text in front of the component is dropped, and the entry's path has to bring its own
        // closing slash.
        key = name.substr(b, e - b);
        rest = e < name.size() ? name.substr(e + 1) : std::string();
    }
    for (const auto& ent : t.ph) {
        if (ent.pattern == key) {
            std::string nn = ent.path + rest;
            // Checked before the next round, so a chain of replacements cannot keep growing the
            // name.
            if (nn.size() > kMaxResolved)
                return ERR_BUFFER_TOO_SMALL;
            return ResolvePlaceholders(t, iec, nn, false, depth + 1, out);
        }
    }
    if (visu)
        return InDefaultDirectory(t, true, iec, name, out);
    // No entry: the name loses the component's '$' signs ($x$/a becomes x/a).
    std::string nn = name.substr(0, b) + name.substr(b + 1, e - b - 2) + name.substr(e);
    return ResolvePlaceholders(t, iec, nn, false, depth + 1, out);
}

// Decides in a fixed order: no tables, empty name, protected file, forced-mode refusal, '%' name,
// name with a directory or placeholder, extension pattern, default directory. Protected files come
// before the refusal, so they stay reachable in forced mode. The tables are read without locking
// here; the caller holds the lock.
RTS_RESULT MapCore(const Tables& t, bool iec, const std::string& dbBase, const char* name, std::string* out)
{
    if (!t.exist) {
        *out = name; // before the tables exist (the settings file is read then)
        return ERR_OK;
    }
    const std::list<Entry>& table = iec ? t.iec : t.file;
    if (name[0] == 0) {
        const Entry* def = DefaultEntry(table);
        *out = def != nullptr ? def->path : std::string();
        return ERR_OK;
    }
    std::string s = Convert(name);
    const std::string* ref = nullptr;
    Prot p = ProtectedName(t, dbBase, s, &ref);
    if (p != Prot::None) {
        // A relative name with a folder part is led to the referenced file's absolute path. Either
        // backup form ends up as the replaced-character one: with "/etc/x/user.csv" referenced,
        // "a/user.csv_" maps to "/etc/x/user.cs_".
        if (ref != nullptr && IsAbsolute(*ref) && IsRelWithDir(s)) {
            *out = *ref;
            if (p == Prot::Backup && !out->empty())
                out->back() = '_';
        } else {
            *out = s;
        }
        return ERR_OK;
    }
    bool forced = iec ? t.forceIec != 0 : t.forceFile != 0;
    // Forced mode refuses before anything is resolved: '%' because its expansion comes later and
    // could not be judged here, climbing because it could leave the directory that the text seems
    // to name.
    if (forced && ((IsAbsolute(s) && OutsideReading(t, s)) || s.find('%') != std::string::npos || ClimbsUp(s)))
        return ERR_ACCESS_DENIED;
    if (s.find('%') != std::string::npos) {
        *out = s; // the platform part expands it
        return ERR_OK;
    }
    size_t b, e;
    if (IsAbsolute(s) || IsRelWithDir(s) || PlaceholderComponent(s, &b, &e))
        return ResolvePlaceholders(t, iec, s, true, 0, out);
    std::string ext = Extension(s);
    // Only a bare file name gets this far. The first entry whose pattern fits wins, so table order
    // matters; names without an extension go straight to the default directory.
    if (!ext.empty()) {
        for (const auto& ent : table) {
            if (ent.pattern.empty() || !PatternMatches(ent.pattern, s))
                continue;
            // An entry path such as "/img/" is simply put in front, giving "/img/a.bmp". A
            // relative one such as "img/" is taken below the default directory: with "/data/" as
            // default the result is "/data/img/a.bmp".
            if (!IsRelWithDir(ent.path)) {
                *out = ent.path + s;
                return ERR_OK;
            }
            return InDefaultDirectory(t, true, iec, ent.path + s, out);
        }
    }
    return InDefaultDirectory(t, true, iec, s, out);
}

RTS_RESULT MapName(const Tables& t, bool iec, const std::string& dbBase, const char* name, std::string* out)
{
    RTS_RESULT r = MapCore(t, iec, dbBase, name, out);
    // At most 254 characters, so that the name and its terminator fit a SYSFILE_MAX_NAME buffer.
    // The long text stays in *out for the caller.
    if (r == ERR_OK && out->size() > SYSFILE_MAX_NAME - 1)
        return ERR_BUFFER_TOO_SMALL;
    return r;
}

RTS_RESULT MapInto(bool iec, const char* name, char* buf, size_t size)
{
    if (name == nullptr || buf == nullptr || size == 0)
        return ERR_PARAMETER;
    std::string db = DatabaseBase();
    std::string out;
    RTS_RESULT r;
    {
        // The lock covers only the lookup; the result is a copy and goes into the caller's buffer
        // after the lock is released.
        Shared g(S().lock);
        r = MapName(S().t, iec, db, name, &out);
    }
    if (r == ERR_ACCESS_DENIED) {
        // The whole buffer is cleared, so a caller that ignores the result finds an empty name and
        // not an old one.
        std::memset(buf, 0, size);
        return r;
    }
    if (r == ERR_BUFFER_TOO_SMALL) {
        // The return value of CopyOut is ignored on purpose: even when the caller's buffer could
        // take the text, the name is over the limit and the error must stand.
        CopyOut(out, buf, size);
        return r;
    }
    if (r != ERR_OK)
        return r;
    return CopyOut(out, buf, size);
}

// Keeps the separator at the end: "/data/a.txt" gives "/data/", and "C:/x/y.txt" gives "C:" +
// "/x/". A slash in front of the colon adds nothing. A name with neither has no directory part and
// fails.
RTS_RESULT CutToDirectory(const std::string& mapped, char* buf, size_t size)
{
    size_t colon = mapped.find(':');
    size_t slash = mapped.find_last_of('/');
    if (colon == std::string::npos && slash == std::string::npos)
        return ERR_FAILED;
    std::string out;
    if (colon != std::string::npos) {
        // The part up to and including the colon may have at most 9 characters.
        if (colon + 1 > 9)
            return ERR_BUFFER_TOO_SMALL;
        out = mapped.substr(0, colon + 1);
    }
    if (slash != std::string::npos && (colon == std::string::npos || slash > colon)) {
        size_t from = colon == std::string::npos ? 0 : colon + 1;
        if (slash + 1 - from > kMaxName)
            return ERR_BUFFER_TOO_SMALL;
        out += mapped.substr(from, slash + 1 - from);
    }
    return CopyOut(out, buf, size);
}

// For callers that already hold the table lock and have a converted name; IsProtected does both
// steps itself.
bool NamesProtectedFile(const Tables& t, const std::string& dbBase, const std::string& name)
{
    return ProtectedName(t, dbBase, name, nullptr) != Prot::None;
}

// ---- internal interface ---------------------------------------------------------------------

RTS_RESULT MapIecOnly(const char* pszName, char* pszOut, RTS_SIZE ulSize)
{
    return MapInto(true, pszName, pszOut, ulSize);
}

// The answer can be out of date as soon as the lock is released, so code that goes on to change
// the tables has to check again under its own lock.
bool TablesExist()
{
    Shared g(S().lock);
    return S().t.exist;
}

bool IsProtected(const char* pszName)
{
    if (pszName == nullptr)
        return false;
    // Does not ask whether the tables exist: the configuration file and the database are
    // recognised before CH_INIT as well.
    std::string db = DatabaseBase();
    Shared g(S().lock);
    return ProtectedName(S().t, db, Convert(pszName), nullptr) != Prot::None;
}

bool BelowVolatile(const std::string& mappedDir)
{
    std::string db = DatabaseBase();
    Shared g(S().lock);
    const Tables& t = S().t;
    for (const auto& e : t.ph) {
        if (!(e.flags & SYSFILE_PH_VOLATILE))
            continue;
        std::string m;
        // The entry's path may itself be relative or hold placeholders, so it is mapped like any
        // name before the comparison; an entry that cannot be mapped is passed over.
        if (MapCore(t, false, db, e.path.c_str(), &m) != ERR_OK)
            continue;
        while (m.size() > 1 && m.back() == '/')
            m.pop_back();
        std::string d = mappedDir;
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        // The volatile directory is the current one, so every directory that is not absolute lies
        // below it.
        if (m.empty() || m == ".") {
            if (IsRelWithDir(d) || !IsAbsolute(d))
                return true;
            continue;
        }
        // The character after the prefix must be a separator: "/tmp/v" holds "/tmp/v/a" but not
        // "/tmp/vol".
        if (d == m || (StartsWith(d, m) && d.size() > m.size() && d[m.size()] == '/'))
            return true;
    }
    return false;
}

} // namespace rts::sysfile

using namespace rts::sysfile;

using namespace rts::sysfile;

// ---- mapping functions ----------------------------------------------------------------------------

RTS_RESULT SysFileGetFullPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize)
{
    return MapInto(false, pszFile, pszPath, ulSize);
}

RTS_RESULT SysFileGetFullPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize)
{
    return SysFileGetFullPath2(pszFile, PT_FILE_DIR, pszPath, ulSize);
}

RTS_RESULT SysFileGetPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize)
{
    RTS_RESULT r = MapInto(false, pszFile, pszPath, ulSize);
    if (r != ERR_OK || iPathType == PT_FULL || iPathType == PT_FULL_IEC)
        return r;
    std::string mapped = pszPath;
    size_t n = std::strlen(pszFile);
    // A name ending in '%' is taken to end in a variable that stands for a directory, still
    // unexpanded here; cutting at the last slash would lose it.
    if (mapped.empty() || (n > 0 && pszFile[n - 1] == '%'))
        return ERR_OK;
    return CutToDirectory(mapped, pszPath, ulSize);
}

RTS_RESULT SysFileGetPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize)
{
    return SysFileGetPath2(pszFile, PT_FILE_DIR, pszPath, ulSize);
}

// Maps twice: first through the IEC table into mid, then that result through the file table, which
// also resolves the placeholders the first step leaves in. Before the tables exist the first step
// is skipped.
RTS_RESULT SysFileGetIecPath2(const char* pszFile, RTS_I32 iPathType, char* pszPath, RTS_SIZE ulSize)
{
    if (pszFile == nullptr || pszPath == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    char mid[SYSFILE_MAX_NAME];
    const char* name = pszFile;
    if (TablesExist()) {
        RTS_RESULT r = MapInto(true, pszFile, mid, sizeof(mid));
        if (r != ERR_OK) {
            // The caller's buffer is never left unterminated, also when the
            // first step's name does not fit.
            if (r == ERR_ACCESS_DENIED)
                std::memset(pszPath, 0, ulSize);
            else
                pszPath[0] = 0;
            return r;
        }
        name = mid;
    }
    RTS_RESULT r = MapInto(false, name, pszPath, ulSize);
    if (r != ERR_OK || iPathType == PT_FULL || iPathType == PT_FULL_IEC)
        return r;
    std::string mapped = pszPath;
    if (mapped.empty())
        return ERR_OK;
    return CutToDirectory(mapped, pszPath, ulSize);
}

RTS_RESULT SysFileGetIecPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize)
{
    return SysFileGetIecPath2(pszFile, PT_FILE_DIR, pszPath, ulSize);
}

RTS_RESULT SysFileSetIecPath(const char* pszPath)
{
    if (pszPath == nullptr)
        return ERR_PARAMETER;
    char text[SYSFILE_MAX_NAME];
    if (pszPath[0] != 0) {
        // The new path is itself mapped as an IEC name, so placeholders and relative paths are
        // accepted.
        RTS_RESULT r = SysFileGetIecPath2(pszPath, PT_FULL, text, sizeof(text));
        if (r != ERR_OK)
            return r;
    } else {
        // An empty path means going back to the configured IEC directory.
        Shared g(S().lock);
        CopyOut(S().t.iecConfigured, text, sizeof(text));
    }
    if (!TablesExist())
        return ERR_INVALID_HANDLE;
    std::string s = text;
    if (!s.empty()) {
        // Tested before the exclusive lock is taken, so file-system access does not hold up other
        // mappings, and a directory that does not open leaves the tables unchanged.
        if (!DirectoryOpens(s))
            return ERR_NOT_FOUND;
        // Other code joins path and name directly, so the stored path must end in '/'.
        if (s.back() != '/')
            s.push_back('/');
    }
    Unique g(S().lock);
    Entry* def = nullptr;
    for (auto& e : S().t.iec)
        if (e.pattern.empty() && def == nullptr)
            def = &e;
    if (def == nullptr)
        return ERR_NOT_INITIALIZED;
    def->path = s;
    // The placeholder for the IEC directory is changed under the same lock, so no reader sees it
    // differ from the default entry.
    for (auto& e : S().t.ph)
        if (e.pattern == "$IecFilePath$")
            e.path = s;
    return ERR_OK;
}

// ---- placeholders -----------------------------------------------------------------------------------

RTS_RESULT SysFileRegisterPlaceholder(const char* pszPlaceholder, const char* pszPath, RTS_UI32 ulFlags)
{
    if (pszPlaceholder == nullptr || pszPath == nullptr || pszPlaceholder[0] == 0)
        return ERR_PARAMETER;
    Unique g(S().lock);
    Tables& t = S().t;
    if (!t.exist)
        return ERR_NOT_INITIALIZED;
    for (const auto& e : t.ph)
        if (e.pattern == pszPlaceholder)
            return ERR_DUPLICATE;
    Entry e;
    ParseEntryText(pszPath, &e);
    // Set after ParseEntryText, so the placeholder's name stands whatever the parser put there.
    // Names are cut to 99 characters.
    e.pattern = std::string(pszPlaceholder).substr(0, 99);
    // The mask keeps the four lower flags and drops SYSFILE_PH_VPARENT: 0x11 becomes 0x01. No
    // parent path can be given here that the flag could refer to.
    e.flags = (RTS_UI8)(ulFlags & 0x0F);
    t.ph.push_back(e);
    return ERR_OK;
}

RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hCursor, char* pszPath, RTS_SIZE ulPathSize,
                                         char* pszPlaceholder, RTS_SIZE ulPlaceholderSize, RTS_UI32 ulFlags,
                                         RTS_RESULT* pResult)
{
    std::string db = DatabaseBase();
    Shared g(S().lock);
    const Tables& t = S().t;
    if (!t.exist) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    auto it = t.ph.begin();
    // The cursor is the address of the entry returned last, or of the table itself to begin at the
    // front. It is searched for and not dereferenced, so an unknown handle ends in ERR_PARAMETER.
    if (hCursor != (RTS_HANDLE)&t.ph) {
        for (; it != t.ph.end(); ++it)
            if ((RTS_HANDLE)&*it == hCursor)
                break;
        if (it == t.ph.end()) {
            RTS_SETRESULT(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        ++it;
    }
    for (; it != t.ph.end(); ++it) {
        const Entry& e = *it;
        if (!(e.flags & SYSFILE_PH_VIEW) && !(ulFlags & SYSFILE_ENUM_ALL))
            continue;
        // Directories of these kinds may not be there yet, so their entries are listed only while
        // the directory can be opened.
        if (e.flags & (SYSFILE_PH_VOLATILE | SYSFILE_PH_CREATEONWRITE | SYSFILE_PH_TEMPORARY)) {
            std::string m;
            if (MapCore(t, false, db, e.path.c_str(), &m) != ERR_OK || !DirectoryOpens(m))
                continue;
        }
        RTS_RESULT r = ERR_OK;
        if (pszPath != nullptr && ulPathSize > 0) {
            bool vp = (ulFlags & SYSFILE_ENUM_VPARENT) && (e.flags & SYSFILE_PH_VPARENT);
            r = CopyOut(vp ? e.vparent : e.path, pszPath, ulPathSize);
        }
        if (r == ERR_OK && pszPlaceholder != nullptr && ulPlaceholderSize > 0)
            r = CopyOut(e.pattern, pszPlaceholder, ulPlaceholderSize);
        RTS_SETRESULT(pResult, r);
        // The cursor is returned even when a text did not fit, so the caller can enlarge its
        // buffer or go on to the next entry.
        return (RTS_HANDLE)&e;
    }
    RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hCursor, char* pszPath, RTS_SIZE ulPathSize,
                                        char* pszPlaceholder, RTS_SIZE ulPlaceholderSize, RTS_RESULT* pResult)
{
    return SysFileGetNextConfiguredPath2(hCursor, pszPath, ulPathSize, pszPlaceholder, ulPlaceholderSize, 0,
                                         pResult);
}

RTS_HANDLE SysFileGetFirstConfiguredPath(char* pszPath, RTS_SIZE ulPathSize, char* pszPlaceholder,
                                         RTS_SIZE ulPlaceholderSize, RTS_RESULT* pResult)
{
    RTS_HANDLE table;
    {
        // The scope ends before the enumeration call below, which takes the same lock itself.
        Shared g(S().lock);
        if (!S().t.exist) {
            RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
            return RTS_INVALID_HANDLE;
        }
        table = (RTS_HANDLE)&S().t.ph;
    }
    // With no buffers at all the caller gets a start cursor and no entry is consumed. Passing it
    // to SysFileGetNextConfiguredPath2 lets the flags apply from the first entry on.
    if (pszPath == nullptr && ulPathSize == 0 && pszPlaceholder == nullptr && ulPlaceholderSize == 0) {
        RTS_SETRESULT(pResult, ERR_OK);
        return table;
    }
    return SysFileGetNextConfiguredPath(table, pszPath, ulPathSize, pszPlaceholder, ulPlaceholderSize, pResult);
}

const char* SysFileGetPlcLogicPrefix(void)
{
    // Points into the shared state and is read without the lock; the caller must not free it.
    return S().prefixText;
}

// Joins prefix, subdirectory, name and suffix: "PlcLogic", "App", "x" and ".crc" give
// "PlcLogic/App/x.crc". A name that already holds a '/' gets neither prefix nor subdirectory.
RTS_RESULT SysFilePlcLogicPrefix(char* pszBuffer, RTS_SIZE ulSize, const char* pszSubDir, const char* pszName,
                                 const char* pszSuffix)
{
    if (pszBuffer == nullptr || ulSize == 0 || pszName == nullptr || pszSuffix == nullptr)
        return ERR_PARAMETER;
    size_t suffixLen = std::strlen(pszSuffix);
    if (suffixLen >= ulSize)
        return ERR_BUFFER_TOO_SMALL; // no room even for the suffix
    std::string s;
    std::string prefix = SysFileGetPlcLogicPrefix();
    if (!prefix.empty() && std::strchr(pszName, '/') == nullptr) {
        s = prefix;
        if (s.back() != '/')
            s.push_back('/');
        std::string sub = pszSubDir != nullptr ? pszSubDir : "";
        s += sub;
        if (!sub.empty() && sub.back() != '/')
            s.push_back('/');
    }
    s += pszName;
    RTS_RESULT r = ERR_OK;
    size_t room = (size_t)ulSize - suffixLen; // bytes for the text before the suffix, terminator included
    // The text is cut and the suffix kept whole. With a 10-byte buffer and ".app", room is 6, so
    // "abcdefgh" becomes "abcde.app", 9 characters and the terminator. The earlier suffix check
    // guarantees room is at least 1, so the subtraction cannot wrap.
    if (s.size() > room - 1) {
        s.resize(room - 1);
        r = ERR_BUFFER_TOO_SMALL;
    }
    s += pszSuffix;
    CopyOut(s, pszBuffer, ulSize);
    return r;
}
