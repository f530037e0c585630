// XML parser component over expat's 16-bit build.
// Debian's libexpatw is built with XML_UNICODE (not XML_UNICODE_WCHAR_T):
// XML_Char is then a 16-bit unit and every text is UTF-16.
#define XML_UNICODE
#include <expat.h>

#include <cstring>
#include <new>
#include <string>

#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsStaticLock.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

static_assert(sizeof(XML_Char) == sizeof(RTS_WCHAR), "expat must be the 16-bit build");

// As declared beside the memory component's export rows: an allocation that
// throws answers null.
RTS_ON_THROW(SysMemMalloc, Value)
RTS_ON_THROW(SysMemRealloc, Value)

namespace {

constexpr const char* kTag = "CmpXMLParser";
constexpr RTS_UI32 kFlagElementHandler = 0x1;
constexpr RTS_UI32 kFlagCharacterHandler = 0x2;

struct XmlParser {
    char* pszFileName = nullptr;
    XML_Parser parser = nullptr;
    XML_Memory_Handling_Suite memory{};
    void* pUserData = nullptr;
    char* pDocument = nullptr;
    RTS_UI64 documentSize = 0;
    RTS_UI32 flags = 0;
    PF_XMLStartElementHandler pfStart = nullptr;
    PF_XMLEndElementHandler pfEnd = nullptr;
    PF_XMLCharacterDataHandler pfChars = nullptr;
    RTS_RESULT thrown = ERR_OK; // what a throwing handler left for the running parse
    RTS_UI32 depth = 0;         // elements open now
    RTS_UI32 maxDepth = XMLPARSER_MAX_DEPTH;
    bool tooDeep = false;       // the depth limit ended the parse
    bool stopped = false;       // a handler ended the parse; nothing more is delivered
    RTS_RESULT stopResult = ERR_OK;
};

// Module state: the parser pool (its used list holds the parsers) and the
// three events. The pool is made by the first parser and deleted at CH_EXIT2.
struct State {
    rts::RtsStaticLock lock{RTS_RANK_RUNTIME, "XML parser pool"}; // guards the creation and deletion of the pool
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hStart = RTS_INVALID_HANDLE;
    RTS_HANDLE hChars = RTS_INVALID_HANDLE;
    RTS_HANDLE hEnd = RTS_INVALID_HANDLE;
};

State& S()
{
    static State s;
    return s;
}

const RTS_WCHAR* W(const XML_Char* p) { return reinterpret_cast<const RTS_WCHAR*>(p); }

// A handler (the caller's own, or an event callback) runs inside expat, which is C: an exception
// must not unwind through it. It is caught here, the parse is stopped, and the parse call answers
// with the exception's code.
template <typename F>
void Guarded(XmlParser* p, F&& f)
{
    RTS_RESULT r = rts::NoThrow([&] {
        f();
        return ERR_OK;
    });
    if (r != ERR_OK && p->thrown == ERR_OK && !p->stopped) {
        p->thrown = r;
        XML_StopParser(p->parser, XML_FALSE);
    }
}

// Ends the running parse from inside a handler; expat may still hand over a
// callback or two, which are not delivered.
void Stop(XmlParser* p, RTS_RESULT result)
{
    if (p->stopped)
        return;
    p->stopped = true;
    p->stopResult = result;
    XML_StopParser(p->parser, XML_FALSE);
}

void XMLCALL OnStart(void* pData, const XML_Char* name, const XML_Char** atts)
{
    auto* p = static_cast<XmlParser*>(pData);
    if (p->stopped || p->thrown != ERR_OK)
        return;
    // expat keeps every open element: a document that nests without end
    // would take memory without end.
    if (++p->depth > p->maxDepth) {
        p->tooDeep = true;
        Stop(p, ERR_FAILED);
        return;
    }
    Guarded(p, [&] {
        if (p->flags & kFlagElementHandler) {
            if (p->pfStart != nullptr)
                p->pfStart(p->pUserData, W(name), reinterpret_cast<const RTS_WCHAR**>(atts));
            return;
        }
        EVTPARAM_XMLParserStartElement e{p, XMLPARSER_TEXT_UTF16, p, W(name),
                                         reinterpret_cast<const RTS_WCHAR**>(atts)};
        if (S().hStart != RTS_INVALID_HANDLE)
            EventPost2(S().hStart, 1, 1, &e);
    });
}

void XMLCALL OnEnd(void* pData, const XML_Char* name)
{
    auto* p = static_cast<XmlParser*>(pData);
    if (p->stopped || p->thrown != ERR_OK)
        return;
    if (p->depth > 0)
        --p->depth;
    Guarded(p, [&] {
        if (p->flags & kFlagElementHandler) {
            if (p->pfEnd != nullptr)
                p->pfEnd(p->pUserData, W(name));
            return;
        }
        EVTPARAM_XMLParserEndElement e{p, XMLPARSER_TEXT_UTF16, p, W(name)};
        if (S().hEnd != RTS_INVALID_HANDLE)
            EventPost2(S().hEnd, 3, 1, &e);
    });
}

void XMLCALL OnChars(void* pData, const XML_Char* s, int len)
{
    auto* p = static_cast<XmlParser*>(pData);
    if (p->stopped || p->thrown != ERR_OK)
        return;
    Guarded(p, [&] {
        if (p->flags & kFlagCharacterHandler) {
            if (p->pfChars != nullptr)
                p->pfChars(p->pUserData, W(s), len);
            return;
        }
        EVTPARAM_XMLParserCharacterData e{p, XMLPARSER_TEXT_UTF16, p, W(s), len};
        if (S().hChars != RTS_INVALID_HANDLE)
            EventPost2(S().hChars, 2, 1, &e);
    });
}

// Frees what the record holds; the block itself goes back by the caller.
void ReleaseContents(XmlParser* p)
{
    if (p->parser != nullptr)
        XML_ParserFree(p->parser);
    SysMemFreeData(kTag, p->pDocument);
    SysMemFreeData(kTag, p->pszFileName);
    p->~XmlParser();
}

void Release(XmlParser* p)
{
    ReleaseContents(p);
    MemPoolPutBlock(p);
}

// Takes the parser off the used list; false when it is not a live parser.
bool Unlink(XmlParser* p)
{
    State& st = S();
    rts::RtsLockGuard g(st.lock);
    if (st.hPool == RTS_INVALID_HANDLE || MemPoolIsValidBlock(st.hPool, p) != ERR_OK)
        return false;
    MemPoolRemoveUsedBlock(p);
    MemPoolUnlock(st.hPool); // MemPoolIsValidBlock left it locked
    return true;
}

XmlParser* Lookup(RTS_HANDLE h)
{
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return nullptr;
    return static_cast<XmlParser*>(h);
}

// The whole file into an allocation of its size: ERR_NOT_FOUND for a missing,
// empty or unopenable file; a short read gives the read's result, or
// ERR_FAILED.
RTS_RESULT ReadDocument(const char* pszFileName, char** ppData, RTS_UI64* pSize)
{
    RTS_RESULT r = ERR_OK;
    RTS_SIZE size = SysFileGetSize(pszFileName, &r);
    if (size == 0)
        return ERR_NOT_FOUND;
    // The document is outside input: its size is checked before anything is read.
    RTS_I32 cap = 0;
    RTS_SIZE maxSize = XMLPARSER_MAX_FILE_SIZE;
    if (SettgGetIntValue("CmpXMLParser", "MaxFileSize", &cap, 0, 0) == ERR_OK && cap > 0)
        maxSize = (RTS_SIZE)cap;
    if (size > maxSize) {
        LogAdd(nullptr, CMPID_CmpXMLParser, LOG_ERROR, ERR_OVERFLOW, 0,
               "XML file <file>%s</file> not read: %llu bytes, more than the limit of %llu", pszFileName,
               (unsigned long long)size, (unsigned long long)maxSize);
        return ERR_OVERFLOW;
    }
    RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_READ, &r);
    if (hFile == RTS_INVALID_HANDLE)
        return ERR_NOT_FOUND;
    char* data = static_cast<char*>(SysMemAllocData(kTag, size, nullptr));
    if (data == nullptr) {
        SysFileClose(hFile);
        return ERR_NO_MEMORY;
    }
    r = ERR_OK;
    RTS_SIZE got = SysFileRead(hFile, reinterpret_cast<unsigned char*>(data), size, &r);
    SysFileClose(hFile);
    if (got != size) {
        SysMemFreeData(kTag, data);
        return r != ERR_OK ? r : ERR_FAILED;
    }
    *ppData = data;
    *pSize = size;
    return ERR_OK;
}

