// Directories: the public functions that map names, the virtual listing of
// placeholder directories, recursive delete and copy, the lower-case
// functions for IEC callers and the component frame.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "os/SysDir/SysDirInternal.h"
#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileInternal.h"
#include "os/SysFile/SysFileItf.h"

namespace rts::sysdir {
namespace {

// Continuation state of one open listing. OpenImpl adds it for an empty, "." or placeholder name,
// and SysDirRead turns to it once the platform listing has run out, so a caller sees the real
// entries first and then the configured names, all through the same handle. The cursor walks
// SysFile's configured paths; once done is set the cursor is no longer used.
struct Virtual {
    RTS_HANDLE cursor = RTS_INVALID_HANDLE;
    std::string name; // as the caller gave it, one trailing '/' removed
    bool done = false;
};

// The map is keyed by the platform handle, so a listing without an entry here simply ends when its
// real entries end. The lock guards the map and also the Virtual objects in it, since VirtualNext
// changes them in place.
struct State {
    std::mutex lock;
    std::map<RTS_HANDLE, Virtual> virtuals;
};

// Built on first use, which C++ makes thread-safe and independent of the order in which other
// static objects are set up.
State& S()
{
    static State s;
    return s;
}

// Turns a public name into the full name that the functions ending in '_' take. buf must hold
// SYSFILE_MAX_NAME characters. The two special names match only as a whole: "visu" becomes
// "./visu", but "visu/x" goes to SysFile unchanged.
RTS_RESULT MapDir(const char* pszDir, char* buf)
{
    if (pszDir == nullptr)
        return ERR_PARAMETER;
    const char* n = pszDir;
    if (std::strcmp(n, ".") == 0)
        n = "";
    else if (std::strcmp(n, "visu") == 0)
        n = "./visu";
    return SysFileGetFullPath2(n, PT_FULL, buf, SYSFILE_MAX_NAME);
}

bool IsPlaceholderName(const std::string& s)
{
    // At least one character must stand between the two '$'. "$a$" and "$a$/" pass; "$$" fails on
    // its length, and "$$/" fails because the form with a slash needs four characters. "$a$/$b$"
    // passes too, as only the start and the end are looked at.
    if (s.size() <= 2 || s[0] != '$')
        return false;
    return s.back() == '$' || (s.size() > 3 && s.compare(s.size() - 2, 2, "$/") == 0);
}

// pszDir is the name to map and open, pszGiven the text the caller wrote. They differ for IEC
// callers, whose name is already resolved: a path such as "/x/y" no longer shows that it came from
// "$a$", so the choice of a virtual listing rests on pszGiven.
RTS_HANDLE OpenImpl(const char* pszDir, const char* pszGiven, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo,
                    RTS_RESULT* pResult)
{
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszDir, mapped);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE h = SysDirOpen_(mapped, pszName, ulSize, pInfo, &r);
    // Without a name buffer the caller expects its first entry from SysDirRead, so an empty
    // listing is a success here. The special handle stands for it: SysDirRead answers it with
    // ERR_NO_MORE_ENTRIES and SysDirClose has nothing to free. With a name buffer the same case
    // stays an error with an invalid handle.
    if (h == RTS_INVALID_HANDLE && r == ERR_NO_MORE_ENTRIES && pszName == nullptr) {
        RTS_SETRESULT(pResult, ERR_OK);
        return SYSDIR_EMPTY_HANDLE;
    }
    if (h != RTS_INVALID_HANDLE) {
        std::string given = pszGiven;
        if (given == ".")
            given.clear();
        RTS_RESULT rc;
        RTS_HANDLE table = SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &rc);
        // "." was cleared above, so it counts as the empty name and lists the placeholders
        // themselves. Without a configured path table the handle stays a plain listing.
        if ((given.empty() || IsPlaceholderName(given)) && table != RTS_INVALID_HANDLE) {
            Virtual v;
            v.cursor = table;
            if (!given.empty() && given.back() == '/')
                given.pop_back();
            v.name = given;
            std::lock_guard<std::mutex> g(S().lock);
            // Assignment rather than insert, so a handle value that was used before starts with a
            // fresh cursor.
            S().virtuals[h] = v;
        }
    }
    RTS_SETRESULT(pResult, r);
    return h;
}

