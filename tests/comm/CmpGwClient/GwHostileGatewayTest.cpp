// Gateways that lie or go quiet: replies with another gateway's request ids,
// grants and lengths that would lift the reply cap, a message that stops half
// way, and a session kept alive with nothing ever answered. Every wait ends
// within its time-out, on the fake clock.
#include "GwTestFixture.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>

namespace rts::test {
namespace {

using rts::gw::FindRequest;
using rts::gw::ClientState;

// Writes the low byte first whatever the host's byte order is, so 0xB6776A6B goes out as 6B 6A 77
// B6.
void W32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// A reply header as a gateway writes it.
Bytes Header(uint32_t id, uint16_t kind, uint16_t result, uint32_t length)
{
    // The header comes to 4 + 4 + 2 + 2 + 4 = 16 bytes. The length is whatever the caller claims
    // and is checked against nothing, so a test can announce a payload that it sends in part or
    // not at all.
    Bytes b;
    W32(b, 0xB6776A6B);
    W32(b, id);
    b.push_back((uint8_t)kind);
    b.push_back((uint8_t)(kind >> 8));
    b.push_back((uint8_t)result);
    b.push_back((uint8_t)(result >> 8));
    W32(b, length);
    return b;
}

// An id that is not found counts as not done, so a false result alone does not prove that the
// request still exists. The tests ask this before they call End.
bool Done(const GwAsyncResult& rec)
{
    const rts::gw::Request* r = FindRequest(rec.ulRequestId);
    return r != nullptr && r->done;
}

// 0xFFFF takes the place of a result when the request is not found, so that a comparison can fail
// instead of reading through null.
RTS_RESULT ResultOf(const GwAsyncResult& rec)
{
    const rts::gw::Request* r = FindRequest(rec.ulRequestId);
    return r != nullptr ? r->result : 0xFFFFu;
}

// Counts the calls and ignores the record's contents. The context handed to the resolve has to
// point to an int that outlives the request.
RTS_RESULT CountRecord(void* u, const GwNodeAddress*, const GwNodeAddress*, const GwNodeInfo*, const RTS_WCHAR*,
                       const RTS_WCHAR*, const RTS_WCHAR*, const char*, const RTS_UI8*, RTS_UI32)
{
    ++*static_cast<int*>(u);
    return 0;
}

// A one-byte send, queued and sent; the gateway is to hold its replies back.
GwAsyncResult SentRequest(RTS_HANDLE h, RTS_HANDLE ch)
{
    // Static because the request is still pending when this function returns, and its data has to
    // stay valid until it ends.
    static Bytes d = {1};
    GwAsyncResult rec{};
    EXPECT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING);
    // A free function has no access to the fixture's Cycle(), so it runs the communication cycle
    // through the component's hook.
    rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
    return rec;
}

// The return value is dropped and the status stays 0 if the call does not fill it in, so the
// result is good for comparing a before with an after, not for proving that the request exists.
RTS_UI16 StatusOf(GwAsyncResult* rec)
{
    RTS_UI16 status = 0;
    RTS_UI8 scale = 0;
    RTS_I32 done = 0, total = 0;
    GetRequestStatus(rec, &status, &scale, &done, &total);
    return status;
}

TEST_F(GwTest, RepliesAreMatchedOnlyAmongTheirOwnGatewaysRequests)
{
    // Both gateways hold back their answers, so what completes from here on is completed by a
    // reply that the test writes itself.
    const Held ha = ConnectHeld(2), hb = ConnectHeld(2);
    SimGateway& ga = drv.GatewayOf(ha.conn);
    SimGateway& gb = drv.GatewayOf(hb.conn);
    Bytes d = {1, 2, 3};
    Completion send, resolve;
    int records = 0;
    GwAsyncResult rSend = send.Record(), rRes = resolve.Record();
    ASSERT_EQ(BeginSendRequest(hb.gw, hb.ch, DataUnit{d.data(), 3}, nullptr, &rSend), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(hb.gw, 0, &records, CountRecord, &rRes), ERR_REQUEST_PENDING);
    Cycle(2);
    // Taken after the cycles have sent both requests, so that a later change can come from gateway
    // A's messages alone.
    const RTS_UI16 status = StatusOf(&rSend);
    const RTS_UI32 foreign = ClientState().foreignReplies;

    // Gateway A answers, reports progress on and feeds records to B's requests.
    ga.Reply(rSend.ulRequestId, 1, 0, {'e', 'v', 'i', 'l'});
    ga.Progress(rSend.ulRequestId, 5, 10, 77, 0);
    // The record is well formed, so if it is not counted the reason is the gateway it came from
    // and not its layout. Kind 2 is an interim reply, kind 1 the final one.
    ga.Reply(rRes.ulRequestId, 2, 0, EncodeSimRecords(1, {EncodeSimRecord(SimLayout::V20, SimNode{})}));
    // The result 0x55 would end the resolve as failed if the id alone were enough to match it.
    ga.Reply(rRes.ulRequestId, 1, 0x55, {});
    Cycle(3);
    EXPECT_EQ(send.calls, 0);
    EXPECT_EQ(resolve.calls, 0);
    EXPECT_EQ(records, 0) << "no record of gateway A reaches a request of gateway B";
    EXPECT_EQ(StatusOf(&rSend), status) << "A's progress report leaves B's request alone";
    // One for each message above: the send reply, the progress report, the interim and the final
    // resolve reply.
    EXPECT_EQ(ClientState().foreignReplies, foreign + 4);

    // B's own replies still complete B's requests, and A goes on serving.
    gb.Reply(rSend.ulRequestId, 1, 0, {'o', 'k'});
    // A final reply with a record count of 0 completes the resolve without a call to CountRecord.
    gb.Reply(rRes.ulRequestId, 1, 0, EncodeSimRecords(0, {}));
    Cycle(2);
    Bytes out(8);
    DataUnit du{out.data(), 8};
    ASSERT_EQ(EndSendRequest(&rSend, &du), ERR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + du.ulCount), (Bytes{'o', 'k'}));
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rRes), ERR_OK);
    // With the hold lifted A answers again, so the open succeeds only if the four foreign replies
    // did not cost A its connection.
    ga.hold = false;
    EXPECT_NE(Open(ha.gw), RTS_INVALID_HANDLE);
}

