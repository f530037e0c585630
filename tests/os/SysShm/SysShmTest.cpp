// Named shared memory: per-process reference counts, sizes, bounds, sharing
// with a second process, objects left by a process that died, and the owner mark.
#include "os/SysShm/SysShmItf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/LowerCaseCall.h"
#include "support/SelfChild.h"
#include "support/SysSemProcessTestKit.h"

// Checks a reference-counted shared memory API through Create and Open, which hand back handle,
// result and size together. Most tests build their own object name with Unique, make an object,
// look at it through the API and through its entry in /dev/shm, and give their references back.
// The two-process tests start a child with a role and the object name; SysShmChild.Run acts out
// that role and either leaves through _exit or waits to be killed. A parent must wait for the
// child's ready byte or its end before it checks what the child did.
extern "C" void syssharedmemoryopen(void*);
extern "C" void syssharedmemoryopen2(void*);
extern "C" void syssharedmemorywrite(void*);

namespace {

using rts::test::ChildArg;
using rts::test::ChildRole;

// Suite and test name of the child's entry point. It has to match TEST(SysShmChild, Run), or a
// spawned child finds no role to play.
constexpr const char* kChildTest = "SysShmChild.Run";

std::string Unique(const char* tag) { return rts::test::UniqueShmName(tag); }

// On Linux, objects made with shm_open appear as files under /dev/shm, so this looks at the system
// itself and not at the API's own bookkeeping.
bool OsObjectExists(const std::string& name) { return rts::test::PathExists("/dev/shm/" + name); }

// What one create or open call left behind. The result starts at 99 so that a call which never
// writes it cannot pass for ERR_OK.
struct Area {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = 99;
    RTS_UI64 size = 0;
};

// The size goes in as the one asked for and comes back as whatever the call wrote. The 0 stands
// for no physical address.
Area Create(const std::string& name, RTS_UI64 size)
{
    Area a;
    a.size = size;
    a.h = SysSharedMemoryCreate(name.c_str(), 0, &a.size, &a.r);
    return a;
}

// A size of 0 accepts an object of whatever size and reports the real one in Area::size.
Area Open(const std::string& name, RTS_UI64 size)
{
    Area a;
    a.size = size;
    a.h = SysSharedMemoryOpen(name.c_str(), 0, &a.size, &a.r);
    return a;
}

// Create, create and open take three references on one handle. Close and Delete bring the count to
// one, and the last Close brings it to zero.
TEST(SysShm, CreatingTwiceGivesTheSameHandleAndNeedsTwoCloses)
{
    const std::string name = Unique("Blk");
    Area a = Create(name, 4096);
    ASSERT_NE(a.h, RTS_INVALID_HANDLE);
    EXPECT_EQ(a.r, ERR_OK);
    Area b = Create(name, 4096);
    EXPECT_EQ(b.h, a.h);
    // ERR_DUPLICATE is no failure here: the handle is valid and a reference was taken, which has
    // to be given back.
    EXPECT_EQ(b.r, ERR_DUPLICATE);
    Area c = Open(name, 0);
    EXPECT_EQ(c.h, a.h);
    EXPECT_EQ(c.r, ERR_OK);
    EXPECT_EQ(c.size, 4096u);

    // Volatile makes the later check read the mapping again instead of reusing the 0x5A just
    // stored.
    auto* p = static_cast<volatile RTS_UI8*>(SysSharedMemoryGetPointer(a.h, nullptr));
    ASSERT_NE(p, nullptr);
    p[4095] = 0x5A;
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
    // Delete gives back one reference just as Close does; it does not remove the object while
    // others hold it.
    EXPECT_EQ(SysSharedMemoryDelete(a.h), ERR_OK);
    // One reference left: still mapped, still in the OS.
    EXPECT_EQ(p[4095], 0x5A);
    EXPECT_TRUE(OsObjectExists(name));
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
    // The last close: the handle is dead and, with no other user, the OS object went.
    RTS_RESULT r = 99;
    // Only the handle is tried from here on. The pointer p must not be read any more, since no
    // reference keeps its mapping.
    EXPECT_EQ(SysSharedMemoryGetPointer(a.h, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_PARAMETER);
    EXPECT_FALSE(OsObjectExists(name));
}

TEST(SysShm, ASizeThatDiffersFromTheObjectsIsRefusedWithTheRealSize)
{
    const std::string name = Unique("size");
    // 2596 is no multiple of the usual 4096-byte page, so a size rounded up to whole pages would
    // show in the checks below.
    Area a = Create(name, 2596);
    ASSERT_EQ(a.r, ERR_OK);
    struct Case {
        bool create;
        RTS_UI64 asked;
        RTS_RESULT result;
        bool handle;
    };
    // Too small and too large a size both give ERR_BUFFER_TOO_SMALL. 4000 would fit into the same
    // 4096-byte page as 2596 and is refused all the same.
    const Case cases[] = {
        {false, 2596, ERR_OK, true}, {false, 0, ERR_OK, true},   {true, 2596, ERR_DUPLICATE, true},
        {false, 100, ERR_BUFFER_TOO_SMALL, false}, {false, 4000, ERR_BUFFER_TOO_SMALL, false},
        {true, 4000, ERR_BUFFER_TOO_SMALL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.create) + " " + std::to_string(c.asked));
        Area b = c.create ? Create(name, c.asked) : Open(name, c.asked);
        EXPECT_EQ(b.r, c.result);
        // The real size comes back on a refusal too, so a caller can ask again with it.
        EXPECT_EQ(b.size, 2596u);
        EXPECT_EQ(b.h != RTS_INVALID_HANDLE, c.handle);
        // A refused call takes no reference. Closing only the successful ones leaves just the
        // reference of a for the Close at the end.
        if (b.h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(SysSharedMemoryClose(b.h), ERR_OK);
        }
    }
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
}

TEST(SysShm, ArgumentsAreChecked)
{
    RTS_UI64 size = 64;
    RTS_RESULT r = 99;
    EXPECT_EQ(SysSharedMemoryCreate(nullptr, 0, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryOpen(Unique("n").c_str(), 0, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    struct Case {
        std::string name;
        RTS_UI64 size;
        RTS_RESULT result;
    };
    const Case cases[] = {
        {"", 64, ERR_PARAMETER},
        {Unique("x") + std::string(SYSSHM_MAX_NAME, 'x'), 64, ERR_PARAMETER},
        {Unique("a/b"), 64, ERR_PARAMETER},
        {Unique("zero"), 0, ERR_PARAMETER},
        // Sizes were once mapped by their low 32 bits: 4 GiB + 64 must not become 64.
        {Unique("big"), (1ull << 32) + 64, ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters, because one of the names is longer than SYSSHM_MAX_NAME.
        SCOPED_TRACE(c.name.substr(0, 40) + " " + std::to_string(c.size));
        RTS_UI64 s = c.size;
        r = 99;
        EXPECT_EQ(SysSharedMemoryCreate(c.name.c_str(), 0, &s, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, c.result);
    }
    // The longest name is still taken.
    std::string longest = Unique("max");
    // Fills the name up to exactly SYSSHM_MAX_NAME characters. The subtraction is unsigned, so the
    // unique part must not be longer than the limit.
    longest += std::string(SYSSHM_MAX_NAME - longest.size(), 'm');
    RTS_UI64 s = 64;
    RTS_HANDLE h = SysSharedMemoryCreate(longest.c_str(), 0, &s, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    // Physical memory needs a kernel driver that is missing here.
    size = 4096;
    // A second argument other than 0 asks for memory at that physical address.
    EXPECT_EQ(SysSharedMemoryCreate(Unique("phys").c_str(), 0x1000, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysSharedMemoryOpen(Unique("none").c_str(), 0, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
}

TEST(SysShm, ReadAndWriteStayWithinTheObject)
{
    const std::string name = Unique("bounds");
    Area a = Create(name, 100);
    ASSERT_EQ(a.r, ERR_OK);
    using Fn = RTS_SIZE (*)(RTS_HANDLE, RTS_SIZE, RTS_UI8*, RTS_SIZE, RTS_RESULT*);
    using WFn = RTS_SIZE (*)(RTS_HANDLE, RTS_SIZE, const RTS_UI8*, RTS_SIZE, RTS_RESULT*);
    // Pairs each write with its read, so that the block and the byte variants run through the same
    // table.
    const std::pair<WFn, Fn> fns[] = {{SysSharedMemoryWrite, SysSharedMemoryRead},
                                      {SysSharedMemoryWriteByte, SysSharedMemoryReadByte}};
    struct Case {
        RTS_SIZE offset, count;
        bool ok;
    };
    // An empty transfer at offset 100 is allowed, but offset 101 is past the end even for 0 bytes.
    // In the two SIZE_MAX cases offset plus count wraps to 1, so a check on the plain sum would
    // let them through.
    const Case cases[] = {
        {0, 100, true},  {99, 1, true},   {100, 0, true},         {0, 101, false},
        {99, 2, false},  {101, 0, false}, {SIZE_MAX, 2, false},   {2, SIZE_MAX, false},
    };
    // Larger than the object, so the cases that ask for 101 bytes stay inside this buffer.
    std::vector<RTS_UI8> buf(128, 0xA5);
    for (auto [write, read] : fns) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
            RTS_RESULT r = 99;
            // A transfer that runs over the end is refused whole: 101 bytes from offset 0 give 0,
            // not 100.
            EXPECT_EQ(write(a.h, c.offset, buf.data(), c.count, &r), c.ok ? c.count : 0u);
            EXPECT_EQ(r, c.ok ? ERR_OK : ERR_PARAMETER);
            r = 99;
            EXPECT_EQ(read(a.h, c.offset, buf.data(), c.count, &r), c.ok ? c.count : 0u);
            EXPECT_EQ(r, c.ok ? ERR_OK : ERR_PARAMETER);
        }
        RTS_RESULT r = 99;
        EXPECT_EQ(read(a.h, 0, nullptr, 1, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(read(RTS_INVALID_HANDLE, 0, buf.data(), 1, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
    const RTS_UI8 text[] = "abc";
    // 97 + 3 ends exactly at the object's last byte. Writing as a block and reading by bytes shows
    // that both variants use the same offsets, and a null result pointer is accepted.
    EXPECT_EQ(SysSharedMemoryWrite(a.h, 97, text, 3, nullptr), 3u);
    RTS_UI8 back[3] = {};
    EXPECT_EQ(SysSharedMemoryReadByte(a.h, 97, back, 3, nullptr), 3u);
    EXPECT_EQ(std::memcmp(back, text, 3), 0);
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
}

TEST(SysShm, TheObjectIsOwnerOnly)
{
    const std::string name = Unique("mode");
    Area a = Create(name, 64);
    ASSERT_EQ(a.r, ERR_OK);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
}

TEST(SysShm, AnOsLevelOpenThatFailsGivesNotFound)
{
    // An object planted by another user is never mapped: the open fails as one
    // the OS refused, and a create does not take it over.
    const std::string name = Unique("foreign");
    const std::string osName = "/" + name;
    int fd = shm_open(osName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    // A new object has length 0. With 64 bytes it matches the sizes asked for below, so a refusal
    // cannot come from the size.
    ASSERT_EQ(ftruncate(fd, 64), 0);
    // Giving the object away needs privileges. The clean-up comes before GTEST_SKIP because that
    // macro leaves the test.
    if (geteuid() != 0 || fchown(fd, 65534, 65534) != 0) {
        close(fd);
        shm_unlink(osName.c_str());
        GTEST_SKIP() << "needs root to give the object to another user";
    }
    for (RTS_UI64 asked : {(RTS_UI64)0, (RTS_UI64)64}) {
        SCOPED_TRACE(asked);
        Area a = Open(name, asked);
        EXPECT_EQ(a.h, RTS_INVALID_HANDLE);
        EXPECT_EQ(a.r, ERR_NOT_FOUND);
    }
    // The name exists but cannot be used, so a create reports ERR_FAILED where an open reports
    // ERR_NOT_FOUND.
    Area c = Create(name, 64);
    EXPECT_EQ(c.h, RTS_INVALID_HANDLE);
    EXPECT_EQ(c.r, ERR_FAILED);
    close(fd);
    // The API never took the object over, so the test has to remove the name itself.
    shm_unlink(osName.c_str());
}

// The child's side of the two-process cases; skipped in a normal run.
TEST(SysShmChild, Run)
{
    if (ChildRole() == nullptr)
        GTEST_SKIP() << "runs only as the child of another test";
    const std::string role = ChildRole();
    const std::string name = ChildArg();
    // The exit code tells the parent which check failed: 10 to 13 for the reader, 20 for the
    // holder, 30 for the marker, 99 for an unknown role.
    int code = 0;
    if (role == "reader") {
        // Sees the parent's bytes, answers with its own, and finds the size itself.
        Area a = Open(name, 0);
        auto* p = a.h != RTS_INVALID_HANDLE ? static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(a.h, nullptr)) : nullptr;
        Area big = Open(name, 8192);
        if (p == nullptr || a.size != 4096)
            code = 10;
        else if (p[0] != 'P' || p[4095] != 'Q')
            code = 11;
        else if (big.r != ERR_BUFFER_TOO_SMALL || big.size != 4096)
            code = 12;
        else {
            // One answer goes through the pointer and one through the write call. Both spare the
            // parent's bytes at 0 and 4095.
            p[1] = 'C';
            const RTS_UI8 tail = 'D';
            code = SysSharedMemoryWrite(a.h, 4094, &tail, 1, nullptr) == 1 ? 0 : 13;
        }
        SysSharedMemoryClose(a.h);
    } else if (role == "holder") {
        // Creates the object and takes its owner mark, then waits to be killed.
        Area a = Create(name, 256);
        // Leaving before ChildReady means the parent does not get its 'r' and stops there.
        if (a.r != ERR_OK || SysSharedMemoryTakeOwnerMark(a.h) != ERR_OK)
            _exit(20);
        // Lets the parent tell old memory from new: a fresh object under this name must start with
        // 0, not 'H'.
        static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(a.h, nullptr))[0] = 'H';
        // Sent only after the mark is taken, because the parent tests the mark as soon as it has
        // read this byte.
        rts::test::ChildReady();
        for (;;)
            pause();
    } else if (role == "marker") {
        // Takes the mark of an object the parent made and holds it until the parent closes the pipe.
        Area a = Open(name, 0);
        if (a.h == RTS_INVALID_HANDLE)
            _exit(30);
        rts::test::ChildReady(SysSharedMemoryTakeOwnerMark(a.h) == ERR_OK ? 'y' : 'n');
        for (;;)
            pause();
    } else {
        code = 99;
    }
    // Ends the process at once, without the test framework's own summary and exit code.
    _exit(code);
}

TEST(SysShm, ASecondProcessOpensTheObjectAndSeesTheWrites)
{
    const std::string name = Unique("two");
    Area a = Create(name, 4096);
    ASSERT_EQ(a.r, ERR_OK);
    // Volatile because the other process changes these bytes, which the compiler cannot see.
    auto* p = static_cast<volatile RTS_UI8*>(SysSharedMemoryGetPointer(a.h, nullptr));
    p[0] = 'P';
    p[4095] = 'Q';
    auto child = rts::test::SpawnSelf(kChildTest, "reader", name);
    ASSERT_GT(child.pid, 0);
    // Reap waits for the child's end, so its two bytes are written and its reference is gone
    // before the checks below.
    EXPECT_EQ(rts::test::Reap(child), 0);
    EXPECT_EQ(p[1], 'C');
    EXPECT_EQ(p[4094], 'D');
    // The child's close did not take the object from us.
    EXPECT_TRUE(OsObjectExists(name));
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
    EXPECT_FALSE(OsObjectExists(name));
}

TEST(SysShm, AnObjectLeftByAKilledProcessCountsAsGone)
{
    const std::string name = Unique("left");
    auto child = rts::test::SpawnSelf(kChildTest, "holder", name);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(rts::test::WaitReady(child), 'r');
    // While the child lives, the object is shared and its mark is taken.
    Area a = Open(name, 0);
    ASSERT_EQ(a.r, ERR_OK);
    EXPECT_EQ(a.size, 256u);
    EXPECT_EQ(SysSharedMemoryTakeOwnerMark(a.h), ERR_DUPLICATE);
    // Must come before the kill. A reference kept here would leave the object in use, and the open
    // below would find it.
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
    rts::test::Kill(child);
    // A child ended by a signal has no exit code of its own and is reported as -1.
    EXPECT_EQ(rts::test::Reap(child), -1);
    ASSERT_TRUE(OsObjectExists(name)); // nobody removed it: the child died

    // Nobody holds it any more: an open does not find it, a create starts afresh.
    Area gone = Open(name, 0);
    EXPECT_EQ(gone.h, RTS_INVALID_HANDLE);
    EXPECT_EQ(gone.r, ERR_NOT_FOUND);
    // 512 differs from the 256 of the dead child's object, so success means that a new object was
    // made and the old one was not reused.
    Area fresh = Create(name, 512);
    ASSERT_EQ(fresh.r, ERR_OK);
    EXPECT_EQ(fresh.size, 512u);
    EXPECT_EQ(static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(fresh.h, nullptr))[0], 0);
    EXPECT_EQ(SysSharedMemoryTakeOwnerMark(fresh.h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryTakeOwnerMark(fresh.h), ERR_OK); // ours already
    EXPECT_EQ(SysSharedMemoryClose(fresh.h), ERR_OK);
}

TEST(SysShm, TheOwnerMarkIsFreeAgainWhenItsHolderDies)
{
    const std::string name = Unique("mark");
    // The parent's own reference keeps the object alive while the children come and go.
    Area a = Create(name, 64);
    ASSERT_EQ(a.r, ERR_OK);
    auto child = rts::test::SpawnSelf(kChildTest, "marker", name);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(rts::test::WaitReady(child), 'y');
    EXPECT_EQ(SysSharedMemoryTakeOwnerMark(a.h), ERR_DUPLICATE);
    rts::test::Kill(child);
    // Waits until the child is really gone; before that its mark might still be held.
    rts::test::Reap(child);
    EXPECT_EQ(SysSharedMemoryTakeOwnerMark(a.h), ERR_OK);
    // Released, a second child takes it.
    EXPECT_EQ(SysSharedMemoryReleaseOwnerMark(a.h), ERR_OK);
    auto second = rts::test::SpawnSelf(kChildTest, "marker", name);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(rts::test::WaitReady(second), 'y');
    rts::test::Kill(second);
    rts::test::Reap(second);
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
}

TEST(SysShm, ConcurrentOpensAndClosesKeepTheCountRight)
{
    const std::string name = Unique("race");
    Area a = Create(name, 64);
    ASSERT_EQ(a.r, ERR_OK);
    std::vector<std::thread> threads;
    // Four threads make 500 open and close pairs each, 2000 in all. The reference of a keeps the
    // count above zero, so each open must give the same handle.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                Area b = Open(name, 0);
                EXPECT_EQ(b.h, a.h);
                EXPECT_EQ(SysSharedMemoryClose(b.h), ERR_OK);
            }
        });
    for (auto& t : threads)
        t.join();
    // Exactly our reference is left.
    EXPECT_NE(SysSharedMemoryGetPointer(a.h, nullptr), nullptr);
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_OK);
    // A count left too high would let this second Close succeed; one left too low would already
    // have failed the two checks before it.
    EXPECT_EQ(SysSharedMemoryClose(a.h), ERR_PARAMETER);
}

TEST(SysShm, LowerCaseOpenCreatesWhatOpen2OnlyOpens)
{
    const std::string name = Unique("lc");
    RTS_UI64 size = 128;
    RTS_RESULT r = 99;
    // The entry points take a single untyped pointer, so the compiler cannot convert arguments to
    // the right width. Hence the casts on the plain numbers here and below.
    RTS_HANDLE h = rts::test::CallLowerCase<RTS_HANDLE>(
        syssharedmemoryopen2, name.c_str(), (RTS_UI64)0, &size, &r);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    h = rts::test::CallLowerCase<RTS_HANDLE>(syssharedmemoryopen, name.c_str(),
                                             (RTS_UI64)0, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    const RTS_UI8 b = 7;
    // Offset 127 is the last byte of the 128, which shows that the object was created with the
    // size passed in.
    RTS_UI32 n = rts::test::CallLowerCase<RTS_UI32>(syssharedmemorywrite, h,
                                                    (RTS_SIZE)127, &b, (RTS_SIZE)1, &r);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
}

} // namespace
