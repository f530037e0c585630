// The handler's configuration: the settings section of one controller read
// from a file or the same text in memory, the overlay mode, the fix-ups every
// configuration gets, the caller records, and the client information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "RondelTestConfig.h"
#include "RondelTestDir.h"
#include "RondelTestLogger.h"
#include "handler/CRondel/CRondel.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"

namespace {

// Reads what the handler keeps but does not hand out.
class RondelProbe : public CRondel {
public:
    using CRondel::m_bConfigLogged;
    using CRondel::m_bConnectOnly;
    using CRondel::m_bSendKeepAlive;
    using CRondel::m_bWriteThroughReadCache;
    using CRondel::m_bCheckDataChangeOnPlc;
    using CRondel::m_pszClientName;
    using CRondel::m_pszClientVendor;
    using CRondel::m_pszClientVersion;
    using CRondel::m_sClientNumber;

    // A null pointer asks GetConfig for the handler's own record instead of a copy, so the
    // reference shows the live values. Fetching it this way also clears m_bConfigLogged, so a test
    // that checks that flag must not call this in between.
    const PlcConfig& Config()
    {
        PlcConfig* c = nullptr;
        GetConfig(&c, nullptr);
        return *c;
    }
    // Works like Config() for the device record; the null first argument leaves the configuration
    // out.
    const DeviceDesc& Device()
    {
        DeviceDesc* d = nullptr;
        GetConfig(nullptr, &d);
        return *d;
    }
    // Passes the text with its exact length, without counting a terminator, and returns what the
    // handler's parser returns: 0 for success, -1 when no configuration was found.
    RTS_I32 Read(const std::string& text) { return SetConfigFromBuffer(text.data(), (RTS_UI32)text.size()); }
};

// Keeps a null string apart from an empty one, so a table row can expect "(none)" for a field that
// was never set.
std::string Text(const char* psz)
{
    return psz != nullptr ? psz : "(none)";
}

// Keeps only the low byte of each character, which is enough for the plain ASCII names used here.
// A null pointer gives an empty text.
std::string Narrow(const RTS_WCHAR* pw)
{
    std::string s;
    for (; pw != nullptr && *pw != 0; ++pw)
        s += static_cast<char>(*pw);
    return s;
}

// Writes one parameter as its name, a letter for the type and the value, such as A=s:1 for a
// string or A=n:1 for a number. The letter matters because the same value may arrive in either
// form.
std::string ParamText(const DeviceParam& p)
{
    std::ostringstream o;
    o << Text(p.pszName) << "=";
    // A parameter without a value has to leave here, since the switch below reads through pValue.
    if (p.pValue == nullptr)
        return o.str() + "(no value)";
    switch (p.pValue->ulType) {
    case DEVICE_PARAM_STRING: o << "s:" << Text(p.pValue->v.pszValue); break;
    case DEVICE_PARAM_WSTRING: o << "w:" << Narrow(p.pValue->v.pwszValue); break;
    case DEVICE_PARAM_NUMBER: o << "n:" << p.pValue->v.ulValue; break;
    default: o << "type " << p.pValue->ulType;
    }
    return o.str();
}

// Keeps the order of the array, so a comparison also checks the position of each parameter. A
// device without parameters gives an empty text.
std::string Params(const DeviceDesc& d)
{
    std::string all;
    // Every entry below ulNumParams must be filled. A parameter needs both its name line and its
    // value line: in the row with gaps, index 1 has no name and index 2 no value, so both are
    // dropped and D moves up behind A, giving "A=s:1;D=s:4".
    for (RTS_UI32 i = 0; i < d.ulNumParams; ++i)
        all += (i != 0 ? ";" : "") + ParamText(d.pParams[i]);
    return all;
}

// Every field of both records, one text, for comparing two reads.
std::string Dump(RondelProbe& r)
{
    const PlcConfig& c = r.Config();
    const DeviceDesc& d = r.Device();
    std::ostringstream o;
    // The casts make the flags print as digits; a flag of a one-byte type would otherwise go into
    // the stream as a raw character.
    o << c.ulId << "|" << Text(c.pszName) << "|" << c.it << "|" << int(c.bActive) << int(c.bMotorola)
      << int(c.bLogin) << int(c.bLogToFile) << int(c.bPreCheckIdentity) << "|" << c.ulTimeout << "|"
      << c.ulNumTries << "|" << c.ulWaitTime << "|" << c.ulReconnectTime << "|" << Text(c.pszHwType) << "|"
      << c.ulHwVersion << "|" << c.ulBufferSize << "|" << Text(c.pszProjectName) << "|" << Text(c.pszDllDirectory)
      << "|" << c.ulLogFilter << "|";
    // The gateway record exists only when something has set it. Without it nothing is written
    // between the two bars, so a missing record still differs from an empty one, which leaves its
    // commas.
    if (c.gwc != nullptr)
        o << Text(c.gwc->pszDeviceName) << "," << Text(c.gwc->pszAddress) << "," << c.gwc->ulPort << ","
          << Text(c.gwc->pszPassword);
    o << "|" << Text(d.pszName) << "|" << Text(d.pszInstance) << "|" << Text(d.pszProject) << "|" << Params(d);
    return o.str();
}

// Names one controller at index 0 and ends inside its section, so whatever a test appends belongs
// to [PLC:P1].
const char kHead[] = "[Server]\nPLC0=P1\n[PLC:P1]\n";

// ---- one key of the section, and where it lands ----------------------------------

struct KeyCase {
    // Also becomes the end of the test's name, so it must be unique in the table and use only
    // letters and digits.
    const char* label;
    const char* lines; // of section "PLC:P1"
    // Returns a std::string, so the comparison with expected is by content and not by pointer.
    std::function<std::string(RondelProbe&)> field;
    const char* expected;
};

// Takes an unsigned 32-bit value, so a stored -1 reads 4294967295, and one-byte flags come out as
// numbers and not as characters.
std::string Num(RTS_UI32 v)
{
    return std::to_string(v);
}

// Numbers may carry their base in front: 16#FF is 255 and 8#20 is 2 * 8 = 16. waittime and
// reconnecttime are given in seconds and kept in milliseconds, so 3 becomes 3000, but -1 is kept
// as it is and not multiplied. Values below the least are raised: timeout 500 to 1000, tries 0 to
// 1. A key that isn't matched exactly, by case or by a blank before the equals sign, is ignored,
// and the default of 10000 shows through.
const KeyCase kKeyCases[] = {
    {"Project", "project=Proj\n", [](RondelProbe& r) { return Text(r.Config().pszProjectName); }, "Proj"},
    {"EmptyProjectIsNone", "project=\n", [](RondelProbe& r) { return Text(r.Config().pszProjectName); }, "(none)"},
    {"ValueNotTrimmed", "project= P \n", [](RondelProbe& r) { return Text(r.Config().pszProjectName); }, " P "},
    {"InterfaceKesp3", "interfacetype=KESP3\n", [](RondelProbe& r) { return Num(r.Config().it); }, "7"},
    {"InterfaceGateway3", "interfacetype=GATEWAY3\n", [](RondelProbe& r) { return Num(r.Config().it); }, "5"},
    {"InterfaceSimulation", "interfacetype=SIMULATION\n", [](RondelProbe& r) { return Num(r.Config().it); }, "1"},
    {"InterfaceIsCaseSensitive", "interfacetype=kesp3\n", [](RondelProbe& r) { return Num(r.Config().it); }, "0"},
    {"DllDirectory", "dlldirectory=/opt/lib\n", [](RondelProbe& r) { return Text(r.Config().pszDllDirectory); },
     "/opt/lib"},
    {"LogFilterHexAndEventsOn", "logfilter=16#FF\nlogevents=1\n",
     [](RondelProbe& r) { return Num(r.Config().ulLogFilter) + "," + Num(r.Config().bLogToFile); }, "255,1"},
    {"LogEventsOnlyOneSwitchesOn", "logevents=2\n", [](RondelProbe& r) { return Num(r.Config().bLogToFile); }, "0"},
    {"ActiveAndMotorola", "active=0\nmotorola=1\n",
     [](RondelProbe& r) { return Num(r.Config().bActive) + "," + Num(r.Config().bMotorola); }, "0,1"},
    {"NoLoginInverted", "interfacetype=KESP\nnologin=1\n", [](RondelProbe& r) { return Num(r.Config().bLogin); },
     "0"},
    {"NoLoginForcedBackForKesp3", "interfacetype=KESP3\nnologin=1\n",
     [](RondelProbe& r) { return Num(r.Config().bLogin); }, "1"},
    {"NoLoginForcedBackForGateway3", "interfacetype=GATEWAY3\nnologin=1\n",
     [](RondelProbe& r) { return Num(r.Config().bLogin); }, "1"},
    {"PreCheckAndOctalBufferSize", "precheckidentity=1\nbuffersize=8#20\n",
     [](RondelProbe& r) { return Num(r.Config().bPreCheckIdentity) + "," + Num(r.Config().ulBufferSize); }, "1,16"},
    {"HwVersionSetsTheType", "qk9version=2\n",
     [](RondelProbe& r) { return Num(r.Config().ulHwVersion) + "," + Text(r.Config().pszHwType); }, "2,PemraQk9"},
    {"HwVersionZeroNoType", "qk9version=0\n", [](RondelProbe& r) { return Text(r.Config().pszHwType); }, "(none)"},
    {"TimeoutHex", "timeout=16#2710\n", [](RondelProbe& r) { return Num(r.Config().ulTimeout); }, "10000"},
    {"TimeoutRaisedToTheLeast", "timeout=500\n", [](RondelProbe& r) { return Num(r.Config().ulTimeout); }, "1000"},
    {"KeysAreCaseSensitive", "Timeout=5000\n", [](RondelProbe& r) { return Num(r.Config().ulTimeout); }, "10000"},
    {"NoBlankBeforeEquals", "timeout =5000\n", [](RondelProbe& r) { return Num(r.Config().ulTimeout); }, "10000"},
    {"TriesZeroBecomesOne", "tries=0\n", [](RondelProbe& r) { return Num(r.Config().ulNumTries); }, "1"},
    {"WaitTimeInSeconds", "waittime=3\n", [](RondelProbe& r) { return Num(r.Config().ulWaitTime); }, "3000"},
    {"WaitTimeMinusOneStays", "waittime=-1\n", [](RondelProbe& r) { return Num(r.Config().ulWaitTime); },
     "4294967295"},
    {"ReconnectInSeconds", "reconnecttime=5\n", [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); },
     "5000"},
    {"ReconnectMinusOneStays", "reconnecttime=-1\n", [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); },
     "4294967295"},
    {"ReconnectZeroRaised", "interfacetype=KESP3\nreconnecttime=0\n",
     [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); }, "1000"},
    {"ReconnectZeroForSimulation", "interfacetype=SIMULATION3\nreconnecttime=0\n",
     [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); }, "20000"},
    {"NoGatewayKeysNoRecord", "timeout=2000\n",
     [](RondelProbe& r) { return std::string(r.Config().gwc == nullptr ? "none" : "made"); }, "none"},
    {"GatewayRecordWithCurrentPort", "interfacetype=GATEWAY3\ngateway=Tcp/Ip\ngatewayaddress=10.0.0.1\n",
     [](RondelProbe& r) {
         // gwc can be read without a check because the row names gateway keys, and one such key is
         // enough to create the record. The row gives no port, so 1217 comes from the interface
         // type; the older GATEWAY gets 1210 instead.
         return Text(r.Config().gwc->pszDeviceName) + "," + Text(r.Config().gwc->pszAddress) + "," +
                Num(r.Config().gwc->ulPort);
     },
     "Tcp/Ip,10.0.0.1,1217"},
    {"GatewayPortOfTheOlderGateway", "interfacetype=GATEWAY\ngatewayaddress=10.0.0.1\n",
     [](RondelProbe& r) { return Num(r.Config().gwc->ulPort); }, "1210"},
    {"GatewayPortAndPassword", "gatewayport=1234\ngatewaypassword=pw\n",
     [](RondelProbe& r) { return Num(r.Config().gwc->ulPort) + "," + Text(r.Config().gwc->pszPassword); },
     "1234,pw"},
    {"DeviceAndInstance", "device=Dev\ninstance=Inst\n",
     [](RondelProbe& r) { return Text(r.Device().pszName) + "," + Text(r.Device().pszInstance); }, "Dev,Inst"},
    {"GatewayGetsTheDefaultInstance", "interfacetype=GATEWAY\n",
     [](RondelProbe& r) { return Text(r.Device().pszInstance); }, "DefaultInstance"},
    {"Parameters", "parameters=2\nparameter0=A\nvalue0=1\nparameter1=B\nvalue1=x y\n",
     [](RondelProbe& r) { return Params(r.Device()); }, "A=s:1;B=s:x y"},
    {"ParameterCountInHex", "parameters=16#2\nparameter0=A\nvalue0=1\nparameter1=B\nvalue1=2\n",
     [](RondelProbe& r) { return Params(r.Device()); }, "A=s:1;B=s:2"},
    {"ParameterGapsLeaveNoHole",
     "parameters=4\nparameter0=A\nvalue0=1\nvalue1=orphan\nparameter2=C\nparameter3=D\nvalue3=4\n",
     [](RondelProbe& r) { return Params(r.Device()); }, "A=s:1;D=s:4"},
    {"ParameterCountBeyondTheCap", "parameters=2147483647\nparameter0=A\nvalue0=1\nparameter1000=Z\nvalue1000=9\n",
     [](RondelProbe& r) { return Params(r.Device()); }, "A=s:1"},
    {"DeviceNameIsWide", "parameters=1\nparameter0=DeviceName\nvalue0=\"m\\00y\\00\\41\\00\"\n",
     [](RondelProbe& r) { return Params(r.Device()); }, "DeviceName=w:myA"},
    {"DeviceFlags",
     "parameters=4\nparameter0=ConnectOnly\nvalue0=1\nparameter1=SendKeepAlive\nvalue1=0\n"
     "parameter2=WriteThroughReadCache\nvalue2=1\nparameter3=CheckDataChangeOnPlc\nvalue3=16#1\n",
     [](RondelProbe& r) {
         // One digit per flag, in the order of the parameters above. The second one is 0 although
         // keep-alive is on by default, and the last shows that a flag's text may carry a base
         // too, 16#1 being 1.
         return Num(r.m_bConnectOnly) + Num(r.m_bSendKeepAlive) + Num(r.m_bWriteThroughReadCache) +
                Num(r.m_bCheckDataChangeOnPlc);
     },
     "1011"},
};

