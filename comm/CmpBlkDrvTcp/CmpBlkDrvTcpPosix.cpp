// The task's wake-up pipe and the connect-state check on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpInternal.h"

namespace rts::blkdrvtcp {
namespace {
// Index 0 is the read end and 1 the write end; -1 means no pipe.
int g_pipe[2] = {-1, -1};
}

bool WakeCreate()
{
    if (g_pipe[0] >= 0)
        return true;
    // Without O_NONBLOCK the loop in WakeDrain would block once the pipe is empty.
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    return true;
}

void WakeDestroy()
{
    for (int& fd : g_pipe) {
        if (fd >= 0)
            close(fd);
        // Lets a repeated destroy do nothing and a later WakeCreate open a new pipe.
        fd = -1;
    }
}

void WakeSignal()
{
    if (g_pipe[1] >= 0) {
        char c = 1;
        // A full pipe already wakes the task.
        [[maybe_unused]] ssize_t n = write(g_pipe[1], &c, 1);
    }
}

void WakeDrain()
{
    char buf[64];
    // Empties the pipe, so many signals end as one wake-up.
    while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof(buf)) > 0) {
    }
}

RTS_SOCKET_HANDLE WakeHandle()
{
    return g_pipe[0] >= 0 ? (RTS_SOCKET_HANDLE)(RTS_UINTPTR)g_pipe[0] : RTS_INVALID_HANDLE;
}

int ConnectState(RTS_SOCKET_HANDLE hSocket)
{
    pollfd p{(int)(RTS_UINTPTR)hSocket, POLLOUT, 0};
    int rc;
    do {
        // Timeout 0 only samples the state; no event yet means still pending.
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return 0;
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so the caller must act on the first -1.
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 || (p.revents & (POLLERR | POLLHUP)))
        return -1;
    return 1;
}

} // namespace rts::blkdrvtcp
