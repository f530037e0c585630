/*
 * Checks what becomes of pending requests when their gateway fails. The failure comes from a
 * driver receive that reports an error or throws, a malformed stream, a refused connect, a
 * disconnect or the exit hooks. The client then closes the driver connection, drops the node and
 * completes the waiting requests with the failure code, which End collects. Requests on another
 * gateway must go on, and no request may complete twice. The last test repeats this with replies
 * read on two threads at once.
 */
#include "GwTestFixture.h"


#include <chrono>
#include <cstring>
#include <memory>

namespace rts::test {
namespace {

// A request whose callback ends it at once, as a caller may do.
struct EndsInCallback {
    // The fields are atomic because callbacks can run on the cycle or readiness thread while the
    // test thread polls them.
    std::atomic<int> calls{0};
    std::atomic<RTS_RESULT> result{0xFFFF};
    std::atomic<int> recordsAfterCompletion{0};
    std::atomic<bool> completed{false};
    int type = 0; // 0 send, 1 resolve
    // Finds its object through pUser and calls the End that fits the request type. The request is
    // therefore released while the client is still inside its completion call.
    static void Callback(GwAsyncResult* p)
    {
        auto* self = static_cast<EndsInCallback*>(p->pUser);
        // Set before End, so that a record delivered while End is still running counts as late.
        self->completed = true;
        if (self->type == 0) {
            uint8_t buf[64];
            DataUnit du{buf, sizeof buf};
            self->result = EndSendRequest(p, &du);
        } else {
            self->result = EndIncrementalResolveAllNodes(p);
        }
        // Counted last: a thread that sees calls other than 0 can rely on result being stored
        // already.
        ++self->calls;
    }
    static RTS_RESULT Record(void* u, const GwNodeAddress*, const GwNodeAddress*, const GwNodeInfo*,
                             const RTS_WCHAR*, const RTS_WCHAR*, const RTS_WCHAR*, const char*, const RTS_UI8*,
                             RTS_UI32)
    {
        auto* self = static_cast<EndsInCallback*>(u);
        if (self->completed)
            ++self->recordsAfterCompletion;
        return 0;
    }
    // The record points back at this object, which must therefore stay at its address until the
    // callback has run.
    GwAsyncResult Rec() { return GwAsyncResult{this, Callback, nullptr, 0, 0}; }
};

RTS_RESULT NoRecord(void*, const GwNodeAddress*, const GwNodeAddress*, const GwNodeInfo*, const RTS_WCHAR*,
                    const RTS_WCHAR*, const RTS_WCHAR*, const char*, const RTS_UI8*, RTS_UI32)
{
    return 0;
}

TEST_F(GwTest, AFailedGatewayEndsEachOfItsPendingRequestsOnceAndLeavesOthers)
{
    // The gateway that is to fail connects first, so drv.Gateway() further down means the
    // surviving one.
    const Held ha = ConnectHeld(2), hb = ConnectHeld(1);
    const RTS_HANDLE a = ha.gw, chA = ha.ch, connA = ha.conn, b = hb.gw, chB = hb.ch;

    Bytes d = {1, 2};
    Completion open, send, resolve;
    EndsInCallback endsItself;
    GwAsyncResult rOpen = open.Record(), rSend = send.Record(), rRes = resolve.Record(), rSelf = endsItself.Rec();
    GwChannelParams p{64, u"x"};
    ASSERT_EQ(BeginOpenChannel(a, GwNodeAddress{nullptr, 0}, p, nullptr, nullptr, nullptr, &rOpen),
              ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginSendRequest(a, chA, DataUnit{d.data(), 2}, nullptr, &rSend), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(a, 0, nullptr, NoRecord, &rRes), ERR_REQUEST_PENDING);
    // This request ends itself in its callback, so an entry disappears while the client is still
    // working through the failed gateway's requests. The others must still complete once each.
    ASSERT_EQ(BeginSendRequest(a, chA, DataUnit{d.data(), 2}, nullptr, &rSelf), ERR_REQUEST_PENDING);
    Completion other;
    GwAsyncResult rOther = other.Record();
    ASSERT_EQ(BeginSendRequest(b, chB, DataUnit{d.data(), 2}, nullptr, &rOther), ERR_REQUEST_PENDING);
    Cycle(3);

    // Limits the receive failure to this connection; the other gateway has to keep receiving for
    // its reply below.
    drv.failConnection = connA;
    drv.receiveFailure = ERR_COMMDRV_CONNECTION_LOST;
    Cycle();
    for (Completion* c : {&open, &send, &resolve}) {
        EXPECT_EQ(c->calls, 1);
        EXPECT_EQ(c->eventSetFirst, 1);
    }
    EXPECT_EQ(endsItself.calls, 1);
    EXPECT_EQ(endsItself.result, ERR_COMMDRV_CONNECTION_LOST) << "End from the callback of its own request";
    EXPECT_EQ(EndOpenChannel(&rOpen, nullptr, nullptr, nullptr), ERR_COMMDRV_CONNECTION_LOST);
    Bytes out(8);
    DataUnit du{out.data(), 8};
    EXPECT_EQ(EndSendRequest(&rSend, &du), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rRes), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(DisconnectFromGateway(a), ERR_GATEWAY_INVALID_HANDLE);

    EXPECT_EQ(other.calls, 0) << "the other gateway is untouched";
    drv.Gateway().Reply(rOther.ulRequestId, 1, 0, {3});
    Cycle();
    // du has already been through an End call, so its size is set again before reuse.
    du.ulCount = 8;
    EXPECT_EQ(EndSendRequest(&rOther, &du), ERR_OK);
    // Further cycles give a wrongly repeated completion the chance to show up in the counts.
    Cycle(2);
    for (Completion* c : {&open, &send, &resolve})
        EXPECT_EQ(c->calls, 1) << "never completed twice";
}

// A driver call that throws answers a code through the driver's table: a
// connect fails with it and leaves nothing behind; a receive ends that
// gateway's requests, and another gateway goes on.
TEST_F(GwTest, DriverCallThatThrowsAnswersACodeAndTheClientGoesOn)
{
    // The two kinds of exception must stay distinguishable: an out-of-memory throw becomes
    // ERR_NO_MEMORY, another one ERR_EXCEPTION.
    const struct {
        RTS_RESULT mode;
        RTS_RESULT want;
    } cases[] = {{GwMemCommDrv::kThrowNoMemory, ERR_NO_MEMORY}, {GwMemCommDrv::kThrowOther, ERR_EXCEPTION}};
    for (const auto& c : cases) {
        drv.connectMode = c.mode;
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), c.want);
        EXPECT_TRUE(rts::gw::ClientState().nodes.empty());
        EXPECT_TRUE(rts::gw::ClientState().requests.empty());
    }
    // The driver has to accept connects again before the two gateways of the second half can be
    // set up.
    drv.connectMode = ERR_OK;

