// Opening and closing channels with meta packets, against the simulated
// controller's channel server and against a peer played by hand; channel
// lifetime while callbacks run.
#include <thread>

#include "../CmpChannelMgr/ChannelFixture.h"
#include "../CmpRouter/ParkLatch.h"

namespace rts::test {
namespace {

// The open requests among the client's packets, with the time each left.
struct SentOpen {
    RTS_UI32 id;
    RTS_UI32 at;
};

class ChannelClient : public ChannelTest {
  protected:
    // Copies come out in the order the packets were sent, so opens[0] is the earliest. Everything
    // logged since the last clear of m_sentLog counts, including the packets of earlier opens in
    // the same test.
    std::vector<Bytes> OfType(RTS_UI8 type) const
    {
        std::vector<Bytes> out;
        for (const Bytes& p : m_sentLog)
            if (p[0] == type)
                out.push_back(p);
        return out;
    }
};

TEST_F(ChannelClient, OpenIsPendingThenGivesHandleSizeAndByteOrder)
{
    m_cfg.bigEndian = true;
    m_cfg.maxCommBuffer = 64000;
    Start();
    // Static storage lets the lambda use the counter without capturing it. It is raised before it
    // is returned, so the first id drawn is 0x5EED0001.
    static RTS_UI32 s_ids = 0x5EED0000;
    NetClientTestSetRandomSource([] { return ++s_ids; });
    RTS_UI32 req = 0;
    ASSERT_EQ(NetClientOpenChannel(Peer(), 100000, &req), ERR_REQUEST_PENDING);
    EXPECT_EQ(req, 0x5EED0001u) << "the id comes from the random source";
    RTS_UI16 h = 0;
    RTS_UI32 size = 0;
    RTS_UI8 order = 0;
    // Polling early must leave the request alive: the same req is asked again after Pump has
    // carried the packets both ways.
    EXPECT_EQ(NetClientOpenChannelResult(req, &h, &size, &order), ERR_REQUEST_PENDING) << "not answered yet";
    Pump();
    std::vector<Bytes> opens = OfType(META_OPEN_REQUEST);
    ASSERT_EQ(opens.size(), 1u);
    // 0xC3, 0, version, CRC-32, request id, size, address words, zeros.
    Bytes want{0xC3, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0x01, 0x00, 0xED, 0x5E, 0xA0, 0x86, 0x01, 0x00,
               RTS_UI8(m_ownWords.size() / 2 + m_peerWords.size() / 2 + 2), 0, 0, 0};
    // Numbers go low byte first: the id 0x5EED0001 is 01 00 ED 5E and the size 100000 (0x000186A0)
    // is A0 86 01 00. The four zeros at offset 4 are the place of the CRC. The address words count
    // two bytes each, hence the divisions by 2.
    want = Sealed(want);
    EXPECT_EQ(opens[0], want);
    ASSERT_EQ(NetClientOpenChannelResult(req, &h, &size, &order), ERR_OK);
    EXPECT_NE(h, 0);
    EXPECT_EQ(size, 64000u) << "the server's grant";
    EXPECT_EQ(order, 1u);
    // The successful poll consumed the request, so a second poll with the same handle finds
    // nothing. An opener gets its channel handle once.
    EXPECT_EQ(NetClientOpenChannelResult(req, &h, &size, &order), ERR_PARAMETER) << "the request is gone";
}

// A request goes out at 0, 3000 and 6000 ms; the third gets its full 3000 ms as well, so the
// opener hears of the timeout at 9000.
TEST_F(ChannelClient, UnansweredOpenIsSentThreeTimesThenGives418)
{
    m_cfg.faults.openMode = simctl::OpenMode::Ignore;
    Start();
    const RTS_UI32 t0 = g_chNow;
    RTS_UI32 req = 0;
    ASSERT_EQ(NetClientOpenChannel(Peer(), 1000, &req), ERR_REQUEST_PENDING);
    std::vector<RTS_UI32> sentAt;
    RTS_RESULT r = ERR_REQUEST_PENDING;
    RTS_UI16 h = 0;
    size_t seen = 0;
    // The 20000 ms limit only ends the loop if the client never gives up. Steps of 50 land exactly
    // on 3000, 6000 and 9000, so the times can be compared for equality.
    while (r == ERR_REQUEST_PENDING && g_chNow - t0 < 20000) {
        r = NetClientOpenChannelResult(req, &h, nullptr, nullptr);
        Pump();
        // The clock stands still between the poll and this scan, so each request gets the time at
        // which it left. The index carries over from round to round, which keeps a request from
        // being stamped twice.
        for (std::vector<Bytes> o = OfType(META_OPEN_REQUEST); seen < o.size(); ++seen)
            sentAt.push_back(g_chNow - t0);
        if (r == ERR_REQUEST_PENDING)
            Step(50);
    }
    EXPECT_EQ(r, ERR_CHANNEL_TIMEOUT);
    EXPECT_EQ(sentAt, (std::vector<RTS_UI32>{0, 3000, 6000}));
    EXPECT_EQ(g_chNow - t0, 9000u);
    // The server counts requests even though it ignores them: all three arrived, and the silence
    // is its own.
    EXPECT_EQ(m_stats.openRequests, 3u);
}

struct RefusalCase {
    const char* name;
    simctl::OpenMode mode;
    RTS_RESULT result;
    // True where the server did open a channel but the client turns its grant down. Without a
    // close the server would keep that channel; a plain refusal leaves nothing to close.
    bool closeSent;
};

class ChannelRefusal : public ChannelClient, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChannelRefusal, RefusedOpensGiveTheirResult)
{
    m_cfg.faults.openMode = GetParam().mode;
    m_cfg.maxCommBuffer = 5000;
    Start();
    RTS_UI16 h = 0;
    EXPECT_EQ(Open(1000, &h), GetParam().result);
    std::vector<Bytes> closes = OfType(META_CLOSE);
    ASSERT_EQ(closes.size(), GetParam().closeSent ? 1u : 0u);
    if (GetParam().closeSent) {
        EXPECT_EQ(Le16(closes[0], 10), 1u) << "reason: response not accepted";
        EXPECT_EQ(m_stats.closesIn, 1u) << "the server took it as the close of its channel";
        EXPECT_EQ(m_server->OpenChannels(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelRefusal,
                         ::testing::Values(RefusalCase{"refused", simctl::OpenMode::Refuse, ERR_CHANNEL_REFUSED, false},
                                           RefusalCase{"resources", simctl::OpenMode::RefuseResources,
                                                       ERR_CHANNEL_NO_RESOURCES, false},
                                           RefusalCase{"grantMore", simctl::OpenMode::GrantMore,
                                                       ERR_COMMBUFFER_MISMATCH, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The server answers the second open with the id of the channel already open. The client closes
// that answer and asks again by itself, so the caller sees one open that succeeds.
TEST_F(ChannelClient, ReusedChannelIdIsClosedAndTheOpenAskedAgain)
{
    Start();
    RTS_UI16 h1 = 0, h2 = 0;
    ASSERT_EQ(Open(1000, &h1), ERR_OK);
    m_cfg.faults.openMode = simctl::OpenMode::ReuseChannelId;
    // Drops the first open's packets, so the counts below cover the second open alone.
    m_sentLog.clear();
    ASSERT_EQ(Open(1000, &h2), ERR_OK);
    EXPECT_NE(h1, h2);
    std::vector<Bytes> opens = OfType(META_OPEN_REQUEST), closes = OfType(META_CLOSE);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_NE(Le32(opens[0], 8), Le32(opens[1], 8)) << "asked again under a new id";
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(Le16(closes[0], 10), 1u);
}

// The peer played by hand.
class ChannelClientByHand : public HandChannelTest {};

TEST_F(ChannelClientByHand, ResponseFromAnotherNodeOrToAReplacedIdIsIgnored)
{
    OpenByHand();
    RTS_UI32 req = 0;
    ASSERT_EQ(NetClientOpenChannel(Peer(), 1000, &req), ERR_REQUEST_PENDING);
    // Sent() hands out what left since the previous call. Taking the first request here is why
    // only the close and the new request are found further down.
    RTS_UI32 id1 = Le32(Sent().at(0), 8);
    // Same word count, other node: the whole address must match.
    Bytes other = m_peerWords;
    // One flipped bit in the last byte keeps the length the same, so a check of the word count
    // alone would let this sender through.
    other.back() ^= 0x01;
    InjectFromPeer(OpenResponse(id1, 0, 0x30, 1000, Words(), 0x1234), other);
    RTS_UI16 h = 0;
    EXPECT_EQ(NetClientOpenChannelResult(req, &h, nullptr, nullptr), ERR_REQUEST_PENDING);
    // The peer names the channel that is open already: close it, ask again.
    InjectFromPeer(OpenResponse(id1, 0, kId, 1000, Words(), kCheck));
    std::vector<Bytes> s = Sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0][0], META_CLOSE);
    EXPECT_EQ(Le16(s[0], 8), kId);
    EXPECT_EQ(Le16(s[0], 10), 1u);
    ASSERT_EQ(s[1][0], META_OPEN_REQUEST);
    RTS_UI32 id2 = Le32(s[1], 8);
    EXPECT_NE(id2, id1);
    // Channel id 0x22 is free and the sender is right, so the replaced request id is the one
    // ground for ignoring this response. The same answer under id2 is accepted next. The caller's
    // req stays the same although the id on the wire changed.
    InjectFromPeer(OpenResponse(id1, 0, 0x22, 1000, Words(), 0x5678));
    EXPECT_EQ(NetClientOpenChannelResult(req, &h, nullptr, nullptr), ERR_REQUEST_PENDING) << "the old id is gone";
    InjectFromPeer(OpenResponse(id2, 0, 0x22, 1000, Words(), 0x5678));
    ASSERT_EQ(NetClientOpenChannelResult(req, &h, nullptr, nullptr), ERR_OK);
    EXPECT_NE(h, m_handle);
}

// A close notice from the peer only marks the channel as closing. Its record stays until the owner
// closes the handle, which is why the status goes from ERR_FAILED to ERR_CHANNEL_UNKNOWN.
TEST_F(ChannelClientByHand, CloseNoticeNeedsTheChannelsCheckValue)
{
    OpenByHand();
    auto notice = [&](RTS_UI32 check, RTS_UI16 reason) { return CloseNotice(kId, check, reason); };
    // Right channel id, but a check value one bit off: the notice is dropped and the application
    // hears nothing.
    InjectFromPeer(notice(kCheck ^ 1, 7));
    EXPECT_TRUE(m_app.errors.empty());
    InjectFromPeer(notice(kCheck, 7));
    EXPECT_EQ(m_app.errors, std::vector<RTS_UI32>{7});
    Bytes one{1};
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{one.data(), 1}), ERR_FAILED) << "the channel is closing";
    RTS_I16 st;
    RTS_UI8 sc;
    RTS_I32 pr;
    RTS_UI32 tot;
    EXPECT_EQ(NetClientGetStatus(m_handle, &st, &sc, &pr, &tot), ERR_FAILED);
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_OK);
    EXPECT_EQ(NetClientGetStatus(m_handle, &st, &sc, &pr, &tot), ERR_CHANNEL_UNKNOWN) << "freed";
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_FAILED);
}

TEST_F(ChannelClientByHand, HandleZeroIsNeverHandedOut)
{
    Start(false);
    // The first channel gets 0xFFFF. Adding one in 16 bits gives 0, which has to be skipped, so
    // the second gets 1.
    NetClientTestSetNextHandle(0xFFFF);
    std::vector<RTS_UI16> handles;
    // Two different channel ids, since a repeated one would make the client close the answer and
    // ask again.
    for (RTS_UI16 id : {0x40, 0x41}) {
        RTS_UI32 req = 0;
        ASSERT_EQ(NetClientOpenChannel(Peer(), 1000, &req), ERR_REQUEST_PENDING);
        InjectFromPeer(OpenResponse(Le32(Sent().back(), 8), 0, id, 1000, Words(), 9));
        RTS_UI16 h = 0;
        ASSERT_EQ(NetClientOpenChannelResult(req, &h, nullptr, nullptr), ERR_OK);
        handles.push_back(h);
    }
    EXPECT_EQ(handles, (std::vector<RTS_UI16>{0xFFFF, 1}));
}

TEST_F(ChannelClientByHand, ChannelClosedTwiceWhileItsCallbackRunsLivesUntilTheCallbackReturns)
{
    OpenByHand();
    RequestSent();
    ParkLatch latch;
    // Starts as ERR_OK, so the check for ERR_FAILED also fails if the callback never ran.
    RTS_RESULT statusInside = ERR_OK;
    m_app.inMessage = [&] {
        latch.EnterAndWait();
        RTS_I16 st;
        RTS_UI8 sc;
        RTS_I32 pr;
        RTS_UI32 tot;
        statusInside = NetClientGetStatus(m_handle, &st, &sc, &pr, &tot);
    };
    Bytes reply(20, 0x11);
    Bytes block = Data(1, 1, reply, 0, 20, true);
    std::thread task([&] { InjectFromPeer(block); }); // as a block driver's task
    // The closes below must fall inside the callback, so the test goes on only once the other
    // thread is parked in it.
    latch.WaitEntered();
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_OK);
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_FAILED) << "closed already";
    // This further close must not give up the channel's reference again, or the record would be
    // freed under the parked callback.
    m_clientHook(CH_EXIT3, 0, 0); // the exit sweep closes every handle once more
    // Has to come before the join: the task cannot end while its callback is parked.
    latch.Release();
    task.join();
    EXPECT_EQ(statusInside, ERR_FAILED) << "closing, but not freed under the callback";
    RTS_I16 st;
    RTS_UI8 sc;
    RTS_I32 pr;
    RTS_UI32 tot;
    EXPECT_EQ(NetClientGetStatus(m_handle, &st, &sc, &pr, &tot), ERR_CHANNEL_UNKNOWN) << "freed after it";
    ASSERT_EQ(m_app.messages.size(), 1u);
}

