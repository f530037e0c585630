#include "os/SysSem/SysSemItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysSemCreate, Handle)

#define SYSSEM_EXPORTS(BOTH, LC, OWN, C)  \
    BOTH(syssemcreate, SysSemCreate) \
    BOTH(syssemdelete, SysSemDelete) \
    BOTH(syssementer, SysSemEnter)   \
    BOTH(syssemleave, SysSemLeave)   \
    BOTH(syssemtry, SysSemTry)
CMP_EXPORT_TABLES(SysSem, SYSSEM_EXPORTS)

CMP_ENTRY(SysSem, {})
