// Scripted exchanges with the layer-4 channel server over loopback: open and
// close, requests in blocks (in order, out of order, repeated), replies in
// blocks of the channel's size, acknowledgements, keep-alives, and the faults.
#include <gtest/gtest.h>

#include <atomic>

#include "SimController.h"
#include "SimTestClient.h"

using namespace simctl;
using namespace simtest;

namespace {

// A request without content fits in one block, so block 0 is the whole message in the tests that
// change or repeat it.
const Bytes kIdentify = ServiceMsg(1, 1, 0, {});
const std::string kBig = "Application.PLC_PRG.aBig";

class SimChannel : public ::testing::Test {
protected:
    // The configuration is taken by value because maxReply is overwritten here, whatever the test
    // has set.
    void Run(Config cfg = {})
    {
        cfg.maxReply = 1 << 20; // big values in one reply: long messages for the block tests
        sim = std::make_unique<SimController>(cfg);
        std::string err;
        ASSERT_TRUE(sim->Start(&err)) << err;
        ASSERT_TRUE(client.Connect(sim->Port()));
        ch = std::make_unique<TestChannel>(client, sim->Address());
    }
    void Open()
    {
        auto r = ch->Open();
        ASSERT_TRUE(r);
        // In an open response the result is at offset 12, the channel id at 14, the granted buffer
        // at 16 and the check value at 24.
        ASSERT_EQ(GetU16(r->data() + 12), 0) << "opened";
    }
    // Defines a list of the large array and returns the read request for it.
    Bytes BigReadRequest()
    {
        Bytes def = U32Tag(19, 0x10048);
        const Bytes project = U32Tag(58, sim->ProjectIdentity());
        def.insert(def.end(), project.begin(), project.end());
        const Bytes name = NameTag(25, kBig);
        def.insert(def.end(), name.begin(), name.end());
        auto reply = ch->Exchange(ServiceMsg(9, 1, 0, def));
        EXPECT_TRUE(reply);
        // The 1 is a constant, not a value taken from the reply above. The helper needs an open
        // channel, and tests that read several times keep its result instead of calling it again.
        return ServiceMsg(9, 3, 0, U32Tag(16, 1));
    }
    // The length the read reply of the large array must have.
    static size_t BigReplyMin() { return 20 + 12000; }

    std::unique_ptr<SimController> sim;
    TestClient client;
    std::unique_ptr<TestChannel> ch;
};

TEST_F(SimChannel, OpenResponseNamesTheChannel)
{
    Config cfg;
    // Less than the 512000 the client asks for, so the response has to show the smaller of the
    // two.
    cfg.maxCommBuffer = 100000;
    Run(cfg);
    auto r = ch->Open(0x11223344, 512000, 8);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 28u);
    // The CRC covers the packet while its own field is 0, so it is recomputed on a copy with bytes
    // 4 to 7 cleared.
    Bytes z = *r;
    SetU32(&z[4], 0);
    EXPECT_EQ(GetU32(r->data() + 4), Crc32(z)) << "CRC-32 over the packet with its field 0";
    EXPECT_EQ((*r)[0], 0x83);
    EXPECT_EQ(GetU16(r->data() + 2), 0x0102);
    EXPECT_EQ(GetU32(r->data() + 8), 0x11223344u);
    EXPECT_EQ(GetU16(r->data() + 12), 0);
    EXPECT_NE(ch->id, 0);
    EXPECT_EQ(GetU32(r->data() + 16), 100000u) << "at most the controller's buffer";
    EXPECT_EQ((*r)[20], 0) << "little-endian";
    EXPECT_EQ((*r)[21], 8) << "the address words come back";
    EXPECT_NE(ch->check, 0u);
    EXPECT_EQ(ch->blockSize, 488);

    // the same request again gets the same answer, not a second channel
    auto again = ch->Open(0x11223344, 512000, 8);
    ASSERT_TRUE(again);
    // Equal in all bytes, including channel id and check value, so a client that repeats an
    // unanswered open request does not leave a second channel behind.
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(sim->Channels().size(), 1u);
}