TEST_F(ChannelClientByHand, UnregisterWaitsForARunningCallback)
{
    OpenByHand();
    RequestSent();
    ParkLatch latch;
    std::atomic<bool> unregistered{false};
    // Starts as true, so a callback that never ran fails the test too.
    bool unregisteredInside = true;
    m_app.inMessage = [&] {
        latch.EnterAndWait();
        unregisteredInside = unregistered.load();
    };
    Bytes reply(20, 0x22);
    Bytes block = Data(1, 1, reply, 0, 20, true);
    std::thread task([&] { InjectFromPeer(block); });
    latch.WaitEntered();
    // Unregister blocks until the callback is done. Called on the test's own thread it would wait
    // for a callback that only this thread can release.
    std::thread transport([&] {
        EXPECT_EQ(NetClientUnregisterAppInterface(m_handle, &m_app.itf), ERR_OK);
        unregistered = true;
    });
    latch.Release();
    task.join();
    transport.join();
    EXPECT_FALSE(unregisteredInside) << "unregister returned while the callback still ran";
    EXPECT_TRUE(unregistered);
}

// Here the callback's own thread unregisters. Waiting for the running callback would then be a
// deadlock, so the call has to return at once with ERR_OK.
TEST_F(ChannelClientByHand, UnregisterFromInsideTheCallbackDoesNotWaitForItself)
{
    OpenByHand();
    RequestSent();
    RTS_RESULT r = ERR_FAILED;
    m_app.inMessage = [&] { r = NetClientUnregisterAppInterface(m_handle, &m_app.itf); };
    Bytes reply(5, 0x33);
    // Injected without a second thread: the callback runs inside this call, and r is set when it
    // returns.
    InjectFromPeer(Data(1, 1, reply, 0, 5, true));
    EXPECT_EQ(r, ERR_OK);
}

