/*
 * Drives the XML parser through its C interface and compares what it reports with the expected
 * sequence. A parser is created for a memory or file document, gets its handlers, is fed and is
 * then freed; the user data given at creation leads the handlers back to the record of the test.
 * Without element handlers the elements arrive as events instead and are gathered in g_seen.
 * XmlFixture brings the needed components up and gives each test a directory of its own. The later
 * tests cover throws and stops inside handlers, size and depth limits, and release at exit.
 */
#include "support/TestName.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/XmlParserUp.h"

namespace {

// What the handlers saw, one line per call: "<name a=v>", "</name>", "'text'".
struct Recorder {
    std::vector<std::u16string> calls;
};

// The attributes come as one array of alternating names and values, closed by a null pointer,
// hence the step of two.
void Start(void* u, const RTS_WCHAR* name, const RTS_WCHAR** atts)
{
    std::u16string s = u"<" + std::u16string(name);
    for (int i = 0; atts[i] != nullptr; i += 2)
        s += u" " + std::u16string(atts[i]) + u"=" + std::u16string(atts[i + 1]);
    static_cast<Recorder*>(u)->calls.push_back(s + u">");
}
void End(void* u, const RTS_WCHAR* name) { static_cast<Recorder*>(u)->calls.push_back(u"</" + std::u16string(name) + u">"); }
// The text is taken by its length, not up to a terminating zero.
void Chars(void* u, const RTS_WCHAR* s, RTS_I32 len)
{
    static_cast<Recorder*>(u)->calls.push_back(u"'" + std::u16string(s, (size_t)len) + u"'");
}

// Brings the parser and its companions up for one test and takes them down afterwards. Files go
// into a directory named after the process and the test, so tests running side by side do not
// overwrite each other.
class XmlFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("xml_" + std::to_string(::getpid()) + "_" +
                rts::test::CurrentTestName());
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(kit_.Up());
        hook_ = kit_.xml;
    }
    void TearDown() override
    {
        // The components go down before their files are deleted. The error_code overload keeps a
        // failed deletion from throwing out of the teardown.
        kit_.Down();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Replaces a file of the same name. The temporary stream is closed at the end of its
    // statement, so the bytes are on disk before the path is handed out.
    std::string Write(const std::string& name, const std::string& bytes)
    {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // Parses with all three handlers set; the joined calls.
    static std::u16string Parse(const std::string& doc, RTS_RESULT* pResult = nullptr)
    {
        // The record is the user data of the parser and must live until the parser is freed.
        // pResult receives the result of the parse, not that of the creation.
        Recorder rec;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, &r, &rec);
        EXPECT_EQ(ERR_OK, r);
        SetXMLElementHandler(h, Start, End);
        SetXMLCharacterDataHandler(h, Chars);
        // The last argument marks this piece as the end of the document.
        r = ParseXML(h, doc.data(), doc.size(), 1);
        if (pResult != nullptr)
            *pResult = r;
        FreeXMLParser(h);
        std::u16string all;
        // Calls are joined without a separator, but the quotes around text still show how it was
        // split: two character calls would give 'a''b'.
        for (const auto& c : rec.calls)
            all += c;
        return all;
    }

    std::filesystem::path dir_;
    PF_CmpHookFunction hook_ = nullptr;
    rts::test::XmlParserUp kit_;
};

} // namespace

TEST_F(XmlFixture, HandlersReceiveUtf16)
{
    RTS_RESULT r = ERR_FAILED;
    // é (2 bytes in UTF-8), € (3 bytes) and a character outside the BMP (a surrogate pair).
    std::u16string got = Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                               "<a x=\"1\" y=\"caf\xC3\xA9\"><b>\xE2\x82\xAC\xF0\x9D\x84\x9E</b></a>",
                               &r);
    EXPECT_EQ(ERR_OK, r);
    EXPECT_EQ(u"<a x=1 y=café><b>'€𝄞'</b></a>", got);
    // Checks the literal itself: the character lies above U+FFFF and so takes two 16-bit units.
    EXPECT_EQ(2u, std::u16string(u"𝄞").size());
}

