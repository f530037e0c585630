// The V3 transport base: slot order, the slots not built yet, the device
// keys and address selection, the reply-header check, the raw exchange in its
// three buffer modes, and the connect result of a name resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "V3Fixture.h"
#include "os/SysEvent/SysEventItf.h"
#include "support/FakeClock.h"
#include "support/SimServiceTransport.h"

namespace rts::test {
namespace {

// The vtable index of a virtual member function (Itanium ABI: the pointer
// holds 1 + the byte offset into the vtable). The destructor takes two entries.
template <typename F> size_t VtableIndex(F f)
{
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "Itanium member pointers");
    uintptr_t raw[2];
    std::memcpy(raw, &f, sizeof(raw));
    // The first word of the pointer is 1 plus the byte offset, so with 8-byte pointers a raw value
    // of 17 gives (17 - 1) / 8 = entry 2. The second word holds the this-adjustment and plays no
    // part here.
    return (raw[0] - 1) / sizeof(void*);
}

// Compiled callers reach a virtual method by its vtable position, so moving, inserting or dropping
// one breaks them even where the source still compiles. The table pins each method to its number.
TEST(CPLCComBase3, SlotsKeepTheirOrder)
{
#define SLOT(name, n) {#name, VtableIndex(&CPLCComBase3::name), n}
    struct Row {
        const char* name;
        size_t index;
        size_t slot;
    };
    const Row rows[] = {
        SLOT(GetPlcComStatus, 1), SLOT(ScanNetwork, 2), SLOT(SetConfigInteractive, 3), SLOT(SetLoggerHandle, 4),
        SLOT(SetLogging, 5), SLOT(Log, 6), SLOT(Open, 7), SLOT(Close, 8), SLOT(CreateSession, 9), SLOT(Login, 10),
        SLOT(Logout, 11), SLOT(CheckConnectResult, 12), SLOT(SetProjectName, 13), SLOT(CheckProjectIds, 14),
        SLOT(CheckConnection, 15), SLOT(GetAuxValue, 16), SLOT(GetProjectName, 17), SLOT(GetPlcStatus, 18),
        SLOT(SetPlcStatus, 19), SLOT(ResetPlc, 20), SLOT(GetApplicationList, 21), SLOT(CheckAppFileConsistency, 22),
        SLOT(GetApplicationStatus, 23), SLOT(SetApplicationStatus, 24), SLOT(ResetApplication, 25),
        SLOT(GetResetOriginDeviceConfig, 26), SLOT(ResetOriginDevice, 27), SLOT(GetDeviceOpMode, 28),
        SLOT(SetDeviceOpMode, 29), SLOT(LoadSymbols, 30), SLOT(LoadSymbolsOffline, 31), SLOT(DeleteSymbols, 32),
        SLOT(GetSymbols, 33), SLOT(GetSymbolAddress, 34), SLOT(GetSymbol, 35), SLOT(ExpandSymbol, 36),
        SLOT(ReleaseExpandedSymbols, 37), SLOT(DefineVarList, 38), SLOT(DeleteVarList, 39),
        SLOT(AddVarsToVarList, 40), SLOT(RemoveVarsFromVarList, 41), SLOT(GetVarSizes, 42), SLOT(SendVarList, 43),
        SLOT(ReadVarList, 44), SLOT(GetValues, 45), SLOT(GetChangedValues, 46), SLOT(WriteVarList, 47),
        SLOT(WriteVars, 48), SLOT(SendService, 49), SLOT(SetByteOrder, 50), SLOT(SetTimeout, 51),
        SLOT(GetTimeout, 52), SLOT(GetNumTries, 53), SLOT(GetAuxHandle, 54), SLOT(SetCredentials, 55),
        SLOT(SaveCredentials, 56), SLOT(RestoreCredentials, 57), SLOT(UploadFile, 58), SLOT(DownloadFile, 59),
        SLOT(FileRename, 60), SLOT(FileDelete, 61), SLOT(CreateDirectory, 62), SLOT(RenameDirectory, 63),
        SLOT(DeleteDirectory, 64), SLOT(ReadDirectory, 65), SLOT(ReloadBootproject, 66), SLOT(BootAppRegister, 67),
        SLOT(BootAppReload, 68), SLOT(RetainSave, 69), SLOT(RetainRestore, 70), SLOT(SendEcho, 71),
        SLOT(CheckTarget, 72), SLOT(GetPrjInfo, 73), SLOT(GetAppInfo, 74), SLOT(ApplicationsBackup, 75),
        SLOT(ApplicationsRestore, 76), SLOT(GetSessionId, 77), SLOT(GetDeviceInfo, 78), SLOT(RenamePlc, 79),
        SLOT(ReadV2DevInfo, 80), SLOT(ClearDeviceInfo, 81), SLOT(SendService3, 82), SLOT(MONILoadSymbols, 83),
        SLOT(MONIDeleteSymbols, 84), SLOT(MONIGetSymbols, 85), SLOT(MONIGetSymbolAddress, 86),
        SLOT(MONICheckProjectIds, 87), SLOT(MONIExpandSymbol, 88), SLOT(MONIReleaseExpandedSymbols, 89),
        SLOT(MONIDefineVarList, 90), SLOT(MONIDeleteVarList, 91), SLOT(MONIAddVarsToVarList, 92),
        SLOT(MONIRemoveVarsFromVarList, 93), SLOT(MONIGetVarSizes, 94), SLOT(MONISendVarList, 95),
        SLOT(MONIGetValues, 96), SLOT(MONIGetChangedValues, 97), SLOT(MONIWriteVarList, 98), SLOT(MONIWriteVars, 99),
    };
#undef SLOT
    // The loop checks just the rows that are present, so a row lost from the table would pass
    // unnoticed without this count.
    ASSERT_EQ(99u, sizeof(rows) / sizeof(rows[0]));
    // The destructor takes indexes 0 and 1, hence slot 1 is expected at index 2 and slot 99 at
    // index 100.
    for (const Row& r : rows)
        EXPECT_EQ(r.slot + 1, r.index) << r.name << " (the destructor takes two entries)";
}

// What the slots of later services answer until they are built.
TEST(CPLCComBase3, SlotsOfLaterServices)
{
    ScriptedTransport t;
    RTS_I32 lr = 0;
    char buf[16] = "";
    RTS_UI32 n = 0;
    struct Case {
        const char* slot;
        std::function<RTS_I32()> call;
        RTS_I32 ret;
        RTS_I32 serviceResult; // 1: not written
    };
    // A case that returns lr itself has the same value in both columns, as DefineVarList with -1
    // and -1. CheckTarget returns -2 and also writes it to lr. A case that never gets &lr keeps
    // the 1.
    const Case cases[] = {
        {"Open", [&] { return t.Open(); }, -1, 1},
        {"Close", [&] { return t.Close(); }, -1, 1},
        {"SetProjectName", [&] { return t.SetProjectName("p"); }, 0, 1},
        {"GetProjectName", [&] { return t.GetProjectName(buf, sizeof(buf)); }, -1, 1},
        {"LoadSymbolsOffline", [&] { return t.LoadSymbolsOffline(); }, -1, 1},
        // the variable-list slots refuse missing arguments; no names to write is done
        {"DefineVarList", [&] { t.DefineVarList(nullptr, 0, 0, 0, &lr); return lr; }, -1, -1},
        {"ReadVarList", [&] { return t.ReadVarList(nullptr, nullptr, nullptr); }, -1, 1},
        {"WriteVars", [&] { return t.WriteVars(nullptr, 0, nullptr, nullptr); }, 0, 1},
        {"CheckTarget", [&] { return t.CheckTarget(1, 2, 0, &lr); }, -2, -2},
        {"ReadV2DevInfo", [&] { return t.ReadV2DevInfo(); }, -2, 1},
        // without a symbol file or a symbol, nothing to load or hand out
        {"MONILoadSymbols", [&] { return t.MONILoadSymbols(); }, -503, 1},
        {"MONIGetSymbolAddress", [&] { return t.MONIGetSymbolAddress(0, buf, sizeof(buf)); }, -517, 1},
        {"MONIExpandSymbol", [&] { return t.MONIExpandSymbol("x", nullptr, &n); }, -523, 1},
        {"MONIReleaseExpandedSymbols", [&] { return t.MONIReleaseExpandedSymbols(nullptr); }, -1, 1},
        {"MONIDefineVarList", [&] { t.MONIDefineVarList(nullptr, 0, 0, 0, &lr); return lr; }, -517, -517},
        {"MONIGetChangedValues",
         [&] { return t.MONIGetChangedValues(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, -2, 1},
        {"MONIWriteVars", [&] { return t.MONIWriteVars(nullptr, 0, nullptr, nullptr); }, -1, 1},
    };
    for (const Case& c : cases) {
        // No case expects 1 from a service, so finding it afterwards proves that the call left lr
        // alone. It is set again for each case because an earlier one may have written it.
        lr = 1;
        EXPECT_EQ(c.ret, c.call()) << c.slot;
        EXPECT_EQ(c.serviceResult, lr) << c.slot;
    }
    EXPECT_TRUE(t.requests.empty()) << "none of them sends anything";
    EXPECT_EQ(0u, t.GetSessionId());
    t.SetSession(0x1234);
    EXPECT_EQ(0x1234u, t.GetSessionId());
}

// Reads the keys through the fields the test transport exposes.
class KeyReader : public SimServiceTransport {
public:
    // Sim() is static because it is evaluated as a base-class argument, before the KeyReader
    // object exists.
    KeyReader(const PlcConfig* pConfig, const DeviceDesc* pDevice) : SimServiceTransport(Sim(), pConfig, pDevice) {}
    static simctl::Config& Sim()
    {
        static simctl::Config c;
        return c;
    }
    std::string Name() const { return DeviceName() != nullptr ? Narrow(DeviceName()) : "<none>"; }
    // Shifts bind tighter than |, so the three switches become bits 0, 1 and 2: the first and the
    // third set to 1 give 1 | 0 | 4 = 5. The values must be 0 or 1, or the bits would overlap.
    RTS_I32 Flags() const { return DontExpandSimple() | DontExpandComplex() << 1 | DontLoadSymbols() << 2; }
};

// Type 1 comes without words, type 2 with words under an explicit address type, and type 0 either
// with words under an absent or unknown type or with no keys at all.
TEST(CPLCComBase3, AddressSelection)
{
    struct Case {
        const char* what;
        const char* addressType; // null: absent
        const char* deviceName;  // null: absent
        const char* address;     // null: absent
        RTS_I32 type;
        std::vector<RTS_UI16> words;
        std::string name;
        RTS_I32 empty;
    };
    // Words are read as hexadecimal and split at a dot or a colon: "0001.2345" gives 0x0001 and
    // 0x2345. Text that doesn't parse ends as type 1, and so does an empty address, which also
    // raises the empty flag. A DeviceName takes precedence over Address and leaves the words empty
    // even where Address would parse.
    const Case cases[] = {
        {"nothing", nullptr, nullptr, nullptr, 0, {}, "<none>", 0},
        {"node address, no type", nullptr, nullptr, "0001.2345", 0, {0x0001, 0x2345}, "0001.2345", 0},
        {"NAME in capitals", "NAME", nullptr, "0001.2345", 1, {}, "0001.2345", 0},
        {"address type", "address", nullptr, "0001:2345", 2, {0x0001, 0x2345}, "<none>", 0},
        {"not an address", nullptr, nullptr, "xyz", 1, {}, "xyz", 0},
        {"not an address, type address", "Address", nullptr, "xyz", 1, {}, "<none>", 0},
        {"empty address", nullptr, nullptr, "", 1, {}, "", 1},
        {"unknown type", "other", nullptr, "00A0", 0, {0x00A0}, "00A0", 0},
        {"DeviceName wins", nullptr, "plc-one", "0001.2345", 1, {}, "plc-one", 0},
        {"DeviceName over type address", "address", "plc-two", "0001", 1, {}, "plc-two", 0},
    };
    for (const Case& c : cases) {
        Params p;
        if (c.addressType != nullptr)
            p.Str("AddressType", c.addressType);
        if (c.deviceName != nullptr)
            p.Str("DeviceName", c.deviceName);
        if (c.address != nullptr)
            p.Str("Address", c.address);
        KeyReader t(nullptr, p.get());
        EXPECT_EQ(c.type, t.AddressType()) << c.what;
        EXPECT_EQ(c.words, t.PeerWords()) << c.what;
        EXPECT_EQ(c.name, t.Name()) << c.what;
        EXPECT_EQ(c.empty, t.AddressEmpty()) << c.what;
    }
    // a wide device name is taken as it is
    Params p;
    p.WStr("DeviceName", u"Ger\u00e4t");
    KeyReader t(nullptr, p.get());
    EXPECT_EQ(1, t.AddressType());
}

TEST(CPLCComBase3, DeviceKeysAndDefaults)
{
    {
        KeyReader t(nullptr, nullptr);
        EXPECT_EQ(nullptr, t.IpAddress());
        EXPECT_EQ(0, t.Port());
        EXPECT_EQ(PLCCOM3_RESOLVE_TIMEOUT_DEFAULT, t.ResolveTimeout());
        EXPECT_EQ(0, t.AddressType());
        ScriptedTransport bare;
        EXPECT_EQ(PLCCOMSTATUS_NOT_READY, bare.GetPlcComStatus()) << "the subclass sets 0";
    }
    struct Timeout {
        std::function<void(Params&)> set;
        RTS_UI32 expect;
    };
    // Values above 12000 are capped: 20000 becomes 12000, and -1 as an unsigned number is
    // 4294967295 and ends there too, as does the text "-5". Text may carry a base, so 16#1F4 is
    // 256 + 240 + 4 = 500. A given 0 is kept and not replaced by the default of 5000, since
    // CheckConnectResult() takes it as no check at all.
    const Timeout timeouts[] = {
        {[](Params&) {}, 5000},
        {[](Params& p) { p.Num("ResolvePlcNameTimeout", 20000); }, 12000},
        {[](Params& p) { p.Num("ResolvePlcNameTimeout", (RTS_UI32)-1); }, 12000},
        {[](Params& p) { p.Str("ResolvePlcNameTimeout", "-5"); }, 12000},
        {[](Params& p) { p.Str("ResolvePlcNameTimeout", "16#1F4"); }, 500},
        {[](Params& p) { p.Num("ResolvePlcNameTimeout", 12000); }, 12000},
        {[](Params& p) { p.Num("ResolvePlcNameTimeout", 0); }, 0},
    };
    for (const Timeout& c : timeouts) {
        Params p;
        c.set(p);
        KeyReader t(nullptr, p.get());
        EXPECT_EQ(c.expect, t.ResolveTimeout());
    }
    Params p;
    p.Str("IpAddress", "192.168.1.17").Str("Port", "16#2DC").Num("ClientAddressResolution", 1);
    p.Str("DeviceNameInProject", "Device").Str("ApplicationName", "App").Num("DontExpandSimpleTypeArrays", 1);
    p.Str("DontLoadSymbolsFromPlc", "2#1").Str("CipherSuite", "HIGH");
    KeyReader t(nullptr, p.get());
    EXPECT_STREQ("192.168.1.17", t.IpAddress());
    EXPECT_EQ(0x2DC, t.Port());
    EXPECT_EQ(1, t.ClientAddressResolution());
    EXPECT_STREQ("Device", t.DeviceNameInProject());
    EXPECT_STREQ("App", t.ApplicationName());
    EXPECT_EQ(1, t.ApplicationNameGiven());
    EXPECT_EQ(1 | 4, t.Flags());
    EXPECT_EQ(nullptr, t.CipherSuite()) << "read only when encryption is on";

    Params q;
    // An ApplicationName that is present but empty must read the same as an absent one: a null
    // pointer and not given.
    q.Num("ClientAddressResolution", 1).Num("RecallAddressInformation", 1).Str("ApplicationName", "");
    KeyReader u(nullptr, q.get());
    EXPECT_EQ(0, u.ClientAddressResolution()) << "recalled addresses switch the client's own resolution off";
    EXPECT_EQ(1, u.RecallAddressInformation());
    EXPECT_EQ(nullptr, u.ApplicationName());
    EXPECT_EQ(0, u.ApplicationNameGiven());
}

// The reply-header check: CheckConnection counts any answer, the outcome tells
// whether the answer was this service's.
TEST(CPLCComBase3, ReplyHeaderCheck)
{
    struct Case {
        const char* what;
        std::function<Bytes()> reply;
        Plccom3ExchangeOutcome outcome;
    };
    // A reply belongs to the request when its group is the request's with bit 0x80 set and its
    // service is the same: 1/1 is answered by 0x81/1. Raising byte 12 by 4 makes the header claim
    // four content bytes more than arrived; if that were accepted, reading the tags could run past
    // the end.
    const Case cases[] = {
        {"the service's reply", [] { return Reply(0x81, 1, {}); }, PLCCOM3_EXCHANGE_OK},
        {"request group", [] { return Reply(0x01, 1, {}); }, PLCCOM3_EXCHANGE_REFUSED},
        {"another service", [] { return Reply(0x81, 2, {}); }, PLCCOM3_EXCHANGE_REFUSED},
        {"another group", [] { return Reply(0x89, 1, {}); }, PLCCOM3_EXCHANGE_REFUSED},
        {"wrong protocol", [] { Bytes b = Reply(0x81, 1, {}); b[0] ^= 1; return b; }, PLCCOM3_EXCHANGE_REFUSED},
        {"content size past the bytes", [] { Bytes b = Reply(0x81, 1, {U16Tag(1, 0)}); b[12] += 4; return b; },
         PLCCOM3_EXCHANGE_REFUSED},
        {"short header", [] { return Bytes(10, 0); }, PLCCOM3_EXCHANGE_REFUSED},
        {"byte order of the other side", [] { return Reply(0x81, 1, {}, true); }, PLCCOM3_EXCHANGE_REFUSED},
    };
    for (const Case& c : cases) {
        ScriptedTransport t;
        t.replies.push_back(c.reply());
        EXPECT_EQ(0, t.CheckConnection()) << c.what << ": the controller answered";
        EXPECT_EQ(c.outcome, t.GetLastExchangeOutcome()) << c.what;
        ASSERT_EQ(1u, t.requests.size());
        // the request: the header of 1/1 with no content
        const Bytes& rq = t.requests[0];
        ASSERT_EQ(20u, rq.size());
        // The bytes 0x55, 0xCD are 0xCD55 with the low byte first. The group follows at offset 4
        // and the service at offset 6.
        EXPECT_EQ(0x55, rq[0]);
        EXPECT_EQ(0xCD, rq[1]);
        EXPECT_EQ(1, rq[4]);
        EXPECT_EQ(1, rq[6]);
    }
    LoggingConfig cfg;
    ScriptedTransport t(cfg.get());
    EXPECT_EQ(-1, t.CheckConnection()) << "no reply";
    EXPECT_EQ(PLCCOM3_EXCHANGE_FAILED, t.GetLastExchangeOutcome());
    t.failWith = PLCCOM_CONNECTION_LOST;
    EXPECT_EQ(PLCCOM_CONNECTION_LOST, t.CheckConnection());
    EXPECT_TRUE(LogContains("CheckConnection() failed, lResult=-547"));
}

// The raw exchange in its three buffer modes.
TEST(CPLCComBase3, SendServiceBufferModes)
{
    const Bytes request = {0x55, 0xCD, 16, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes reply = Reply(0x81, 1, {U32Tag(7, 0x11223344)});
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        EXPECT_EQ(0, t.SendService(request.data(), (RTS_UI32)request.size(), nullptr, nullptr)) << "result only";
        ASSERT_EQ(1u, t.requests.size());
        EXPECT_EQ(request, t.requests[0]);
    }
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        // A null out asks SendService() to allocate. The block then belongs to the caller, who
        // must release it with PlcMemFree().
        RTS_UI8* out = nullptr;
        RTS_UI32 len = 0;
        EXPECT_EQ(0, t.SendService(request.data(), (RTS_UI32)request.size(), &out, &len));
        ASSERT_NE(nullptr, out) << "a buffer of one communication buffer, the caller's now";
        EXPECT_EQ(reply.size(), len);
        EXPECT_EQ(reply, Bytes(out, out + len));
        PlcMemFree(out);
    }
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        RTS_UI8* out = nullptr;
        EXPECT_EQ(0, t.SendService(request.data(), (RTS_UI32)request.size(), &out, nullptr)) << "no length wanted";
        PlcMemFree(out);
    }
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        Bytes mine(reply.size(), 0xEE);
        // A non-null out means a caller's buffer: len goes in as its capacity and comes back as
        // the length of the reply. A reply that fills it to the last byte is still accepted.
        RTS_UI8* out = mine.data();
        RTS_UI32 len = (RTS_UI32)mine.size();
        EXPECT_EQ(0, t.SendService(request.data(), (RTS_UI32)request.size(), &out, &len)) << "exactly the capacity";
        EXPECT_EQ(reply, mine);
        EXPECT_EQ(reply.size(), len);
    }
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        // The vector has 8 bytes beyond the capacity stated in len, which is one byte less than
        // the reply. A write past the capacity thus lands in owned memory and shows up as a
        // changed 0xEE.
        Bytes mine(reply.size() - 1 + 8, 0xEE);
        RTS_UI8* out = mine.data();
        RTS_UI32 len = (RTS_UI32)reply.size() - 1;
        EXPECT_EQ(-1, t.SendService(request.data(), (RTS_UI32)request.size(), &out, &len))
            << "a reply longer than the capacity is refused, never cut";
        EXPECT_EQ(0u, len);
        EXPECT_EQ(Bytes(mine.size(), 0xEE), mine) << "nothing written past or into the caller's buffer";
    }
    {
        ScriptedTransport t;
        t.replies.push_back(reply);
        RTS_UI8 mine[64];
        RTS_UI8* out = mine;
        // A caller's buffer without a length has no known capacity, so the call must be refused
        // before the request goes out. A null length is accepted above only because SendService()
        // provides that buffer itself.
        EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.SendService(request.data(), (RTS_UI32)request.size(), &out, nullptr));
        EXPECT_TRUE(t.requests.empty()) << "nothing sent";
        EXPECT_EQ(PLCCOM_INVALID_PARAMETER, t.SendService(nullptr, 20, nullptr, nullptr));
    }
    {
        ScriptedTransport t; // no reply
        RTS_UI8* out = nullptr;
        RTS_UI32 len = 99;
        EXPECT_EQ(-1, t.SendService(request.data(), (RTS_UI32)request.size(), &out, &len));
        EXPECT_EQ(0u, len);
        PlcMemFree(out);
    }
}