// GoogleTest finds this function by the argument's type and prints the label in its messages;
// without it a row would appear as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.label;
}

class RondelIniKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RondelIniKey, LandsInItsField)
{
    const KeyCase& c = GetParam();
    RondelProbe r;
    // Each row gets a handler of its own, so nothing is left over from another row. The read must
    // succeed before the field function runs, because some of them read through the gateway
    // record.
    ASSERT_EQ(r.Read(std::string(kHead) + c.lines), 0);
    EXPECT_EQ(Text(r.GetPlcName()), "P1");
    EXPECT_EQ(c.field(r), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, RondelIniKey, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.label); });

TEST(RondelIni, DefaultsWhereTheSectionIsSilent)
{
    RondelProbe r;
    // The section is there but holds no keys, so the values below are the handler's own defaults,
    // with times in milliseconds.
    ASSERT_EQ(r.Read(kHead), 0);
    const PlcConfig& c = r.Config();
    EXPECT_EQ(c.it, IT_KESP);
    EXPECT_EQ(c.ulTimeout, 10000u);
    EXPECT_EQ(c.ulNumTries, 3u);
    EXPECT_EQ(c.ulReconnectTime, 20000u);
    EXPECT_EQ(c.bLogin, 1);
    // Keep-alive is on unless a SendKeepAlive parameter turns it off.
    EXPECT_EQ(r.m_bSendKeepAlive, 1u);
    EXPECT_EQ(r.Device().ulNumParams, 0u);
}