TEST_F(XmlFixture, Utf16DocumentWithByteOrderMark)
{
    std::u16string text = u"\uFEFF<r k=\"ü\">x</r>";
    std::string bytes;
    // Low byte first, so the mark U+FEFF becomes FF FE. The document has no declaration, and these
    // two bytes are what tells the parser its encoding.
    for (char16_t c : text) {
        bytes.push_back((char)(c & 0xFF));
        bytes.push_back((char)(c >> 8));
    }
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(u"<r k=ü>'x'</r>", Parse(bytes, &r));
    EXPECT_EQ(ERR_OK, r);
}

TEST_F(XmlFixture, FixedEncodingOverridesTheDeclaration)
{
    Recorder rec;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CreateXMLParser3(nullptr, u"ISO-8859-1", &r, &rec);
    ASSERT_EQ(ERR_OK, r);
    SetXMLElementHandler(h, Start, End);
    // A lone E9 byte is not valid UTF-8, so it reads as é only because the encoding was given at
    // creation.
    std::string doc = "<n v=\"\xE9\"/>"; // Latin-1 é
    ASSERT_EQ(ERR_OK, ParseXML(h, doc.data(), doc.size(), 1));
    // An empty element still gives two calls, a start and an end.
    ASSERT_EQ(2u, rec.calls.size());
    EXPECT_EQ(u"<n v=é>", rec.calls[0]);
    FreeXMLParser(h);
}

TEST_F(XmlFixture, DocumentInPieces)
{
    Recorder rec;
    RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, nullptr, &rec);
    SetXMLElementHandler(h, Start, End);
    std::string doc = "<list><item id=\"7\"/><item id=\"8\"/></list>";
    // The 41 bytes go in as eight pieces of five and one of a single byte, so tags and attributes
    // are cut in the middle. The flag stays 0 because more may follow.
    for (size_t i = 0; i < doc.size(); i += 5)
        ASSERT_EQ(ERR_OK, ParseXML(h, doc.data() + i, std::min<size_t>(5, doc.size() - i), 0));
    // An empty final piece closes the document. A null pointer is accepted here because the length
    // is 0.
    ASSERT_EQ(ERR_OK, ParseXML(h, nullptr, 0, 1));
    EXPECT_EQ(6u, rec.calls.size());
    // The calls are list, item 7 and its end, item 8 and its end, then the end of list, so index 3
    // is the start of the second item.
    EXPECT_EQ(u"<item id=8>", rec.calls[3]);
    FreeXMLParser(h);
}

TEST_F(XmlFixture, SyntaxErrorIsLoggedWithLineAndColumn)
{
    // The end tag </a> meets the still open <b> on the second line, which is the line the log must
    // name.
    std::string path = Write("bad.xml", "<a>\n  <b></a>\n");
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CreateXMLParser2(path.c_str(), nullptr, &r);
    ASSERT_EQ(ERR_OK, r);
    EXPECT_EQ(ERR_FAILED, ParseXML2(h, 1));
    bool found = false;
    for (const LogEntry& e : rts::test::LogEntries()) {
        std::string t = e.szInfo;
        // The whole log text has to match. The error number may be any but zero and the column is
        // left open, while file name and line are fixed.
        if (std::regex_match(t, std::regex("Error occurred parsing XML file '" + path +
                                           "' \\[error=[1-9][0-9]*\\]: line=2column=[0-9]+"))) {
            // The text alone is not enough: component, class and error number of the entry must
            // fit too.
            found = e.CmpId == CMPID_CmpXMLParser && e.iClassID == LOG_ERROR && e.iErrorID == 1;
        }
    }
    EXPECT_TRUE(found);
    FreeXMLParser(h);
}

