// The file component's instance: the logger finds the log-file backend
// through the instance base and interface 22, and entries reach the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "os/SysFile/SysFileItf.h"
#include "os/SysFile/SysFileLog.h"
#include "runtime/CM/CM.h"
#include "support/SysFileTestSupport.h"

namespace {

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
    EXPECT_EQ(base->pfQueryInterface(inst, 9999, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);

    LogOptions opt{};
    std::snprintf(opt.szName, sizeof(opt.szName), "wired");
    opt.bEnable = 1;
    opt.uiFilter = 0xFFFFFFFF;
    opt.iMaxEntries = 10;
    opt.iMaxFileSize = 100000;
    opt.iMaxFiles = 2;
    opt.pszPath = dir.Path().c_str();
    RTS_HANDLE h = itf->pfLogBackendOpen(itf->pInstance, LOG_BACKEND_CLASS_FILE, &opt);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    LogEntry e{};
    e.CmpId = 0x104;
    e.iClassID = LOG_INFO;
    std::snprintf(e.szInfo, sizeof(e.szInfo), "through the instance");
    h = itf->pfLogBackendAdd(h, &opt, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(itf->pfLogBackendClose(h), ERR_OK);
    EXPECT_NE(dir.Read("wired.log").find("through the instance"), std::string::npos);

    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
}

} // namespace
