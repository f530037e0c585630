#include "os/SysTime/SysTimeItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Every exported function of the component, once.
#define SYSTIME_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(systimegetms, SysTimeGetMs) \
    BOTH(systimegetus, SysTimeGetUs) \
    BOTH(systimegetns, SysTimeGetNs)
CMP_EXPORT_TABLES(SysTime, SYSTIME_EXPORTS)

CMP_ENTRY(SysTime, {})