TEST(RondelIni, SectionHeaderFoundAnywhereInItsLine)
{
    RondelProbe r;
    // The header counts even behind blanks, a semicolon and other text. The section ends at the
    // next header, so the 6000 under [Other] must not replace the 4000.
    ASSERT_EQ(r.Read("[Server]\nPLC0=P1\n  ;x [PLC:P1] here\ntimeout=4000\n[Other]\ntimeout=6000\n"), 0);
    EXPECT_EQ(r.Config().ulTimeout, 4000u);
}

TEST(RondelIni, ControllerMissingFromServerGivesNoConfiguration)
{
    RondelProbe r;
    // The handler looks for controller 0, and the list has only PLC1. The section of that other
    // controller isn't taken in its place.
    EXPECT_EQ(r.Read("[Server]\nPLC1=Other\n[PLC:Other]\ntimeout=2000\n"), -1);
    EXPECT_EQ(r.GetState(), STATE_NO_CONFIGURATION);

    RondelProbe empty;
    EXPECT_EQ(empty.SetConfigFromBuffer(nullptr, 0), -1);
    EXPECT_EQ(empty.GetState(), STATE_NO_CONFIGURATION);
    // A text larger than a settings file may be is not read at all.
    std::string huge = std::string(kHead) + "timeout=2000\n";
    // The text is valid up to here and is padded with semicolons to one byte over the limit, so
    // its size is the only reason for the refusal.
    huge.resize(CFGFILE_MAX_SIZE + 1, ';');
    RondelProbe tooLarge;
    EXPECT_EQ(tooLarge.Read(huge), -1);
    EXPECT_EQ(tooLarge.GetState(), STATE_NO_CONFIGURATION);
    RondelProbe noFile;
    EXPECT_EQ(noFile.ReadConfig("/nonexistent/dir/Rondel.ini"), -1);
    EXPECT_EQ(noFile.GetState(), STATE_NO_CONFIGURATION);
}

