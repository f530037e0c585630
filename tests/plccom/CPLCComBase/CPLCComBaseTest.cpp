// The transport base: defaults, what the constructor takes from the records,
// credentials, logging, the symbol-address text, byte order, device
// information and the slots answered "not supported".
#include "plccom/CPLCComBase/CPLCComBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"
#include "support/LogCapture.h"
#include "tests/plccom/CPLCComBase/TestTransport.h"

namespace {

// A logger handle that is set; before the log component starts every entry
// lands in the early ring, whatever the handle.
RTS_HANDLE const kLogger = reinterpret_cast<RTS_HANDLE>(0x4242);

using Params = rts::test::DeviceDescBuilder;

// With neither a configuration nor a device description the getters show the built-in values, and
// the credentials are null. A logger handle is passed on purpose, so that the silence of the log
// can be put down to the switch.
TEST(CPLCComBase, DefaultsWithoutRecords)
{
    TestTransport t(nullptr, nullptr, kLogger);
    EXPECT_EQ(PLCCOMSTATUS_NOT_READY, t.GetPlcComStatus());
    EXPECT_EQ(10000u, t.GetTimeout());
    EXPECT_EQ(3u, t.GetNumTries());
    EXPECT_EQ(0xFFFFFFFFu, t.ConfigId());
    EXPECT_EQ(0xFFFFFFFFu, t.GetAuxHandle());
    EXPECT_EQ(0u, t.GetAuxValue());
    EXPECT_EQ(0u, t.GetSessionId());
    EXPECT_EQ(1, t.PreCheckIdentity());
    EXPECT_EQ(nullptr, t.User());
    EXPECT_EQ(nullptr, t.Password());
    EXPECT_EQ(nullptr, t.SymbolFilePath());
    // The log is shared with other tests, so the count before the call is compared with the count
    // after it.
    int before = rts::test::LogCount("defaults-marker");
    t.Log(LOG_ERROR, 0, "defaults-marker %d", 1);
    EXPECT_EQ(before, rts::test::LogCount("defaults-marker")) << "the log switch is off";
    // The type-name table is built by every constructor.
    EXPECT_EQ(4u, t.GetIecTypeClass("int", 2));
    // The array's class is the 4 of its INT elements plus 0x20000. The lookup also takes the type
    // name in lower or upper case.
    EXPECT_EQ(0x20004u, t.GetIecTypeClass("ARRAY [0..1] OF INT", 4));
    t.Ready();
    EXPECT_EQ(PLCCOMSTATUS_OK, t.GetPlcComStatus());
}

// Nearly every value differs from the default seen without records, so a field that was not copied
// is noticed.
TEST(CPLCComBase, ConstructorTakesTheConfiguration)
{
    PlcConfig c;
    PlcConfigInit(&c);
    c.ulId = 9;
    c.bMotorola = 1;
    c.bPreCheckIdentity = 0;
    c.ulBufferSize = 4096;
    c.ulTimeout = 500;
    c.ulNumTries = 7;
    c.bLogToFile = 1;
    c.ulLogFilter = 0x44;
    // The texts are allocated with PlcStrDup because PlcConfigFree releases them at the end.
    c.pszProjectName = PlcStrDup("Proj");
    c.pszDllDirectory = PlcStrDup("/opt/mods");
    {
        // The inner scope destroys the transport before the record is freed. Each side then
        // releases its own copy of the texts.
        TestTransport t(&c, nullptr, nullptr);
        EXPECT_EQ(PLCCOMSTATUS_NOT_READY, t.GetPlcComStatus()) << "only a concrete transport sets 0";
        EXPECT_EQ(9u, t.ConfigId());
        EXPECT_EQ(1, t.Motorola());
        EXPECT_EQ(0, t.PreCheckIdentity());
        EXPECT_EQ(4096u, t.BufferSize());
        EXPECT_EQ(500u, t.GetTimeout());
        EXPECT_EQ(7u, t.GetNumTries());
        EXPECT_EQ(0x44u, t.LogFilter());
        ASSERT_NE(nullptr, t.ProjectName());
        EXPECT_STREQ("Proj", t.ProjectName());
        // Compares the addresses, since equal text alone would not show who owns it.
        EXPECT_NE(c.pszProjectName, t.ProjectName()) << "a copy, not the caller's text";
        EXPECT_STREQ("/opt/mods", t.DllDirectory());
        // The setters act on the transport's own values after construction and leave the record
        // alone.
        EXPECT_EQ(0, t.SetTimeout(77));
        EXPECT_EQ(77u, t.GetTimeout());
        EXPECT_EQ(0, t.SetByteOrder(0));
        EXPECT_EQ(0, t.Motorola());
    }
    PlcConfigFree(&c);
}

// Code that appends a file name to this path relies on the separator. A backslash at the end
// counts as one; otherwise a slash is added, even to a path written with backslashes.
TEST(CPLCComBase, SymbolFilePathEndsInASeparator)
{
    struct Case {
        const char* given; // null: no parameter
        const char* kept;
    };
    const Case cases[] = {
        {"C:\\sym", "C:\\sym/"}, {"C:\\sym\\", "C:\\sym\\"}, {"/var/sym/", "/var/sym/"},
        {"/var/sym", "/var/sym/"}, {nullptr, nullptr},
        {"", nullptr}, // present but empty names no folder, not the root
    };
    for (const Case& c : cases) {
        Params p;
        // An unrelated parameter keeps the description from being empty in the row without a path,
        // so the lookup runs and finds nothing.
        p.Str("Other", "x");
        if (c.given != nullptr)
            p.Str("SymbolFilePath", c.given);
        TestTransport t(nullptr, p.get(), nullptr);
        // Covers two rows: no parameter and an empty one. Adding the separator to an empty text
        // would give "/".
        if (c.kept == nullptr)
            EXPECT_EQ(nullptr, t.SymbolFilePath());
        else
            EXPECT_STREQ(c.kept, t.SymbolFilePath()) << c.given;
        if (c.given != nullptr && c.kept == nullptr) {
            EXPECT_EQ(nullptr, t.SymbolFilePath()) << "\"" << c.given << "\"";
        }
    }
    // The longest path still gets its separator.
    Params p;
    // 255 + 40 = 295 characters go in. The path is cut to 255 and the separator comes on top, so
    // the result has 256 characters and the cut does not swallow the slash.
    std::string longPath(PLCCOM_CREDENTIAL_MAX + 40, 'p');
    p.Str("SymbolFilePath", longPath.c_str());
    TestTransport t(nullptr, p.get(), nullptr);
    EXPECT_EQ(std::string(PLCCOM_CREDENTIAL_MAX, 'p') + "/", t.SymbolFilePath());
}

// Saving keeps the current pair aside, setting replaces it, and restoring brings the saved pair
// back once.
TEST(CPLCComBase, CredentialsSaveSetRestore)
{
    Params p;
    p.Str("User", "admin").Str("Password", std::string(300, 's').c_str());
    TestTransport t(nullptr, p.get(), nullptr);
    EXPECT_STREQ("admin", t.User());
    EXPECT_EQ(std::string(PLCCOM_CREDENTIAL_MAX, 's'), t.Password()) << "cut to 255 characters";

    EXPECT_EQ(0, t.SaveCredentials());
    // The sizes include the terminator: 5 leaves room for the four characters of "oper".
    EXPECT_EQ(0, t.SetCredentials("operator", 5, "pw-long", 256));
    EXPECT_STREQ("oper", t.User()) << "cut to the given size";
    EXPECT_STREQ("pw-long", t.Password());
    EXPECT_EQ(0, t.RestoreCredentials());
    EXPECT_STREQ("admin", t.User());
    EXPECT_EQ(std::string(PLCCOM_CREDENTIAL_MAX, 's'), t.Password());
    EXPECT_EQ(nullptr, t.SavedUser()) << "a saved text is dropped once restored";

    // Restoring again, with nothing saved, keeps what is there.
    EXPECT_EQ(0, t.SetCredentials("u2", 16, nullptr, 16));
    EXPECT_EQ(0, t.RestoreCredentials());
    EXPECT_STREQ("u2", t.User());
    EXPECT_EQ(nullptr, t.Password());

    // Absent parameters give empty texts, not null.
    Params none;
    // A description without the two parameters gives empty texts, while having no description at
    // all gives null.
    none.Str("Other", "x");
    TestTransport e(nullptr, none.get(), nullptr);
    ASSERT_NE(nullptr, e.User());
    EXPECT_STREQ("", e.User());
    ASSERT_NE(nullptr, e.Password());
    EXPECT_STREQ("", e.Password());
}

// An entry is written if the switch is on, the logger handle is usable and the entry's class
// shares at least one bit with the filter. The rows turn off one condition at a time.
TEST(CPLCComBase, LogIsGatedBySwitchFilterAndLogger)
{
    struct Case {
        RTS_HANDLE logger;
        RTS_I32 on;
        RTS_UI32 filter;
        RTS_UI32 cls;
        bool logged;
    };
    // LOG_COM lies outside the filter 0x0F, so it is dropped alone but passes together with
    // LOG_ERROR, which lies inside. Null and the invalid handle both count as no logger.
    const Case cases[] = {
        {kLogger, 1, LOG_COM, LOG_COM, true},
        {kLogger, 1, 0x0F, LOG_COM, false},
        {kLogger, 1, 0x0F, LOG_ERROR | LOG_COM, true},
        {kLogger, 0, 0xFFFFFFFF, LOG_ERROR, false},
        {nullptr, 1, 0xFFFFFFFF, LOG_ERROR, false},
        {RTS_INVALID_HANDLE, 1, 0xFFFFFFFF, LOG_ERROR, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        TestTransport t(nullptr, nullptr, c.logger);
        // SetLogging hands back the switch value it was given.
        EXPECT_EQ(c.on, t.SetLogging(c.on, c.filter));
        // Entries of earlier rows stay in the log, so each row searches for a text of its own.
        std::string marker = "gate-" + std::to_string(i++);
        t.Log(c.cls, 3, "%s", marker.c_str());
        EXPECT_EQ(c.logged ? 1 : 0, rts::test::LogCount(marker)) << marker;
    }
    // The handle may arrive after construction: it is read when an entry is written, not fixed at
    // the start.
    TestTransport late(nullptr, nullptr, nullptr);
    late.SetLogging(1, LOG_INFO);
    late.SetLoggerHandle(kLogger);
    late.Log(LOG_INFO, 0, "late-logger");
    EXPECT_TRUE(rts::test::LogContains("late-logger", PLCCOM_LOG_CMPID, LOG_INFO));
}

// The controller name goes in front of the message in brackets. It has to be inserted as data and
// not as part of the format, because a name with %s or %n would otherwise make the formatter use
// arguments that were not passed.
TEST(CPLCComBase, LogPrefixCarriesTheNameAsText)
{
    struct Case {
        const char* name; // null: no controller name
        const char* message;
        std::string expected;
    };
    const Case cases[] = {
        {"PLC1", "prefix-a", "[PLC1]: prefix-a 5"},
        {nullptr, "prefix-b", "prefix-b 5"},
        // A name with directives is printed as it stands, never interpreted.
        {"%s%n%x", "prefix-c", "[%s%n%x]: prefix-c 5"},
    };
    for (const Case& c : cases) {
        PlcConfig cfg;
        PlcConfigInit(&cfg);
        // Logging is turned on through the record here, which leaves the transport ready to log
        // without a SetLogging call.
        cfg.bLogToFile = 1;
        cfg.ulLogFilter = LOG_COM;
        cfg.pszName = PlcStrDup(c.name);
        TestTransport t(&cfg, nullptr, kLogger);
        t.Log(LOG_COM, 1, "%s %d", c.message, 5);
        bool found = false;
        // The entry is searched for, since the log also holds those of other rows and tests. Its
        // fields must carry the class and error number given to Log.
        for (const LogEntry& e : rts::test::LogEntries()) {
            if (c.expected == e.szInfo) {
                found = true;
                EXPECT_EQ((RTS_UI32)PLCCOM_LOG_CMPID, e.CmpId);
                EXPECT_EQ((RTS_UI32)LOG_COM, e.iClassID);
                EXPECT_EQ(1u, e.iErrorID);
                EXPECT_EQ(0u, e.iInfoID);
            }
        }
        EXPECT_TRUE(found) << c.expected;
        PlcConfigFree(&cfg);
    }

    PlcConfig cfg;
    PlcConfigInit(&cfg);
    cfg.bLogToFile = 1;
    cfg.ulLogFilter = LOG_INFO;
    // Two limits apply in turn. The 200-character name is cut to PLCCOM_LOG_NAME_MAX inside the
    // brackets, and then the whole line, pushed over the limit by the 300-character argument, is
    // cut to 255.
    std::string longName(200, 'n');
    cfg.pszName = PlcStrDup(longName.c_str());
    TestTransport t(&cfg, nullptr, kLogger);
    t.Log(LOG_INFO, 0, "long-name-line %s", std::string(300, 'm').c_str());
    std::string want = "[" + std::string(PLCCOM_LOG_NAME_MAX, 'n') + "]: long-name-line ";
    bool found = false;
    for (const LogEntry& e : rts::test::LogEntries()) {
        std::string text = e.szInfo;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (text.rfind(want, 0) == 0) {
            found = true;
            EXPECT_EQ(255u, text.size()) << "the whole line is cut to 255 characters";
        }
    }
    EXPECT_TRUE(found);
    PlcConfigFree(&cfg);
}

// The text is a percent sign, an area letter, a size letter and a position. Combinations without a
// letter give an empty text and still return 0.
TEST(CPLCComBase, SymbolAddressText)
{
    struct Case {
        RTS_UI16 area;
        RTS_UI32 size;
        RTS_UI32 offset;
        const char* text;
    };
    const Case cases[] = {
        {0, 2, 20, "%MW10"}, {1, 1, 5, "%IB5"}, {2, 0, 35, "%QX2.3"}, {0, 4, 8, "%MD2"},
        {1, 0, 15, "%IX0.15"}, {0, 8, 16, ""}, {3, 2, 4, ""}, {0, 3, 3, ""},
    };
    std::vector<PlcSymbolDesc> syms(sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < syms.size(); ++i) {
        SymbolDescInit(&syms[i]);
        syms[i].usArea = cases[i].area;
        syms[i].ulSize = cases[i].size;
        syms[i].ulOffset = cases[i].offset;
    }
    // The transport owns its symbol array.
    auto* owned = static_cast<PlcSymbolDesc*>(PlcMemAlloc(sizeof(PlcSymbolDesc) * syms.size()));
    std::memcpy(owned, syms.data(), sizeof(PlcSymbolDesc) * syms.size());
    TestTransport t(nullptr, nullptr, nullptr);
    t.SetSymbols(owned, (RTS_UI32)syms.size());
    for (size_t i = 0; i < syms.size(); ++i) {
        char buf[16];
        // Filled with x so that a result without its terminator, or a buffer left untouched in the
        // rows with an empty text, does not pass.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(0, t.GetSymbolAddress((RTS_UI32)i, buf, sizeof(buf)));
        EXPECT_STREQ(cases[i].text, buf) << i;
    }
    // Too small a buffer is no error: "%MW10" is cut to three characters and a terminator.
    char small[4];
    EXPECT_EQ(0, t.GetSymbolAddress(0, small, sizeof(small)));
    EXPECT_STREQ("%MW", small);
    char buf[16];
    // The index equal to the count is the first one out of range.
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.GetSymbolAddress((RTS_UI32)syms.size(), buf, sizeof(buf)));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.GetSymbolAddress(0, nullptr, sizeof(buf)));
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.GetSymbolAddress(0, buf, 0));
}

