// Named segments in POSIX shared memory. Byte 0 of the segment file is the
// guard lock (held while a user opens or closes), byte 1 holds one shared lock
// per user; both are open-file-description locks, so they vanish with a process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SysNamedShm/SysNamedShm.h"

namespace {

constexpr RTS_UI32 kMagic = 0x52545348;
// Bounds the retries when a segment is unlinked under an opener again and again.
constexpr int kOpenAttempts = 64;

struct Header {
    RTS_UI32 magic;
    RTS_UI32 dead; // set by the last user right before it unlinks the name
    RTS_UI64 reserved[7];
};
static_assert(sizeof(Header) == 64, "payloads start on a cache line");

bool Lock(int fd, short type, off_t byte, bool wait) { return SysOfdLock_(fd, type, byte, wait); }

void Unmap(SysNamedShm* p)
{
    if (p->pMap != nullptr)
        munmap(p->pMap, p->size);
    p->pMap = nullptr;
}

} // namespace

bool SysOfdLock_(int fd, short type, RTS_I64 byte, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

rts::RtsHandleTable& SysSyncHandles_()
{
    static auto* t = new rts::RtsHandleTable(rts::RTS_HTAG_SYSEVENT);
    return *t;
}

timespec SysMonotonicDeadline_(RTS_UI32 ms)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

RTS_RESULT SysNamedShmOsName(const char* pszKind, const char* pszName, char* pszOut, RTS_SIZE size)
{
    if (pszKind == nullptr || pszName == nullptr || *pszName == '\0' || pszOut == nullptr)
        return ERR_PARAMETER;
    int n = snprintf(pszOut, size, "/rts.%s.", pszKind);
    if (n < 0 || (RTS_SIZE)n >= size)
        return ERR_BUFFER_TOO_SMALL;
    RTS_SIZE pos = (RTS_SIZE)n;
    for (const char* c = pszName; *c != '\0'; ++c) {
        const char* esc = *c == '/' ? "%2F" : *c == '\\' ? "%5C" : *c == '%' ? "%25" : nullptr;
        RTS_SIZE len = esc != nullptr ? 3 : 1;
        if (pos + len >= size)
            return ERR_BUFFER_TOO_SMALL;
        if (esc != nullptr)
            std::memcpy(pszOut + pos, esc, 3);
        else
            pszOut[pos] = *c;
        pos += len;
    }
    pszOut[pos] = '\0';
    return ERR_OK;
}

RTS_RESULT SysNamedShmOpen(const char* pszKind, const char* pszName, RTS_SIZE payloadSize, PF_SysNamedShmInit pfInit,
                           SysNamedShm* pShm, int* pbCreated)
{
    // shm_open names are limited to NAME_MAX characters after the slash.
    RTS_RESULT r = SysNamedShmOsName(pszKind, pszName, pShm->szOsName, 256);
    if (r != ERR_OK)
        return r == ERR_PARAMETER ? ERR_PARAMETER : ERR_FAILED;
    const RTS_SIZE total = sizeof(Header) + payloadSize;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = shm_open(pShm->szOsName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return ERR_FAILED;
        if (!Lock(fd, F_WRLCK, 0, true)) {
            close(fd);
            return ERR_FAILED;
        }
        struct stat st {};
        // An object of that name that another user planted is never used.
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
            close(fd);
            return ERR_FAILED;
        }
        pShm->fd = fd;
        pShm->size = total;
        pShm->pMap = nullptr;
        if ((RTS_SIZE)st.st_size >= total) {
            void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED) {
                close(fd);
                return ERR_FAILED;
            }
            pShm->pMap = m;
            if (__atomic_load_n(&static_cast<Header*>(m)->dead, __ATOMIC_ACQUIRE) != 0) {
                // The last user unlinked this one while we waited: open the name again.
                Unmap(pShm);
                close(fd);
                continue;
            }
        }
        bool alone = Lock(fd, F_WRLCK, 1, false);
        if (alone) {
            // Nobody holds it: new, or left behind by a process that died. Start afresh,
            // owner-only whatever mode a leftover had.
            Unmap(pShm);
            (void)fchmod(fd, 0600);
            void* m = MAP_FAILED;
            if (ftruncate(fd, 0) == 0 && ftruncate(fd, (off_t)total) == 0)
                m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED) {
                shm_unlink(pShm->szOsName);
                close(fd);
                return ERR_FAILED;
            }
            pShm->pMap = m;
            auto* h = static_cast<Header*>(m);
            if (pfInit != nullptr && pfInit(static_cast<char*>(m) + sizeof(Header)) != ERR_OK) {
                Unmap(pShm);
                shm_unlink(pShm->szOsName);
                close(fd);
                return ERR_FAILED;
            }
            __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
            Lock(fd, F_RDLCK, 1, false); // converts our write lock, never fails
        } else {
            auto* h = static_cast<Header*>(pShm->pMap);
            if (h == nullptr || __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || !Lock(fd, F_RDLCK, 1, false)) {
                Unmap(pShm);
                close(fd);
                return ERR_FAILED;
            }
        }
        Lock(fd, F_UNLCK, 0, false);
        if (pbCreated != nullptr)
            *pbCreated = alone ? 1 : 0;
        return ERR_OK;
    }
    return ERR_FAILED;
}

void SysNamedShmClose(SysNamedShm* pShm)
{
    if (pShm->fd < 0)
        return;
    Lock(pShm->fd, F_WRLCK, 0, true);
    if (Lock(pShm->fd, F_WRLCK, 1, false)) {
        __atomic_store_n(&static_cast<Header*>(pShm->pMap)->dead, 1u, __ATOMIC_RELEASE);
        shm_unlink(pShm->szOsName);
    }
    Unmap(pShm);
    close(pShm->fd); // releases both locks
    pShm->fd = -1;
}