TEST_F(ChannelClient, RequestIdsAreNotACounter)
{
    m_cfg.faults.openMode = simctl::OpenMode::Ignore;
    Start();
    std::vector<RTS_UI32> ids;
    for (int i = 0; i < 3; ++i) {
        RTS_UI32 req = 0;
        ASSERT_EQ(NetClientOpenChannel(Peer(), 1000, &req), ERR_REQUEST_PENDING);
        ids.push_back(req);
    }
    // One step of exactly one could be chance, so only two in a row count as a counter.
    EXPECT_FALSE(ids[1] == ids[0] + 1 && ids[2] == ids[1] + 1) << "drawn from the system random source";
    EXPECT_NE(ids[0], ids[1]);
}

// Neither request 1 nor handle 1 exists, yet the answer is ERR_NOT_INITIALIZED: the start check
// comes before any lookup.
TEST_F(ChannelClient, CallsBeforeStartAreRefused)
{
    RTS_UI32 req = 0;
    RTS_UI16 h = 0;
    Bytes one{1};
    RTS_I16 st;
    RTS_UI8 sc;
    RTS_I32 pr;
    RTS_UI32 tot;
    EXPECT_EQ(NetClientOpenChannel(Peer(), 10, &req), ERR_NOT_INITIALIZED);
    EXPECT_EQ(NetClientOpenChannelResult(1, &h, nullptr, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(NetClientSend(1, DataUnit{one.data(), 1}), ERR_NOT_INITIALIZED);
    EXPECT_EQ(NetClientGetStatus(1, &st, &sc, &pr, &tot), ERR_NOT_INITIALIZED);
}

TEST_F(ChannelClient, ExitClosesEveryChannel)
{
    Start();
    RTS_UI16 h1 = 0, h2 = 0;
    ASSERT_EQ(Open(1000, &h1), ERR_OK);
    ASSERT_EQ(Open(1000, &h2), ERR_OK);
    ASSERT_EQ(m_server->OpenChannels(), 2u);
    m_clientHook(CH_EXIT3, 0, 0);
    // The exit hook only sends the closes; the server sees them once they are pumped across.
    Pump();
    EXPECT_EQ(m_server->OpenChannels(), 0u);
    EXPECT_EQ(OfType(META_CLOSE).size(), 2u);
}

// ---- peers that lie about the open, or close it under the opener ---------------------------

// A request sent, answered by hand; the request handle and the open request's id.
struct PendingOpen {
    RTS_UI32 req = 0;
    RTS_UI32 id = 0;
};

class ChannelOpenByHand : public HandChannelTest {
  protected:
    // Takes the sent packets out as it looks for the id, so a later Sent() shows only what the
    // client did after asking. A zero id means that no open request was found.
    PendingOpen Ask(RTS_UI32 size = 1000)
    {
        PendingOpen p;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(NetClientOpenChannel(Peer(), size, &p.req), ERR_REQUEST_PENDING);
        for (const Bytes& x : Sent())
            if (x[0] == META_OPEN_REQUEST)
                p.id = Le32(x, 8);
        EXPECT_NE(p.id, 0u);
        return p;
    }
    // Takes the packets as an argument because Sent() gives them out once; a caller may want to
    // look at the same list for other things.
    std::vector<Bytes> Closes(const std::vector<Bytes>& sent) const
    {
        std::vector<Bytes> out;
        for (const Bytes& p : sent)
            if (p[0] == META_CLOSE)
                out.push_back(p);
        return out;
    }
};

struct LyingGrantCase {
    const char* name;
    RTS_UI32 granted;
    // Counted in words of two bytes, so 240 claims 480 bytes of addresses in a block.
    RTS_UI8 words; // 0: the true count
};

class ChannelLyingGrant : public ChannelOpenByHand, public ::testing::WithParamInterface<LyingGrantCase> {};

TEST_P(ChannelLyingGrant, GrantNoChannelCanCarryIsRefusedAndClosed)
{
    Start(false);
    PendingOpen p = Ask();
    RTS_UI8 words = GetParam().words != 0 ? GetParam().words : Words();
    InjectFromPeer(OpenResponse(p.id, 0, kId, GetParam().granted, words, kCheck));
    RTS_UI16 h = 0;
    // The tinyBlocks case grants just the 1000 bytes asked for, so there the word count alone
    // makes the grant unusable. The result is ERR_FAILED, not the ERR_COMMBUFFER_MISMATCH of a
    // grant that is too large.
    EXPECT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), ERR_FAILED);
    std::vector<Bytes> closes = Closes(Sent());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(Le16(closes[0], 8), kId);
    EXPECT_EQ(Le16(closes[0], 10), 1u) << "reason: response not accepted";
    EXPECT_EQ(State(kId), nullptr) << "no channel";
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelLyingGrant,
                         ::testing::Values(LyingGrantCase{"zeroBytes", 0, 0},
                                           LyingGrantCase{"zeroBytesTinyBlocks", 0, 240},
                                           LyingGrantCase{"tinyBlocks", 1000, 240}),
                         [](const auto& i) { return std::string(i.param.name); });