// The swap calls do something only when the controller's order differs from the host's. The
// in-place forms return 0 after swapping and -1 if they left the data alone.
TEST(CPLCComBase, SwapUtilitiesInBothByteOrders)
{
    TestTransport t(nullptr, nullptr, nullptr);
    // Same order as the host: nothing changes, and the in-place swap says so.
    RTS_UI8 word[4] = {1, 2, 3, 4};
    EXPECT_EQ(0x1234, t.Swap16(0x1234));
    EXPECT_EQ(0x12345678u, t.Swap32(0x12345678u));
    EXPECT_EQ(-1, t.SwapInPlace(word, 4));
    EXPECT_EQ((std::vector<RTS_UI8>{1, 2, 3, 4}), std::vector<RTS_UI8>(word, word + 4));
    RTS_UI16 arr[3] = {0x0102, 0x0304, 0x0506};
    // The arguments are element size and count: three elements of 2 bytes.
    EXPECT_EQ(-1, t.SwapArray(arr, 2, 3));
    EXPECT_EQ(0x0304, arr[1]);

    // From here on the order is the opposite one, and the same inputs come out reversed.
    t.SetByteOrder(1);
    EXPECT_EQ(0x3412, t.Swap16(0x1234));
    EXPECT_EQ(0x78563412u, t.Swap32(0x12345678u));
    EXPECT_EQ(0, t.SwapInPlace(word, 4));
    EXPECT_EQ((std::vector<RTS_UI8>{4, 3, 2, 1}), std::vector<RTS_UI8>(word, word + 4));
    // With an odd length the middle byte stays where it is.
    RTS_UI8 odd[3] = {1, 2, 3};
    EXPECT_EQ(0, t.SwapInPlace(odd, 3));
    EXPECT_EQ((std::vector<RTS_UI8>{3, 2, 1}), std::vector<RTS_UI8>(odd, odd + 3));
    EXPECT_EQ(-1, t.SwapInPlace(nullptr, 4));
    // Each element is reversed by itself; the order of the elements does not change.
    EXPECT_EQ(0, t.SwapArray(arr, 2, 3));
    EXPECT_EQ(0x0201, arr[0]);
    EXPECT_EQ(0x0403, arr[1]);
    EXPECT_EQ(0x0605, arr[2]);
    EXPECT_EQ(-1, t.SwapArray(nullptr, 2, 3));
    // A count of zero is a success with nothing to do, whereas a null array is refused.
    EXPECT_EQ(0, t.SwapArray(arr, 2, 0));

    // Both helpers move the caller's pointer on by the length: 4 + 2 = 6. They copy bytes as they
    // are, so the value comes back unchanged even with the opposite order set.
    RTS_UI8 out[8] = {};
    RTS_UI8* w = out;
    RTS_UI32 v = 0xAABBCCDD;
    CPLCComBase::AppendBytes(&w, &v, 4);
    CPLCComBase::AppendBytes(&w, "xy", 2);
    EXPECT_EQ(out + 6, w);
    const RTS_UI8* r = out;
    RTS_UI32 back = 0;
    // One byte more than is taken, so the zero behind the two characters ends the text.
    char two[3] = {};
    CPLCComBase::TakeBytes(&back, &r, 4);
    CPLCComBase::TakeBytes(two, &r, 2);
    EXPECT_EQ(v, back);
    EXPECT_STREQ("xy", two);
    EXPECT_EQ(out + 6, r);
}

