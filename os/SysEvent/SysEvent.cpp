#include "os/SysEvent/SysEventItf.h"

#include "runtime/CM/CmpEntryKit.h"

// Named events are owner-only on this platform, so the init and exit hooks have
// no access list to build.
// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(SysEventCreate, Handle)

#define SYSEVENT_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(syseventcreate, SysEventCreate) \
    BOTH(syseventdelete, SysEventDelete) \
    BOTH(syseventset, SysEventSet)       \
    BOTH(syseventwait, SysEventWait)
CMP_EXPORT_TABLES(SysEvent, SYSEVENT_EXPORTS)

CMP_ENTRY(SysEvent, {})
