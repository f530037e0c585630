// Platform part of the start-up component: the library's own directory and
// the C runtime's exit list.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "runtime/CmpRondel/CmpRondelInternal.h"

namespace rts::rondel {

bool OwnDirectory(char* pszDir, RTS_SIZE size)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RondelGetComponentEntry), &info) == 0 || info.dli_fname == nullptr)
        return false;
    char full[PATH_MAX];
    if (realpath(info.dli_fname, full) == nullptr)
        return false;
    char* slash = std::strrchr(full, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    if (std::strlen(full) + 1 > size)
        return false;
    std::memcpy(pszDir, full, std::strlen(full) + 1);
    return true;
}

// atexit from inside a shared object runs when that object is unloaded
// (dlclose) or at process exit, whichever comes first.
void RegisterUnloadStep(void (*pfStep)(void)) { atexit(pfStep); }

} // namespace rts::rondel
