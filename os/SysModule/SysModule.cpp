#include "os/SysModule/SysModuleItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysModuleLoad, Handle)
RTS_ON_THROW(SysModuleLoad2, Handle)

#define SYSMODULE_EXPORTS(BOTH, LC, OWN, C) \
    C(SysModuleLoad)                   \
    C(SysModuleLoad2)                  \
    C(SysModuleUnload)                 \
    C(SysModuleGetFunctionPointer)
CMP_EXPORT_TABLES(SysModule, SYSMODULE_EXPORTS)

CMP_ENTRY(SysModule, {})
