// Processes: handles, the command whitelist, %VAR% expansion, command
// execution and the lower-case functions. The system calls are in
// SysProcessPosix.cpp.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysProcess/SysProcessInternal.h"
#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr const char* kSection = "SysProcess";

// A process handle is the address of a SysProcessRecord: one in live, or the built-in own, which
// is not in the list and is not deleted. The lock covers live and orphans.
struct ProcessState {
    rts::RtsStaticLock lock{RTS_RANK_OS, "SysProcess"}; // a leaf: nothing is called under it but waitpid
    std::vector<SysProcessRecord*> live;
    // Children freed while running: only these pids are ever reaped here, so a
    // child that other code of the process started and waits for is left alone.
    std::vector<RTS_I32> orphans;
    std::atomic<size_t> orphanCount{0}; // read without the lock by the cyclic hook
    bool bAllowAll = false;
    std::vector<std::string> whitelist;
    // Its pid stays 0 until SysProcessGetCurrentHandle fills it in.
    SysProcessRecord own{0, true, false, 0};
};

ProcessState& State()
{
    static ProcessState s;
    return s;
}

// The record behind a handle, or null when the handle is none of ours.
SysProcessRecord* Lookup(RTS_PROCESS_HANDLE h)
{
    // The handle is compared by address and not dereferenced until it is found, so a stale or
    // foreign value gives null. The record is used after the lock is dropped, so a handle must not
    // be freed or terminated while another call still works with it.
    ProcessState& s = State();
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return nullptr;
    if (h == (RTS_PROCESS_HANDLE)&s.own)
        return &s.own;
    rts::RtsLockGuard g(s.lock);
    auto it = std::find(s.live.begin(), s.live.end(), (SysProcessRecord*)h);
    return it != s.live.end() ? *it : nullptr;
}

// The record leaves the list before it is deleted, so Lookup cannot return a pointer to freed
// memory from the list. The caller must not touch p afterwards.
void Forget(SysProcessRecord* p)
{
    ProcessState& s = State();
    {
        rts::RtsLockGuard g(s.lock);
        s.live.erase(std::remove(s.live.begin(), s.live.end(), p), s.live.end());
    }
    delete p;
}

// Reaps the freed children that have ended since the last look; never waits.
void ReapOrphans()
{
    ProcessState& s = State();
    // With no orphans the cyclic hook gets by without the lock. Relaxed order is enough, because a
    // count that is out of date merely puts the reaping off to a later call.
    if (s.orphanCount.load(std::memory_order_relaxed) == 0)
        return;
    rts::RtsLockGuard g(s.lock);
    // The poll both asks and reaps: a pid for which it answers true is gone from the OS and has to
    // leave the list in the same pass, since the number can be given to a new process.
    s.orphans.erase(std::remove_if(s.orphans.begin(), s.orphans.end(),
                                   [](RTS_I32 pid) {
                                       RTS_I32 status = 0;
                                       return SysProcessOSPoll(pid, &status);
                                   }),
                    s.orphans.end());
    s.orphanCount.store(s.orphans.size(), std::memory_order_relaxed);
}

bool IsAllowedChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminator of its own string, hence the test for 0. Tab and '%' are
    // not in the set, so a command checked against the list can hold no variable for
    // SysProcessExpand.
    return std::strchr(" \"+-./:\\_", c) != nullptr && c != 0;
}

void ReadWhitelist()
{
    ProcessState& s = State();
    // "AllowAll" takes 9 bytes with its terminator.
    char sz[10] = {};
    RTS_I32 size = sizeof sz;
    s.bAllowAll = SettgGetStringValue(kSection, "Command", sz, &size, "", 0) == ERR_OK &&
                  std::strcmp(sz, "AllowAll") == 0;
    s.whitelist.clear();
    // Reads Command.0, Command.1 and so on up to the first missing number, so a gap hides what
    // follows: with Command.1 and Command.3 set, only Command.1 is taken.
    for (int n = 0;; ++n) {
        char key[32];
        std::snprintf(key, sizeof key, "Command.%d", n);
        // Room for one character beyond the limit plus the terminator, so that an entry that is
        // too long can be recognised by the length test below.
        char name[SYSPROCESS_MAX_PROGRAM_NAME + 2] = {};
        size = sizeof name;
        if (SettgGetStringValue(kSection, key, name, &size, "", 0) != ERR_OK) {
            if (n == 0)
                continue; // entry 0 is optional
            break;
        }
        // An entry longer than a program name can be matches nothing.
        if (std::strlen(name) <= SYSPROCESS_MAX_PROGRAM_NAME)
            s.whitelist.push_back(name);
    }
}

