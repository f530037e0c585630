/*
 * Drives channel requests of the gateway client against a simulated gateway, from open through
 * send to close. A Begin call with a record returns at once with a pending result; Cycle then
 * moves the bytes, and the matching End call collects the outcome and drops the request. Without a
 * record the Begin call itself waits, so those tests run the cycle on a second thread. Tests that
 * set hold stop the gateway's own answers and inject replies by hand, to control their kind,
 * result, length and order.
 */
#include "GwTestFixture.h"

#include <cstring>

namespace rts::test {
namespace {

// Reads four bytes, low byte first: 00 01 00 00 gives 0x100. The top byte is made unsigned before
// the shift, as a value from 0x80 up would not fit a signed int.
uint32_t R32(const Bytes& b, size_t off) { return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | ((uint32_t)b[off + 3] << 24); }

TEST_F(GwTest, OpenSendCloseWithSplitDelivery)
{
    RTS_HANDLE h = Connect(2, 0);
    // Chunks of 7 and 3 bytes are smaller than the 16-byte message header, so headers as well as
    // payloads arrive in pieces and have to be put together again.
    drv.sendChunk = 7;
    drv.receiveChunk = 3;
    SimGateway& g = drv.Gateway();
    // Less than the 2000 asked for, so that the granted size cannot be confused with the requested
    // one.
    g.grantedBuffer = 512;

    GwChannelParams params{2000, {}};
    for (int i = 0; i < 20; ++i) // a full name has no terminator
        params.wszName[i] = (RTS_WCHAR)('a' + i);
    RTS_UI16 words[3] = {0x0102, 0x0304, 0x0506};
    PeerAddress peer{1, 2, 3, words};
    GwAsyncResult rec{};
    ASSERT_EQ(BeginOpenChannel2(h, peer, params, nullptr, nullptr, nullptr, &rec), ERR_REQUEST_PENDING);
    Cycle(60);
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 9;
    ASSERT_EQ(EndOpenChannel(&rec, &ch, &granted, &order), ERR_OK);
    EXPECT_EQ(ch, Gw(0x100));
    EXPECT_EQ(granted, 512u);
    EXPECT_EQ(order, 0);

    // The open payload, byte for byte.
    Bytes open = g.Last(3, 1).payload;
    ASSERT_EQ(open.size(), 82u);
    // The three leading peer numbers take two bytes each. The address words start at 6 with room
    // for 15 of them, the buffer size is at 36 and the name at 40. Twenty characters end at 80,
    // and the last two bytes stay zero.
    Bytes expected(82, 0);
    expected[0] = 1;
    expected[2] = 2;
    expected[4] = 3;
    std::memcpy(expected.data() + 6, words, 6);
    expected[36] = 2000 & 0xFF;
    expected[37] = 2000 >> 8;
    for (int i = 0; i < 20; ++i)
        expected[40 + 2 * i] = (uint8_t)('a' + i);
    EXPECT_EQ(open, expected);

    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)i;
    GwAsyncResult srec{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{data.data(), (RTS_UI32)data.size()}, nullptr, &srec),
              ERR_REQUEST_PENDING);
    // The request is 16 + 8 + 300 = 324 bytes, or 47 sends of 7; the reply is 16 + 301 = 317
    // bytes, or 106 receives of 3. 200 cycles cover both.
    Cycle(200);
    Bytes reply(400);
    DataUnit du{reply.data(), (RTS_UI32)reply.size()};
    ASSERT_EQ(EndSendRequest(&srec, &du), ERR_OK);
    // The simulated service answers with 'R' followed by the request's data, hence 300 + 1.
    ASSERT_EQ(du.ulCount, 301u);
    EXPECT_EQ(reply[0], 'R');
    EXPECT_EQ(0, std::memcmp(reply.data() + 1, data.data(), data.size()));
    SimRequest sent = g.Last(3, 3);
    // A send payload starts with the channel handle and the data length, four bytes each; the data
    // follow from offset 8.
    EXPECT_EQ(R32(sent.payload, 0), 0x100u);
    EXPECT_EQ(R32(sent.payload, 4), 300u);

