// Operating-system components as the component manager sees them: the id and
// the version each entry reports (the others are checked beside their own tests).
#include <gtest/gtest.h>

#include "os/SysCom/SysComItf.h"
#include "os/SysExcept/SysExceptItf.h"
#include "os/SysProcess/SysProcessItf.h"
#include "os/SysSocket/SysSocketItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "support/SysEntryProbe.h"

namespace {

struct Frame {
    const char* name;
    PF_CmpEntry entry;
    RTS_UI32 id;
    RTS_UI32 version;
};

TEST(OsComponentFrames, IdAndVersion)
{
    const Frame frames[] = {
        {"SysCom", SysCom__Entry, 0x100, 0x03051200},
        {"SysProcess", SysProcess__Entry, 0x10E, 0x03051200},
        {"SysExcept", SysExcept__Entry, 0x103, 0x03051200},
        {"SysTask", SysTask__Entry, 0x114, 0x03051200},
        {"SysSocket", SysSocket__Entry, 0x111, 0x0305121E},
    };
    for (const Frame& f : frames) {
        auto probe = rts::test::ProbeSysEntry(f.entry);
        ASSERT_EQ(probe.entryResult, ERR_OK) << f.name;
        EXPECT_EQ(probe.info.ulComponentId, f.id) << f.name;
        ASSERT_NE(probe.info.pfGetVersion, nullptr) << f.name;
        EXPECT_EQ(probe.info.pfGetVersion(), f.version) << f.name;
    }
}

} // namespace
