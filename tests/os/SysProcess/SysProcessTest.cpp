// Processes: the command whitelist, %VAR% expansion, commands run without a
// shell (exit status, collected output), and create, state, resume and
// terminate of child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/SysProcess/SysProcessInternal.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LowerCaseCall.h"

CMP_DECLARE_ENTRY(CmpSettings);
extern "C" void sysprocessexecutecommand(void*);

namespace {

// Calls a component's entry function on a zeroed info block and returns the hook it filled in. The
// tests send that hook the lifecycle events themselves, in place of a running system.
PF_CmpHookFunction HookOf(PF_CmpEntry entry)
{
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction;
}

// A settings file of its own and the component's whitelist read from it.
class Process : public ::testing::Test {
  protected:
    // An empty settings file is made and named first, so each test starts from its own. The
    // whitelist is not read here: CH_INIT2 is sent only by Whitelist, so a test that needs listed
    // commands has to call that.
    void SetUp() override
    {
        char tmpl[] = "/tmp/sysprocess-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        FILE* f = std::fopen(Ini().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(SettgSetDatabaseName(Ini().c_str()), ERR_OK);
        m_hook = HookOf(SysProcess__Entry);
    }
    void TearDown() override
    {
        // The process component leaves before the settings it reads from. The files go before
        // rmdir, which removes only an empty directory; out.txt exists only if a redirection was
        // acted on.
        m_hook(CH_EXIT2, 0, 0);
        HookOf(CmpSettings__Entry)(CH_EXIT_SYSTEM, 0, 0);
        std::remove(Ini().c_str());
        std::remove((m_dir + "/out.txt").c_str());
        rmdir(m_dir.c_str());
    }
    // Reads the whitelist anew from these keys.
    void Whitelist(std::vector<std::pair<const char*, const char*>> keys)
    {
        // Leaving and entering again makes the component read its keys anew; clearing them first
        // keeps entries of an earlier call, such as AllowAll, from staying in force. An ASSERT in
        // here ends this helper only, not the calling test.
        m_hook(CH_EXIT2, 0, 0);
        SettgClearComponent("SysProcess");
        for (auto& [k, v] : keys)
            ASSERT_EQ(SettgSetStringValue("SysProcess", k, v, -1), ERR_OK);
        m_hook(CH_INIT2, 0, 0);
    }
    std::string Ini() const { return m_dir + "/Rondel.ini"; }
    std::string m_dir;
    PF_CmpHookFunction m_hook = nullptr;
};

} // namespace

TEST_F(Process, WhitelistTable)
{
    const std::string longName(80, 'p');
    // The temporary string behind the third entry lives until the whole Whitelist call ends. The
    // numbers run on from 1 without a gap, since a gap would end the walk before the later names.
    Whitelist({{"Command.1", "ping"}, {"Command.2", "sh"}, {"Command.3", longName.substr(0, 79).c_str()}});
    struct Case {
        const char* command;
        RTS_RESULT expected;
    } cases[] = {
        {"ping 127.0.0.1", ERR_OK},
        {"ping", ERR_OK},
        {"pingx 127.0.0.1", ERR_FAILED},
        {"Ping 127.0.0.1", ERR_FAILED},          // case counts
        {"ping;rm -rf x", ERR_FAILED},            // ';' is no allowed character
        {"ping 127.0.0.1 > /etc/passwd", ERR_FAILED}, // no redirection
        {"ping %HOME%", ERR_FAILED},
        {"ping $(id)", ERR_FAILED},
        {"ping 1|sh", ERR_FAILED},
        {"sh -c \"exit 3\"", ERR_OK},
        {"/bin/ping 127.0.0.1", ERR_FAILED}, // a path is not the listed name
    };
    for (const Case& c : cases)
        EXPECT_EQ(SysProcessCheckCommand(c.command), c.expected) << c.command;
    EXPECT_EQ(SysProcessCheckCommand(nullptr), ERR_PARAMETER);
    // A name longer than 79 characters sharing the listed prefix does not pass.
    EXPECT_EQ(SysProcessCheckCommand(longName.c_str()), ERR_FAILED);
    EXPECT_EQ(SysProcessCheckCommand(longName.substr(0, 79).c_str()), ERR_OK);
}

TEST_F(Process, AllowAllEntryZeroAndNothingConfigured)
{
    Whitelist({});
    EXPECT_EQ(SysProcessCheckCommand("ping 127.0.0.1"), ERR_FAILED) << "nothing configured allows nothing";
    Whitelist({{"Command", "AllowAll"}});
    EXPECT_EQ(SysProcessCheckCommand("anything; at all"), ERR_OK);
    // Command.0 is listed and Command.1 is missing, so the walk ends there and never reaches false
    // under Command.2.
    Whitelist({{"Command.0", "true"}, {"Command.2", "false"}});
    EXPECT_EQ(SysProcessCheckCommand("true"), ERR_OK);
    EXPECT_EQ(SysProcessCheckCommand("false"), ERR_FAILED) << "the walk stops at the first missing key above 0";
}