    const Held ha = ConnectHeld(2), hb = ConnectHeld(2);
    Bytes d = {1, 2};
    Completion send, other;
    GwAsyncResult rSend = send.Record(), rOther = other.Record();
    ASSERT_EQ(BeginSendRequest(ha.gw, ha.ch, DataUnit{d.data(), 2}, nullptr, &rSend), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginSendRequest(hb.gw, hb.ch, DataUnit{d.data(), 2}, nullptr, &rOther), ERR_REQUEST_PENDING);
    Cycle(3);

    drv.failConnection = ha.conn;
    // Here the exception is thrown by a receive, where no caller is waiting for a return value.
    // Its code must reach the pending request instead and come out of End.
    drv.receiveFailure = GwMemCommDrv::kThrowOther;
    Cycle();
    EXPECT_EQ(send.calls, 1);
    Bytes out(8);
    DataUnit du{out.data(), 8};
    EXPECT_EQ(EndSendRequest(&rSend, &du), ERR_EXCEPTION);
    EXPECT_EQ(DisconnectFromGateway(ha.gw), ERR_GATEWAY_INVALID_HANDLE);

    EXPECT_EQ(other.calls, 0);
    drv.Gateway().Reply(rOther.ulRequestId, 1, 0, {3});
    Cycle();
    du.ulCount = 8;
    EXPECT_EQ(EndSendRequest(&rOther, &du), ERR_OK);
}

