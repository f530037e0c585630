// The connect operations of CEasyRondel against a scripted transport made
// through the factory seam: the configuration and the device description each
// one builds, read back through GetConfig (interface type, name, byte order,
// gateway record, device name and every parameter with its type), the
// interface types 1 to 4 refused by Connect after the change, the serial
// settings that are refused without a change, and the simulation operations
// that leave an earlier description as it was.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "handler/CEasyRondel/CEasyRondel.h"
#include "tests/handler/CRondel/ConnectFixture.h"
#include "tests/handler/CRondel/RondelTestConfig.h"

namespace rts::test {
namespace {

// Opens the instance number to the tests, which need it to work out the expected configuration
// name.
class EasyView : public CEasyRondel {
public:
    // Its own stop, before the base destructors change the object's type under the tasks.
    ~EasyView() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
    RTS_UI32 Instance() const { return m_ulInstance; }
};

// Cuts each 16-bit unit down to one char, which is enough for the ASCII names used here. A null
// pointer gives an empty string.
std::string Narrow16(const RTS_WCHAR* p)
{
    std::string s;
    for (; p != nullptr && *p != 0; ++p)
        s += (char)*p;
    return s;
}

// Every parameter as "name:type=value", in order.
std::vector<std::string> Params(const DeviceDesc* d)
{
    std::vector<std::string> out;
    // A null description gives an empty list. A numeric parameter Port with value 11740 comes out
    // as "Port:1=11740"; strings show type 4 and wide strings type 5.
    for (RTS_UI32 i = 0; d != nullptr && i < d->ulNumParams; ++i) {
        const DeviceParam& p = d->pParams[i];
        std::string v;
        switch (p.pValue->ulType) {
        case DEVICE_PARAM_NUMBER: v = std::to_string(p.pValue->v.ulValue); break;
        case DEVICE_PARAM_STRING: v = p.pValue->v.pszValue != nullptr ? p.pValue->v.pszValue : "(null)"; break;
        case DEVICE_PARAM_WSTRING: v = Narrow16(p.pValue->v.pwszValue); break;
        default: v = "?"; break;
        }
        // Parameters are told apart by name, so the id has to stay 0.
        EXPECT_EQ(0u, p.ulParamId) << p.pszName;
        out.push_back(std::string(p.pszName) + ":" + std::to_string(p.pValue->ulType) + "=" + v);
    }
    return out;
}

// Keeps a null pointer apart from an empty string in comparisons, and avoids building a
// std::string from null, which is undefined.
std::string Text(const char* p) { return p != nullptr ? p : "(null)"; }

// Gives each test a handler whose transports come from a factory that makes scripted ones and
// lists them. Tests then compare what the handler stored with how many transports were made.
class CEasyRondelConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            // The transport is handed over with the returned pointer; made_ only remembers it and
            // never deletes it.
            auto* t = new ScriptedTransport(r.pConfig, r.pDevice, r.hLogger);
            t->SetTimeouts(20, 1);
            // Guards the list in case the factory is called on another thread than the one that
            // runs the test.
            std::lock_guard<std::mutex> g(mu_);
            made_.push_back(t);
            return static_cast<CPLCComBase*>(t);
        });
        // Created after the factory is in place, so that its connects get scripted transports.
        easy = std::make_unique<EasyView>();
    }
    void TearDown() override
    {
        // The handler goes first, while the factory it may still call exists.
        easy.reset();
        factory_.reset();
    }
    // Tests also write through this pointer to plant a gateway record, which relies on it being
    // the handler's own configuration. Fetch it again after each connect operation instead of
    // keeping it. GetConfig takes null for the half that is not wanted.
    PlcConfig* Config()
    {
        PlcConfig* c = nullptr;
        easy->GetConfig(&c, nullptr);
        return c;
    }
    DeviceDesc* Desc()
    {
        DeviceDesc* d = nullptr;
        easy->GetConfig(nullptr, &d);
        return d;
    }
    // Borrowed pointer to the newest transport, or null if none was made. Use it only while the
    // handler still holds that transport.
    ScriptedTransport* Last()
    {
        std::lock_guard<std::mutex> g(mu_);
        return made_.empty() ? nullptr : made_.back();
    }
    int Made()
    {
        std::lock_guard<std::mutex> g(mu_);
        return (int)made_.size();
    }
    // Handler number 5 is expected to be named "PLC_Inst5".
    std::string InstanceName() { return "PLC_Inst" + std::to_string(easy->Instance()); }

    RecordingCallback cb;
    std::unique_ptr<EasyView> easy;

private:
    std::unique_ptr<RondelScopedTransportFactory> factory_;
    std::mutex mu_;
    std::vector<ScriptedTransport*> made_;
};

