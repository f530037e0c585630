// Directories, POSIX part: listings over opendir/readdir with a wildcard
// pattern, lstat for kind, times and size.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SysDir/SysDirItf.h"
#include "os/SysDir/SysDirInternal.h"
#include "os/SysFile/SysFileInternal.h"

namespace rts::sysdir {
namespace {

// Applied after placeholders are expanded: 255 characters pass, 256 give ERR_OVERFLOW. A path with
// a wildcard is not measured.
constexpr size_t kMaxPath = 255;    // characters of a path without wildcards
// Holds whatever the size of the caller's buffer: a longer directory gives ERR_BUFFER_TOO_SMALL
// and nothing is written.
constexpr size_t kMaxCurrent = 259; // characters of the current directory

// One open listing; its address is the handle the caller gets. It owns dir, which is closed just
// before the object is deleted.
struct Listing {
    DIR* dir = nullptr;
    std::string folder; // with a trailing '/' unless empty
    std::string pattern;
    bool walk = false; // a tree walk's own listing: links are reported, not followed
    // OpenListing has to read one entry to find out whether the listing is empty. If the caller
    // gave no buffer for it, the entry waits here and the first SysDirRead_ hands it out.
    bool pending = false;
    std::string pendingName;
    SysDirInfo pendingInfo{};
};

// The listings that are open now. A handle is valid only while its address is in this set; the
// lock guards the set, not the contents of a listing.
struct Handles {
    std::mutex lock;
    std::set<Listing*> used;
};

Handles& H()
{
    static Handles h;
    return h;
}

// The address is only looked up, not followed, so a closed or invented handle gives null instead
// of a read of freed memory. The lock ends with the return, so the caller must not close the same
// listing from another task meanwhile.
Listing* Get(RTS_HANDLE h)
{
    std::lock_guard<std::mutex> g(H().lock);
    auto* l = static_cast<Listing*>(h);
    return H().used.count(l) != 0 ? l : nullptr;
}

// Callers of a listing see a link as what it points to (a dangling one as
// itself, a file); a tree walk sees links and other non-regular entries as
// DIRENT_OTHER, so it neither leaves the tree nor copies a FIFO or device.
void Fill(const std::string& full, bool walk, SysDirInfo* pInfo)
{
    SysDirInfo info{};
    rts::sysfile::FileStat st;
    // The first call follows links, the second does not. A dangling link fails the first and is
    // described by the second; a tree walk skips the first. If both fail, for example because the
    // entry has just been deleted, all fields stay zero, which reads as DIRENT_FILE.
    if ((!walk && rts::sysfile::StatFile(AT_FDCWD, full.c_str(), true, &st)) ||
        rts::sysfile::StatFile(AT_FDCWD, full.c_str(), false, &st)) {
        info.ulCreation = (RTS_UI32)st.creation;
        info.ulLastAccess = (RTS_UI32)st.access;
        info.ulLastModification = (RTS_UI32)st.modification;
        info.ulSize = st.size;
        if (st.directory)
            info.ulKind = DIRENT_DIRECTORY;
        else if (walk && !st.regular)
            info.ulKind = DIRENT_OTHER;
        else
            info.ulKind = DIRENT_FILE;
    }
    if (pInfo != nullptr)
        *pInfo = info;
}

// size must be at least 1, as size - 1 would wrap around at 0. With size 4, "abcdef" becomes "abc"
// and the result is ERR_BUFFER_TOO_SMALL; "abc" fits exactly.
RTS_RESULT CopyName(const std::string& s, char* buf, RTS_SIZE size)
{
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return n == s.size() ? ERR_OK : ERR_BUFFER_TOO_SMALL;
}

// Next entry that matches the pattern; false at the end.
bool Next(Listing* l, std::string* pName, SysDirInfo* pInfo)
{
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(l->dir);
        if (d == nullptr)
            return false;
        // Without flags a leading dot is nothing special, so "*" also gives hidden names, "." and
        // "..".
        if (fnmatch(l->pattern.c_str(), d->d_name, 0) != 0)
            continue;
        *pName = d->d_name;
        Fill(l->folder + d->d_name, l->walk, pInfo);
        return true;
    }
}

} // namespace

