// Platform part of the start-up component: the library's own directory and
// the C runtime's exit list.
#include <stdlib.h>

#include "os/SysModule/SysModuleItf.h"
#include "runtime/CmpRondel/CmpRondelInternal.h"

namespace rts::rondel {

bool OwnDirectory(char* pszDir, RTS_SIZE size)
{
    return SysModuleGetDirectoryOf_(reinterpret_cast<const void*>(&RondelGetComponentEntry), pszDir, size) == ERR_OK;
}

// atexit from inside a shared object runs when that object is unloaded
// (dlclose) or at process exit, whichever comes first.
void RegisterUnloadStep(void (*pfStep)(void)) { atexit(pfStep); }

} // namespace rts::rondel
