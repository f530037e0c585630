// POSIX shared memory. Users of an object are counted by open-file-description
// locks far beyond its end, so a process that dies drops out by itself:
//   guard byte   held while a user opens or closes;
//   user byte    one shared lock per user process; whoever can lock it
//                exclusively is alone;
//   owner byte   the owner mark.
// The mapped bytes carry no header: their layout belongs to the callers.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SysNamedShm/SysNamedShm.h"
#include "os/SysShm/SysShmInternal.h"

namespace {

constexpr off_t kGuardByte = (off_t)1 << 40;
constexpr off_t kUserByte = kGuardByte + 1;
constexpr off_t kOwnerByte = kGuardByte + 2;
// Bounds the retries when the object is removed under an opener again and again.
constexpr int kOpenAttempts = 64;

bool Lock(int fd, short type, off_t byte, bool wait) { return SysOfdLock_(fd, type, byte, wait); }

bool OsName(const char* pszName, char* out, RTS_SIZE size)
{
    int n = std::snprintf(out, size, "/%s", pszName);
    return n > 0 && (RTS_SIZE)n < size;
}

} // namespace

RTS_RESULT SysShmOsOpen_(const char* pszName, bool bCreate, RTS_UI64* pSize, SysShmOs* pOs, bool* pbFresh)
{
    char name[sizeof(pOs->szOsName)];
    if (!OsName(pszName, name, sizeof(name)))
        return ERR_PARAMETER;
    // An open that the OS refuses, or that finds nothing usable, is "not found";
    // a create that cannot be carried out failed.
    const RTS_RESULT refused = bCreate ? ERR_FAILED : ERR_NOT_FOUND;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = shm_open(name, O_RDWR | O_CLOEXEC | (bCreate ? O_CREAT | O_EXCL : 0), 0600);
        if (fd < 0 && bCreate && errno == EEXIST)
            fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                if (bCreate)
                    continue; // removed between the two opens
            return errno == ENOENT ? ERR_NOT_FOUND : refused;
        }
        if (!Lock(fd, F_WRLCK, kGuardByte, true)) {
            close(fd);
            return refused;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return refused;
        }
        if (st.st_nlink == 0) {
            close(fd); // the last user removed it while we waited: open the name again
            continue;
        }
        if (st.st_uid != geteuid()) {
            close(fd); // planted by another user: never used
            return refused;
        }
        const bool alone = Lock(fd, F_WRLCK, kUserByte, false);
        RTS_UI64 size = (RTS_UI64)st.st_size;
        if (alone) {
            if (!bCreate) {
                // Nobody holds it: left by a process that died, which counts as gone.
                shm_unlink(name);
                close(fd);
                return ERR_NOT_FOUND;
            }
            // New, or a leftover started afresh: owner-only, zero-filled, the asked size.
            size = *pSize;
            if (size == 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)size) != 0) {
                shm_unlink(name);
                close(fd);
                return size == 0 ? ERR_PARAMETER : ERR_FAILED;
            }
        } else if (*pSize > size || size == 0 || size > 0xFFFFFFFFull) {
            close(fd);
            *pSize = size;
            return size == 0 || size > 0xFFFFFFFFull ? refused : ERR_BUFFER_TOO_SMALL;
        }
        void* m = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            if (alone)
                shm_unlink(name);
            close(fd);
            return refused;
        }
        Lock(fd, F_RDLCK, kUserByte, false); // ours is a user lock now; never fails
        Lock(fd, F_UNLCK, kGuardByte, false);
        std::snprintf(pOs->szOsName, sizeof(pOs->szOsName), "%s", name);
        pOs->fd = fd;
        pOs->pAddress = m;
        pOs->size = size;
        pOs->bLocked = mlock(m, (size_t)size) == 0;
        *pSize = size;
        *pbFresh = alone;
        return pOs->bLocked ? ERR_OK : ERR_LOCK_MEMORY;
    }
    return refused;
}

void SysShmOsClose_(SysShmOs* pOs)
{
    if (pOs->fd < 0)
        return;
    Lock(pOs->fd, F_WRLCK, kGuardByte, true);
    if (Lock(pOs->fd, F_WRLCK, kUserByte, false)) {
        // The last user: the name goes with it. While we hold a user lock nobody
        // else removes it, so the name is still ours.
        shm_unlink(pOs->szOsName);
    }
    if (pOs->bLocked)
        munlock(pOs->pAddress, (size_t)pOs->size);
    munmap(pOs->pAddress, (size_t)pOs->size);
    close(pOs->fd); // drops every lock of ours
    pOs->fd = -1;
    pOs->pAddress = nullptr;
}

RTS_RESULT SysShmOsTakeOwnerMark_(SysShmOs* pOs)
{
    return Lock(pOs->fd, F_WRLCK, kOwnerByte, false) ? ERR_OK : ERR_DUPLICATE;
}

void SysShmOsReleaseOwnerMark_(SysShmOs* pOs) { Lock(pOs->fd, F_UNLCK, kOwnerByte, false); }