TEST(RondelIni, BufferAndFileOfTheSameTextGiveTheSameConfiguration)
{
    // Beta is PLC1, yet its section comes before Alpha's, so the section must be found through the
    // name and not by its position. The lines end in CR LF, and no value may keep the CR. The
    // timeout 16#1388 is 4096 + 768 + 128 + 8 = 5000.
    const std::string text =
        "; settings\r\n[Server]\r\nPLCs=2\r\nPLC0=Alpha\r\nPLC1=Beta\r\n"
        "[PLC:Beta]\r\nproject=Proj\r\ninterfacetype=GATEWAY3\r\nlogfilter=16#1F\r\nlogevents=1\r\n"
        "active=1\r\nmotorola=1\r\nnologin=1\r\nbuffersize=2000\r\nqk9version=3\r\ntimeout=16#1388\r\n"
        "tries=2\r\nwaittime=4\r\nreconnecttime=-1\r\ngateway=Tcp/Ip\r\ngatewayaddress=192.168.1.5\r\n"
        "gatewayport=1300\r\ndevice=Dev\r\ninstance=Inst\r\nparameters=3\r\nparameter0=DeviceName\r\n"
        "value0=\"\\41\\00b\\00c\\00\"\r\nparameter1=Port\r\nvalue1=11740\r\nparameter2=ConnectOnly\r\nvalue2=1\r\n"
        "[PLC:Alpha]\r\ntimeout=3000\r\n";
    rts::test::RondelTestDir dir;
    const std::string file = dir.Write("Rondel.ini", text);

    RondelProbe fromBuffer;
    RondelProbe fromFile;
    // The id set before the read chooses the entry of [Server]: 1 leads to PLC1 and so to Beta.
    // Both handlers need the same id, or they would read different sections.
    ASSERT_EQ(rts::test::ConfigureRondel(fromBuffer, [](PlcConfig& c) { c.ulId = 1; }), 0);
    ASSERT_EQ(rts::test::ConfigureRondel(fromFile, [](PlcConfig& c) { c.ulId = 1; }), 0);

    ASSERT_EQ(fromBuffer.Read(text), 0);
    ASSERT_EQ(fromFile.ReadConfig(file.c_str()), 0);
    EXPECT_EQ(Dump(fromBuffer), Dump(fromFile));
    // Two reads that went wrong in the same way would still be equal, so some values are checked
    // against the text itself.
    EXPECT_EQ(Text(fromBuffer.GetPlcName()), "Beta");
    EXPECT_EQ(fromBuffer.Config().ulTimeout, 5000u);
    EXPECT_EQ(Params(fromBuffer.Device()), "DeviceName=w:Abc;Port=s:11740;ConnectOnly=s:1");
}

