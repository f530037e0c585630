// The direct transport on the TCP road ("DriverMask" 2) against the
// simulated controller: drivers, the ways to name the controller, the
// session road, buffer sizes, and the exchange against peers that answer
// late, wrongly or not at all, close the channel or die.
#include "Kesp3Fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"

namespace rts::test {
namespace {

bool Loaded(const char* name) { return CMGetComponentByName(name, nullptr) != RTS_INVALID_HANDLE; }

TEST_F(Kesp3Test, DriverMaskSelectsTheBlockDriversAndNoneLeavesNoDriverStatus)
{
    struct Row {
        RTS_I32 mask;
        RTS_I32 status;
        bool tcp;
    };
    for (const Row& row : {Row{0, PLCCOMSTATUS_NO_DLL_FOUND, false}, Row{2, PLCCOMSTATUS_OK, true}}) {
        SCOPED_TRACE(row.mask);
        const int before = Logged("CPLCComKESP3: No driver was loaded!");
        auto t = ByIp("127.0.0.1", 1, row.mask);
        EXPECT_EQ(t->GetPlcComStatus(), row.status);
        EXPECT_EQ(Loaded("CmpBlkDrvTcp"), row.tcp);
        EXPECT_FALSE(Loaded("CmpBlkDrvUdp"));
        EXPECT_FALSE(Loaded("CmpBlkDrvShm"));
        EXPECT_EQ(Logged("CPLCComKESP3: No driver was loaded!") - before, row.mask == 0 ? 1 : 0);
    }
    // A second transport finds the driver there and loads nothing again.
    auto again = ByIp("127.0.0.1", 1, 2);
    EXPECT_EQ(again->GetPlcComStatus(), PLCCOMSTATUS_OK);
}

// Every way of naming the controller by IP reaches it: the session road
// (session, login, symbols, a list defined, read, written and deleted) works
// and Close deletes the symbols.
TEST_F(Kesp3Test, OpenByIpTextLocalhostAndHostNameThenSessionLoginSymbolsListsClose)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {"--intVars=3"}, &error)) << error;
    std::vector<std::string> texts = {"127.0.0.1", "LocalHost"};
    // a host name of this machine that resolves to the loopback address, where there is one
    char host[256] = "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (gethostname(host, sizeof host) == 0 && getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
        if (reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            texts.push_back(host);
        freeaddrinfo(res);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto t = ByIp(text, sim.Port());
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->Peer(), TcpNodeText(sim.Port()));
        EXPECT_NE(t->ChannelId(), 0);
        EXPECT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
        EXPECT_EQ(t->Login(), 0);
        ASSERT_EQ(t->LoadSymbols(), 0);
        PlcSymbolDesc* d = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(t->GetSymbols(&d, &n), 0);
        EXPECT_GT(n, 0u);
        ListRoundTrip(*t);
        EXPECT_EQ(t->Close(), 0);
        EXPECT_EQ(t->ChannelId(), 0);
        n = 0;
        t->GetSymbols(&d, &n);
        EXPECT_EQ(n, 0u);
        // a closed transport sends nothing
        EXPECT_EQ(t->CheckConnection(), PLCCOM_FAILED);
    }
    EXPECT_TRUE(Logged("CPLCComKESP3: Hostname of PLC given. Resolved 'LocalHost' to '127.0.0.1'."));
}

TEST_F(Kesp3Test, OpenByNodeAddressAndByAnAddressNobodyAnswers)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {}, &error)) << error;
    Params d;
    d.Str("Address", TcpNodeText(sim.Port()).c_str()).Str("AddressType", "address").Num("DriverMask", 2);
    auto t = Make(d);
    ASSERT_EQ(t->Open(), 0);
    EXPECT_EQ(t->CheckConnection(), 0);
    EXPECT_EQ(t->Close(), 0);

    // Port 1 of the loopback: the TCP connect is refused, the channel never
    // opens, and by address there is no name to fall back to.
    Params none;
    none.Str("Address", TcpNodeText(1).c_str()).Str("AddressType", "address").Num("DriverMask", 2);
    auto u = Make(none, 500, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u->Open(), PLCCOM_FAILED);
    EXPECT_LT(MsSince(start), 30000u);
    EXPECT_TRUE(Logged("CPLCComKESP3: <-Open() no connection to PlcAddress"));
}

