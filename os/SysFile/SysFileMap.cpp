// File-name mapping: the file-path, IEC file-path and placeholder tables, the
// mapping of names through them, and the checks built on it.
//
// Lock: one reader/writer lock guards the tables; it is never held while the
// settings are called (the settings call back into file access), so tables are
// built into a fresh record outside it and swapped in.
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

namespace rts::sysfile {
namespace {

constexpr size_t kMaxName = 254;     // characters of a converted name
constexpr size_t kMaxResolved = 264; // characters of a name after one placeholder step
constexpr int kMaxDepth = 8;         // placeholder steps; a self-reference fails instead of recursing
constexpr const char* kSection = "SysFile";
constexpr const char* kConfigFile = "KelvraControl.cfg";

struct Entry {
    std::string path;
    std::string pattern; // placeholder name in the placeholder table
    std::string vparent;
    RTS_UI8 flags = 0;
};

struct Tables {
    bool exist = false;
    std::list<Entry> file, iec, ph;
    std::string iecConfigured;
    bool prefixOn = false;
    std::vector<std::string> refs;
    bool blacklistExists = false;
    std::vector<std::string> blacklist;
    RTS_I32 forceFile = 0, forceIec = 0, forceOnline = 1, denyCfg = 1;
};

struct State {
    std::shared_mutex lock;
    Tables t;
    char prefixText[16] = "";
};

State& S()
{
    static State s;
    return s;
}

using Shared = std::shared_lock<std::shared_mutex>;
using Unique = std::unique_lock<std::shared_mutex>;

// ---- text helpers ---------------------------------------------------------------

std::string Lower(std::string s)
{
    for (auto& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

using rts::EqualNoCase;

std::string Convert(const char* name)
{
    std::string s = name;
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    if (s.size() > kMaxName)
        s.resize(kMaxName);
    return s;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Absolute: a leading '/' (after white space) or a ':' anywhere.
bool IsAbsolute(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && std::isspace((unsigned char)s[i]))
        ++i;
    return (i < s.size() && s[i] == '/') || s.find(':') != std::string::npos;
}

bool IsRelWithDir(const std::string& s)
{
    if (s.empty() || s == "." || StartsWith(s, "./"))
        return true;
    return s.find('/') != std::string::npos && s.find(':') == std::string::npos && s[0] != '/';
}

// The first component (a leading '/' skipped) when it is a placeholder "$x$".
bool PlaceholderComponent(const std::string& s, size_t* pBegin, size_t* pEnd)
{
    size_t b = (!s.empty() && s[0] == '/') ? 1 : 0;
    size_t e = s.find('/', b);
    if (e == std::string::npos)
        e = s.size();
    if (e - b < 3 || s[b] != '$' || s[e - 1] != '$')
        return false;
    *pBegin = b;
    *pEnd = e;
    return true;
}

bool PrefixNoCase(const std::string& s, const char* p, size_t maxCompare)
{
    size_t n = std::min(std::min(s.size(), std::strlen(p)), maxCompare);
    return EqualNoCase(std::string_view(s).substr(0, n), std::string_view(p).substr(0, n));
}

bool IsVisu(const std::string& s)
{
    if (s.size() <= 3)
        return false;
    if (PrefixNoCase(s, "visu/", 5) && (s.size() <= 5 || s.find('/', 5) == std::string::npos))
        return true;
    return PrefixNoCase(s, "./visu/", 7) && (s.size() <= 7 || s.find('/', 7) == std::string::npos);
}

std::string BaseName(const std::string& s)
{
    size_t p = s.find_last_of('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string Extension(const std::string& s)
{
    std::string b = BaseName(s);
    size_t p = b.find_last_of('.');
    return p == std::string::npos ? std::string() : b.substr(p);
}

// Any path component is "..".
bool ClimbsUp(const std::string& s)
{
    size_t b = 0;
    while (b <= s.size()) {
        size_t e = s.find('/', b);
        if (e == std::string::npos)
            e = s.size();
        if (s.compare(b, e - b, "..") == 0)
            return true;
        b = e + 1;
    }
    return false;
}

bool PatternMatches(const std::string& pattern, const std::string& name)
{
    if (pattern.find('*') != std::string::npos) {
        std::string ext = Extension(name);
        if (ext.empty())
            return false;
        size_t p = pattern.find(ext);
        if (p == std::string::npos || p == 0 || pattern[p - 1] != '*')
            return false;
        size_t q = p + ext.size();
        return q == pattern.size() || pattern[q] == ' ' || pattern[q] == '\t' || pattern[q] == ',';
    }
    return pattern == name;
}

void ParseEntryText(const std::string& text, Entry* e)
{
    std::string s = text;
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    size_t comma = s.find(',');
    if (comma != std::string::npos) {
        size_t b = comma + 1;
        while (b < s.size() && std::isspace((unsigned char)s[b]))
            ++b;
        e->pattern = s.substr(b, 99);
        e->path = s.substr(0, comma);
    } else {
        e->path = s;
    }
    if (e->path.size() > kMaxName)
        e->path.resize(kMaxName);
    if (!e->path.empty() && e->path.back() != '/')
        e->path.push_back('/');
}

const Entry* DefaultEntry(const std::list<Entry>& t)
{
    for (const auto& e : t)
        if (e.pattern.empty())
            return &e;
    return nullptr;
}

RTS_RESULT CopyOut(const std::string& s, char* buf, size_t size)
{
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return n == s.size() ? ERR_OK : ERR_BUFFER_TOO_SMALL;
}

// ---- protected files (test P) -----------------------------------------------------

enum class Prot { None, Plain, Backup };

// The base name of the settings file in use ("" when none).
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
    if (cand.empty())
        return Prot::None;
    if (EqualNoCase(base, cand))
        return Prot::Plain;
    if (base.size() >= 2 && base.back() == '_') {
        std::string stem = Lower(base.substr(0, base.size() - 1));
        std::string c = Lower(cand);
        if (stem == c || (stem.size() + 1 == c.size() && StartsWith(c, stem)))
            return Prot::Backup;
    }
    return Prot::None;
}

Prot TestP(const Tables& t, const std::string& dbBase, const std::string& name, const std::string** ppRef)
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

// ---- test O (reading mode) ----------------------------------------------------------

bool InsideByTable(const std::list<Entry>& table, const std::string& name)
{
    for (const auto& e : table) {
        if (e.path.empty())
            continue;
        bool match = StartsWith(name, e.path) ||
                     (name.size() + 1 == e.path.size() && e.path.compare(0, name.size(), name) == 0);
        if (!match)
            continue;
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

bool OutsideReading(const Tables& t, const std::string& name)
{
    if (InsideByTable(t.file, name) || InsideByTable(t.iec, name))
        return false;
    for (const auto& e : t.ph) {
        if (e.path.empty())
            continue;
        size_t len = e.path.size();
        if (len > 2 && e.path[len - 2] == ':')
            --len;
        if (len == name.size() + 1)
            --len;
        if (name.compare(0, len, e.path, 0, len) == 0)
            return false;
    }
    return true;
}

// ---- the mapping ------------------------------------------------------------------------

RTS_RESULT StepD(const Tables& t, bool tableExists, bool iec, const std::string& name, std::string* out)
{
    const std::list<Entry>& table = iec ? t.iec : t.file;
    const Entry* def = tableExists ? DefaultEntry(table) : nullptr;
    if (!tableExists || (iec && EqualNoCase(name, "Ostra.dat")) || def == nullptr || def->path.empty()) {
        *out = name;
        return ERR_OK;
    }
    const std::string& d = def->path;
    std::string n = name;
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
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    *out = d + (d.back() == '/' ? "" : "/") + rest;
    return ERR_OK;
}

RTS_RESULT StepR(const Tables& t, bool iec, std::string name, bool first, int depth, std::string* out)
{
    if (depth > kMaxDepth)
        return ERR_FAILED;
    size_t b = 0, e = 0;
    bool hasPh = PlaceholderComponent(name, &b, &e);
    if (IsAbsolute(name) && !hasPh) {
        *out = name;
        return ERR_OK;
    }
    bool visu = !hasPh && first && IsVisu(name);
    if (!hasPh && !visu)
        return StepD(t, true, iec, name, out);
    if (iec) {
        *out = name; // placeholders are resolved by the later file-path mapping
        return ERR_OK;
    }
    std::string key, rest;
    if (visu) {
        key = "$visu$";
        size_t p = name.find('/', 2);
        rest = p == std::string::npos ? std::string() : name.substr(p + 1);
    } else {
        key = name.substr(b, e - b);
        rest = e < name.size() ? name.substr(e + 1) : std::string();
    }
    for (const auto& ent : t.ph) {
        if (ent.pattern == key) {
            std::string nn = ent.path + rest;
            if (nn.size() > kMaxResolved)
                return ERR_BUFFER_TOO_SMALL;
            return StepR(t, iec, nn, false, depth + 1, out);
        }
    }
    if (visu)
        return StepD(t, true, iec, name, out);
    // No entry: the name loses the component's '$' signs ($x$/a becomes x/a).
    std::string nn = name.substr(0, b) + name.substr(b + 1, e - b - 2) + name.substr(e);
    return StepR(t, iec, nn, false, depth + 1, out);
}

// Maps one name through one table. On 39 *out is not used.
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
    Prot p = TestP(t, dbBase, s, &ref);
    if (p != Prot::None) {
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
    if (forced && ((IsAbsolute(s) && OutsideReading(t, s)) || s.find('%') != std::string::npos || ClimbsUp(s)))
        return ERR_ACCESS_DENIED;
    if (s.find('%') != std::string::npos) {
        *out = s; // the platform part expands it
        return ERR_OK;
    }
    size_t b, e;
    if (IsAbsolute(s) || IsRelWithDir(s) || PlaceholderComponent(s, &b, &e))
        return StepR(t, iec, s, true, 0, out);
    std::string ext = Extension(s);
    if (!ext.empty()) {
        for (const auto& ent : table) {
            if (ent.pattern.empty() || !PatternMatches(ent.pattern, s))
                continue;
            if (!IsRelWithDir(ent.path)) {
                *out = ent.path + s;
                return ERR_OK;
            }
            return StepD(t, true, iec, ent.path + s, out);
        }
    }
    return StepD(t, true, iec, s, out);
}

// The one mapping of a name for callers and checks alike: a mapped name
// longer than a name buffer holds is ERR_BUFFER_TOO_SMALL (*out keeps it).
RTS_RESULT MapName(const Tables& t, bool iec, const std::string& dbBase, const char* name, std::string* out)
{
    RTS_RESULT r = MapCore(t, iec, dbBase, name, out);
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
        Shared g(S().lock);
        r = MapName(S().t, iec, db, name, &out);
    }
    if (r == ERR_ACCESS_DENIED) {
        std::memset(buf, 0, size);
        return r;
    }
    if (r == ERR_BUFFER_TOO_SMALL) {
        CopyOut(out, buf, size);
        return r;
    }
    if (r != ERR_OK)
        return r;
    return CopyOut(out, buf, size);
}

RTS_RESULT CutToDirectory(const std::string& mapped, char* buf, size_t size)
{
    size_t colon = mapped.find(':');
    size_t slash = mapped.find_last_of('/');
    if (colon == std::string::npos && slash == std::string::npos)
        return ERR_FAILED;
    std::string out;
    if (colon != std::string::npos) {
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

// ---- building the tables ------------------------------------------------------------

bool ReadString(const char* sec, const char* key, std::string* out, RTS_I32 size = 256)
{
    std::string buf((size_t)size, '\0');
    RTS_I32 n = size;
    RTS_RESULT r = SettgGetStringValue(sec, key, buf.data(), &n, nullptr, 0);
    if (r != ERR_OK && r != ERR_BUFFER_TOO_SMALL)
        return false;
    out->assign(buf.data(), (size_t)n);
    return true;
}

RTS_I32 ReadInt(const char* sec, const char* key, RTS_I32 def)
{
    RTS_I32 v = def;
    SettgGetIntValue(sec, key, &v, def, 0);
    return v;
}

// Keys stem, stem.1, stem.2 ...: a missing stem does not end the walk.
template <typename F>
void ForEachNumbered(const char* sec, const std::string& stem, F f, bool numberedFirst = false)
{
    for (int n = 0;; ++n) {
        std::string key = n == 0 && !numberedFirst ? stem : stem + "." + std::to_string(n);
        std::string val;
        if (!ReadString(sec, key.c_str(), &val)) {
            if (n == 0)
                continue;
            break;
        }
        f(key, val);
    }
}

struct Builtin {
    const char* name;
    const char* pathOff;
    const char* pathOn;
    bool vparentOn;
    RTS_UI8 extra;
};

constexpr Builtin kBuiltins[] = {
    {"$PlcLogic$", "PlcLogic/", "PlcLogic/", false, 0},
    {"$visu$", "visu/", "$PlcLogic$/visu/", true, 0},
    {"$trend$", "", "$PlcLogic$/trend/", true, 0},
    {"$alarms$", "", "$PlcLogic$/alarms/", true, 0},
    {"$ac_persistence$", "", "$PlcLogic$/ac_persistence/", true, 0},
    {"$TBF$", "TBF/", "TBF/", false, SYSFILE_PH_CREATEONWRITE},
    {"$_cnc$", "_cnc/", "$PlcLogic$/_cnc/", true, 0},
    {"$logfiles$", "", "", false, 0},
    {"$projectarchive$", "$PlcLogic$/", "$PlcLogic$/", false, 0},
};

bool GetsPlcLogicParent(const std::string& name)
{
    return name == "$visu$" || name == "$trend$" || name == "$alarms$" || name == "$ac_persistence$" ||
           name == "$_cnc$";
}

RTS_RESULT Build(Tables* t)
{
    t->exist = true;
    ForEachNumbered(kSection, "FilePath", [&](const std::string&, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        t->file.push_back(e);
    });
    bool iecDefault = false;
    ForEachNumbered(kSection, "IecFilePath", [&](const std::string&, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        if (e.pattern.empty()) {
            t->iecConfigured = e.path;
            iecDefault = true;
        }
        t->iec.push_back(e);
    });
    t->prefixOn = ReadInt(kSection, "PlcLogicPrefix", -1) > 0;
    if (!iecDefault) {
        Entry e;
        if (t->prefixOn) {
            e.path = "$PlcLogic$/";
            t->iecConfigured = e.path;
        }
        t->iec.push_back(e);
    }
    RTS_I32 allView = ReadInt(kSection, "PlaceholderFilePath.All.View", 0);
    ForEachNumbered(kSection, "PlaceholderFilePath", [&](const std::string& key, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        if (ReadInt(kSection, (key + ".View").c_str(), allView) != 0)
            e.flags |= SYSFILE_PH_VIEW;
        if (ReadInt(kSection, (key + ".Volatile").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_VOLATILE;
        if (ReadInt(kSection, (key + ".CreateOnWrite").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_CREATEONWRITE;
        if (ReadInt(kSection, (key + ".Temporary").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_TEMPORARY;
        std::string vp;
        if (ReadString(kSection, (key + ".VParent").c_str(), &vp, 100) && !vp.empty() &&
            e.pattern.size() + 1 + vp.size() < 100) {
            e.vparent = vp;
            e.flags |= SYSFILE_PH_VPARENT;
        }
        if (t->prefixOn && GetsPlcLogicParent(e.pattern) && e.vparent.empty()) {
            e.vparent = "$PlcLogic$";
            e.flags |= SYSFILE_PH_VPARENT;
        }
        t->ph.push_back(e);
    });
    for (const auto& b : kBuiltins) {
        bool configured = false;
        for (const auto& e : t->ph)
            if (e.pattern == b.name)
                configured = true;
        if (configured)
            continue;
        Entry e;
        e.pattern = b.name;
        e.path = t->prefixOn ? b.pathOn : b.pathOff;
        e.flags = (RTS_UI8)((allView != 0 ? SYSFILE_PH_VIEW : 0) | b.extra);
        if (t->prefixOn && b.vparentOn) {
            e.vparent = "$PlcLogic$";
            e.flags |= SYSFILE_PH_VPARENT;
        }
        t->ph.push_back(e);
    }
    Entry iecPh;
    iecPh.pattern = "$IecFilePath$";
    iecPh.path = t->iecConfigured;
    if (ReadInt(kSection, "IecFilePath.View", allView) != 0)
        iecPh.flags |= SYSFILE_PH_VIEW;
    t->ph.push_back(iecPh);
    ForEachNumbered("CmpSettings", "FileReference", [&](const std::string&, const std::string& v) {
        std::string r = v.substr(0, v.find(','));
        for (auto& c : r)
            if (c == '\\')
                c = '/';
        t->refs.push_back(r);
    }, true);
    t->forceFile = ReadInt(kSection, "ForceFilePath", 0);
    t->forceIec = ReadInt(kSection, "ForceIecFilePath", 0);
    t->forceOnline = ReadInt(kSection, "ForceOnlineFilePath", 1);
    t->denyCfg = ReadInt(kSection, "DenyOnlineAccessCfgFile", 1);
    t->blacklistExists = true;
    return ERR_OK;
}

bool DirectoryOpens(const std::string& mapped)
{
    RTS_RESULT r;
    char name[8];
    SysDirInfo info;
    RTS_HANDLE h = SysDirOpen_(mapped.c_str(), name, sizeof(name), &info, &r);
    if (h == RTS_INVALID_HANDLE)
        return r == ERR_NO_MORE_ENTRIES;
    SysDirClose_(h);
    return true;
}

// ---- canonical names for the online checks ---------------------------------------------

std::string Cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string("/");
}

// Absolute form with ".", ".." and symbolic links resolved as far as the
// path exists; the rest is taken lexically.
std::string Canonical(const std::string& name)
{
    std::string src = name;
    if (src.empty() || src[0] != '/')
        src = Cwd() + "/" + src;
    std::string cur = "/";
    bool real = true; // cur exists and is resolved
    size_t b = 0;
    while (b < src.size()) {
        size_t e = src.find('/', b);
        if (e == std::string::npos)
            e = src.size();
        std::string c = src.substr(b, e - b);
        b = e + 1;
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            size_t p = cur.find_last_of('/');
            cur = p == 0 ? "/" : cur.substr(0, p);
            continue;
        }
        std::string next = cur == "/" ? "/" + c : cur + "/" + c;
        if (real) {
            char buf[PATH_MAX];
            if (realpath(next.c_str(), buf) != nullptr) {
                cur = buf;
                continue;
            }
            real = false;
        }
        cur = next;
    }
    return cur;
}

bool Under(const std::string& name, const std::string& dir)
{
    if (dir == "/")
        return true;
    return name == dir || (StartsWith(name, dir) && name.size() > dir.size() && name[dir.size()] == '/');
}

RTS_RESULT OnlineDenied(const char* pszName, bool modify)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    std::string db = DatabaseBase();
    std::string s = Convert(pszName);
    Shared g(S().lock);
    const Tables& t = S().t;
    if (t.forceFile != 0 || t.forceOnline != 0) {
        // Names from outside carry no expansions and never leave the configured directories.
        if (s.find('%') != std::string::npos)
            return ERR_OK;
        std::string mapped;
        if (MapName(t, false, db, s.c_str(), &mapped) != ERR_OK || mapped.find('%') != std::string::npos)
            return ERR_OK;
        std::string canon = Canonical(mapped);
        std::vector<std::string> dirs;
        const Entry* def = t.exist ? DefaultEntry(t.file) : nullptr;
        auto addDir = [&](const std::string& p) {
            std::string m;
            if (MapCore(t, false, db, p.c_str(), &m) == ERR_OK && m.find('%') == std::string::npos)
                dirs.push_back(Canonical(m));
        };
        if (def == nullptr || def->path.empty())
            dirs.push_back(Canonical(Cwd()));
        for (const auto& e : t.file)
            if (!e.path.empty())
                addDir(e.path);
        for (const auto& e : t.iec)
            if (!e.path.empty())
                addDir(e.path);
        bool inside = false;
        for (const auto& d : dirs)
            inside = inside || Under(canon, d);
        for (const auto& e : t.ph) {
            if (e.path.empty())
                continue;
            std::string m;
            if (MapCore(t, false, db, e.path.c_str(), &m) != ERR_OK || m.find('%') != std::string::npos)
                continue;
            std::string d = Canonical(m);
            if (!Under(canon, d))
                continue;
            // The placeholder directory itself may be changed only when it is Temporary.
            if (modify && canon == d && !(e.flags & SYSFILE_PH_TEMPORARY))
                return ERR_OK;
            inside = true;
        }
        if (!inside)
            return ERR_OK;
    }
    if (!modify && t.denyCfg != 0 && TestP(t, db, s, nullptr) != Prot::None)
        return ERR_OK;
    return ERR_FAILED;
}

} // namespace

// ---- internal interface ---------------------------------------------------------------------

RTS_RESULT BuildTables()
{
    auto* t = new Tables;
    RTS_RESULT r = Build(t);
    {
        Unique g(S().lock);
        std::swap(S().t, *t);
        std::strcpy(S().prefixText, S().t.prefixOn ? "$PlcLogic$" : "");
    }
    delete t;
    return r;
}

void ReleaseTables()
{
    Unique g(S().lock);
    S().t = Tables{};
    S().prefixText[0] = 0;
}

std::string CanonicalName(const std::string& name)
{
    return Canonical(name);
}

RTS_RESULT MapIecOnly(const char* pszName, char* pszOut, RTS_SIZE ulSize)
{
    return MapInto(true, pszName, pszOut, ulSize);
}

bool TablesExist()
{
    Shared g(S().lock);
    return S().t.exist;
}

bool IsProtected(const char* pszName)
{
    if (pszName == nullptr)
        return false;
    std::string db = DatabaseBase();
    Shared g(S().lock);
    return TestP(S().t, db, Convert(pszName), nullptr) != Prot::None;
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
        if (MapCore(t, false, db, e.path.c_str(), &m) != ERR_OK)
            continue;
        while (m.size() > 1 && m.back() == '/')
            m.pop_back();
        std::string d = mappedDir;
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        if (m.empty() || m == ".") {
            if (IsRelWithDir(d) || !IsAbsolute(d))
                return true;
            continue;
        }
        if (d == m || (StartsWith(d, m) && d.size() > m.size() && d[m.size()] == '/'))
            return true;
    }
    return false;
}

} // namespace rts::sysfile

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
    if (mapped.empty() || (n > 0 && pszFile[n - 1] == '%'))
        return ERR_OK;
    return CutToDirectory(mapped, pszPath, ulSize);
}

RTS_RESULT SysFileGetPath(const char* pszFile, char* pszPath, RTS_SIZE ulSize)
{
    return SysFileGetPath2(pszFile, PT_FILE_DIR, pszPath, ulSize);
}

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
        RTS_RESULT r = SysFileGetIecPath2(pszPath, PT_FULL, text, sizeof(text));
        if (r != ERR_OK)
            return r;
    } else {
        Shared g(S().lock);
        CopyOut(S().t.iecConfigured, text, sizeof(text));
    }
    if (!TablesExist())
        return ERR_INVALID_HANDLE;
    std::string s = text;
    if (!s.empty()) {
        if (!DirectoryOpens(s))
            return ERR_NOT_FOUND;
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
    e.pattern = std::string(pszPlaceholder).substr(0, 99);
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
        Shared g(S().lock);
        if (!S().t.exist) {
            RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
            return RTS_INVALID_HANDLE;
        }
        table = (RTS_HANDLE)&S().t.ph;
    }
    if (pszPath == nullptr && ulPathSize == 0 && pszPlaceholder == nullptr && ulPlaceholderSize == 0) {
        RTS_SETRESULT(pResult, ERR_OK);
        return table;
    }
    return SysFileGetNextConfiguredPath(table, pszPath, ulPathSize, pszPlaceholder, ulPlaceholderSize, pResult);
}

const char* SysFileGetPlcLogicPrefix(void)
{
    return S().prefixText;
}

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
    if (s.size() > room - 1) {
        s.resize(room - 1);
        r = ERR_BUFFER_TOO_SMALL;
    }
    s += pszSuffix;
    CopyOut(s, pszBuffer, ulSize);
    return r;
}

// ---- checks ---------------------------------------------------------------------------------------------

RTS_RESULT SysFileIsBlacklisted(const char* pszName)
{
    if (!TablesExist())
        return ERR_NOT_INITIALIZED;
    if (pszName == nullptr || pszName[0] == 0)
        return ERR_PARAMETER;
    if (IsProtected(pszName))
        return ERR_OK;
    std::string s = Lower(Convert(pszName));
    Shared g(S().lock);
    for (const auto& b : S().t.blacklist)
        if (s.find(Lower(b)) != std::string::npos)
            return ERR_OK;
    return ERR_FAILED;
}

RTS_RESULT SysFileAddToBlacklist(const char* pszText)
{
    Unique g(S().lock);
    if (!S().t.exist || !S().t.blacklistExists)
        return ERR_NOT_INITIALIZED;
    if (pszText == nullptr || pszText[0] == 0)
        return ERR_PARAMETER;
    if (std::strlen(pszText) > kMaxName)
        return ERR_OVERFLOW;
    S().t.blacklist.push_back(pszText);
    return ERR_OK;
}

RTS_RESULT SysFileIsOnlineAccessDenied(const char* pszName)
{
    return OnlineDenied(pszName, false);
}

RTS_RESULT SysFileIsOnlineModifyAccessDenied(const char* pszName)
{
    return OnlineDenied(pszName, true);
}

RTS_RESULT SysFileIsInvisible(const char* pszName)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    std::string b = BaseName(Convert(pszName));
    if (!b.empty() && b[0] == '.' && b != "." && !StartsWith(b, ".."))
        return ERR_OK;
    return ERR_FAILED;
}
