#include "os/SysSemProcess/SysSemProcess.h"

#include "os/SysEvent/SysEvent.h"
#include "runtime/CM/CmpEntryKit.h"

RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem) { return SysEventDelete(hSem); }

CMP_LOWERCASE(syssemprocesscreate, SysSemProcessCreate)
CMP_LOWERCASE(syssemprocessdelete, SysEventDelete)
CMP_LOWERCASE(syssemprocessenter, SysSemProcessEnter)
CMP_LOWERCASE(syssemprocessleave, SysSemProcessLeave)

namespace {
const CmpExportEntry s_lcTable[] = {
    CMP_LC_ROW(syssemprocesscreate),
    CMP_LC_ROW(syssemprocessdelete),
    CMP_LC_ROW(syssemprocessenter),
    CMP_LC_ROW(syssemprocessleave),
    CMP_TABLE_END,
};
const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(SysSemProcessCreate),
    CMP_C_ROW(SysSemProcessDelete),
    CMP_C_ROW(SysSemProcessEnter),
    CMP_C_ROW(SysSemProcessLeave),
    CMP_TABLE_END,
};
} // namespace

// Named objects are owner-only on this platform, so the init and exit hooks
// have no access list to build.
CMP_ENTRY(SysSemProcess, {.lcTable = s_lcTable, .cTable = s_cTable})
