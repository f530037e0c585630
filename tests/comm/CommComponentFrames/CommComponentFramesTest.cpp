// The block drivers and the gateway client as the component manager sees
// them: the id and the version each entry reports.
#include <gtest/gtest.h>

#include "comm/CmpBlkDrvCom/CmpBlkDrvComItf.h"
#include "comm/CmpBlkDrvShm/CmpBlkDrvShmItf.h"
#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
#include "comm/CmpBlkDrvUdp/CmpBlkDrvUdpItf.h"
#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClientCommDrvShm/CmpGwClientCommDrvShmItf.h"
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"
#include "support/SysEntryProbe.h"

namespace {

struct Frame {
    const char* name;
    PF_CmpEntry entry;
    RTS_UI32 id;
    RTS_UI32 version;
};

TEST(CommComponentFrames, IdAndVersion)
{
    const Frame frames[] = {
        {"CmpBlkDrvTcp", CmpBlkDrvTcp__Entry, 0x30, 0x0305120A},
        {"CmpBlkDrvUdp", CmpBlkDrvUdp__Entry, 0x07, 0x03051200},
        {"CmpBlkDrvShm", CmpBlkDrvShm__Entry, 0x68, 0x03051200},
        {"CmpBlkDrvCom", CmpBlkDrvCom__Entry, 0x06, 0x03051200},
        {"CmpGwClient", CmpGwClient__Entry, 0x21, 0x03051200},
        {"CmpGwClientCommDrvTcp", CmpGwClientCommDrvTcp__Entry, 0x22, 0x03051200},
        {"CmpGwClientCommDrvShm", CmpGwClientCommDrvShm__Entry, 0x6F, 0x03051200},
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
