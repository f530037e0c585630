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

TEST(OsComponentFrames, IdAndVersion)
{
    rts::test::ExpectComponentFrames({
        {"SysCom", SysCom__Entry, 0x100, 0x03051200},
        {"SysProcess", SysProcess__Entry, 0x10E, 0x03051200},
        {"SysExcept", SysExcept__Entry, 0x103, 0x03051200},
        {"SysTask", SysTask__Entry, 0x114, 0x03051200},
        {"SysSocket", SysSocket__Entry, 0x111, 0x0305121E},
    });
}

} // namespace