TEST_F(GwTest, DisconnectEndsPendingRequestsWithAFailure)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    drv.Gateway().hold = true;
    Bytes d = {1};
    GwAsyncResult rec{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING);
    // No cycle runs between the disconnect and End, so the disconnect itself must have failed the
    // pending request.
    ASSERT_EQ(DisconnectFromGateway(h), ERR_OK);
    Bytes out(4);
    DataUnit du{out.data(), 4};
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_GATEWAY_INVALID_HANDLE) << "not an empty reply reported as success";
    EXPECT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, StreamFaultsFailTheGateway)
{
    struct Case {
        const char* name;
        std::function<void(SimGateway&, RTS_UI32 id)> inject;
        RTS_RESULT expected;
    } cases[] = {
        {"wrong magic",
         [](SimGateway& g, RTS_UI32 id) {
             // The id belongs to a request that is really pending, so an unknown id cannot be the
             // reason for the failure. The first four bytes stay zero where the magic belongs.
             Bytes b(16, 0);
             std::memcpy(b.data() + 4, &id, 4);
             b[8] = 1;
             g.Raw(b);
         },
         ERR_GATEWAY_BAD_REPLY},
        {"payload beyond any comm buffer",
         [](SimGateway& g, RTS_UI32 id) {
             // The first four bytes are the valid magic 0xB6776A6B in little-endian order. The
             // last four read 0x40000000, a payload length of 1073741824 bytes, which must be
             // refused from the header since no payload follows. The zeros at offset 4 are
             // overwritten with the pending id.
             Bytes b = {0x6B, 0x6A, 0x77, 0xB6, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40};
             std::memcpy(b.data() + 4, &id, 4);
             g.Raw(b);
         },
         ERR_GATEWAY_BAD_REPLY},
    };
    for (const Case& c : cases) {
        // Each fault costs the gateway its node, so each case needs a new connection and channel.
        RTS_HANDLE h = Connect(1, 0);
        RTS_HANDLE ch = Open(h);
        SimGateway& g = drv.Gateway();
        // With the gateway holding back its own answers, the injected bytes are what the request
        // gets.
        g.hold = true;
        Bytes d = {1};
        GwAsyncResult rec{};
        ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING) << c.name;
        c.inject(g, rec.ulRequestId);
        Cycle();
        Bytes out(4);
        DataUnit du{out.data(), 4};
        EXPECT_EQ(EndSendRequest(&rec, &du), c.expected) << c.name;
        EXPECT_EQ(DisconnectFromGateway(h), ERR_GATEWAY_INVALID_HANDLE) << c.name;
    }
}