TEST_F(SimChannel, ShortRequestGetsAReplyThatAcknowledgesIt)
{
    Run();
    Open();
    auto reply = ch->Exchange(kIdentify);
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 20u);
    EXPECT_EQ(GetU16(reply->data()), 0xCD55);
    EXPECT_EQ(GetU16(reply->data() + 4), 0x81);
    EXPECT_EQ(GetU16(reply->data() + 6), 1);
    EXPECT_EQ(ch->replyCrc, Crc32(*reply));
    EXPECT_EQ(ch->firstBlockAck, 1u) << "the reply's first block acknowledges the request block";
    EXPECT_EQ(ch->acks, 0) << "no acknowledgement of its own";
    // A reply counts as done when the client has acknowledged it, which can be a little after
    // Exchange returns.
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.repliesDone == 1; }, 2000));
}

TEST_F(SimChannel, LongReplyTravelsInFullBlocks)
{
    Run();
    Open();
    const Bytes request = BigReadRequest();
    // Defining the list was an exchange too; its block lengths would spoil the checks below.
    ch->blockLengths.clear();
    auto reply = ch->Exchange(request);
    ASSERT_TRUE(reply);
    EXPECT_GE(reply->size(), BigReplyMin());
    EXPECT_EQ(ch->replyCrc, Crc32(*reply));
    // 12020 bytes need at least 26 blocks: 464 + 24 * 472 = 11792, and 228 are left for the last.
    ASSERT_GT(ch->blockLengths.size(), 20u);
    for (size_t i = 0; i + 1 < ch->blockLengths.size(); ++i)
        EXPECT_EQ(ch->blockLengths[i], ch->blockSize) << "block " << i;
    EXPECT_LE(ch->blockLengths.back(), ch->blockSize);
    // the first block carries 464 bytes of the message, the others 472
    EXPECT_EQ(reply->size(), 464 + 472 * (ch->blockLengths.size() - 2) + (ch->blockLengths.back() - 16));
    EXPECT_EQ(ch->outOfSequence, 0);
}

TEST_F(SimChannel, RequestBlocksOutOfOrderAndRepeatedAreTaken)
{
    Run();
    Open();
    Bytes content;
    // The name has 24 characters, so 40 of them are at least 960 bytes, more than the 464 + 472 =
    // 936 that two blocks carry. The test needs a third block.
    for (int i = 0; i < 40; ++i) {
        const Bytes n = NameTag(25, "Application.PLC_PRG.iVar");
        content.insert(content.end(), n.begin(), n.end());
    }
    const Bytes request = ServiceMsg(9, 1, 0, content);
    std::vector<Bytes> blocks = ch->Blocks(request);
    ASSERT_GE(blocks.size(), 3u);
    ch->SendL4(blocks[1]); // ahead of the first
    ch->SendL4(blocks[0]);
    ch->SendL4(blocks[0]); // a repeat
    for (size_t i = 2; i < blocks.size(); ++i)
        ch->SendL4(blocks[i]);
    auto reply = ch->Receive(3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU16(reply->data() + 4), 0x89);
    const Stats s = sim->GetStats();
    // Block 1 counts as out of order and the second copy of block 0 as a duplicate. Neither may be
    // counted twice or lead to a second request.
    EXPECT_EQ(s.outOfOrderBlocksIn, 1u);
    EXPECT_EQ(s.duplicateBlocksIn, 1u);
    EXPECT_EQ(s.requestsIn, 1u);
}

TEST_F(SimChannel, RequestWithAWrongCrcIsNotAnswered)
{
    Run();
    Open();
    std::vector<Bytes> blocks = ch->Blocks(kIdentify);
    // The first block carries the CRC of the whole message in bytes 20 to 23, so the block itself
    // is well formed and only the finished message fails.
    blocks[0][20] ^= 0xFF; // the announced CRC-32
    ch->SendL4(blocks[0]);
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.badRequestCrc == 1; }, 2000));
    EXPECT_FALSE(ch->Receive(200));
    // the channel stays usable
    auto reply = ch->Exchange(kIdentify);
    EXPECT_TRUE(reply);
}