// The caller gets a pointer to the transport's own record, not a copy. It must not free it, and a
// later ClearDeviceInfo empties what the pointer shows.
TEST(CPLCComBase, DeviceInformationIsOwnedByTheTransport)
{
    PlcConfig c;
    PlcConfigInit(&c);
    c.bMotorola = 1;
    c.ulBufferSize = 1024;
    TestTransport t(&c, nullptr, nullptr);
    EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.GetDeviceInfo(nullptr));
    // The texts and the address array come from the Plc allocation functions because the transport
    // releases them, first in ClearDeviceInfo and at the end when it is destroyed.
    t.DeviceInfo().pszNodeAddress = PlcStrDup("0001.0002");
    t.DeviceInfo().pwszVendorName = PlcWStrDup(u"vendor");
    t.DeviceInfo().pIpAddresses = static_cast<PlcIpAddress*>(PlcMemAlloc(sizeof(PlcIpAddress)));
    t.DeviceInfo().usNumIpAddresses = 1;
    t.DeviceInfo().ulTargetId = 5;
    PlcDeviceInfo* info = nullptr;
    ASSERT_EQ(0, t.GetDeviceInfo(&info));
    // Same address, so the checks after ClearDeviceInfo can go on reading through info.
    ASSERT_EQ(&t.DeviceInfo(), info);
    // Byte order and buffer size are taken over from the configuration; no test line set them in
    // the record.
    EXPECT_EQ(1, info->bMotorola);
    EXPECT_EQ(1024u, info->ulBufferSize);
    EXPECT_STREQ("0001.0002", info->pszNodeAddress);
    EXPECT_EQ(0, t.ClearDeviceInfo());
    EXPECT_EQ(nullptr, info->pszNodeAddress);
    EXPECT_EQ(nullptr, info->pIpAddresses);
    EXPECT_EQ(0u, info->ulTargetId);
    // Texts left in the record and both information records go with the transport.
    t.DeviceInfo().pszSerialNumber = PlcStrDup("SN");
    // Nothing is expected after this. The block exercises the destructor with texts in different
    // slots, where a memory checker would report a leak or a double release.
    auto* prj = static_cast<PrjInfo*>(PlcMemAlloc(sizeof(PrjInfo)));
    prj->apszText[0] = PlcStrDup("a");
    prj->apszText[4] = PlcStrDup("e");
    t.SetPrjInfo(prj);
    auto* app = static_cast<PrjInfo*>(PlcMemAlloc(sizeof(PrjInfo)));
    app->apszText[2] = PlcStrDup("c");
    t.SetAppInfo(app);
    PlcConfigFree(&c);
}