// Does an entry whose parent text is `text` belong to placeholder directory d?
bool Belongs(const std::string& text, const std::string& d)
{
    // A parent without any placeholder cannot lie below a placeholder directory, whatever its
    // text.
    if (text.find('$') == std::string::npos)
        return false;
    size_t i = 0;
    // Steps over one '/' directly before a '$', so "/$a$/x" is compared from "$a$/x" on and
    // belongs to "$a$" just as "$a$/x" does.
    while (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '$')
        ++i;
    return text.compare(i, d.size(), d) == 0;
}

// Gives the next configured name of a listing whose real entries are used up. SysDirRead calls it
// with the state lock held and only after SysDirRead_ has accepted the arguments, so pszName is
// not null and ulSize is at least 1.
RTS_RESULT VirtualNext(Virtual& v, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo)
{
    // Virtual entries have no file behind them: times and size are zero and the kind is a
    // directory. This is written before the end is tested, so the info is also reset by the call
    // that reports the end.
    if (pInfo != nullptr) {
        *pInfo = SysDirInfo{};
        pInfo->ulKind = DIRENT_DIRECTORY;
    }
    if (v.done)
        return ERR_NO_MORE_ENTRIES;
    RTS_RESULT r;
    // The empty name takes the configured names one after the other, with no filter on their
    // parent.
    if (v.name.empty()) {
        v.cursor = SysFileGetNextConfiguredPath(v.cursor, nullptr, 0, pszName, ulSize, &r);
        if (v.cursor == RTS_INVALID_HANDLE) {
            v.done = true;
            return ERR_NO_MORE_ENTRIES;
        }
        return r;
    }
    // Only the last component is compared with the parents: for "$a$/$b$" that is "$b$". OpenImpl
    // has removed a trailing '/', which would otherwise leave an empty component here.
    size_t slash = v.name.find_last_of('/');
    std::string d = slash == std::string::npos ? v.name : v.name.substr(slash + 1);
    for (;;) {
        char text[SYSFILE_MAX_NAME];
        char ph[100];
        v.cursor = SysFileGetNextConfiguredPath2(v.cursor, text, sizeof(text), ph, sizeof(ph),
                                                 SYSFILE_ENUM_ALL | SYSFILE_ENUM_VPARENT, &r);
        if (v.cursor == RTS_INVALID_HANDLE) {
            v.done = true;
            return ERR_NO_MORE_ENTRIES;
        }
        // Entries of other parents, and entries that could not be fetched whole, are passed over,
        // so one call may move the cursor several steps.
        if (r == ERR_OK && Belongs(text, d)) {
            size_t n = std::strlen(ph);
            // Leaves room for the closing zero. With ulSize 4, "$abc$" is cut to "$ab" and
            // ERR_BUFFER_TOO_SMALL is returned. The cursor has already moved on, so the next read
            // gives the following entry, not this one again.
            size_t c = n < ulSize - 1 ? n : ulSize - 1;
            std::memcpy(pszName, ph, c);
            pszName[c] = 0;
            return c == n ? ERR_OK : ERR_BUFFER_TOO_SMALL;
        }
    }
}

// An empty name stays empty: it means the current directory, and adding a '/' would turn it into
// the root.
std::string WithSlash(std::string s)
{
    if (!s.empty() && s.back() != '/')
        s.push_back('/');
    return s;
}

// The names a recursive delete refuses before any mapping.
bool RootName(const char* dir)
{
    return dir == nullptr || dir[0] == 0 || std::strcmp(dir, "/") == 0 || std::strcmp(dir, "\\") == 0;
}

