// The secure channel's client against the simulated controller's TLS server
// over a loopback: the size formula, frame headers both ways, the handshake
// with a pending request, certificate rejection, capacity limits, TLS
// failures, set-up failures and handles.
#include <cstring>

#include "SecChFixture.h"

namespace rts::test {
namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SecChEnvironment);

// Builds the payloads with which the tests drive a client context. Byte i is i * 7 + 1 cut to
// eight bits, so the data starts 1, 8, 15 and a reply that comes back unreversed, shifted or cut
// short does not match. In a Loopback the server runs inside the client's send callback, so its
// answer is already queued when the client call returns; a test then feeds the answers in, one by
// one or through Drive, and checks frames, replies and results.
Bytes Request(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = RTS_UI8(i * 7 + 1);
    return b;
}

TEST(SecChSize, FormulaAtItsEdges)
{
    // The rows fit 24 header bytes plus 16384 for each full record, of which 344 are lost to
    // overhead. Up to 16408 the size is n - 368, so 1024 gives 656. Beyond that only full records
    // count: 65536 holds three, 3 * 16040 = 48120, and 32791 still holds one. The last row shows
    // that the largest 32-bit input does not wrap.
    const struct {
        RTS_UI32 n, size;
    } cases[] = {{367, 0},       {368, 0},       {369, 1},       {1024, 656},    {10000, 9632},   {16407, 16039},
                 {16408, 16040}, {32791, 16040}, {32792, 32080}, {65536, 48120}, {512000, 497240}, {0xFFFFFFFFu, 4204773720u}};
    for (const auto& c : cases)
        EXPECT_EQ(SecChGetSecureChannelSize(c.n), c.size) << c.n;
}

// A client that got the server's first flight and sent nothing since, and a
// good frame (one of the server's answers) to mutate.
class SecChFrames : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter sets the byte order for the client and the simulated server together, so
        // both ends agree on the frame header.
        ASSERT_EQ(link.Init(tls.h, 4096, GetParam()), ERR_OK);
    }
    // The order of these members matters. The TLS context keeps a pointer to the log, and the
    // link's channel context uses the TLS context, so destruction in reverse order cleans up the
    // channel first, then frees the TLS context, and drops the log last.
    VerifyLog log;
    ClientTls tls{&log};
    Loopback link;
};