TEST_F(GwTest, AGrantedBufferDoesNotLiftTheReplyCap)
{
    RTS_HANDLE h = Connect(2, 0);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    GwChannelParams params{1024, u"c"};
    GwAsyncResult rOpen{};
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, params, nullptr, nullptr, nullptr, &rOpen),
              ERR_REQUEST_PENDING);
    Cycle();
    // 200 << 20 is 209,715,200 bytes, while the channel asks for 1024.
    constexpr uint32_t kHuge = 200u << 20;
    Bytes grant;
    // The second of the three words is the one that EndOpenChannel hands out as the granted size.
    W32(grant, 0x100);
    W32(grant, kHuge); // far more than the 1024 bytes asked for
    W32(grant, 0);
    g.Reply(rOpen.ulRequestId, 1, 0, grant);
    Cycle();
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    ASSERT_EQ(EndOpenChannel(&rOpen, &ch, &granted, nullptr), ERR_OK);
    EXPECT_EQ(granted, kHuge) << "the grant is passed on as the gateway gave it";

    GwAsyncResult rSend = SentRequest(h, ch);
    // Only the header is sent. If the client waited for the announced payload the request would
    // stay open, so its completion shows that the length was judged before any payload was read.
    g.Raw(Header(rSend.ulRequestId, 1, 0, kHuge));
    Cycle();
    ASSERT_TRUE(Done(rSend)) << "a reply longer than anything asked for is refused at its header";
    Bytes out(4);
    DataUnit du{out.data(), 4};
    EXPECT_EQ(EndSendRequest(&rSend, &du), ERR_GATEWAY_BAD_REPLY);
    // The bad length ends the whole connection and not just the one request, so the handle is
    // already invalid. The request's own result could still be fetched above.
    EXPECT_EQ(DisconnectFromGateway(h), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, APayloadBufferGrowsWithTheBytesThatArrive)
{
    RTS_HANDLE h = Connect(2, 0);
    // The channel asks for 1,048,576 bytes, so a reply of 1,000,000 stays below the cap and is not
    // refused at its header.
    RTS_HANDLE ch = Open(h, 1u << 20);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    GwAsyncResult rec = SentRequest(h, ch);
    constexpr uint32_t kLen = 1000000;
    Bytes reply(kLen);
    // i * 7 repeats every 256 bytes, and i >> 11 adds one for each block of 2048. Byte 0 is 0 and
    // byte 2048 is 1, so a block that is lost, doubled or swapped shows up in the comparison.
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = (uint8_t)(i * 7 + (i >> 11));
    g.Raw(Header(rec.ulRequestId, 1, 0, kLen));
    g.Raw(Bytes(reply.begin(), reply.begin() + 100));
    Cycle();
    // The two asserts guard the dereferences below: there must be a node, and it must have a
    // message half read.
    ASSERT_FALSE(ClientState().nodes.empty());
    ASSERT_TRUE(ClientState().nodes.front()->in);
    // The limit leaves room for growth in steps but lies far below the announced length, so a
    // buffer reserved from the header alone fails here.
    EXPECT_LT(ClientState().nodes.front()->in->payload.capacity(), 200000u) << "100 bytes came, not a million";

    g.Raw(Bytes(reply.begin() + 100, reply.end()));
    // Many cycles, so that the rest may be read in portions.
    Cycle(40);
    Bytes out(kLen);
    // ulCount goes in as the room in the buffer and comes back as the number of bytes received.
    DataUnit du{out.data(), kLen};
    ASSERT_EQ(EndSendRequest(&rec, &du), ERR_OK);
    EXPECT_EQ(du.ulCount, kLen);
    EXPECT_TRUE(out == reply);
}