constexpr RTS_UI32 kForever = 0xFFFFFFFFu;

TEST_F(CEasyRondelConfig, EachConnectOperationBuildsItsConfigurationAndDescription)
{
    using Call = std::function<RTS_I32(CEasyRondel&, CRondelCallback*)>;
    struct Gw {
        std::string device, address;
        RTS_UI32 port;
    };
    // One connect operation with the outcome expected of it. The gw field is compared only when
    // gateway is true.
    struct Row {
        const char* what;
        Call op;
        RTS_I32 result;
        InterfaceType it;
        RTS_I8 motorola;
        bool gateway;
        Gw gw;
        std::string deviceName;
        // Written in the form that Params returns, so the type counts too: the gateway rows expect
        // the byte order as text "Yes" or "No" (type 4), the KESP rows as the number 1 (type 1).
        std::vector<std::string> params;
        bool callback; // the state callback reaches Connect
        bool loadSymbols;
    };
    // Null arguments in these rows ask for defaults: a missing gateway host or device address
    // becomes localhost and a missing kind becomes the level 2 route. The operation without a
    // gateway port records 1217, and the IT_GATEWAY ones, which take no such port, record 1210.
    const Row rows[] = {
        {"KESP3 by address", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectKESP3ByAddress("0001.1234", 0, kForever, c); },
         RESULT_OK, IT_KESP3, 0, false, {}, "(null)", {"Address:4=0001.1234"}, true, false},
        {"KESP3 by name", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectKESP3ByName(u"SimNode", 0, kForever, c); },
         RESULT_OK, IT_KESP3, 0, false, {}, "(null)", {"DeviceName:5=SimNode"}, true, false},
        {"KESP3 by IP, loading symbols", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectKESP3ByIp("127.0.0.1", 11740, 1, kForever, c); },
         RESULT_OK, IT_KESP3, 0, false, {}, "(null)", {"IpAddress:4=127.0.0.1", "Port:1=11740"}, true, true},
        {"gateway 3 by address", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGateway3ByAddress("gwhost", 1300, "0001.1234", 0, kForever, c); },
         RESULT_OK, IT_GATEWAY3, 0, true, {"Tcp/Ip", "gwhost", 1300}, "(null)", {"Address:4=0001.1234"}, true, false},
        {"gateway 3 by address, default port, no gateway address", [](CEasyRondel& e, CRondelCallback*) { return e.ConnectGateway3ByAddressDefaultPort(nullptr, "0002", 0, kForever); },
         RESULT_OK, IT_GATEWAY3, 0, true, {"Tcp/Ip", "localhost", 1217}, "(null)", {"Address:4=0002"}, false, false},
        {"gateway 3 by name", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGateway3ByName("gw", 1217, u"Dev", 0, kForever, c); },
         RESULT_OK, IT_GATEWAY3, 0, true, {"Tcp/Ip", "gw", 1217}, "(null)", {"DeviceName:5=Dev"}, true, false},
        {"gateway 3 by IP", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGateway3ByIp("gw", 1218, "127.0.0.1", 11741, 0, kForever, c); },
         RESULT_OK, IT_GATEWAY3, 0, true, {"Tcp/Ip", "gw", 1218}, "(null)", {"IpAddress:4=127.0.0.1", "Port:1=11741"}, true, false},
        {"gateway TCP, no kind: level 2 route", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGatewayTcpL2Route("gw", nullptr, nullptr, 1, 0, kForever, 1200, c); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 1, true, {"Tcp/Ip", "gw", 1210}, "Tcp/Ip (Level 2 Route)",
         {"Address:4=localhost", "Port:1=1200", "Motorola byteorder:4=Yes", "TargetId:4=0"}, false, false},
        {"gateway TCP, level 2", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGatewayTcpL2Route(nullptr, "dev", "Tcp/Ip (Level 2)", 0, 0, kForever, 1201, c); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 0, true, {"Tcp/Ip", "localhost", 1210}, "Tcp/Ip (Level 2)",
         {"Address:4=dev", "Port:1=1201", "Motorola byteorder:4=No", "Blocksize:1=128"}, false, false},
        {"gateway TCP, another kind", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectGatewayTcpL2Route("gw", "dev", "Tcp/Ip", 0, 0, kForever, 1202, c); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 0, true, {"Tcp/Ip", "gw", 1210}, "Tcp/Ip",
         {"Address:4=dev", "Port:1=1202", "Motorola byteorder:4=No"}, false, false},
        {"KESP TCP level 2 route", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectKESPTcpL2Route("dev", nullptr, 1, 0, kForever, 1203, c); },
         RONDEL_NO_TRANSPORT, IT_KESP, 1, false, {}, "Tcp/Ip (Level 2 Route)",
         {"Address:4=dev", "Port:1=1203", "Motorola byteorder:1=1", "TargetId:4=0"}, false, false},
        {"gateway serial", [](CEasyRondel& e, CRondelCallback* c) {
             // The first field is the size of the settings. 12 is accepted here and 11 is refused
             // in the test below, so 12 is the smallest size that passes.
             const RondelSerialSettings s{12, "Even", 2};
             return e.ConnectGatewaySerial(nullptr, 3, 19200, 0, 0, kForever, &s, c); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 0, true, {"Tcp/Ip", "localhost", 1210}, "Serial (RS232)",
         {"Port:4=COM3", "Baudrate:1=19200", "Parity:4=Even", "Stop bits:1=2", "Motorola byteorder:4=No"}, false, false},
        {"gateway serial, no parity", [](CEasyRondel& e, CRondelCallback* c) {
             // A null parity is accepted and recorded as "No".
             const RondelSerialSettings s{sizeof(RondelSerialSettings), nullptr, 1};
             return e.ConnectGatewaySerial("gw", 5, 9600, 1, 0, kForever, &s, c); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 1, true, {"Tcp/Ip", "gw", 1210}, "Serial (RS232)",
         {"Port:4=COM5", "Baudrate:1=9600", "Parity:4=No", "Stop bits:1=1", "Motorola byteorder:4=Yes"}, false, false},
        {"gateway serial defaults", [](CEasyRondel& e, CRondelCallback*) { return e.ConnectGatewaySerialDefault("gw", 4, 9600, 1, 0, kForever); },
         RONDEL_NO_TRANSPORT, IT_GATEWAY, 1, true, {"Tcp/Ip", "gw", 1210}, "Serial (RS232)",
         {"Port:4=COM4", "Baudrate:1=9600", "Parity:4=No", "Stop bits:1=1", "Motorola byteorder:4=Yes"}, false, false},
        {"KESP serial", [](CEasyRondel& e, CRondelCallback* c) { return e.ConnectKESPSerial(2, 38400, 1, 0, kForever, c); },
         RONDEL_NO_TRANSPORT, IT_KESP, 1, false, {}, "Serial (RS232)",
         {"Port:4=COM2", "Baudrate:1=38400", "Parity:4=No", "Stop bits:1=1", "Motorola byteorder:1=1"}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh handler, factory and transport list, so nothing carries over from
        // the row before. The callback object is kept, which is why its states are cleared
        // separately.
        TearDown();
        SetUp();
        cb.ClearStates();
        // An earlier description and gateway record that every operation replaces.
        DeviceDescBuilder old;
        old.Str("Stale", "x");
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*easy, 20000, 1000, old.get()));
        Config()->gwc = NewGateway("old", "secret", 999);
        // Taken after the preparation, so that only transports made by the operation itself are
        // counted.
        const int before = Made();

        EXPECT_EQ(row.result, row.op(*easy, &cb));
        PlcConfig* c = Config();
        EXPECT_EQ(row.it, c->it);
        EXPECT_EQ(InstanceName(), Text(c->pszName));
        EXPECT_EQ(row.motorola, c->bMotorola);
        ASSERT_EQ(row.gateway, c->gwc != nullptr);
        if (row.gateway) {
            EXPECT_EQ(row.gw.device, Text(c->gwc->pszDeviceName));
            EXPECT_EQ(row.gw.address, Text(c->gwc->pszAddress));
            EXPECT_EQ(row.gw.port, c->gwc->ulPort);
            // A null password shows that nothing of the planted record is left in the new one.
            EXPECT_EQ(nullptr, c->gwc->pszPassword);
        }
        DeviceDesc* d = Desc();
        EXPECT_EQ(row.deviceName, Text(d->pszName));
        // Only the IT_GATEWAY rows expect an instance name; the other descriptions leave it null.
        EXPECT_EQ(row.it == IT_GATEWAY ? "DefaultInstance" : "(null)", Text(d->pszInstance));
        EXPECT_EQ(nullptr, d->pszProject);
        // The whole list is compared in order, so a leftover "Stale" parameter would fail here as
        // well.
        EXPECT_EQ(row.params, Params(d));
        // The checks above hold for refused rows too: the operation fills in the configuration and
        // description before Connect turns the interface type down.
        if (row.result == RESULT_OK) {
            ASSERT_EQ(before + 1, Made());
            EXPECT_EQ(STATE_RUNNING, easy->GetState());
            // A row without a callback expects no state to arrive, so it waits only 50 ms; the
            // others get up to 5 seconds.
            EXPECT_EQ(row.callback, cb.WaitForState(STATE_RUNNING, row.callback ? 5000 : 50));
            EXPECT_EQ(row.loadSymbols ? 1 : 0, Last()->Calls(Op::LoadSymbols));
        } else {
            EXPECT_EQ(before, Made()) << "no transport for interface types 1 to 4";
        }
    }
}