TEST_F(Process, ExpansionOfOneVariable)
{
    setenv("SYSPROC_TEST_A", "alpha", 1);
    unsetenv("SYSPROC_TEST_UNSET");
    // Only the first variable is replaced and the rest of the text is kept. An unset variable
    // stays as written, and a lone percent sign starts none.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"echo %SYSPROC_TEST_A%", "echo alpha"},
        {"echo %SYSPROC_TEST_A% %SYSPROC_TEST_A%", "echo alpha %SYSPROC_TEST_A%"},
        {"echo %SYSPROC_TEST_UNSET%", "echo %SYSPROC_TEST_UNSET%"},
        {"echo 100% sure", "echo 100% sure"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(SysProcessExpand(c.in, &out), ERR_OK);
        EXPECT_EQ(out, c.out);
    }
    // With the five characters of echo and its blank the expansion comes to 305, more than the
    // function accepts. The preset ERR_OK below shows that the execute call passes the refusal on.
    setenv("SYSPROC_TEST_LONG", std::string(300, 'x').c_str(), 1);
    std::string out;
    EXPECT_EQ(SysProcessExpand("echo %SYSPROC_TEST_LONG%", &out), ERR_BUFFER_TOO_SMALL);
    RTS_RESULT r = ERR_OK;
    SysProcessExecuteCommand("echo %SYSPROC_TEST_LONG%", &r);
    EXPECT_EQ(r, ERR_BUFFER_TOO_SMALL) << "a command that does not fit is not run";
}

