// Brings the logging component up and down as the component manager would,
// with a fake backend class that records the lines it is handed.
#pragma once

#include "support/TestName.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace logtest {

// FakeCreateInstance accepts these two ids and LOG_BACKEND_CLASS_FILE; any other id gets nullptr
// and ERR_NOT_FOUND.
constexpr CLASSID kFakeClass = 0x7701;
constexpr CLASSID kOtherClass = 0x7702;

// One backend instance: records every line, can refuse entries on demand.
struct FakeBackend {
    CmpInstanceBase base;
    // FakeQuery hands out the address of this member, so a record must stay where it was allocated
    // for as long as the log component may call it.
    LogBackendItf itf;
    CLASSID classId = 0;
    std::vector<std::string> lines; // entry texts
    std::vector<std::string> csv;   // the CSV lines of the same entries
    int refuse = 0; // refuse this many entries, then take them
    int opens = 0;
    int closes = 0;
};

// Owns the records made by FakeCreateInstance, in creation order. TearDown deletes them and
// empties the list, so a pointer taken from here is good only within one test.
inline std::vector<FakeBackend*>& Backends()
{
    static std::vector<FakeBackend*> s;
    return s;
}
// Goes up with each instance created and down with each one deleted; the fixture does not reset it
// between tests.
inline int& InstancesAlive()
{
    static int n = 0;
    return n;
}
// While this is true, FakeOpen refuses. The fixture does not clear it, so a test that sets it has
// to set it back.
inline bool& FailOpen()
{
    static bool b = false;
    return b;
}

inline void* FakeQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult)
{
    auto* b = static_cast<FakeBackend*>(pInstance);
    return itfId == ITFID_ILogBackend ? &b->itf : nullptr;
}
// The open is counted and the class recorded before FailOpen is looked at, so a refused open still
// shows as opens == 1. The handle is the instance pointer itself, which is why FakeClose and
// FakeAdd can cast it back.
inline RTS_HANDLE FakeOpen(void* pInstance, CLASSID classId, LogOptions*)
{
    auto* b = static_cast<FakeBackend*>(pInstance);
    b->opens++;
    b->classId = classId;
    return FailOpen() ? RTS_INVALID_HANDLE : b;
}
inline RTS_RESULT FakeClose(RTS_HANDLE h)
{
    static_cast<FakeBackend*>(h)->closes++;
    return ERR_OK;
}
// With refuse = 2 the first two calls report ERR_FAILED and record nothing, and the third is
// recorded. The handle comes back in both cases, so the result is what tells a refusal from a
// success.
inline RTS_HANDLE FakeAdd(RTS_HANDLE h, LogOptions* pOptions, LogEntry* pEntry, RTS_RESULT* pResult)
{
    auto* b = static_cast<FakeBackend*>(h);
    if (b->refuse > 0) {
        b->refuse--;
        *pResult = ERR_FAILED;
        return h;
    }
    char line[400];
    LogFormatCsvMessage(pOptions, pEntry, line, sizeof(line));
    // Both lists grow together, so lines[i] and csv[i] describe the same entry.
    b->lines.push_back(pEntry->szInfo);
    b->csv.push_back(line);
    *pResult = ERR_OK;
    return h;
}

inline void* FakeCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != kFakeClass && classId != kOtherClass && classId != LOG_BACKEND_CLASS_FILE) {
        if (pResult)
            *pResult = ERR_NOT_FOUND;
        return nullptr;
    }
    auto* b = new FakeBackend();
    b->base.pfQueryInterface = FakeQuery;
    b->itf = {b, FakeOpen, FakeClose, FakeAdd};
    Backends().push_back(b);
    InstancesAlive()++;
    return b;
}
inline RTS_RESULT FakeDeleteInstance2(CLASSID, void* pInstance)
{
    InstancesAlive()--;
    return ERR_OK; // the record stays in Backends() so tests can read it afterwards
}
inline RTS_HANDLE FakeRegisterClass(CMPID, CLASSID) { return nullptr; }