TEST_F(SimChannel, IdleChannelGetsKeepAlives)
{
    Config cfg;
    cfg.keepAliveMs = 30;
    Run(cfg);
    Open();
    // With 30 ms of idleness allowed, the first packet after opening has to be a keep-alive: type
    // 3, flags, channel id and check value, 8 bytes in all.
    auto d = ch->NextL4(2000);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 8u);
    EXPECT_EQ((*d)[0], 3);
    EXPECT_EQ((*d)[1], 0) << "never the client flag";
    EXPECT_EQ(GetU16(d->data() + 2), ch->id);
    EXPECT_EQ(GetU32(d->data() + 4), ch->check);
}

TEST_F(SimChannel, LostBlockIsSentAgainAfterTheTimeout)
{
    Config cfg;
    // Shorter than the default of 500 ms, so the test does not wait long for the block to be sent
    // again.
    cfg.rtoMs = 40;
    cfg.faults.dropBlock = 3;
    Run(cfg);
    Open();
    auto reply = ch->Exchange(BigReadRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(ch->replyCrc, Crc32(*reply));
    EXPECT_GE(reply->size(), BigReplyMin());
    EXPECT_GE(sim->GetStats().retransmissions, 1u);
}

TEST_F(SimChannel, DuplicatedAndReorderedBlocksStillMakeTheReply)
{
    struct Case {
        const char* name;
        // A pointer to member lets one loop set a different fault in each case.
        uint32_t Faults::*field;
    } cases[] = {{"duplicate", &Faults::duplicateBlock}, {"reorder", &Faults::reorderBlock}};
    Run();
    Open();
    const Bytes request = BigReadRequest();
    for (const Case& c : cases) {
        // Starts from the running configuration so that maxReply stays raised; only the timeout
        // and the faults change.
        Config cfg = sim->GetConfig();
        cfg.rtoMs = 40;
        cfg.faults = {};
        // The fault names a block by its number since the start, so the blocks already sent are
        // added: after 30 of them, this is block 34.
        cfg.faults.*c.field = sim->GetStats().blocksOut + 4; // the fourth block of the next reply
        sim->SetConfig(cfg);
        ch->outOfSequence = 0;
        auto reply = ch->Exchange(request);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(ch->replyCrc, Crc32(*reply)) << c.name;
        EXPECT_GE(ch->outOfSequence, 1) << c.name;
    }
}

TEST_F(SimChannel, BlockFaultsTheClientMustCatch)
{
    Config cfg;
    // Keeps a keep-alive from arriving where the test expects the data block.
    cfg.keepAliveMs = 60000;
    Run(cfg);
    Open();
    Faults f;
    f.badMessageCrc = true;
    sim->SetFaults(f);
    auto reply = ch->Exchange(kIdentify);
    ASSERT_TRUE(reply);
    EXPECT_NE(ch->replyCrc, Crc32(*reply));

    f = {};
    f.badCheckValue = true;
    f.clientFlag = true;
    sim->SetFaults(f);
    for (const Bytes& b : ch->Blocks(kIdentify))
        ch->SendL4(b);
    // Takes the raw packet, so that flags and check value can be looked at as they were sent.
    auto d = ch->NextL4(2000);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[1] & 0x80, 0x80);
    EXPECT_NE(GetU32(d->data() + 4), ch->check);
}

TEST_F(SimChannel, SilenceMeansNothingAtAll)
{
    Config cfg;
    cfg.keepAliveMs = 20;
    Run(cfg);
    Open();
    Faults f;
    f.silent = true;
    sim->SetFaults(f);
    // A keep-alive sent just before the fault took hold may still be on its
    // way; once none has come for a while, nothing more may come.
    while (ch->NextL4(100)) {
    }
    for (const Bytes& b : ch->Blocks(kIdentify))
        ch->SendL4(b);
    // The request is still received and counted, so the silence below is that of a controller that
    // took it and does not answer.
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.requestsIn == 1; }, 2000));
    // Ten keep-alive periods of 20 ms, time enough for a stray one to show.
    EXPECT_FALSE(ch->NextL4(200));
}