RTS_HANDLE Fail(XmlParser* p, RTS_RESULT r, RTS_RESULT* pResult)
{
    if (p != nullptr)
        Release(p);
    RTS_SETRESULT(pResult, r);
    return RTS_INVALID_HANDLE;
}

void DeleteEvent(RTS_HANDLE& h)
{
    if (h != RTS_INVALID_HANDLE)
        EventDelete(h);
    h = RTS_INVALID_HANDLE;
}

RTS_HANDLE MakeEvent(RTS_UI32 id)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventCreate(id, CMPID_CmpXMLParser, &r);
    return h == nullptr ? RTS_INVALID_HANDLE : h;
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    State& st = S();
    switch (ulHook) {
    case CH_INIT2:
        if (st.hStart == RTS_INVALID_HANDLE)
            st.hStart = MakeEvent(EVT_XMLPARSER_START_ELEMENT);
        if (st.hEnd == RTS_INVALID_HANDLE)
            st.hEnd = MakeEvent(EVT_XMLPARSER_END_ELEMENT);
        if (st.hChars == RTS_INVALID_HANDLE)
            st.hChars = MakeEvent(EVT_XMLPARSER_CHARACTER_DATA);
        break;
    case CH_EXIT2: {
        // Every parser still out goes with its expat parser and document.
        rts::RtsLockGuard g(st.lock);
        if (st.hPool != RTS_INVALID_HANDLE) {
            while (auto* p = static_cast<XmlParser*>(MemPoolGetFirstBlock(st.hPool, nullptr))) {
                MemPoolRemoveUsedBlock(p);
                Release(p);
            }
            MemPoolDelete(st.hPool, kTag);
            st.hPool = RTS_INVALID_HANDLE;
        }
        DeleteEvent(st.hStart);
        DeleteEvent(st.hEnd);
        DeleteEvent(st.hChars);
        break;
    }
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

RTS_HANDLE CreateXMLParser3(const char* pszFileName, const RTS_WCHAR* pwszEncoding, RTS_RESULT* pResult,
                            void* pUserData)
{
    if (pwszEncoding != nullptr && pwszEncoding[0] == 0)
        pwszEncoding = nullptr;
    void* block = nullptr;
    {
        State& st = S();
        rts::RtsLockGuard g(st.lock);
        RTS_RESULT r = ERR_OK;
        if (st.hPool == RTS_INVALID_HANDLE) {
            st.hPool = MemPoolCreateDynamic(kTag, 1, sizeof(XmlParser), &r);
            if (st.hPool != RTS_INVALID_HANDLE)
                MemPoolCreateSyncObject(st.hPool);
        }
        if (st.hPool != RTS_INVALID_HANDLE)
            block = MemPoolGetBlock2(st.hPool, 1, kTag, &r); // one block per allocation step
        if (block == nullptr) {
            RTS_SETRESULT(pResult, r != ERR_OK ? r : ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
    }
    auto* p = new (block) XmlParser();
    // expat is C: nothing may unwind through it, so it allocates through the barriers.
    p->memory = {RTS_NOTHROW_FN(SysMemMalloc), RTS_NOTHROW_FN(SysMemRealloc), RTS_NOTHROW_FN(SysMemFree)};
    p->parser = XML_ParserCreate_MM(reinterpret_cast<const XML_Char*>(pwszEncoding), &p->memory, nullptr);
    if (p->parser == nullptr)
        return Fail(p, ERR_FAILED, pResult);
    unsigned char salt[4] = {};
    RTS_UI32 n = sizeof(salt);
    if (XMLParserGetRandomNumber(salt, &n) == 1 && n == sizeof(salt)) {
        unsigned long v = (unsigned long)salt[0] | (unsigned long)salt[1] << 8 | (unsigned long)salt[2] << 16 |
                          (unsigned long)salt[3] << 24;
        XML_SetHashSalt(p->parser, v);
    }
    XML_SetUserData(p->parser, p);
    XML_SetElementHandler(p->parser, OnStart, OnEnd);
    RTS_I32 depth = 0;
    if (SettgGetIntValue("CmpXMLParser", "MaxDepth", &depth, 0, 0) == ERR_OK && depth > 0)
        p->maxDepth = (RTS_UI32)depth;
    if (pszFileName != nullptr) {
        RTS_RESULT r = ReadDocument(pszFileName, &p->pDocument, &p->documentSize);
        if (r != ERR_OK)
            return Fail(p, r, pResult);
        size_t len = std::strlen(pszFileName);
        p->pszFileName = static_cast<char*>(SysMemAllocData(kTag, len + 1, nullptr));
        if (p->pszFileName == nullptr)
            return Fail(p, ERR_NO_MEMORY, pResult);
        std::memcpy(p->pszFileName, pszFileName, len + 1);
    }
    if (pUserData != nullptr)
        p->pUserData = pUserData;
    MemPoolAddUsedBlock(p);
    RTS_SETRESULT(pResult, ERR_OK);
    return p;
}

RTS_HANDLE CreateXMLParser2(const char* pszFileName, const RTS_WCHAR* pwszEncoding, RTS_RESULT* pResult)
{
    return CreateXMLParser3(pszFileName, pwszEncoding, pResult, nullptr);
}

RTS_HANDLE CreateXMLParser(const RTS_WCHAR* pwszEncoding) { return CreateXMLParser2(nullptr, pwszEncoding, nullptr); }

RTS_RESULT FreeXMLParser(RTS_HANDLE hParser)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr || !Unlink(p))
        return ERR_PARAMETER;
    Release(p);
    return ERR_OK;
}

RTS_RESULT SetXMLElementHandler(RTS_HANDLE hParser, PF_XMLStartElementHandler pfStart, PF_XMLEndElementHandler pfEnd)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr)
        return ERR_PARAMETER;
    p->pfStart = pfStart;
    p->pfEnd = pfEnd;
    p->flags |= kFlagElementHandler;
    return ERR_OK;
}