TEST_F(GwTest, AMessageThatStopsHalfWayFailsTheGatewayWhateverItsVersion)
{
    for (uint16_t major : {1, 2}) {
        RTS_HANDLE h = Connect(major, 0);
        RTS_HANDLE ch = Open(h);
        SimGateway& g = drv.Gateway();
        g.hold = true;
        GwAsyncResult rec = SentRequest(h, ch);
        g.Raw(Header(rec.ulRequestId, 1, 0, 100));
        // 10 of the 100 announced bytes, so the client is left in the middle of a message.
        g.Raw(Bytes(10, 0xAA));
        Cycle();
        Advance(30001);
        Cycle();
        // Checked before End: the gateway is gone by now, yet the request's record must still
        // yield its own result.
        EXPECT_EQ(DisconnectFromGateway(h), ERR_GATEWAY_INVALID_HANDLE) << "version " << major;
        // An assert, because End on an unfinished request waits, and the fake clock does not move
        // by itself.
        ASSERT_TRUE(Done(rec)) << "version " << major;
        Bytes out(4);
        DataUnit du{out.data(), 4};
        EXPECT_EQ(EndSendRequest(&rec, &du), ERR_GATEWAY_TIMEOUT) << "version " << major;
    }
    // A 1.0 gateway that merely falls silent between messages keeps its node.
    RTS_HANDLE h = Connect(1, 0);
    Advance(30001);
    Cycle();
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
}

