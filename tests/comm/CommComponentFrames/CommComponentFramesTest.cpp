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

TEST(CommComponentFrames, IdAndVersion)
{
    rts::test::ExpectComponentFrames({
        {"CmpBlkDrvTcp", CmpBlkDrvTcp__Entry, 0x30, 0x0305120A},
        {"CmpBlkDrvUdp", CmpBlkDrvUdp__Entry, 0x07, 0x03051200},
        {"CmpBlkDrvShm", CmpBlkDrvShm__Entry, 0x68, 0x03051200},
        {"CmpBlkDrvCom", CmpBlkDrvCom__Entry, 0x06, 0x03051200},
        {"CmpGwClient", CmpGwClient__Entry, 0x21, 0x03051200},
        {"CmpGwClientCommDrvTcp", CmpGwClientCommDrvTcp__Entry, 0x22, 0x03051200},
        {"CmpGwClientCommDrvShm", CmpGwClientCommDrvShm__Entry, 0x6F, 0x03051200},
    });
}

} // namespace