// An empty, "." or root name, or one whose real path is the root.
bool RefusedTree(const std::string& mapped)
{
    // Works on a copy with '/' only, so that "\\" and ".\\" are recognised like "/" and "./". The
    // later Expand still gets the name as it was mapped.
    std::string s = mapped;
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    // Drop "." components and trailing separators to see what the name really is.
    std::string lex;
    size_t b = 0;
    bool absolute = !s.empty() && s[0] == '/';
    // Running up to and including s.size() handles the last component and also the empty string.
    // "/./" gives only empty and "." parts, so lex stays empty; "./a/" leaves "a". A ".." is kept
    // as a part and is left to the realpath test.
    while (b <= s.size()) {
        size_t e = s.find('/', b);
        if (e == std::string::npos)
            e = s.size();
        std::string c = s.substr(b, e - b);
        if (!c.empty() && c != ".")
            lex += (lex.empty() ? "" : "/") + c;
        b = e + 1;
    }
    if (lex.empty())
        return true; // "", ".", "./", "/"
    // lex has lost its slashes by now, so "C:/" and "C:" both arrive as "C:". An absolute "/C:" is
    // an ordinary name and is not caught here.
    if (!absolute && lex.size() == 2 && lex[1] == ':')
        return true; // a drive root such as "C:/"
    char real[PATH_MAX];
    std::string expanded;
    // A name that cannot be expanded cannot be checked against the root, so it is refused.
    if (rts::sysfile::Expand(mapped.c_str(), &expanded) != ERR_OK)
        return true;
    // Catches names that only resolve to the root, such as "/a/.." or a link to "/". For a path
    // that does not exist realpath gives null; the name then passes, and the listing in DeleteTree
    // reports ERR_NOT_FOUND.
    if (realpath(expanded.c_str(), real) != nullptr && std::strcmp(real, "/") == 0)
        return true;
    return false;
}

// Calls f(name, info) for each entry of a listing other than "." and ".."
// (links are listed, never opened), up to the first error, which is the
// result; 15 when a name does not fit. An empty listing is done at once; a
// directory that cannot be listed gives ERR_NOT_FOUND.
template <typename F>
RTS_RESULT ForEachEntry(const std::string& dir, F f)
{
    char name[SYSFILE_MAX_NAME];
    SysDirInfo info;
    RTS_RESULT r;
    // The open call already delivers the first entry in name and info, which is why the loop below
    // starts with ERR_OK and reads only after the first pass.
    RTS_HANDLE h = OpenListing(dir.c_str(), true, name, sizeof(name), &info, &r);
    if (h == RTS_INVALID_HANDLE)
        return r == ERR_NO_MORE_ENTRIES ? ERR_OK : ERR_NOT_FOUND;
    RTS_RESULT result = ERR_OK;
    for (r = ERR_OK; r == ERR_OK || r == ERR_BUFFER_TOO_SMALL; r = SysDirRead_(h, name, sizeof(name), &info)) {
        if (r == ERR_BUFFER_TOO_SMALL) {
            result = r;
            break;
        }
        // Following "." or ".." would make the recursion run in circles or climb out of the tree.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        result = f(std::string(name), info);
        if (result != ERR_OK)
            break;
    }
    // Reached from every way out of the loop, so the handle is released also when f fails. During
    // a recursion one listing stays open for each level.
    SysDirClose_(h);
    return result;
}