RTS_HANDLE OpenListing(const char* pszDir, bool bNoFollow, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo,
                       RTS_RESULT* pResult)
{
    if (pszDir == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::string path;
    if (rts::sysfile::Expand(pszDir, &path) != ERR_OK) {
        RTS_SETRESULT(pResult, ERR_OVERFLOW);
        return RTS_INVALID_HANDLE;
    }
    for (auto& c : path)
        if (c == '\\')
            c = '/';
    // A '*' or '?' makes the last component a pattern; otherwise the whole path is the folder and
    // every entry matches.
    bool wild = path.find_first_of("*?") != std::string::npos;
    if (!wild && path.size() > kMaxPath) {
        RTS_SETRESULT(pResult, ERR_OVERFLOW);
        return RTS_INVALID_HANDLE;
    }
    auto* l = new (std::nothrow) Listing;
    if (l == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    l->walk = bNoFollow;
    if (wild) {
        size_t slash = path.find_last_of('/');
        l->folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        l->pattern = slash == std::string::npos ? path : path.substr(slash + 1);
        // "*.*" also matches names without a dot.
        if (l->pattern == "*.*")
            l->pattern = "*";
    } else {
        l->folder = path;
        if (!l->folder.empty() && l->folder.back() != '/')
            l->folder.push_back('/');
        l->pattern = "*";
    }
    // Only the open call needs "."; folder itself stays empty, so the entry names are used as
    // relative paths.
    std::string open = l->folder.empty() ? std::string(".") : l->folder;
    // A trailing '/' would make the system follow a final link after all.
    while (bNoFollow && open.size() > 1 && open.back() == '/')
        open.pop_back();
    // O_DIRECTORY makes the call fail on a file, and with O_NOFOLLOW also on a link in the last
    // component. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bNoFollow ? O_NOFOLLOW : 0));
    l->dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (l->dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds; after a failure it must be
        // closed here.
        if (fd >= 0)
            ::close(fd);
        delete l;
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::string name;
    SysDirInfo info{};
    // No match means no handle. The listing is not yet in the set, so it can be freed directly.
    if (!Next(l, &name, &info)) {
        closedir(l->dir);
        delete l;
        RTS_SETRESULT(pResult, ERR_NO_MORE_ENTRIES);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_OK;
    if (pszName != nullptr && ulSize > 0) {
        CopyName(name, pszName, ulSize);
        if (pInfo != nullptr)
            *pInfo = info;
    } else {
        l->pending = true;
        l->pendingName = name;
        l->pendingInfo = info;
    }
    {
        // Entered last, when the listing is complete, so Get never finds a half-built one.
        std::lock_guard<std::mutex> g(H().lock);
        H().used.insert(l);
    }
    RTS_SETRESULT(pResult, r);
    return l;
}

// Tries the whole name first, and only ERR_NOT_FOUND, a missing parent, starts the walk. With just
// "/a" present, "/a/b/c" finds "/a", then creates "/a/b" and "/a/b/c".
RTS_RESULT CreateMapped(const char* pszMapped, bool bParents)
{
    RTS_RESULT r = SysDirCreate_(pszMapped);
    if (r != ERR_NOT_FOUND || !bParents)
        return r;
    std::string p = pszMapped;
    // With a '/' at the end the loop treats the last component like the parents.
    if (p.empty() || p.back() != '/')
        p.push_back('/');
    bool missing = false;
    // Starts at 1 so that the leading '/' of an absolute path does not give an empty prefix.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        std::string prefix = p.substr(0, i);
        // After the first missing prefix nothing deeper can exist, so the rest is created without
        // probing.
        if (!missing) {
            RTS_RESULT ro;
            // Only whether the directory opens matters here; a name cut to three characters does
            // no harm.
            char n[4];
            RTS_HANDLE h = SysDirOpen_(prefix.c_str(), n, sizeof(n), nullptr, &ro);
            if (h != RTS_INVALID_HANDLE) {
                SysDirClose_(h);
                continue;
            }
            if (ro == ERR_NO_MORE_ENTRIES)
                continue;
            missing = true;
        }
        r = SysDirCreate_(prefix.c_str());
        // ERR_DUPLICATE is no obstacle: another task may have created the prefix meanwhile, or it
        // exists but cannot be listed.
        if (r != ERR_OK && r != ERR_DUPLICATE)
            return r;
    }
    return r;
}

} // namespace rts::sysdir

RTS_HANDLE SysDirOpen_(const char* pszDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo, RTS_RESULT* pResult)
{
    return rts::sysdir::OpenListing(pszDir, false, pszName, ulSize, pInfo, pResult);
}

RTS_RESULT SysDirRead_(RTS_HANDLE hDir, char* pszName, RTS_SIZE ulSize, SysDirInfo* pInfo)
{
    rts::sysdir::Listing* l = rts::sysdir::Get(hDir);
    if (l == nullptr || pszName == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    // The entry kept back at open comes first. It is cleared before copying, so a name that is cut
    // is not given a second time.
    if (l->pending) {
        l->pending = false;
        if (pInfo != nullptr)
            *pInfo = l->pendingInfo;
        return rts::sysdir::CopyName(l->pendingName, pszName, ulSize);
    }
    std::string name;
    SysDirInfo info{};
    if (!rts::sysdir::Next(l, &name, &info))
        return ERR_NO_MORE_ENTRIES;
    if (pInfo != nullptr)
        *pInfo = info;
    return rts::sysdir::CopyName(name, pszName, ulSize);
}

RTS_RESULT SysDirClose_(RTS_HANDLE hDir)
{
    rts::sysdir::Listing* l;
    {
        std::lock_guard<std::mutex> g(rts::sysdir::H().lock);
        l = static_cast<rts::sysdir::Listing*>(hDir);
        // The erase decides who frees the listing: of two closes only one finds it. Unknown or
        // already closed handles end here with ERR_OK and are not touched.
        if (rts::sysdir::H().used.erase(l) == 0)
            return ERR_OK;
    }
    closedir(l->dir);
    delete l;
    return ERR_OK;
}

RTS_RESULT SysDirCreate_(const char* pszDir)
{
    if (pszDir == nullptr)
        return ERR_PARAMETER;
    std::string p;
    if (rts::sysfile::Expand(pszDir, &p) != ERR_OK)
        return ERR_FAILED;
    // The mode is narrowed by the process's umask.
    if (::mkdir(p.c_str(), 0777) == 0)
        return ERR_OK;
    // Also the answer when a file has this name, so ERR_DUPLICATE does not prove that a directory
    // is there.
    if (errno == EEXIST)
        return ERR_DUPLICATE;
    // CreateMapped relies on this result being distinct, since it alone starts the creation of
    // parents.
    if (errno == ENOENT)
        return ERR_NOT_FOUND;
    return ERR_FAILED;
}

RTS_RESULT SysDirSetOwnerOnly_(const char* pszDir)
{
    if (pszDir == nullptr)
        return ERR_PARAMETER;
    std::string p;
    if (rts::sysfile::Expand(pszDir, &p) != ERR_OK)
        return ERR_FAILED;
    struct stat st;
    // a link in the folder's place is not followed to narrow what it points at
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERR_FAILED;
    return ::chmod(p.c_str(), 0700) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirDelete_(const char* pszDir)
{
    if (pszDir == nullptr)
        return ERR_PARAMETER;
    std::string p;
    if (rts::sysfile::Expand(pszDir, &p) != ERR_OK)
        return ERR_FAILED;
    // rmdir refuses a directory that still has entries, so DeleteTree must empty it first.
    return ::rmdir(p.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirRename_(const char* pszOldDir, const char* pszNewDir)
{
    if (pszOldDir == nullptr || pszNewDir == nullptr)
        return ERR_PARAMETER;
    std::string o, n;
    if (rts::sysfile::Expand(pszOldDir, &o) != ERR_OK || rts::sysfile::Expand(pszNewDir, &n) != ERR_OK)
        return ERR_FAILED;
    // Like the system's move, an existing target is refused.
    if (renameat2(AT_FDCWD, o.c_str(), AT_FDCWD, n.c_str(), RENAME_NOREPLACE) == 0)
        return ERR_OK;
    // These two mean that the kernel or file system may not support the flag, and the plain way
    // below is tried. Others, such as EEXIST for an existing target, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return ERR_FAILED;
    struct stat st;
    // lstat finds a dangling link too, which rename would otherwise replace.
    if (lstat(n.c_str(), &st) == 0)
        return ERR_FAILED;
    return ::rename(o.c_str(), n.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirGetCurrent_(char* pszDir, RTS_SIZE ulSize)
{
    if (pszDir == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof(buf)) == nullptr)
        return ERR_FAILED;
    std::string s = buf;
    if (s.size() > rts::sysdir::kMaxCurrent)
        return ERR_BUFFER_TOO_SMALL;
    return rts::sysdir::CopyName(s, pszDir, ulSize);
}

RTS_RESULT SysDirSetCurrent_(const char* pszDir)
{
    if (pszDir == nullptr)
        return ERR_PARAMETER;
    // The working directory belongs to the whole process, so relative paths in all threads change
    // with it. The name is used as given, without Expand.
    return ::chdir(pszDir) == 0 ? ERR_OK : ERR_FAILED;
}
