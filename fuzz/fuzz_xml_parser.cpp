// Arbitrary bytes through the XML parser component: the first byte picks the
// encoding, whether handlers or events receive the document, and where it is
// split into two pieces; the handlers read every text they are given, and
// (mode bit 0x40) stop the parse at the first element whose name begins with
// 's'.
#include <cstddef>
#include <cstdint>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace {

RTS_UI32 g_sink; // read at the end, so the reads of the texts stay
RTS_HANDLE g_stopAt = RTS_INVALID_HANDLE; // the parser to stop, when stopping is on

void Touch(const RTS_WCHAR* s)
{
    for (; *s != 0; ++s)
        g_sink += *s;
}
void Start(void*, const RTS_WCHAR* name, const RTS_WCHAR** atts)
{
    if (g_stopAt != RTS_INVALID_HANDLE && name[0] == u's')
        StopXMLParser(g_stopAt, ERR_FAILED);
    Touch(name);
    for (int i = 0; atts[i] != nullptr; ++i)
        Touch(atts[i]);
}
void End(void*, const RTS_WCHAR* name) { Touch(name); }
void Chars(void*, const RTS_WCHAR* s, RTS_I32 len)
{
    for (RTS_I32 i = 0; i < len; ++i)
        g_sink += s[i];
}
void OnStartEvent(EventPostData* p)
{
    auto* e = static_cast<EVTPARAM_XMLParserStartElement*>(p->pParameter);
    Start(nullptr, e->pwszName, e->ppwszAttributes);
}
void OnCharsEvent(EventPostData* p)
{
    auto* e = static_cast<EVTPARAM_XMLParserCharacterData*>(p->pParameter);
    Chars(nullptr, e->pwText, e->iLength);
}

bool Init()
{
    CmpEntryInfo pools{};
    CmpMemPool__Entry(&pools);
    pools.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpEntryInfo info{};
    CmpXMLParser__Entry(&info);
    info.pfHookFunction(CH_INIT2, 0, 0);
    RTS_RESULT r;
    EventRegisterCallbackFunction(EventOpen(EVT_XMLPARSER_START_ELEMENT, CMPID_CmpXMLParser, &r), OnStartEvent, 0);
    EventRegisterCallbackFunction(EventOpen(EVT_XMLPARSER_CHARACTER_DATA, CMPID_CmpXMLParser, &r), OnCharsEvent, 0);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_init = Init();
    (void)s_init;
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    static const RTS_WCHAR* const kEncodings[] = {nullptr, u"utf-8", u"utf-16", u"ISO-8859-1", u"US-ASCII"};
    RTS_HANDLE h = CreateXMLParser(kEncodings[(mode & 0x7) % 5]);
    if (h == RTS_INVALID_HANDLE)
        return 0;
    if (mode & 0x08)
        SetXMLElementHandler(h, Start, End);
    if (mode & 0x10)
        SetXMLCharacterDataHandler(h, Chars);
    g_stopAt = (mode & 0x40) ? h : RTS_INVALID_HANDLE;
    const char* doc = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    size_t split = (mode & 0x20) ? len / 2 : len;
    if (ParseXML(h, doc, split, split == len ? 1 : 0) == ERR_OK && split != len)
        ParseXML(h, doc + split, len - split, 1);
    FreeXMLParser(h);
    return g_sink == 0xFFFFFFFFu ? 0 : 0;
}