TEST_F(Kesp3Test, OpenFailsCleanlyWithoutAnyWayToTheController)
{
    Params d;
    d.Num("DriverMask", 2);
    auto t = Make(d);
    EXPECT_EQ(t->Open(), PLCCOM_FAILED);
    EXPECT_TRUE(Logged("CPLCComKESP3: <-Open() No valid PlcAddress"));
    auto u = ByIp("no-such-host.invalid", 11740);
    EXPECT_EQ(u->Open(), PLCCOM_FAILED);
    EXPECT_TRUE(Logged("No valid ip address or hostname of PLC could not be resolved. 'no-such-host.invalid'"));
    EXPECT_EQ(u->ResolveNodename(nullptr), PLCCOM_INVALID_PARAMETER);
}

// A peer that keeps silent ends Open within the stated bounds: the name
// service's by the transport's time-out, the channel open by the channel
// client's repeats.
TEST_F(Kesp3Test, OpenAgainstASilentPeerEndsWithinItsBounds)
{
    struct Row {
        const char* what;
        std::function<void(simctl::Config&)> fault;
        const char* addressType;
        const char* line;
    };
    // Through the name: the fallback broadcast finds nobody on this road.
    // By address: no fallback.
    const Row rows[] = {
        {"name service", [](simctl::Config& c) { c.faults.nsMode = simctl::NsMode::Silent; }, "name",
         "CPLCComKESP3: <-Open() Could not resolve node name <SilentNode>"},
        {"channel open", [](simctl::Config& c) { c.faults.openMode = simctl::OpenMode::Ignore; }, "address",
         "CPLCComKESP3: <-Open() no connection to PlcAddress"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        simctl::Config cfg;
        row.fault(cfg);
        cfg.identity.nodeName = "SilentNode";
        simctl::SimController sim(cfg);
        ASSERT_TRUE(sim.Start());
        Params d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", sim.Port()).Num("DriverMask", 2);
        // the name falls back to a broadcast that nobody on this road answers
        if (std::string(row.addressType) == "name")
            d.WStr("DeviceName", u"SilentNode").Num("ResolvePlcNameTimeout", 500);
        else
            d.Str("AddressType", row.addressType);
        auto t = Make(d, 1000, 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(t->Open(), PLCCOM_FAILED);
        EXPECT_LT(MsSince(start), 25000u);
        EXPECT_TRUE(Logged(row.line));
    }
    EXPECT_TRUE(Logged("CPLCComKESP3: No node found with ip address 127.0.0.1, port"));
}

TEST_F(Kesp3Test, BufferSizesAndTheRequestBufferRoundedToEightBytes)
{
    simctl::SimController sim;
    ASSERT_TRUE(sim.Start());
    struct Row {
        RTS_UI32 configured, granted, request;
    };
    for (const Row& row : {Row{0, 512000, 512000}, Row{5000, 10000, 10000}, Row{10001, 10001, 10008}}) {
        SCOPED_TRACE(row.configured);
        auto t = ByIp("127.0.0.1", sim.Port(), 2, 2000, 1, row.configured);
        ASSERT_EQ(t->Open(), 0);
        EXPECT_EQ(t->BufferSize(), row.granted);
        EXPECT_EQ(t->RequestBufferSize(), row.request);
        EXPECT_EQ(t->CheckConnection(), 0);
    }
}

class Kesp3Exchange : public Kesp3Test {
protected:
    void Connect(RTS_UI32 timeout = 500, RTS_UI32 tries = 1)
    {
        ASSERT_TRUE(sim.Start());
        t = ByIp("127.0.0.1", sim.Port(), 2, timeout, tries);
        ASSERT_EQ(t->Open(), 0);
        ASSERT_EQ(t->CheckConnection(), 0);
    }
    void SetFaults(const std::function<void(simctl::Faults&)>& change)
    {
        simctl::Faults f = sim.GetFaults();
        change(f);
        sim.SetFaults(f);
    }
    // A whole request of that service, its reply copied (copy flag 1).
    RTS_I32 Exchange(RTS_UI16 group, RTS_UI16 service, Bytes* pReply, RTS_UI32 capacity = 4096)
    {
        Bytes req = Request(group, service);
        pReply->assign(capacity, 0);
        DataUnit rq{req.data(), (RTS_UI32)req.size()};
        DataUnit rp{pReply->data(), capacity};
        RTS_I32 r = t->SendService3(&rq, &rp, 1);
        pReply->resize(rp.ulCount);
        return r;
    }
    // Runs an exchange on a thread of its own while the test acts on the peer.
    struct Pending {
        std::thread thread;
        RTS_I32 result = 1;
        RTS_UI32 ms = 0;
    };
    void StartCheck(Pending& p)
    {
        const RTS_UI32 before = sim.GetStats().requestsIn;
        p.thread = std::thread([this, &p] {
            const auto start = std::chrono::steady_clock::now();
            p.result = t->CheckConnection();
            p.ms = MsSince(start);
        });
        ASSERT_TRUE(sim.WaitFor([before](const simctl::Stats& s) { return s.requestsIn > before; }, 5000));
    }

    simctl::SimController sim;
    std::unique_ptr<Kesp3> t;
};

// A reply after the time-out: the exchange gives -1 at its bound; the channel
// then refuses the next send (not this side's turn) until the late reply is
// in, which is dropped and counted, and the next exchange gets its own reply,
// not the late one.
TEST_F(Kesp3Exchange, LateReplyIsDroppedAndNeverPairsWithALaterRequest)
{
    Connect(500, 1);
    const RTS_UI32 next = sim.GetStats().requestsIn + 1;
    SetFaults([next](simctl::Faults& f) {
        f.lateReply = next;
        f.lateReplyMs = 3000; // well after the exchange's bound of 1000 ms, even on a loaded machine
    });
    Bytes reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(1, 1, &reply), PLCCOM_FAILED);
    const RTS_UI32 ms = MsSince(start);
    EXPECT_GE(ms, 900u);
    EXPECT_LT(ms, 2500u);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(t->LateReplies(), 0u);

    EXPECT_EQ(Exchange(1, 1, &reply), PLCCOM_FAILED);
    EXPECT_TRUE(Logged("CPLCComKESP3: <-SendService3() NetClientSend failed, Result = 421"));

    ASSERT_TRUE(Eventually([&] { return t->LateReplies() == 1; }, 10000));
    // another service now: its reply must be its own
    ASSERT_EQ(Exchange(1, 99, &reply), 0);
    ASSERT_GE(reply.size(), 20u);
    EXPECT_EQ(GroupOf(reply.data()), 0x81);
    EXPECT_EQ(ServiceOf(reply.data()), 99);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Exchange(1, 1, &reply), 0) << i;
        EXPECT_EQ(ServiceOf(reply.data()), 1);
    }
    EXPECT_EQ(t->LateReplies(), 1u);
    EXPECT_EQ(t->ForeignReplies(), 0u);
}