// Works depth first, because SysDirDelete_ removes only an empty directory. It stops at the first
// error, and what was deleted until then stays deleted. keep spares only the directory of the
// outermost call; the recursion passes false for those below.
RTS_RESULT DeleteTree(const std::string& dir, bool keep)
{
    std::string d = WithSlash(dir);
    RTS_RESULT result = ForEachEntry(d, [&](const std::string& name, const SysDirInfo& info) -> RTS_RESULT {
        std::string full = d + name;
        // The listing does not follow links, so a link to a directory has kind DIRENT_OTHER and
        // takes the branch for files instead of being descended into.
        if (info.ulKind == DIRENT_DIRECTORY)
            return DeleteTree(full, false);
        // files and links: a link goes as itself, its target stays
        return rts::sysfile::DeleteMapped(full.c_str());
    });
    if (result != ERR_OK)
        return result;
    return keep ? ERR_OK : SysDirDelete_(d.c_str());
}

// Both names must be empty or end in '/', since entry names are appended directly; the recursive
// call keeps this by adding the slash itself.
RTS_RESULT CopyTree(const std::string& dest, const std::string& src, bool recursive, bool overwrite)
{
    char name[SYSFILE_MAX_NAME];
    SysDirInfo info;
    RTS_RESULT r;
    // Opening is the test for an existing destination. ERR_NO_MORE_ENTRIES also means that it is
    // there, just without entries, so only other results lead to creating it with its parents. As
    // this happens at every level, empty source directories appear in the copy too.
    RTS_HANDLE hd = SysDirOpen_(dest.c_str(), name, sizeof(name), &info, &r);
    if (hd != RTS_INVALID_HANDLE) {
        SysDirClose_(hd);
    } else if (r != ERR_NO_MORE_ENTRIES) {
        r = CreateMapped(dest.c_str(), true);
        if (r != ERR_OK && r != ERR_NO_MORE_ENTRIES)
            return r;
    }
    return ForEachEntry(src, [&](const std::string& entry, const SysDirInfo& kind) -> RTS_RESULT {
        // Without recursive, a subdirectory is passed over as a success, so the files beside it
        // are still copied.
        if (kind.ulKind == DIRENT_DIRECTORY)
            return recursive ? CopyTree(dest + entry + "/", src + entry + "/", true, overwrite) : ERR_OK;
        if (kind.ulKind != DIRENT_FILE) // links are not followed out of the tree, FIFOs and devices not read
            return ERR_OK;
        std::string to = dest + entry;
        // A target that can be opened for reading is kept, and the entry counts as done, so the
        // copy goes on with the next one.
        if (!overwrite) {
            RTS_RESULT ro;
            RTS_HANDLE hf = SysFileOpen_(to.c_str(), AM_READ, &ro);
            if (hf != RTS_INVALID_HANDLE) {
                SysFileClose_(hf);
                return ERR_OK;
            }
        }
        RTS_SIZE n;
        return SysFileCopy_(to.c_str(), (src + entry).c_str(), &n);
    });
}

} // namespace
} // namespace rts::sysdir

using namespace rts::sysdir;

RTS_HANDLE SysDirOpen(const char* pszDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo, RTS_RESULT* pResult)
{
    if (pszDir == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return OpenImpl(pszDir, pszDir, pszName, ulSize, pInfo, pResult);
}

// Real entries come first; only when they end is the virtual part asked. Other results, a name
// that was cut included, go straight back to the caller.
RTS_RESULT SysDirRead(RTS_HANDLE hDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo)
{
    // This value is no pointer to a listing, so it must be answered before the platform part sees
    // it.
    if (hDir == SYSDIR_EMPTY_HANDLE)
        return ERR_NO_MORE_ENTRIES;
    RTS_RESULT r = SysDirRead_(hDir, pszName, ulSize, pInfo);
    if (r != ERR_NO_MORE_ENTRIES)
        return r;
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().virtuals.find(hDir);
    if (it == S().virtuals.end())
        return r;
    return VirtualNext(it->second, pszName, ulSize, pInfo);
}

RTS_RESULT SysDirClose(RTS_HANDLE hDir)
{
    if (hDir == SYSDIR_EMPTY_HANDLE)
        return ERR_OK;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // The entry must go before the platform handle is closed. The handle is the address of the
        // listing, and once freed another thread's open may get the same address; erasing
        // afterwards would remove that thread's new entry.
        S().virtuals.erase(hDir);
    }
    SysDirClose_(hDir);
    return ERR_OK;
}