RTS_RESULT SetXMLCharacterDataHandler(RTS_HANDLE hParser, PF_XMLCharacterDataHandler pfHandler)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr)
        return ERR_PARAMETER;
    p->pfChars = pfHandler;
    p->flags |= kFlagCharacterHandler;
    return ERR_OK;
}

RTS_RESULT ParseXML(RTS_HANDLE hParser, const char* pData, RTS_SIZE ulLength, RTS_I32 bFinal)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr || ulLength > 0x7FFFFFFF || (pData == nullptr && ulLength != 0))
        return ERR_PARAMETER;
    // Without an element handler elements go out as events, and so does
    // character data unless the caller has a handler for it.
    const bool chars = (p->flags & kFlagCharacterHandler) || !(p->flags & kFlagElementHandler);
    XML_SetCharacterDataHandler(p->parser, chars ? OnChars : nullptr);
    if (p->stopped)
        return p->stopResult; // an ended parse stays ended
    p->thrown = ERR_OK;
    if (XML_Parse(p->parser, pData, (int)ulLength, bFinal ? 1 : 0) == XML_STATUS_OK)
        return ERR_OK;
    if (p->tooDeep) {
        LogAdd(nullptr, CMPID_CmpXMLParser, LOG_ERROR, ERR_FAILED, 0,
               "XML file '%s' not parsed: elements nest deeper than %lu: line=%llu column=%llu",
               p->pszFileName != nullptr ? p->pszFileName : "", (unsigned long)p->maxDepth,
               (unsigned long long)XML_GetCurrentLineNumber(p->parser),
               (unsigned long long)XML_GetCurrentColumnNumber(p->parser));
        return ERR_FAILED;
    }
    if (p->stopped)
        return p->stopResult; // the handler that stopped it tells why
    LogAdd(nullptr, CMPID_CmpXMLParser, LOG_ERROR, 1, 0,
           "Error occurred parsing XML file '%s' [error=%ld]: line=%llucolumn=%llu",
           p->pszFileName != nullptr ? p->pszFileName : "", (long)XML_GetErrorCode(p->parser),
           (unsigned long long)XML_GetCurrentLineNumber(p->parser),
           (unsigned long long)XML_GetCurrentColumnNumber(p->parser));
    return p->thrown != ERR_OK ? p->thrown : ERR_FAILED; // a handler's throw stopped the parse
}

