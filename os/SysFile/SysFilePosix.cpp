// File access, POSIX part: file records over file descriptors, and the
// functions that take mapped names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "os/SysFile/SysFileInternal.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"

namespace rts::sysfile {

using rts::RtsHandleTable;

constexpr size_t kMaxExpanded = 259; // characters of a name after %VAR% expansion

// Freed, and its descriptor closed, at the last reference: a call still
// running on a closed handle never reads or writes through a descriptor
// number that the next open has been given.
struct FileRecord {
    // Holds the caller's name before expansion. SysFileGetName returns a pointer into it, and
    // SysFileDeleteByHandle expands it again to unlink the file.
    char szName[256];
    RTS_UI32 mode;
    std::atomic<RTS_UI16> status; // several threads may use one handle
    int fd = -1;                  // fixed from the open to the last release
    ~FileRecord()
    {
        // A record destroyed before it received a descriptor still has -1 here and closes nothing.
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

constexpr RTS_UI32 kKindFile = 1;

RtsHandleTable& Handles()
{
    // The table is allocated once and never destroyed, so handles can still be looked up and
    // closed while static objects are torn down at exit.
    static auto* t = new RtsHandleTable(RTS_HTAG_SYSFILE);
    return *t;
}

// The returned reference keeps the record and its descriptor alive for the length of the call,
// even if another thread closes the handle meanwhile. Callers hold it in a local and test it for
// null before use.
std::shared_ptr<FileRecord> Rec(RTS_HANDLE h) { return Handles().Acquire<FileRecord>(h, kKindFile); }

// A retired handle's record: calls still running on it see FS_NO_FILE; the
// descriptor is closed with the last reference (now, unless a call holds it).
RTS_RESULT CloseRecord(std::shared_ptr<FileRecord> rec)
{
    // Only the status changes here; fd keeps its number, because a running call may still be using
    // it. The reference held by the parameter goes when the function returns.
    rec->status.store(FS_NO_FILE);
    return ERR_OK;
}

// Sets a status, but never back from FS_NO_FILE (a close came in between).
void Mark(FileRecord* rec, RTS_UI16 status)
{
    RTS_UI16 cur = rec->status.load();
    // A failed exchange reloads cur, so the test against FS_NO_FILE is repeated with the fresh
    // value. If a close stores FS_NO_FILE between the load and the exchange, the exchange fails
    // and the loop ends without overwriting it.
    while (cur != FS_NO_FILE && !rec->status.compare_exchange_weak(cur, status)) {
    }
}

// Used for failed opens. ENOTDIR counts as not found, since a path that runs through a plain file
// names nothing; codes without a case of their own become ERR_FAILED.
RTS_RESULT FromErrno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERR_OS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERR_DISK_FULL;
    default:
        return ERR_FAILED;
    }
}

// Returns -1 for an unknown mode, which OpenWith rejects before it touches the file system.
int FlagsOf(RTS_UI32 mode)
{
    switch (mode) {
    case AM_READ:
        return O_RDONLY;
    case AM_WRITE:
        return O_WRONLY | O_CREAT | O_TRUNC;
    // No O_CREAT here: appending to a file that does not exist fails, whereas AM_APPEND_PLUS
    // creates it.
    case AM_APPEND:
        return O_WRONLY | O_APPEND;
    case AM_READ_PLUS:
        return O_RDWR;
    case AM_WRITE_PLUS:
        return O_RDWR | O_CREAT | O_TRUNC;
    case AM_APPEND_PLUS:
        return O_RDWR | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

// Local time as seconds since 1970 (the zone's offset included).
RTS_UI32 LocalSeconds(time_t t)
{
    struct tm tmv;
    // If the zone conversion fails, the plain UTC seconds are returned instead.
    if (localtime_r(&t, &tmv) == nullptr)
        return (RTS_UI32)t;
    // For a zone one hour ahead of UTC, tm_gmtoff is 3600, so t = 1000 gives 4600. The offset is
    // the one in force at t, so summer and winter times differ.
    return (RTS_UI32)(t + tmv.tm_gmtoff);
}

} // namespace

// Replaces at most one variable, the text between the first two percent signs, and does not scan
// the inserted value again. pszName must not be null; *pOut is written only on ERR_OK.
RTS_RESULT Expand(const char* pszName, std::string* pOut)
{
    std::string s = pszName;
    size_t a = s.find('%');
    size_t b = a == std::string::npos ? a : s.find('%', a + 1);
    if (b != std::string::npos) {
        // With HOME set to /home/u, "%HOME%/a.txt" has a = 0 and b = 5, so var is "HOME" and the
        // result is "/home/u/a.txt".
        std::string var = s.substr(a + 1, b - a - 1);
        // An empty pair "%%" or an unset variable leaves the name as it was, percent signs
        // included.
        const char* v = var.empty() ? nullptr : std::getenv(var.c_str());
        if (v != nullptr)
            s = s.substr(0, a) + v + s.substr(b + 1);
    }
    // Checked for names without a variable too: 259 characters pass, 260 do not.
    if (s.size() > kMaxExpanded)
        return ERR_BUFFER_TOO_SMALL;
    *pOut = s;
    return ERR_OK;
}

// Fills *pOut from one statx call, so the fields belong to the same file; on false *pOut is
// untouched.
bool StatFile(int dirFd, const char* path, bool follow, FileStat* pOut)
{
    struct statx sx;
    // An empty path asks for the file behind dirFd itself, which is how StatByName calls it.
    // Without follow, a symbolic link is described instead of its target.
    int flags = (path[0] == 0 ? AT_EMPTY_PATH : 0) | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    pOut->regular = S_ISREG(sx.stx_mode);
    pOut->directory = S_ISDIR(sx.stx_mode);
    pOut->link = S_ISLNK(sx.stx_mode);
    // Either the group or the other read bit is enough: 0640 gives true, 0600 gives false.
    pOut->readableByOthers = (sx.stx_mode & (S_IRGRP | S_IROTH)) != 0;
    pOut->size = sx.stx_size;
    pOut->access = sx.stx_atime.tv_sec;
    pOut->modification = sx.stx_mtime.tv_sec;
    // File systems without a birth time: the last modification stands in,
    // which unlike the status-change time does not move on chmod.
    pOut->creation = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    return true;
}

std::vector<RTS_HANDLE> OpenHandles() { return Handles().Handles(); }

} // namespace rts::sysfile

using rts::sysfile::FileRecord;
using rts::sysfile::Rec;

namespace {

// Opens a file with the open flags of its access mode; a file that is created
// gets the given permissions, and with bOwnerOnly an existing one is narrowed
// to them before anything is written.
RTS_HANDLE OpenWith(const char* pszFile, RTS_UI32 am, mode_t perm, bool bOwnerOnly, bool bNoFollow, RTS_RESULT* pResult)
{
    // Each failure sets *pResult and returns RTS_INVALID_HANDLE. Until the record takes over the
    // descriptor, each exit after the open has to close it by hand.
    if (pszFile == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    int flags = rts::sysfile::FlagsOf(am);
    if (flags < 0) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    std::string name;
    RTS_RESULT r = rts::sysfile::Expand(pszFile, &name);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Non-blocking, so that a FIFO cannot hold the open for ever; only regular
    // files are files here (a device or FIFO read whole or copied never ends).
    int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | (bOwnerOnly || bNoFollow ? O_NOFOLLOW : 0), perm);
    // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, which FromErrno
    // turns into ERR_FAILED. Links in earlier components are still followed.
    if (fd < 0) {
        RTS_SETRESULT(pResult, rts::sysfile::FromErrno(errno));
        return RTS_INVALID_HANDLE;
    }
    struct stat st;
    int fl = -1;
    // The type is checked on the open descriptor, not on the name, so the file tested is the file
    // used. O_NONBLOCK was needed only for the open and is cleared again, with the other flags
    // kept.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fl = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // The mode passed to open applies only to a file being created and is reduced by the umask;
    // fchmod sets it on an existing file as well, before the handle is handed out.
    if (bOwnerOnly && fchmod(fd, perm) != 0) {
        ::close(fd);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // The nothrow form turns a failed allocation of the record into a null pointer, which is
    // reported as ERR_NO_MEMORY.
    std::shared_ptr<FileRecord> rec(new (std::nothrow) FileRecord{}, [](FileRecord* p) { delete p; });
    if (rec == nullptr) {
        ::close(fd);
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    std::snprintf(rec->szName, sizeof(rec->szName), "%s", pszFile);
    rec->mode = am;
    rec->status = FS_OK;
    // From here the record owns the descriptor and closes it in its destructor, so it must not be
    // closed by hand any more.
    rec->fd = fd;
    // O_APPEND moves the position only when writing. Without this seek, SysFileGetPos would report
    // 0 after the open and a read in AM_APPEND_PLUS would begin at the start of the file.
    if (am == AM_APPEND || am == AM_APPEND_PLUS)
        lseek(fd, 0, SEEK_END);
    return rts::sysfile::Handles().Add(std::move(rec), rts::sysfile::kKindFile, pResult);
}

} // namespace

RTS_HANDLE SysFileOpen_(const char* pszFile, RTS_UI32 am, RTS_RESULT* pResult)
{
    return OpenWith(pszFile, am, 0666, false, false, pResult);
}

// Truncates or creates the file with mode 0600 and refuses a symbolic link as the last component
// of the name.
RTS_HANDLE SysFileOpenOwnerOnly_(const char* pszFile, RTS_RESULT* pResult)
{
    return OpenWith(pszFile, AM_WRITE, 0600, true, true, pResult);
}

RTS_HANDLE SysFileOpenNoFollow_(const char* pszFile, RTS_RESULT* pResult)
{
    return OpenWith(pszFile, AM_READ, 0, false, true, pResult);
}

RTS_RESULT SysFileClose_(RTS_HANDLE hFile)
{
    // Retiring the handle in the table comes first, so new calls no longer find the record. The
    // cast fits because the records added under kKindFile are FileRecords.
    auto rec = std::static_pointer_cast<FileRecord>(rts::sysfile::Handles().Close(hFile, rts::sysfile::kKindFile));
    if (rec == nullptr)
        return ERR_PARAMETER;
    return rts::sysfile::CloseRecord(std::move(rec));
}

RTS_UI16 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return FS_NO_FILE;
    }
    if (rec->fd < 0) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return FS_NO_FILE;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return rec->status;
}

// The pointer leads into the record, not to a copy, so it must not be used after the handle is
// closed.
const char* SysFileGetName(RTS_HANDLE hFile, RTS_RESULT* pResult)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return rec->szName;
}