RTS_RESULT SysDirCreate2(const char* pszDir, RTS_BOOL bCreateParent)
{
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszDir, mapped);
    if (r != ERR_OK)
        return r;
    // An empty result names the current directory, so there is nothing to create.
    if (mapped[0] == 0)
        return ERR_OK;
    // CreateMapped finds the parents by looking for '/' only; with a '\\' left in, a name would
    // count as one component.
    for (char* p = mapped; *p != 0; ++p)
        if (*p == '\\')
            *p = '/';
    return CreateMapped(mapped, bCreateParent != 0);
}

RTS_RESULT SysDirCreateOwnerOnly(const char* pszDir)
{
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszDir, mapped);
    if (r != ERR_OK)
        return r;
    // Unlike in SysDirCreate2 this is an error: there is no folder of its own whose access could
    // be narrowed.
    if (mapped[0] == 0)
        return ERR_PARAMETER;
    for (char* p = mapped; *p != 0; ++p)
        if (*p == '\\')
            *p = '/';
    r = CreateMapped(mapped, true);
    // A folder that exists is accepted and narrowed as well. If the name belongs to a file,
    // creation also says ERR_DUPLICATE, and SysDirSetOwnerOnly_ then fails because it finds no
    // directory.
    if (r != ERR_OK && r != ERR_DUPLICATE)
        return r;
    return SysDirSetOwnerOnly_(mapped);
}

// Creates the last component only; a missing parent gives ERR_NOT_FOUND.
RTS_RESULT SysDirCreate(const char* pszDir)
{
    return SysDirCreate2(pszDir, 0);
}

RTS_RESULT SysDirDelete(const char* pszDir)
{
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszDir, mapped);
    if (r != ERR_OK)
        return r;
    return SysDirDelete_(mapped);
}

// Without bRecursive this is SysDirDelete, which takes only an empty directory, and bKeepDir has
// no effect.
RTS_RESULT SysDirDelete2(const char* pszDir, RTS_BOOL bRecursive, RTS_BOOL bKeepDir)
{
    if (!bRecursive)
        return SysDirDelete(pszDir);
    // Tested on the caller's text, because after mapping an empty name or "/" may look like an
    // ordinary path.
    if (RootName(pszDir))
        return ERR_PARAMETER;
    char mapped[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszDir, mapped);
    if (r != ERR_OK)
        return r;
    // What a name maps to is checked too: "." or an empty placeholder path must not become the root.
    if (RefusedTree(mapped))
        return ERR_PARAMETER;
    return DeleteTree(mapped, bKeepDir != 0);
}

RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir)
{
    // An empty name would map to the current directory, as in SysDirGetCurrent, so it is refused
    // before mapping.
    if (pszOldDir == nullptr || pszNewDir == nullptr || pszOldDir[0] == 0 || pszNewDir[0] == 0)
        return ERR_PARAMETER;
    char o[SYSFILE_MAX_NAME], n[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszOldDir, o);
    if (r == ERR_OK)
        r = MapDir(pszNewDir, n);
    if (r != ERR_OK)
        return r;
    return SysDirRename_(o, n);
}

RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_BOOL bRecursive, RTS_BOOL bOverwrite)
{
    char s[SYSFILE_MAX_NAME], d[SYSFILE_MAX_NAME];
    RTS_RESULT r = MapDir(pszSourceDir, s);
    if (r == ERR_OK)
        r = MapDir(pszDestDir, d);
    if (r != ERR_OK)
        return r;
    std::string src = WithSlash(s), dest = WithSlash(d);
    // A destination inside the source would copy itself until the path limit.
    std::string cs = rts::sysfile::CanonicalName(src.empty() ? "." : src);
    // CanonicalName gets "." for the current directory, whose mapped name can be empty.
    std::string cd = rts::sysfile::CanonicalName(dest.empty() ? "." : dest);
    // Tests for the same directory or one below it. With source "/a", "/a/b" is refused because a
    // '/' follows the prefix, while "/ab" passes. The root is tested apart, as its own slash is
    // already part of the prefix. The index is valid: equal names were caught first, so a cd that
    // starts with cs is longer.
    if (cd == cs || (cd.compare(0, cs.size(), cs) == 0 && (cs == "/" || cd[cs.size()] == '/')))
        return ERR_PARAMETER;
    return CopyTree(dest, src, bRecursive != 0, bOverwrite != 0);
}

RTS_RESULT SysDirGetCurrent(char* pszDir, RTS_SIZE ulSize)
{
    return SysFileGetFullPath2("", PT_FULL, pszDir, ulSize);
}

RTS_RESULT SysDirSetCurrent(const char* pszDir)
{
    return ERR_NOT_IMPLEMENTED;
}

// ---- lower-case functions for IEC callers -------------------------------------------------

namespace {

// The IEC mapping; 39 refuses, any other mapping error falls back to the caller's name.
RTS_RESULT IecDir(const char* name, char* out, bool* pMapped)
{
    if (name == nullptr)
        return ERR_PARAMETER;
    // out holds a usable path only when *pMapped becomes true. On refusal *pMapped is left alone,
    // so callers set it to false beforehand.
    RTS_RESULT r = SysFileGetIecPath2(name, PT_FULL, out, SYSFILE_MAX_NAME);
    if (r == ERR_ACCESS_DENIED)
        return r;
    *pMapped = r == ERR_OK;
    return ERR_OK;
}

// Opens the IEC path but hands on the caller's own text as the given name, so "$a$" still gets its
// virtual entries after it was resolved.
RTS_HANDLE LcOpen(const char* dir, char* name, RTS_SIZE size, SysDirInfo* info, RTS_RESULT* pResult)
{
    char m[SYSFILE_MAX_NAME];
    bool mapped = false;
    RTS_RESULT r = IecDir(dir, m, &mapped);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    return OpenImpl(mapped ? m : dir, dir, name, size, info, pResult);
}

// Resolves the name and passes it to f, which then maps it once more through MapDir. The name may
// point into the local buffer, so f must not keep it.
template <typename F>
RTS_RESULT WithIec(const char* dir, F f)
{
    char m[SYSFILE_MAX_NAME];
    bool mapped = false;
    RTS_RESULT r = IecDir(dir, m, &mapped);
    return r != ERR_OK ? r : f(mapped ? m : dir);
}

RTS_RESULT LcCreate(const char* dir) { return WithIec(dir, [](const char* n) { return SysDirCreate(n); }); }
RTS_RESULT LcCreate2(const char* dir, RTS_BOOL parents)
{
    return WithIec(dir, [&](const char* n) { return SysDirCreate2(n, parents); });
}
RTS_RESULT LcDelete(const char* dir) { return WithIec(dir, [](const char* n) { return SysDirDelete(n); }); }
RTS_RESULT LcDelete2(const char* dir, RTS_BOOL recursive, RTS_BOOL keep)
{
    // Checked before the IEC mapping hides what the caller wrote; SysDirDelete2 repeats the test
    // on the name it receives.
    if (recursive && RootName(dir))
        return ERR_PARAMETER;
    return WithIec(dir, [&](const char* n) { return SysDirDelete2(n, recursive, keep); });
}

// ma and mb need SYSFILE_MAX_NAME characters each and must outlive *pa and *pb, which may point
// into them. If only a can be mapped, both results are the caller's names, so the two are never
// resolved by different rules.
RTS_RESULT LcTwo(const char* a, const char* b, char* ma, char* mb, const char** pa, const char** pb)
{
    bool fa = false, fb = false;
    RTS_RESULT r = IecDir(a, ma, &fa);
    if (r == ERR_OK)
        r = IecDir(b, mb, &fb);
    if (r != ERR_OK)
        return r;
    // Both names unmapped when either mapping failed.
    *pa = fa && fb ? ma : a;
    *pb = fa && fb ? mb : b;
    return ERR_OK;
}

RTS_RESULT LcRename(const char* o, const char* n)
{
    if (o == nullptr || n == nullptr || o[0] == 0 || n[0] == 0)
        return ERR_PARAMETER;
    char mo[SYSFILE_MAX_NAME], mn[SYSFILE_MAX_NAME];
    const char *po, *pn;
    RTS_RESULT r = LcTwo(o, n, mo, mn, &po, &pn);
    return r != ERR_OK ? r : SysDirRename(po, pn);
}

RTS_RESULT LcCopy(const char* dest, const char* src, RTS_BOOL recursive, RTS_BOOL overwrite)
{
    char md[SYSFILE_MAX_NAME], ms[SYSFILE_MAX_NAME];
    const char *pd, *ps;
    RTS_RESULT r = LcTwo(dest, src, md, ms, &pd, &ps);
    return r != ERR_OK ? r : SysDirCopy(pd, ps, recursive, overwrite);
}

RTS_RESULT LcGetCurrent(char* buf, RTS_SIZE size) { return SysFileGetIecPath2("", PT_FULL, buf, size); }
// Sets the path through SysFile and not through SysDirSetCurrent, which answers
// ERR_NOT_IMPLEMENTED.
RTS_RESULT LcSetCurrent(const char* dir) { return SysFileSetIecPath(dir); }

} // namespace