TEST_F(Kesp3Exchange, ReplyThatDoesNotAnswerTheRequestIsCountedAndHandedToTheService)
{
    // The echo answers with the request itself: group without 0x80. It is the
    // only message the channel can carry back now, so it goes to the service.
    ASSERT_TRUE(sim.Start());
    t = ByIp("127.0.0.1", sim.Port(), 2, 300, 1);
    ASSERT_EQ(t->Open(), 0);
    simctl::Config c = sim.GetConfig();
    c.echo = true;
    sim.SetConfig(c);
    Bytes reply;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
    EXPECT_LT(MsSince(start), 550u); // not the exchange's bound of 2 x 300 ms
    EXPECT_EQ(reply, Request(1, 1));
    EXPECT_EQ(t->ForeignReplies(), 1u);
    EXPECT_EQ(t->LateReplies(), 0u);
    c.echo = false;
    sim.SetConfig(c);
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
    EXPECT_EQ(GroupOf(reply.data()), 0x81);
    EXPECT_EQ(t->ForeignReplies(), 1u);
}

TEST_F(Kesp3Exchange, MisnumberedIdentificationAndLogoutRepliesLeaveTheSessionToTheServices)
{
    // An identification answered with another service number is skipped and
    // the session request still follows; a logout answered so still ends.
    Connect(500, 2);
    SetFaults([](simctl::Faults& f) { f.misnumberReplyTo = 1; });
    const RTS_UI32 sessionsBefore = sim.GetStats().requestsIn;
    ASSERT_EQ(t->CreateSession("client", nullptr, nullptr, 0), 0);
    EXPECT_GE(sim.GetStats().requestsIn, sessionsBefore + 2); // identification and session
    EXPECT_EQ(t->Login(), 0);
    EXPECT_EQ(t->ForeignReplies(), 1u);
    SetFaults([](simctl::Faults& f) { f.misnumberReplyTo = 3; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t->Logout(), 0);
    EXPECT_LT(MsSince(start), 1000u); // answered, not waited out (2 x 2 x 500 ms)
    EXPECT_EQ(t->ForeignReplies(), 2u);
}

TEST_F(Kesp3Exchange, PeerThatNeverAnswersEndsTheExchangeAtItsBound)
{
    Connect(400, 2);
    SetFaults([](simctl::Faults& f) { f.replyDelayMs = 10000; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t->CheckConnection(), PLCCOM_FAILED);
    const RTS_UI32 ms = MsSince(start);
    EXPECT_GE(ms, 1550u); // 2 x 2 x 400
    EXPECT_LT(ms, 3000u);
    EXPECT_TRUE(Logged("CPLCComKESP3: <-SendService3() failed, Result = 5"));
}

// A channel error in the middle of an exchange ends it without waiting for the
// bound: a closed channel or an unreadable secure frame means the connection
// is gone (-547), anything else is a plain failure.
TEST_F(Kesp3Exchange, ChannelErrorInTheMiddleOfAnExchange)
{
    struct Row {
        RTS_UI16 reason;
        RTS_I32 result;
    };
    for (const Row& row : {Row{418, PLCCOM_FAILED}, Row{387, PLCCOM_CONNECTION_LOST}, Row{772, PLCCOM_CONNECTION_LOST}}) {
        SCOPED_TRACE(row.reason);
        if (!t) {
            Connect(2000, 2);
        } else {
            t->Close();
            SetFaults([](simctl::Faults& f) { f.replyDelayMs = 0; });
            ASSERT_EQ(t->Open(), 0);
        }
        SetFaults([](simctl::Faults& f) { f.replyDelayMs = 20000; });
        Pending p;
        StartCheck(p);
        std::vector<uint16_t> channels = sim.Channels();
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_TRUE(sim.CloseChannel(channels[0], row.reason));
        p.thread.join();
        EXPECT_EQ(p.result, row.result);
        EXPECT_LT(p.ms, 3000u); // the bound is 8000 ms
    }
}

TEST_F(Kesp3Exchange, CopyFlagZeroPointsAtTheTransportAndOneCopiesWithinTheCapacity)
{
    Connect(1000, 1);
    Bytes req = Request(1, 1);
    DataUnit rq{req.data(), (RTS_UI32)req.size()};
    RTS_UI8 mine[8];
    DataUnit rp{mine, 4096};
    ASSERT_EQ(t->SendService3(&rq, &rp, 0), 0);
    EXPECT_NE(rp.pData, mine);
    ASSERT_GE(rp.ulCount, 20u);
    EXPECT_EQ(GroupOf(rp.pData), 0x81);
    const Bytes first(rp.pData, rp.pData + rp.ulCount);

    Bytes reply;
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
    EXPECT_EQ(reply, first);
    EXPECT_EQ(Exchange(1, 1, &reply, 19), PLCCOM_FAILED);
    EXPECT_TRUE(reply.empty());
}

// On the TCP road the waiting caller receives for the block driver on its own
// thread and takes its reply there (no hand-over from the driver's task),
// against honest and hostile peers alike.

// Each reply answers its own request and (all but a rare one the task took
// while the caller was between two cycles) comes up on the caller's thread.
TEST_F(Kesp3Exchange, WaitingCallerTakesItsOwnReplyOnTheTcpRoad)
{
    Connect(2000, 1);
    ASSERT_TRUE(t->ReceivesHere());
    constexpr RTS_UI32 kRounds = 40;
    const RTS_UI32 before = t->RepliesTakenHere();
    Bytes reply;
    for (RTS_UI32 i = 0; i < kRounds; ++i) {
        const RTS_UI16 service = (RTS_UI16)(i % 2 == 0 ? 1 : 99);
        ASSERT_EQ(Exchange(1, service, &reply), 0) << i;
        ASSERT_GE(reply.size(), 20u);
        EXPECT_EQ(GroupOf(reply.data()), 0x81);
        EXPECT_EQ(ServiceOf(reply.data()), service);
    }
    EXPECT_GE(t->RepliesTakenHere() - before, kRounds / 2);
    EXPECT_TRUE(t->ReceivesHere());
    EXPECT_EQ(t->LateReplies(), 0u);
    EXPECT_EQ(t->ForeignReplies(), 0u);
}

// Another thread that receives for the driver all the time (as a second
// waiting caller does) hands the reply up on its thread: the event brings it
// to this caller, and the road is kept (nothing says another driver carries it).
TEST_F(Kesp3Exchange, ReplyHandedUpByAnotherReceiverWakesTheCaller)
{
    Connect(2000, 1);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load())
            if (rts::blkdrvtcp::ReceiveHere(5) != ERR_OK)
                std::this_thread::yield();
    });
    Bytes reply;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Exchange(1, 1, &reply), 0) << i;
    stop.store(true);
    other.join();
    EXPECT_TRUE(t->ReceivesHere());
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
}