TEST_F(SimChannel, OpenModes)
{
    struct Case {
        const char* name;
        OpenMode mode;
        bool answered;
        uint16_t result;
    } cases[] = {
        {"ignore", OpenMode::Ignore, false, 0},
        {"refuse", OpenMode::Refuse, true, 1},
        {"refuse for resources", OpenMode::RefuseResources, true, 2},
    };
    Run();
    uint32_t req = 100;
    for (const Case& c : cases) {
        Faults f;
        f.openMode = c.mode;
        sim->SetFaults(f);
        // Each attempt has a new request id, since a repeated id would get the answer given
        // before.
        client.SendPacket(L3(sim->Address(), kClientAddr, 0x40, OpenRequest(++req, 512000, 8)));
        auto r = ch->NextL4(c.answered ? 2000 : 200);
        ASSERT_EQ(r.has_value(), c.answered) << c.name;
        if (r) {
            EXPECT_EQ(GetU16(r->data() + 12), c.result) << c.name;
        }
    }
    // Neither an ignored nor a refused request may leave a channel behind.
    EXPECT_TRUE(sim->Channels().empty());

    Faults f;
    f.openMode = OpenMode::GrantMore;
    sim->SetFaults(f);
    auto more = ch->Open(++req, 1000, 8);
    ASSERT_TRUE(more);
    EXPECT_GT(GetU32(more->data() + 16), 1000u);

    f = {};
    f.badMetaCrc = true;
    sim->SetFaults(f);
    auto bad = ch->Open(++req, 1000, 8);
    ASSERT_TRUE(bad);
    Bytes z = *bad;
    SetU32(&z[4], 0);
    EXPECT_NE(GetU32(bad->data() + 4), Crc32(z));
}

TEST_F(SimChannel, ReusedChannelIdOnceThenAFreshOne)
{
    Run();
    Open();
    const uint16_t first = ch->id;
    Faults f;
    f.openMode = OpenMode::ReuseChannelId;
    sim->SetFaults(f);
    TestChannel second(client, sim->Address());
    auto r = second.Open(0x77, 512000, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(GetU16(r->data() + 14), first);
    // the client closes with reason 1 and asks again under a new id
    client.SendPacket(L3(sim->Address(), kClientAddr, 0x40, ClosePacket(first, 1, 0xDEAD)));
    // The fault is still switched on, but it works only once: a new request id now gets an unused
    // channel id.
    auto fresh = second.Open(0x78, 512000, 8);
    ASSERT_TRUE(fresh);
    EXPECT_NE(GetU16(fresh->data() + 14), first);
    EXPECT_EQ(sim->Channels().size(), 2u) << "a close with a wrong check value closes nothing";
}

TEST_F(SimChannel, ClosesBothWays)
{
    Run();
    Open();
    client.SendPacket(L3(sim->Address(), kClientAddr, 0x40, ClosePacket(ch->id, 0, ch->check)));
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.closesIn == 1; }, 2000));
    EXPECT_TRUE(sim->Channels().empty());

    Open();
    // This time the controller closes. Its packet has the channel id at offset 8, the reason at 10
    // and the check value at 12.
    ASSERT_TRUE(sim->CloseChannel(ch->id, 420));
    auto d = ch->NextL4(2000);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 16u);
    EXPECT_EQ((*d)[0], 0x84);
    EXPECT_EQ(GetU16(d->data() + 8), ch->id);
    EXPECT_EQ(GetU16(d->data() + 10), 420);
    EXPECT_EQ(GetU32(d->data() + 12), ch->check);
    EXPECT_FALSE(sim->CloseChannel(ch->id, 0)) << "already gone";
}

TEST_F(SimChannel, BlocksForAnUnknownChannelOrCheckValueAreDropped)
{
    Run();
    Open();
    std::vector<Bytes> blocks = ch->Blocks(kIdentify);
    Bytes wrongCheck = blocks[0];
    // Byte 4 is the low byte of the check value, and byte 2, changed below, the low byte of the
    // channel id. Each packet is wrong in one field only.
    wrongCheck[4] ^= 1;
    ch->SendL4(wrongCheck);
    Bytes wrongId = blocks[0];
    wrongId[2] ^= 0x40;
    ch->SendL4(wrongId);
    // Three frames are the open request and the two bad blocks. Without this wait, blocksIn could
    // be 0 simply because nothing had arrived yet.
    EXPECT_TRUE(sim->WaitFor([](const Stats& s) { return s.framesIn == 3; }, 2000));
    EXPECT_EQ(sim->GetStats().blocksIn, 0u);
}

} // namespace