TEST_F(GwTest, AFailedGatewayClosesItsDriverConnectionOnce)
{
    struct Case {
        const char* name;
        std::function<RTS_RESULT()> fail; // makes the gateway fail, returns the result seen
        RTS_RESULT expected;
    } cases[] = {
        {"gateway refuses the connect",
         [this] {
             drv.Next().connectResult = 0x55;
             GwAsyncResult rec{};
             RTS_HANDLE h = RTS_INVALID_HANDLE;
             EXPECT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
             Cycle(3);
             return EndConnectToGateway(&rec, &h);
         },
         0x55},
        {"connection lost",
         [this] {
             RTS_HANDLE h = Connect(2, 0);
             drv.receiveFailure = ERR_COMMDRV_CONNECTION_LOST;
             Cycle();
             // The driver object is shared by all cases, so the failure must be cleared or the
             // next connect would run into it.
             drv.receiveFailure = ERR_OK;
             return DisconnectFromGateway(h);
         },
         ERR_GATEWAY_INVALID_HANDLE},
        {"disconnect",
         [this] {
             RTS_HANDLE h = Connect(2, 0);
             EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
             // The exit hook closes gateways too; after a disconnect it must not close the same
             // connection again.
             rts::gw::HookFunction(CH_EXIT_COMM, 0, 0);
             return ERR_OK;
         },
         ERR_OK},
    };
    for (const Case& c : cases) {
        // Starts the count afresh, so each case is measured on its own closes.
        drv.closes = 0;
        EXPECT_EQ(c.fail(), c.expected) << c.name;
        EXPECT_EQ(drv.closes, 1) << c.name;
    }
}

TEST_F(GwTest, RepliesForUnknownRequestsAreLoggedAndDropped)
{
    const int before = LogCount("Received reply for unknown request id");
    RTS_HANDLE h = Connect(2, 0);
    drv.Gateway().Reply(0x12345, 1, 0, {1, 2, 3});
    drv.Gateway().Reply(0x12346, 0x0101, 0, {1});
    Cycle();
    // Two replies were dropped but this text is logged once: the one sent with 0x0101 does not
    // produce it. Comparing with the earlier count keeps older log entries out of the result.
    EXPECT_EQ(LogCount("Received reply for unknown request id"), before + 1);
    RTS_HANDLE ch = Open(h);
    EXPECT_NE(ch, RTS_INVALID_HANDLE) << "the gateway node stays usable";
}

TEST_F(GwTest, AFailureDuringRecordDeliveryCompletesTheRequestOnceAfterIt)
{
    RTS_HANDLE h = Connect(2, 0);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    struct Ctx {
        RTS_HANDLE gw;
        Completion done;
        int records = 0;
        // Adds up the completion count seen at each record, so a completion before either record
        // would leave it above 0.
        int callsSeenDuringDelivery = 0;
    } ctx{h, {}, 0, 0};
    auto cb = [](void* u, const GwNodeAddress*, const GwNodeAddress*, const GwNodeInfo*, const RTS_WCHAR*,
                 const RTS_WCHAR*, const RTS_WCHAR*, const char*, const RTS_UI8*, RTS_UI32) -> RTS_RESULT {
        auto* c = static_cast<Ctx*>(u);
        ++c->records;
        // Disconnecting at the first record puts the failure between the two records of one
        // message. The second must still arrive, and the completion has to wait until after it.
        if (c->records == 1)
            DisconnectFromGateway(c->gw); // fails the gateway while its records are delivered
        c->callsSeenDuringDelivery += c->done.calls;
        return 0;
    };
    GwAsyncResult rec = ctx.done.Record();
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 0, &ctx, cb, &rec), ERR_REQUEST_PENDING);
    Cycle();
    SimNode n;
    // Both records travel in one reply; in separate replies the second would come after the
    // disconnect and could not test delivery of a message in hand.
    g.Reply(rec.ulRequestId, 2, 0,
            EncodeSimRecords(2, {EncodeSimRecord(SimLayout::V20, n), EncodeSimRecord(SimLayout::V20, n)}));
    Cycle();
    EXPECT_EQ(ctx.records, 2) << "the message in hand is delivered whole";
    EXPECT_EQ(ctx.callsSeenDuringDelivery, 0) << "no completion while records are still delivered";
    EXPECT_EQ(ctx.done.calls, 1);
    // The disconnect decides the result, even though the records themselves were delivered in
    // full.
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, ExitFailsEveryGateway)
{
    RTS_HANDLE h = Connect(2, 0);
    drv.Gateway().hold = true;
    Completion done;
    GwAsyncResult rec = done.Record();
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 0, nullptr, NoRecord, &rec), ERR_REQUEST_PENDING);
    rts::gw::HookFunction(CH_EXIT_COMM, 0, 0);
    EXPECT_EQ(drv.closes, 1);
    // Shutdown takes two hooks in this order: the connection is already closed after the first,
    // while completion and the empty node list are checked after the second.
    rts::gw::HookFunction(CH_EXIT2, 0, 0);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(rts::gw::ClientState().nodes.empty());
    // Nobody has called End yet, so the completed request is still on record with its result.
    EXPECT_EQ(rts::gw::FindRequest(rec.ulRequestId)->result, ERR_FAILED);
}