// Hostile peers on the road the caller receives on: a silent one ends the
// exchange at its bound (the caller's short waits add up to no more), and a
// reply whose CRC does not match its blocks ends it as a channel error,
// without reaching the reply slot. (The driver's own hostile cases, a lying
// length, a flood and a close mid-frame, are the block driver's tests.)
TEST_F(Kesp3Exchange, HostilePeersEndTheWaitAsOnTheTask)
{
    Connect(300, 1);
    Bytes reply;
    SetFaults([](simctl::Faults& f) { f.replyDelayMs = 10000; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(1, 1, &reply), PLCCOM_FAILED);
    const RTS_UI32 ms = MsSince(start);
    EXPECT_GE(ms, 550u); // 2 x 1 x 300
    EXPECT_LT(ms, 1500u);
    EXPECT_TRUE(reply.empty());
    t->Close();

    ASSERT_EQ(t->Open(), 0);
    SetFaults([](simctl::Faults& f) {
        f.replyDelayMs = 0;
        f.badMessageCrc = true;
    });
    const RTS_UI32 taken = t->RepliesTakenHere();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(1, 1, &reply), PLCCOM_FAILED);
    EXPECT_LT(MsSince(start), 500u) << "the channel error ends it, not the bound";
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(t->RepliesTakenHere(), taken);
}