struct EarlyCloseCase {
    const char* name;
    RTS_UI16 reason;
    RTS_RESULT result;
};

class ChannelClosedBeforeItsOpener : public ChannelOpenByHand,
                                     public ::testing::WithParamInterface<EarlyCloseCase> {};

// The channel opens and closes before the opener polls for the first time. The poll then returns
// the reason of the close, or ERR_FAILED for reason 0, which would otherwise read as success.
TEST_P(ChannelClosedBeforeItsOpener, OpenerGetsTheCloseResultNotADeadHandle)
{
    Start(false);
    PendingOpen p = Ask();
    InjectFromPeer(OpenResponse(p.id, 0, kId, 1000, Words(), kCheck));
    InjectFromPeer(CloseNotice(kId, kCheck, GetParam().reason));
    RTS_UI16 h = 0;
    EXPECT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), GetParam().result);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), ERR_PARAMETER) << "decided once";
}

INSTANTIATE_TEST_SUITE_P(Reasons, ChannelClosedBeforeItsOpener,
                         ::testing::Values(EarlyCloseCase{"timeout", ERR_CHANNEL_TIMEOUT, ERR_CHANNEL_TIMEOUT},
                                           EarlyCloseCase{"byUser", 0, ERR_FAILED}),
                         [](const auto& i) { return std::string(i.param.name); });