    GwAsyncResult crec{};
    ASSERT_EQ(BeginCloseChannel(h, ch, &crec), ERR_REQUEST_PENDING);
    Cycle(20);
    EXPECT_EQ(EndCloseChannel(&crec), ERR_OK);
    EXPECT_EQ(g.Last(3, 2).payload, (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
}

TEST_F(GwTest, RequestsLeaveInOrderAndSendDataAreCopiedWhenTheMessageIsBuilt)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    drv.sendChunk = 0; // nothing leaves yet
    Bytes a = {1, 1, 1}, b = {2, 2, 2};
    GwAsyncResult ra{}, rb{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{a.data(), 3}, nullptr, &ra), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{b.data(), 3}, nullptr, &rb), ERR_REQUEST_PENDING);
    a[0] = 0xA; // the first message is built already: the change is not sent
    b[0] = 0xB; // the second is built only when the first is sent: the change is sent
    RTS_UI16 status = 0;
    RTS_UI8 scale = 9;
    RTS_I32 done = 0, total = 0;
    ASSERT_EQ(GetRequestStatus(&rb, &status, &scale, &done, &total), ERR_OK);
    // The second request is still queued behind the first. Its message does not exist yet, so its
    // total is unknown and reported as -1.
    EXPECT_EQ(status, 32);
    EXPECT_EQ(total, -1);
    drv.sendChunk = 1u << 30;
    Cycle(20);
    auto reqs = drv.Gateway().Requests();
    std::vector<Bytes> sends;
    for (const SimRequest& r : reqs)
        if (r.service == 3 && r.command == 3)
            sends.emplace_back(r.payload.begin() + 8, r.payload.end());
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0], (Bytes{1, 1, 1}));
    EXPECT_EQ(sends[1], (Bytes{0xB, 2, 2}));
    Bytes out(8);
    DataUnit du{out.data(), 8};
    EXPECT_EQ(EndSendRequest(&ra, &du), ERR_OK);
    // The End call has overwritten the count with the reply's length, so the capacity must be set
    // again before the next one.
    du.ulCount = 8;
    EXPECT_EQ(EndSendRequest(&rb, &du), ERR_OK);
    EXPECT_EQ(out[1], 0xB);
}

// An interim reply (kind 2) ends an open, close or send request as a final one
// does; a final reply that follows finds the request done and changes nothing.
TEST_F(GwTest, AnInterimReplyEndsAChannelRequest)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    SimGateway& g = drv.Gateway();
    // Set only after Connect and Open, which need the gateway's answers.
    g.hold = true;
    Completion sendDone, closeDone, openDone;
    GwAsyncResult s = sendDone.Record(), c = closeDone.Record(), o = openDone.Record();
    Bytes data = {5};
    GwChannelParams p{100, u"x"};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{data.data(), 1}, nullptr, &s), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginCloseChannel(h, ch, &c), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, p, nullptr, nullptr, nullptr, &o), ERR_REQUEST_PENDING);
    Cycle(4);
    // An open reply is 12 bytes: the channel handle at 0, the granted buffer size at 4 and the
    // byte order at 8.
    Bytes open(12, 0);
    open[0] = 0x44;
    open[4] = 0x80;
    open[8] = 1;
    g.Reply(s.ulRequestId, 2, 0, {9, 9});
    g.Reply(c.ulRequestId, 2, 0x302, {});
    g.Reply(o.ulRequestId, 2, 0, open);
    Cycle(4);
    ASSERT_EQ(sendDone.calls, 1);
    ASSERT_EQ(closeDone.calls, 1);
    ASSERT_EQ(openDone.calls, 1);
    EXPECT_EQ(sendDone.eventSetFirst, 1);
    // Differs from the interim reply in length and content, so the count of 2 and the first byte 9
    // below prove that the interim data were kept.
    g.Reply(s.ulRequestId, 1, 0, {7, 7, 7});
    Cycle();
    EXPECT_EQ(sendDone.calls, 1) << "a final reply after the interim one is ignored";
    Bytes out(3);
    DataUnit du{out.data(), 3};
    EXPECT_EQ(EndSendRequest(&s, &du), ERR_OK);
    EXPECT_EQ(du.ulCount, 2u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(EndCloseChannel(&c), (RTS_RESULT)0x302);
    RTS_HANDLE chOut = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    EXPECT_EQ(EndOpenChannel(&o, &chOut, &granted, &order), ERR_OK);
    EXPECT_EQ(chOut, Gw(0x44));
    EXPECT_EQ(granted, 0x80u);
    EXPECT_EQ(order, 1);
}

