#include "os/SysEvent/SysEvent.h"

#include "runtime/CM/CmpEntryKit.h"

CMP_LOWERCASE(syseventcreate, SysEventCreate)
CMP_LOWERCASE(syseventdelete, SysEventDelete)
CMP_LOWERCASE(syseventset, SysEventSet)
CMP_LOWERCASE(syseventwait, SysEventWait)

namespace {
const CmpExportEntry s_lcTable[] = {
    CMP_LC_ROW(syseventcreate),
    CMP_LC_ROW(syseventdelete),
    CMP_LC_ROW(syseventset),
    CMP_LC_ROW(syseventwait),
    CMP_TABLE_END,
};
const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(SysEventCreate),
    CMP_C_ROW(SysEventDelete),
    CMP_C_ROW(SysEventSet),
    CMP_C_ROW(SysEventWait),
    CMP_TABLE_END,
};
} // namespace

// Named events are owner-only on this platform, so the init and exit hooks have
// no access list to build.
CMP_ENTRY(SysEvent, {.lcTable = s_lcTable, .cTable = s_cTable})