namespace {

// Stepped by hand on a fake clock: timers fire at their time, not before.
class SimChannelStepped : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<SimController>();
        sim->SetClock([this] { return now.load(); });
        std::string err;
        // Listen instead of Start: no loop runs by itself, so the controller moves only when a
        // test calls Step.
        ASSERT_TRUE(sim->Listen(&err)) << err;
        ASSERT_TRUE(client.Connect(sim->Port()));
        ch = std::make_unique<TestChannel>(client, sim->Address());
        // The open request is sent by hand, because waiting for the answer would block the thread
        // that has to step the controller. The fields the test channel needs are then filled in
        // from the response.
        client.SendPacket(L3(sim->Address(), kClientAddr, 0x40, OpenRequest(1, 512000, 8)));
        ASSERT_TRUE(StepUntil([&] { return sim->GetStats().openResponses == 1; }));
        Steps(2);
        auto r = ch->NextL4(1000);
        ASSERT_TRUE(r);
        ch->id = GetU16(r->data() + 14);
        ch->check = GetU32(r->data() + 24);
        ch->blockSize = 488;
    }
    void Steps(int n)
    {
        for (int i = 0; i < n; ++i)
            sim->Step(0);
    }
    // Gives up after 200 steps. The fake clock stands still meanwhile, so no timer comes due
    // however long this takes.
    bool StepUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 200 && !done(); ++i)
            sim->Step(5);
        return done();
    }
    // Sends an identification request; its block is acknowledged at once.
    void SendRequestExpectAck()
    {
        for (const Bytes& b : ch->Blocks(ServiceMsg(1, 1, 0, {})))
            ch->SendL4(b);
        // Counts from the start of the controller, so the helper fits only the first request of a
        // test. Its callers set a fault that keeps the reply's block away, which makes the
        // acknowledgement the first packet back.
        ASSERT_TRUE(StepUntil([&] { return sim->GetStats().requestsIn == 1; }));
        Steps(2);
        auto ack = ch->NextL4(200);
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)[0], 2);
    }
    // The next layer-4 packet after a few steps, if any.
    std::optional<Bytes> After(uint32_t t)
    {
        // The argument is a clock reading, not a span: with the clock starting at 1000,
        // After(1500) means 500 ms later.
        now = t;
        Steps(3);
        return ch->NextL4(50);
    }

    // Declared before sim and so destroyed after it, since the controller's clock reads it.
    std::atomic<uint32_t> now{1000};
    std::unique_ptr<SimController> sim;
    TestClient client;
    std::unique_ptr<TestChannel> ch;
};

TEST_F(SimChannelStepped, KeepAliveAfterOneSecondOfIdleness)
{
    EXPECT_FALSE(After(1999)) << "999 ms idle";
    auto k = After(2000);
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)[0], 3);
    // The keep-alive at 2000 starts the idle second again, so the next is due at 3000 and not at
    // 2999.
    EXPECT_FALSE(After(2999));
    EXPECT_TRUE(After(3000));
}

TEST_F(SimChannelStepped, RetransmissionAfterTheFixedTimeout)
{
    Faults f;
    f.dropBlock = 1;
    sim->SetFaults(f);
    // A failed ASSERT inside the helper would end only the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(SendRequestExpectAck()); // its reply block is lost
    EXPECT_FALSE(After(1499)) << "499 ms";
    // The block first left at 1000, and the timeout of 500 ms is reached at exactly 1500.
    auto again = After(1500);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], 1);
    EXPECT_EQ(GetU32(again->data() + 8), 1u) << "the server's own numbering starts at 1";
    EXPECT_EQ(GetU32(again->data() + 12), 1u) << "it acknowledges the client's block";
    EXPECT_EQ(sim->GetStats().retransmissions, 1u);
}

TEST_F(SimChannelStepped, DelayedBlockLeavesLate)
{
    Faults f;
    f.delayBlock = 1;
    // 300 ms is below the 500 ms timeout, so the block leaves at 1300 before a retransmission
    // could be due.
    f.blockDelayMs = 300;
    sim->SetFaults(f);
    ASSERT_NO_FATAL_FAILURE(SendRequestExpectAck());
    EXPECT_FALSE(After(1299));
    auto late = After(1300);
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)[0], 1);
    EXPECT_EQ(sim->GetStats().retransmissions, 0u) << "late, not lost";
}