RTS_RESULT StopXMLParser(RTS_HANDLE hParser, RTS_RESULT result)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr)
        return ERR_PARAMETER;
    XML_ParsingStatus status{};
    XML_GetParsingStatus(p->parser, &status);
    if (status.parsing != XML_PARSING || p->stopped)
        return ERR_FAILED; // only a running parse can be stopped
    Stop(p, result != ERR_OK ? result : ERR_FAILED);
    return ERR_OK;
}

RTS_RESULT ParseXML2(RTS_HANDLE hParser, RTS_I32 bFinal)
{
    XmlParser* p = Lookup(hParser);
    if (p == nullptr)
        return ERR_PARAMETER;
    return ParseXML(hParser, p->pDocument, (RTS_SIZE)p->documentSize, bFinal);
}

// ---- lower-case functions --------------------------------------------------------

namespace {

// Names from an application are relative to the application's folder:
// absolute names and names that climb out with ".." are refused before the
// mapping (which refuses the rest once its tables exist).
bool AcceptableAppName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

void createxmlparser2(createxmlparser2_struct* p)
{
    char file[sizeof(p->szFileName)];
    std::memcpy(file, p->szFileName, sizeof(file));
    file[sizeof(file) - 1] = '\0';
    char enc[sizeof(p->szEncoding)];
    std::memcpy(enc, p->szEncoding, sizeof(enc));
    enc[sizeof(enc) - 1] = '\0';
    static const struct {
        const char* from;
        const char16_t* to;
    } kEncodings[] = {
        {"UTF-8", u"utf-8"}, {"UTF-16", u"utf-16"}, {"ISO-8859-1", u"ISO-8859-1"}, {"US-ASCII", u"US-ASCII"}};
    const RTS_WCHAR* encoding = nullptr;
    for (const auto& e : kEncodings)
        if (std::strcmp(enc, e.from) == 0)
            encoding = e.to;
    char mapped[SYSFILE_MAX_NAME] = "";
    if (file[0] != '\0') {
        RTS_RESULT r = AcceptableAppName(file) ? SysFileGetIecPath2(file, PT_FULL_IEC, mapped, sizeof(mapped))
                                               : ERR_PARAMETER;
        if (r != ERR_OK) {
            RTS_SETRESULT(p->pResult, r);
            p->hParser = RTS_INVALID_HANDLE;
            return;
        }
    }
    p->hParser = CreateXMLParser2(mapped[0] != '\0' ? mapped : nullptr, encoding, p->pResult);
}

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(CreateXMLParser, Handle)
RTS_ON_THROW(CreateXMLParser2, Handle)
RTS_ON_THROW(CreateXMLParser3, Handle)

#define CMPXMLPARSER_EXPORTS(BOTH, LC, OWN, C) \
    OWN(createxmlparser2)                      \
    BOTH(freexmlparser, FreeXMLParser)         \
    BOTH(parsexml2, ParseXML2)                 \
    C(CreateXMLParser)                         \
    C(CreateXMLParser2)                        \
    C(CreateXMLParser3)                        \
    C(SetXMLElementHandler)                    \
    C(SetXMLCharacterDataHandler)              \
    C(ParseXML)                                \
    C(StopXMLParser)
CMP_EXPORT_TABLES(CmpXMLParser, CMPXMLPARSER_EXPORTS)

CMP_ENTRY(CmpXMLParser, {.pfHook = Hook})
