// CPLCComSim3: the transport of interface type IT_SIMULATION3. It connects to
// nothing: it loads the symbols of an XML symbol configuration file (named by
// the project name, looked for first in the "SymbolFilePath" folder) and keeps
// one zero-filled byte area in which every symbol has its place, so variable
// lists, reads and writes work offline against values held in memory. The file
// services act on local files with the names the caller gives.
//
// A value buffer of a list entry is 8 bytes when the symbol's size is below 2,
// else size + 7: a 32-bit time stamp (UTC seconds, host order), one byte 1
// (valid), then the value bytes (the symbol's size, at least one byte).
//
// Slots answered by the base as they stand (settled here):
// - GetDeviceInfo hands out the base's record with 0;
// - GetPrjInfo, CheckTarget, RetainSave and RetainRestore take the base's
//   legacy road over SendService, which answers PLCCOM_NOT_SUPPORTED here, so
//   they report a failed exchange: GetPrjInfo and CheckTarget -1, the retain
//   operations return the exchange result (-2) with the result -1.
//
// Lists refer to the loaded symbols: delete them before DeleteSymbols.
//
// Thread rules: used under the handler's online-access lock like every
// transport; no lock of its own.
#pragma once

#include "plccom/CPLCComBase/CPLCComBase.h"

class CXmlSymbolParser;

class CPLCComSim3 : public CPLCComBase {
  public:
    CPLCComSim3(const PlcConfig* pConfig, const DeviceDesc* pDevice, RTS_HANDLE hLogger);
    ~CPLCComSim3() override;

    RTS_I32 Open(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    RTS_I32 Close() override;
    RTS_I32 Login() override;
    RTS_I32 Logout(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    RTS_I32 CheckProjectIds(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    RTS_I32 GetProjectName(char* pszBuffer, RTS_UI32 ulSize, RTS_UINTPTR value = 0) override;
    RTS_I32 GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0) override;
    RTS_I32 SetPlcStatus(RTS_I32 status) override;
    RTS_I32 ResetPlc(RTS_I32 kind) override;
    RTS_I32 LoadSymbols() override;
    RTS_I32 DeleteSymbols(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR value = 0) override;
    RTS_I32 GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize) override;
    PLCCOM_VARLIST DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange, RTS_UI32 ulFlags,
                                 RTS_I32* pResult) override;
    RTS_I32 DeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly = 0) override;
    RTS_I32 AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                             RTS_UI8*** pppValues) override;
    RTS_I32 RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                  RTS_UI8*** pppValues) override;
    RTS_I32 SendVarList(PLCCOM_VARLIST hList, RTS_HANDLE hUpdateEvent, RTS_HANDLE hListLock, RTS_I32* pbDone,
                        RTS_I32 bChangedOnly = 0, RTS_I32* pWrittenMarks = nullptr) override;
    RTS_I32 ReadVarList(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) override;
    RTS_I32 GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount) override;
    RTS_I32 WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes) override;
    RTS_I32 WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes) override;
    RTS_I32 SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                        RTS_UI32* pulReplyLen) override;
    RTS_I32 UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult,
                       RTS_I32 bMappedPath = 1) override;
    RTS_I32 DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult,
                         RTS_I32 bMappedPath = 1) override;
    RTS_I32 FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult) override;
    RTS_I32 FileDelete(const char* pszName, RTS_I32* plResult) override;
    RTS_I32 RenameDirectory(const char* pszOldDir, const char* pszNewDir, RTS_I32* plResult) override;
    RTS_I32 ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult) override;

  private:
    struct VarList;

    // Index of the symbol with this name (no regard to case), or -1.
    RTS_I32 FindSymbol(const char* pszName) const;
    RTS_UI8* NewValueBuffer(const PlcSymbolDesc* pSymbol) const;
    // Writes one value at the symbol's place; the bytes as the header says.
    void WriteValue(const PlcSymbolDesc* pSymbol, const RTS_UI8* pValue, const RTS_UI32* pulGivenSize);
    // The size check and log line of one write, then the write; 0, -527 or -517 for a missing value.
    RTS_I32 WriteChecked(const char* pszOperation, const PlcSymbolDesc* pSymbol, const RTS_UI8* pValue,
                         const RTS_UI32* pulGivenSize);
    RTS_I32 FileCopy(const char* pszFrom, const char* pszTo, RTS_I32* plResult);

    RTS_I32 m_iSimStatus;
    CXmlSymbolParser* m_pParser;
    char** m_ppszAddresses;
    RTS_UI8* m_pbyData;
    RTS_UI32 m_ulDataSize;
    RTS_I32 m_bDontExpandSimpleArrays;
    RTS_I32 m_bDontExpandComplexArrays;
};