TEST_F(GwTest, AGatewayThatKeepsTheSessionAliveButNeverAnswersTimesEachRequestOut)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    SimGateway& g = drv.Gateway();
    // Set after the connect and the open, which still need their answers. The idle messages, one a
    // second, keep the connection from looking dead, so each request has to end by its own
    // time-out.
    g.mute = true;
    g.keepAliveEveryMs = 1000;
    Bytes d = {1, 2};
    GwChannelParams params{64, u"x"};
    int records = 0;
    Completion cSend, cOpen, cScan, cQuick;
    GwAsyncResult rSend = cSend.Record(), rOpen = cOpen.Record(), rScan = cScan.Record(), rQuick = cQuick.Record();
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 2}, nullptr, &rSend), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, params, nullptr, nullptr, nullptr, &rOpen),
              ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 0, &records, CountRecord, &rScan), ERR_REQUEST_PENDING);
    // The one request with a time-out of its own. The other three fall back on the gateway's
    // inactivity time-out.
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 3000, &records, CountRecord, &rQuick), ERR_REQUEST_PENDING);
    Cycle(3);
    const RTS_UI32 timedOut = ClientState().timedOutRequests;

    // Moves in steps of one second to match keepAliveEveryMs. A single long jump would leave no
    // idle message in between, and the connection itself could time out.
    auto run = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            Advance(1000);
            Cycle(2);
        }
    };
    // Six seconds cover the 3000 ms and the allowance on top, which
    // AnAdjustedResolveTimeOutBoundsTheRequestFromThen places between one and about two seconds.
    run(6);
    EXPECT_TRUE(Done(rQuick)) << "the caller's 3000 ms (and the reply's allowance) have passed";
    EXPECT_EQ(ResultOf(rQuick), ERR_GATEWAY_TIMEOUT);
    EXPECT_FALSE(Done(rSend));
    run(23); // 29 s
    EXPECT_FALSE(Done(rSend));
    run(2); // 31 s: past the gateway's inactivity time-out
    for (const GwAsyncResult* r : {&rSend, &rOpen, &rScan}) {
        EXPECT_TRUE(Done(*r));
        EXPECT_EQ(ResultOf(*r), ERR_GATEWAY_TIMEOUT);
    }
    // Exactly one call each: a request that times out reports to its caller like one that is
    // answered, and later cycles do not report it again.
    for (Completion* c : {&cSend, &cOpen, &cScan, &cQuick})
        EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(ClientState().timedOutRequests, timedOut + 4);
    // The End calls below would wait on a request that is still open, so the test stops here
    // instead.
    ASSERT_TRUE(Done(rSend) && Done(rOpen) && Done(rScan) && Done(rQuick));

    // The answer that comes too late is dropped, and counted.
    const RTS_UI32 late = ClientState().lateReplies;
    // The request has ended but End has not yet collected it, so its id is still known. The reply
    // must not replace the time-out as its result.
    g.Reply(rSend.ulRequestId, 1, 0, {'l', 'a', 't', 'e'});
    Cycle(2);
    EXPECT_EQ(ClientState().lateReplies, late + 1);
    Bytes out(8);
    DataUnit du{out.data(), 8};
    EXPECT_EQ(EndSendRequest(&rSend, &du), ERR_GATEWAY_TIMEOUT);
    EXPECT_EQ(EndOpenChannel(&rOpen, nullptr, nullptr, nullptr), ERR_GATEWAY_TIMEOUT);
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rScan), ERR_GATEWAY_TIMEOUT);
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rQuick), ERR_GATEWAY_TIMEOUT);
    EXPECT_EQ(records, 0);
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK) << "the idle messages kept the gateway itself alive";
}