TEST_P(SecChFrames, FirstSendIsOneHandshakeFrameWithItsHeader)
{
    const bool swap = GetParam();
    Bytes req = Request(10);
    DataUnit du{req.data(), 10};
    ASSERT_EQ(SecChClientSendData(link.h, &du), ERR_OK);
    ASSERT_EQ(link.sent.size(), 1u);
    const Bytes& f = link.sent[0];
    ASSERT_GT(f.size(), 24u);
    // The byte count in the header covers the TLS data alone, without the 24 header bytes.
    const RTS_UI32 tlsBytes = (RTS_UI32)f.size() - 24;
    Bytes tlsPart(f.begin() + 24, f.end());
    const RTS_UI32 records = simctl::CountTlsRecords(tlsPart);
    auto le32 = [](RTS_UI32 v) { return Bytes{RTS_UI8(v), RTS_UI8(v >> 8), RTS_UI8(v >> 16), RTS_UI8(v >> 24)}; };
    auto be32 = [](RTS_UI32 v) { return Bytes{RTS_UI8(v >> 24), RTS_UI8(v >> 16), RTS_UI8(v >> 8), RTS_UI8(v)}; };
    // The magic 0x7557 and the header-size field 20 (0x14) in the channel's order: 57 75 14 00
    // unswapped, 75 57 00 14 swapped. Eight reserved zero bytes follow.
    Bytes want = swap ? Bytes{0x75, 0x57, 0x00, 0x14} : Bytes{0x57, 0x75, 0x14, 0x00};
    want.insert(want.end(), 8, 0);
    Bytes count = swap ? be32(tlsBytes) : le32(tlsBytes);
    Bytes recs = swap ? be32(records) : le32(records);
    want.insert(want.end(), count.begin(), count.end());
    want.insert(want.end(), recs.begin(), recs.end());
    // The kind is a single byte at offset 20 with three zero bytes behind it, so this part is the
    // same in both byte orders.
    want.insert(want.end(), {0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(ToHex(f.data(), 24), ToHex(want.data(), want.size()));
    EXPECT_EQ(records, 1u);
    // The first TLS record starts right behind the frame header. Its own header takes five bytes,
    // which puts the handshake message type at offset 24 + 5 = 29.
    EXPECT_EQ(f[24], 22) << "a handshake record";
    EXPECT_EQ(f[29], 1) << "opening with the ClientHello";
    EXPECT_EQ(link.server.Requests(), 0u) << "the request waits for the handshake";
    EXPECT_EQ(link.answers.size(), 1u) << "the server answered with its first flight";
}

TEST_P(SecChFrames, BadFramesGive772AndStayAsTheyArrived)
{
    const bool swap = GetParam();
    Bytes req = Request(10);
    DataUnit du{req.data(), 10};
    ASSERT_EQ(SecChClientSendData(link.h, &du), ERR_OK);
    ASSERT_EQ(link.answers.size(), 1u);
    // A copy, not a pop: the untouched answer stays queued so that Drive can feed it in after all
    // the bad frames.
    const Bytes good = link.answers.front();
    // Writes a 16-bit field in the channel's order when own is set. For example, 21 at offset 2
    // becomes 15 00 unswapped and 00 15 swapped.
    auto set16 = [&](Bytes& f, size_t at, RTS_UI16 v, bool own) {
        bool be = own && swap;
        f[at + (be ? 1 : 0)] = RTS_UI8(v);
        f[at + (be ? 0 : 1)] = RTS_UI8(v >> 8);
    };
    auto set32 = [&](Bytes& f, size_t at, RTS_UI32 v) {
        for (int i = 0; i < 4; ++i)
            f[at + (swap ? 3 - i : i)] = RTS_UI8(v >> (8 * i));
    };
    const struct {
        const char* what;
        std::function<void(Bytes&)> mutate;
    } cases[] = {
        {"23 bytes", [](Bytes& f) { f.resize(23); }},
        {"magic 0x5775", [&](Bytes& f) { set16(f, 0, 0x5775, true); }},
        {"the other byte order", [&](Bytes& f) {
             // Turns every multi-byte header field round, which leaves a header that is well
             // formed for the opposite order. It must be refused too, as the order is fixed when
             // the context is set up and not detected per frame.
             std::swap(f[0], f[1]);
             std::swap(f[2], f[3]);
             std::reverse(f.begin() + 12, f.begin() + 16);
             std::reverse(f.begin() + 16, f.begin() + 20);
         }},
        {"header-size 21", [&](Bytes& f) { set16(f, 2, 21, true); }},
        {"reserved at 4", [&](Bytes& f) { f[4] = 1; }},
        {"reserved at 7", [&](Bytes& f) { f[7] = 1; }},
        {"reserved at 11", [&](Bytes& f) { f[11] = 1; }},
        {"TLS byte count 0", [&](Bytes& f) { set32(f, 12, 0); }},
        {"record count 0", [&](Bytes& f) { set32(f, 16, 0); }},
        {"kind 2", [](Bytes& f) { f[20] = 2; }},
        {"reserved at 21", [](Bytes& f) { f[21] = 1; }},
        {"reserved at 23", [](Bytes& f) { f[23] = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        c.mutate(f);
        // Taken after the mutation, so the comparison below shows whether the receive call changed
        // the caller's buffer while refusing it.
        const Bytes before = f;
        DataUnit in{f.data(), (RTS_UI32)f.size()};
        EXPECT_EQ(SecChClientDataReceived(link.h, &in), ERR_SECCH_BAD_FRAME);
        EXPECT_EQ(f, before);
    }
    // A null data pointer with a non-zero count, then no data unit at all: both get the same
    // result as a malformed header.
    DataUnit none{nullptr, 100};
    EXPECT_EQ(SecChClientDataReceived(link.h, &none), ERR_SECCH_BAD_FRAME);
    EXPECT_EQ(SecChClientDataReceived(link.h, nullptr), ERR_SECCH_BAD_FRAME);
    EXPECT_EQ(link.sent.size(), 1u) << "no bad frame reached the TLS connection";
    // the good frame still carries the handshake on: nothing was consumed
    EXPECT_EQ(link.Drive(), ERR_OK);
    ASSERT_EQ(link.replies.size(), 1u);
    EXPECT_EQ(link.replies[0], Reversed(req));
}

// The exchange a transport sees: the request leaves only after the reply
// frames of the handshake were fed in, the last of which sends it.
TEST_P(SecChFrames, HandshakeWithPendingRequestThenRequestReplyPairs)
{
    Bytes req = Request(100);
    DataUnit du{req.data(), 100};
    ASSERT_EQ(SecChClientSendData(link.h, &du), ERR_OK);
    ASSERT_EQ(link.answers.size(), 1u);
    // Feeds exactly one answer, where Drive would run on until a reply arrived, so the state can
    // be checked between the steps of the handshake.
    auto feed = [&]() {
        Bytes a = link.answers.front();
        link.answers.pop_front();
        DataUnit in{a.data(), (RTS_UI32)a.size()};
        return SecChClientDataReceived(link.h, &in);
    };
    // the server's flight: the client answers with its key exchange and Finished
    EXPECT_EQ(feed(), ERR_OK);
    EXPECT_EQ(link.sent.size(), 2u);
    EXPECT_TRUE(link.replies.empty());
    // The server handles the client's Finished inside the send callback, so its handshake is
    // already complete when this feed returns.
    EXPECT_EQ(link.server.Handshakes(), 1u);
    EXPECT_EQ(log.calls, 1) << "the transport's callback decided on the peer";
    // the server's Finished carries no data: the pending request leaves now
    EXPECT_EQ(feed(), ERR_OK);
    EXPECT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.server.Requests(), 1u);
    EXPECT_TRUE(link.replies.empty());
    EXPECT_EQ(link.sent[2][24], 23) << "application data";
    // the reply
    EXPECT_EQ(feed(), ERR_OK);
    ASSERT_EQ(link.replies.size(), 1u);
    EXPECT_EQ(link.replies[0], Reversed(req));
    // later requests are one frame each way
    for (size_t n : {1u, 500u, 3000u}) {
        Bytes next = Request(n);
        const size_t sentBefore = link.sent.size();
        ASSERT_EQ(link.RoundTrip(next), ERR_OK) << n;
        EXPECT_EQ(link.sent.size(), sentBefore + 1);
        EXPECT_EQ(link.replies.back(), Reversed(next));
    }
    EXPECT_EQ(link.server.Handshakes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, SecChFrames, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Swapped") : std::string("Same"); });

// Which call hears a failing send: the request's first frame, the handshake
// answer, the pending request sent after the handshake.
TEST(SecChSendResults, EachSendFailureReachesTheCallThatSent)
{
    // The failing number counts the calls of the send callback from 1. Send 1 carries the
    // ClientHello, send 2 the client's key exchange and Finished, and send 3 the pending request.
    const struct {
        int failing;
        int failingCall; // 0 the send, 1 the first received frame, 2 the second
    } cases[] = {{1, 0}, {2, 1}, {3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        VerifyLog log;
        ClientTls tls(&log);
        Loopback link;
        ASSERT_EQ(link.Init(tls.h, 4096, false), ERR_OK);
        link.failSend = c.failing;
        Bytes req = Request(20);
        DataUnit du{req.data(), 20};
        RTS_RESULT results[3] = {SecChClientSendData(link.h, &du), ERR_OK, ERR_OK};
        // A failed send returns before the server sees the frame, so no new answer is queued and
        // the loop ends early. The results not reached keep their ERR_OK.
        for (int k = 1; k < 3 && !link.answers.empty(); ++k) {
            Bytes a = link.answers.front();
            link.answers.pop_front();
            DataUnit in{a.data(), (RTS_UI32)a.size()};
            results[k] = SecChClientDataReceived(link.h, &in);
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(results[k], k == c.failingCall ? ERR_FAILED : ERR_OK) << "call " << k;
    }
}

TEST(SecChTrust, RejectedCertificateGives1845AndNoRequestLeaves)
{
    VerifyLog log;
    log.answer = ERR_FAILED;
    ClientTls tls(&log);
    Loopback link;
    ASSERT_EQ(link.Init(tls.h, 4096, false), ERR_OK);
    Bytes req = Request(20);
    // The callback answers with ERR_FAILED, but the caller gets the TLS layer's own code for a
    // rejected certificate. RoundTrip returns it from Drive, while the server's first flight is
    // being fed in.
    EXPECT_EQ(link.RoundTrip(req), ERR_TLS_CERT_REJECTED);
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(link.replies.empty());
    EXPECT_EQ(link.server.Handshakes(), 0u);
    EXPECT_EQ(link.server.Requests(), 0u);
    // The two frames are the ClientHello and the alert; the request itself is in neither.
    ASSERT_EQ(link.sent.size(), 2u) << "the alert went to the controller";
    EXPECT_EQ(link.sent[1][24], 21) << "an alert record";
}

// A request or reply of exactly the plaintext capacity fits one frame of the
// channel's comm buffer; one byte more is refused whole.
TEST(SecChCapacity, CapacitySizedRequestAndReplyFitOneFrame)
{
    for (RTS_UI32 n : {700u, 1024u, 16407u, 16408u, 32792u, 65536u}) {
        SCOPED_TRACE(n);
        VerifyLog log;
        ClientTls tls(&log);
        Loopback link;
        // Connect finishes the handshake first, so the request below is a single frame and the
        // last entry in sent is the one to measure.
        ASSERT_EQ(link.Connect(tls.h, n), ERR_OK);
        const RTS_UI32 cap = SecChGetSecureChannelSize(n);
        Bytes big = Request(cap);
        ASSERT_EQ(link.RoundTrip(big), ERR_OK);
        EXPECT_LE(link.sent.back().size(), n);
        // The server reverses the request without changing its length, so one round trip tests the
        // capacity in both directions.
        ASSERT_EQ(link.replies.back().size(), cap);
        EXPECT_EQ(link.replies.back(), Reversed(big));
        Bytes over = Request(cap + 1);
        DataUnit du{over.data(), cap + 1};
        const size_t sentBefore = link.sent.size();
        EXPECT_EQ(SecChClientSendData(link.h, &du), ERR_BUFFER_TOO_SMALL);
        // The size is checked before anything is sent, so a refused request leaves no partial
        // frame on the transport.
        EXPECT_EQ(link.sent.size(), sentBefore);
    }
}

TEST(SecChCapacity, OverlongReplyIsRefusedAndNothingDelivered)
{
    VerifyLog log;
    ClientTls tls(&log);
    Loopback link;
    ASSERT_EQ(link.Connect(tls.h, 1024), ERR_OK);
    const size_t cap = SecChGetSecureChannelSize(1024);
    // the server answers with one byte more than fits (in one record) or with two records
    for (size_t extra : {1u, 300u}) {
        SCOPED_TRACE(extra);
        // Replaced only after Connect, whose one-byte reply must still fit. With a capacity of
        // 1024 - 368 = 656, the replies are 657 and 956 bytes long.
        link.inner = [&](const Bytes&) { return Request(cap + extra); };
        const size_t repliesBefore = link.replies.size();
        Bytes req = Request(10);
        // The ten-byte request fits, so the error comes from the receive side, through Drive.
        EXPECT_EQ(link.RoundTrip(req), ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(link.replies.size(), repliesBefore);
    }
}

// A TLS write that fails after leaving part of a record in the output: the
// part is flushed, but the caller hears the failure, not the send's success.
TEST(SecChFailures, FailedTlsWriteIsReportedEvenWhenOutputWasSent)
{
    VerifyLog log;
    ClientTls tls(&log);
    Loopback link;
    ASSERT_EQ(link.Connect(tls.h, 1024), ERR_OK);
    const RTS_UI32 cap = SecChGetSecureChannelSize(1024);
    Bytes a = Request(cap), b = Request(cap);
    // Makes just the next send fail. The callback compares call numbers, so the send after that
    // one succeeds again.
    link.failSend = link.sendCalls + 1;
    DataUnit da{a.data(), cap}, db{b.data(), cap};
    EXPECT_EQ(SecChClientSendData(link.h, &da), ERR_FAILED) << "the send callback's result; the output stays";
    const size_t sentBefore = link.sent.size();
    RTS_RESULT r = SecChClientSendData(link.h, &db);
    EXPECT_NE(r, ERR_OK);
    // ERR_FAILED would be the send callback's result, and that callback succeeds this time, so a
    // different error shows that the TLS write's failure was passed on.
    EXPECT_NE(r, ERR_FAILED);
    EXPECT_EQ(link.sent.size(), sentBefore + 1) << "the waiting output was sent";
}

TEST(SecChSetUp, FailuresLeaveNothingBehind)
{
    VerifyLog log;
    ClientTls tls12(&log);
    ClientTls tls13(&log, TLS_METHOD_CLIENT_TLS13);
    // Lambdas without captures convert to the plain function pointers that the set-up call takes.
    // No server is needed, since this test exchanges no frames.
    auto send = [](const DataUnit*, void*) -> RTS_RESULT { return ERR_OK; };
    auto recv = [](const DataUnit*, void*) {};
    const struct {
        const char* what;
        PF_SECCH_SEND pfSend;
        TlsContext ctx;
        RTS_UI32 n;
        RTS_RESULT want;
    } cases[] = {
        {"no TLS context", send, RTS_INVALID_HANDLE, 4096, ERR_PARAMETER},
        {"a TLS 1.3 context", send, tls13.h, 4096, ERR_NOT_SUPPORTED},
        {"no plaintext room", send, tls12.h, 368, ERR_PARAMETER},
        {"below the header", send, tls12.h, 10, ERR_PARAMETER},
        {"no send callback", nullptr, tls12.h, 4096, ERR_PARAMETER},
    };
    // The count before the cases is the baseline: each failed set-up must return to it, whatever
    // the number was.
    const RTS_UI32 connections = TlsOpenConnections();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as success, so a set-up that fails without writing its result is caught.
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(SecChClientInit(c.pfSend, nullptr, recv, nullptr, c.ctx, c.n, 0, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(SecChOpenContexts(), 0u);
        EXPECT_EQ(TlsOpenConnections(), connections);
    }
    RTS_RESULT r = ERR_FAILED;
    // A buffer of 369 bytes is the smallest that works, as 369 - 368 leaves one byte of plaintext;
    // 368 is refused above.
    RTS_HANDLE h = SecChClientInit(send, nullptr, recv, nullptr, tls12.h, 369, 0, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE) << "one plaintext byte is enough";
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SecChClientCleanup(h), ERR_OK);
    EXPECT_EQ(TlsOpenConnections(), connections);
}

TEST(SecChHandles, InvalidAndClosedContextsAreRefused)
{
    VerifyLog log;
    ClientTls tls(&log);
    RTS_HANDLE closed = RTS_INVALID_HANDLE;
    {
        Loopback link;
        ASSERT_EQ(link.Init(tls.h, 4096, false), ERR_OK);
        // Keeps the handle's value beyond the block, to try it again once its context is gone.
        closed = link.h;
        EXPECT_EQ(SecChOpenContexts(), 1u);
        EXPECT_EQ(SecChClientCleanup(link.h), ERR_OK);
        // Without this the Loopback's destructor would clean up the same handle a second time.
        link.h = RTS_INVALID_HANDLE;
    }
    EXPECT_EQ(SecChOpenContexts(), 0u);
    EXPECT_EQ(TlsOpenConnections(), 0u);
    Bytes data = Request(30);
    DataUnit du{data.data(), 30};
    // No new context is opened before this loop, so the closed handle's value cannot belong to a
    // live one. The data unit is valid, which leaves the handle as the only reason for the
    // refusal.
    for (RTS_HANDLE h : {(RTS_HANDLE)0, RTS_INVALID_HANDLE, closed}) {
        EXPECT_EQ(SecChClientSendData(h, &du), ERR_PARAMETER);
        EXPECT_EQ(SecChClientDataReceived(h, &du), ERR_PARAMETER);
        EXPECT_EQ(SecChClientCleanup(h), ERR_PARAMETER);
    }
    Loopback link;
    ASSERT_EQ(link.Init(tls.h, 4096, false), ERR_OK);
    // A valid pointer with a count of zero: an empty request is refused and does not even start
    // the handshake, as the check on sent shows.
    DataUnit empty{data.data(), 0};
    EXPECT_EQ(SecChClientSendData(link.h, &empty), ERR_PARAMETER);
    EXPECT_EQ(SecChClientSendData(link.h, nullptr), ERR_PARAMETER);
    EXPECT_TRUE(link.sent.empty());
}

TEST(SecChServer, EveryServerFunctionIsNotImplemented)
{
    // The functions share one signature without parameters, so a single list of function pointers
    // can hold and call them.
    for (auto* f : {SecChServerFinishRequest, SecChServerGetRequest, SecChServerGetStatus,
                    SecChServerGetChannelInfoByIndex, SecChServerGetMaxChannels, SecChServerHandleRequest})
        EXPECT_EQ(f(), ERR_NOT_IMPLEMENTED);
}

} // namespace
} // namespace rts::test