// Translates the configured word into a priority number and applies it to the own process. A word
// that is not in the table leaves the priority as it is, and a refusal by the OS does not stop the
// start.
void ApplyBasePriority()
{
    char sz[16] = {};
    RTS_I32 size = sizeof sz;
    SettgGetStringValue(kSection, "BasePriority", sz, &size, "", 0);
    static const struct {
        const char* name;
        RTS_I32 prio;
    } kMap[] = {{"Realtime", 32}, {"High", 64}, {"Normal", 128}, {"Low", 192}};
    for (const auto& m : kMap)
        if (std::strcmp(sz, m.name) == 0)
            SysProcessSetPriority(SysProcessGetCurrentHandle(nullptr), m.prio);
}

// The whitelist lives from CH_INIT2 to CH_EXIT2. Outside that span it is empty and bAllowAll is
// false, so SysProcessCheckCommand refuses commands unless SysProcessSetWhitelist has been called.
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        ApplyBasePriority();
        break;
    case CH_COMM_CYCLE:
    case CH_EXIT_SYSTEM:
        ReapOrphans(); // the list outlives an exit: a later start goes on reaping
        break;
    case CH_INIT2:
        ReadWhitelist();
        break;
    case CH_EXIT2:
        State().whitelist.clear();
        State().bAllowAll = false;
        break;
    default:
        break;
    }
    return ERR_OK;
}

// Common path of all starts: expand, split, hand over to the OS part. Expansion comes first, so a
// value with spaces falls apart into several arguments unless the command puts quotes around the
// variable. Callers that do not capture output pass -1 as outFd. A blank command gives ERR_FAILED.
RTS_RESULT Start(const std::string& line, bool bSuspended, int outFd, RTS_I32* pPid)
{
    std::string expanded;
    RTS_RESULT r = SysProcessExpand(line, &expanded);
    if (r != ERR_OK)
        return r;
    std::vector<std::string> argv = SysProcessSplit(expanded);
    if (argv.empty())
        return ERR_FAILED;
    return SysProcessOSStart(argv, bSuspended, outFd, pPid);
}

