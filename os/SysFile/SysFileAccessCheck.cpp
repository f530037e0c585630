// The access checks built on the mapping: online access to names from
// outside, the blacklist, invisible files.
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
namespace {

// ---- canonical names for the online checks ---------------------------------------------

std::string Cwd()
{
    // getcwd fails, for example, when the directory has been removed; the root then stands in, so
    // the result is still absolute.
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
        // Drops empty parts and ".", so "/a//./b" gives "/a/b".
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            // At the root ".." stays at the root. Since `cur` is already resolved, ".." leaves the
            // target of a link and not the link: with /link pointing to /data/x, "/link/../y"
            // becomes "/data/y".
            size_t p = cur.find_last_of('/');
            cur = p == 0 ? "/" : cur.substr(0, p);
            continue;
        }
        std::string next = cur == "/" ? "/" + c : cur + "/" + c;
        if (real) {
            char buf[PATH_MAX];
            // Resolves one part at a time, so that a following ".." works on the real directory.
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
    // The root needs its own case: the slash test below would look at the "e" of "/etc" and fail.
    if (dir == "/")
        return true;
    // The slash after the prefix keeps "/data2" from counting as below "/data".
    return name == dir || (StartsWith(name, dir) && name.size() > dir.size() && name[dir.size()] == '/');
}

// Whether a name from outside is refused to online access (to changes, with
// modify): outside every configured directory, an expansion, the placeholder
// directory itself for a change, or (for reading) a protected file.
bool OnlineDenied(const char* pszName, bool modify)
{
    std::string db = DatabaseBase();
    std::string s = Convert(pszName);
    Shared g(S().lock);
    const Tables& t = S().t;
    // With both settings 0 the directory test is skipped, and only the protected-file test at the
    // end can refuse.
    if (t.forceFile != 0 || t.forceOnline != 0) {
        // Names from outside carry no expansions and never leave the configured directories.
        if (s.find('%') != std::string::npos)
            return true;
        std::string mapped;
        // The "%" test is repeated on the mapped name, since the input was tested before mapping.
        if (MapName(t, false, db, s.c_str(), &mapped) != ERR_OK || mapped.find('%') != std::string::npos)
            return true;
        // Name and directories are compared in canonical form, so links and ".." are resolved on
        // both sides.
        std::string canon = Canonical(mapped);
        std::vector<std::string> dirs;
        const Entry* def = t.exist ? DefaultEntry(t.file) : nullptr;
        // A directory that does not map, or still holds a "%", cannot be compared and is left out.
        auto addDir = [&](const std::string& p) {
            std::string m;
            if (MapCore(t, false, db, p.c_str(), &m) == ERR_OK && m.find('%') == std::string::npos)
                dirs.push_back(Canonical(m));
        };
        // Without a default path the current directory counts as a configured one.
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
        // Does not stop at the first match, because a later placeholder with the same directory
        // may still refuse the change.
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
                return true;
            inside = true;
        }
        if (!inside)
            return true;
    }
    if (!modify && t.denyCfg != 0 && NamesProtectedFile(t, db, s))
        return true;
    return false;
}

} // namespace

std::string CanonicalName(const std::string& name)
{
    return Canonical(name);
}

} // namespace rts::sysfile

using namespace rts::sysfile;

// ---- checks ---------------------------------------------------------------------------------------------

RTS_RESULT SysFileIsBlacklisted(const char* pszName)
{
    if (!TablesExist())
        return ERR_NOT_INITIALIZED;
    if (pszName == nullptr || pszName[0] == 0)
        return ERR_PARAMETER;
    // Protected files count as blacklisted whatever the list holds.
    if (IsProtected(pszName))
        return ERR_OK;
    std::string s = Lower(Convert(pszName));
    Shared g(S().lock);
    // An entry matches anywhere in the name: "cfg" hits "a/mycfg.txt". Both sides go through
    // Lower, so case does not matter.
    for (const auto& b : S().t.blacklist)
        if (s.find(Lower(b)) != std::string::npos)
            return ERR_OK;
    return ERR_FAILED;
}

RTS_RESULT SysFileAddToBlacklist(const char* pszText)
{
    // Taken before the tables are tested, so they cannot go away between the test and the
    // insertion.
    Unique g(S().lock);
    if (!S().t.exist || !S().t.blacklistExists)
        return ERR_NOT_INITIALIZED;
    // An empty entry would be found in every name and blacklist them all.
    if (pszText == nullptr || pszText[0] == 0)
        return ERR_PARAMETER;
    if (std::strlen(pszText) > kMaxName)
        return ERR_OVERFLOW;
    S().t.blacklist.push_back(pszText);
    return ERR_OK;
}

// ERR_OK means that access is denied and ERR_FAILED that it is not; the modify check answers the
// same way.
RTS_RESULT SysFileIsOnlineAccessDenied(const char* pszName)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    return OnlineDenied(pszName, false) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileIsOnlineModifyAccessDenied(const char* pszName)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    return OnlineDenied(pszName, true) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileIsInvisible(const char* pszName)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    std::string b = BaseName(Convert(pszName));
    // ".profile" is invisible, while ".", ".." and "..data" are not. Only the last part of the
    // name counts, so "a/.git/x" is visible.
    if (!b.empty() && b[0] == '.' && b != "." && !StartsWith(b, ".."))
        return ERR_OK;
    return ERR_FAILED;
}
