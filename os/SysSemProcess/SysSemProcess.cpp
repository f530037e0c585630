#include "os/SysSemProcess/SysSemProcessItf.h"

#include "os/SysEvent/SysEventItf.h"
#include "runtime/CM/CmpEntryKit.h"

RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem) { return SysEventDelete(hSem); }

// Named objects are owner-only on this platform, so the init and exit hooks
// have no access list to build.
// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysSemProcessCreate, Handle)

#define SYSSEMPROCESS_EXPORTS(BOTH, LC, OWN, C)      \
    BOTH(syssemprocesscreate, SysSemProcessCreate) \
    LC(syssemprocessdelete, SysEventDelete)        \
    BOTH(syssemprocessenter, SysSemProcessEnter)   \
    BOTH(syssemprocessleave, SysSemProcessLeave)   \
    C(SysSemProcessDelete)
CMP_EXPORT_TABLES(SysSemProcess, SYSSEMPROCESS_EXPORTS)

CMP_ENTRY(SysSemProcess, {})