// ---- lower-case forms ----------------------------------------------------------
// Creation is held to the whitelist as commands are: the program is the
// application, which must be one word.
RTS_PROCESS_HANDLE LcCreate2(const char* pszApp, const char* pszArgs, RTS_UI32 ulFlags, RTS_RESULT* pResult)
{
    // Stays in force when either string is null, as the block below is then skipped.
    RTS_RESULT r = ERR_PARAMETER;
    RTS_PROCESS_HANDLE h = RTS_INVALID_HANDLE;
    if (pszApp != nullptr && pszArgs != nullptr) {
        std::string line = std::string(pszApp) + " " + pszArgs;
        // The blank test is needed because the check judges only the first word of the joined
        // line: the application "ls x" would be judged as "ls" but started as a program named "ls
        // x".
        if (std::strpbrk(pszApp, " \t") != nullptr || SysProcessCheckCommand(line.c_str()) != ERR_OK)
            r = ERR_NOT_PERMITTED;
        else {
            char path[256];
            RTS_RESULT m = SysFileGetIecPath2(pszApp, 3, path, sizeof path);
            // A denied path ends the call. After any other failure of the lookup the name is used
            // as the caller gave it.
            if (m == ERR_ACCESS_DENIED)
                r = ERR_ACCESS_DENIED;
            else
                h = SysProcessCreate(m == ERR_OK ? path : pszApp, pszArgs, ulFlags, &r);
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return h;
}

RTS_PROCESS_HANDLE LcCreate(const char* pszApp, const char* pszArgs, RTS_UI32 bHidden, RTS_RESULT* pResult)
{
    return LcCreate2(pszApp, pszArgs, bHidden != 0 ? SYSPROCESS_CREATEFLAG_HIDDEN : 0, pResult);
}

RTS_I32 LcExecuteCommand(const char* pszCommand, RTS_RESULT* pResult)
{
    // A null command is caught here as well, so it reports ERR_NOT_PERMITTED, whereas
    // SysProcessExecuteCommand itself answers ERR_PARAMETER.
    if (SysProcessCheckCommand(pszCommand) != ERR_OK) {
        if (pResult != nullptr)
            *pResult = ERR_NOT_PERMITTED;
        return -1;
    }
    return SysProcessExecuteCommand(pszCommand, pResult);
}

// On refusal the output buffer is left untouched, so the caller must look at the result before
// reading it.
RTS_I32 LcExecuteCommand2(const char* pszCommand, char* pszOutput, RTS_UI32 ulSize, RTS_RESULT* pResult)
{
    if (SysProcessCheckCommand(pszCommand) != ERR_OK) {
        if (pResult != nullptr)
            *pResult = ERR_NOT_PERMITTED;
        return -1;
    }
    return SysProcessExecuteCommand2(pszCommand, pszOutput, ulSize, pResult);
}

} // namespace

// Replaces the first %NAME% pair and does not scan the result again: with HOME=/root, "%HOME%/a
// %USER%" becomes "/root/a %USER%". Text without a pair, with an empty name or with an unset
// variable comes back unchanged with ERR_OK.
RTS_RESULT SysProcessExpand(const std::string& text, std::string* pOut)
{
    *pOut = text;
    size_t a = text.find('%');
    size_t b = a == std::string::npos ? a : text.find('%', a + 1);
    if (b == std::string::npos)
        return ERR_OK;
    std::string name = text.substr(a + 1, b - a - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr)
        return ERR_OK;
    // The value may exceed the text it replaces, which is the name plus two percent signs, by at
    // most SYSPROCESS_EXPANSION_ROOM. For %HOME% that is 6 characters plus the room. On failure
    // *pOut still holds the unexpanded text.
    if (std::strlen(value) > name.size() + 2 + SYSPROCESS_EXPANSION_ROOM)
        return ERR_BUFFER_TOO_SMALL;
    *pOut = text.substr(0, a) + value + text.substr(b + 1);
    return ERR_OK;
}

// Splits at spaces and tabs outside quotes. A quote may open or close anywhere in a word and is
// dropped: "my app" -x"a b" gives the two words my app and -xa b. A bare pair of quotes gives an
// empty word, an unclosed quote runs to the end of the line, and there is no escape character.
std::vector<std::string> SysProcessSplit(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string w;
        bool bQuoted = false;
        for (; i < line.size() && (bQuoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
            if (line[i] == '"')
                bQuoted = !bQuoted;
            else
                w += line[i];
        }
        words.push_back(w);
    }
    return words;
}

// Replaces both settings at once; the next CH_INIT2 or CH_EXIT2 overwrites them.
void SysProcessSetWhitelist(bool bAllowAll, const std::vector<std::string>& names)
{
    State().bAllowAll = bAllowAll;
    State().whitelist = names;
}

RTS_RESULT SysProcessCheckCommand(const char* pszCommand)
{
    if (pszCommand == nullptr)
        return ERR_PARAMETER;
    ProcessState& s = State();
    // This comes first, so under AllowAll neither the character set nor the list is consulted.
    if (s.bAllowAll)
        return ERR_OK;
    if (s.whitelist.empty())
        return ERR_FAILED;
    for (const char* p = pszCommand; *p != 0; ++p)
        if (!IsAllowedChar(*p))
            return ERR_FAILED;
    // The whole first word is compared, so a longer name never passes by its prefix.
    std::string line(pszCommand);
    // The comparison is exact, including case and path: the entry "ls" admits "ls -l" but not
    // "/bin/ls -l". A command with a leading space has an empty first word.
    std::string program = line.substr(0, line.find_first_of(" \t"));
    for (const std::string& entry : s.whitelist)
        if (entry == program)
            return ERR_OK;
    return ERR_FAILED;
}

RTS_PROCESS_HANDLE SysProcessCreate(const char* pszApplication, const char* pszArguments, RTS_UI32 ulFlags,
                                    RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_PARAMETER;
    RTS_PROCESS_HANDLE h = RTS_INVALID_HANDLE;
    if (pszApplication != nullptr && pszArguments != nullptr) {
        // The quotes keep an application path with spaces in one word when Start splits the line:
        // my app with the argument -x becomes "my app" -x and then two words.
        std::string line = std::string("\"") + pszApplication + "\" " + pszArguments;
        RTS_I32 pid = 0;
        ReapOrphans();
        r = Start(line, (ulFlags & SYSPROCESS_CREATEFLAG_SUSPENDED) != 0, -1, &pid);
        if (r == ERR_OK) {
            auto* p = new (std::nothrow) SysProcessRecord{pid, false, false, 0};
            if (p == nullptr) {
                // Without a record there is no handle through which the caller could reach the
                // child, so it is not left running.
                SysProcessOSKill(pid);
                r = ERR_NO_MEMORY;
            } else {
                rts::RtsLockGuard g(State().lock);
                State().live.push_back(p);
                h = (RTS_PROCESS_HANDLE)p;
            }
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return h;
}

// Blocks until the child has ended. A failed start returns 0, with the reason in pResult; a null
// command gives ERR_PARAMETER in both places.
RTS_I32 SysProcessExecuteCommand(const char* pszCommand, RTS_RESULT* pResult)
{
    if (pszCommand == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return ERR_PARAMETER;
    }
    RTS_I32 pid = 0;
    RTS_RESULT r = Start(pszCommand, false, -1, &pid);
    if (pResult != nullptr)
        *pResult = r;
    return r == ERR_OK ? SysProcessOSWait(pid) : 0;
}

// Runs the command to its end while copying its output both to stdout and, as far as it fits, to
// pszOutput. The return value counts the stored bytes and the terminator, so an output of "hi"
// returns 3.
RTS_I32 SysProcessExecuteCommand2(const char* pszCommand, char* pszOutput, RTS_UI32 ulSize, RTS_RESULT* pResult)
{
    auto done = [&](RTS_RESULT r, RTS_I32 ret) {
        if (pResult != nullptr)
            *pResult = r;
        return ret;
    };
    if (pszCommand == nullptr || pszOutput == nullptr || ulSize == 0)
        return done(ERR_PARAMETER, 0);
    // Makes the buffer a valid empty string for the failures that follow.
    pszOutput[0] = 0;
    int fds[2];
    if (int e = SysProcessOSPipe(fds); e != 0)
        return done(ERR_FAILED, e);
    RTS_I32 pid = 0;
    RTS_RESULT r = Start(pszCommand, false, fds[1], &pid);
    // The parent's copy of the write end must go before the loop: read reports the end of the data
    // only when no writer is left, so keeping it open would hang the call.
    close(fds[1]);
    RTS_UI32 stored = 0;
    if (r == ERR_OK) {
        char chunk[SYSPROCESS_MAX_LINE + 1];
        // Reading goes on after the buffer is full, as a child writing to a pipe nobody drains
        // would block and not end.
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
            if (n < 0)
                break;
            std::fwrite(chunk, 1, (size_t)n, stdout);
            // stored stays at or below ulSize - 1, so the subtraction cannot wrap. With ulSize 5
            // and a chunk "abcdefg", take is min(7, 4) = 4; the next chunk gets 0, and the call
            // returns 5.
            RTS_UI32 take = std::min<RTS_UI32>((RTS_UI32)n, ulSize - 1 - stored);
            std::memcpy(pszOutput + stored, chunk, take);
            stored += take;
        }
        std::fflush(stdout);
        pszOutput[stored] = 0;
        // Waiting comes after the reading: the other way round, a child with more output than the
        // pipe holds would wait for us and we for it.
        SysProcessOSWait(pid);
    }
    close(fds[0]);
    return done(r, r == ERR_OK ? (RTS_I32)(stored + 1) : 0);
}

RTS_PROCESS_HANDLE SysProcessGetCurrentHandle(RTS_RESULT* pResult)
{
    ProcessState& s = State();
    // Read anew at each call, so a process that has forked does not keep its parent's id.
    s.own.pid = SysProcessOSOwnId();
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return (RTS_PROCESS_HANDLE)&s.own;
}

RTS_RESULT SysProcessFreeHandle(RTS_PROCESS_HANDLE hProcess)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr)
        return ERR_PARAMETER;
    if (p->bOwn)
        return ERR_OK;
    // One that has ended is reaped now; one still running is reaped by the
    // component when it ends, so no zombie stays behind and the caller does
    // not wait.
    RTS_I32 status = 0;
    // bEnded is tested first because an ended child has already been reaped, and its pid must not
    // be polled again.
    if (!p->bEnded && !SysProcessOSPoll(p->pid, &status)) {
        ProcessState& s = State();
        rts::RtsLockGuard g(s.lock);
        s.orphans.push_back(p->pid);
        s.orphanCount.store(s.orphans.size(), std::memory_order_relaxed);
    }
    // Last use of p: the pid had to be copied into the orphan list before this.
    Forget(p);
    ReapOrphans();
    return ERR_OK;
}

