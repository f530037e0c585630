// CPLCComBase3Selector: each routed slot goes to its monitoring variant when
// "UseMonitoringServices" is set, else to the CPLCComBase3 operation.
#include "plccom/CPLCComBase3/CPLCComBase3Selector.h"

#include "runtime/CmpLog/CmpLogItf.h"

// The device parameter is read here once and kept as a number; any value other than 0 selects the
// monitoring services. A null device gives 0, so the CPLCComBase3 operations are used.
CPLCComBase3Selector::CPLCComBase3Selector(const PlcConfig* pConfig, const DeviceDesc* pDevice,
                                           PF_PLCCOM3_VERIFY_CERT pfVerify, void* pVerifyUser,
                                           PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                                           RTS_HANDLE hLogger)
    : CPLCComBase3(pConfig, pDevice, pfVerify, pVerifyUser, pfCredentials, pCredentialsUser, hLogger),
      m_bUseMonitoringServices(pDevice != nullptr ? DeviceDescGetIntParam(PLCCOM3_USE_MONITORING_KEY, 0, pDevice) : 0)
{
}

CPLCComBase3Selector::~CPLCComBase3Selector() = default;

// Expands to a complete return statement, so it must be the last thing in a method. The base call
// is qualified with CPLCComBase3:: to bypass virtual dispatch; an unqualified call would enter the
// same override again without end. Only the chosen branch evaluates the arguments. Both targets
// get them in the same order, so a changed parameter list has to change in both families.
#define PLCCOM3_ROUTE(moni, base, ...) \
    return m_bUseMonitoringServices != 0 ? moni(__VA_ARGS__) : CPLCComBase3::base(__VA_ARGS__)

RTS_I32 CPLCComBase3Selector::CheckProjectIds(RTS_UINTPTR v1, RTS_UINTPTR v2, RTS_UINTPTR v3)
{
    // The three values are passed on explicitly, so a caller's values reach the chosen method
    // instead of its default arguments.
    PLCCOM3_ROUTE(MONICheckProjectIds, CheckProjectIds, v1, v2, v3);
}
RTS_I32 CPLCComBase3Selector::LoadSymbols()
{
    // Written out because the macro needs at least one argument after the two names: before C++20
    // a call with none for the variadic part is not valid.
    return m_bUseMonitoringServices != 0 ? MONILoadSymbols() : CPLCComBase3::LoadSymbols();
}
RTS_I32 CPLCComBase3Selector::DeleteSymbols(RTS_UINTPTR v1, RTS_UINTPTR v2, RTS_UINTPTR v3)
{
    PLCCOM3_ROUTE(MONIDeleteSymbols, DeleteSymbols, v1, v2, v3);
}
RTS_I32 CPLCComBase3Selector::GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value)
{
    PLCCOM3_ROUTE(MONIGetSymbols, GetSymbols, ppSymbols, pulCount, value);
}
RTS_I32 CPLCComBase3Selector::GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize)
{
    PLCCOM3_ROUTE(MONIGetSymbolAddress, GetSymbolAddress, ulIndex, pszBuffer, ulSize);
}
RTS_I32 CPLCComBase3Selector::ExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount)
{
    PLCCOM3_ROUTE(MONIExpandSymbol, ExpandSymbol, pszName, ppSymbols, pulCount);
}
RTS_I32 CPLCComBase3Selector::ReleaseExpandedSymbols(PlcSymbolDesc* pSymbols)
{
    // The choice is fixed at construction, so symbols obtained from ExpandSymbol on this object
    // are released by the same family that delivered them.
    PLCCOM3_ROUTE(MONIReleaseExpandedSymbols, ReleaseExpandedSymbols, pSymbols);
}
PLCCOM_VARLIST CPLCComBase3Selector::DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                                   RTS_UI32 ulFlags, RTS_I32* pResult)
{
    // Returns a list handle where the neighbours return a result code; the macro works for both,
    // as long as the two targets of a route share one return type.
    PLCCOM3_ROUTE(MONIDefineVarList, DefineVarList, ppszNames, ulCount, bDataChange, ulFlags, pResult);
}
RTS_I32 CPLCComBase3Selector::DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly)
{
    // A handle from DefineVarList comes back to the family that made it, here and in the other
    // list methods, because the flag does not change between the calls. With the parameter at 1,
    // MONIDefineVarList and MONIDeleteVarList form the pair; with 0 it is the two CPLCComBase3
    // methods.
    PLCCOM3_ROUTE(MONIDeleteVarList, DeleteVarList, hList, bDeleteLocalOnly);
}
RTS_I32 CPLCComBase3Selector::AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                               RTS_UI8*** pppValues)
{
    PLCCOM3_ROUTE(MONIAddVarsToVarList, AddVarsToVarList, hList, ppszNames, ulCount, pppValues);
}
RTS_I32 CPLCComBase3Selector::RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices,
                                                    RTS_UI32 ulCount, RTS_UI8*** pppValues)
{
    PLCCOM3_ROUTE(MONIRemoveVarsFromVarList, RemoveVarsFromVarList, hList, pulIndices, ulCount, pppValues);
}
RTS_I32 CPLCComBase3Selector::GetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount,
                                          RTS_UI32 ulStart)
{
    PLCCOM3_ROUTE(MONIGetVarSizes, GetVarSizes, hList, pulSizes, ulCount, ulStart);
}
RTS_I32 CPLCComBase3Selector::SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock,
                                          RTS_I32* pbDone, RTS_I32 bChangedOnly, RTS_I32* pWrittenMarks)
{
    PLCCOM3_ROUTE(MONISendVarList, SendVarList, hList, hUpdateEvent, hListLock, pbDone, bChangedOnly, pWrittenMarks);
}
RTS_I32 CPLCComBase3Selector::GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    PLCCOM3_ROUTE(MONIGetValues, GetValues, hList, pppValues, pulCount);
}
RTS_I32 CPLCComBase3Selector::GetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues,
                                               RTS_UI32* pulCount, RTS_UI32** ppulChanged,
                                               RTS_UI32* pulChangedCount)
{
    PLCCOM3_ROUTE(MONIGetChangedValues, GetChangedValues, hList, pWrittenMarks, pppValues, pulCount, ppulChanged,
                  pulChangedCount);
}
RTS_I32 CPLCComBase3Selector::WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                           RTS_UI32* pulSizes)
{
    PLCCOM3_ROUTE(MONIWriteVarList, WriteVarList, hList, ulCount, ppValues, pulSizes);
}
RTS_I32 CPLCComBase3Selector::WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                        RTS_UI32* pulSizes)
{
    PLCCOM3_ROUTE(MONIWriteVars, WriteVars, ppszNames, ulCount, ppValues, pulSizes);
}

#undef PLCCOM3_ROUTE