TEST_F(XmlFixture, FileDocumentsAndMissingFiles)
{
    std::string good = Write("good.xml", "<cfg><v>1</v></cfg>");
    std::string empty = Write("empty.xml", "");
    RTS_RESULT r = ERR_FAILED;
    Recorder rec;
    RTS_HANDLE h = CreateXMLParser3(good.c_str(), nullptr, &r, &rec);
    ASSERT_EQ(ERR_OK, r);
    SetXMLElementHandler(h, Start, End);
    EXPECT_EQ(ERR_OK, ParseXML2(h, 1));
    // Two starts and two ends; the text "1" is not counted because no character handler is set.
    EXPECT_EQ(4u, rec.calls.size());
    EXPECT_EQ(ERR_OK, FreeXMLParser(h));
    // The handle is no longer known after the first free, so a second one is refused rather than
    // freeing twice.
    EXPECT_EQ(ERR_PARAMETER, FreeXMLParser(h));

    // An empty file is answered like a missing one. The result is preset to ERR_OK so that a
    // creation that forgets to write it is noticed.
    for (const std::string& name : {empty, (dir_ / "missing.xml").string()}) {
        r = ERR_OK;
        EXPECT_EQ(RTS_INVALID_HANDLE, CreateXMLParser2(name.c_str(), nullptr, &r)) << name;
        EXPECT_EQ(ERR_NOT_FOUND, r) << name;
    }
}

// A document file far above the cap is refused by its size, before a byte is
// read or allocated, with the result and one log line; the cap is a setting.
TEST_F(XmlFixture, FilesAboveTheSizeCapAreRefusedBeforeReading)
{
    std::string huge = Write("huge.xml", "<a/>");
    // Grows the file to 3 GiB without writing the content. The ull suffix is needed because the
    // shift would overflow an int.
    std::filesystem::resize_file(huge, 3ull << 30);
    // Counted as a difference, since the log may hold matching lines from before.
    int before = rts::test::LogCount("not read");
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(RTS_INVALID_HANDLE, CreateXMLParser2(huge.c_str(), nullptr, &r));
    EXPECT_EQ(ERR_OVERFLOW, r);
    EXPECT_EQ(1, rts::test::LogCount("not read") - before);

    std::string small = Write("small.xml", "<cfg><v>1</v></cfg>");
    // The document has 19 bytes, so a cap of 10 refuses it although the default accepts it.
    std::string ini = Write("Rondel.ini", "[CmpXMLParser]\r\nMaxFileSize=10\r\n");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName(ini.c_str()));
    EXPECT_EQ(RTS_INVALID_HANDLE, CreateXMLParser2(small.c_str(), nullptr, &r));
    EXPECT_EQ(ERR_OVERFLOW, r);
    // Emptying the file and naming it again drops the cap, and the same document is accepted.
    Write("Rondel.ini", "");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName(ini.c_str()));
    RTS_HANDLE h = CreateXMLParser2(small.c_str(), nullptr, &r);
    EXPECT_EQ(ERR_OK, r);
    FreeXMLParser(h);
}

TEST_F(XmlFixture, BadArguments)
{
    EXPECT_EQ(ERR_PARAMETER, ParseXML(RTS_INVALID_HANDLE, "<a/>", 4, 1));
    EXPECT_EQ(ERR_PARAMETER, ParseXML2(RTS_INVALID_HANDLE, 1));
    EXPECT_EQ(ERR_PARAMETER, FreeXMLParser(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, SetXMLElementHandler(RTS_INVALID_HANDLE, Start, End));
    EXPECT_EQ(ERR_PARAMETER, SetXMLCharacterDataHandler(RTS_INVALID_HANDLE, Chars));
    RTS_HANDLE h = CreateXMLParser(nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    // One above the largest signed 32-bit number. The length must be refused before any reading,
    // because the literal behind it has only four characters.
    EXPECT_EQ(ERR_PARAMETER, ParseXML(h, "<a/>", (RTS_SIZE)0x80000000u, 1));
    // A null pointer is an error as soon as a length comes with it; DocumentInPieces shows that
    // null with length 0 is fine.
    EXPECT_EQ(ERR_PARAMETER, ParseXML(h, nullptr, 4, 1));
    FreeXMLParser(h);
}

TEST_F(XmlFixture, EntityExpansionBombIsRefused)
{
    // Entity a holds ten characters and each later one names its predecessor ten times, so b
    // stands for 100 characters and j for ten thousand million. The text itself stays small, and
    // only the expansion has to be stopped.
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        doc += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i)
            doc += std::string("&") + prev + ";";
        doc += "\">";
        prev = c;
    }
    doc += "]><l>&j;</l>";
    RTS_RESULT r = ERR_OK;
    Parse(doc, &r);
    EXPECT_EQ(ERR_FAILED, r);
}