TEST(RondelIni, BufferIsReadInMemoryAndLeavesNoFile)
{
    // The text may hold passwords: it is never written out. A folder in the
    // way of the old scratch file's name shows that no file is needed.
    CRondel first; // the runtime's own folders are made at its start, before the folder is entered
    rts::test::RondelTestDir dir;
    std::filesystem::create_directory(dir.Dir() / "ConfigTemp.ini");
    const std::filesystem::path before = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it has to be put back before later tests
    // run and before the test folder goes away.
    std::filesystem::current_path(dir.Dir());
    {
        RondelProbe r;
        // Expects rather than asserts, because an assertion would leave the test on failure
        // without putting the working folder back.
        EXPECT_EQ(r.Read(std::string(kHead) + "gatewaypassword=secret\ntimeout=2500\n"), 0);
        EXPECT_EQ(r.Config().ulTimeout, 2500u);
    }
    std::filesystem::current_path(before);
    for (const auto& e : std::filesystem::directory_iterator(dir.Dir()))
        if (e.path().filename() != "ConfigTemp.ini")
            ADD_FAILURE() << "left behind: " << e.path();
    // The folder in the way must also be empty, since a file written into it would escape the loop
    // above.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Dir() / "ConfigTemp.ini"));
}

TEST(RondelIni, WithoutOverlayASecondReadStartsFromDefaults)
{
    RondelProbe r;
    // The first read fills a timeout, a parameter and a gateway record, so that anything carried
    // over into the second read would be seen.
    ASSERT_EQ(r.Read("[Server]\nPLC0=P1\nPLC1=P2\n[PLC:P1]\ntimeout=3000\nparameters=1\nparameter0=A\nvalue0=1\n"
                     "gateway=Tcp/Ip\n[PLC:P2]\nmotorola=1\n"),
              0);
    ASSERT_EQ(r.Config().ulTimeout, 3000u);
    // Moves the handler on to PLC1, which is P2. Its section names only motorola, so all other
    // values must come from the defaults.
    ASSERT_EQ(rts::test::ConfigureRondel(r, [](PlcConfig& c) { c.ulId = 1; }), 0);
    ASSERT_EQ(r.Read("[Server]\nPLC0=P1\nPLC1=P2\n[PLC:P2]\nmotorola=1\n"), 0);
    EXPECT_EQ(Text(r.GetPlcName()), "P2");
    EXPECT_EQ(r.Config().ulTimeout, 10000u);
    EXPECT_EQ(r.Config().bMotorola, 1);
    // The gateway line stood in P1's section, so its record must be gone and not merely emptied.
    EXPECT_EQ(r.Config().gwc, nullptr);
    EXPECT_EQ(r.Device().ulNumParams, 0u);
}