// A gateway that answers both connect steps with interim replies is connected
// all the same.
TEST_F(GwTest, InterimConnectRepliesConnect)
{
    // Has to be set before the connect begins, as it shapes the answers to both connect steps.
    drv.Next().connectKind = 2;
    Completion done;
    GwAsyncResult rec = done.Record();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
    Cycle(40);
    EXPECT_EQ(drv.Gateway().CountOf(1, 2), 1u) << "the interim version reply leads to the second step";
    ASSERT_EQ(done.calls, 1) << "the interim answer to the second step ends the connect";
    ASSERT_EQ(EndConnectToGateway(&rec, &h), ERR_OK);
    Open(h);
}

TEST_F(GwTest, GatewayResultsAndBadOpenReplies)
{
    RTS_HANDLE h = Connect(2, 0);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    GwChannelParams p{100, u"x"};
    GwAsyncResult o1{}, o2{}, c1{}, s1{};
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, p, nullptr, nullptr, nullptr, &o1), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, p, nullptr, nullptr, nullptr, &o2), ERR_REQUEST_PENDING);
    ASSERT_EQ(BeginCloseChannel(h, Gw(3), &c1), ERR_REQUEST_PENDING);
    Bytes d = {1};
    ASSERT_EQ(BeginSendRequest(h, Gw(3), DataUnit{d.data(), 1}, nullptr, &s1), ERR_REQUEST_PENDING);
    Cycle(4);
    // One byte short of the 12 an open reply needs, so it fails although the gateway's result is
    // 0.
    g.Reply(o1.ulRequestId, 1, 0, Bytes(11, 0));
    // Long enough, but with an error result: the caller gets the gateway's own code, not a
    // complaint about the format.
    g.Reply(o2.ulRequestId, 1, 0x301, Bytes(12, 0));
    g.Reply(c1.ulRequestId, 1, 0x302, {});
    g.Reply(s1.ulRequestId, 1, 0x303, {1, 2});
    Cycle(4);
    // A marker value: the failed End calls must leave the caller's handle as it was.
    RTS_HANDLE ch = Gw(77);
    EXPECT_EQ(EndOpenChannel(&o1, &ch, nullptr, nullptr), ERR_GATEWAY_BAD_REPLY);
    EXPECT_EQ(ch, Gw(77)) << "no outputs on a failure";
    EXPECT_EQ(EndOpenChannel(&o2, &ch, nullptr, nullptr), 0x301u);
    EXPECT_EQ(EndCloseChannel(&c1), 0x302u);
    Bytes out(4);
    DataUnit du{out.data(), 4};
    EXPECT_EQ(EndSendRequest(&s1, &du), 0x303u);
}

TEST_F(GwTest, EndWithTheWrongRecordLeavesTheRequest)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    drv.Gateway().hold = true;
    Bytes d = {1};
    GwAsyncResult rec{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING);
    RTS_HANDLE gwOut = Gw(5);
    // Each End call accepts only a record of its own kind. A mismatch must be refused without
    // waiting, finishing the request or dropping it, so that the right End call still succeeds
    // afterwards.
    EXPECT_EQ(EndOpenChannel(&rec, nullptr, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EndCloseChannel(&rec), ERR_PARAMETER);
    EXPECT_EQ(EndConnectToGateway(&rec, &gwOut), ERR_PARAMETER);
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_PARAMETER);
    EXPECT_EQ(gwOut, Gw(5));
    ASSERT_NE(rts::gw::FindRequest(rec.ulRequestId), nullptr);
    EXPECT_FALSE(rts::gw::FindRequest(rec.ulRequestId)->done);
    EXPECT_NE(rts::gw::FindNode((RTS_UI32)(RTS_UINTPTR)h), nullptr) << "the gateway was not failed";
    drv.Gateway().Reply(rec.ulRequestId, 1, 0, {4});
    Cycle();
    Bytes out(1);
    DataUnit du{out.data(), 1};
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_OK);
}

TEST_F(GwTest, TooSmallReplyBufferKeepsTheRequestForASecondCall)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    drv.Gateway().serviceReply = [](const Bytes&) { return Bytes(100, 0x5A); };
    Bytes d = {1};
    GwAsyncResult rec{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, nullptr, &rec), ERR_REQUEST_PENDING);
    Cycle(3);
    Bytes out(100);
    // The buffer has room for 100 bytes but only 10 are declared. The refused call reports the 100
    // needed and keeps the reply; the second call takes it, and a third finds no request.
    DataUnit du{out.data(), 10};
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(du.ulCount, 100u);
    du.ulCount = 100;
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_OK);
    EXPECT_EQ(out, Bytes(100, 0x5A));
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_PARAMETER);

    // The synchronous form drops the request.
    CycleThread cycle;
    // With no record the caller has nothing to ask a second time with, so the request must go even
    // though the reply did not fit; the needed size is still reported.
    DataUnit small{out.data(), 10};
    EXPECT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 1}, &small, nullptr), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.ulCount, 100u);
    // The cycle thread is still running, so the request list may be walked only under the lock.
    // Being declared after the cycle object, the lock is released before that object is destroyed.
    rts::gw::Locked l;
    for (rts::gw::Request* r : rts::gw::ClientState().requests)
        EXPECT_NE(r->type, (RTS_UI32)rts::gw::kSend) << "no send request is left behind";
}