// With no cycle running, an End (or a synchronous Begin) ends the request
// itself once its time-out has passed.
TEST_F(GwTest, EndNeverOutlastsTheRequestsTimeOut)
{
    // Each call runs on a second thread, because it blocks until the request ends.
    struct Case {
        const char* name;
        std::function<RTS_RESULT(const Held&, GwAsyncResult*)> call;
    } cases[] = {
        {"End of an asynchronous send",
         [](const Held& hh, GwAsyncResult* rec) {
             Bytes out(4);
             DataUnit du{out.data(), 4};
             (void)hh;
             return EndSendRequest(rec, &du);
         }},
        {"synchronous send",
         [](const Held& hh, GwAsyncResult*) {
             Bytes d = {1}, out(4);
             DataUnit du{out.data(), 4};
             // A null record makes the call synchronous: it waits for the reply itself and puts it
             // into du.
             return BeginSendRequest(hh.gw, hh.ch, DataUnit{d.data(), 1}, &du, nullptr);
         }},
        {"synchronous close",
         [](const Held& hh, GwAsyncResult*) { return BeginCloseChannel(hh.gw, hh.ch, nullptr); }},
    };
    for (const Case& c : cases) {
        const Held hh = ConnectHeld(1); // a 1.0 gateway that stops answering
        SimGateway& g = drv.Gateway();
        // Connecting and opening the channel have already left requests in the list, so a new one
        // is recognised by growth.
        const size_t before = g.Requests().size();
        Bytes d = {1};
        GwAsyncResult rec{};
        // The start of the name decides whether a request is begun beforehand. A case that calls
        // End must keep a name beginning with "End", or it would wait on an empty record.
        if (std::strncmp(c.name, "End", 3) == 0) {
            ASSERT_EQ(BeginSendRequest(hh.gw, hh.ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING);
        }
        // The lambda refers to c, hh and rec in this loop pass. The future from std::async waits
        // for its thread when destroyed, and it is declared after them, so they outlive the
        // thread.
        auto fut = std::async(std::launch::async, [&] { return c.call(hh, &rec); });
        // Real time, unlike the time-out under test. It only bounds the polling loops if something
        // goes wrong.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g.Requests().size() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(g.Requests().size(), before) << c.name;
        // The time-out counts from the end of the send, which the gateway can
        // see before the sending thread has marked it.
        const RTS_UI32 id = g.Requests().back().id;
        // Looks up the request under the client's lock, since the other thread may change the
        // table meanwhile. A request that is already gone counts as sent, so the loop below does
        // not wait for it.
        auto sent = [id] {
            rts::gw::Locked l;
            const rts::gw::Request* r = FindRequest(id);
            return r == nullptr || r->sent;
        };
        while (!sent() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // No Cycle() follows, so the waiting call has to notice the new time by itself.
        Advance(30001);
        const bool ended = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name;
        if (!ended) { // let the waiter go, so that the failure is reported and not a hang
            const SimRequest r = g.Requests().back();
            g.Reply(r.id, 1, 0, {});
            while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
                Cycle();
        }
        EXPECT_EQ(fut.get(), ERR_GATEWAY_TIMEOUT) << c.name;
        EXPECT_EQ(DisconnectFromGateway(hh.gw), ERR_OK) << c.name;
    }
}

TEST_F(GwTest, AnAdjustedResolveTimeOutBoundsTheRequestFromThen)
{
    RTS_HANDLE h = Connect(2, 0);
    // With answers held back only a time-out can end the resolve. The test spans about 16 seconds,
    // well short of the inactivity time-out.
    drv.Gateway().hold = true;
    int records = 0;
    GwAsyncResult rec{};
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(h, 3000, &records, CountRecord, &rec), ERR_REQUEST_PENDING);
    Cycle();
    Advance(4000);
    Cycle();
    // At 4000 ms the 3000 have passed but the allowance for the reply has not, so there is still
    // something to adjust.
    ASSERT_FALSE(Done(rec));
    ASSERT_EQ(AdjustIncrementalResolveAllNodesTimeout(10000, &rec), ERR_OK);
    // The clock reaches 15000. Counted from the start, 10000 plus the allowance would be over by
    // about 12000; counted from the adjustment at 4000 it ends near 16000, which the next step of
    // 1001 passes.
    Advance(11000);
    Cycle();
    EXPECT_FALSE(Done(rec)) << "the new time-out counts from the adjustment";
    Advance(1001);
    Cycle();
    ASSERT_TRUE(Done(rec));
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_GATEWAY_TIMEOUT);
}

// The caller may take its data back once its request has ended: a request
// that timed out before its message was built is never sent.
TEST_F(GwTest, ATimedOutRequestIsNeverSentLater)
{
    RTS_HANDLE h = Connect(1, 0);
    RTS_HANDLE ch = Open(h);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    drv.sendChunk = 0; // the stream takes nothing for now
    // On the heap, so that the data can be freed in the middle of the test and a later read would
    // touch freed memory.
    auto first = std::make_unique<Bytes>(Bytes{1, 2});
    auto second = std::make_unique<Bytes>(Bytes{3, 4});
    GwAsyncResult r1{}, r2{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{first->data(), 2}, nullptr, &r1), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{second->data(), 2}, nullptr, &r2), ERR_REQUEST_PENDING);
    // Builds the first message, which the blocked stream then holds back; the second request stays
    // queued behind it.
    Cycle();
    Advance(30001);
    Cycle();
    ASSERT_TRUE(Done(r1) && Done(r2));
    // Both buffers go before the stream opens again. The first message already carries its bytes,
    // and the second must not be built any more.
    first.reset();
    second.reset();
    drv.sendChunk = 1u << 30;
    Cycle(3);
    EXPECT_EQ(g.CountOf(3, 3), 1u) << "only the message built before the time-out goes out";
    Bytes out(4);
    DataUnit du{out.data(), 4};
    EXPECT_EQ(EndSendRequest(&r1, &du), ERR_GATEWAY_TIMEOUT);
    // End may have written the count, so the room is set again before the next call.
    du.ulCount = 4;
    EXPECT_EQ(EndSendRequest(&r2, &du), ERR_GATEWAY_TIMEOUT);
}