// The connect result of a name resolution, under the fake clock.
class ConnectResult : public ::testing::Test {
protected:
    // As a fixture member the clock is in place before a test builds its transport, and it
    // outlives the transports that are local to the test.
    FakeClock clock{0x10000};
    LoggingConfig cfg;
};

TEST_F(ConnectResult, NotNeededWithoutResolutionOrTimeout)
{
    ScriptedTransport t(cfg.get());
    EXPECT_EQ(0, t.CheckConnectResult());
    Params p;
    p.Num("ResolvePlcNameTimeout", 0);
    ScriptedTransport u(cfg.get(), p.get());
    V3ResolveState* s = u.BeginResolve();
    // Two answers count as a duplicate name under a non-zero time-out, so the 0 below shows that
    // they are not evaluated here.
    s->Answer(nullptr, 0);
    s->Answer(nullptr, 0);
    EXPECT_EQ(0, u.CheckConnectResult()) << "a time-out of 0 checks nothing";
    s->Finish(); // the destructor waits for a running resolution by the (fake) clock
}

TEST_F(ConnectResult, CountsTheNodesThatAnswered)
{
    const RTS_UI16 words[2] = {0x0100, 0x4523};
    struct Case {
        int nodes;
        RTS_I32 result;
    };
    // No answer means that the name was not resolved and gives -1, one answer is the wanted case,
    // and from two on the name is ambiguous, whatever the exact number.
    for (Case c : {Case{0, -1}, Case{1, 0}, Case{2, PLCCOM_DUPLICATE_PLC_NAME}, Case{3, PLCCOM_DUPLICATE_PLC_NAME}}) {
        Params p;
        p.Str("Address", "0001.2345").Str("AddressType", "address");
        ScriptedTransport t(cfg.get(), p.get());
        V3ResolveState* s = t.BeginResolve();
        for (int i = 0; i < c.nodes; ++i)
            s->Answer(words, 2);
        s->Finish();
        EXPECT_EQ(c.result, t.CheckConnectResult()) << c.nodes;
        // With 0 or 1 answers the two words of the configured address stay. With 2 or more they
        // are cleared, so no word of an ambiguous address is left to connect to.
        EXPECT_EQ(c.nodes >= 2 ? 0u : 2u, t.PeerWordCount()) << "duplicates clear the address";
    }
    EXPECT_TRUE(LogContains("Several PLCs with the same node name"));
}