TEST_F(GwTest, SynchronousChannelCalls)
{
    RTS_HANDLE h = Connect(2, 0);
    // Something has to run the cycle while the synchronous calls below wait inside Begin.
    CycleThread cycle;
    GwChannelParams p{64, u"c"};
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 5;
    ASSERT_EQ(BeginOpenChannel(h, GwNodeAddress{nullptr, 0}, p, &ch, &granted, &order, nullptr), ERR_OK);
    EXPECT_EQ(granted, 64u);
    Bytes d = {1, 2}, out(8);
    DataUnit reply{out.data(), 8};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 2}, &reply, nullptr), ERR_OK);
    EXPECT_EQ(reply.ulCount, 3u);
    EXPECT_EQ(BeginCloseChannel(h, ch, nullptr), ERR_OK);
    EXPECT_EQ(BeginCloseChannel(Gw(1), ch, nullptr), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, StatusFollowsTheTransferAndProgressReports)
{
    RTS_HANDLE h = Connect(2, 0);
    RTS_HANDLE ch = Open(h);
    SimGateway& g = drv.Gateway();
    g.hold = true;
    drv.sendChunk = 10;
    Bytes d(20, 1);
    GwAsyncResult rec{};
    ASSERT_EQ(BeginSendRequest(h, ch, DataUnit{d.data(), 20}, nullptr, &rec), ERR_REQUEST_PENDING);
    RTS_UI16 status = 0;
    RTS_UI8 scale = 9;
    RTS_I32 done = 0, total = 0;
    ASSERT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_OK);
    EXPECT_EQ(status, 32);
    // The first chunk of 10 leaves within the Begin call, before any cycle has run.
    EXPECT_EQ(done, 10);
    // The 16-byte header plus a payload of 28: handle and length at 8 bytes, then the 20 data
    // bytes.
    EXPECT_EQ(total, 16 + 28);
    // 34 of the 44 bytes are left, which takes four sends: 10, 10, 10 and 4. After that the
    // request waits for its reply, whose size is not known yet.
    Cycle(4); // one partial send per step
    ASSERT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_OK);
    EXPECT_EQ(status, 34);
    EXPECT_EQ(total, -1);

    // The last argument is the length of the report; 12 bytes are the least that is taken into
    // account.
    g.Progress(rec.ulRequestId, 5, 50, 77, 3, 11);
    Cycle();
    ASSERT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_OK);
    EXPECT_EQ(status, 34) << "an 11-byte report changes nothing";
    g.Progress(rec.ulRequestId, 5, 50, 77, 3, 12);
    Cycle();
    ASSERT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_OK);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(scale, 3);
    EXPECT_EQ(done, 5);
    EXPECT_EQ(total, 50);

    // The header and the payload are received separately, so one cycle brings the whole 16-byte
    // header and then 20 of the 30 payload bytes: 36 of 46.
    drv.receiveChunk = 20;
    g.Reply(rec.ulRequestId, 1, 0, Bytes(30, 0));
    Cycle();
    ASSERT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_OK);
    EXPECT_EQ(status, 33);
    EXPECT_EQ(done, 36) << "the header and 20 payload bytes";
    EXPECT_EQ(total, 46);
    drv.receiveChunk = 1u << 30;
    Cycle();
    Bytes out(30);
    DataUnit du{out.data(), 30};
    EXPECT_EQ(EndSendRequest(&rec, &du), ERR_OK);
    scale = 9;
    // The End call has dropped the request, so the record no longer leads to one. Status and done
    // are reset to 0 and the total to -1.
    EXPECT_EQ(GetRequestStatus(&rec, &status, &scale, &done, &total), ERR_PARAMETER);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(scale, 9) << "the scale is not written";
}

} // namespace
} // namespace rts::test
