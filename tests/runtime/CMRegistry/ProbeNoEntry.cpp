// A module that is no component: it exports no "ComponentEntry".
#include "runtime/CmpStd/CmpStd.h"

RTS_EXPORT int ProbeNoEntryAnswer(void) { return 7; }