// ---- the event road ---------------------------------------------------------------

namespace {
// What the event callbacks gathered. It is reached through a global because the callbacks receive
// only the event data.
struct Seen {
    int starts = 0, ends = 0, chars = 0;
    RTS_HANDLE parser = nullptr;
    void* userData = nullptr;
    std::u16string names;
};
Seen g_seen;
// The cast relies on this callback being registered for the start event alone; another event
// carries a different parameter type. The name is added without a closing '>', as the expected
// strings show.
void OnStartEvent(EventPostData* p)
{
    auto* e = static_cast<EVTPARAM_XMLParserStartElement*>(p->pParameter);
    g_seen.starts++;
    g_seen.parser = e->hParser;
    g_seen.userData = e->pUserData;
    g_seen.names += u"<" + std::u16string(e->pwszName);
}
void OnEndEvent(EventPostData* p)
{
    g_seen.ends++;
    g_seen.names += u"</" + std::u16string(static_cast<EVTPARAM_XMLParserEndElement*>(p->pParameter)->pwszName);
}
void OnCharsEvent(EventPostData* p)
{
    auto* e = static_cast<EVTPARAM_XMLParserCharacterData*>(p->pParameter);
    g_seen.chars++;
    g_seen.names += u"'" + std::u16string(e->pwText, (size_t)e->iLength);
}
// Subscribes to the three parser events for as long as it lives, so it has to be created before
// the parse and outlive it.
struct Listen {
    RTS_HANDLE h[3];
    Listen()
    {
        g_seen = Seen{}; // each listener counts from nothing, whatever ran before it
        RTS_RESULT r;
        h[0] = EventOpen(EVT_XMLPARSER_START_ELEMENT, CMPID_CmpXMLParser, &r);
        h[1] = EventOpen(EVT_XMLPARSER_END_ELEMENT, CMPID_CmpXMLParser, &r);
        h[2] = EventOpen(EVT_XMLPARSER_CHARACTER_DATA, CMPID_CmpXMLParser, &r);
        EventRegisterCallbackFunction(h[0], OnStartEvent, 0);
        EventRegisterCallbackFunction(h[1], OnEndEvent, 0);
        EventRegisterCallbackFunction(h[2], OnCharsEvent, 0);
    }
    ~Listen()
    {
        // Callbacks are taken off while the event handles are still open; closing comes last.
        EventUnregisterCallbackFunction(h[0], OnStartEvent);
        EventUnregisterCallbackFunction(h[1], OnEndEvent);
        EventUnregisterCallbackFunction(h[2], OnCharsEvent);
        for (RTS_HANDLE x : h)
            EventClose(x);
    }
};
} // namespace

