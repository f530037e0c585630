// CPLCComBase3Selector: the V3 transport base that chooses, once at
// construction, between the browse and variable-list services of group 9 and
// the monitoring services, from the device parameter "UseMonitoringServices"
// (a number or a "16#"/"8#"/"2#" text; default 0). Seventeen slots follow the
// choice; all others, GetSymbol (35) and ReadVarList (44) among them, are
// those of CPLCComBase3. ReadVarList reaches SendVarList and GetValues through
// the object's slots, so it follows the choice as well.
// Thread rules: as CPLCComBase3; the choice never changes after construction.
#pragma once

#include "plccom/CPLCComBase3/CPLCComBase3.h"

#define PLCCOM3_USE_MONITORING_KEY "UseMonitoringServices"

class CPLCComBase3Selector : public CPLCComBase3 {
public:
    CPLCComBase3Selector(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                         void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                         RTS_HANDLE hLogger);
    ~CPLCComBase3Selector() override;

    /* 14 */ RTS_I32 CheckProjectIds(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    /* 30 */ RTS_I32 LoadSymbols() override;
    /* 32 */ RTS_I32 DeleteSymbols(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    /* 33 */ RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value = 0) override;
    /* 34 */ RTS_I32 GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize) override;
    /* 36 */ RTS_I32 ExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount) override;
    /* 37 */ RTS_I32 ReleaseExpandedSymbols(PlcSymbolDesc* pSymbols) override;
    /* 38 */ PLCCOM_VARLIST DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                          RTS_UI32 ulFlags, RTS_I32* pResult) override;
    /* 39 */ RTS_I32 DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly = 0) override;
    /* 40 */ RTS_I32 AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI8*** pppValues) override;
    /* 41 */ RTS_I32 RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                           RTS_UI8*** pppValues) override;
    /* 42 */ RTS_I32 GetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount,
                                 RTS_UI32 ulStart) override;
    /* 43 */ RTS_I32 SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock, RTS_I32* pbDone,
                                 RTS_I32 bChangedOnly = 0, RTS_I32* pWrittenMarks = nullptr) override;
    /* 45 */ RTS_I32 GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) override;
    /* 46 */ RTS_I32 GetChangedValues(PLCCOM_VARLIST hList, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues,
                                      RTS_UI32* pulCount, RTS_UI32** ppulChanged, RTS_UI32* pulChangedCount) override;
    /* 47 */ RTS_I32 WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues,
                                  RTS_UI32* pulSizes) override;
    /* 48 */ RTS_I32 WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                               RTS_UI32* pulSizes) override;

    bool UsesMonitoringServices() const { return m_bUseMonitoringServices != 0; }

protected:
    RTS_I32 m_bUseMonitoringServices;
};