TEST_F(CEasyRondelConfig, SerialSettingsOfElevenBytesOrNoneChangeNothing)
{
    // Leaves a known configuration behind, which Disconnect keeps, for the refused calls to be
    // measured against.
    ASSERT_EQ(RESULT_OK, easy->ConnectKESP3ByAddress("0001", 0, kForever, &cb));
    easy->Disconnect();
    const RondelSerialSettings eleven{11, "Even", 1};
    const RondelSerialSettings zero{0, "Even", 1};
    // The cast gives all three list elements the same pointer type; a bare nullptr would stop the
    // list from being deduced.
    for (const RondelSerialSettings* s : {&eleven, &zero, (const RondelSerialSettings*)nullptr}) {
        EXPECT_EQ(RONDEL_INVALID_PARAMETER, easy->ConnectGatewaySerial("gw", 1, 9600, 1, 0, kForever, s, &cb));
        EXPECT_EQ(IT_KESP3, Config()->it);
        // The refused calls ask for byte order 1, so a 0 here shows that they stopped before
        // writing anything.
        EXPECT_EQ(0, Config()->bMotorola);
        EXPECT_EQ(nullptr, Config()->gwc);
        EXPECT_EQ(std::vector<std::string>{"Address:4=0001"}, Params(Desc()));
    }
    // Only the first connect made a transport.
    EXPECT_EQ(1, Made());
}

