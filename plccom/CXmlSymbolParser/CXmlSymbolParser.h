// The symbol configuration parser: the controller's XML symbol file (types
// and the variables a project publishes) becomes a flat array of
// PlcSymbolDesc records sorted by name without regard to case. Structures are
// broken into members (Obj.Member), arrays into elements (Arr[3], Mat[1,2]).
//
// Monitoring mode keeps each variable's area and offset from the file and
// drops what cannot be read by address (a reference or VAR_IN_OUT member with
// every member and element below it among them); simulation mode lays every
// symbol out in one local data area, in sorted order.
//
// The file comes from the controller and is cached on disk, so it is treated
// as hostile: the number of symbols (also against the file's size), name and
// attribute lengths, the document's nesting depth, type nesting, type cycles
// and array bounds are checked against the limits below, and a file that
// breaks one is refused with PLCCOM_XML_STRUCTURE and a log line; the read
// stops at the first such fault. The file's
// size is held to the kit's cap for XML files ([CmpXMLParser] "MaxFileSize").
//
// Thread rules: one owner; an object is used by one thread at a time.
#pragma once

#include "plccom/CPLCComBase/PlcComResults.h"
#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"
#include "runtime/CM/CMUtils.h"

// Caps on what one symbol file may make the parser do.
struct XmlSymbolParserLimits {
    RTS_UI32 ulMaxSymbols = 4000000;                // symbol records, expanded members and elements included
    RTS_UI32 ulMaxTypeDepth = 32;                   // members and elements nested inside one variable
    RTS_UI32 ulMaxNameLength = 1023;                // characters of one full symbol name
    RTS_UI64 ullMaxTextBytes = 512ull * 1024 * 1024; // bytes of all symbol names together
    // Symbols a file may make, also bound by its size: ulSymbolsPerFileByte per
    // byte of the file, and never fewer than ulMinSymbolsPerFile (an array of
    // a million elements may be declared in a few lines). ulMaxSymbols above
    // all.
    RTS_UI32 ulMinSymbolsPerFile = 1u << 20;
    RTS_UI32 ulSymbolsPerFileByte = 64;
    RTS_UI32 ulMaxElementDepth = 256; // XML elements open at once; real files stay far below
};

class CXmlSymbolParser {
public:
    // Copies the path; bMonitoring selects the mode; the two flags keep arrays
    // of elementary and of other types from being broken into elements.
    CXmlSymbolParser(const char* pszFilePath, RTS_I32 bMonitoring, RTS_I32 bDontExpandSimpleArrays,
                     RTS_I32 bDontExpandComplexArrays);
    virtual ~CXmlSymbolParser();
    CXmlSymbolParser(const CXmlSymbolParser&) = delete;
    CXmlSymbolParser& operator=(const CXmlSymbolParser&) = delete;

    // Parses the file. Results stay owned by the parser until ReleaseResults or
    // its destruction; every optional out-pointer may be null. The data GUID
    // pointer is null when the file has none or all its bytes are zero; an
    // address text is null for a symbol without one; the total size is the
    // simulation's data area. On failure the outputs are null and 0.
    // PLCCOM_OK; PLCCOM_INVALID_PARAMETER without the array or count pointer
    // or a path; PLCCOM_FAILED when the file cannot be read (missing, empty,
    // a directory, above the kit's size cap) or memory runs out;
    // PLCCOM_XML_STRUCTURE for a document that does not follow the format or
    // breaks a limit; PLCCOM_NO_SYMBOLS without a variable;
    // PLCCOM_SYMBOL_NOT_EXPANDED for a variable, member or element whose type
    // the type list lacks.
    virtual RTS_I32 Parse(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, char** ppszAppName, RTS_GUID** ppDataGuid,
                          char*** pppszAddresses, RTS_UI32* pulTotalSize);
    // Frees every result (the arguments, which callers pass back as they got
    // them, are not needed); PLCCOM_OK.
    virtual RTS_I32 ReleaseResults(PlcSymbolDesc* pSymbols = nullptr, RTS_UI32 ulCount = 0,
                                   char** ppszAddresses = nullptr);

    // Replaces the default caps for this object (before Parse).
    void SetLimits(const XmlSymbolParserLimits& limits);

    struct Impl;

private:
    Impl* m_pImpl;
};
