// The system's side of SysProcess on Linux: fork and execv (a child to be
// started suspended stops itself before the exec), waitpid, kill, and the
// nice value for priorities.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/SysProcess/SysProcessInternal.h"

extern char** environ;

namespace {

// The system's program folders; PATH of the caller is not consulted.
std::string Resolve(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    static const char* const kDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    for (const char* d : kDirs) {
        std::string path = std::string(d) + "/" + program;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

bool CloseIfCloseOnExec(int fd, int keep)
{
    if (fd < 3 || fd == keep)
        return false;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0)
        return false;
    close(fd);
    return true;
}

// In the child between fork and a delayed exec: closes what the exec would
// close, keeping keep. Only system calls (the child of a threaded parent may
// not allocate): the open descriptors are listed from /proc, or, without it,
// every number below the descriptor limit (at most 65536) is tried.
void CloseCloseOnExec(int keep)
{
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            ssize_t n = getdents64(dir, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
                off += d->d_reclen;
                int fd = 0;
                bool number = d->d_name[0] != '\0';
                for (const char* c = d->d_name; *c != '\0' && number; ++c) {
                    number = *c >= '0' && *c <= '9';
                    fd = fd * 10 + (*c - '0');
                }
                // Closing what was listed leaves the rest of the listing as it is.
                if (number && fd != dir)
                    CloseIfCloseOnExec(fd, keep);
            }
        }
        close(dir);
        return;
    }
    struct rlimit rl {};
    rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (limit > 65536)
        limit = 65536;
    for (int fd = 3; fd < (int)limit; ++fd)
        CloseIfCloseOnExec(fd, keep);
}

} // namespace

RTS_RESULT SysProcessOSStart(const std::vector<std::string>& argv, bool bSuspended, int outFd, RTS_I32* pPid)
{
    std::string path = Resolve(argv[0]);
    if (path.empty())
        return ERR_FAILED;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A pipe closed on exec tells the parent whether the exec worked.
    int probe[2];
    if (pipe2(probe, O_CLOEXEC) != 0)
        return ERR_FAILED;
    pid_t pid = fork();
    if (pid < 0) {
        close(probe[0]);
        close(probe[1]);
        return ERR_FAILED;
    }
    if (pid == 0) {
        close(probe[0]);
        if (outFd >= 0)
            dup2(outFd, 1);
        if (bSuspended) {
            // Stopped until resumed, it must not keep the parent's pipes open meanwhile.
            CloseCloseOnExec(probe[1]);
            raise(SIGSTOP);
        }
        execve(path.c_str(), args.data(), environ);
        int e = errno;
        (void)!write(probe[1], &e, sizeof e);
        _exit(127);
    }
    close(probe[1]);
    if (bSuspended) {
        int status = 0;
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        // Until resumed the exec has not happened: the probe cannot be read yet.
        close(probe[0]);
        *pPid = (RTS_I32)pid;
        return ERR_OK;
    }
    int e = 0;
    ssize_t n;
    while ((n = read(probe[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(probe[0]);
    if (n > 0) {
        SysProcessOSWait((RTS_I32)pid);
        return ERR_FAILED;
    }
    *pPid = (RTS_I32)pid;
    return ERR_OK;
}

RTS_I32 SysProcessOSWait(RTS_I32 pid)
{
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SysProcessOSPoll(RTS_I32 pid, RTS_I32* pStatus)
{
    int status = 0;
    pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
    if (r == 0)
        return false;
    if (r < 0) {
        if (errno != ECHILD)
            return false;
        *pStatus = SYSPROCESS_EXIT_UNKNOWN; // reaped elsewhere: ended, with a status no one kept
        return true;
    }
    if (WIFSTOPPED(status))
        return false;
    *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

RTS_RESULT SysProcessOSResume(RTS_I32 pid) { return kill((pid_t)pid, SIGCONT) == 0 ? ERR_OK : ERR_FAILED; }

RTS_RESULT SysProcessOSKill(RTS_I32 pid)
{
    if (kill((pid_t)pid, SIGKILL) != 0)
        return ERR_FAILED;
    kill((pid_t)pid, SIGCONT); // a stopped child must run to die
    return ERR_OK;
}

RTS_RESULT SysProcessOSSetNice(RTS_I32 pid, int nice)
{
    return setpriority(PRIO_PROCESS, (id_t)pid, nice) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysProcessOSGetNice(RTS_I32 pid, int* pNice)
{
    errno = 0;
    int n = getpriority(PRIO_PROCESS, (id_t)pid);
    if (n == -1 && errno != 0)
        return ERR_FAILED;
    *pNice = n;
    return ERR_OK;
}

RTS_I32 SysProcessOSOwnId() { return (RTS_I32)getpid(); }

int SysProcessOSPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
