// The file component's instance: the logger finds the log-file backend
// through the instance base and the log-backend interface, and entries reach the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os/SysFile/SysFileItf.h"
#include "os/SysFile/SysFileLog.h"
#include "runtime/CM/CMItf.h"
#include "support/LogCapture.h"
#include "support/SysFileTestSupport.h"

namespace {

// Drives the log-file backend through a created instance's function pointers, then directly across
// the moment the path tables are built, then with a log directory outside the configured ones.
// Each test builds its options here, opens a handle with them, adds entries where it needs them,
// closes the handle, and looks for the result on disk. The options must stay alive through the
// adds, which take them again.
LogOptions FileLoggerOptions(const char* name, const char* path)
{
    LogOptions opt{};
    std::snprintf(opt.szName, sizeof(opt.szName), "%s", name);
    opt.bEnable = 1;
    opt.uiFilter = 0xFFFFFFFF;
    opt.iMaxEntries = 10;
    opt.iMaxFileSize = 100000;
    opt.iMaxFiles = 2;
    // Only the pointer is stored, so the string must outlive every use of the options.
    opt.pszPath = path;
    return opt;
}

TEST(SysFileInstance, LogBackendInterfaceWritesEntriesToTheFile)
{
    rts::test::TempDir dir;
    CmpEntryInfo info{};
    ASSERT_EQ(SysFile__Entry(&info), ERR_OK);
    RTS_RESULT r = 99;
    void* inst = info.pfCreateInstance(CLASSID_CSysFile, &r);
    ASSERT_NE(inst, nullptr);

    auto* base = static_cast<CmpInstanceBase*>(inst);
    ASSERT_NE(base->pfQueryInterface, nullptr);
    auto* itf = static_cast<LogBackendItf*>(base->pfQueryInterface(inst, ITFID_ILogBackend, &r));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(itf->pInstance, inst);
    // r still holds ERR_OK from the query before, so the next check proves that an unknown id
    // writes its own code.
    EXPECT_EQ(base->pfQueryInterface(inst, 9999, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);

    LogOptions opt = FileLoggerOptions("wired", dir.Path().c_str());
    RTS_HANDLE h = itf->pfLogBackendOpen(itf->pInstance, LOG_BACKEND_CLASS_FILE, &opt);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    LogEntry e{};
    e.CmpId = 0x104;
    e.iClassID = LOG_INFO;
    std::snprintf(e.szInfo, sizeof(e.szInfo), "through the instance");
    h = itf->pfLogBackendAdd(h, &opt, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(itf->pfLogBackendClose(h), ERR_OK);
    // The logger name was "wired"; the backend adds the ".log". A name that already ends in it, as
    // "x.log" below, does not get a second one.
    EXPECT_NE(dir.Read("wired.log").find("through the instance"), std::string::npos);

    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
}

// A log file opened before the path tables existed moves to its mapped name
// with the first entry after them, keeping what it held.
TEST(SysFileLogRelocation, FileOpenedBeforeTheTablesMovesToItsMappedName)
{
    rts::test::TempDir dir;
    dir.MakeDir("run");
    dir.MakeDir("run/logs");
    dir.MakeDir("mapped");
    dir.MakeDir("mapped/logs");
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    // The relative directory "logs" resolves against the working directory until the tables exist,
    // so this decides where the file first appears.
    ASSERT_EQ(chdir((dir / "run").c_str()), 0);

    // The last argument, false, leaves the path tables unbuilt; the CH_INIT hook below builds them
    // while the log handle is open.
    rts::test::StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "mapped") + "\r\n", false);
    LogOptions opt = FileLoggerOptions("x.log", "logs");
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, LOG_BACKEND_CLASS_FILE, &opt);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    LogEntry e{};
    std::snprintf(e.szInfo, sizeof(e.szInfo), "before the tables");
    RTS_RESULT r = 99;
    SysFileLogBackendAdd(h, &opt, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_TRUE(dir.Exists("run/logs/x.log"));

    ASSERT_EQ(rts::test::RunHook(SysFile__Entry, CH_INIT), ERR_OK);
    char mapped[SYSFILE_MAX_NAME];
    ASSERT_EQ(SysFileGetFullPath2("logs/x.log", PT_FILE_DIR, mapped, sizeof(mapped)), ERR_OK);
    EXPECT_EQ(std::string(mapped), dir / "mapped/logs/x.log");

    std::snprintf(e.szInfo, sizeof(e.szInfo), "after the tables");
    // This add, not the init hook alone, is what the move is tied to: the same handle and options
    // now lead to the mapped name.
    SysFileLogBackendAdd(h, &opt, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysFileLogBackendClose(h), ERR_OK);
    EXPECT_FALSE(dir.Exists("run/logs/x.log"));
    std::string moved = dir.Read("mapped/logs/x.log");
    EXPECT_NE(moved.find("before the tables"), std::string::npos);
    EXPECT_NE(moved.find("after the tables"), std::string::npos);
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    EXPECT_EQ(chdir(oldCwd), 0);
}

// A log file outside the configured directories is the host's own choice by
// default; with forced paths it is refused, and the refusal is logged.
TEST(SysFileLogForcedPaths, LogFileOutsideIsRefusedWithALogLine)
{
    rts::test::TempDir dir;
    dir.MakeDir("root");
    dir.MakeDir("outside");
    for (int forced : {0, 1}) {
        rts::test::StartFiles(dir, "[SysFile]\r\nFilePath=" + (dir / "root") + "\r\nForceFilePath=" +
                                       std::to_string(forced) + "\r\n");
        // Each round has its own file name, so the file written in round 0 cannot be mistaken for
        // one in round 1.
        std::string name = "f" + std::to_string(forced) + ".log";
        std::string outside = dir / "outside";
        LogOptions opt = FileLoggerOptions(name.c_str(), outside.c_str());
        int before = rts::test::LogCount("refused: outside the configured directories");
        RTS_HANDLE h = SysFileLogBackendOpen(nullptr, LOG_BACKEND_CLASS_FILE, &opt);
        // Open gives a valid handle even when the path is refused, so the refusal shows only in
        // the absent file and the log line.
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        EXPECT_EQ(SysFileLogBackendClose(h), ERR_OK);
        EXPECT_EQ(dir.Exists("outside/" + name), forced == 0) << forced;
        // The difference counts this round's lines alone: 0 when not forced, exactly 1 when
        // forced.
        EXPECT_EQ(rts::test::LogCount("refused: outside the configured directories") - before, forced) << forced;
    }
}

} // namespace
