// Scripted exchanges with the controller over loopback: the TCP carrier, the
// leaf router and the name-service responder, with their fault switches.
#include <gtest/gtest.h>

#include "SimCarrier.h"
#include "SimController.h"
#include "SimRouter.h"
#include "SimTestClient.h"

using namespace simctl;
using namespace simtest;

namespace {

// The request id follows 4 fixed bytes, then the name as 16-bit units ended by a 0 unit: "Plc7"
// makes 8 + 5 * 2 = 18 bytes. Each char is widened as it is, so names should be plain ASCII.
Bytes ResolveName(uint32_t reqId, const std::string& name)
{
    Bytes b = {0x01, 0xC2, 0x00, 0x04};
    PutU32(b, reqId);
    for (char c : name)
        PutU16(b, uint16_t(c));
    PutU16(b, 0);
    return b;
}

class SimCarrierRouter : public ::testing::Test {
protected:
    // Each test calls this first, since sim is null until then. A failed ASSERT returns from Run
    // only, not from the test that called it.
    void Run(const Config& cfg = {})
    {
        sim = std::make_unique<SimController>(cfg);
        std::string err;
        ASSERT_TRUE(sim->Start(&err)) << err;
        ASSERT_TRUE(client.Connect(sim->Port()));
        // Read after Start, because the address is derived from the port the controller listens
        // on.
        addr = sim->Address();
    }
    // Sends one identify request and returns the parsed reply packet.
    std::optional<L3View> AskIdentify(uint32_t reqId = 5, const Bytes& sender = kClientAddr)
    {
        client.SendPacket(L3(addr, sender, 3, NsIdentify(reqId)));
        auto p = client.RecvPacket(2000);
        if (!p)
            return std::nullopt;
        return ParseL3(*p);
    }
    // True when nothing arrives within a short while after the counters show the packet was handled.
    bool NothingArrives(const std::function<bool(const Stats&)>& handled)
    {
        // The counter comes first: silence means something only once the controller has dealt with
        // the packet. Without the wait, a slow controller would pass for a silent one.
        EXPECT_TRUE(sim->WaitFor(handled, 2000));
        return !client.RecvPacket(100).has_value();
    }

    std::unique_ptr<SimController> sim;
    TestClient client;
    Bytes addr;
};

TEST_F(SimCarrierRouter, AnswersIdentifyOnItsOwnAddress)
{
    Run();
    EXPECT_EQ(addr, OwnAddress(sim->Port()));
    // Four different bytes in the request id, so a reply with swapped byte order would not match.
    auto r = AskIdentify(0xA1B2C3D4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->byte1, 0x7B);
    EXPECT_EQ(r->byte2, 0x40);
    // Requests travel as service 3 and their replies as service 4.
    EXPECT_EQ(r->service, 4);
    EXPECT_EQ(r->receiver, kClientAddr);
    EXPECT_EQ(r->sender, addr);
    ASSERT_GE(r->data.size(), 48u);
    EXPECT_EQ(GetU16(r->data.data()), 0xC280);
    EXPECT_EQ(GetU16(r->data.data() + 2), 0x0400);
    EXPECT_EQ(GetU32(r->data.data() + 4), 0xA1B2C3D4u);
    const Stats s = sim->GetStats();
    EXPECT_EQ(s.connectionsAccepted, 1u);
    EXPECT_EQ(s.nsRequests, 1u);
}

TEST_F(SimCarrierRouter, ReplyGoesToTheSenderWordsAsReceived)
{
    Run();
    // Eight bytes, or four 16-bit words, instead of the default client address: the reply's
    // receiver has to be these same bytes, neither shortened nor rebuilt.
    const Bytes fourWords = {0x10, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x01};
    auto r = AskIdentify(1, fourWords);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->receiver, fourWords);
}

TEST_F(SimCarrierRouter, ResolvesOnlyItsOwnNameButAnswersBroadcasts)
{
    Config cfg;
    cfg.identity.nodeName = "Plc7";
    Run(cfg);
    // An empty receiver address makes this a broadcast, which the controller takes although its
    // own address is not in it.
    client.SendPacket(L3({}, kClientAddr, 3, ResolveName(9, "Plc7")));
    auto p = client.RecvPacket(2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(GetU32(ParseL3(*p)->data.data() + 4), 9u);

    client.SendPacket(L3({}, kClientAddr, 3, ResolveName(10, "Other")));
    // The count is 2 because the request for "Plc7" was the first. A name that is not its own is
    // still counted as a request, just not answered.
    EXPECT_TRUE(NothingArrives([](const Stats& s) { return s.nsRequests == 2; }));
}

TEST_F(SimCarrierRouter, IgnoresWhatALeafNodeDoesNotAnswer)
{
    Run();
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"another node", L3({0x2D, 0xDC, 0x0A, 0x00, 0x00, 0x01}, kClientAddr, 3, NsIdentify(1))},
        {"address request", L3(addr, kClientAddr, 1, {0, 0, 0, 0})},
        {"address notification", L3(addr, kClientAddr, 2, {0, 0, 0, 0})},
        {"no sender words", L3(addr, {}, 3, NsIdentify(1))},
        {"wrong magic", [&] {
             Bytes b = L3(addr, kClientAddr, 3, NsIdentify(1));
             b[0] = 0xC4;
             return b;
         }()},
    };
    uint32_t ignored = 0;
    for (const Case& c : cases) {
        client.SendPacket(c.packet);
        ++ignored;
        // The counter runs on over the cases, so each packet has to raise it by exactly one; after
        // the third case it must read 3. A packet dropped without being counted fails the wait.
        EXPECT_TRUE(NothingArrives([ignored](const Stats& s) { return s.packetsIgnored == ignored; })) << c.name;
    }
}