inline RTS_RESULT FakeCmpName(CMPID id, char* buf, RTS_I32 size)
{
    if (id != 0x111)
        return ERR_FAILED;
    std::snprintf(buf, (size_t)size, "%s", "SysSocket");
    return ERR_OK;
}
inline RTS_RESULT FakeGetAPI(const char* name, RTS_VOID_FCTPTR* pf, RTS_UI32)
{
    if (std::string(name) != "CMGetCmpName")
        return ERR_NOT_FOUND;
    *pf = (RTS_VOID_FCTPTR)FakeCmpName;
    return ERR_OK;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running side by side out of each
        // other's settings file.
        dir_ = std::filesystem::temp_directory_path() /
               ("cmplog_" + std::to_string(::getpid()) + "_" +
                rts::test::CurrentTestName());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "Rondel.ini").close();
        SettgSetDatabaseName((dir_ / "Rondel.ini").c_str());
        CmpEntryInfo pools{};
        CmpMemPool__Entry(&pools);
        pools_ = pools.pfHookFunction;
        pools_(CH_INIT_SYSTEM, 0, 0); // pool locks exist from here on
        CmpEntryInfo info{};
        info.in.pfCMCreateInstance = FakeCreateInstance;
        info.in.pfCMDeleteInstance2 = FakeDeleteInstance2;
        info.in.pfCMRegisterClass = FakeRegisterClass;
        info.in.pfCMGetAPI = FakeGetAPI;
        // If this fails, the test body is skipped but TearDown still runs; started_ is false then,
        // so Stop does not call the null hook_.
        ASSERT_EQ(ERR_OK, CmpLog__Entry(&info));
        hook_ = info.pfHookFunction;
    }
    void TearDown() override
    {
        // A test may have called Stop itself. The log goes down first, while the settings and the
        // pools it was started on are still up.
        if (started_)
            Stop();
        CmpEntryInfo settings{};
        CmpSettings__Entry(&settings);
        settings.pfHookFunction(CH_EXIT_SYSTEM, 0, 0); // closes the settings file
        pools_(CH_EXIT, 0, 0);
        pools_(CH_EXIT_SYSTEM, 0, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        for (FakeBackend* b : Backends())
            delete b;
        Backends().clear();
    }
    // A failed assertion leaves only this function, so the caller goes on to its next hook.
    void Hook(RTS_UI32 h, RTS_UINTPTR p1 = 0, RTS_UINTPTR p2 = 0) { ASSERT_EQ(ERR_OK, hook_(h, p1, p2)); }
    // CH_INIT_SYSTEM and CH_INIT_SYSTEM2: loggers exist, backends recorded, not opened.
    void StartSystem()
    {
        Hook(CH_INIT_SYSTEM);
        Hook(CH_INIT_SYSTEM2);
        started_ = true;
    }
    // Up to CH_INIT2: backends opened, the log event exists.
    void Start()
    {
        StartSystem();
        Hook(CH_INIT2);
    }
    void Stop()
    {
        Hook(CH_EXIT3);
        Hook(CH_EXIT2);
        Hook(CH_EXIT_SYSTEM);
        started_ = false;
    }
    static void SetInt(const std::string& key, RTS_I32 v) { SettgSetIntValue("CmpLog", key.c_str(), v, 10); }
    static void SetStr(const std::string& key, const std::string& v)
    {
        SettgSetStringValue("CmpLog", key.c_str(), v.c_str(), (RTS_I32)v.size());
    }
    // One LogEntry is reused for the whole walk, so each text is copied into a string. The walk
    // ends at a negative index or at the first result other than ERR_OK.
    static std::vector<std::string> Texts(RTS_HANDLE h)
    {
        std::vector<std::string> out;
        LogEntry e{};
        RTS_RESULT r = ERR_OK;
        for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r))
            out.push_back(e.szInfo);
        return out;
    }
    static RTS_HANDLE MakeLogger(const char* name, RTS_I32 maxEntries, RTS_UI32 type = LT_NORMAL)
    {
        LogOptions o{};
        std::snprintf(o.szName, sizeof(o.szName), "%s", name);
        o.bEnable = 1;
        o.uiType = type;
        o.uiFilter = 0xFFFFFFFF;
        o.iMaxEntries = maxEntries;
        // Starts as a failure, so the check below passes only if LogCreate really wrote ERR_OK.
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = LogCreate(&o, &r);
        EXPECT_EQ(ERR_OK, r);
        return h;
    }

    std::filesystem::path dir_;
    PF_CmpHookFunction hook_ = nullptr;
    PF_CmpHookFunction pools_ = nullptr;
    bool started_ = false;
};

} // namespace logtest
