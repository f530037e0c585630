// The simulated controller as a process of its own: started with the given
// settings on a port the system picks, its standard input a pipe that the
// destructor closes, which ends it (a test that dies leaves no controller
// behind). Every wait is bounded. Start takes further settings after its own
// "--port 0"; {"--port", "N"} among them starts it on port N again.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace rts::test {

class SimControllerProcess {
  public:
    SimControllerProcess() = default;
    ~SimControllerProcess() { Stop(); }
    SimControllerProcess(const SimControllerProcess&) = delete;
    SimControllerProcess& operator=(const SimControllerProcess&) = delete;

    // Starts `program --port 0 <args>` and reads its "port N" line; false with
    // the reason in *pError.
    bool Start(const std::string& program, const std::vector<std::string>& args, std::string* pError)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return Fail(pError, "no pipes");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<std::string> all = {program, "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (rc != 0) {
            m_pid = -1;
            return Fail(pError, "cannot start " + program);
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
            pollfd p{m_stdout, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return Fail(pError, "no port line from " + program);
            char buf[64];
            const ssize_t n = read(m_stdout, buf, sizeof buf);
            if (n <= 0)
                return Fail(pError, program + " ended before it listened");
            line.append(buf, (size_t)n);
        }
        if (line.rfind("port ", 0) != 0)
            return Fail(pError, "unexpected first line: " + line);
        m_port = (uint16_t)std::stoul(line.substr(5));
        return m_port != 0 || Fail(pError, "port 0");
    }

    uint16_t Port() const { return m_port; }
    // The child's own process id (-1 when none runs).
    pid_t Pid() const { return m_pid; }

    // Ends the child at once with SIGKILL (a controller that dies in the
    // middle of an exchange) and reaps it; the port is free for a new Start.
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        Stop();
    }

    // Closes the pipe and waits for the end (SIGKILL after 5 s).
    void Stop()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                poll(nullptr, 0, 10);
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        m_pid = -1;
        if (m_stdout >= 0)
            close(m_stdout);
        m_stdout = -1;
    }

  private:
    bool Fail(std::string* pError, const std::string& why)
    {
        if (pError != nullptr)
            *pError = why;
        Stop();
        return false;
    }

    pid_t m_pid = -1;
    int m_stdin = -1, m_stdout = -1;
    uint16_t m_port = 0;
};

} // namespace rts::test