TEST_F(SimCarrierRouter, AssemblesFramesFromPieces)
{
    Run();
    // The frame is built by hand: the tag 0xE8170100 low byte first, then a length that includes
    // these 8 header bytes.
    Bytes f = {0x00, 0x01, 0x17, 0xE8};
    const Bytes pkt = L3(addr, kClientAddr, 3, NsIdentify(3));
    PutU32(f, uint32_t(pkt.size() + 8));
    f.insert(f.end(), pkt.begin(), pkt.end());
    client.SendRaw({f[0]});
    ASSERT_TRUE(sim->WaitFor([](const Stats& s) { return s.connectionsAccepted == 1; }, 2000));
    // The cuts fall after byte 1, at the end of the 8-byte header and 7 bytes into the packet, so
    // neither header nor packet can be counted on to arrive in one receive.
    client.SendRaw(Bytes(f.begin() + 1, f.begin() + 8));
    client.SendRaw(Bytes(f.begin() + 8, f.begin() + 15));
    client.SendRaw(Bytes(f.begin() + 15, f.end()));
    // two frames in one write
    Bytes two = f;
    two.insert(two.end(), f.begin(), f.end());
    client.SendRaw(two);
    // One reply for the frame sent in pieces and two for the joined ones. The three requests share
    // an id, so only the number of replies is checked.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(client.RecvPacket(2000)) << i;
}

TEST_F(SimCarrierRouter, BadFrameHeaderClosesTheConnection)
{
    struct Case {
        const char* name;
        uint32_t tag;
        uint32_t length;
    } cases[] = {
        {"wrong tag", 0xE8170101, 20},
        {"length 8", kFrameTag, 8},
        {"length 521", kFrameTag, 521},
    };
    Run();
    for (const Case& c : cases) {
        // A new connection for each case, since the bad header costs the connection it came on.
        TestClient t;
        ASSERT_TRUE(t.Connect(sim->Port()));
        Bytes h;
        PutU32(h, c.tag);
        PutU32(h, c.length);
        // 40 bytes are more than the 20 announced beside the wrong tag, so only the tag can be at
        // fault there. For length 521 they are far too few, so the header alone has to be enough
        // for the refusal.
        h.resize(40, 0);
        t.SendRaw(h);
        EXPECT_TRUE(t.WaitClosed(2000)) << c.name;
    }
    EXPECT_EQ(sim->GetStats().badFramesIn, 3u);
    // the first connection is untouched
    EXPECT_TRUE(AskIdentify());
}

TEST_F(SimCarrierRouter, LengthsNineAndFiveHundredTwentyAreFrames)
{
    Run();
    for (size_t n : {size_t(1), size_t(512)}) {
        Bytes f = {0x00, 0x01, 0x17, 0xE8};
        PutU32(f, uint32_t(n + 8));
        // The resize counts the header already in f, so n bytes of filler follow it: frames of 1 +
        // 8 = 9 and 512 + 8 = 520 bytes, the two ends of the accepted range.
        f.resize(n + 8, 0xC5);
        client.SendRaw(f);
    }
    ASSERT_TRUE(sim->WaitFor([](const Stats& s) { return s.framesIn == 2; }, 2000));
    EXPECT_EQ(sim->GetStats().badFramesIn, 0u);
    // The filler is no request, but the connection has to outlive it.
    EXPECT_TRUE(AskIdentify());
}

TEST_F(SimCarrierRouter, CarrierFaultsShapeTheFrames)
{
    Config cfg;
    cfg.faults.oneByteWrites = true;
    Run(cfg);
    EXPECT_TRUE(AskIdentify()) << "one byte at a time still makes a frame";

    // SetFaults replaces the whole set, so this also ends the one-byte writes.
    Faults f;
    f.badFrameTag = true;
    sim->SetFaults(f);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(2)));
    uint32_t tag = 0, len = 0;
    ASSERT_TRUE(client.RecvPacket(2000, &tag, &len));
    EXPECT_EQ(tag, kFrameTag + 1);

    f = {};
    f.badFrameLength = true;
    sim->SetFaults(f);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(3)));
    // Only the header fields matter here. 521 is one more than the longest accepted frame, and
    // whether a packet comes back is left open.
    client.RecvPacket(2000, &tag, &len);
    EXPECT_EQ(len, 521u);
}

