// The task's wake-up on POSIX: an eventfd in the select set. Nothing outside the
// process can reach it, so it needs no port and no key.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpInternal.h"

namespace rts::gwtcp {
namespace {
std::atomic<int> g_fd{-1};
}

bool WakeCreate()
{
    if (g_fd.load() >= 0)
        return true;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return false;
    g_fd.store(fd);
    return true;
}

void WakeDestroy()
{
    int fd = g_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void WakeSignal()
{
    int fd = g_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        // A counter at its limit already wakes the task.
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
    }
}

void WakeDrain()
{
    int fd = g_fd.load();
    uint64_t v;
    if (fd >= 0)
        [[maybe_unused]] ssize_t n = read(fd, &v, sizeof(v));
}

RTS_SOCKET_HANDLE WakeHandle()
{
    int fd = g_fd.load();
    return fd >= 0 ? (RTS_SOCKET_HANDLE)(RTS_UINTPTR)fd : RTS_INVALID_HANDLE;
}

} // namespace rts::gwtcp
