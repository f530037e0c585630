// A caller that waits for its reply receives on its own thread: the driver
// watches the connection there and its task leaves that connection alone, so
// the reply is read, dispatched and completed on the caller's thread and no
// other thread is woken to hand it over. Against hostile gateways the caller's
// wait ends with the result the gateway client always gave, without the
// communication cycle and without spinning.
#include "GwTcpFixture.h"
#include "support/TcpGatewayPeer.h"

#include <ctime>

namespace rts::test {
namespace {

// The driver's pass that takes in what an operation armed.
void MergePass() { gwtcp::TaskStep(0); }

// What a caller's read on its own thread took, and on which thread.
struct HereReads {
    static inline std::atomic<int> calls{0};
    static inline std::thread::id thread;
    static inline std::vector<uint8_t> data;
    static RTS_RESULT Read(RTS_HANDLE, RTS_HANDLE hConn)
    {
        thread = std::this_thread::get_id();
        ++calls;
        data.assign(16, 0);
        DataUnit du{data.data(), 0};
        if (gwtcp::Ops().CommDrvReceive(hConn, &du, 4) == ERR_OK)
            data.resize(du.ulCount);
        else
            data.clear();
        return ERR_OK;
    }
};

TEST_F(GwTcpTest, ACallerWaitingOnAConnectionHasItsDataToItselfAndOthersAreRefused)
{
    Start();
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(h, got, 4), ERR_REQUEST_PENDING);
    MergePass();
    gwtcp::TaskStep(0);
    ASSERT_TRUE(gwtcp::TaskWatches(h));
    HereReads::calls = 0;
    std::thread::id callerId;
    std::thread caller([&] {
        callerId = std::this_thread::get_id();
        rts::SysSockWait wait;
        EXPECT_EQ(gwtcp::ReceiveHere(h, 5000, wait, &HereReads::Read), ERR_OK);
    });
    ASSERT_TRUE(SoonTrue([] { return gwtcp::HeldCount() == 1; }));
    gwtcp::TaskStep(0);
    EXPECT_FALSE(gwtcp::TaskWatches(h)) << "the task watches a connection a caller waits on";
    rts::SysSockWait other;
    EXPECT_EQ(gwtcp::ReceiveHere(h, 0, other, &HereReads::Read), ERR_IN_USE) << "one caller per connection";
    peer.Write({1, 2, 3, 4});
    caller.join();
    EXPECT_EQ(HereReads::calls.load(), 1);
    EXPECT_EQ(HereReads::thread, callerId);
    EXPECT_EQ(HereReads::data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(gwtcp::HeldCount(), 0u);
    // No caller any more: the task watches the connection again.
    gwtcp::TaskStep(0);
    EXPECT_TRUE(gwtcp::TaskWatches(h));
    peer.Write({5});
    gwtcp::TaskStep(2000);
    EXPECT_EQ(ReportLog::Get().Count(h, 1), 1u);
}

// The system hands a closed socket's number to the next socket: a connection
// closed while a caller waits on it stays open until that caller lets go.
TEST_F(GwTcpTest, AConnectionClosedUnderAWaitingCallerIsClosedWhenItLetsGo)
{
    Start();
    RawTcpPeer peer;
    RTS_HANDLE h = Connect(peer);
    HereReads::calls = 0;
    rts::SysSockWait wait;
    std::thread caller([&] { EXPECT_EQ(gwtcp::ReceiveHere(h, 10000, wait, &HereReads::Read), ERR_OK); });
    ASSERT_TRUE(SoonTrue([] { return gwtcp::HeldCount() == 1; }));
    ASSERT_EQ(gwtcp::Ops().CommDrvClose(h), ERR_OK);
    gwtcp::TaskStep(0);
    EXPECT_EQ(gwtcp::SocketCount(), 0u) << "the connection is gone for the gateway client";
    EXPECT_TRUE(peer.Read(1, 50).empty()) << "but its socket is still open under the caller";
    wait.Wake();
    caller.join();
    EXPECT_EQ(HereReads::calls.load(), 0) << "nothing is read from a closed connection";
    EXPECT_TRUE(peer.ClosedByDriver());
    EXPECT_EQ(gwtcp::HeldCount(), 0u);
    rts::SysSockWait again;
    EXPECT_EQ(gwtcp::ReceiveHere(h, 0, again, &HereReads::Read), ERR_COMMDRV_CONNECTION_LOST);
}

// ---- the gateway client over the driver, with the driver's task --------------------

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The whole client road with the driver's task; the communication cycle runs
// only while a gateway connection and its channel are set up, so afterwards
// a reply reaches its caller through the driver alone.
class GwTcpHere : public GwTcpTest {
  protected:
    void SetUp() override
    {
        GwTcpTest::SetUp();
        stepByHand = false;
        TaskReadReports::reads = 0;
        gwtcp::SetReadyHook(&TaskReadReports::Hook);
        Start();
    }
    // Connects to the peer (inactivity time-out of the gateway node as given)
    // and opens a channel, with a cycle running meanwhile.
    void Open(TcpGatewayPeer& gw, RTS_UI32 inactivityMs, RTS_HANDLE* phGw, RTS_HANDLE* phCh)
    {
        std::atomic<bool> stop{false};
        std::thread cycle([&] {
            while (!stop) {
                rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
                hook(CH_COMM_CYCLE, 0, 0);
                // the communication cycle's period, shortened: it waits for nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        uint16_t port = gw.Port();
        char host[] = "127.0.0.1";
        GwCommDrvParamValue v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
        const RTS_RESULT rc = BeginConnectToGateway2(gwtcp::DriverHandle(), 2, v, inactivityMs, phGw, nullptr);
        RTS_UI16 words[2] = {0x0100, 0x0200};
        RTS_UI32 granted = 0;
        RTS_UI8 order = 0;
        const RTS_RESULT ro = rc != ERR_OK
                                  ? rc
                                  : BeginOpenChannel(*phGw, GwNodeAddress{words, 2}, GwChannelParams{4096, u"here"},
                                                     phCh, &granted, &order, nullptr);
        stop = true;
        cycle.join();
        ASSERT_EQ(rc, ERR_OK);
        ASSERT_EQ(ro, ERR_OK);
    }
    // Starts a send whose reply the test's gateway holds back.
    static void Start1(RTS_HANDLE hGw, RTS_HANDLE hCh, const Bytes& data, GwAsyncResult* rec)
    {
        ASSERT_EQ(BeginSendRequest(hGw, hCh, DataUnit{const_cast<uint8_t*>(data.data()), (RTS_UI32)data.size()},
                                   nullptr, rec),
                  ERR_REQUEST_PENDING);
    }
    // True once a caller waits on the connection and the task's wait has left it out.
    static bool CallerWaitsHere(RTS_HANDLE hConn = RTS_INVALID_HANDLE)
    {
        return SoonTrue(
            [&] { return gwtcp::HeldCount() == 1 && (hConn == RTS_INVALID_HANDLE || !gwtcp::TaskWatches(hConn)); });
    }
};

// The reply is taken on the caller's thread: its completion runs there and the
// driver's task reports nothing. Replies reaching the caller through the task
// (the hand-over this road no longer makes) fail here.
TEST_F(GwTcpHere, TheWaitingCallerTakesItsReplyOnItsOwnThread)
{
    TcpGatewayPeer gw([](SimGateway& g) { g.holdSends = true; });
    RTS_HANDLE hGw = RTS_INVALID_HANDLE, hCh = RTS_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Open(gw, 0, &hGw, &hCh));
    SimGateway* engine = gw.Latest();
    RTS_HANDLE conn = RTS_INVALID_HANDLE;
    {
        rts::gw::Locked l;
        conn = rts::gw::FindNode((RTS_UI32)(RTS_UINTPTR)hGw)->conn;
    }
    TaskReadReports::reads = 0;
    for (uint8_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const Bytes data{'q', round};
        Completion done;
        GwAsyncResult rec = done.Rec();
        ASSERT_NO_FATAL_FAILURE(Start1(hGw, hCh, data, &rec));
        ASSERT_TRUE(SoonTrue([&] { return engine->CountOf(3, 3) == round + 1u; }));
        std::thread replier([&] {
            // Answered once the caller waits (or after the limit, so a road that
            // never lets the caller wait here still ends).
            CallerWaitsHere(conn);
            engine->Reply(engine->Last(3, 3).id, 1, 0, {'R', round});
        });
        Bytes reply(16);
        DataUnit out{reply.data(), (RTS_UI32)reply.size()};
        const RTS_RESULT r = EndSendRequest(&rec, &out);
        replier.join();
        ASSERT_EQ(r, ERR_OK);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + out.ulCount), (Bytes{'R', round}));
        ASSERT_TRUE(done.Wait(0));
        EXPECT_EQ(done.thread, std::this_thread::get_id()) << "the reply was handed over by another thread";
    }
    EXPECT_EQ(TaskReadReports::reads.load(), 0) << "the driver's task was woken for the replies";
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
}

// Once no caller waits, the driver's task reads the connection again: a
// request completed only through its callback arrives without any cycle.
TEST_F(GwTcpHere, WhenNoCallerWaitsTheTaskTakesTheRepliesAgain)
{
    TcpGatewayPeer gw([](SimGateway&) {});
    RTS_HANDLE hGw = RTS_INVALID_HANDLE, hCh = RTS_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Open(gw, 0, &hGw, &hCh));
    for (uint8_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Bytes data{'s', round};
        Bytes reply(16);
        DataUnit out{reply.data(), (RTS_UI32)reply.size()};
        ASSERT_EQ(BeginSendRequest(hGw, hCh, DataUnit{const_cast<uint8_t*>(data.data()), 2}, &out, nullptr), ERR_OK);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + out.ulCount), (Bytes{'R', 's', round}));
        const Bytes later{'a', round};
        Completion done;
        GwAsyncResult rec = done.Rec();
        ASSERT_NO_FATAL_FAILURE(Start1(hGw, hCh, later, &rec));
        ASSERT_TRUE(done.Wait(5000)) << "nobody took the reply";
        EXPECT_NE(done.thread, std::this_thread::get_id());
        out = DataUnit{reply.data(), (RTS_UI32)reply.size()};
        ASSERT_EQ(EndSendRequest(&rec, &out), ERR_OK);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + out.ulCount), (Bytes{'R', 'a', round}));
    }
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
}

