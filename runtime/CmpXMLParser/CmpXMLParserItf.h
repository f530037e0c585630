// XML parsing of documents in memory or in a file, over the 16-bit expat
// build: element names, attributes and character data reach the handlers as
// UTF-16. Without an element handler, elements (and, without a character-data
// handler, character data) are posted as events of `CMPID_CmpXMLParser`.
// Thread rules: a parser is used by one thread at a time; its handlers and
// events run in the thread that calls ParseXML. Creating and freeing parsers
// may happen from any thread.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"


// Bytes of a document file read whole at creation; a larger file is refused
// with ERR_OVERFLOW and one log line. [CmpXMLParser] "MaxFileSize" sets it.
#define XMLPARSER_MAX_FILE_SIZE ((RTS_SIZE)64 * 1024 * 1024)

// Events of `CMPID_CmpXMLParser` (parameter version 1).
#define EVT_XMLPARSER_START_ELEMENT 0x10001
#define EVT_XMLPARSER_CHARACTER_DATA 0x10002
#define EVT_XMLPARSER_END_ELEMENT 0x10003

// Marks the texts of the event records as UTF-16.
#define XMLPARSER_TEXT_UTF16 2

// Texts are not terminated when a length comes with them (character data).
typedef void (*PF_XMLStartElementHandler)(void* pUserData, const RTS_WCHAR* pwszName,
                                          const RTS_WCHAR** ppwszAttributes);
typedef void (*PF_XMLEndElementHandler)(void* pUserData, const RTS_WCHAR* pwszName);
typedef void (*PF_XMLCharacterDataHandler)(void* pUserData, const RTS_WCHAR* pwText, RTS_I32 iLength);

// Attribute list: pairs of name and value, ended by a null pointer.
typedef struct {
    RTS_HANDLE hParser;
    RTS_UI32 ulTextKind; // XMLPARSER_TEXT_UTF16
    void* pUserData;     // the parser handle
    const RTS_WCHAR* pwszName;
    const RTS_WCHAR** ppwszAttributes;
} EVTPARAM_XMLParserStartElement;

typedef struct {
    RTS_HANDLE hParser;
    RTS_UI32 ulTextKind;
    void* pUserData;
    const RTS_WCHAR* pwText;
    RTS_I32 iLength; // in UTF-16 units
} EVTPARAM_XMLParserCharacterData;

typedef struct {
    RTS_HANDLE hParser;
    RTS_UI32 ulTextKind;
    void* pUserData;
    const RTS_WCHAR* pwszName;
} EVTPARAM_XMLParserEndElement;

// Creates a parser; with a file name the whole file is read now
// (ERR_NOT_FOUND for a missing or empty file). An empty or null encoding lets expat detect it.
RTS_API RTS_HANDLE CreateXMLParser3(const char* pszFileName, const RTS_WCHAR* pwszEncoding, RTS_RESULT* pResult,
                                    void* pUserData);
RTS_API RTS_HANDLE CreateXMLParser2(const char* pszFileName, const RTS_WCHAR* pwszEncoding, RTS_RESULT* pResult);
RTS_API RTS_HANDLE CreateXMLParser(const RTS_WCHAR* pwszEncoding);
RTS_API RTS_RESULT FreeXMLParser(RTS_HANDLE hParser);
RTS_API RTS_RESULT SetXMLElementHandler(RTS_HANDLE hParser, PF_XMLStartElementHandler pfStart,
                                        PF_XMLEndElementHandler pfEnd);
RTS_API RTS_RESULT SetXMLCharacterDataHandler(RTS_HANDLE hParser, PF_XMLCharacterDataHandler pfHandler);
// ERR_OK parsed; ERR_FAILED a syntax error (logged with line and column);
// ERR_PARAMETER bad arguments.
RTS_API RTS_RESULT ParseXML(RTS_HANDLE hParser, const char* pData, RTS_SIZE ulLength, RTS_I32 bFinal);
// ParseXML over the document read at creation.
RTS_API RTS_RESULT ParseXML2(RTS_HANDLE hParser, RTS_I32 bFinal);

// Entropy for expat's hash salt: size random bytes into the buffer; 1 on
// success (size set to the bytes delivered), 0 for null arguments or failure.
RTS_API RTS_I32 XMLParserGetRandomNumber(void* pBuffer, RTS_UI32* pSize);

// Lower-case record of createxmlparser2.
typedef struct {
    char szFileName[81];
    char szEncoding[81];
    RTS_RESULT* pResult;
    RTS_HANDLE hParser;
} createxmlparser2_struct;

RTS_API void createxmlparser2(createxmlparser2_struct* p);
RTS_API void freexmlparser(void* pArgs);
RTS_API void parsexml2(void* pArgs);

RTS_EXPORT RTS_RESULT CmpXMLParser__Entry(CmpEntryInfo* pInfo);
