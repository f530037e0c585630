// Replies of every version fed straight into NSClientHandleData: the result
// code for valid and broken replies, and the exact record each callback
// version gets.
#include "NameServiceFixture.h"

namespace rts::test {
namespace {

// The record a callback of that version must get for a reply with these
// fields (ReplySpec's conversion rules written out independently).
Bytes Expected(int cbVersion, ReplySpec r)
{
    // A callback is told 0x0201 as 0x0102 and 0x0301 as 0x0103, so the field cuts below work on
    // the mapped number. A 0x0301 reply therefore keeps its type, version and vendor and loses
    // only the fields of 0x0400.
    RTS_UI16 v = r.version == 0x0201 ? 0x0102 : r.version == 0x0301 ? 0x0103 : r.version;
    if (v == 0x0101) {
        r.type = r.devVersion = 0;
        r.vendor = "";
    }
    // r is a copy, so clearing it leaves the caller's spec alone. Without this, the values
    // ReplySpec holds for the 0x0400 fields would show up in the record expected for an older
    // reply.
    if (v != 0x0400) {
        r.further = 0;
        r.serial = "";
        r.extra = {};
        r.blkType = 0;
    }
    Bytes b;
    // The version-1 record has a layout of its own: the device id comes first, type, device
    // version and vendor are absent, and the head is 4 + 2 + 1 + 1 + 3 * 2 = 14 bytes.
    if (cbVersion == 1) {
        Le32(b, r.devId);
        Le16(b, r.channels);
        b.push_back(r.flags);
        b.push_back(r.ownPart);
        // The parent is counted in 16-bit words but the names in characters: a parent of 4 bytes
        // is written as 2, a name of four characters as 4.
        Le16(b, (RTS_UI32)r.parent.size() / 2);
        Le16(b, (RTS_UI32)r.node.size());
        Le16(b, (RTS_UI32)r.device.size());
        b.insert(b.end(), r.parent.begin(), r.parent.end());
        Wide(b, r.node);
        Wide(b, r.device);
        return b;
    }
    Le16(b, r.channels);
    b.push_back(r.flags);
    // Version 2 passes the own part on; a version-3 record has 0 in this byte whatever the reply
    // said.
    b.push_back(cbVersion == 3 ? 0 : r.ownPart);
    Le16(b, (RTS_UI32)r.parent.size() / 2);
    Le16(b, (RTS_UI32)r.node.size());
    Le16(b, (RTS_UI32)r.device.size());
    Le16(b, (RTS_UI32)r.vendor.size());
    Le32(b, r.type);
    Le32(b, r.devId);
    Le32(b, r.devVersion);
    // Version 3 puts 16 more bytes behind the 24 it shares with version 2, so its head is 40 bytes
    // long and the parent address starts at byte 40.
    if (cbVersion == 3) {
        Le32(b, r.further);
        b.push_back((RTS_UI8)r.serial.size());
        b.push_back((RTS_UI8)r.extra.size());
        b.push_back(r.blkType);
        b.push_back(0);
        Le32(b, 0);
        Le32(b, 0);
    }
    b.insert(b.end(), r.parent.begin(), r.parent.end());
    Wide(b, r.node);
    Wide(b, r.device);
    Wide(b, r.vendor);
    if (cbVersion == 3) {
        // The serial number is stored one byte per character with a closing 0. The extra bytes
        // have no end mark, so only the length byte in the head tells where they stop.
        b.insert(b.end(), r.serial.begin(), r.serial.end());
        b.push_back(0);
        b.insert(b.end(), r.extra.begin(), r.extra.end());
    }
    return b;
}

RTS_RESULT Ask(int cbVersion, const NodeAddress& node)
{
    switch (cbVersion) {
    case 1:
        return NSResolveAddress(&node, 7, &Cb1);
    case 2:
        return NSResolveAddress2(&node, 7, &Cb2);
    default:
        return NSResolveAddress3(&node, 0, 7, &Cb3);
    }
}

TEST_F(NameServiceTest, EveryReplyVersionReachesEveryCallbackVersionInItsLayout)
{
    StartNs();
    const NodeAddress node = Controller();
    const RTS_UI16 versions[] = {0x0101, 0x0102, 0x0103, 0x0400, 0x0201, 0x0301};
    for (RTS_UI16 v : versions) {
        for (int cb = 1; cb <= 3; ++cb) {
            SCOPED_TRACE("reply version " + std::to_string(v) + ", callback version " + std::to_string(cb));
            // The checks below want exactly one call for each pair of versions, so the call of the
            // round before has to go first.
            g_nsCalls.clear();
            ASSERT_EQ(Ask(cb, node), ERR_OK);
            ReplySpec r;
            r.version = v;
            // The id exists only once the request is out, so the reply can be built only after
            // Ask.
            r.id = LastId();
            // Two words, 0x0001 and 0x0002: a length given in bytes (4) instead of words (2) would
            // be noticed.
            r.parent = {0x00, 0x01, 0x00, 0x02};
            ASSERT_EQ(Deliver(r.Build(), node), ERR_OK);
            ASSERT_EQ(g_nsCalls.size(), 1u);
            const NsCall& c = g_nsCalls[0];
            EXPECT_EQ(c.version, cb);
            EXPECT_EQ(c.result, ERR_OK);
            EXPECT_EQ(c.addr, NodeBytes(node));
            EXPECT_EQ(c.replyVersion, v == 0x0201 ? 0x0102 : v == 0x0301 ? 0x0103 : v);
            EXPECT_EQ(c.user, 7u);
            EXPECT_EQ(c.last, 1u);
            if (cb == 3) {
                EXPECT_EQ(c.type, BLKDRV_TYPE_TCP) << "type of the interface the reply came in on";
            }
            EXPECT_EQ(Hex(c.info), Hex(Expected(cb, r)));
            // One reply ends an addressed request, which leaves the table empty for the next of
            // the 18 rounds.
            EXPECT_EQ(NSClientPendingCount(), 0u);
        }
    }
}

TEST_F(NameServiceTest, BrokenRepliesAreRefusedAndEndNoRequest)
{
    StartNs();
    const NodeAddress node = Controller();
    // The request goes to all nodes, so no case can be dropped merely because of who sent it. It
    // stays pending through all the cases.
    ASSERT_EQ(NSResolveAll3(0, 1, &Cb3), ERR_OK);
    const RTS_UI32 id = LastId();
    // Builds a reply with the pending id already set. With an unknown id the reply would be
    // dropped with ERR_OK, and the fault under test might never be reached.
    auto with = [&](auto change) {
        ReplySpec r;
        r.id = id;
        change(r);
        return r.Build();
    };
    auto patch = [](Bytes b, size_t at, RTS_UI8 value) {
        b[at] = value;
        return b;
    };
    Bytes good = with([](ReplySpec&) {});
    Bytes old = with([](ReplySpec& r) { r.version = 0x0101; });
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    // Offsets in the cases count from the start of the reply, 8 bytes before the record. Offset 39
    // is thus record byte 31, the 0 after blkType in Expected, and 44 is record byte 36, the last
    // zero word. With the 40-byte head the texts start at 48, so 48 + 2 * 4 is the closing 0 of a
    // node name of four characters.
    struct Case {
        const char* name;
        Bytes reply;
        RTS_UI8 service;
        RTS_RESULT want;
    } cases[] = {
        {"fewer than 8 bytes", Bytes(good.begin(), good.begin() + 7), 4, ERR_MALFORMED_DATA},
        {"service id 3", good, 3, ERR_NO_SERVICE},
        {"wrong magic", patch(good, 0, 0x81), 4, ERR_NO_SERVICE},
        {"version 0x0104", patch(good, 2, 0x04), 4, ERR_PROTOCOL_VERSION},
        {"one byte longer than announced", longer, 4, ERR_MALFORMED_DATA},
        {"one byte shorter than announced", shorter, 4, ERR_MALFORMED_DATA},
        {"reserved byte set", patch(good, 39, 1), 4, ERR_MALFORMED_DATA},
        {"reserved word set", patch(good, 44, 1), 4, ERR_MALFORMED_DATA},
        {"0x0400 head cut short", Bytes(good.begin(), good.begin() + 49), 4, ERR_MALFORMED_DATA},
        {"0x0101 head cut short", Bytes(old.begin(), old.begin() + 23), 4, ERR_MALFORMED_DATA},
        {"16 parent words", with([](ReplySpec& r) { r.parent = Bytes(32, 1); }), 4, ERR_MALFORMED_DATA},
        {"0 inside the node name", with([](ReplySpec& r) { r.node = std::string("ct\0l", 4); }), 4,
         ERR_MALFORMED_DATA},
        {"0 inside the serial number", with([](ReplySpec& r) { r.serial = std::string("S\0N", 3); }), 4,
         ERR_MALFORMED_DATA},
        {"name without its 0", patch(good, 48 + 2 * 4, 'x'), 4, ERR_MALFORMED_DATA},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Deliver(c.reply, node, c.service), c.want) << c.name;
    EXPECT_TRUE(g_nsCalls.empty());
    // A refused reply must not use up the request, or anyone sending rubbish could end it before
    // the real answer comes.
    EXPECT_EQ(NSClientPendingCount(), 1u);

    // An unknown request id is dropped quietly.
    ReplySpec other;
    other.id = id + 1;
    EXPECT_EQ(Deliver(other.Build(), node), ERR_OK);
    EXPECT_TRUE(g_nsCalls.empty());
    // And the request still takes its answer.
    EXPECT_EQ(Deliver(good, node), ERR_OK);
    EXPECT_EQ(g_nsCalls.size(), 1u);
}

// Converting an old reply makes it bigger; a long but valid one must be
// refused rather than written past the record.
TEST_F(NameServiceTest, ReplyThatOutgrowsTheRecordWhenConvertedIsRefused)
{
    StartNs();
    const NodeAddress node = Controller();
    ASSERT_EQ(NSResolveAddress3(&node, 0, 1, &Cb3), ERR_OK);
    ReplySpec r;
    r.version = 0x0101;
    r.id = LastId();
    // 30 bytes are 15 words, the longest parent that is taken; 16 words are refused in the test
    // above.
    r.parent = Bytes(30, 0x01);
    // 22 + 30 + names = 490 bytes: valid as 0x0101, 40 + 30 + 2 + 1 + names > 504 as 0x0400.
    r.node = std::string(200, 'n');
    // Names take two bytes a character and a closing 0: (200 + 1) * 2 + (17 + 1) * 2 = 438. That
    // gives 22 + 30 + 438 = 490 bytes as 0x0101, but 40 + 30 + 2 + 1 + 438 = 511 once converted,
    // where 2 is the empty vendor and 1 the empty serial number.
    r.device = std::string(17, 'd');
    Bytes reply = r.Build();
    // Makes sure the reply itself is within the limit, so that the refusal can come only from the
    // conversion.
    ASSERT_LE(reply.size(), 504u);
    EXPECT_EQ(Deliver(reply, node), ERR_MALFORMED_DATA);
    EXPECT_TRUE(g_nsCalls.empty());
    EXPECT_EQ(NSClientPendingCount(), 1u);

    // A version-1 caller takes the same reply as it is.
    ASSERT_EQ(NSResolveAddress(&node, 2, &Cb1), ERR_OK);
    r.id = LastId();
    EXPECT_EQ(Deliver(r.Build(), node), ERR_OK);
    ASSERT_EQ(g_nsCalls.size(), 1u);
    const Bytes same = r.Build();
    // A version-1 record is the 0x0101 reply from byte 8 on, byte for byte, so nothing grows.
    EXPECT_EQ(g_nsCalls[0].info, Bytes(same.begin() + 8, same.end()));
}

TEST_F(NameServiceTest, NewerReplyGivesTheAnsweringNodeLessItsOwnPartAsParent)
{
    StartNs();
    const NodeAddress node = Controller(); // 3 words
    ASSERT_EQ(NSResolveAddress3(&node, 0, 1, &Cb3), ERR_OK);
    ReplySpec r;
    r.version = 0x0103;
    r.id = LastId();
    // Differs from the address of the answering node on purpose: a parent copied from the reply
    // would be seen at once.
    r.parent = {0x0F, 0x0F};
    r.ownPart = 1;
    ASSERT_EQ(Deliver(r.Build(), node), ERR_OK);
    ASSERT_EQ(g_nsCalls.size(), 1u);
    ReplySpec want = r;
    const Bytes nodeBytes = NodeBytes(node);
    // Three words less an own part of one leave two words, which are the first 4 bytes.
    want.parent = Bytes(nodeBytes.begin(), nodeBytes.begin() + 4);
    want.ownPart = 0;
    EXPECT_EQ(Hex(g_nsCalls[0].info), Hex(Expected(3, want)));
}

// Only the node asked may answer an addressed request: its address is where
// the caller connects next.
TEST_F(NameServiceTest, AddressedRequestTakesOnlyTheReplyOfTheNodeAsked)
{
    StartNs();
    const NodeAddress node = Controller();
    const NodeAddress forger = Controller({0x2D, 0xDC, 127, 0, 0, 6});
    ASSERT_EQ(NSResolveAddress3(&node, 0, 1, &Cb3), ERR_OK);
    ReplySpec r;
    r.id = LastId();
    // A reply from the wrong node gets ERR_OK like one with an unknown id; only the missing call
    // and the entry still pending show that it was dropped.
    EXPECT_EQ(Deliver(r.Build(), forger), ERR_OK);
    EXPECT_TRUE(g_nsCalls.empty());
    EXPECT_EQ(NSClientPendingCount(), 1u);
    EXPECT_EQ(Deliver(r.Build(), node), ERR_OK);
    ASSERT_EQ(g_nsCalls.size(), 1u);
    EXPECT_EQ(g_nsCalls[0].addr, NodeBytes(node));
    // A request ends exactly once: the same reply again finds nothing.
    EXPECT_EQ(Deliver(r.Build(), node), ERR_OK);
    EXPECT_EQ(g_nsCalls.size(), 1u);
}

} // namespace
} // namespace rts::test
