/*
 * Drives named locks across real processes: a forked child takes the lock, then leaves it or dies,
 * and the parent checks what remains. Names are made before the fork so that both sides reach the
 * same object, while each side opens its own handles. Named events order the steps between the
 * processes. A child reports through its exit code, with nonzero numbers telling which step
 * failed, and the parent collects that code. The existence of the shared memory object then shows
 * whether the last close removed it.
 */
#include "os/SysSemProcess/SysSemProcessItf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSemProcess/SysNamedShmInternal.h"
#include "support/LogCapture.h"
#include "support/SysEntryProbe.h"
#include "support/SysSemProcessTestKit.h"
#include "support/LowerCaseCall.h"

namespace {

// Bounds the waits that are expected to succeed, so a broken hand-over ends in a failed check
// rather than a hang. Waits that are expected to time out use 0 or a small value.
constexpr RTS_UI32 kLongWait = 20000;

using rts::test::ShmExists;

std::string UniqueName(const char* tag) { return rts::test::UniqueShmName(tag); }

// Runs fn in a child process and returns its exit code (-1 when it did not exit
// normally). The child leaves through _exit, so it closes nothing on its way out,
// as a crashed process would.
template <typename F>
pid_t Spawn(F fn)
{
    // The parent gets the child's pid at once, or -1 when the fork failed; fn's value only arrives
    // later through Reap. An exit status keeps 8 bits, so fn must return 0 to 255.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

// Blocks until the child has ended and frees its pid. The result -1 stands for a failed wait or a
// death by signal, and can't be mistaken for an exit code, which is 0 to 255.
int Reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SysSemProcess, ChildSignalsThenDiesHoldingTheLockAndTheParentTakesIt)
{
    const std::string lockName = UniqueName("lock");
    const std::string eventName = UniqueName("event");
    RTS_RESULT r = 99;
    RTS_HANDLE lock = SysSemProcessCreate(lockName.c_str(), &r);
    ASSERT_NE(lock, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    RTS_HANDLE event = SysEventCreate(eventName.c_str(), &r);
    ASSERT_EQ(r, ERR_OK);

    pid_t child = Spawn([&] {
        RTS_RESULT cr = 99;
        RTS_HANDLE l = SysSemProcessCreate(lockName.c_str(), &cr);
        // The parent already has the name open, so the child must be told ERR_DUPLICATE; ERR_OK
        // would mean that it had made a lock of its own.
        if (l == RTS_INVALID_HANDLE || cr != ERR_DUPLICATE)
            return 10;
        if (SysSemProcessEnter(l, kLongWait) != ERR_OK)
            return 11;
        RTS_HANDLE e = SysEventCreate(eventName.c_str(), nullptr);
        if (e == RTS_INVALID_HANDLE || SysEventSet(e) != ERR_OK)
            return 12;
        return 0; // dies holding the lock, with both handles open
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(SysEventWait(event, kLongWait), ERR_OK);
    // The event is set while the child still lives and holds the lock. Only once it is reaped is
    // the owner surely dead, so that the enter with timeout 0 below must succeed at once.
    ASSERT_EQ(Reap(child), 0);

    EXPECT_EQ(SysSemProcessEnter(lock, 0), ERR_OK);
    EXPECT_TRUE(rts::test::LogContains("abandoned", CMPID_SysSemProcess, LOG_WARNING));
    // Taken over, the lock works as before: recursive for us, closed to others.
    EXPECT_EQ(SysSemProcessEnter(lock, 0), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(lock), ERR_OK);
    RTS_RESULT other = 99;
    // The lock is recursive for its owning thread, so the refusal has to be observed from another
    // thread.
    std::thread([&] { other = SysSemProcessEnter(lock, 20); }).join();
    EXPECT_EQ(other, ERR_TIMEOUT);
    EXPECT_EQ(SysSemProcessLeave(lock), ERR_OK);

    RTS_HANDLE second = SysSemProcessCreate(lockName.c_str(), &r);
    EXPECT_NE(second, RTS_INVALID_HANDLE);
    // ERR_DUPLICATE comes with a valid handle here: it says that the name was already open, not
    // that the create failed.
    EXPECT_EQ(r, ERR_DUPLICATE);

    // The dead child's references went with it: our closes are the last ones.
    EXPECT_EQ(SysSemProcessDelete(second), ERR_OK);
    // Two handles are open in this process, so the first delete leaves the object in place and the
    // second removes it.
    EXPECT_TRUE(ShmExists("lock", lockName));
    EXPECT_EQ(SysSemProcessDelete(lock), ERR_OK);
    EXPECT_FALSE(ShmExists("lock", lockName));
    EXPECT_EQ(SysEventDelete(event), ERR_OK);
    EXPECT_FALSE(ShmExists("event", eventName));
}

TEST(SysSemProcess, ExcludesAnotherProcessUntilItLeaves)
{
    const std::string lockName = UniqueName("lock");
    const std::string heldName = UniqueName("held");
    const std::string releaseName = UniqueName("release");
    RTS_HANDLE lock = SysSemProcessCreate(lockName.c_str(), nullptr);
    RTS_HANDLE held = SysEventCreate(heldName.c_str(), nullptr);
    RTS_HANDLE release = SysEventCreate(releaseName.c_str(), nullptr);
    ASSERT_NE(release, RTS_INVALID_HANDLE);

    pid_t child = Spawn([&] {
        RTS_HANDLE l = SysSemProcessCreate(lockName.c_str(), nullptr);
        RTS_HANDLE h = SysEventCreate(heldName.c_str(), nullptr);
        RTS_HANDLE rel = SysEventCreate(releaseName.c_str(), nullptr);
        if (SysSemProcessEnter(l, kLongWait) != ERR_OK)
            return 10;
        // Set only after the lock is taken, so the parent's timeouts can't be the result of trying
        // too early.
        SysEventSet(h);
        if (SysEventWait(rel, kLongWait) != ERR_OK)
            return 11;
        if (SysSemProcessLeave(l) != ERR_OK)
            return 12;
        SysSemProcessDelete(l);
        SysEventDelete(h);
        SysEventDelete(rel);
        return 0;
    });
    ASSERT_EQ(SysEventWait(held, kLongWait), ERR_OK);
    EXPECT_EQ(SysSemProcessEnter(lock, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysSemProcessEnter(lock, 30), ERR_TIMEOUT);
    EXPECT_EQ(SysSemProcessLeave(lock), ERR_FAILED); // not ours to release
    SysEventSet(release);
    // The child leaves some time after the release event, so this enter has to wait. No abandoned
    // message may appear, since the lock was handed over by a leave and not by a death.
    EXPECT_EQ(SysSemProcessEnter(lock, kLongWait), ERR_OK);
    EXPECT_FALSE(rts::test::LogContains("abandoned"));
    EXPECT_EQ(SysSemProcessLeave(lock), ERR_OK);
    EXPECT_EQ(Reap(child), 0);
    SysSemProcessDelete(lock);
    SysEventDelete(held);
    SysEventDelete(release);
}

// Runs fn as the first process of a new pid namespace, where the next pid can
// be chosen; returns its exit code, 77 when no namespace can be made here.
template <typename F>
pid_t SpawnAsPidOne(F fn)
{
    // unshare does not move the caller: only its next children are born in the new namespace,
    // which is why a second fork is needed. The process in between reaps the inner one and passes
    // its code on, so a 12 from fn reaches the outer Reap as 12. The codes 78 and 79 mark a first
    // process without id 1 and a failed inner fork.
    return Spawn([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return 77;
        pid_t inner = Spawn([&] { return gettid() == 1 ? fn() : 78; });
        return inner > 0 ? Reap(inner) : 79;
    });
}

// The next process of this pid namespace gets pid last + 1.
bool SetLastPid(int last)
{
    // The file acts on the pid namespace of the process that writes it, so this has to run inside
    // the new namespace. A short write counts as failure, as the number would be cut.
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(last);
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// An owner dies holding the lock, and a later thread gets its thread id: that
// thread takes the abandoned lock like anyone else, and nobody else is let in
// beside it.
TEST(SysSemProcess, AThreadThatGetsADeadOwnersIdTakesTheLockAlone)
{
    // A rehearsal in a throwaway namespace: both making it and writing the last pid need
    // privileges. Any nonzero code skips the test, so a missing right is not reported as a lock
    // fault.
    if (Reap(SpawnAsPidOne([] { return SetLastPid(1) ? 0 : 77; })) != 0)
        GTEST_SKIP() << "needs the right to make a pid namespace and choose its pids";
    const std::string lockName = UniqueName("lock");
    const std::string heldName = UniqueName("held");
    const std::string releaseName = UniqueName("release");
    RTS_HANDLE lock = SysSemProcessCreate(lockName.c_str(), nullptr);
    RTS_HANDLE held = SysEventCreate(heldName.c_str(), nullptr);
    RTS_HANDLE release = SysEventCreate(releaseName.c_str(), nullptr);
    ASSERT_NE(release, RTS_INVALID_HANDLE);

    // Only the pid namespace is new, so the names still lead to the objects that the parent has
    // opened.
    pid_t ns = SpawnAsPidOne([&] {
        pid_t dead = Spawn([&] {
            RTS_HANDLE l = SysSemProcessCreate(lockName.c_str(), nullptr);
            return SysSemProcessEnter(l, kLongWait) == ERR_OK ? 0 : 10; // dies holding it
        });
        // A dead process keeps its pid until it is reaped; without this the number could not be
        // given out again.
        if (Reap(dead) != 0)
            return 11;
        // If the dead owner had pid 2, this writes 1 and the next fork gets 2.
        if (!SetLastPid(dead - 1))
            return 12;
        pid_t again = Spawn([&] {
            // In a freshly forked process the thread id equals the pid. Code 20 therefore means
            // that the id was not reused, and the test would have proved nothing about the lock.
            if (gettid() != dead)
                return 20;
            RTS_HANDLE l = SysSemProcessCreate(lockName.c_str(), nullptr);
            // The thread id now equals that of the dead owner, yet the lock must be free to take
            // at once, with no wait.
            if (SysSemProcessEnter(l, 0) != ERR_OK)
                return 21;
            SysEventSet(SysEventCreate(heldName.c_str(), nullptr));
            if (SysEventWait(SysEventCreate(releaseName.c_str(), nullptr), kLongWait) != ERR_OK)
                return 22;
            return SysSemProcessLeave(l) == ERR_OK ? 0 : 23;
        });
        return Reap(again);
    });
    ASSERT_GT(ns, 0);
    EXPECT_EQ(SysEventWait(held, kLongWait), ERR_OK);
    // The new owner is waiting for the release event and still holds the lock, so the parent must
    // be kept out even though the previous owner died.
    EXPECT_EQ(SysSemProcessEnter(lock, 0), ERR_TIMEOUT);
    SysEventSet(release);
    // The code of the last child comes through three reaps, so a 21 here still names the failed
    // enter.
    EXPECT_EQ(Reap(ns), 0);
    EXPECT_EQ(SysSemProcessEnter(lock, kLongWait), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(lock), ERR_OK);
    SysSemProcessDelete(lock);
    SysEventDelete(held);
    SysEventDelete(release);
}

TEST(SysSemProcess, StaleObjectsOfACrashedProcessDoNotBreakTheNextStart)
{
    const std::string lockName = UniqueName("lock");
    const std::string eventName = UniqueName("event");
    // Unlike the first test, the parent opens nothing beforehand, so the child is the only user of
    // both objects and its death leaves them with none.
    pid_t child = Spawn([&] {
        RTS_HANDLE l = SysSemProcessCreate(lockName.c_str(), nullptr);
        RTS_HANDLE e = SysEventCreate(eventName.c_str(), nullptr);
        if (l == RTS_INVALID_HANDLE || e == RTS_INVALID_HANDLE || SysSemProcessEnter(l, 0) != ERR_OK)
            return 10;
        SysEventSet(e);
        return 0; // crashes, in effect: nothing closed, lock held, event signalled
    });
    ASSERT_EQ(Reap(child), 0);
    // POSIX shared memory stays until it is unlinked, so the object outlives the process that made
    // it.
    ASSERT_TRUE(ShmExists("lock", lockName));

    // Nobody holds the leftovers any more, so they start afresh.
    RTS_RESULT r = 99;
    RTS_HANDLE lock = SysSemProcessCreate(lockName.c_str(), &r);
    ASSERT_NE(lock, RTS_INVALID_HANDLE);
    // ERR_OK and not ERR_DUPLICATE: a leftover without users counts as newly made.
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysSemProcessEnter(lock, 0), ERR_OK);
    // The held state was cleared by the create, so the enter finds a free lock and has nothing to
    // take over.
    EXPECT_FALSE(rts::test::LogContains("abandoned"));
    RTS_HANDLE event = SysEventCreate(eventName.c_str(), &r);
    EXPECT_EQ(r, ERR_OK);
    // The dead child had set the event; a timeout shows that its signal did not carry over.
    EXPECT_EQ(SysEventWait(event, 0), ERR_TIMEOUT);

    EXPECT_EQ(SysSemProcessLeave(lock), ERR_OK);
    SysSemProcessDelete(lock);
    SysEventDelete(event);
    EXPECT_FALSE(ShmExists("lock", lockName));
    EXPECT_FALSE(ShmExists("event", eventName));
}

TEST(SysSemProcess, ArgumentsAndOwnerOnlyMode)
{
    RTS_RESULT r = 0;
    // A lock needs a name to be shared by, so null and empty are both refused, while the event
    // below is made without one.
    EXPECT_EQ(SysSemProcessCreate(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSemProcessCreate("", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSemProcessEnter(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessLeave(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemProcessDelete(bad), ERR_PARAMETER);
    }
    RTS_HANDLE event = SysEventCreate(nullptr, nullptr);
    EXPECT_EQ(SysSemProcessEnter(event, 0), ERR_PARAMETER); // an event is no lock
    EXPECT_EQ(SysSemProcessDelete(event), ERR_OK);          // but the delete closes it

    const std::string name = UniqueName("lock");
    // The umask takes bits away from the mode given at creation. With 0 nothing is taken away, so
    // the mode read below is the one that the create itself asked for.
    umask(0); // even with a permissive mask the object stays the owner's
    RTS_HANDLE lock = SysSemProcessCreate(name.c_str(), nullptr);
    umask(022);
    char os[256];
    ASSERT_EQ(SysNamedShmOsName("lock", name.c_str(), os, sizeof(os)), ERR_OK);
    struct stat st {};
    // On Linux these objects appear as files under /dev/shm, and the OS name brings its own
    // leading slash.
    ASSERT_EQ(stat((std::string("/dev/shm") + os).c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SysSemProcessDelete(lock);
}

// Another user may create a name first, even with a mode that lets us in; such
// an object is refused rather than shared with that user.
TEST(SysSemProcess, ObjectsOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant an object under another user";
    for (const char* kind : {"lock", "event"}) {
        const std::string name = UniqueName(kind);
        char os[256];
        ASSERT_EQ(SysNamedShmOsName(kind, name.c_str(), os, sizeof(os)), ERR_OK);
        // O_EXCL makes sure that the object is new, so its owner and mode are the ones set here.
        int fd = shm_open(os, O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        // The umask may have narrowed the mode at creation. Opening it up again leaves the foreign
        // owner as the reason for the refusal, not missing access.
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
        RTS_RESULT r = 0;
        RTS_HANDLE h = std::string(kind) == "lock" ? SysSemProcessCreate(name.c_str(), &r)
                                                  : SysEventCreate(name.c_str(), &r);
        EXPECT_EQ(h, RTS_INVALID_HANDLE) << kind;
        EXPECT_EQ(r, ERR_FAILED) << kind;
        // No handle was given out, so no delete will remove the planted object; the test has to do
        // it.
        shm_unlink(os);
    }
}

TEST(SysSemProcessEntry, TablesAndLowerCaseCalls)
{
    auto probe = rts::test::ProbeSysEntry(SysSemProcess__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x119u);
    EXPECT_EQ(probe.lower.size(), 4u);
    EXPECT_EQ(probe.c.size(), 4u);

    using rts::test::CallLowerCase;
    using Lc = rts::test::PF_LowerCase;
    const std::string name = UniqueName("lock");
    RTS_HANDLE h = CallLowerCase<RTS_HANDLE>(probe.Lower<Lc>("syssemprocesscreate"), name.c_str(), (RTS_RESULT*)nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssemprocessenter"), h, (RTS_UI32)0), ERR_OK);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssemprocessleave"), h), ERR_OK);
    EXPECT_EQ(CallLowerCase<RTS_RESULT>(probe.Lower<Lc>("syssemprocessdelete"), h), ERR_OK);
    // The delete through the table closed the only handle, so the object must be gone.
    EXPECT_FALSE(ShmExists("lock", name));
}

} // namespace