// The elapsed time has to be taken as an unsigned 32-bit difference. From 0xFFFFF000 to 0x00000100
// it is 0x1000 + 0x100 = 0x1100 = 4352, and to 0x00000500 it is 0x1500 = 5376.
TEST_F(ConnectResult, WaitsAcrossTheClockWrap)
{
    ScriptedTransport t(cfg.get());
    clock.Set(0xFFFFF000u);
    V3ResolveState* s = t.BeginResolve();
    clock.Set(0x00000100u); // 4352 ms later: still inside 5000
    // The peer thread gets a reference of its own and gives it back with Release(), so the state
    // stays alive for it whatever the transport does with its own.
    s->AddRef();
    std::atomic<bool> waited{false};
    // Tells the peer whether CheckConnectResult() has come back. The peer waits on it between its
    // two answers: a time-out there means that the call was still waiting, and sets waited to
    // true.
    RTS_HANDLE hReturned = SysEventCreate(nullptr, nullptr);
    std::thread peer([&] {
        // The second answer comes while the transport still waits: a transport
        // that reads 4352 as past 5000 returns within the 150 ms given to it.
        s->Answer(nullptr, 0);
        waited = SysEventWait(hReturned, 150) != ERR_OK;
        s->Answer(nullptr, 0);
        s->Finish();
        s->Release();
    });
    // The result needs both answers: a return before the second one could count one at most and
    // would not report a duplicate.
    EXPECT_EQ(PLCCOM_DUPLICATE_PLC_NAME, t.CheckConnectResult());
    SysEventSet(hReturned);
    // Joining comes before the event is deleted because the peer may still be waiting on it, and
    // before waited is read because the peer writes it.
    peer.join();
    SysEventDelete(hReturned);
    EXPECT_TRUE(waited.load()) << "it waited for the resolution rather than reading 4352 as past 5000";

    // 5376 ms across the wrap: past the time-out, so the answers so far decide
    ScriptedTransport u(cfg.get());
    // The clock is set back before BeginResolve(), as the time-out runs from the moment the
    // resolution begins.
    clock.Set(0xFFFFF000u);
    V3ResolveState* v = u.BeginResolve();
    v->Answer(nullptr, 0);
    clock.Set(0x00000500u);
    // The resolution is still unfinished here; once the time is up, one answer is enough for 0.
    EXPECT_EQ(0, u.CheckConnectResult());
    v->Finish();
}

// A resolve callback after the transport is gone reaches the shared state.
TEST_F(ConnectResult, LateCallbackAfterDestruction)
{
    auto* t = new ScriptedTransport(cfg.get());
    V3ResolveState* s = t->BeginResolve();
    s->AddRef(); // the callback's own reference
    // Without this step the destructor would wait for the resolution on a clock that nobody moves.
    // One millisecond past PLCCOM3_RESOLVE_WAIT_MS makes it give up and log the abort.
    clock.Advance(PLCCOM3_RESOLVE_WAIT_MS + 1);
    delete t;
    EXPECT_TRUE(LogContains("was abnormally aborted"));
    const RTS_UI16 words[1] = {0x0100};
    // The transport is gone, so this may touch nothing but the shared state; the answer is still
    // counted there.
    s->Answer(words, 1);
    s->Finish();
    EXPECT_EQ(1u, s->Nodes());
    s->Release(); // the last reference frees the state
}

} // namespace
} // namespace rts::test
