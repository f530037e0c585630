// A transport derived from the base with every pure slot stubbed, and
// access to the base's fields, so the tests see what the base does.
#pragma once

#include "plccom/CPLCComBase/CPLCComBase.h"

// Turns the abstract transport base into a class that tests can create, with the base's
// constructors inherited. The stubs do no work and write no outputs, so whatever a test observes
// comes from the base itself. The accessors read or set the base's protected state directly, which
// lets a test arrange a situation without a controller. Further test transports derive from this
// one and override SendService to supply answers.
class TestTransport : public CPLCComBase {
public:
    using CPLCComBase::CPLCComBase;

    RTS_I32 Open(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return 0; }
    RTS_I32 Close() override { return 0; }
    RTS_I32 Login() override { return 0; }
    RTS_I32 Logout(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return 0; }
    RTS_I32 CheckProjectIds(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return 0; }
    RTS_I32 GetProjectName(char*, RTS_UI32, RTS_UINTPTR) override { return -1; }
    RTS_I32 LoadSymbols() override { return 0; }
    RTS_I32 DeleteSymbols(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return 0; }
    // Reports success without writing the table or the count, so a caller has to initialise both.
    RTS_I32 GetSymbols(PlcSymbolDesc**, RTS_UI32*, RTS_UINTPTR) override { return 0; }
    PLCCOM_VARLIST DefineVarList(const char**, RTS_UI32, RTS_I32, RTS_UI32, RTS_I32*) override { return nullptr; }
    RTS_I32 DeleteVarList(PLCCOM_VARLIST, RTS_I32) override { return 0; }
    RTS_I32 SendVarList(PLCCOM_VARLIST, RTS_HANDLE, RTS_HANDLE, RTS_I32*, RTS_I32, RTS_I32*) override { return 0; }
    RTS_I32 ReadVarList(PLCCOM_VARLIST, RTS_UI8***, RTS_UI32*) override { return 0; }
    RTS_I32 GetValues(PLCCOM_VARLIST, RTS_UI8***, RTS_UI32*) override { return 0; }
    RTS_I32 WriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }
    RTS_I32 WriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }
    // Fails on purpose of the return value alone: no reply pointer or length is set, so a caller
    // must not look at them.
    RTS_I32 SendService(const RTS_UI8*, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return -2; }

    // What a concrete constructor does when it has finished.
    void Ready() { m_iStatus = PLCCOMSTATUS_OK; }

    RTS_UI32 ConfigId() const { return m_ulConfigId; }
    const char* User() const { return m_pszUser; }
    const char* Password() const { return m_pszPassword; }
    const char* SavedUser() const { return m_pszSavedUser; }
    const char* SymbolFilePath() const { return m_pszSymbolFilePath; }
    const char* ProjectName() const { return m_pszProjectName; }
    const char* DllDirectory() const { return m_pszDllDirectory; }
    RTS_UI32 BufferSize() const { return m_ulBufferSize; }
    RTS_I32 Motorola() const { return m_bMotorola; }
    RTS_I32 PreCheckIdentity() const { return m_bPreCheckIdentity; }
    RTS_UI32 LogFilter() const { return m_ulLogFilter; }
    // Returns a reference, so a test can change the base's device record in place.
    PlcDeviceInfo& DeviceInfo() { return m_deviceInfo; }
    // Pointer and count are stored as given, without a copy; n must not exceed the descriptors at
    // p.
    void SetSymbols(PlcSymbolDesc* p, RTS_UI32 n)
    {
        m_pSymbols = p;
        m_ulNumSymbols = n;
    }
    // Only the pointer is stored, so the record has to stay alive while the base uses it.
    void SetPrjInfo(PrjInfo* p) { m_pPrjInfo = p; }
    void SetAppInfo(PrjInfo* p) { m_pAppInfo = p; }
};