TEST(RondelIni, OverlayKeepsWhatTheFileDoesNotNameAndPutsTheFileFirst)
{
    rts::test::DeviceDescBuilder device;
    // The ConfigIsOverloadable parameter switches the overlay on: the next read then changes only
    // what the text names and keeps the rest of these records.
    device.Num("ConfigIsOverloadable", 1).Str("A", "1").Str("B", "2");
    RondelProbe r;
    ASSERT_EQ(rts::test::ConfigureRondel(
                  r,
                  [](PlcConfig& c) {
                      c.it = IT_GATEWAY3;
                      c.ulTimeout = 7000;
                      // The text below names only a new address, so the password and the port 999
                      // show that the gateway record is changed in place and not built anew.
                      c.gwc = rts::test::NewGateway("old-address", "kept-password", 999);
                  },
                  device.get()),
              0);

    ASSERT_EQ(r.Read(std::string(kHead) +
                     "gatewayaddress=new-address\nparameters=2\nparameter0=B\nvalue0=20\nparameter1=C\nvalue1=3\n"),
              0);
    EXPECT_EQ(r.Config().ulTimeout, 7000u);
    EXPECT_EQ(r.Config().it, IT_GATEWAY3);
    EXPECT_EQ(Text(r.Config().gwc->pszAddress), "new-address");
    EXPECT_EQ(Text(r.Config().gwc->pszPassword), "kept-password");
    EXPECT_EQ(r.Config().gwc->ulPort, 999u);
    // The text's parameters come first, in their own order, followed by the older ones it doesn't
    // name. B appears once, with 20 in place of 2, and A moves to the end. ConfigIsOverloadable
    // itself is no longer in the list.
    EXPECT_EQ(Params(r.Device()), "B=s:20;C=s:3;A=s:1");
}

// ---- controller ids by name -----------------------------------------------------