// A live channel makes a response with its id count as a reuse, answered by a close and a new
// request. A channel that is already closing must not, or the client would turn down an id the
// server may rightly give out again.
TEST_F(ChannelOpenByHand, FailedChannelNotYetClosedLeavesItsIdToTheNextOpen)
{
    OpenByHand();
    InjectFromPeer(CloseNotice(kId, kCheck, ERR_CHANNEL_TIMEOUT));
    ASSERT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_CHANNEL_TIMEOUT}) << "closing; its opener has not closed it yet";
    // The server has freed the id and hands it out again.
    PendingOpen p = Ask();
    // The different check value is what tells the new channel from the old one, as both carry kId.
    InjectFromPeer(OpenResponse(p.id, 0, kId, 1000, Words(), kCheck + 1));
    EXPECT_TRUE(Sent().empty()) << "neither closed nor asked again";
    RTS_UI16 h = 0;
    ASSERT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), ERR_OK);
    EXPECT_NE(h, m_handle);
    ChannelState* s = State(kId);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ulCheck, kCheck + 1) << "packets of that id reach the new channel";
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_OK);
    // The old channel is found by its handle; removing it by channel id would take the new one
    // away.
    EXPECT_EQ(State(kId), s) << "closing the old one leaves the new one";
    EXPECT_EQ(NetClientCloseChannel(h), ERR_OK);
}

