// Loading a component from a shared module: a component given by name is a
// module (found by the operating-system layer's naming rule) that exports
// "ComponentEntry".
#include "os/SysModule/SysModuleItf.h"
#include "runtime/CM/CMItf.h"

RTS_RESULT CMLoadModuleEntry(const char* pszName, const char* pszModulePath, RTS_HANDLE* phModule,
                             PF_CmpEntry* ppfEntry)
{
    if (pszName == nullptr || phModule == nullptr || ppfEntry == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_NOT_IMPLEMENTED;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pszModulePath != nullptr)
        h = SysModuleLoad2(pszName, pszModulePath, &r);
    if (pszModulePath == nullptr || r == ERR_NOT_IMPLEMENTED)
        h = SysModuleLoad(pszName, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return ERR_FAILED;
    RTS_VOID_FCTPTR pf = nullptr;
    if (SysModuleGetFunctionPointer(h, "ComponentEntry", &pf) != ERR_OK || pf == nullptr) {
        // No component in it: nobody would ever unload it.
        SysModuleUnload(h);
        return ERR_FAILED;
    }
    *phModule = h;
    *ppfEntry = reinterpret_cast<PF_CmpEntry>(pf);
    return ERR_OK;
}

RTS_RESULT CMUnloadModule(RTS_HANDLE hModule) { return SysModuleUnload(hModule); }
