// A program of tools/ run as a child process for a test: its stdin is a pipe
// the destructor closes (the tools end when it closes), its first line of
// output is read with a time limit (for "port N"), and it is waited for; a
// child that does not end within the limit is killed, so none is left behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rts::test {

class ToolProcess {
public:
    ToolProcess(const std::string& path, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ToolProcess()
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (stdout_ >= 0)
            close(stdout_);
        if (pid_ <= 0)
            return;
        // Up to 5 s for the tool to end by itself after its input closed,
        // waiting on the process's own descriptor rather than polling.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            (void)poll(&pfd, 1, 5000);
            close(pidfd);
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The next line of the child's output without its end, or "" after the limit.
    std::string Line(int timeoutMs = 10000)
    {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (stdout_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{stdout_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) != 1)
                return "";
            char c;
            if (read(stdout_, &c, 1) != 1)
                return "";
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }
    // The port of a tool that prints "port N" first; 0 when it does not.
    uint16_t Port()
    {
        const std::string l = Line();
        return l.rfind("port ", 0) == 0 ? (uint16_t)std::stoul(l.substr(5)) : 0;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

} // namespace rts::test
