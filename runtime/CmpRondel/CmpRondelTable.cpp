// The static component table the library hands to the component manager, the
// built-in loadable components, and stand-in entries for components that are
// not built yet.
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpRondel/CmpRondelInternal.h"

// A stand-in entry: the component's id, empty tables, a hook that answers 0.
// It is a weak definition, so the component's own entry replaces it as soon as
// that is linked in; delete the line when the component lands.
#define RONDEL_STUB_ENTRY(Name, Id)                                                                              \
    namespace {                                                                                                  \
    CmpServices s_##Name##_stub;                                                                                 \
    const CmpExportEntry s_##Name##_stubTable[] = {CMP_TABLE_END};                                               \
    RTS_RESULT Name##_StubExport(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*)                     \
    {                                                                                                            \
        return CmpRegisterTables(&s_##Name##_stub, s_##Name##_stubTable, s_##Name##_stubTable, (Id));            \
    }                                                                                                            \
    RTS_UI32 Name##_StubVersion(void) { return CMP_RONDEL_VERSION; }                                             \
    }                                                                                                            \
    extern "C" __attribute__((weak, visibility("default"))) RTS_RESULT Name##__Entry(CmpEntryInfo* pInfo)        \
    {                                                                                                            \
        return CmpFillEntry(pInfo, &s_##Name##_stub, (Id), Name##_StubExport, CmpImportNone, Name##_StubVersion, \
                            CmpCreateInstanceNone, CmpDeleteInstanceNone, CmpHookNone);                          \
    }

// Every component of the table and of the loader, in table order.
#define RONDEL_COMPONENTS(X)                                                                                     \
    X(SysFile) X(SysMem) X(SysModule) X(SysSem) X(SysTime) X(CmpLog) X(CmpChecksum) X(CmpGwClient) X(CmpMemPool) \
    X(CmpRondel) X(CmpSettings) X(SysCom) X(SysCpuHandling) X(SysDir) X(SysEvent) X(SysExcept) X(SysProcess)     \
    X(SysSemProcess) X(SysShm) X(SysSocket) X(SysTask) X(SysTimeRtc) X(CmpBinTagUtil) X(CmpChannelClient)        \
    X(CmpChannelMgr) X(CmpCommunicationLib) X(CmpEventMgr) X(CmpNameServiceClient) X(CmpRouter) X(CmpXMLParser)  \
    X(CmpOpenSSL) X(SysCrypto) X(CmpSecureChannel)
#define RONDEL_LOADABLES(X)                                                                                      \
    X(CmpBlkDrvCom) X(CmpBlkDrvShm) X(CmpBlkDrvTcp) X(CmpBlkDrvUdp) X(CmpGwClientCommDrvShm)                    \
    X(CmpGwClientCommDrvTcp)

#define RONDEL_DECLARE(Name) RTS_EXPORT RTS_RESULT Name##__Entry(CmpEntryInfo* pInfo);
RONDEL_COMPONENTS(RONDEL_DECLARE)
RONDEL_LOADABLES(RONDEL_DECLARE)

// Not built yet.
RONDEL_STUB_ENTRY(CmpGwClient, 0x21)
RONDEL_STUB_ENTRY(SysCom, 0x100)
RONDEL_STUB_ENTRY(SysProcess, 0x10E)
RONDEL_STUB_ENTRY(SysShm, 0x110)
RONDEL_STUB_ENTRY(CmpChannelClient, 0x08)
RONDEL_STUB_ENTRY(CmpChannelMgr, 0x09)
RONDEL_STUB_ENTRY(CmpNameServiceClient, 0x15)
RONDEL_STUB_ENTRY(CmpOpenSSL, 0x33)
RONDEL_STUB_ENTRY(SysCrypto, 0x141)
RONDEL_STUB_ENTRY(CmpSecureChannel, 0x90)
RONDEL_STUB_ENTRY(CmpBlkDrvCom, 0x06)
RONDEL_STUB_ENTRY(CmpBlkDrvShm, 0x68)
RONDEL_STUB_ENTRY(CmpBlkDrvTcp, 0x30)
RONDEL_STUB_ENTRY(CmpBlkDrvUdp, 0x07)
RONDEL_STUB_ENTRY(CmpGwClientCommDrvShm, 0x6F)
RONDEL_STUB_ENTRY(CmpGwClientCommDrvTcp, 0x22)

namespace {

#define RONDEL_ROW(Name) {#Name, Name##__Entry, 0},
const CmpStaticEntry s_table[] = {RONDEL_COMPONENTS(RONDEL_ROW){"", nullptr, 0}};
static_assert(sizeof(s_table) / sizeof(s_table[0]) == 34, "33 components and the end row");

const CmpStaticEntry s_loadables[] = {RONDEL_LOADABLES(RONDEL_ROW){"", nullptr, 0}};

} // namespace

const CmpStaticEntry* RondelStaticTable(void) { return s_table; }

namespace rts::rondel {

// The built-in loadable component of exactly that name, or null.
PF_CmpEntry BuiltInEntry(const char* pszName)
{
    for (const CmpStaticEntry* row = s_loadables; row->pszName[0] != '\0'; ++row)
        if (__builtin_strcmp(row->pszName, pszName) == 0)
            return row->pfEntry;
    return nullptr;
}

} // namespace rts::rondel
