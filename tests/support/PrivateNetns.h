// Runs a piece of a test in a child process inside a private network
// namespace of its own (only lo, down until the piece brings it up), so that
// adapters, fixed ports and broadcasts of the piece never meet the machine's
// own network. The piece reports its findings as text.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace rts::test {

// False when no namespace can be had here (not root, or refused): the caller skips.
inline bool RunInPrivateNetns(const std::function<std::string()>& piece, std::string* pOut)
{
    if (geteuid() != 0)
        return false;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        std::string out = unshare(CLONE_NEWNET) == 0 ? piece() : std::string("\x01skip");
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out == "\x01skip")
        return false;
    *pOut = out;
    return true;
}

} // namespace rts::test