// Blocks that come twice, late or not at all (the retransmission repairs
// it) on the way back: the caller that receives them gets its own reply once.
TEST_F(Kesp3Exchange, DuplicatedOrLostReplyBlocksStillGiveOneReplyEach)
{
    Connect(3000, 1);
    Bytes reply;
    ASSERT_EQ(Exchange(1, 1, &reply), 0);
    struct Row {
        const char* name;
        uint32_t simctl::Faults::*fault;
    };
    for (const Row& row : {Row{"duplicate", &simctl::Faults::duplicateBlock}, Row{"drop", &simctl::Faults::dropBlock}}) {
        SCOPED_TRACE(row.name);
        const uint32_t next = (uint32_t)sim.GetStats().blocksOut + 1;
        SetFaults([&](simctl::Faults& f) { f.*row.fault = next; });
        ASSERT_EQ(Exchange(1, 99, &reply), 0);
        EXPECT_EQ(ServiceOf(reply.data()), 99);
        ASSERT_EQ(Exchange(1, 1, &reply), 0);
        EXPECT_EQ(ServiceOf(reply.data()), 1);
        SetFaults([&](simctl::Faults& f) { f.*row.fault = 0; });
    }
    EXPECT_EQ(t->ForeignReplies(), 0u);
    EXPECT_EQ(t->LateReplies(), 0u);
}

