#include "os/SysSem/SysSem.h"

#include "runtime/CM/CmpEntryKit.h"

CMP_LOWERCASE(syssemcreate, SysSemCreate)
CMP_LOWERCASE(syssemdelete, SysSemDelete)
CMP_LOWERCASE(syssementer, SysSemEnter)
CMP_LOWERCASE(syssemleave, SysSemLeave)
CMP_LOWERCASE(syssemtry, SysSemTry)

namespace {
const CmpExportEntry s_lcTable[] = {
    CMP_LC_ROW(syssemcreate), CMP_LC_ROW(syssemdelete), CMP_LC_ROW(syssementer),
    CMP_LC_ROW(syssemleave),  CMP_LC_ROW(syssemtry),    CMP_TABLE_END,
};
const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(SysSemCreate), CMP_C_ROW(SysSemDelete), CMP_C_ROW(SysSemEnter),
    CMP_C_ROW(SysSemLeave),  CMP_C_ROW(SysSemTry),    CMP_TABLE_END,
};
} // namespace

CMP_ENTRY(SysSem, {.lcTable = s_lcTable, .cTable = s_cTable})
