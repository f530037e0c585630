// Symbols and variable lists of a V3 transport through the monitoring
// services (group 27): the symbols come from the controller's symbol
// configuration file, the lists live only on the host and are read (27/1)
// and written (27/2) by area and offset.
//
// Each list entry keeps a copy of what it needs of its symbol (area, offset,
// size, swap unit, access), so a list stays usable when the symbols are
// deleted and loaded again (the handler does that on every reconnect).
//
// Replies are outside input: a value-stream entry must carry exactly its
// variable's size and fit in the bytes left, and a swap unit from the file
// must not exceed the value's length and must divide it.
// Thread rules: as CPLCComBase3 (the caller's online-access lock).
#pragma once

#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"
#include "runtime/CmpStd/CmpStd.h"

class CXmlSymbolParser;

#define PLCCOM3_MONI_GROUP 27u
#define PLCCOM3_MONI_READ 1u
#define PLCCOM3_MONI_WRITE 2u
// Variables one list may hold (the request's index has 14 bits; the last
// value is kept free as the controller's own limit).
#define PLCCOM3_MONI_MAX_VARS 16382u
// List flags: base (extensible, real-time clock), and the caller's flags' bits.
#define PLCCOM3_MONI_FLAGS_BASE 0x10018u
#define PLCCOM3_MONI_FLAG_EXTENSIBLE 0x10u
#define PLCCOM3_MONI_FLAG_RTC 0x10000u
// Access bits of a list.
#define PLCCOM3_MONI_READ_RIGHT 0x1u
#define PLCCOM3_MONI_WRITE_RIGHT 0x2u

struct MoniVarEntry {
    RTS_UI32 ulTypeClass;
    RTS_UI32 ulSize;
    RTS_UI32 ulOffset;
    RTS_UI16 usArea;
    RTS_UI8 ucSwapUnit;
    char cAccess;
    RTS_UI8 bFound; // 0: not found or too large (the entry is skipped)
};

struct MoniVarList {
    RTS_UI32 ulCount = 0;
    RTS_UI8** ppValues = nullptr;
    MoniVarEntry* pEntries = nullptr;
    RTS_UI32 ulFlags = 0;
    RTS_UI32 ulAccess = 3;
};

// The read entry (u16 word, optional u32 size, u16 length, address) of one
// variable in the controller's order (bSwap: the orders differ): its length,
// 0 when it does not fit ulMax bytes.
RTS_UI32 MoniReadEntry(const MoniVarEntry& e, RTS_UI32 ulIndex, RTS_UI32 bSwap, RTS_UI8* pOut, RTS_UI32 ulMax);
RTS_UI32 MoniReadEntrySize(const MoniVarEntry& e);
// The address descriptor (6 or 8 bytes) and the write descriptor (28 or 30).
RTS_UI32 MoniAddress(const MoniVarEntry& e, RTS_UI8* pOut);
RTS_UI32 MoniWriteDescriptor(const MoniVarEntry& e, RTS_UI8* pOut);

// Reverses a value's elements for a controller of the other byte order:
// 0; -2 for a type that cannot be swapped; -1 for a swap unit above the length
// or one that does not divide it.
RTS_I32 MoniSwapBytes(RTS_UI8* pValue, RTS_UI32 ulTypeClass, RTS_UI32 ulLength, RTS_UI32 ulSwapUnit);

// Takes one 27/1 value stream into the list's value records.
struct MoniStreamResult {
    RTS_I32 lResult = 0;     // 0, -1 for a malformed entry, or the swap's result
    RTS_UI32 ulRead = 0;     // values taken
    RTS_UI32 ulLast = 0;     // index of the last value taken
};
MoniStreamResult MoniTakeValueStream(MoniVarList* pList, const RTS_UI8* pStream, RTS_UI32 ulLength, RTS_UI32 bSwap,
                                     RTS_UI32 ulTime, bool bReadBefore);

void MoniFreeVarList(MoniVarList* pList);