// Replies read on two threads at once (the cycle and the driver's readiness
// calls), callbacks that end their own requests, and a failure in the middle:
// every request completes exactly once and no record arrives after completion.
TEST_F(GwTest, ConcurrentDispatchAndFailureFanOut)
{
    drv.Next().nodes = std::vector<SimNode>(3);
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    const RTS_HANDLE conn = drv.LastConnection();
    // Seven bytes per receive spread each reply over several reads, so the two threads often meet
    // in the middle of a message.
    drv.receiveChunk = 7;
    constexpr int kRequests = 120;
    std::vector<std::unique_ptr<EndsInCallback>> reqs;
    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        while (!stop)
            rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
    });
    std::thread ready([&] {
        while (!stop) {
            GWClientConnectionReady(hDrv, conn, 1);
            GWClientConnectionReady(hDrv, conn, 0);
        }
    });
    Bytes d = {1, 2, 3};
    int started = 0;
    for (int i = 0; i < kRequests; ++i) {
        // With 120 requests the failure is switched on at i = 90. Earlier ones may be answered or
        // still pending by then, and later ones may start or be refused, depending on timing.
        if (i == kRequests * 3 / 4)
            drv.receiveFailure = ERR_COMMDRV_CONNECTION_LOST;
        auto r = std::make_unique<EndsInCallback>();
        // Every third request is a resolve, which makes 40 resolves and 80 sends, so record
        // delivery and plain replies mix on one connection.
        r->type = i % 3 == 0 ? 1 : 0;
        GwAsyncResult rec = r->Rec();
        RTS_RESULT res = r->type == 1 ? BeginIncrementalResolveAllNodes3(h, 0, r.get(), EndsInCallback::Record, &rec)
                                      : BeginSendRequest(h, ch, DataUnit{d.data(), 3}, nullptr, &rec);
        if (res == ERR_REQUEST_PENDING) {
            ++started;
            // The callback may already have run on another thread by now. Moving the unique_ptr
            // does not move the object, so the pointer held in pUser stays valid.
            reqs.push_back(std::move(r));
        } else {
            // The one refusal allowed here is that the gateway has already failed and its handle
            // is gone. Such a request gets no callback, so its object may be dropped.
            EXPECT_EQ(res, ERR_GATEWAY_INVALID_HANDLE);
        }
    }
    // A lost completion must not hang the test: after 60 seconds the wait ends, and the check for
    // exactly one call fails instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto allDone = [&] {
        for (auto& r : reqs)
            if (r->calls == 0)
                return false;
        return true;
    };
    while (!allDone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    // Both threads must be finished before the results are judged, so that no late callback can
    // change the counts or reach an object that is being destroyed.
    cycle.join();
    ready.join();
    EXPECT_GT(started, 0);
    for (auto& r : reqs) {
        EXPECT_EQ(r->calls, 1);
        // Timing decides which of the two a request gets: its answer, or the code of the
        // connection loss.
        EXPECT_TRUE(r->result == ERR_OK || r->result == ERR_COMMDRV_CONNECTION_LOST) << r->result;
        EXPECT_EQ(r->recordsAfterCompletion, 0);
    }
    EXPECT_TRUE(rts::gw::ClientState().requests.empty()) << "every request was released by its End";
}

} // namespace
} // namespace rts::test
