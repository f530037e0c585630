#include "os/SysModule/SysModule.h"

#include "runtime/CM/CmpEntryKit.h"

namespace {
const CmpExportEntry s_lcTable[] = {
    CMP_TABLE_END,
};
const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(SysModuleLoad),
    CMP_C_ROW(SysModuleLoad2),
    CMP_C_ROW(SysModuleUnload),
    CMP_C_ROW(SysModuleGetFunctionPointer),
    CMP_TABLE_END,
};
} // namespace

CMP_ENTRY(SysModule, {.lcTable = s_lcTable, .cTable = s_cTable})
