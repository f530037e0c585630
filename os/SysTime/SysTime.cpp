#include "os/SysTime/SysTime.h"

#include "runtime/CM/CmpEntryKit.h"

CMP_LOWERCASE(systimegetms, SysTimeGetMs)
CMP_LOWERCASE(systimegetus, SysTimeGetUs)
CMP_LOWERCASE(systimegetns, SysTimeGetNs)

namespace {
const CmpExportEntry s_lcTable[] = {
    CMP_LC_ROW(systimegetms),
    CMP_LC_ROW(systimegetus),
    CMP_LC_ROW(systimegetns),
    CMP_TABLE_END,
};
const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(SysTimeGetMs),
    CMP_C_ROW(SysTimeGetUs),
    CMP_C_ROW(SysTimeGetNs),
    CMP_TABLE_END,
};
} // namespace

CMP_ENTRY(SysTime, {.lcTable = s_lcTable, .cTable = s_cTable})