// Frames that leave together are cut wherever the socket is full: a reader
// far slower than the controller still gets every frame whole and in order.
TEST_F(SimCarrierRouter, FramesBackedUpBehindASlowReaderArriveWholeAndInOrder)
{
    Config cfg;
    cfg.faults.sendBuffer = 4096;
    sim = std::make_unique<SimController>(cfg);
    std::string err;
    ASSERT_TRUE(sim->Start(&err)) << err;
    // Small buffers on both sides make the replies pile up early. Run is not used because it
    // connects without this second argument.
    ASSERT_TRUE(client.Connect(sim->Port(), 4096));
    addr = sim->Address();
    constexpr uint32_t kRequests = 2000;
    Bytes burst;
    for (uint32_t id = 1; id <= kRequests; ++id) {
        Bytes p = L3(addr, kClientAddr, 3, NsIdentify(id));
        PutU32(burst, kFrameTag);
        PutU32(burst, uint32_t(p.size() + kFrameHeader));
        burst.insert(burst.end(), p.begin(), p.end());
    }
    client.SendRaw(burst);
    // Nothing is read until all 2000 replies have been made, so the controller has to go on taking
    // requests while its own output is stuck.
    ASSERT_TRUE(sim->WaitFor([](const Stats& s) { return s.nsReplies == kRequests; }, 20000));
    for (uint32_t id = 1; id <= kRequests; ++id) {
        auto p = client.RecvPacket(5000);
        ASSERT_TRUE(p) << "reply " << id;
        auto v = ParseL3(*p);
        ASSERT_TRUE(v && v->data.size() >= 8) << "reply " << id;
        ASSERT_EQ(GetU32(v->data.data() + 4), id);
    }
    // Checked after the reading, since the last frames can leave only once the reader has made
    // room.
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.framesOut == kRequests; }, 2000));
}

TEST_F(SimCarrierRouter, DropAndCloseAfterFrames)
{
    Config cfg;
    cfg.faults.dropFrame = 1;
    cfg.faults.closeAfterFrames = 1;
    Run(cfg);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(1)));
    EXPECT_FALSE(client.RecvPacket(300)) << "the first frame is lost";
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(2)));
    // The lost frame does not count towards closeAfterFrames; otherwise the connection would be
    // gone before this reply.
    auto p = client.RecvPacket(2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(GetU32(ParseL3(*p)->data.data() + 4), 2u);
    EXPECT_TRUE(client.WaitClosed(2000)) << "closed after one frame";
}

TEST_F(SimCarrierRouter, StopReadingLeavesRequestsUnanswered)
{
    Config cfg;
    cfg.faults.stopReading = true;
    Run(cfg);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(1)));
    EXPECT_FALSE(client.RecvPacket(300));
    // The request is not sent again: it waited in the socket and is answered once the controller
    // reads.
    sim->SetFaults({});
    EXPECT_TRUE(client.RecvPacket(2000)) << "read once reading resumes";
}

TEST_F(SimCarrierRouter, NameServiceFaults)
{
    Config cfg;
    cfg.faults.nsSecondPeer = true;
    cfg.faults.nsVersion = 0x0103;
    Run(cfg);
    auto a = AskIdentify(4);
    // One request brings two replies, so the second packet is taken without asking again.
    auto b = client.RecvPacket(2000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(GetU16(a->data.data() + 2), 0x0103);
    auto bv = ParseL3(*b);
    ASSERT_TRUE(bv);
    EXPECT_EQ(bv->sender.size(), 8u) << "the second node has an extra word";
    EXPECT_EQ(bv->data, a->data);

    Faults f;
    f.nsMode = NsMode::Silent;
    sim->SetFaults(f);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(5)));
    // A silenced request is still counted, as the second after the one with id 4.
    EXPECT_TRUE(NothingArrives([](const Stats& s) { return s.nsRequests == 2; }));

    f.nsMode = NsMode::Normal;
    f.nsDelayMs = 150;
    sim->SetFaults(f);
    client.SendPacket(L3(addr, kClientAddr, 3, NsIdentify(6)));
    EXPECT_FALSE(client.RecvPacket(20)) << "not yet";
    EXPECT_TRUE(client.RecvPacket(2000)) << "late";
}

TEST_F(SimCarrierRouter, ServesSeveralConnectionsAndReconnects)
{
    Run();
    EXPECT_TRUE(AskIdentify());
    sim->DropConnections();
    EXPECT_TRUE(client.WaitClosed(2000));
    TestClient again;
    ASSERT_TRUE(again.Connect(sim->Port()));
    TestClient third;
    ASSERT_TRUE(third.Connect(sim->Port()));
    for (TestClient* c : {&again, &third}) {
        c->SendPacket(L3(addr, kClientAddr, 3, NsIdentify(7)));
        EXPECT_TRUE(c->RecvPacket(2000));
    }
    // The dropped client, its successor and the third connection; dropping connections leaves the
    // listener open.
    EXPECT_EQ(sim->GetStats().connectionsAccepted, 3u);
}

} // namespace