// Reads until ulSize bytes have arrived or the file ends. Reading 16 bytes from a 10-byte file
// gets 10, then 0, and returns 10 with ERR_OK and status FS_EOF. Reading exactly 10 leaves the
// status alone; the next read returns 0 and sets it.
RTS_SIZE SysFileRead(RTS_HANDLE hFile, unsigned char* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr || pbyBuffer == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    if (rec->status == FS_NO_FILE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return 0;
    }
    RTS_SIZE got = 0;
    while (got < ulSize) {
        ssize_t n = ::read(rec->fd, pbyBuffer + got, ulSize - got);
        // A signal that interrupts the call before any byte was read is no error; the same request
        // is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rts::sysfile::Mark(rec.get(), FS_EOF);
            RTS_SETRESULT(pResult, ERR_FAILED);
            return 0;
        }
        if (n == 0)
            break;
        got += (RTS_SIZE)n;
    }
    if (got < ulSize)
        rts::sysfile::Mark(rec.get(), FS_EOF);
    RTS_SETRESULT(pResult, ERR_OK);
    return got;
}

// Loops because write may take only part of the data. On failure it returns the bytes written so
// far together with an error, so callers compare the count with ulSize.
RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const unsigned char* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr || pbyBuffer == nullptr || ulSize == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    if (rec->status == FS_NO_FILE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return 0;
    }
    // Writing clears an earlier FS_EOF, even if the write then fails.
    rts::sysfile::Mark(rec.get(), FS_OK);
    RTS_SIZE done = 0;
    while (done < ulSize) {
        ssize_t n = ::write(rec->fd, pbyBuffer + done, ulSize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            RTS_SETRESULT(pResult, n < 0 && (errno == ENOSPC || errno == EDQUOT) ? ERR_DISK_FULL : ERR_FAILED);
            return done;
        }
        done += (RTS_SIZE)n;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return done;
}

