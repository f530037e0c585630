// The gateway transport against the SimGateway program (a process of its own,
// started on a port the system picks) with the simulated controller's services
// behind it: the session road by IP address and by name, the name resolve of
// an older gateway that takes no time-out, a name the gateway does not know,
// the secure channel through the gateway, the scan, and the shared-memory
// front end.
#include <unistd.h>

#include "Gw3Fixture.h"
#include "support/ToolProcess.h"

namespace rts::test {
namespace {

class Gw3Program : public Gw3Test {
protected:
    // The program with the controller behind it; its port, or 0.
    uint16_t Start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--port", "0", "--controller"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<ToolProcess>(SIMGATEWAY_PATH, args);
        return sim_->Port();
    }
    // The session road through the opened transport, then Close.
    void SessionRoad(Gw3& t)
    {
        EXPECT_EQ(t.CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t.Login(), 0);
        ASSERT_EQ(t.LoadSymbols(), 0);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(t.GetSymbols(&syms, &n), 0);
        EXPECT_GT(n, 0u);
        ListRoundTrip(t);
        EXPECT_EQ(t.Close(), 0);
        EXPECT_FALSE(t.Connected());
    }
    std::unique_ptr<ToolProcess> sim_;
};

// The first node of the program is the controller at 127.0.0.1:11740 with the
// address 0001.0001. A gateway of version 1.0 takes no time-out of a name
// resolve (the client refuses it with 458): the transport asks again with the
// gateway's default. A name the gateway does not know fails the open.
TEST_F(Gw3Program, OpenByIpAndByNameAgainstTheProgramRunsTheSessionRoad)
{
    struct Row {
        const char* what;
        std::vector<std::string> args;
        const char* ip;
        const char16_t* name;
        bool opens;
    };
    const Row rows[] = {
        {"by ip", {"--node", "Press7", "--node", "Mixer2"}, "127.0.0.1", nullptr, true},
        {"by name", {"--node", "Press7", "--node", "Mixer2"}, nullptr, u"mixer2", true},
        {"by name, gateway 1.0", {"--node", "Press7", "--major", "1"}, nullptr, u"Press7", true},
        {"unknown name", {"--node", "Press7"}, nullptr, u"Nobody", false},
        {"ip of no node", {"--node", "Press7"}, "127.0.0.2", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint16_t port = Start(row.args);
        ASSERT_NE(port, 0);
        Params d;
        if (row.ip != nullptr)
            d.Str("IpAddress", row.ip).Num("Port", 11740);
        else
            d.WStr("DeviceName", row.name).Num("ResolvePlcNameTimeout", 500);
        auto t = Through(port, d);
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        const RTS_I32 opened = t->Open();
        if (!row.opens) {
            EXPECT_EQ(opened, PLCCOM_FAILED);
            EXPECT_FALSE(t->Connected());
            continue;
        }
        ASSERT_EQ(opened, 0);
        EXPECT_EQ(t->Peer(), row.name != nullptr && row.name[0] == u'm' ? "0001.0002" : "0001.0001");
        SessionRoad(*t);
    }
}

// One node record per controller and one end record; the scan's own gateway
// connection ends with it.
TEST_F(Gw3Program, AScanThroughTheProgramGivesOneRecordPerNodeAndOneEnd)
{
    const uint16_t port = Start({"--node", "Press7", "--node", "Mixer2", "--node", "Oven3"});
    ASSERT_NE(port, 0);
    Params d;
    auto t = Through(port, d);
    ScanSink sink;
    ASSERT_EQ(t->ScanNetwork(&sink, &ScanSink::Record), 0);
    ASSERT_TRUE(sink.WaitEnd(10000));
    // the end record comes last: the scan is over and holds no connection
    t.reset();
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.nodes.size(), 3u);
    EXPECT_EQ(sink.names, (std::vector<std::u16string>{u"Press7", u"Mixer2", u"Oven3"}));
    EXPECT_STREQ(sink.nodes[2].szAddress, "0001.0003");
    EXPECT_EQ(sink.ends, std::vector<RTS_I32>{PLCCOM_SCAN_END});
}

// "NamedSharedMemory" with the service area's name and no controller
// address: the controller is the gateway's local node.
TEST_F(Gw3Program, NamedSharedMemoryWithoutAnAddressReachesTheLocalNodeOfTheProgram)
{
    const std::string base = "Gw3Prog_" + std::to_string(getpid());
    ASSERT_NE(Start({"--node", "Press7", "--shm", base}), 0);
    ASSERT_EQ(sim_->Line(), "shm " + base);
    Params d;
    d.Str("Address", "");
    auto t = Through(0, d, "NamedSharedMemory", 2000, 1, true, base.c_str());
    ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
    ASSERT_EQ(t->Open(), 0);
    EXPECT_EQ(t->Peer(), "0001.0001");
    SessionRoad(*t);
}

using Gw3ProgramTls = WithRoadPki<Gw3Program>;

// "EncryptCommunication" 1: the secure channel ends at the controller behind
// the program, whose certificate names 127.0.0.1.
TEST_F(Gw3ProgramTls, TheSecureChannelRunsThroughTheProgramToTheController)
{
    const uint16_t port = Start({"--node", "Press7", "--cert", dir_ / "server.pem", "--key",
                                 dir_ / "server.key"});
    ASSERT_NE(port, 0);
    Verifier v;
    Params d;
    d.Str("IpAddress", "127.0.0.1").Num("Port", 11740).Num("EncryptCommunication", 1);
    auto t = Through(port, d, nullptr, 3000, 1, true, "127.0.0.1", &Verifier::Verify, &v);
    ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
    ASSERT_EQ(t->Open(), 0);
    EXPECT_TRUE(t->Secure());
    SessionRoad(*t);
    std::lock_guard<std::mutex> g(v.m);
    ASSERT_FALSE(v.codes.empty());
    EXPECT_EQ(v.codes.back(), 0);
}

// With a node address alone, or the gateway's local node through
// "NamedSharedMemory" with no address, nothing names the controller: its
// certificate (here one for another host) is left to the chain check and the
// user's function, and one log line says so.
TEST_F(Gw3ProgramTls, WithoutAnAddressTheCertificateIsLeftToTheChainCheckAndTheUsersFunction)
{
    const char* line = "nothing names the controller";
    for (bool shm : {false, true}) {
        SCOPED_TRACE(shm ? "local node through shared memory" : "node address alone");
        const std::string base = "Gw3PTls_" + std::to_string(getpid());
        std::vector<std::string> args{"--node", "Press7", "--cert", dir_ / "wrong.pem", "--key", dir_ / "wrong.key"};
        if (shm)
            args.insert(args.end(), {"--shm", base});
        const uint16_t port = Start(args);
        ASSERT_NE(port, 0);
        if (shm) {
            ASSERT_EQ(sim_->Line(), "shm " + base);
        }
        Verifier v;
        Params d;
        d.Str("Address", shm ? "" : "0001.0001").Num("EncryptCommunication", 1);
        if (!shm)
            d.Str("AddressType", "address");
        auto t = shm ? Through(0, d, "NamedSharedMemory", 3000, 1, true, base.c_str(), &Verifier::Verify, &v)
                     : Through(port, d, nullptr, 3000, 1, true, "127.0.0.1", &Verifier::Verify, &v);
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        const int before = Logged(line);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(Logged(line) - before, 1);
        {
            std::lock_guard<std::mutex> g(v.m);
            ASSERT_FALSE(v.codes.empty());
            EXPECT_EQ(v.codes.back(), 0);
        }
        EXPECT_EQ(t->Close(), 0);
    }
}

} // namespace
} // namespace rts::test