TEST_F(ChannelOpenByHand, CloseBeforeTheOpenerCameDropsNoReferenceItDoesNotOwn)
{
    Start(false);
    // Fixes the handle in advance, so the test can close the channel before the opener has fetched
    // it.
    NetClientTestSetNextHandle(7);
    PendingOpen p = Ask();
    InjectFromPeer(OpenResponse(p.id, 0, kId, 1000, Words(), kCheck));
    // A driver's task works on the channel, holding its reference.
    void* buf = nullptr;
    ASSERT_EQ(NetClientGetChannel(Peer(), kId, &buf), ERR_OK);
    // The opener has not taken over the channel yet, so this close must not drop a reference on
    // its behalf. The one still held belongs to the task and is given back by the release below.
    EXPECT_EQ(NetClientCloseChannel(7), ERR_OK);
    EXPECT_EQ(NetClientReleaseChannel(buf), ERR_OK) << "the record lived on for the task's reference";
    EXPECT_EQ(NetClientCloseChannel(7), ERR_FAILED) << "freed with that reference";
    RTS_UI16 h = 0;
    EXPECT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), ERR_FAILED);
}

TEST_F(ChannelOpenByHand, FloodOfResponsesToOneRequestOpensOneChannel)
{
    Start(false);
    PendingOpen p = Ask();
    // Forty responses with ids 0x50 to 0x77, all valid for the one request. The first uses it up;
    // the other 39 are ignored without even a close being sent.
    for (RTS_UI16 id = 0x50; id < 0x50 + 40; ++id)
        InjectFromPeer(OpenResponse(p.id, 0, id, 1000, Words(), kCheck));
    RTS_UI16 h = 0;
    ASSERT_EQ(NetClientOpenChannelResult(p.req, &h, nullptr, nullptr), ERR_OK);
    EXPECT_NE(State(0x50), nullptr) << "the first response decided";
    for (RTS_UI16 id = 0x51; id < 0x50 + 40; ++id)
        EXPECT_EQ(State(id), nullptr) << "no channel for response " << id;
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ChannelOpenByHand, CloseNoticeInTheMiddleOfAReplyEndsTheChannelWithoutAMessage)
{
    OpenByHand();
    RequestSent();
    const RTS_UI32 full = m_block - 16;
    // The first block of a message carries m_block - 24 bytes, a following one up to m_block - 16.
    // With m_block at 512 the reply would be 488 + 248 = 736 bytes, so the second block is half
    // full.
    Bytes reply((m_block - 24) + full / 2, 0x44); // two blocks
    InjectFromPeer(Data(1, 1, reply, 0, m_block - 24, true));
    InjectFromPeer(CloseNotice(kId, kCheck, ERR_MESSAGE_CRC));
    // This block would complete the reply, but the channel is closing by now and the part already
    // received must not be delivered.
    InjectFromPeer(Data(2, 1, reply, m_block - 24, reply.size() - (m_block - 24), false));
    EXPECT_TRUE(m_app.messages.empty()) << "the rest came after the close";
    EXPECT_EQ(m_app.errors, std::vector<RTS_UI32>{ERR_MESSAGE_CRC});
    EXPECT_EQ(NetClientSend(m_handle, DataUnit{m_request.data(), 10}), ERR_FAILED);
    EXPECT_EQ(NetClientCloseChannel(m_handle), ERR_OK);
}

} // namespace
} // namespace rts::test