// The controller process dies in the middle of an exchange: the exchange ends
// within its bound, Close, the controller comes back on the same port, and
// Open succeeds with every later request getting its own reply.
TEST_F(Kesp3Test, ReconnectAfterTheControllerIsKilledMidExchange)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {}, &error)) << error;
    const uint16_t port = sim.Port();
    auto t = ByIp("127.0.0.1", port, 2, 1500, 1);
    ASSERT_EQ(t->Open(), 0);
    ASSERT_EQ(t->CheckConnection(), 0);
    // The restarted controller holds every reply back, so the kill lands mid-exchange.
    sim.Kill();
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {"--port", std::to_string(port), "--fault.replyDelayMs=60000"}, &error))
        << error;
    ASSERT_EQ(sim.Port(), port);
    RTS_I32 result = 1;
    RTS_UI32 ms = 0;
    std::thread exchange([&] {
        const auto start = std::chrono::steady_clock::now();
        result = t->CheckConnection();
        ms = MsSince(start);
    });
    ASSERT_TRUE(Eventually([] { return Logged("CPLCComKESP3: ->SendService3()") >= 2; }, 5000));
    sim.Kill();
    exchange.join();
    EXPECT_TRUE(result == PLCCOM_FAILED || result == PLCCOM_CONNECTION_LOST) << result;
    EXPECT_LE(ms, 3000u + KESP3_EXCHANGE_STEP_MS);
    t->Close();

    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {"--port", std::to_string(port)}, &error)) << error;
    ASSERT_EQ(t->Open(), 0);
    Bytes req = Request(1, 1);
    for (RTS_UI16 service : {1, 99, 1, 98}) {
        Bytes rq = Request(1, service);
        DataUnit q{rq.data(), (RTS_UI32)rq.size()};
        DataUnit r{nullptr, 4096};
        ASSERT_EQ(t->SendService3(&q, &r, 0), 0) << service;
        EXPECT_EQ(ServiceOf(r.pData), service);
    }
    EXPECT_EQ(t->Close(), 0);
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// An empty "Address" asks the name service for this side's own node (a zeroed
// block-driver address, answered without sending); its address in the
// compact form becomes the device name. No channel server runs on this side,
// so the channel does not open and Open ends with -1 after the name fallback.
TEST_F(Kesp3Test, EmptyAddressResolvesTheLocalNode)
{
    Params d;
    d.Str("Address", "").Num("DriverMask", 2).Num("ResolvePlcNameTimeout", 300);
    auto t = Make(d, 500, 1);
    EXPECT_EQ(t->Open(), PLCCOM_FAILED);
    const std::string local = t->Peer();
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(t->DeviceName(), local);
    EXPECT_EQ(Logged("CPLCComKESP3: Open() PlcAddress = " + local), 1);
    EXPECT_EQ(Logged("CPLCComKESP3: <-Open() Could not resolve node name <" + local + ">"), 1);
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// The handler deletes the scanning transport from its scan function when the
// last record comes; the transport's end must not wait for that very call.
TEST_F(Kesp3Test, ScanFunctionMayDeleteTheTransportOnTheLastRecord)
{
    struct Owner {
        std::unique_ptr<Kesp3> t;
        std::mutex m;
        std::condition_variable cv;
        bool gone = false;
        RTS_I32 code = 0;
    } o;
    o.t = ByIp("127.0.0.1", 1);
    ASSERT_EQ(o.t->ScanNetwork(&o,
                               [](void* pUser, const PlcScanRecord* r) {
                                   auto* owner = static_cast<Owner*>(pUser);
                                   if (r->bLast == 0)
                                       return;
                                   owner->t.reset();
                                   std::lock_guard<std::mutex> g(owner->m);
                                   owner->code = r->lCode;
                                   owner->gone = true;
                                   owner->cv.notify_all();
                               }),
              0);
    std::unique_lock<std::mutex> g(o.m);
    ASSERT_TRUE(o.cv.wait_for(g, std::chrono::seconds(10), [&] { return o.gone; }));
    EXPECT_EQ(o.code, PLCCOM_SCAN_END);
}

} // namespace
} // namespace rts::test
