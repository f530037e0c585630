#include "os/SysSem/SysSemItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Every exported function of the component, once.
#define SYSSEM_EXPORTS(BOTH, LC, OWN, C)  \
    BOTH(syssemcreate, SysSemCreate) \
    BOTH(syssemdelete, SysSemDelete) \
    BOTH(syssementer, SysSemEnter)   \
    BOTH(syssemleave, SysSemLeave)   \
    BOTH(syssemtry, SysSemTry)
CMP_EXPORT_TABLES(SysSem, SYSSEM_EXPORTS)

CMP_ENTRY(SysSem, {})