TEST(RondelIni, PlcIdByName)
{
    rts::test::RondelTestDir dir;
    // With PLCs=4 only the indexes 0 to 3 are searched, so P4 at index 4 isn't found. The missing
    // PLC1 doesn't end the search, and of the two entries named P2 the lower index wins, giving 2.
    const std::string file = dir.Write("ids.ini", "[Server]\nPLCs=4\nPLC0=P0\nPLC2=P2\nPLC3=P2\nPLC4=P4\n");
    RondelProbe r;
    const struct {
        const char* name;
        // -1 stands for not found, which also covers a name in the wrong case and a null name.
        RTS_I32 expected;
    } cases[] = {{"P0", 0}, {"P2", 2}, {"p2", -1}, {"P4", -1}, {"PX", -1}, {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(r.GetPlcIdByName(c.name, file.c_str()), c.expected) << Text(c.name);
    EXPECT_EQ(r.GetPlcIdByName("P0", nullptr), -1);
}

// ---- caller records and the fix-ups ------------------------------------------------

struct FixCase {
    const char* label;
    // Changes the configuration and the device before the handler takes them over; the field
    // function then reads what the handler made of them.
    std::function<void(PlcConfig&, rts::test::DeviceDescBuilder&)> setup;
    std::function<std::string(RondelProbe&)> field;
    const char* expected;
};

// These rows pass records directly, without any settings text, to show that the fix-ups belong to
// SetConfig's road as well and not just to the parser.
const FixCase kFixCases[] = {
    {"ProjectMovesFromTheDevice", [](PlcConfig&, rts::test::DeviceDescBuilder& d) { d->pszProject = PlcStrDup("Dev"); },
     [](RondelProbe& r) { return Text(r.Config().pszProjectName) + "," + Text(r.Device().pszProject); },
     "Dev,(none)"},
    {"DeviceProjectWinsOverTheConfiguration",
     [](PlcConfig& c, rts::test::DeviceDescBuilder& d) {
         // Both records name a project. The device's name replaces the configuration's, and the
         // device's own field is cleared, so the name is kept in one place only.
         c.pszProjectName = PlcStrDup("Cfg");
         d->pszProject = PlcStrDup("Dev");
     },
     [](RondelProbe& r) { return Text(r.Config().pszProjectName) + "," + Text(r.Device().pszProject); },
     "Dev,(none)"},
    {"ConfigurationProjectKeptAlone", [](PlcConfig& c, rts::test::DeviceDescBuilder&) { c.pszProjectName = PlcStrDup("Cfg"); },
     [](RondelProbe& r) { return Text(r.Config().pszProjectName); }, "Cfg"},
    {"GatewayKeepsItsInstance",
     [](PlcConfig& c, rts::test::DeviceDescBuilder& d) {
         // The default instance is filled in only where none is given, so a caller's own name has
         // to survive.
         c.it = IT_GATEWAY;
         d->pszInstance = PlcStrDup("Mine");
     },
     [](RondelProbe& r) { return Text(r.Device().pszInstance); }, "Mine"},
    {"LoginStaysOffForKesp",
     [](PlcConfig& c, rts::test::DeviceDescBuilder&) {
         c.it = IT_KESP;
         c.bLogin = 0;
     },
     [](RondelProbe& r) { return Num(r.Config().bLogin); }, "0"},
    {"LoginForcedForGateway3",
     [](PlcConfig& c, rts::test::DeviceDescBuilder&) {
         // The current gateway can't run without a login, so the 0 is turned back into 1, while
         // the KESP row above keeps it.
         c.it = IT_GATEWAY3;
         c.bLogin = 0;
     },
     [](RondelProbe& r) { return Num(r.Config().bLogin); }, "1"},
    {"SimulationReconnect",
     [](PlcConfig& c, rts::test::DeviceDescBuilder&) {
         // For a simulation, 0 becomes 20000 and not the least value of 1000 that other interfaces
         // get.
         c.it = IT_SIMULATION;
         c.ulReconnectTime = 0;
     },
     [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); }, "20000"},
    {"LeastTimes",
     [](PlcConfig& c, rts::test::DeviceDescBuilder&) {
         // 999 lies just below the least reconnect time of 1000, so the row tests the limit at its
         // edge.
         c.ulReconnectTime = 999;
         c.ulTimeout = 1;
         c.ulNumTries = 0;
     },
     [](RondelProbe& r) {
         return Num(r.Config().ulReconnectTime) + "," + Num(r.Config().ulTimeout) + "," + Num(r.Config().ulNumTries);
     },
     "1000,1000,1"},
    {"NoReconnectStays", [](PlcConfig& c, rts::test::DeviceDescBuilder&) { c.ulReconnectTime = 0xFFFFFFFFu; },
     [](RondelProbe& r) { return Num(r.Config().ulReconnectTime); }, "4294967295"},
    {"NumericDeviceFlags",
     [](PlcConfig&, rts::test::DeviceDescBuilder& d) { d.Num("ConnectOnly", 1).Num("SendKeepAlive", 0); },
     [](RondelProbe& r) { return Num(r.m_bConnectOnly) + Num(r.m_bSendKeepAlive); }, "10"},
};

void PrintTo(const FixCase& c, std::ostream* os)
{
    *os << c.label;
}

class RondelFixUp : public ::testing::TestWithParam<FixCase> {};

TEST_P(RondelFixUp, AppliesToCallerRecords)
{
    const FixCase& c = GetParam();
    rts::test::DeviceDescBuilder device;
    RondelProbe r;
    // device.get() is evaluated before ConfigureRondel runs the setup, so a setup must fill the
    // builder's record in place; replacing the record would leave the pointer on the old one.
    ASSERT_EQ(rts::test::ConfigureRondel(r, [&](PlcConfig& config) { c.setup(config, device); }, device.get()), 0);
    EXPECT_EQ(c.field(r), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RondelFixUp, ::testing::ValuesIn(kFixCases),
                         [](const ::testing::TestParamInfo<FixCase>& i) { return std::string(i.param.label); });

TEST(RondelSetConfig, RefusesAnInvalidInterfaceAndNoArguments)
{
    RondelProbe r;
    PlcConfig c;
    PlcConfigInit(&c);
    c.it = IT_INVALID;
    // An unusual timeout marks this record, so the check after the refusal shows whether any of it
    // was taken over.
    c.ulTimeout = 4321;
    // An invalid interface is refused with 8, and a missing configuration further down with 9.
    EXPECT_EQ(r.SetConfig(&c, nullptr), 8);
    EXPECT_NE(r.Config().ulTimeout, 4321u);
    EXPECT_EQ(r.SetConfig(nullptr, nullptr), 9);
    // The record stays the caller's after SetConfig, whether or not it was accepted, so it is
    // freed here.
    PlcConfigFree(&c);
}

TEST(RondelGetConfig, CopiesIntoARecordOrHandsOutItsOwn)
{
    RondelProbe r;
    ASSERT_EQ(rts::test::ConfigureRondel(r, [](PlcConfig& c) { c.pszName = PlcStrDup("Mine"); }), 0);

    PlcConfig copy;
    PlcConfigInit(&copy);
    // What the pointer holds on entry chooses the mode: the address of a record asks for a copy
    // into it, null asks for the handler's own record.
    PlcConfig* pCopy = &copy;
    // Set by hand so that the two modes can be told apart: a copy must leave it at 1, while
    // handing out the own record clears it.
    r.m_bConfigLogged.store(1);
    ASSERT_EQ(r.GetConfig(&pCopy, nullptr), 0);
    EXPECT_EQ(pCopy, &copy);
    EXPECT_EQ(Text(copy.pszName), "Mine");
    // The copy has strings of its own, so freeing it below doesn't touch the handler's name.
    EXPECT_NE(copy.pszName, r.GetPlcName());
    EXPECT_EQ(r.m_bConfigLogged.load(), 1u) << "a copy changes nothing";
    PlcConfigFree(&copy);

    PlcConfig* pOwn = nullptr;
    DeviceDesc* pDevice = nullptr;
    ASSERT_EQ(r.GetConfig(&pOwn, &pDevice), 0);
    // The same pointer and not just the same text: this is the handler's record itself, so the
    // test doesn't free it.
    EXPECT_EQ(pOwn->pszName, r.GetPlcName());
    EXPECT_NE(pDevice, nullptr);
    EXPECT_EQ(r.m_bConfigLogged.load(), 0u) << "the caller may change the record: the next connect dumps it";
}

TEST(RondelClientInfo, ReplacedBeforeConnectAndRefusedAfter)
{
    RondelProbe r;
    EXPECT_EQ(Text(r.m_pszClientName), "Rondel based client");
    // A null argument isn't skipped: the vendor becomes null, while the other fields take the new
    // values.
    EXPECT_EQ(r.SetClientInfo("Host", nullptr, "1.2", 7), 0);
    EXPECT_EQ(Text(r.m_pszClientName), "Host");
    EXPECT_EQ(r.m_pszClientVendor, nullptr);
    EXPECT_EQ(Text(r.m_pszClientVersion), "1.2");
    EXPECT_EQ(r.m_sClientNumber, 7);

    // The result doesn't matter here, as the call alone closes the client information to changes.
    r.Connect(0, nullptr, 0);
    EXPECT_EQ(r.SetClientInfo("Late", "V", "9", 9), -1);
    // The refused call must not have changed some of the fields before it gave up.
    EXPECT_EQ(Text(r.m_pszClientName), "Host");
    EXPECT_EQ(r.m_sClientNumber, 7);
}

TEST(RondelInteractive, NeedsTheLegacyGatewayWhichThisBuildHasNot)
{
    RondelProbe r;
    ASSERT_EQ(rts::test::ConfigureRondel(r, nullptr), 0);
    // The refusal depends on the interface: 11 for the one ConfigureRondel sets up by itself, -1
    // once the older gateway is chosen.
    EXPECT_EQ(r.SetConfigInteractive(), 11);
    ASSERT_EQ(rts::test::ConfigureRondel(r, [](PlcConfig& c) { c.it = IT_GATEWAY; }), 0);
    EXPECT_EQ(r.SetConfigInteractive(), -1);
    EXPECT_EQ(r.GetPlcCom(), nullptr);
}

} // namespace

namespace {

TEST(RondelIni, GatewayPasswordInAFileOthersCanReadIsWarnedOf)
{
    rts::test::RondelTestDir dir;
    // Both files switch event logging on, because the warning is looked for in the log. They
    // differ only in the gateway line: a password here, just a device name in the other.
    const std::string secret = dir.Write("secret.ini", std::string(kHead) + "logevents=1\nlogfilter=-1\ngatewaypassword=pw\n");
    const std::string plain = dir.Write("plain.ini", std::string(kHead) + "logevents=1\nlogfilter=-1\ngateway=Tcp/Ip\n");
    const struct {
        const std::string* file;
        std::filesystem::perms perms;
        // A warning needs both a password in the file and read permission for the group or for
        // others. The first row lacks the permission and the last one lacks the password.
        bool warned;
    } cases[] = {
        {&secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false},
        {&secret, std::filesystem::perms::owner_read | std::filesystem::perms::group_read, true},
        {&secret, std::filesystem::perms::owner_read | std::filesystem::perms::others_read, true},
        {&plain, std::filesystem::perms::owner_read | std::filesystem::perms::others_read, false},
    };
    // Holds the runtime over all rows; otherwise the end of each row's handler would stop it and
    // the next would have to start it again.
    CRondel keepRuntime;
    for (const auto& c : cases) {
        // Replaces all permission bits, so nothing is left from the row before. The owner's read
        // bit is in every row, since the file still has to be opened.
        std::filesystem::permissions(*c.file, c.perms);
        // Declared before the handler, so it is destroyed after it and the handler never logs to a
        // logger that is gone.
        rts::test::RondelTestLogger logger("rl_perm");
        RondelProbe r;
        ASSERT_EQ(r.SetLoggerHandle(logger.Handle()), 0);
        ASSERT_EQ(r.ReadConfig(c.file->c_str()), 0);
        // Compares finding the text with the expected flag, so a warning without cause fails just
        // as a missing one does.
        EXPECT_EQ(logger.Text().find("can be read by other users") != std::string::npos, c.warned)
            << *c.file << " " << static_cast<int>(c.perms) << "\n"
            << logger.Text();
    }
}

} // namespace
