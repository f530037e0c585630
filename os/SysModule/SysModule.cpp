#include "os/SysModule/SysModuleItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Every exported function of the component, once.
#define SYSMODULE_EXPORTS(BOTH, LC, OWN, C) \
    C(SysModuleLoad)                   \
    C(SysModuleLoad2)                  \
    C(SysModuleUnload)                 \
    C(SysModuleGetFunctionPointer)
CMP_EXPORT_TABLES(SysModule, SYSMODULE_EXPORTS)

CMP_ENTRY(SysModule, {})