TEST_F(CEasyRondelConfig, SimulationsSetTypeNameAndProjectAndKeepTheEarlierDescription)
{
    // A missing project path is refused before a transport is requested, for both kinds of
    // simulation.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, easy->ConnectSimulation3(nullptr, 0, kForever, &cb));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, easy->ConnectSimulation(nullptr, 0, kForever, &cb));
    EXPECT_EQ(0, Made());

    // Sets up a gateway record and a one-parameter description, so the simulation connect has
    // something to leave alone.
    ASSERT_EQ(RESULT_OK, easy->ConnectGateway3ByAddress("gw", 1300, "0001.1234", 0, kForever, &cb));
    easy->Disconnect();
    EXPECT_EQ(RESULT_OK, easy->ConnectSimulation3("/tmp/project.xml", 0, kForever, &cb));
    EXPECT_EQ(STATE_RUNNING, easy->GetState());
    PlcConfig* c = Config();
    EXPECT_EQ(IT_SIMULATION3, c->it);
    EXPECT_EQ(InstanceName(), Text(c->pszName));
    EXPECT_EQ("/tmp/project.xml", Text(c->pszProjectName));
    ASSERT_NE(nullptr, c->gwc) << "the gateway record stays";
    EXPECT_EQ(1300u, c->gwc->ulPort);
    EXPECT_EQ(std::vector<std::string>{"Address:4=0001.1234"}, Params(Desc())) << "the description stays";
    // One for the gateway connect and one for the simulation.
    EXPECT_EQ(2, Made());
    easy->Disconnect();

    EXPECT_EQ(RONDEL_NO_TRANSPORT, easy->ConnectSimulation("/tmp/other.pro", 0, kForever, &cb));
    // The type and project are stored although the connect is refused, and the transport count
    // stays at 2.
    EXPECT_EQ(IT_SIMULATION, Config()->it);
    EXPECT_EQ("/tmp/other.pro", Text(Config()->pszProjectName));
    EXPECT_EQ(2, Made());
}

TEST_F(CEasyRondelConfig, EveryHandlerIsNamedAfterItsOwnInstance)
{
    // Made straight after the fixture's handler with none in between, which is what lets the test
    // expect numbers exactly one apart. It is destroyed before TearDown removes the factory.
    EasyView second;
    // Connecting without a callback is allowed, so the null must not be refused.
    ASSERT_EQ(RESULT_OK, easy->ConnectKESP3ByIp("127.0.0.1", 1, 0, kForever, nullptr));
    ASSERT_EQ(RESULT_OK, second.ConnectKESP3ByIp("127.0.0.1", 1, 0, kForever, nullptr));
    PlcConfig* c = nullptr;
    second.GetConfig(&c, nullptr);
    EXPECT_EQ(easy->Instance() + 1, second.Instance());
    EXPECT_EQ("PLC_Inst" + std::to_string(second.Instance()), Text(c->pszName));
    EXPECT_NE(Text(c->pszName), Text(Config()->pszName));
}

} // namespace
} // namespace rts::test
