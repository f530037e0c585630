// A component in a module of its own: exports "ComponentEntry", publishes two
// functions through the component manager's services it is handed, and
// records the hooks it receives.
#include "runtime/CM/CmpItf.h"

namespace {

PF_CMRegisterAPI s_pfRegisterAPI = nullptr;
RTS_UI32 s_hooks[64];
RTS_UI32 s_hookCount = 0;

int ProbeModuleAnswer() { return 42; }

// Copies the hooks received so far; returns their number.
RTS_UI32 ProbeModuleHooks(RTS_UI32* pOut, RTS_UI32 max)
{
    RTS_UI32 n = s_hookCount < max ? s_hookCount : max;
    for (RTS_UI32 i = 0; i < n; ++i)
        pOut[i] = s_hooks[i];
    return s_hookCount;
}

const CmpExportEntry s_cTable[] = {
    {(RTS_VOID_FCTPTR)ProbeModuleAnswer, "ProbeModuleAnswer", 0, 0},
    {(RTS_VOID_FCTPTR)ProbeModuleHooks, "ProbeModuleHooks", 0, 0},
    {nullptr, "", 0, 0},
};

RTS_RESULT Export(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*)
{
    if (s_pfRegisterAPI == nullptr)
        return ERR_NOT_INITIALIZED;
    return s_pfRegisterAPI(s_cTable, nullptr, CM_TABLE_C, 0x7001);
}

RTS_UI32 Version() { return 0x01020304; }

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (s_hookCount < 64)
        s_hooks[s_hookCount] = ulHook;
    ++s_hookCount;
    return ERR_OK;
}

} // namespace

RTS_EXPORT RTS_RESULT ComponentEntry(CmpEntryInfo* pInfo)
{
    s_pfRegisterAPI = pInfo->in.pfCMRegisterAPI;
    pInfo->ulComponentId = 0x7001;
    pInfo->pfExportFunctions = Export;
    pInfo->pfImportFunctions = nullptr;
    pInfo->pfGetVersion = Version;
    pInfo->pfCreateInstance = nullptr;
    pInfo->pfDeleteInstance = nullptr;
    pInfo->pfHookFunction = Hook;
    return ERR_OK;
}