// Clears FS_EOF before seeking, so SysFileEOF answers ERR_FAILED until another read falls short.
// Positions past the end are accepted.
RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_SIZE ulOffset)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr)
        return ERR_PARAMETER;
    if (rec->status == FS_NO_FILE)
        return ERR_FAILED;
    rts::sysfile::Mark(rec.get(), FS_OK);
    return lseek(rec->fd, (off_t)ulOffset, SEEK_SET) < 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_SIZE* pulPos)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr || pulPos == nullptr)
        return ERR_PARAMETER;
    if (rec->status == FS_NO_FILE)
        return ERR_FAILED;
    off_t p = lseek(rec->fd, 0, SEEK_CUR);
    if (p < 0)
        return ERR_FAILED;
    *pulPos = (RTS_SIZE)p;
    return ERR_OK;
}

RTS_SIZE SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    struct stat st;
    if (rec->status == FS_NO_FILE || fstat(rec->fd, &st) != 0) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return (RTS_SIZE)st.st_size;
}

// ERR_OK means at the end. Both a short read before and a position at or past the current size are
// required, so a file that has grown since that read is no longer at its end.
RTS_RESULT SysFileEOF(RTS_HANDLE hFile)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r;
    RTS_SIZE size = SysFileGetSizeByHandle(hFile, &r);
    if (r != ERR_OK)
        return r;
    off_t p = lseek(rec->fd, 0, SEEK_CUR);
    return rec->status == FS_EOF && p >= 0 && (RTS_SIZE)p >= size ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileFlush(RTS_HANDLE hFile)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr)
        return ERR_PARAMETER;
    if (rec->fd < 0 || fsync(rec->fd) != 0)
        return ERR_FAILED;
    return ERR_OK;
}

RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_SIZE ulSize)
{
    std::shared_ptr<FileRecord> rec = Rec(hFile);
    if (rec == nullptr)
        return ERR_PARAMETER;
    if (rec->fd < 0)
        return ERR_FAILED;
    // ftruncate leaves the position where it is, and it is set again afterwards. With position 100
    // and a new size of 10 it stays at 100, past the end.
    off_t p = lseek(rec->fd, 0, SEEK_CUR);
    if (ftruncate(rec->fd, (off_t)ulSize) != 0)
        return ERR_FAILED;
    if (p >= 0)
        lseek(rec->fd, p, SEEK_SET);
    return ERR_OK;
}

RTS_RESULT SysFileDelete_(const char* pszFile)
{
    if (pszFile == nullptr)
        return ERR_PARAMETER;
    std::string name;
    if (rts::sysfile::Expand(pszFile, &name) != ERR_OK)
        return ERR_FAILED;
    return ::unlink(name.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

// The handle is gone afterwards even when the deletion fails.
RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile)
{
    auto rec = std::static_pointer_cast<FileRecord>(rts::sysfile::Handles().Close(hFile, rts::sysfile::kKindFile));
    if (rec == nullptr)
        return ERR_PARAMETER;
    // The name is copied out first, because CloseRecord may drop the last reference and free the
    // record with it.
    char name[sizeof(rec->szName)];
    std::memcpy(name, rec->szName, sizeof(name));
    rts::sysfile::CloseRecord(std::move(rec));
    return SysFileDelete_(name);
}

RTS_RESULT SysFileRename_(const char* pszOldFile, const char* pszNewFile)
{
    if (pszOldFile == nullptr || pszNewFile == nullptr)
        return ERR_PARAMETER;
    std::string o, n;
    if (rts::sysfile::Expand(pszOldFile, &o) != ERR_OK || rts::sysfile::Expand(pszNewFile, &n) != ERR_OK)
        return ERR_FAILED;
    // Never replaces an existing target, also against a racing creator.
    if (renameat2(AT_FDCWD, o.c_str(), AT_FDCWD, n.c_str(), RENAME_NOREPLACE) == 0)
        return ERR_OK;
    // Only these two codes mean that the flag or the call is unsupported. Others, such as EEXIST
    // for a taken target, end here and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return ERR_FAILED;
    // File systems without the flag: a hard link fails on an existing target too.
    if (::link(o.c_str(), n.c_str()) != 0)
        return ERR_FAILED;
    ::unlink(o.c_str());
    return ERR_OK;
}

// Opens the file to measure it, so it needs read permission and a regular file. Whatever made the
// open fail is reported as ERR_NOT_FOUND.
RTS_SIZE SysFileGetSize_(const char* pszFile, RTS_RESULT* pResult)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen_(pszFile, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return 0;
    }
    RTS_SIZE size = SysFileGetSizeByHandle(h, &r);
    SysFileClose_(h);
    RTS_SETRESULT(pResult, r);
    return size;
}