TEST_F(SimChannelStepped, SilentChannelIsForgotten)
{
    Config cfg = sim->GetConfig();
    cfg.channelIdleMs = 5000;
    sim->SetConfig(cfg);
    now = 6000;
    Steps(1);
    EXPECT_EQ(sim->Channels().size(), 1u);
    // At 6000 the channel has been silent for exactly 5000 ms and is kept; it goes only when the
    // limit is exceeded, one millisecond later.
    now = 6001;
    Steps(1);
    EXPECT_TRUE(sim->Channels().empty());
}

// Which answer acknowledges the client's last block: the reply's first block
// when the reply leaves at once, an acknowledgement of its own otherwise.
struct AckCase {
    const char* name;
    Bytes request;
    size_t blocksSent;     // 0: the whole request
    uint32_t replyDelayMs;
    bool repeatLast;       // after a whole exchange, the request's last block once more
    uint8_t firstType;     // the first layer-4 packet back: 1 data, 2 acknowledgement
};

class SimChannelAck : public SimChannelStepped, public ::testing::WithParamInterface<AckCase> {};

TEST_P(SimChannelAck, TheLastBlockIsAcknowledgedOnce)
{
    const AckCase& c = GetParam();
    Faults f;
    f.replyDelayMs = c.replyDelayMs;
    sim->SetFaults(f);
    std::vector<Bytes> blocks = ch->Blocks(c.request);
    // Keeps the resize below from growing the list: it would add empty blocks, and the block
    // number is read from the last one.
    ASSERT_GE(blocks.size(), c.blocksSent);
    if (c.blocksSent != 0)
        blocks.resize(c.blocksSent);
    for (const Bytes& b : blocks)
        ch->SendL4(b);
    if (c.repeatLast) {
        ASSERT_TRUE(StepUntil([&] { return sim->GetStats().requestsIn == 1; }));
        Steps(2);
        ASSERT_TRUE(ch->Receive(200)); // acknowledges the reply
        // The repeat must arrive when the exchange is over; before that, it could meet a reply
        // still waiting for its acknowledgement.
        ASSERT_TRUE(StepUntil([&] { return sim->GetStats().repliesDone == 1; }));
        ch->SendL4(blocks.back());
    }
    // Read before the controller is stepped again, so the difference covers just the answer to the
    // last block.
    const uint32_t acksBefore = sim->GetStats().acksOut;
    const uint32_t last = GetU32(blocks.back().data() + 8);
    // A repeated block is counted as well: one block and its repeat make 2.
    ASSERT_TRUE(StepUntil([&] { return sim->GetStats().blocksIn == blocks.size() + (c.repeatLast ? 1 : 0); }));
    Steps(2);
    auto p = ch->NextL4(200);
    ASSERT_TRUE(p);
    ASSERT_EQ((*p)[0], c.firstType);
    // A data block has its own number at offset 8 and the acknowledgement at 12; a pure
    // acknowledgement has it at 8.
    EXPECT_EQ(GetU32(p->data() + (c.firstType == 1 ? 12 : 8)), last) << "the acknowledgement number";
    EXPECT_EQ(sim->GetStats().acksOut - acksBefore, c.firstType == 1 ? 0u : 1u);
    if (c.replyDelayMs != 0) {
        // The held-back reply waits on the fake clock, so it leaves only after the clock is moved
        // by the delay.
        now = now + c.replyDelayMs;
        Steps(2);
        auto r = ch->NextL4(200);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[0], 1) << "the reply follows later";
    }
}

// 600 bytes of content do not fit in the 464 of a first block, so sending one block leaves that
// request incomplete. The three bytes of "emptyReply" are shorter than a service header, and only
// the acknowledgement is expected. The names become part of the test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimChannelAck,
    ::testing::Values(AckCase{"replyAtOnce", kIdentify, 0, 0, false, 1},
                      AckCase{"requestNotComplete", ServiceMsg(1, 1, 0, Bytes(600, 0)), 1, 0, false, 2},
                      AckCase{"replyHeldBack", kIdentify, 0, 100, false, 2},
                      AckCase{"emptyReply", Bytes{1, 2, 3}, 0, 0, false, 2},
                      AckCase{"duplicate", kIdentify, 0, 0, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