namespace {

RTS_RESULT SysDirHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    // At exit the map is emptied under the lock and the handles are closed afterwards from the
    // local copy, so the state lock is not held while the platform part takes its own.
    if (ulHook == CH_EXIT) {
        std::map<RTS_HANDLE, rts::sysdir::Virtual> v;
        {
            std::lock_guard<std::mutex> g(rts::sysdir::S().lock);
            v.swap(rts::sysdir::S().virtuals);
        }
        for (auto& e : v)
            SysDirClose_(e.first);
    }
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(LcOpen, Handle)
RTS_ON_THROW(SysDirOpen, Handle)
RTS_ON_THROW(SysDirOpen_, Handle)

#define SYSDIR_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(sysdirclose, SysDirClose)     \
    LC(sysdircopy, LcCopy)             \
    LC(sysdircreate, LcCreate)         \
    LC(sysdircreate2, LcCreate2)       \
    LC(sysdirdelete, LcDelete)         \
    LC(sysdirdelete2, LcDelete2)       \
    LC(sysdirgetcurrent, LcGetCurrent) \
    LC(sysdiropen, LcOpen)             \
    BOTH(sysdirread, SysDirRead)       \
    LC(sysdirrename, LcRename)         \
    LC(sysdirsetcurrent, LcSetCurrent) \
    C(SysDirOpen)                      \
    C(SysDirOpen_)                     \
    C(SysDirClose_)                    \
    C(SysDirRead_)                     \
    C(SysDirCreate)                    \
    C(SysDirCreate2)                   \
    C(SysDirCreate_)                   \
    C(SysDirDelete)                    \
    C(SysDirDelete2)                   \
    C(SysDirDelete_)                   \
    C(SysDirRename)                    \
    C(SysDirRename_)                   \
    C(SysDirGetCurrent)                \
    C(SysDirGetCurrent_)               \
    C(SysDirSetCurrent)                \
    C(SysDirSetCurrent_)               \
    C(SysDirCopy)
CMP_EXPORT_TABLES(SysDir, SYSDIR_EXPORTS)

CMP_ENTRY(SysDir, {.pfHook = SysDirHook})
