// The simulated controller's own encoders against bytes assembled by hand
// from the wire tables: CRC-32, TCP frames, router headers, name-service
// replies, block sizes and binary tags.
#include <gtest/gtest.h>

#include <random>

#include "SimBTag.h"
#include "SimCarrier.h"
#include "SimChannel.h"
#include "SimNameService.h"
#include "SimRouter.h"

using namespace simctl;

namespace {

// On a mismatch both arguments are evaluated a second time for the hex text, so they must have no
// side effects. A braced byte list needs parentheses around it, or the preprocessor splits it at
// its commas.
#define EXPECT_BYTES(got, want) EXPECT_EQ(got, want) << "got      " << Hex(got) << "\nexpected " << Hex(want)

// 0xCBF43926 is the well-known check value of CRC-32 for these nine digits. With length 0 nothing
// is read, so a null pointer is fine and the result is 0.
TEST(SimWireGolden, Crc32IsTheStandardOne)
{
    const std::string digits = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

// Both roads of the CRC (runs of 16 bytes folded, one or four lanes, a length
// that is no multiple of 16 led in by zeros; eight tables, eight bytes a
// step, and the byte tail) against one bit at a time, for every length up to
// well past the folding's thresholds and unaligned starts.
TEST(SimWireGolden, Crc32MatchesTheBitwiseFormForEveryLengthAndOffset)
{
    // The reference form: start with all ones, take the low bit first with the reflected
    // polynomial, invert at the end. Length 0 gives ~0xFFFFFFFF, which is 0.
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return ~c;
    };
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    // The furthest read starts at offset 1 and takes 4099 bytes, ending at 4100 of the 4104;
    // longer runs or larger offsets need a larger buffer.
    Bytes buf(4096 + 8);
    for (auto& b : buf)
        b = uint8_t(rng());
    // Crc32 is overloaded, so the cast picks the form taking a pointer and a length, which also
    // gives both list elements the same type.
    for (auto crc : {&Crc32BySlices, static_cast<uint32_t (*)(const uint8_t*, size_t)>(&Crc32)}) {
        // An assertion ends the test at the first wrong length here; otherwise one broken step
        // could print hundreds of failures.
        for (size_t off : {0u, 1u, 2u, 3u, 5u})
            for (size_t len = 0; len <= 300; ++len)
                ASSERT_EQ(crc(buf.data() + off, len), bitwise(buf.data() + off, len)) << off << " " << len;
        // a reply of the 100-INT read and longer runs, whole and unaligned
        for (size_t len : {1228u, 1248u, 4096u + 3u})
            EXPECT_EQ(crc(buf.data() + 1, len), bitwise(buf.data() + 1, len)) << len;
    }
}

// The length field counts its own 8-byte header: three bytes of payload give 11, or 0x0B.
TEST(SimWireGolden, FrameCarriesTagAndLengthLittleEndian)
{
    Faults f;
    EXPECT_BYTES(BuildFrame({0xC5, 0x7B, 0x40}, f), (Bytes{0x00, 0x01, 0x17, 0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC5, 0x7B, 0x40}));
    f.badFrameLength = true;
    // An honest length for one byte of payload would be 9.
    EXPECT_EQ(GetU32(BuildFrame({1}, f).data() + 4), 521u);
    f.badFrameLength = false;
    f.badFrameTag = true;
    EXPECT_NE(GetU32(BuildFrame({1}, f).data()), kFrameTag);
}

TEST(SimWireGolden, OwnAddressIsPortThenLoopback)
{
    EXPECT_BYTES(OwnAddress(11740), (Bytes{0x2D, 0xDC, 0x7F, 0x00, 0x00, 0x01}));
}

TEST(SimWireGolden, RequestHeaderOfTheWorkedExampleParses)
{
    const Bytes pkt = {0xC5, 0x73, 0x40, 0x40, 0x00, 0x33, 0x2D, 0xDC, 0x7F, 0x00, 0x00, 0x01,
                       0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x00, 0x00, 0xC3, 0x00};
    // Byte 1, 0x73, holds the hop count 14 above the low three bits, which give the fixed header
    // as 3 words. The top two bits of 0x40 are the priority 1. In 0x33 the low digit counts the
    // receiver's words and the high digit the sender's, and the receiver comes first.
    RouterHeader h;
    ASSERT_TRUE(ParseRouterHeader(pkt.data(), pkt.size(), h));
    EXPECT_EQ(h.hop, 14);
    EXPECT_EQ(h.priority, 1);
    EXPECT_EQ(h.service, 0x40);
    EXPECT_FALSE(h.relative);
    EXPECT_BYTES(h.receiver, (Bytes{0x2D, 0xDC, 0x7F, 0x00, 0x00, 0x01}));
    EXPECT_BYTES(h.sender, (Bytes{0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}));
    // The 6 fixed bytes and 12 address bytes make 18, padded to the next multiple of 4.
    EXPECT_EQ(h.headerLength, 20u);

    Bytes ext = pkt;
    ext[2] |= 0x20; // a 4-byte extension field precedes the data
    // Header and extension need 24 bytes and the packet has 22; without these two the extension
    // would run past the end and the header would be refused.
    ext.insert(ext.end(), {0, 0});
    ASSERT_TRUE(ParseRouterHeader(ext.data(), ext.size(), h));
    EXPECT_EQ(h.headerLength, 24u);
}

TEST(SimWireGolden, MalformedRouterHeadersAreRefused)
{
    // The good packet comes first, so that the refusals below can be put down to what each case
    // changes. It also shows that a header of 6 bytes needs no padding when nothing follows it.
    const Bytes six = {0xC5, 0x03, 0x40, 0x03, 0x00, 0x00};
    RouterHeader h;
    EXPECT_TRUE(ParseRouterHeader(six.data(), six.size(), h)) << "3-word header without addresses";
    // A count of 0x33 promises 12 address bytes where two follow, and 0x60 is 0x40 with the
    // extension bit, again with two bytes behind the fixed header.
    struct Case {
        const char* name;
        Bytes pkt;
    } cases[] = {
        {"five bytes", {0xC5, 0x03, 0x40, 0x03, 0x00}},
        {"wrong magic", {0xC4, 0x03, 0x40, 0x03, 0x00, 0x00}},
        {"two-word fixed header", {0xC5, 0x02, 0x40, 0x03, 0x00, 0x00}},
        {"addresses beyond the packet", {0xC5, 0x03, 0x40, 0x03, 0x00, 0x33, 0x2D, 0xDC}},
        {"extension beyond the packet", {0xC5, 0x03, 0x60, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"513 bytes", Bytes(513, 0xC5)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(ParseRouterHeader(c.pkt.data(), c.pkt.size(), h)) << c.name;
}

// The requester's sender words become the receiver of the reply and the own address its sender.
// Three words on each side make 18 bytes and two of padding; four and three make 20 and none, with
// 0x34 as the counts.
TEST(SimWireGolden, ReplyHeaderTakesTheSenderWordsVerbatim)
{
    const Bytes own = {0x2D, 0xDC, 0x7F, 0x00, 0x00, 0x01};
    Faults f;
    // three words: padding to a multiple of 4
    EXPECT_BYTES(BuildRouterReply({0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}, own, 0x40, {0xAA, 0xBB}, f),
                 (Bytes{0xC5, 0x7B, 0x40, 0x40, 0x00, 0x33, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x2D, 0xDC, 0x7F,
                        0x00, 0x00, 0x01, 0x00, 0x00, 0xAA, 0xBB}));
    // four words (the parallel road): no padding
    EXPECT_BYTES(BuildRouterReply({0x10, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}, own, 0x04, {0xAA}, f),
                 (Bytes{0xC5, 0x7B, 0x40, 0x04, 0x00, 0x34, 0x10, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x2D,
                        0xDC, 0x7F, 0x00, 0x00, 0x01, 0xAA}));
}

// The faults are cleared between the steps, so each changed byte belongs to one of them.
TEST(SimWireGolden, RouterFaultsChangeTheReplyHeader)
{
    const Bytes own = OwnAddress(1);
    const Bytes peer = {0, 0, 1, 2, 3, 4};
    Faults f;
    f.badRouterMagic = true;
    EXPECT_EQ(BuildRouterReply(peer, own, 4, {}, f)[0], 0xC4);
    f = {};
    f.hopZero = true;
    // A normal reply has 0x7B here, hop count 15 and 3 words; with the hop count gone the 3
    // remains.
    EXPECT_EQ(BuildRouterReply(peer, own, 4, {}, f)[1], 0x03);
    f = {};
    f.relativeReply = true;
    // The relative flag is bit 0x10, added to the usual 0x40.
    EXPECT_EQ(BuildRouterReply(peer, own, 4, {}, f)[2], 0x50);
    f = {};
    f.noSenderWords = true;
    const Bytes r = BuildRouterReply(peer, own, 4, {}, f);
    // The high digit, the count of the own address, drops to 0. What is left is 6 fixed and 6
    // receiver bytes, already a multiple of 4.
    EXPECT_EQ(r[5], 0x03);
    EXPECT_EQ(r.size(), 12u);
}

// One-letter names take 4 bytes each in a reply, a UTF-16 character and its terminator. The
// expected bytes and lengths below are counted from these values, so a longer name here shifts
// them.
Identity SmallIdentity()
{
    Identity id;
    id.nodeName = "N";
    id.deviceName = "D";
    id.vendorName = "V";
    id.serial = "S1";
    id.channels = 4;
    id.deviceType = 0x1006;
    id.deviceId = 0x0102;
    id.deviceVersion = 0x03051000;
    return id;
}

TEST(SimWireGolden, NameServiceReplyVersion0400)
{
    // The numbers are little-endian, and the name and serial lengths leave out the terminators:
    // "S1" counts 2 and takes 3 bytes. In all 48 fixed bytes, 12 of names and 3 of serial.
    const Bytes want = {
        0x80, 0xC2, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11, // magic, version, request id
        0x04, 0x00, 0x00, 0x00, 0x00, 0x00,             // channels, flags, own part, parent words
        0x01, 0x00, 0x01, 0x00, 0x01, 0x00,             // node, device, vendor name characters
        0x06, 0x10, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x10, 0x05, 0x03, // type, id, version
        0x00, 0x00, 0x00, 0x00,                         // further value
        0x02, 0x00, 0x01, 0x00,                         // serial length, extra bytes, block-driver type, reserved
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved
        'N', 0, 0, 0, 'D', 0, 0, 0, 'V', 0, 0, 0, 'S', '1', 0};
    EXPECT_BYTES(BuildNsReply(0x11223344, SmallIdentity(), 0x0400, NsMode::Normal), want);
}

TEST(SimWireGolden, NameServiceReplyVersion0101)
{
    // The oldest layout has 22 fixed bytes, with the device id 0x0102 ahead of the channels, and
    // carries neither vendor name nor serial.
    const Bytes want = {0x80, 0xC2, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 'N', 0, 0, 0, 'D', 0, 0, 0};
    EXPECT_BYTES(BuildNsReply(1, SmallIdentity(), 0x0101, NsMode::Normal), want);
}

TEST(SimWireGolden, NameServiceVersionsAndModesShapeTheLength)
{
    // The first number of each sum is the fixed part and the rest the texts. The true length for
    // 0x0400 is 63, so the two length modes must give 64 and 62.
    struct Case {
        uint16_t version;
        NsMode mode;
        size_t length;
    } cases[] = {
        {0x0101, NsMode::Normal, 22 + 4 + 4},        {0x0102, NsMode::Normal, 32 + 12},
        {0x0103, NsMode::Normal, 32 + 12},           {0x0201, NsMode::Normal, 32 + 12},
        {0x0301, NsMode::Normal, 32 + 12},           {0x0400, NsMode::Normal, 48 + 12 + 3},
        {0x0400, NsMode::LengthPlusOne, 48 + 16},    {0x0400, NsMode::LengthMinusOne, 48 + 14},
    };
    for (const Case& c : cases) {
        const Bytes r = BuildNsReply(7, SmallIdentity(), c.version, c.mode);
        EXPECT_EQ(r.size(), c.length) << std::hex << c.version;
        EXPECT_EQ(GetU16(r.data() + 2), c.version);
    }
    // Byte 39 is the reserved one behind the block-driver type.
    EXPECT_EQ(BuildNsReply(7, SmallIdentity(), 0x0400, NsMode::ReservedNonZero)[39], 1);
    // The node name starts at 48, so its terminator is at 50; overwriting it runs the name into
    // the next one.
    EXPECT_EQ(BuildNsReply(7, SmallIdentity(), 0x0400, NsMode::MissingNul)[50], 'X');
}

TEST(SimWireGolden, NameServiceRequestsParse)
{
    const Bytes byName = {0x01, 0xC2, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00, 'N', 0, 0, 0};
    NsRequest r;
    ASSERT_TRUE(ParseNsRequest(byName.data(), byName.size(), r));
    EXPECT_EQ(r.type, kNsResolveName);
    EXPECT_EQ(r.requestId, 9u);
    EXPECT_EQ(r.name, u"N");
    // An empty optional means that the node stays silent, as it does below when another name is
    // asked for.
    EXPECT_TRUE(AnswerNsRequest(r, SmallIdentity(), Faults{}).has_value());
    r.name.assign(1, u'M');
    EXPECT_FALSE(AnswerNsRequest(r, SmallIdentity(), Faults{}).has_value()) << "another node's name";

    // The name is one whole character, but the packet ends before a terminating zero.
    const Bytes noNul = {0x01, 0xC2, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00, 'N', 0};
    EXPECT_FALSE(ParseNsRequest(noNul.data(), noNul.size(), r));
    const Bytes unknown = {0x03, 0xC2, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00};
    EXPECT_FALSE(ParseNsRequest(unknown.data(), unknown.size(), r));
}

// A block is what 512 bytes leave after a router header of 6 bytes plus 2 for each address word,
// rounded up to a multiple of 4. Six words give 18, so 20, and 492 remain; fifteen give 36 and
// 476.
TEST(SimWireGolden, BlockSizeFollowsTheAddressWords)
{
    const std::pair<uint8_t, uint16_t> cases[] = {{2, 500}, {6, 492}, {8, 488}, {15, 476}};
    for (auto [w, b] : cases)
        EXPECT_EQ(BlockSizeFor(w), b) << int(w);
}

TEST(SimWireGolden, MetaPacketCrcCoversThePacketWithItsFieldZero)
{
    // The CRC field starts as FF bytes, so sealing has to clear it before it computes; otherwise
    // the sum would depend on what stood there.
    Bytes p = {0x83, 0x00, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
    SealMeta(p);
    Bytes z = p;
    SetU32(&z[4], 0);
    EXPECT_EQ(GetU32(p.data() + 4), Crc32(z));
    EXPECT_TRUE(MetaCrcOk(p.data(), p.size()));
    // A single flipped bit in the last byte must be noticed, so the sum reaches to the packet's
    // end.
    p[9] ^= 1;
    EXPECT_FALSE(MetaCrcOk(p.data(), p.size()));
}

// Ids and lengths go out in groups of 7 bits, lowest first, with the high bit set while more
// follow. Empty groups stretch the length until the content starts at the wanted remainder by 4:
// the length 4 becomes 84 80 00 after a one-byte id. The length counts the padding behind the
// content, so two data bytes count as 4.
TEST(SimWireGolden, BinaryTagsAlignAndPad)
{
    struct Case {
        const char* name;
        std::vector<OutTag> tags;
        Bytes want;
    } cases[] = {
        {"complex holding two bytes",
         {OutTag::Complex(0x81, {OutTag::Data(0x10, {0x01, 0x02})})},
         {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 0x01, 0x02, 0x00, 0x00}},
        {"text at remainder 2", {OutTag::Data(0x11, {'a', 'b', 0}, 2)}, {0x11, 0x06, 'a', 'b', 0, 0, 0, 0}},
        {"two-byte id at remainder 0", {OutTag::Data(0xFF7F, {0x02, 0x03})}, {0xFF, 0xFE, 0x03, 0x04, 0x02, 0x03, 0x00, 0x00}},
        {"long content widens the length field",
         {OutTag::Data(0x01, Bytes(128, 0xEE))},
         [] {
             // 128 needs two groups, 80 01. A third, empty one brings the header to four bytes,
             // hence 80 81 00.
             Bytes b = {0x01, 0x80, 0x81, 0x00};
             b.insert(b.end(), 128, 0xEE);
             return b;
         }()},
    };
    for (const Case& c : cases)
        EXPECT_BYTES(EncodeTags(c.tags), c.want) << c.name;
}

// The byte order applies to the header's numbers; the content passes through unchanged. The size
// field 0x10 counts the 16 header bytes that come after it.
TEST(SimWireGolden, ServiceHeaderInBothByteOrders)
{
    ServiceHeader h;
    h.group = 0x81;
    h.service = 1;
    h.session = 0x12345678;
    const Bytes content = {1, 2, 3, 4};
    Order le;
    EXPECT_BYTES(BuildService(h, content, le), (Bytes{0x55, 0xCD, 0x10, 0x00, 0x81, 0x00, 0x01, 0x00, 0x78, 0x56, 0x34,
                                                      0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4}));
    Order be{true};
    const Bytes big = BuildService(h, content, be);
    EXPECT_BYTES(big, (Bytes{0xCD, 0x55, 0x00, 0x10, 0x00, 0x81, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00,
                             0x04, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4}));
    ServiceHeader back;
    Bytes got;
    ASSERT_TRUE(ParseService(big, be, back, got));
    EXPECT_EQ(back.session, 0x12345678u);
    EXPECT_BYTES(got, content);
    EXPECT_FALSE(ParseService(big, le, back, got)) << "read in the wrong order";
    // The last argument makes the header claim more content than the four bytes that follow.
    Bytes lying = BuildService(h, content, le, 4);
    EXPECT_FALSE(ParseService(lying, le, back, got)) << "content size beyond the message";
}

TEST(SimWireGolden, TagWalkerStopsAtALyingLength)
{
    // After two whole tags the walk ends without failed(), which tells a proper end from a broken
    // length.
    const Bytes ok = {0x10, 0x84, 0x80, 0x00, 1, 2, 3, 4, 0x11, 0x84, 0x80, 0x00, 5, 6, 7, 8};
    TagWalker w(ok.data(), ok.size());
    InTag t;
    ASSERT_TRUE(w.Next(t));
    EXPECT_EQ(t.id, 0x10u);
    ASSERT_TRUE(w.Next(t));
    EXPECT_EQ(t.data[0], 5);
    EXPECT_FALSE(w.Next(t));
    EXPECT_FALSE(w.failed());

    // a length padded to 7 bytes reads as the plain value; a group past 32 bits does not
    const Bytes padded = {0x10, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 2, 3, 4};
    TagWalker pw(padded.data(), padded.size());
    ASSERT_TRUE(pw.Next(t));
    EXPECT_EQ(t.len, 4u);
    // The sixth length group now holds a 1, which stands for 2^35. A reader that dropped it would
    // see the length 4 and accept the tag.
    const Bytes huge = {0x10, 0x84, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00, 1, 2, 3, 4};
    TagWalker hw(huge.data(), huge.size());
    EXPECT_FALSE(hw.Next(t));

    // The length says 8, but 4 bytes are left.
    const Bytes lying = {0x10, 0x88, 0x80, 0x00, 1, 2, 3, 4};
    TagWalker l(lying.data(), lying.size());
    EXPECT_FALSE(l.Next(t));
    EXPECT_TRUE(l.failed());
}

} // namespace
