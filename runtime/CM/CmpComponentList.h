// Every component of the system, in one list. The static start-up table, the
// built-in loadable components, the component ids (CMPID_<Name>) and the
// component versions (CMPVERSION_<Name>) all come from here.
//
// Adding a component <Name> in folder <subsystem>/<Name>/ takes three things:
//
//   1. Its row below, in start-up order:
//        STATIC(<Name>, <id>, RTS_VERSION(3, 5, 18, 0))    started from the static table
//        LOADABLE(<Name>, <id>, RTS_VERSION(3, 5, 18, 0))  loaded by name on demand
//      Until the folder exists the library runs a plain stand-in for it (its id,
//      empty tables, a hook that answers ERR_OK); once the folder exists the
//      build expects the component's own <Name>__Entry.
//
//   2. Its export list, in its .cpp file (see runtime/CM/CmpEntryKit.h), one
//      row a line, each line but the last continued with a backslash:
//        #define <NAME>_EXPORTS(BOTH, LC, OWN, C)
//            BOTH(mynamedoit, MyNameDoIt)
//            LC(mynamehelper, LcHelper)
//            OWN(mynamebyhand)
//            C(MyNameOther)
//        CMP_EXPORT_TABLES(<Name>, <NAME>_EXPORTS)
//      BOTH gives the lower-case wrapper, its row and the C row; LC the
//      lower-case wrapper and row only; OWN the row of a lower-case function
//      written by hand; C the C row only. CMP_EXPORT_TABLES defines the
//      wrappers and the tables s_<Name>LcTable and s_<Name>CTable.
//
//   3. Its entry descriptor, in the same file, after the tables:
//        CMP_ENTRY(<Name>, {
//            .pfHook = MyHook,            // optional, as every field below
//            .pfCreate = MyCreate, .pfDelete = MyDelete,
//            .classes = {CLASSID_CMyClass},
//            .pfExtraExports = MyExtraRows,
//            .pfImport = MyImport,
//        })
//      (CMP_ENTRY(<Name>, {}) for a component with nothing but its tables).
//      Id and version come from this list, the tables from step 2.
//
// Thread rules: constants only.
#pragma once

// A version "a.b.c.d", highest byte first.
#define RTS_VERSION(a, b, c, d) \
    ((RTS_UI32)(((RTS_UI32)(a) << 24) | ((RTS_UI32)(b) << 16) | ((RTS_UI32)(c) << 8) | (RTS_UI32)(d)))

// CORE: the component manager itself (started before the table, no row).
// STATIC: a row of the static start-up table, in this order.
// LOADABLE: a built-in component the loader finds by its exact name.
#define RTS_COMPONENT_LIST(CORE, STATIC, LOADABLE)                  \
    CORE(CM, 0x01, RTS_VERSION(3, 5, 18, 30))                      \
    STATIC(SysFile, 0x104, RTS_VERSION(3, 5, 18, 30))              \
    STATIC(SysMem, 0x108, RTS_VERSION(3, 5, 18, 0))                \
    STATIC(SysModule, 0x109, RTS_VERSION(3, 5, 18, 0))             \
    STATIC(SysSem, 0x10F, RTS_VERSION(3, 5, 18, 0))                \
    STATIC(SysTime, 0x115, RTS_VERSION(3, 5, 18, 0))               \
    STATIC(CmpLog, 0x13, RTS_VERSION(3, 5, 18, 0))                 \
    STATIC(CmpChecksum, 0x0B, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(CmpGwClient, 0x21, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(CmpMemPool, 0x1E, RTS_VERSION(3, 5, 18, 0))             \
    STATIC(CmpRondel, 0x2A, RTS_VERSION(3, 5, 18, 30))             \
    STATIC(CmpSettings, 0x1A, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(SysCom, 0x100, RTS_VERSION(3, 5, 18, 0))                \
    STATIC(SysCpuHandling, 0x101, RTS_VERSION(3, 5, 18, 30))       \
    STATIC(SysDir, 0x11B, RTS_VERSION(3, 5, 18, 0))                \
    STATIC(SysEvent, 0x102, RTS_VERSION(3, 5, 18, 0))              \
    STATIC(SysExcept, 0x103, RTS_VERSION(3, 5, 18, 0))             \
    STATIC(SysProcess, 0x10E, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(SysSemProcess, 0x119, RTS_VERSION(3, 5, 18, 0))         \
    STATIC(SysShm, 0x110, RTS_VERSION(3, 5, 18, 0))                \
    STATIC(SysSocket, 0x111, RTS_VERSION(3, 5, 18, 30))            \
    STATIC(SysTask, 0x114, RTS_VERSION(3, 5, 18, 0))               \
    STATIC(SysTimeRtc, 0x127, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(CmpBinTagUtil, 0x04, RTS_VERSION(3, 5, 18, 0))          \
    STATIC(CmpChannelClient, 0x08, RTS_VERSION(3, 5, 18, 0))       \
    STATIC(CmpChannelMgr, 0x09, RTS_VERSION(3, 5, 18, 0))          \
    STATIC(CmpCommunicationLib, 0x0C, RTS_VERSION(3, 5, 18, 0))    \
    STATIC(CmpEventMgr, 0x5B, RTS_VERSION(3, 5, 18, 0))            \
    STATIC(CmpNameServiceClient, 0x15, RTS_VERSION(3, 5, 18, 0))   \
    STATIC(CmpRouter, 0x18, RTS_VERSION(3, 5, 18, 0))              \
    STATIC(CmpXMLParser, 0x58, RTS_VERSION(3, 5, 18, 0))           \
    STATIC(CmpOpenSSL, 0x33, RTS_VERSION(3, 5, 18, 0))             \
    STATIC(SysCrypto, 0x141, RTS_VERSION(3, 5, 18, 0))             \
    STATIC(CmpSecureChannel, 0x90, RTS_VERSION(3, 5, 18, 0))       \
    LOADABLE(CmpBlkDrvCom, 0x06, RTS_VERSION(3, 5, 18, 0))         \
    LOADABLE(CmpBlkDrvShm, 0x68, RTS_VERSION(3, 5, 18, 0))         \
    LOADABLE(CmpBlkDrvTcp, 0x30, RTS_VERSION(3, 5, 18, 10))        \
    LOADABLE(CmpBlkDrvUdp, 0x07, RTS_VERSION(3, 5, 18, 0))         \
    LOADABLE(CmpGwClientCommDrvShm, 0x6F, RTS_VERSION(3, 5, 18, 0)) \
    LOADABLE(CmpGwClientCommDrvTcp, 0x22, RTS_VERSION(3, 5, 18, 0))

// The ids and versions as constants.
#define RTS_COMPONENT_CONSTANTS(Name, Id, Version) CMPID_##Name = (Id), CMPVERSION_##Name = (Version),
enum : RTS_UI32 {
    RTS_COMPONENT_LIST(RTS_COMPONENT_CONSTANTS, RTS_COMPONENT_CONSTANTS, RTS_COMPONENT_CONSTANTS)
};
#undef RTS_COMPONENT_CONSTANTS