TEST_F(GwTest, AConnectTheDriverNeverCompletesEndsWithTheTimeOutAndItsLateConnectionIsClosed)
{
    // The driver leaves the connect open until CompleteConnect() is called.
    drv.connectMode = ERR_REQUEST_PENDING;
    GwAsyncResult rec{};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
    Cycle();
    Advance(30001);
    Cycle();
    ASSERT_TRUE(Done(rec));
    EXPECT_EQ(EndConnectToGateway(&rec, &h), ERR_GATEWAY_TIMEOUT);
    EXPECT_TRUE(ClientState().nodes.empty());
    // Cleared so that the count covers nothing but the close caused by the late connection.
    drv.closes = 0;
    drv.CompleteConnect(); // the driver's connect comes through after all
    EXPECT_EQ(drv.closes, 1) << "the driver connection nobody waits for is closed";
    EXPECT_TRUE(ClientState().nodes.empty());
}

// A readiness report reads on while messages are there, so that one left
// behind does not wait for the cycle; a gateway that floods the connection
// still gets no more of the reporting thread than a cycle gives it.
TEST_F(GwTest, AReadinessReportReadsOnButABoundedShareOfAFlood)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    const RTS_HANDLE conn = drv.LastConnection();
    SimGateway& gw = drv.GatewayOf(conn);
    gw.hold = true;
    Bytes d = {1, 2};
    GwAsyncResult first{}, second{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 2}, nullptr, &first), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 2}, nullptr, &second), ERR_REQUEST_PENDING);
    // No cycle has run since the two Begins, so they must have sent their messages themselves. The
    // ids are taken from the end of the list because earlier requests may stand before them.
    std::vector<SimRequest> sent = gw.Requests();
    ASSERT_GE(sent.size(), 2u);
    const uint32_t firstId = sent[sent.size() - 2].id, secondId = sent.back().id;

    // Two replies back to back: one report completes both.
    gw.Reply(firstId, 1, 0, {'R', 1});
    gw.Reply(secondId, 1, 0, {'R', 2});
    // Again no cycle, so the completions below are the work of this one report.
    GWClientConnectionReady(hDrv, conn, 1);
    for (GwAsyncResult* rec : {&first, &second})
        EXPECT_TRUE(FindRequest(rec->ulRequestId) != nullptr && FindRequest(rec->ulRequestId)->done);
    EXPECT_EQ(gw.Pending(), 0u);

    // Forty idle messages: one report takes sixteen and leaves the rest.
    for (int i = 0; i < 40; ++i)
        gw.Idle();
    GWClientConnectionReady(hDrv, conn, 1);
    // 40 - 16 = 24 messages are left, and an idle message is a bare header of 16 bytes, which
    // makes 384 bytes.
    EXPECT_EQ(gw.Pending(), 24u * 16);
    // At sixteen messages a cycle the remaining 24 need two cycles; the third is spare.
    Cycle(3);
    EXPECT_EQ(gw.Pending(), 0u);
    RTS_UI8 buf[8];
    for (GwAsyncResult* rec : {&first, &second}) {
        DataUnit out{buf, sizeof buf};
        EXPECT_EQ(EndSendRequest(rec, &out), ERR_OK);
        EXPECT_EQ(out.ulCount, 2u);
    }
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
}

} // namespace
} // namespace rts::test