// Two callers on one gateway connection: one receives on its thread, the other
// waits for what the first hands up for it; each gets its own replies.
TEST_F(GwTcpHere, TwoCallersOnOneConnectionEachGetTheirOwnReplies)
{
    TcpGatewayPeer gw([](SimGateway&) {});
    RTS_HANDLE hGw = RTS_INVALID_HANDLE, hCh = RTS_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Open(gw, 0, &hGw, &hCh));
    std::atomic<int> wrong{0}, failed{0};
    auto run = [&](uint8_t who) {
        for (int i = 0; i < 200; ++i) {
            const Bytes data{who, (uint8_t)i, (uint8_t)(i >> 8)};
            Bytes reply(16);
            DataUnit out{reply.data(), (RTS_UI32)reply.size()};
            if (BeginSendRequest(hGw, hCh, DataUnit{const_cast<uint8_t*>(data.data()), 3}, &out, nullptr) != ERR_OK)
                ++failed;
            else if (Bytes(reply.begin(), reply.begin() + out.ulCount) != Bytes{'R', data[0], data[1], data[2]})
                ++wrong;
        }
    };
    std::thread a(run, 'a'), b(run, 'b');
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(gwtcp::HeldCount(), 0u);
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
}

// Hostile gateways while the caller receives on its own thread, with no cycle
// running: each ends the caller's wait with the result the gateway client
// gives for it (at once for a fault it can see; a silence by the request's
// time-out), and the caller sleeps meanwhile instead of spinning on its
// connection.
TEST_F(GwTcpHere, AHostileGatewayEndsTheWaitingCallerWithAClearResult)
{
    constexpr RTS_UI32 kInactivityMs = 300;
    const Bytes good{'G', 'O', 'O', 'D'};
    struct Row {
        const char* what;
        // id: the waited-for request's; other: the request pending behind it
        std::function<void(TcpGatewayPeer&, SimGateway&, uint32_t id, uint32_t other)> act;
        RTS_RESULT result;
    };
    const Row rows[] = {
        {"stays silent", [](TcpGatewayPeer&, SimGateway&, uint32_t, uint32_t) {}, ERR_GATEWAY_TIMEOUT},
        {"announces more than a reply may hold",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id, uint32_t) { g.Raw(GatewayReplyHeader(id, 0x7FFFFFF0)); },
         ERR_GATEWAY_BAD_REPLY},
        {"announces more than it sends",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id, uint32_t) {
             Bytes b = GatewayReplyHeader(id, 100);
             b.insert(b.end(), {1, 2, 3, 4});
             g.Raw(b);
         },
         ERR_GATEWAY_TIMEOUT},
        {"floods with replies to no request",
         [&](TcpGatewayPeer&, SimGateway& g, uint32_t id, uint32_t) {
             for (uint32_t i = 1; i <= 2000; ++i)
                 g.Reply(id + 1000 + i, 1, 0, Bytes(64, 0xEE));
             g.Reply(id, 1, 0, good);
         },
         ERR_OK},
        {"closes in the middle of a header",
         [](TcpGatewayPeer& p, SimGateway& g, uint32_t id, uint32_t) {
             const Bytes h = GatewayReplyHeader(id, 4);
             g.Raw(Bytes(h.begin(), h.begin() + 8));
             SoonTrue([&] { return p.Flushed(); });
             p.CloseLatest();
         },
         ERR_COMMDRV_CONNECTION_LOST},
        {"answers the other pending request first",
         [&](TcpGatewayPeer&, SimGateway& g, uint32_t id, uint32_t other) {
             g.Reply(other, 1, 0, {'B'});
             g.Reply(id, 1, 0, good);
         },
         ERR_OK},
        {"answers only the other pending request",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t, uint32_t other) { g.Reply(other, 1, 0, {'B'}); },
         ERR_GATEWAY_TIMEOUT},
        {"answers an id no request has",
         [](TcpGatewayPeer&, SimGateway& g, uint32_t id, uint32_t) { g.Reply(id + 5000, 1, 0, {'B'}); },
         ERR_GATEWAY_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TcpGatewayPeer gw([](SimGateway& g) { g.holdSends = true; });
        RTS_HANDLE hGw = RTS_INVALID_HANDLE, hCh = RTS_INVALID_HANDLE;
        ASSERT_NO_FATAL_FAILURE(Open(gw, kInactivityMs, &hGw, &hCh));
        SimGateway* engine = gw.Latest();
        // The waited-for request, and a second one pending behind it.
        const Bytes data{'x'}, other{'y'};
        GwAsyncResult rec{}, rec2{};
        ASSERT_NO_FATAL_FAILURE(Start1(hGw, hCh, data, &rec));
        ASSERT_NO_FATAL_FAILURE(Start1(hGw, hCh, other, &rec2));
        ASSERT_TRUE(SoonTrue([&] { return engine->CountOf(3, 3) == 2; }));
        std::vector<uint32_t> ids;
        for (const SimRequest& q : engine->Requests())
            if (q.service == 3 && q.command == 3)
                ids.push_back(q.id);
        std::thread gateway([&] {
            CallerWaitsHere();
            row.act(gw, *engine, ids[0], ids[1]);
        });
        Bytes reply(16);
        DataUnit out{reply.data(), (RTS_UI32)reply.size()};
        const double cpu0 = ThreadCpuMs();
        const RTS_RESULT r = EndSendRequest(&rec, &out);
        const double cpu = ThreadCpuMs() - cpu0;
        gateway.join();
        EXPECT_EQ(r, row.result);
        if (row.result == ERR_OK) {
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + out.ulCount), good);
        }
        EXPECT_LT(cpu, 150.0) << "the caller spun on its connection";
        DisconnectFromGateway(hGw);
        out = DataUnit{reply.data(), (RTS_UI32)reply.size()};
        EndSendRequest(&rec2, &out);
        EXPECT_TRUE(AllSocketsClosed());
        EXPECT_EQ(gwtcp::HeldCount(), 0u);
    }
}

} // namespace
} // namespace rts::test