RTS_I32 SysProcessGetOSId(RTS_PROCESS_HANDLE hProcess, RTS_RESULT* pResult)
{
    SysProcessRecord* p = Lookup(hProcess);
    // Judged from the lookup alone, so pResult tells an unknown handle apart from a returned
    // number.
    if (pResult != nullptr)
        *pResult = p != nullptr ? ERR_OK : ERR_PARAMETER;
    if (p != nullptr)
        return p->pid;
    // The invalid handle answers its error code as the value, as callers of
    // the component interface expect; any other unknown handle gives 0.
    return hProcess == RTS_INVALID_HANDLE ? (RTS_I32)ERR_PARAMETER : 0;
}

RTS_RESULT SysProcessGetState(RTS_PROCESS_HANDLE hProcess, RTS_I32* piState)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr || piState == nullptr)
        return ERR_PARAMETER;
    // The first poll that sees the end also reaps the child and stores its exit status. bEnded
    // then stays set, which keeps later calls away from the old pid. The own process is not polled
    // and reports running.
    if (!p->bOwn && !p->bEnded && SysProcessOSPoll(p->pid, &p->exitStatus))
        p->bEnded = true;
    *piState = p->bEnded ? SYSPROCESS_STATE_ENDED : SYSPROCESS_STATE_RUNNING;
    return ERR_OK;
}