// A handler that throws runs inside the C parser: the throw must not unwind through it. The
// parse stops at that element and answers the exception's code, and nothing after it is seen.
TEST_F(XmlFixture, HandlerThatThrowsStopsTheParseWithTheExceptionsCode)
{
    // Records each call and throws at one chosen kind of call. It is handed over as user data,
    // because the lambdas below capture nothing and so convert to plain function pointers.
    struct Throwing {
        std::vector<std::u16string> calls;
        int where; // 0 start, 1 end, 2 characters
        bool badAlloc;
        void Maybe(int w, const std::u16string& what)
        {
            // Recorded before the throw, so the call that throws is the last one seen.
            calls.push_back(what);
            // Only text with a "b" throws, so element a passes first and the throw comes from
            // inside a running parse.
            if (w == where && what.find(u"b") != std::u16string::npos) {
                if (badAlloc)
                    throw std::bad_alloc();
                throw 42;
            }
        }
    };
    auto start = [](void* u, const RTS_WCHAR* n, const RTS_WCHAR**) {
        static_cast<Throwing*>(u)->Maybe(0, u"<" + std::u16string(n));
    };
    auto end = [](void* u, const RTS_WCHAR* n) { static_cast<Throwing*>(u)->Maybe(1, u"/" + std::u16string(n)); };
    auto chars = [](void* u, const RTS_WCHAR* t, RTS_I32 len) {
        static_cast<Throwing*>(u)->Maybe(2, u"'" + std::u16string(t, (size_t)len));
    };
    // With the document below, a throw at the end of b has seen the start of a and b, the text and
    // the end tag, giving "<a|<b|'b|/b". Element c must not appear in any row.
    const struct {
        int where;
        bool badAlloc;
        RTS_RESULT expected;
        std::u16string seen;
    } cases[] = {
        {0, true, ERR_NO_MEMORY, u"<a|<b"},
        {1, false, ERR_EXCEPTION, u"<a|<b|'b|/b"},
        {2, true, ERR_NO_MEMORY, u"<a|<b|'b"},
    };
    for (const auto& c : cases) {
        Throwing rec{{}, c.where, c.badAlloc};
        RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, nullptr, &rec);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        SetXMLElementHandler(h, start, end);
        SetXMLCharacterDataHandler(h, chars);
        std::string doc = "<a><b>b</b><c>c</c></a>";
        EXPECT_EQ(c.expected, ParseXML(h, doc.data(), doc.size(), 1)) << c.where;
        std::u16string seen;
        for (const auto& x : rec.calls)
            seen += (seen.empty() ? u"" : u"|") + x;
        EXPECT_EQ(c.seen, seen) << c.where;
        // A parser whose handler threw can still be freed in the normal way.
        EXPECT_EQ(ERR_OK, FreeXMLParser(h));
    }
    // A parser made afterwards parses as before.
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(u"<x></x>", Parse("<x/>", &r));
    EXPECT_EQ(ERR_OK, r);
}

TEST_F(XmlFixture, WithoutHandlersElementsArePostedAsEvents)
{
    Listen listen;
    // The address of this variable is given at creation but is not what the events carry; they
    // hand out the parser instead.
    int userData = 0;
    RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, nullptr, &userData);
    std::string doc = "<a><b/>t<c/></a>";
    ASSERT_EQ(ERR_OK, ParseXML(h, doc.data(), doc.size(), 1));
    EXPECT_EQ(3, g_seen.starts);
    EXPECT_EQ(3, g_seen.ends);
    EXPECT_EQ(1, g_seen.chars);
    // Events come in document order, and the empty elements b and c give a start and an end like
    // any other.
    EXPECT_EQ(u"<a<b</b't<c</c</a", g_seen.names);
    EXPECT_EQ(h, g_seen.parser);
    EXPECT_EQ(h, g_seen.userData); // the parser record, as the events' user data
    FreeXMLParser(h);
}

TEST_F(XmlFixture, CallersCharacterHandlerStaysWhenElementsGoAsEvents)
{
    Listen listen;
    Recorder rec;
    RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, nullptr, &rec);
    // Only the character handler is set, so the elements have no handler and go out as events.
    SetXMLCharacterDataHandler(h, Chars);
    std::string doc = "<a>hello</a>";
    ASSERT_EQ(ERR_OK, ParseXML(h, doc.data(), doc.size(), 1));
    EXPECT_EQ(1, g_seen.starts);
    // Text goes to the handler alone and is not posted as an event as well.
    EXPECT_EQ(0, g_seen.chars);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(u"'hello'", rec.calls[0]);
    FreeXMLParser(h);
}

// ---- frame, lower-case names, lifetime -------------------------------------------

TEST_F(XmlFixture, LowerCaseCreateParseAndFree)
{
    Write("lc.xml", "<q/>");
    ASSERT_EQ(0, ::chdir(dir_.c_str())); // application names are relative; each test has its own process
    // Known names map to expat's spelling, anything else (also lower case) leaves expat to detect.
    for (const char* encoding : {"UTF-8", "utf-8", "US-ASCII", "ISO-8859-1", ""}) {
        // The lower-case functions take a single struct with the arguments. This one reports its
        // result through pResult, while the two calls below write it into a field of the struct.
        createxmlparser2_struct a{};
        RTS_RESULT r = ERR_FAILED;
        std::snprintf(a.szFileName, sizeof(a.szFileName), "%s", "lc.xml");
        std::snprintf(a.szEncoding, sizeof(a.szEncoding), "%s", encoding);
        a.pResult = &r;
        createxmlparser2(&a);
        ASSERT_EQ(ERR_OK, r) << encoding;
        // The fields stand in the order in which the call expects them: inputs first, then the
        // result.
        struct {
            RTS_HANDLE h;
            RTS_I32 bFinal;
            RTS_RESULT result;
        } p{a.hParser, 1, ERR_FAILED};
        parsexml2(&p);
        EXPECT_EQ(ERR_OK, p.result) << encoding;
        struct {
            RTS_HANDLE h;
            RTS_RESULT result;
        } f{a.hParser, ERR_FAILED};
        freexmlparser(&f);
        EXPECT_EQ(ERR_OK, f.result);
    }
}