// The slots later services fill answer "not supported" now; those whose table
// says "result -2" succeed and put it into the service result. The legacy
// services go to SendService, which answers -2 here: a failed exchange.
TEST(CPLCComBase, SlotsNotSupportedByTheBase)
{
    TestTransport t(nullptr, nullptr, nullptr);
    // Shared by all rows: the calls capture it by reference, and the loop resets it before each
    // one.
    RTS_I32 lr = 0;
    char buf[16] = "";
    struct Case {
        const char* slot;
        std::function<RTS_I32()> call;
        RTS_I32 ret;
        // 1 occurs nowhere as a real result in the table, so it marks a result that was not
        // written.
        RTS_I32 serviceResult; // 1: not written
    };
    // Four kinds of rows: plain -2 without a result, 0 with -2 in the result, 0 for steps that
    // need no work here, and legacy services that report the failed exchange. Most of the last
    // kind turn it into -1, but the status, reset and retain calls pass the -2 on. DownloadFile
    // stops earlier, at its local file.
    const Case cases[] = {
        {"ScanNetwork", [&] { return t.ScanNetwork(nullptr, nullptr); }, -2, 1},
        {"SetConfigInteractive", [&] { return t.SetConfigInteractive(nullptr, nullptr, 0); }, -2, 1},
        {"CreateSession", [&] { return t.CreateSession("c", nullptr, nullptr, 0); }, 0, 1},
        {"CheckConnectResult", [&] { return t.CheckConnectResult(); }, 0, 1},
        {"SetProjectName", [&] { return t.SetProjectName("p"); }, 0, 1},
        {"CheckConnection", [&] { return t.CheckConnection(); }, 0, 1},
        {"GetPlcStatus", [&] { RTS_I32 s = 0; return t.GetPlcStatus(&s); }, -2, 1},
        {"SetPlcStatus", [&] { return t.SetPlcStatus(1); }, -2, 1},
        {"ResetPlc", [&] { return t.ResetPlc(0); }, -2, 1},
        {"GetApplicationList", [&] { RTS_UI32 n = 0; return t.GetApplicationList(nullptr, &n); }, -2, 1},
        {"CheckAppFileConsistency", [&] { return t.CheckAppFileConsistency(&lr, "a", nullptr, nullptr); }, -2, 1},
        {"GetApplicationStatus", [&] { RTS_I32 s = 0; return t.GetApplicationStatus(&s, "a"); }, -2, 1},
        {"SetApplicationStatus", [&] { return t.SetApplicationStatus(0, "a"); }, -2, 1},
        {"ResetApplication", [&] { return t.ResetApplication(0, "a"); }, -2, 1},
        {"GetResetOriginDeviceConfig", [&] { return t.GetResetOriginDeviceConfig(nullptr, nullptr, nullptr, &lr); }, 0, -2},
        {"ResetOriginDevice", [&] { return t.ResetOriginDevice(1, nullptr, &lr); }, 0, -2},
        {"GetDeviceOpMode", [&] { RTS_UI32 m = 0; return t.GetDeviceOpMode(&m); }, -2, 1},
        {"SetDeviceOpMode", [&] { return t.SetDeviceOpMode(1, &lr); }, -2, 1},
        {"LoadSymbolsOffline", [&] { return t.LoadSymbolsOffline(); }, -1, 1},
        {"GetSymbol", [&] { PlcSymbolDesc d; return t.GetSymbol("x", &d); }, -2, 1},
        {"ExpandSymbol", [&] { RTS_UI32 n; return t.ExpandSymbol("x", nullptr, &n); }, -2, 1},
        {"ReleaseExpandedSymbols", [&] { return t.ReleaseExpandedSymbols(nullptr); }, -2, 1},
        {"AddVarsToVarList", [&] { return t.AddVarsToVarList(nullptr, nullptr, 0, nullptr); }, -2, 1},
        {"RemoveVarsFromVarList", [&] { return t.RemoveVarsFromVarList(nullptr, nullptr, 0, nullptr); }, -2, 1},
        {"GetVarSizes", [&] { return t.GetVarSizes(nullptr, nullptr, 0, 0); }, -2, 1},
        {"GetChangedValues", [&] { return t.GetChangedValues(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, -2, 1},
        {"UploadFile", [&] { return t.UploadFile("a", "b", &lr); }, -1, -1},
        {"DownloadFile", [&] { return t.DownloadFile("a", "b", &lr); }, 0, -401}, // no local file "a"
        {"FileRename", [&] { return t.FileRename("a", "b", &lr); }, -1, -1},
        {"FileDelete", [&] { return t.FileDelete("a", &lr); }, -1, -1},
        {"CreateDirectory", [&] { return t.CreateDirectory("d", &lr); }, 0, -2},
        {"RenameDirectory", [&] { return t.RenameDirectory("d", "e", &lr); }, 0, -2},
        {"DeleteDirectory", [&] { return t.DeleteDirectory("d", &lr); }, 0, -2},
        {"ReadDirectory", [&] { StringPairList* l = nullptr; return t.ReadDirectory(&l, nullptr, &lr); }, -1, -1},
        {"ReloadBootproject", [&] { return t.ReloadBootproject(&lr); }, -1, -1},
        {"BootAppRegister", [&] { return t.BootAppRegister("a", &lr); }, 0, -2},
        {"BootAppReload", [&] { return t.BootAppReload("a", &lr); }, 0, -2},
        {"RetainSave", [&] { return t.RetainSave(buf, sizeof(buf), nullptr, &lr); }, -2, -1},
        {"RetainRestore", [&] { return t.RetainRestore(buf, sizeof(buf), nullptr, &lr); }, -2, -1},
        {"SendEcho", [&] { return t.SendEcho(nullptr, nullptr, &lr); }, -2, 1},
        {"CheckTarget", [&] { return t.CheckTarget(1, 2, 0, &lr); }, -1, -1},
        {"GetPrjInfo", [&] { PrjInfo* p = nullptr; return t.GetPrjInfo(&p); }, -1, 1},
        {"GetAppInfo", [&] { return t.GetAppInfo("a", nullptr, nullptr); }, -2, 1},
        {"ApplicationsBackup", [&] { return t.ApplicationsBackup("d", 0, 0, &lr); }, -2, 1},
        {"ApplicationsRestore", [&] { return t.ApplicationsRestore("d", 0, &lr); }, -2, 1},
        {"RenamePlc", [&] { return t.RenamePlc(u"n"); }, -2, 1},
        {"ReadV2DevInfo", [&] { return t.ReadV2DevInfo(); }, -1, 1},
    };
    for (const Case& c : cases) {
        // Set back before each call; otherwise a row that writes nothing would show the value of
        // the one before.
        lr = 1;
        EXPECT_EQ(c.ret, c.call()) << c.slot;
        EXPECT_EQ(c.serviceResult, lr) << c.slot;
    }
    // Service results are optional.
    EXPECT_EQ(0, t.CreateDirectory("d", nullptr));
    // A null result pointer is accepted on both paths, a slot that just answers and a legacy
    // service whose exchange fails.
    EXPECT_EQ(-1, t.FileDelete("a", nullptr));
}

// The interactive configuration slot takes what both of its callers pass: the
// handler's (configuration, device description) and the gateway form's
// (configuration, ignored, window value).
TEST(CPLCComBase, SetConfigInteractiveTakesBothCallForms)
{
    TestTransport t(nullptr, nullptr, nullptr);
    PlcConfig c;
    PlcConfigInit(&c);
    Params p;
    p.Str("Other", "x");
    // Called through the base because default arguments are taken from the static type. The short
    // forms thus use the defaults declared there.
    CPLCComBase& base = t;
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, base.SetConfigInteractive(&c, p.get()));
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, base.SetConfigInteractive(&c));
    EXPECT_EQ(PLCCOM_NOT_SUPPORTED, base.SetConfigInteractive(&c, nullptr, (RTS_UINTPTR)0x1234));
    PlcConfigFree(&c);
}

// Known codes give their constant's name. An unknown one still gives a usable text with the number
// in it, "PLCCOM_-999", so callers can print the return value as it is.
TEST(PlcComResults, Names)
{
    EXPECT_STREQ("PLCCOM_OK", PlcComResultName(0));
    EXPECT_STREQ("PLCCOM_NOT_SUPPORTED", PlcComResultName(-2));
    EXPECT_STREQ("PLCCOM_DUPLICATE_PLC_NAME", PlcComResultName(-526));
    EXPECT_STREQ("PLCCOM_-999", PlcComResultName(-999));
}

} // namespace