namespace {

// The status of the file a name opens: ERR_NOT_FOUND when it cannot be opened.
RTS_RESULT StatByName(const char* pszFile, rts::sysfile::FileStat* pStat)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen_(pszFile, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_NOT_FOUND;
    // Asking the descriptor instead of the name means a rename after the open cannot switch files.
    bool ok = rts::sysfile::StatFile(Rec(h)->fd, "", true, pStat);
    SysFileClose_(h);
    return ok ? ERR_OK : ERR_FAILED;
}

} // namespace

RTS_RESULT SysFileGetTime_(const char* pszFile, SysFileTimes* pftFileTime)
{
    if (pszFile == nullptr || pftFileTime == nullptr)
        return ERR_PARAMETER;
    rts::sysfile::FileStat st;
    RTS_RESULT r = StatByName(pszFile, &st);
    if (r != ERR_OK)
        return r;
    pftFileTime->ulCreation = rts::sysfile::LocalSeconds((time_t)st.creation);
    pftFileTime->ulLastAccess = rts::sysfile::LocalSeconds((time_t)st.access);
    pftFileTime->ulLastModification = rts::sysfile::LocalSeconds((time_t)st.modification);
    return ERR_OK;
}

// ERR_OK means yes. ERR_FAILED means no, or that the file was opened but its status could not be
// read.
RTS_RESULT SysFileIsReadableByOthers_(const char* pszFile)
{
    if (pszFile == nullptr)
        return ERR_PARAMETER;
    rts::sysfile::FileStat st;
    RTS_RESULT r = StatByName(pszFile, &st);
    if (r != ERR_OK)
        return r;
    return st.readableByOthers ? ERR_OK : ERR_FAILED;
}

// The destination gets the default creation mode, not that of the source. A failed copy leaves
// what was written so far in place and *pulCopied at 0.
RTS_RESULT SysFileCopy_(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied)
{
    RTS_SETRESULT(pulCopied, 0);
    if (pszDestFile == nullptr || pszSourceFile == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r;
    RTS_HANDLE hs = SysFileOpen_(pszSourceFile, AM_READ, &r);
    if (hs == RTS_INVALID_HANDLE)
        return ERR_NOT_FOUND;
    // Measured before copying; this is the number that *pulCopied receives on success.
    RTS_SIZE size = SysFileGetSizeByHandle(hs, &r);
    // Opening the destination empties it: when it is the source itself (same
    // name, another spelling or a hard link) that would destroy the data.
    std::string dest;
    struct stat ss, ds;
    // Device and inode together identify a file. stat follows links, so a symbolic link to the
    // source is caught too. A destination that does not exist yet fails stat, and the copy goes
    // ahead.
    if (rts::sysfile::Expand(pszDestFile, &dest) == ERR_OK &&
        fstat(Rec(hs)->fd, &ss) == 0 && stat(dest.c_str(), &ds) == 0 &&
        ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino) {
        SysFileClose_(hs);
        return ERR_FAILED;
    }
    RTS_HANDLE hd = SysFileOpen_(pszDestFile, AM_WRITE, &r);
    if (hd == RTS_INVALID_HANDLE) {
        SysFileClose_(hs);
        return ERR_FAILED;
    }
    unsigned char buf[8192];
    RTS_RESULT result = ERR_OK;
    // A source of 20000 bytes takes reads of 8192, 8192 and 3616, and a fourth that returns 0 and
    // ends the loop.
    for (;;) {
        RTS_SIZE n = SysFileRead(hs, buf, sizeof(buf), &r);
        // Checked before the count, since a failed read also returns 0 and would otherwise pass
        // for the end of the file.
        if (r != ERR_OK) {
            result = ERR_FAILED;
            break;
        }
        if (n == 0)
            break;
        if (SysFileWrite(hd, buf, n, &r) != n) {
            result = r == ERR_DISK_FULL ? r : ERR_FAILED;
            break;
        }
    }
    SysFileClose_(hs);
    if (SysFileClose_(hd) != ERR_OK && result == ERR_OK)
        result = ERR_FAILED;
    if (result == ERR_OK && pulCopied != nullptr)
        *pulCopied = size;
    return result;
}
