// The gateway transport against the simulated gateway on TCP: the choice of
// the comm driver, the refusals at construction, the session road by IP
// address and by name, and the exchange against a controller that never
// answers or answers too much; the network scan through the gateway.
#include "Gw3Fixture.h"

#include <condition_variable>

#include "support/FakeClock.h"

namespace rts::test {
namespace {

TEST(Gw3Driver, TheGatewayRecordsDeviceNameChoosesTheCommDriverWithoutRegardToCase)
{
    struct Row {
        const char* device;
        bool known;
        const char* component;
        int params;
    };
    const Row rows[] = {
        {nullptr, true, "CmpGwClientCommDrvTcp", 0},
        {"", true, "CmpGwClientCommDrvTcp", 0},
        {"tcp/IP", true, "CmpGwClientCommDrvTcp", 0},
        {"SHAREDMEMORY", true, "CmpGwClientCommDrvShm", 1},
        {"namedSharedMemory", true, "CmpGwClientCommDrvShm", 2},
        {"Local", false, nullptr, 0},
        {"Tcp/Ip2", false, nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device != nullptr ? row.device : "(none)");
        CPLCComGateway3::DriverChoice c{};
        ASSERT_EQ(CPLCComGateway3::ChooseDriver(row.device, &c), row.known);
        if (!row.known)
            continue;
        EXPECT_STREQ(c.component, row.component);
        EXPECT_EQ(c.params, row.params);
    }
}

RTS_RESULT Version18(RTS_UI16* pwMajor, RTS_UI16* pwMinor)
{
    *pwMajor = 1;
    *pwMinor = 8;
    return ERR_OK;
}
RTS_RESULT Version19(RTS_UI16* pwMajor, RTS_UI16* pwMinor)
{
    *pwMajor = 1;
    *pwMinor = 9;
    return ERR_OK;
}

// The status after construction: an old gateway client, a device name
// without a driver, no gateway record, and the TCP driver matched.
TEST_F(Gw3Test, ConstructionRefusesAnOldClientAnUnknownDeviceAndAMissingRecord)
{
    struct Row {
        const char* what;
        PF_GW3_INTERFACE_VERSION version;
        const char* device;
        bool record;
        RTS_I32 status;
        const char* line;
    };
    const Row rows[] = {
        {"client 1.8", &Version18, nullptr, true, PLCCOMSTATUS_NOT_SUPPORTED,
         "Unsupported (old) GwClient Version 1.8 detected!"},
        {"client 1.9", &Version19, nullptr, true, PLCCOMSTATUS_OK, "GwClient Version 1.9 detected"},
        {"unknown device", nullptr, "Serial", true, PLCCOMSTATUS_NO_DLL_FOUND, "No implementation for device Serial!"},
        {"no record", nullptr, nullptr, false, PLCCOMSTATUS_NO_DLL_FOUND, "No valid Gateway configuration!"},
        {"tcp", nullptr, "Tcp/Ip", true, PLCCOMSTATUS_OK, "GwClient Version 1.9 detected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PF_GW3_INTERFACE_VERSION before = Gw3SetInterfaceVersionFunction(row.version);
        const int logged = Logged(row.line);
        Params d;
        d.Str("IpAddress", "127.0.0.1");
        auto t = Through(1, d, row.device, 2000, 1, row.record);
        Gw3SetInterfaceVersionFunction(before);
        EXPECT_EQ(t->GetPlcComStatus(), row.status);
        EXPECT_EQ(t->DriverMatched(), row.status == PLCCOMSTATUS_OK);
        EXPECT_EQ(Logged(row.line) - logged, 1);
        if (row.status != PLCCOMSTATUS_OK) {
            EXPECT_EQ(t->Open(), PLCCOM_FAILED);
        }
    }
}

TEST_F(Gw3Test, APasswordInTheGatewayRecordIsLoggedAsUnused)
{
    LoggingConfig cfg("gw3", 2000, 1);
    auto* g = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    GatewayConnInit(g);
    g->pszAddress = PlcStrDup("127.0.0.1");
    g->pszPassword = PlcStrDup("secret");
    cfg.c.gwc = g;
    Params d;
    const int before = Logged("gateway password of the configuration is not used");
    Gw3 t(cfg.get(), d.get());
    EXPECT_EQ(Logged("gateway password of the configuration is not used") - before, 1);
    EXPECT_EQ(Logged("secret"), 0);
}

// By IP address and port, and by node name: the gateway resolves the
// controller, and the session road (session, login, symbols, a list defined,
// read, written and deleted) runs through it; Close deletes the symbols and
// ends the gateway connection.
TEST_F(Gw3Test, OpenByIpAndByNameThenSessionLoginSymbolsListsClose)
{
    TcpGatewayPeer gw(Serving());
    ASSERT_NE(gw.Port(), 0);
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by ip");
        Params d;
        if (byName)
            d.WStr("DeviceName", u"SimNode").Num("ResolvePlcNameTimeout", 500);
        else
            d.Str("IpAddress", "127.0.0.1").Num("Port", 11740);
        auto t = Through(gw.Port(), d);
        ASSERT_EQ(t->GetPlcComStatus(), PLCCOMSTATUS_OK);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_TRUE(t->Connected());
        EXPECT_EQ(t->Peer(), kNodeText);
        SimGateway* engine = gw.Latest();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t->Login(), 0);
        ASSERT_EQ(t->LoadSymbols(), 0);
        PlcSymbolDesc* syms = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(t->GetSymbols(&syms, &n), 0);
        EXPECT_GT(n, 0u);
        ListRoundTrip(*t);
        const size_t closedBefore = gw.Closed();
        EXPECT_EQ(t->Close(), 0);
        EXPECT_FALSE(t->Connected());
        n = 0;
        t->GetSymbols(&syms, &n);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(Eventually([&] { return gw.Closed() > closedBefore; }, 5000));
        EXPECT_EQ(engine->CountOf(3, 2), 1u); // the channel closed through the gateway
    }
}

// Lines of a logger (the test logger unless given) that contain the text and
// were written in that class.
int LoggedAs(const std::string& text, RTS_UI32 ulClass, RTS_HANDLE hLogger = TestLog())
{
    int n = 0;
    LogEntry e{};
    RTS_RESULT r = ERR_OK;
    for (RTS_I32 i = LogGetFirstEntry(hLogger, &e, &r); i >= 0 && r == ERR_OK; i = LogGetNextEntry(hLogger, i, &e, &r))
        n += e.iClassID == ulClass && std::string(e.szInfo).find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Each line of Open is written in its own class, so a log filter sees it or
// not: the controller's address in the communication class, the channel's size
// in the information class.
TEST_F(Gw3Test, TheLinesOfOpenCarryTheirClasses)
{
    TcpGatewayPeer gw(Serving());
    const std::string address = std::string("CPLCComGateway3: Open() PlcAddress = ") + kNodeText;
    const std::string channel = "CPLCComGateway3: Open() open channel successfull, CommBuffersize = ";
    const int addressBefore = LoggedAs(address, LOG_COM), channelBefore = LoggedAs(channel, LOG_INFO);
    auto t = ByIpThrough(gw.Port());
    ASSERT_EQ(t->Open(), 0);
    EXPECT_EQ(LoggedAs(address, LOG_COM) - addressBefore, 1);
    EXPECT_EQ(LoggedAs(channel, LOG_INFO) - channelBefore, 1);
    EXPECT_EQ(t->Close(), 0);
}

TEST_F(Gw3Test, NoNodeBehindTheGatewayFailsTheOpenAndClosesTheConnection)
{
    TcpGatewayPeer gw([](SimGateway& g) { g.nodes.clear(); });
    Params d;
    d.Str("IpAddress", "127.0.0.1").Num("Port", 11740);
    auto t = Through(gw.Port(), d);
    const int before = Logged("CPLCComGateway3: No node found with ip address 127.0.0.1, port 11740");
    EXPECT_EQ(t->Open(), PLCCOM_FAILED);
    EXPECT_FALSE(t->Connected());
    EXPECT_EQ(Logged("CPLCComGateway3: No node found with ip address 127.0.0.1, port 11740") - before, 1);
    EXPECT_TRUE(Eventually([&] { return gw.Closed() == gw.Connections() && gw.Connections() > 0; }, 5000));
}

// A request of a group the controller does not know, answered with a
// header of that group so the exchange layer sees it as the reply.
Bytes Probe(RTS_UI16 group) { return Request(group, 1); }
bool IsProbe(const Bytes& b, RTS_UI16 group) { return b.size() >= 8 && GroupOf(b.data()) == group; }

// Marks the thread that runs the exchange, for the fake clock to count its reads.
thread_local bool t_caller = false;
bool OnCaller() { return t_caller; }

class Gw3Exchange : public Gw3Test {
protected:
    RTS_I32 Exchange(const Bytes& request, Bytes* pReply, RTS_UI32 capacity = 4096)
    {
        Bytes req = request;
        pReply->assign(capacity, 0);
        DataUnit rq{req.data(), (RTS_UI32)req.size()};
        DataUnit rp{pReply->data(), capacity};
        RTS_I32 r = t->SendService3(&rq, &rp, 1);
        pReply->resize(r == 0 ? rp.ulCount : 0);
        return r;
    }
    std::unique_ptr<TcpGatewayPeer> gw;
    std::unique_ptr<Gw3> t;
};

// A controller that never answers: the exchange ends with -1 by the time the
// clock passes 2 x tries x time-out (the gateway client's own request time-out,
// tries x time-out, may end it first), the gateway connection is closed (which
// ends a pending request so that it is collected), the transport counts as
// closed, and the next Open reaches the controller again.
TEST_F(Gw3Exchange, AControllerThatNeverAnswersEndsTheExchangeAfterTheBoundAndClosesTheConnection)
{
    std::atomic<bool> holdSends{true};
    // A 1.0 gateway: the client's inactivity rule (2.0 and later) does not
    // end the session while the fake clock runs ahead.
    gw = std::make_unique<TcpGatewayPeer>(Serving([&](SimGateway& g) {
        g.major = 1;
        g.holdSends = holdSends.load();
    }));
    t = ByIpThrough(gw->Port(), 1000, 2);
    ASSERT_EQ(t->Open(), 0);
    FakeClock clock(SysTimeGetMs());
    clock.CountReadsBy(OnCaller);
    std::atomic<int> result{99};
    std::thread caller([&] {
        t_caller = true;
        Bytes reply;
        result = Exchange(Request(1, 2), &reply);
    });
    ASSERT_TRUE(Eventually([&] { return gw->Latest()->CountOf(3, 3) == 1; }, 5000));
    clock.Advance(1990);
    // The caller looks at the moved clock at least twice in each step of its
    // wait: after four looks it has seen the time and gone on waiting.
    ASSERT_TRUE(clock.WaitReads(4));
    EXPECT_EQ(result.load(), 99); // still within 2 x 1000 ms
    clock.Advance(110);
    ASSERT_TRUE(Eventually([&] { return result.load() != 99; }, 5000));
    caller.join();
    clock.Restore();
    EXPECT_EQ(result.load(), PLCCOM_FAILED);
    EXPECT_FALSE(t->Connected());
    EXPECT_EQ(Logged("the gateway connection is closed"), 1);
    EXPECT_TRUE(Eventually([&] { return gw->Closed() == 1; }, 5000));
    Bytes reply;
    EXPECT_EQ(Exchange(Request(1, 2), &reply), PLCCOM_FAILED); // closed: refused at once
    holdSends = false;
    ASSERT_EQ(t->Open(), 0);
    EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
}

// A reply larger than the receive buffer is released with a second End of
// the size reported, and the exchange fails; the next one works.
TEST_F(Gw3Exchange, AReplyThatDoesNotFitIsReleasedAndFailed)
{
    controller.Override([](const Bytes& b) {
        if (!IsProbe(b, 0x55))
            return Bytes{};
        Bytes big = Reply(0x55 | 0x80, 1, {});
        big.resize(300000, 0x5A);
        return big;
    });
    gw = std::make_unique<TcpGatewayPeer>(Serving([](SimGateway& g) { g.grantedBuffer = 65536; }));
    t = ByIpThrough(gw->Port());
    ASSERT_EQ(t->Open(), 0);
    EXPECT_EQ(t->BufferSize(), 65536u);
    Bytes reply;
    const int before = Logged("Receive buffer was too small (300000 bytes needed); the reply was released (Result = 0)");
    EXPECT_EQ(Exchange(Probe(0x55), &reply), PLCCOM_FAILED);
    EXPECT_EQ(Logged("Receive buffer was too small (300000 bytes needed); the reply was released (Result = 0)") - before,
              1);
    EXPECT_TRUE(t->Connected());
    EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
}

// The exchange waits on the request's event and then collects the reply with
// End: the reply is taken as soon as it is there, not a second later when
// End would give up waiting for a signal the exchange already took.
TEST_F(Gw3Exchange, EachExchangeEndsAsSoonAsItsReplyIsThere)
{
    gw = std::make_unique<TcpGatewayPeer>(Serving());
    t = ByIpThrough(gw->Port());
    ASSERT_EQ(t->Open(), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        Bytes reply;
        ASSERT_EQ(Exchange(Request(1, 2), &reply), 0);
        EXPECT_FALSE(reply.empty());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "ten exchanges";
}

TEST_F(Gw3Test, CloseReturnsTheFailureOfTheGatewayDisconnect)
{
    TcpGatewayPeer gw(Serving());
    auto t = ByIpThrough(gw.Port());
    ASSERT_EQ(t->Open(), 0);
    // The connection is gone behind the transport's back: the disconnect of
    // Close finds no gateway.
    ASSERT_EQ(DisconnectFromGateway(t->Gateway()), ERR_OK);
    EXPECT_EQ(t->Close(), PLCCOM_FAILED);
    EXPECT_FALSE(t->Connected());
    EXPECT_EQ(t->Close(), 0); // nothing left to close
}

// ---- scan ---------------------------------------------------------------------------------


// One node record per controller and exactly one end record. The gateway
// client hands 0 or 1 as the flags byte of a 2.0 gateway and 0xFF (not known)
// for older ones; the record carries it unchanged. The extra bytes are taken by
// their count even without a terminator.
TEST_F(Gw3Test, AScanThroughTheGatewayGivesOneRecordPerNodeAndOneEndRecord)
{
    struct Row {
        uint16_t major;
        RTS_UI8 flags[2];
        const char* second;
    };
    // The scan's callbacks may outlive the transport: they write to the
    // standard logger, here opened to every class.
    const std::string started =
        "CPLCComGateway3: ConnectGwAsyncResultCallback: GWClientBeginIncrementalResolveAllNodes3 returned 10";
    LogOptions* stdLog = nullptr;
    ASSERT_EQ(LogGetOptions(nullptr, &stdLog), ERR_OK);
    const RTS_UI32 filter = stdLog->uiFilter;
    stdLog->uiFilter = 0xFFFFFFFFu;
    for (const Row& row : {Row{2, {0, 1}, "abc"}, Row{1, {0xFF, 0xFF}, ""}}) {
        const int startedBefore = LoggedAs(started, LOG_COM, nullptr);
        SCOPED_TRACE(row.major);
        TcpGatewayPeer gw([&](SimGateway& g) {
            g.major = row.major;
            SimNode a = TheNode(u"Press7");
            a.extra = {'a', 'b', 'c'};
            SimNode b = TheNode(u"Mixer2");
            b.address = {0x0001, 0x0003};
            b.flags = 1;
            g.nodes = {a, b};
        });
        Params d;
        auto t = Through(gw.Port(), d);
        ScanSink sink;
        ASSERT_EQ(t->ScanNetwork(&sink, &ScanSink::Record), 0);
        ASSERT_TRUE(sink.WaitEnd(10000));
        // The scan's gateway connection ends after its end record: nothing
        // can come after that.
        ASSERT_TRUE(Eventually([&] { return gw.Connections() == 1 && gw.Closed() == 1; }, 5000));
        std::lock_guard<std::mutex> g(sink.m);
        ASSERT_EQ(sink.nodes.size(), 2u);
        EXPECT_STREQ(sink.nodes[0].szAddress, "0001.0002");
        EXPECT_EQ(sink.nodes[0].byFlags, row.flags[0]);
        EXPECT_EQ(sink.second[0], row.second);
        EXPECT_STREQ(sink.nodes[1].szAddress, "0001.0003");
        EXPECT_EQ(sink.nodes[1].byFlags, row.flags[1]);
        EXPECT_EQ(sink.second[1], "");
        EXPECT_EQ(sink.ends, std::vector<RTS_I32>{PLCCOM_SCAN_END});
        // The connect callback writes its line after the call that starts the
        // scan returns, so the records may come before it.
        EXPECT_TRUE(Eventually([&] { return LoggedAs(started, LOG_COM, nullptr) - startedBefore == 1; }, 5000));
        EXPECT_EQ(LoggedAs(started, LOG_COM, nullptr) - startedBefore, 1);
    }
    stdLog->uiFilter = filter;
}

TEST_F(Gw3Test, AScanWhoseConnectFailsGivesExactlyOneEndRecord)
{
    // a port where nothing listens any more
    uint16_t port = 0;
    {
        TcpGatewayPeer gone({});
        port = gone.Port();
    }
    Params d;
    auto t = Through(port, d);
    ScanSink sink;
    const RTS_I32 r = t->ScanNetwork(&sink, &ScanSink::Record);
    if (r == 0) {
        ASSERT_TRUE(sink.WaitEnd(10000));
        // Once the transport is gone no record can reach the sink any more.
        t.reset();
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_EQ(sink.ends, std::vector<RTS_I32>{PLCCOM_FAILED});
    } else {
        // refused at once: no record at all
        EXPECT_EQ(r, PLCCOM_FAILED);
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_TRUE(sink.ends.empty());
    }
    EXPECT_TRUE(sink.nodes.empty());
}

TEST_F(Gw3Test, AScanOnAConnectedTransportIsRefusedAndDestructionStopsALateScan)
{
    TcpGatewayPeer gw(Serving());
    auto t = ByIpThrough(gw.Port());
    ASSERT_EQ(t->Open(), 0);
    ScanSink sink;
    EXPECT_EQ(t->ScanNetwork(&sink, &ScanSink::Record), PLCCOM_FAILED);
    EXPECT_TRUE(t->Connected());
    ASSERT_EQ(t->Close(), 0);
    // a scan started and the transport destroyed at once: its late callbacks
    // reach the shared state, never the transport nor the sink
    auto other = ByIpThrough(gw.Port());
    ScanSink late;
    ASSERT_EQ(other->ScanNetwork(&late, &ScanSink::Record), 0);
    other.reset();
    // The scan goes on without the transport and ends its own gateway
    // connection with its last callback.
    EXPECT_TRUE(Eventually([&] { return gw.Connections() == 2 && gw.Closed() == 2; }, 5000));
}

} // namespace
} // namespace rts::test