RTS_RESULT SysProcessResume(RTS_PROCESS_HANDLE hProcess)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr || p->bOwn)
        return ERR_PARAMETER;
    return p->bEnded ? ERR_FAILED : SysProcessOSResume(p->pid);
}

// Success also ends the handle: the record is deleted, and a later SysProcessFreeHandle on it
// gives ERR_PARAMETER. If the kill fails, the handle stays usable.
RTS_RESULT SysProcessTerminate(RTS_PROCESS_HANDLE hProcess)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr)
        return ERR_PARAMETER;
    if (p->bOwn)
        return ERR_FAILED; // ending the own process is not this function's job
    if (!p->bEnded) {
        if (SysProcessOSKill(p->pid) != ERR_OK)
            return ERR_FAILED;
        // Reaps the killed child so that no zombie remains; skipped for one that a state query has
        // already reaped.
        SysProcessOSWait(p->pid);
    }
    Forget(p);
    return ERR_OK;
}

RTS_RESULT SysProcessSetPriority(RTS_PROCESS_HANDLE hProcess, RTS_I32 iPriority)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr)
        return ERR_PARAMETER;
    if (p->bEnded)
        return ERR_FAILED; // its pid may name another process by now
    // A smaller number means a higher priority. The words of BasePriority land as Realtime 32 to
    // nice -20, High 64 to -10, Normal 128 to 0 and Low 192 to 19. On Linux, lowering the nice
    // value normally needs a privilege, so the first two can be refused.
    int nice = iPriority < 64 ? -20 : iPriority < 96 ? -10 : iPriority < 160 ? 0 : 19;
    return SysProcessOSSetNice(p->bOwn ? 0 : p->pid, nice);
}

RTS_RESULT SysProcessGetPriority(RTS_PROCESS_HANDLE hProcess, RTS_I32* piPriority)
{
    SysProcessRecord* p = Lookup(hProcess);
    if (p == nullptr || piPriority == nullptr)
        return ERR_PARAMETER;
    if (p->bEnded)
        return ERR_FAILED; // its pid may name another process by now
    int nice = 0;
    if (SysProcessOSGetNice(p->bOwn ? 0 : p->pid, &nice) != ERR_OK)
        return ERR_FAILED;
    *piPriority = nice <= -20 ? 32 : nice < 0 ? 64 : 255;
    return ERR_OK;
}

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(LcCreate, Handle)
RTS_ON_THROW(LcCreate2, Handle)
RTS_ON_THROW(SysProcessCreate, Handle)
RTS_ON_THROW(SysProcessGetCurrentHandle, Handle)

#define SYSPROCESS_EXPORTS(BOTH, LC, OWN, C)                      \
    LC(sysprocesscreate, LcCreate)                                \
    LC(sysprocesscreate2, LcCreate2)                              \
    C(SysProcessCreate)                                           \
    LC(sysprocessexecutecommand, LcExecuteCommand)                \
    C(SysProcessExecuteCommand)                                   \
    LC(sysprocessexecutecommand2, LcExecuteCommand2)              \
    C(SysProcessExecuteCommand2)                                  \
    BOTH(sysprocessfreehandle, SysProcessFreeHandle)              \
    BOTH(sysprocessgetcurrenthandle, SysProcessGetCurrentHandle)  \
    BOTH(sysprocessgetosid, SysProcessGetOSId)                    \
    BOTH(sysprocessgetpriority, SysProcessGetPriority)            \
    BOTH(sysprocessgetstate, SysProcessGetState)                  \
    BOTH(sysprocessresume, SysProcessResume)                      \
    BOTH(sysprocesssetpriority, SysProcessSetPriority)            \
    BOTH(sysprocessterminate, SysProcessTerminate)
CMP_EXPORT_TABLES(SysProcess, SYSPROCESS_EXPORTS)

CMP_ENTRY(SysProcess, {
    .pfHook = Hook,
})