TEST_F(Process, CommandsRunWithoutAShell)
{
    RTS_RESULT r = ERR_FAILED;
    // The quotes keep exit 3 together as one argument for sh. The program's exit status is the
    // return value, while r tells only whether it could be run.
    EXPECT_EQ(SysProcessExecuteCommand("sh -c \"exit 3\"", &r), 3);
    EXPECT_EQ(r, ERR_OK);
    // Redirection is only text to the program: no file is written.
    const std::string out = m_dir + "/out.txt";
    EXPECT_EQ(SysProcessExecuteCommand(("echo hello > " + out).c_str(), &r), 0);
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "no shell acted on '>'";
    SysProcessExecuteCommand("no-such-program-here", &r);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysProcessExecuteCommand(nullptr, &r), (RTS_I32)ERR_PARAMETER);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(Process, CollectedOutputIsCutAndTerminated)
{
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    RTS_RESULT r = ERR_FAILED;
    // Room for 6 bytes holds five letters and the terminator, and the count returned includes that
    // terminator. The Z at index 6 lies inside buf but outside the size passed, so a write past
    // the limit shows.
    RTS_I32 n = SysProcessExecuteCommand2("echo \"hello world\"", buf, 6, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(n, 6);
    EXPECT_EQ(buf[6], 'Z') << "nothing past the size given";
    char big[64];
    // printf itself turns the two backslash sequences into newlines: four characters and the
    // terminator make 5.
    n = SysProcessExecuteCommand2("printf \"a\\nb\\n\"", big, sizeof big, &r);
    EXPECT_STREQ(big, "a\nb\n");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(SysProcessExecuteCommand2("echo", big, 0, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(Process, LowerCaseCommandsAreHeldToTheWhitelist)
{
    Whitelist({{"Command.1", "true"}});
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(rts::test::CallLowerCase<RTS_I32>(sysprocessexecutecommand, (const char*)"true", &result), 0);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(rts::test::CallLowerCase<RTS_I32>(sysprocessexecutecommand, (const char*)"false", &result), -1);
    EXPECT_EQ(result, ERR_NOT_PERMITTED);
}

TEST_F(Process, CreateStateResumeAndTerminate)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_PROCESS_HANDLE h = SysProcessCreate("sleep", "30", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_GT(SysProcessGetOSId(h, &r), 0);
    RTS_I32 state = 0;
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    EXPECT_EQ(state, SYSPROCESS_STATE_RUNNING);
    EXPECT_EQ(SysProcessTerminate(h), ERR_OK);
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_PARAMETER) << "terminate frees the handle";

    // Suspended: it runs only once resumed, then ends by itself.
    h = SysProcessCreate("true", "", SYSPROCESS_CREATEFLAG_SUSPENDED, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    EXPECT_EQ(state, SYSPROCESS_STATE_RUNNING);
    EXPECT_EQ(SysProcessResume(h), ERR_OK);
    pid_t pid = (pid_t)SysProcessGetOSId(h, &r);
    // Waits for its end without reaping it: the state call does that.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    EXPECT_EQ(state, SYSPROCESS_STATE_ENDED);
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);

    EXPECT_EQ(SysProcessCreate("no-such-program-here", "", 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysProcessCreate(nullptr, "", 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(Process, BadHandlesAndTheOwnProcess)
{
    RTS_RESULT r = ERR_OK;
    int stranger = 0;
    EXPECT_EQ(SysProcessGetOSId(RTS_INVALID_HANDLE, &r), ERR_PARAMETER) << "the code is the value";
    EXPECT_EQ(r, ERR_PARAMETER);
    // An address that was never handed out as a handle is answered with 0 and the code in r,
    // unlike the invalid handle above, whose return value is the code itself.
    EXPECT_EQ(SysProcessGetOSId((RTS_PROCESS_HANDLE)&stranger, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysProcessFreeHandle(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysProcessSetPriority(RTS_INVALID_HANDLE, 128), ERR_PARAMETER);
    RTS_PROCESS_HANDLE own = SysProcessGetCurrentHandle(&r);
    EXPECT_EQ(SysProcessGetOSId(own, &r), (RTS_I32)getpid());
    EXPECT_EQ(SysProcessResume(own), ERR_PARAMETER);
    RTS_I32 prio = 0;
    EXPECT_EQ(SysProcessGetPriority(own, &prio), ERR_OK);
    EXPECT_EQ(prio, 255) << "the normal class reads back as 255";
    EXPECT_EQ(SysProcessFreeHandle(own), ERR_OK);
    EXPECT_EQ(SysProcessGetOSId(own, &r), (RTS_I32)getpid()) << "the own handle outlives a free";
}

TEST_F(Process, PriorityOfAChild)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_PROCESS_HANDLE h = SysProcessCreate("sleep", "30", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_I32 prio = 0;
    // Reading gives a class value, not the number set: 200 comes back as 255, 70 as 64 and 10 as
    // 32. As 255 is also the normal class, the value read does not show that the child was made
    // idle.
    EXPECT_EQ(SysProcessSetPriority(h, 200), ERR_OK); // idle: raising nice needs no right
    EXPECT_EQ(SysProcessGetPriority(h, &prio), ERR_OK);
    EXPECT_EQ(prio, 255);
    // Going above normal priority lowers the nice value, which an ordinary user may not do by
    // default, so these steps run only as root.
    if (geteuid() == 0) {
        EXPECT_EQ(SysProcessSetPriority(h, 70), ERR_OK);
        EXPECT_EQ(SysProcessGetPriority(h, &prio), ERR_OK);
        EXPECT_EQ(prio, 64);
        EXPECT_EQ(SysProcessSetPriority(h, 10), ERR_OK);
        EXPECT_EQ(SysProcessGetPriority(h, &prio), ERR_OK);
        EXPECT_EQ(prio, 32);
    }
    EXPECT_EQ(SysProcessTerminate(h), ERR_OK);
}

namespace {

// Waits until pid has ended without reaping it; true when it is a zombie of ours.
bool WaitEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0;
}

// True while pid is still an unreaped child of this process.
bool IsUnreapedChild(pid_t pid)
{
    siginfo_t info{};
    // With WNOHANG the call returns 0 for a child that still runs too, so true covers running and
    // ended children; one already reaped, or never ours, makes the call fail.
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What descriptor fd of process pid is ("pipe:[1234]"), or "" when it has none.
std::string FdTarget(pid_t pid, int fd)
{
    char path[64], target[128];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", (int)pid, fd);
    // readlink adds no terminator, so the string is built from the returned length. The same pipe
    // gives the same text in parent and child, which lets the tests compare the two.
    ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

} // namespace

TEST_F(Process, AFreedRunningChildIsReapedWhenItEndsAndNoOtherChildIs)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_PROCESS_HANDLE h = SysProcessCreate("sleep", "30", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    const pid_t pid = (pid_t)SysProcessGetOSId(h, &r);
    // A child of this process that the component never saw.
    const pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    // The forked copy must never return into the test run; _exit ends it without running the
    // parent's exit handlers or flushing copied output buffers.
    if (stranger == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK) << "returns at once while the child runs";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(kill(stranger, SIGKILL), 0);
    // Both must have ended before the hook runs, or a child not yet dead would look the same as
    // one left alone.
    ASSERT_TRUE(WaitEnded(pid));
    ASSERT_TRUE(WaitEnded(stranger));
    EXPECT_TRUE(IsUnreapedChild(pid)) << "not reaped before the component looks";
    m_hook(CH_COMM_CYCLE, 0, 0);
    EXPECT_FALSE(IsUnreapedChild(pid)) << "the cyclic hook reaped the freed child";
    EXPECT_TRUE(IsUnreapedChild(stranger)) << "a child the component does not own is left to its owner";
    EXPECT_EQ(waitpid(stranger, nullptr, 0), stranger);

    // Freed, then ended: the next free of another handle reaps it too.
    h = SysProcessCreate("sleep", "30", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    const pid_t second = (pid_t)SysProcessGetOSId(h, &r);
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    ASSERT_EQ(kill(second, SIGKILL), 0);
    ASSERT_TRUE(WaitEnded(second));
    // The process in second is already a zombie and its handle is gone; starting another process
    // is the step that reaps it, before any further free.
    h = SysProcessCreate("true", "", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_FALSE(IsUnreapedChild(second)) << "creating a process reaps what has ended";
    const pid_t third = (pid_t)SysProcessGetOSId(h, &r);
    ASSERT_TRUE(WaitEnded(third));
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    EXPECT_FALSE(IsUnreapedChild(third)) << "an ended child is reaped by its free";
}

TEST_F(Process, ASuspendedChildHoldsNoCloseOnExecDescriptorOfTheParent)
{
    int closing[2], inherited[2];
    ASSERT_EQ(pipe2(closing, O_CLOEXEC), 0);
    ASSERT_EQ(pipe(inherited), 0);
    RTS_RESULT r = ERR_FAILED;
    RTS_PROCESS_HANDLE h = SysProcessCreate("true", "", SYSPROCESS_CREATEFLAG_SUSPENDED, &r);
    ASSERT_EQ(r, ERR_OK);
    const pid_t pid = (pid_t)SysProcessGetOSId(h, &r);
    // Looked at while it is stopped; it is resumed before anything is judged,
    // so a failure leaves no stopped child holding this process's output.
    const std::string closingInChild = FdTarget(pid, closing[1]);
    const std::string inheritedInChild = FdTarget(pid, inherited[1]);
    const std::string outInChild = FdTarget(pid, 1);
    // The reader of the close-on-exec pipe sees its end as soon as the parent closes its side.
    close(closing[1]);
    pollfd pfd{closing[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, 0);
    EXPECT_EQ(SysProcessResume(h), ERR_OK);
    EXPECT_EQ(closingInChild, "") << "a close-on-exec pipe is closed before the child stops";
    EXPECT_EQ(inheritedInChild, FdTarget(getpid(), inherited[1]))
        << "what the exec would pass on stays, as for a child that is not suspended";
    EXPECT_EQ(outInChild, FdTarget(getpid(), 1));
    EXPECT_EQ(ready, 1);
    EXPECT_NE(pfd.revents & POLLHUP, 0);
    ASSERT_TRUE(WaitEnded(pid));
    RTS_I32 state = 0;
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    EXPECT_EQ(state, SYSPROCESS_STATE_ENDED);
    // The handle points to the component's record, and its exit status is read only after the
    // state call above has collected it.
    auto* rec = static_cast<SysProcessRecord*>(h);
    EXPECT_EQ(rec->exitStatus, 0) << "the exec still worked after the descriptors were closed";
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    close(closing[0]);
    close(inherited[0]);
    close(inherited[1]);
}

TEST_F(Process, AChildReapedElsewhereEndsWithAnUnknownStatusAndItsPidIsNotTouched)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_PROCESS_HANDLE h = SysProcessCreate("true", "", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    const pid_t pid = (pid_t)SysProcessGetOSId(h, &r);
    // Takes the exit status away, so the state call finds no child to wait for: it must report the
    // end and mark the status as unknown.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid); // reaped behind the component's back
    RTS_I32 state = 0;
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    EXPECT_EQ(state, SYSPROCESS_STATE_ENDED);
    auto* rec = static_cast<SysProcessRecord*>(h);
    EXPECT_EQ(rec->exitStatus, SYSPROCESS_EXIT_UNKNOWN) << "no status was seen: none is made up";

    // The ended child's pid now names another process (a second child stands in for it).
    RTS_PROCESS_HANDLE other = SysProcessCreate("sleep", "30", 0, &r);
    ASSERT_EQ(r, ERR_OK);
    // Reuse of a pid cannot be provoked at will, so the record is pointed at the other child.
    // Priority and resume calls through h must then fail, or they would act on that process;
    // setting 200 would have raised its nice value.
    rec->pid = SysProcessGetOSId(other, &r);
    RTS_I32 prio = 0;
    EXPECT_EQ(SysProcessSetPriority(h, 200), ERR_FAILED);
    EXPECT_EQ(SysProcessGetPriority(h, &prio), ERR_FAILED);
    EXPECT_EQ(SysProcessGetPriority(other, &prio), ERR_OK);
    // A child starts with this process's niceness (a runner may start the suite under nice).
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)rec->pid), getpriority(PRIO_PROCESS, 0))
        << "the other process kept its priority";
    EXPECT_EQ(SysProcessResume(h), ERR_FAILED);
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    EXPECT_EQ(SysProcessTerminate(other), ERR_OK);
}