TEST_F(XmlFixture, LowerCaseCreateRefusesNamesOutsideTheApplication)
{
    // An absolute path, a direct step up and a hidden one: in the last name the first ".." only
    // undoes "a", and the second leaves the directory.
    for (const char* name : {"/etc/passwd", "../x.xml", "a/../../x.xml"}) {
        createxmlparser2_struct a{};
        RTS_RESULT r = ERR_OK;
        std::snprintf(a.szFileName, sizeof(a.szFileName), "%s", name);
        a.pResult = &r;
        createxmlparser2(&a);
        EXPECT_EQ(RTS_INVALID_HANDLE, a.hParser) << name;
        EXPECT_EQ(ERR_PARAMETER, r) << name;
    }
}

TEST_F(XmlFixture, ExitReleasesEveryParser)
{
    std::string path = Write("k.xml", "<k/>");
    // One parser with a file and one without, neither freed here, so the exit hook has both to
    // release.
    RTS_HANDLE a = CreateXMLParser2(path.c_str(), nullptr, nullptr);
    RTS_HANDLE b = CreateXMLParser(nullptr);
    ASSERT_NE(RTS_INVALID_HANDLE, a);
    ASSERT_NE(RTS_INVALID_HANDLE, b);
    hook_(CH_EXIT2, 0, 0); // the sanitizer build's leak check sees whether anything stays
    RTS_RESULT r = ERR_FAILED;
    // After the exit the event of the component can no longer be opened.
    EXPECT_EQ(RTS_INVALID_HANDLE, EventOpen(EVT_XMLPARSER_START_ELEMENT, CMPID_CmpXMLParser, &r));
    hook_(CH_EXIT2, 0, 0); // twice is harmless
    // Starts the component again, so that the teardown of the fixture finds it running.
    hook_(CH_INIT2, 0, 0);
}

TEST(XmlRandom, FillsTheBufferOrRefusesNulls)
{
    unsigned char buf[16] = {};
    RTS_UI32 n = sizeof(buf);
    // The answer is 1 for success and 0 for refusal, not a result code. n gives the size of the
    // buffer on the way in and the bytes filled on the way out.
    EXPECT_EQ(1, XMLParserGetRandomNumber(buf, &n));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, XMLParserGetRandomNumber(nullptr, &n));
    EXPECT_EQ(0, XMLParserGetRandomNumber(buf, nullptr));
}

TEST(XmlFrame, EntryAndTables)
{
    // Entry fills this record, and the version is then asked through the function pointer it put
    // there.
    CmpEntryInfo info{};
    ASSERT_EQ(ERR_OK, CmpXMLParser__Entry(&info));
    EXPECT_EQ((RTS_UINTPTR)CMPID_CmpXMLParser, info.ulComponentId);
    EXPECT_EQ((RTS_UI32)CMPVERSION_CmpXMLParser, info.pfGetVersion());
}

// ---- depth limit and stop ---------------------------------------------------------

