// Runs this test binary again in a child process (fork and exec of
// /proc/self/exe), so the child starts with a fresh process: nothing of the
// parent's tables, mappings or file locks. The child reads its role and
// argument from the environment, tells the parent it is ready through a pipe,
// and ends with _exit(code). Header only. Because _exit skips the child's
// clean-up, the child gets a scratch TMPDIR of its own that Reap removes.
//
// A child's body is chosen by its role before any test runs, so it is no test
// of its own (one that would skip in every normal run and could never fail):
//
//   RTS_CHILD_BODY("echo") { ...; return 0; }   // any file of the binary; the exit code
//   RTS_SELF_CHILD_MAIN()                       // once in the binary, in place of gtest's main
//   auto c = rts::test::SpawnChild("echo", arg); ... rts::test::Reap(c) == 0
//
// A role without a body ends the child with kNoChildBody. SpawnSelf runs one
// named test of the binary as the child instead.
//
// Thread rules: the parent's calls from one test thread.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace rts::test {

struct SelfChild {
    pid_t pid = -1;
    int readyFd = -1;
    std::string scratch; // the child's TMPDIR
};

// The role the parent gave this process; null in a normal run.
inline const char* ChildRole() { return std::getenv("RTS_CHILD_ROLE"); }
inline std::string ChildArg()
{
    const char* a = std::getenv("RTS_CHILD_ARG");
    return a != nullptr ? a : "";
}

// In the child: one byte to the parent (WaitReady returns it).
inline void ChildReady(char code = 'r')
{
    if (const char* fd = std::getenv("RTS_CHILD_READY_FD"))
        (void)!write(std::atoi(fd), &code, 1);
}

// The exit code of a child whose role has no body.
constexpr int kNoChildBody = 98;

using ChildBody = int (*)();

inline std::map<std::string, ChildBody>& ChildBodies()
{
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}

struct ChildBodyRegistration {
    ChildBodyRegistration(const char* role, ChildBody body) { ChildBodies()[role] = body; }
};

// main of a binary with child bodies: in a child the body of its role, else the tests.
inline int RunChildOrTests(int argc, char** argv)
{
    if (const char* role = ChildRole()) {
        auto it = ChildBodies().find(role);
        int code = it != ChildBodies().end() ? it->second() : kNoChildBody;
        std::fflush(nullptr);
        _exit(code);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#define RTS_CHILD_BODY_NAME2(a, b) a##b
#define RTS_CHILD_BODY_NAME(a, b) RTS_CHILD_BODY_NAME2(a, b)
#define RTS_CHILD_BODY(role)                                                                                 \
    static int RTS_CHILD_BODY_NAME(ChildBody_, __LINE__)();                                                  \
    static const ::rts::test::ChildBodyRegistration RTS_CHILD_BODY_NAME(g_childBody_, __LINE__)(             \
        role, &RTS_CHILD_BODY_NAME(ChildBody_, __LINE__));                                                   \
    static int RTS_CHILD_BODY_NAME(ChildBody_, __LINE__)()
#define RTS_SELF_CHILD_MAIN()                                                                                \
    int main(int argc, char** argv) { return ::rts::test::RunChildOrTests(argc, argv); }

// Starts "<this binary> --gtest_filter=<test>" with the role and argument; an
// empty test name starts the child body of the role.
inline SelfChild SpawnSelf(const std::string& test, const std::string& role, const std::string& arg)
{
    SelfChild c;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return c;
    std::vector<std::string> env;
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/rts_child_XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        close(p[0]);
        close(p[1]);
        return c;
    }
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("RTS_CHILD_", 0) != 0 && std::string(*e).rfind("GTEST_", 0) != 0 &&
            std::string(*e).rfind("TMPDIR=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + scratch);
    env.push_back("RTS_CHILD_ROLE=" + role);
    env.push_back("RTS_CHILD_ARG=" + arg);
    env.push_back("RTS_CHILD_READY_FD=" + std::to_string(p[1]));
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, test.empty() ? nullptr : filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end stays open in the child under the same number.
    posix_spawn_file_actions_adddup2(&fa, p[1], p[1]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
        return c;
    }
    c.pid = pid;
    c.readyFd = p[0];
    c.scratch = scratch;
    return c;
}

// Starts the child body of the role (RTS_CHILD_BODY) with the argument.
inline SelfChild SpawnChild(const std::string& role, const std::string& arg) { return SpawnSelf("", role, arg); }

// The child's ready byte, or 0 when it ended or the time ran out first.
inline char WaitReady(SelfChild& c, int timeoutMs = 20000)
{
    pollfd pfd{c.readyFd, POLLIN, 0};
    if (c.readyFd < 0 || poll(&pfd, 1, timeoutMs) != 1)
        return 0;
    char b = 0;
    return read(c.readyFd, &b, 1) == 1 ? b : 0;
}

// Waits for the child; its exit code, or -1 when it did not exit normally.
inline int Reap(SelfChild& c)
{
    int status = 0;
    int code = -1;
    if (c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status))
        code = WEXITSTATUS(status);
    if (c.readyFd >= 0)
        close(c.readyFd);
    if (!c.scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(c.scratch, ec);
    }
    c = SelfChild{};
    return code;
}

inline void Kill(SelfChild& c)
{
    if (c.pid > 0)
        kill(c.pid, SIGKILL);
}

} // namespace rts::test
