/*
 * Exercises loading a shared library, looking up its functions, unloading it and finding the
 * directory an address belongs to. Successful loads open the small probe library by name, by path,
 * as a copy or through a link, and the handle is unloaded at the end of its use. A failed load
 * must give RTS_INVALID_HANDLE together with a result code. Two cases build a temporary directory
 * each and remove it after unloading, and one of them changes the working directory for a while.
 */
#include "os/SysModule/SysModuleItf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/SysEntryProbe.h"

namespace {

namespace fs = std::filesystem;

using ProbeFn = int (*)(void);

TEST(SysModuleLoad, PlainNameWithoutExtensionIsFoundBesideTheProgram)
{
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysModuleLoad("sysmodule_probe", &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);

    RTS_VOID_FCTPTR fn = nullptr;
    ASSERT_EQ(SysModuleGetFunctionPointer(h, "SysModuleProbeAnswer", &fn), ERR_OK);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(reinterpret_cast<ProbeFn>(fn)(), 42);

    // A non-null preset, so that the check below shows a failed lookup clearing the pointer rather
    // than leaving the old one for a caller to call.
    fn = reinterpret_cast<RTS_VOID_FCTPTR>(&SysModuleLoad);
    EXPECT_EQ(SysModuleGetFunctionPointer(h, "NoSuchFunction", &fn), ERR_FAILED);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);

    // With its extension the same name loads too.
    h = SysModuleLoad("sysmodule_probe.so", &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);
}

TEST(SysModuleLoad, NameLengthAndMissingLibraries)
{
    RTS_RESULT r = 0;
    // The limit lies between these two lengths: 95 characters are too long, while 94 get as far as
    // the search, which then finds nothing.
    EXPECT_EQ(SysModuleLoad(std::string(95, 'a').c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(SysModuleLoad(std::string(94, 'a').c_str(), &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad("no_such_module", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad2(nullptr, "/no/such/dir/m.so", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);

    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        RTS_VOID_FCTPTR fn = nullptr;
        EXPECT_EQ(SysModuleUnload(bad), ERR_PARAMETER);
        EXPECT_EQ(SysModuleGetFunctionPointer(bad, "x", &fn), ERR_PARAMETER);
    }
}

TEST(SysModuleLoad, AbsolutePathLoadsAsItStands)
{
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysModuleLoad2("T", SYSMODULE_PROBE_PATH, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    RTS_VOID_FCTPTR fn = nullptr;
    EXPECT_EQ(SysModuleGetFunctionPointer(h, "SysModuleProbeAnswer", &fn), ERR_OK);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);
}

// A library planted in the current directory is never loaded, by name or by a
// relative path; an absolute path to the same file is.
TEST(SysModuleLoad, CurrentDirectoryIsNeverSearched)
{
    char tmpl[] = "/tmp/sysmodule_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::copy_file(SYSMODULE_PROBE_PATH, dir / "planted.so");
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process. Only non-fatal checks follow until it is
    // restored, so a failed one cannot leave later tests inside a removed directory.
    fs::current_path(dir);

    RTS_RESULT r = 0;
    EXPECT_EQ(SysModuleLoad("planted", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad("planted.so", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad("./planted.so", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad2(nullptr, "planted.so", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleLoad2(nullptr, "./planted.so", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);

    // The control: the planted file can be loaded, so the refusals above come from where it was
    // looked for and not from the file.
    RTS_HANDLE h = SysModuleLoad2(nullptr, (dir / "planted.so").c_str(), &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);

    fs::current_path(before);
    fs::remove_all(dir);
}

// The directory is the real one of the object holding the address: the link
// the library was loaded through is resolved. One that does not fit with its
// terminator is refused, not cut.
TEST(SysModuleDirectoryOf, NamesTheRealDirectoryOfTheObjectHoldingTheAddress)
{
    char tmpl[] = "/tmp/sysmodule_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // The link's target is made absolute, since a relative one would be resolved from the link's
    // own directory.
    fs::create_symlink(fs::canonical(SYSMODULE_PROBE_PATH), dir / "linked.so");
    RTS_RESULT r = 0;
    RTS_HANDLE h = SysModuleLoad2(nullptr, (dir / "linked.so").c_str(), &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    RTS_VOID_FCTPTR fn = nullptr;
    ASSERT_EQ(SysModuleGetFunctionPointer(h, "SysModuleProbeAnswer", &fn), ERR_OK);

    const std::string probeDir = fs::canonical(SYSMODULE_PROBE_PATH).parent_path().string();
    char out[4096];
    ASSERT_EQ(SysModuleGetDirectoryOf_(reinterpret_cast<const void*>(fn), out, sizeof(out)), ERR_OK);
    EXPECT_EQ(std::string(out), probeDir);

    const std::string programDir = fs::canonical("/proc/self/exe").parent_path().string();
    const void* inProgram = reinterpret_cast<const void*>(&SysModuleLoad);
    // One byte more than the length is the exact fit: a directory of 10 characters needs 11. With
    // 10 the call must refuse and leave the x bytes, where a cut path could name another
    // directory.
    ASSERT_EQ(SysModuleGetDirectoryOf_(inProgram, out, programDir.size() + 1), ERR_OK);
    EXPECT_EQ(std::string(out), programDir);
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(SysModuleGetDirectoryOf_(inProgram, out, programDir.size()), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 'x');

    // A stack address lies in no loaded object, so no directory belongs to it.
    int onStack = 0;
    EXPECT_EQ(SysModuleGetDirectoryOf_(&onStack, out, sizeof(out)), ERR_NOT_FOUND);
    EXPECT_EQ(SysModuleGetDirectoryOf_(nullptr, out, sizeof(out)), ERR_PARAMETER);
    EXPECT_EQ(SysModuleGetDirectoryOf_(inProgram, nullptr, sizeof(out)), ERR_PARAMETER);

    EXPECT_EQ(SysModuleUnload(h), ERR_OK);
    fs::remove_all(dir);
}

TEST(SysModuleEntry, EmptyLowerCaseTableAndCTable)
{
    auto probe = rts::test::ProbeSysEntry(SysModule__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x109u);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x03051200u);
    // One lower-case table is handed over even though it has no entries.
    EXPECT_EQ(probe.lowerTables, 1);
    EXPECT_TRUE(probe.lower.empty());
    EXPECT_EQ(probe.c.size(), 4u);
    EXPECT_EQ(probe.c.count("SysModuleGetFunctionPointer"), 1u);
}

} // namespace