namespace {

// Nested(2) gives "<e><e></e></e>": a well-formed document whose deepest element lies exactly at
// the given depth.
std::string Nested(size_t depth)
{
    std::string doc;
    for (size_t i = 0; i < depth; ++i)
        doc += "<e>";
    for (size_t i = 0; i < depth; ++i)
        doc += "</e>";
    return doc;
}

// Counts starts; stops the parse at the element named "stop" with result 0x77.
struct Stopper {
    // StopXMLParser needs the handle, so it must be stored here before the parse begins.
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    int starts = 0;
    int ends = 0;
    // Preset to an error, so ERR_OK can only come from the stop call in the handler.
    RTS_RESULT stopCall = ERR_NOT_FOUND;
};
void StopperStart(void* u, const RTS_WCHAR* name, const RTS_WCHAR**)
{
    auto* s = static_cast<Stopper*>(u);
    ++s->starts;
    if (std::u16string(name) == u"stop")
        s->stopCall = StopXMLParser(s->h, 0x77);
}
void StopperEnd(void* u, const RTS_WCHAR*) { ++static_cast<Stopper*>(u)->ends; }

} // namespace

TEST_F(XmlFixture, ElementsNestedPastTheLimitEndTheParseWithOneLogLine)
{
    RTS_RESULT r = ERR_FAILED;
    Parse(Nested(XMLPARSER_MAX_DEPTH), &r);
    EXPECT_EQ(ERR_OK, r) << "the limit itself is allowed";

    const int before = rts::test::LogCount("nest deeper than");
    // Far deeper than the limit: the handlers see no element below it.
    std::u16string seen = Parse(Nested(200000), &r);
    EXPECT_EQ(ERR_FAILED, r);
    EXPECT_EQ(1, rts::test::LogCount("nest deeper than") - before);
    size_t starts = 0;
    // Recorded end tags read "</e>" and do not contain "<e>", so only starts are counted.
    for (size_t at = seen.find(u"<e>"); at != std::u16string::npos; at = seen.find(u"<e>", at + 1))
        ++starts;
    // The element that crosses the limit is not reported itself, so the starts seen equal the
    // limit exactly.
    EXPECT_EQ(XMLPARSER_MAX_DEPTH, starts);

    // The limit is a setting.
    std::string ini = Write("Rondel.ini", "[CmpXMLParser]\r\nMaxDepth=3\r\n");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName(ini.c_str()));
    // Three levels are allowed and the fourth fails, so the limit counts the outermost element as
    // level one.
    Parse(Nested(3), &r);
    EXPECT_EQ(ERR_OK, r);
    Parse(Nested(4), &r);
    EXPECT_EQ(ERR_FAILED, r);
    // Takes the small limit back, so that it does not outlast this test.
    Write("Rondel.ini", "");
    ASSERT_EQ(ERR_OK, SettgSetDatabaseName(ini.c_str()));
}

TEST_F(XmlFixture, AHandlerStopsTheParseWithItsOwnResult)
{
    Stopper s;
    RTS_RESULT r = ERR_FAILED;
    s.h = CreateXMLParser3(nullptr, nullptr, &r, &s);
    ASSERT_EQ(ERR_OK, r);
    SetXMLElementHandler(s.h, StopperStart, StopperEnd);
    EXPECT_EQ(ERR_FAILED, StopXMLParser(s.h, 0x77)) << "no parse is running";
    const int before = rts::test::LogCount("Error occurred parsing");
    // The starts seen are a, b and stop, and the only end is that of b. The elements c and d would
    // show up in the counts if the parse went on.
    const std::string doc = "<a><b/><stop/><c/><d/></a>";
    // The result handed to StopXMLParser comes back unchanged as the result of the parse.
    EXPECT_EQ((RTS_RESULT)0x77, ParseXML(s.h, doc.data(), doc.size(), 1));
    EXPECT_EQ(ERR_OK, s.stopCall);
    EXPECT_EQ(3, s.starts) << "nothing after the stop";
    EXPECT_EQ(1, s.ends) << "not even the end of the empty element that stopped it";
    EXPECT_EQ(0, rts::test::LogCount("Error occurred parsing") - before) << "a stop is no syntax error";
    EXPECT_EQ((RTS_RESULT)0x77, ParseXML(s.h, "<x/>", 4, 1)) << "a stopped parser stays stopped";
    EXPECT_EQ(3, s.starts);
    // Being stopped does not affect the handle: the parser is still freed as usual.
    EXPECT_EQ(ERR_OK, FreeXMLParser(s.h));
    EXPECT_EQ(ERR_PARAMETER, StopXMLParser(RTS_INVALID_HANDLE, 0x77));
}
