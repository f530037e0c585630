// Writer output against byte sequences assembled by hand from the wire rules:
// id varint, padded length varint, content start at the asked remainder, every
// tag ending 4-aligned, length fields widened by 4.
#include <gtest/gtest.h>

#include <functional>

#include "BTagTestUtil.h"

using namespace btagtest;

namespace {

// Checks the writer's output against fixed byte sequences, so a change in the wire format shows up
// even if writer and reader change together. Each table row drives a writer through a callback,
// and one parameterised test finishes it and compares the bytes. Further tests look at the
// writer's own tag records while length fields widen, at the service header in both byte orders,
// and at pointers handed out by a raw append. A length field widens in steps of 4, so content
// moves but keeps its remainder.
struct GoldenCase {
    const char* name;
    std::function<void(BTagWriter*)> write;
    Bytes expected;
};

// ASSERT_EQ returns from the enclosing function, so this works only in functions and lambdas
// returning void, and it ends just that one.
#define OK(call) ASSERT_EQ((call), (RTS_RESULT)ERR_OK) << #call

// Writes one closed data tag, with zeros added up to the next multiple of 4 as the first vector
// shows. A failure in here returns to the caller, which carries on.
void Single(BTagWriter* w, RTS_UI32 id, RTS_UI32 align, const Bytes& data)
{
    OK(BTagWriteSingleTag(w, id, align, 1, data.data(), (RTS_UI32)data.size()));
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class BTagGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(BTagGolden, WriterProducesTheBytes)
{
    // 64 KB leave room for the largest vector, about 16 KB, so no row meets an overrun.
    MemWriter mw(1 << 16);
    ASSERT_EQ(mw.init, (RTS_RESULT)ERR_OK);
    GetParam().write(&mw.w);
    // A failed OK only left the row's callback. Without this check the test would go on to compare
    // half-written output.
    ASSERT_FALSE(HasFatalFailure());
    RTS_UI8* data = nullptr;
    RTS_UI32 len = 0;
    ASSERT_EQ(BTagWriterFinish(&mw.w, &data, &len), (RTS_RESULT)ERR_OK);
    Bytes got(data, data + len);
    // Hex prints three characters per byte, so 300 characters show the first 100 bytes.
    EXPECT_EQ(got, GetParam().expected) << "got      " << Hex(got).substr(0, 300) << "\nexpected "
                                        << Hex(GetParam().expected).substr(0, 300);
}

// 130 as a 5-byte padded varint.
const Bytes kLen130x5 = {0x82, 0x81, 0x80, 0x80, 0x00};

const GoldenCase kGolden[] = {
    {"ComplexHoldingTwoBytes",
     [](BTagWriter* w) {
         // The two-byte id leaves a 2-byte length field, 88 00. Its 8 counts the inner header of 4
         // and the two data bytes padded to 4.
         OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
         Single(w, 0x10, BTAG_ALIGN_0, {0x01, 0x02});
         OK(BTagWriterEndTag(w, 0x81));
     },
     {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 0x01, 0x02, 0x00, 0x00}},
    {"OneByteIdRemainder0", [](BTagWriter* w) { Single(w, 0x10, BTAG_ALIGN_0, {0xDE, 0xAD, 0xBE, 0xEF}); },
     {0x10, 0x84, 0x80, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
    {"OneByteIdRemainder2",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x11, BTAG_ALIGN_2, 0));
         // The terminating zero is written too: content from offset 2 reaches 5, and three fill
         // bytes bring it to 8. Without the terminator it would end at 4 and get no fill.
         OK(BTagWriterAppendString(w, "ab"));
         OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x11));
     },
     {0x11, 0x06, 'a', 'b', 0x00, 0x00, 0x00, 0x00}},
    {"TwoByteIdRemainder0", [](BTagWriter* w) { Single(w, 0x100, BTAG_ALIGN_0, {1, 2, 3, 4}); },
     {0x80, 0x02, 0x84, 0x00, 1, 2, 3, 4}},
    {"TwoByteIdRemainder2",
     [](BTagWriter* w) {
         // After two id bytes the next offset with remainder 2 that leaves room for a length is 6,
         // so the field is 4 bytes wide.
         OK(BTagWriterStartTag(w, 0x100, BTAG_ALIGN_2, 0));
         OK(BTagWriterAppendString(w, "xy"));
         OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x100));
     },
     {0x80, 0x02, 0x86, 0x80, 0x80, 0x00, 'x', 'y', 0x00, 0x00, 0x00, 0x00}},
    {"LargestOneByteId", [](BTagWriter* w) { Single(w, 0x7F, BTAG_ALIGN_2, {9, 9}); }, {0x7F, 0x02, 9, 9}},
    {"LargestTwoByteIdComplex",
     [](BTagWriter* w) {
         // Bit 7 is set in 0x3FFF, so this is a complex tag, and an empty one: its length is 0,
         // padded to two bytes.
         OK(BTagWriterStartTag(w, 0x3FFF, BTAG_ALIGN_0, 0));
         OK(BTagWriterEndTag(w, 0x3FFF));
     },
     {0xFF, 0x7F, 0x80, 0x00}},
    {"ThreeByteIdRemainder0", [](BTagWriter* w) { Single(w, 0x4000, BTAG_ALIGN_0, {}); }, {0x80, 0x80, 0x01, 0x00}},
    {"MinimumLengthBytesWidensTheField", [](BTagWriter* w) {
         // At least 4 length bytes after a 1-byte id reach offset 5; the next multiple of 4 is 8,
         // so the field becomes 7 bytes wide.
         OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 4));
         OK(BTagWriterAppendBlob(w, "\x01\x02\x03\x04", 4));
         OK(BTagWriterEndTag(w, 0x10));
     },
     {0x10, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 2, 3, 4}},
    {"FillBytesBeforeEndTag",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0));
         OK(BTagWriterAppendBlob(w, "\x01\x02\x03\x04\x05\x06", 6));
         // The refusal at position 10 leaves the tag open and the writer usable, so filling up to
         // 12 lets the same EndTag succeed.
         ASSERT_EQ(BTagWriterEndTag(w, 0x10), (RTS_RESULT)ERR_BTAG_MISALIGNED);
         OK(BTagWriterAppendFillBytes(w, 0xEE, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x10));
     },
     {0x10, 0x88, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
    {"DummyBytes",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
         // Two bytes from offset 2 end at 4, so no fill is needed.
         OK(BTagWriterAppendDummyBytes(w, 0x55, 2));
         OK(BTagWriterEndTag(w, 0x10));
     },
     {0x10, 0x02, 0x55, 0x55}},
    {"WideTextAndGuid",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x12, BTAG_ALIGN_0, 0));
         // One 2-byte character and its 2-byte terminator take 4 bytes. With the 16 after them the
         // tag ends at 24, where the fill adds nothing.
         OK(BTagWriterAppendWString(w, u"A"));
         const RTS_UI8 guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         OK(BTagWriterAppendGUID(w, guid));
         OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x12));
     },
     {0x12, 0x94, 0x80, 0x00, 'A', 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    // Three nested tags whose 1-byte fields all pass 127 (3-byte complex ids
    // leave one length byte at remainder 0): each widens to 5 bytes, in turn.
    {"ThreeNestedGrowPast127",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x4081, BTAG_ALIGN_0, 0));
         OK(BTagWriterStartTag(w, 0x4082, BTAG_ALIGN_0, 0));
         OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
         const Bytes d = Fill(128);
         // 118 bytes fit all three; then the outer, the middle and the inner widen.
         OK(BTagWriterAppendBlob(w, d.data(), 118));
         // After 118 bytes the lengths are 118, 120 and 124 from the inside out. Four more take
         // the outer one to 128, the next four the middle one, the last two the inner one.
         OK(BTagWriterAppendBlob(w, d.data() + 118, 4));
         OK(BTagWriterAppendBlob(w, d.data() + 122, 4));
         OK(BTagWriterAppendBlob(w, d.data() + 126, 2));
         OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x10));
         OK(BTagWriterEndTag(w, 0x4082));
         OK(BTagWriterEndTag(w, 0x4081));
     },
     Concat({{0x81, 0x81, 0x01, 0x90, 0x81, 0x80, 0x80, 0x00},
             {0x82, 0x81, 0x01, 0x88, 0x81, 0x80, 0x80, 0x00},
             {0x10},
             kLen130x5,
             Fill(128),
             {0x00, 0x00}})},
    // Outer tags with 6-byte fields, inner 2-byte field passing 16383.
    {"InnerGrowsPast16383",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 4));
         OK(BTagWriterStartTag(w, 0x82, BTAG_ALIGN_0, 4));
         OK(BTagWriterStartTag(w, 0x100, BTAG_ALIGN_0, 0));
         const Bytes d = Fill(16384);
         OK(BTagWriterAppendBlob(w, d.data(), 16383));
         // Byte 16384 is one more than two length bytes can express. The outer fields are already
         // 6 bytes wide and only change their value.
         OK(BTagWriterAppendBlob(w, d.data() + 16383, 1));
         OK(BTagWriterEndTag(w, 0x100));
         OK(BTagWriterEndTag(w, 0x82));
         OK(BTagWriterEndTag(w, 0x81));
     },
     // 16400 = 0x4010, 16392 = 0x4008, 16384 = 0x4000, padded to 6 bytes.
     Concat({{0x81, 0x01, 0x90, 0x80, 0x81, 0x80, 0x80, 0x00},
             {0x82, 0x01, 0x88, 0x80, 0x81, 0x80, 0x80, 0x00},
             {0x80, 0x02, 0x80, 0x80, 0x81, 0x80, 0x80, 0x00},
             Fill(16384)})},
    // With a large free buffer the field is widened before the bytes are handed out.
    {"RawAppendWidensUpFront",
     [](BTagWriter* w) {
         OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
         RTS_UI8* p = nullptr;
         OK(BTagWriterAppendRaw(w, &p, 4));
         // Offset 6 is the content start behind a 5-byte field, although 4 bytes would fit a
         // 1-byte one. A later widening would move the bytes p points to.
         ASSERT_EQ(p, w->pContent + 6);
         std::memcpy(p, "\x0A\x0B\x0C\x0D", 4);
         OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
         OK(BTagWriterEndTag(w, 0x10));
     },
     {0x10, 0x86, 0x80, 0x80, 0x80, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00}},
};

// Row names become test names unchanged, so they must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Vectors, BTagGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BTagGrowth, EveryEnclosingLengthGrowsByFour)
{
    MemWriter mw(1 << 16);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 4));
    OK(BTagWriterStartTag(w, 0x82, BTAG_ALIGN_0, 4));
    OK(BTagWriterStartTag(w, 0x100, BTAG_ALIGN_0, 0));
    const Bytes d = Fill(16384);
    OK(BTagWriterAppendBlob(w, d.data(), 16383));
    const RTS_UI32 before[3] = {w->tags[0].ulLength, w->tags[1].ulLength, w->tags[2].ulLength};
    EXPECT_EQ(before[2], 16383u);
    // The headers take 8, 8 and 4 bytes.
    EXPECT_EQ(w->ulPosition, 20u + 16383u);
    OK(BTagWriterAppendBlob(w, d.data() + 16383, 1));
    EXPECT_EQ(w->tags[2].ulLength, before[2] + 1);
    // A tag's length excludes its own header but includes those of its children. The inner field's
    // 4 new bytes therefore count in both outer tags, not in the inner one.
    EXPECT_EQ(w->tags[1].ulLength, before[1] + 1 + 4);
    EXPECT_EQ(w->tags[0].ulLength, before[0] + 1 + 4);
    EXPECT_EQ(w->tags[2].byLengthBytes, 6u);
    // The content moved behind the wider field and still starts 4-aligned.
    EXPECT_EQ(w->ulPosition, 24u + 16384u);
    EXPECT_EQ(Bytes(w->pContent + 24, w->pContent + 24 + 16384), d);
}

TEST(BTagGrowth, RemainderTwoSurvivesWidening)
{
    MemWriter mw(1024);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
    EXPECT_EQ(w->ulPosition % 4, 2u);
    const Bytes d = Fill(200);
    OK(BTagWriterAppendBlob(w, d.data(), 200));
    EXPECT_EQ(w->tags[1].byLengthBytes, 5u);
    // The inner header has grown from 2 to 6 bytes; 206 still fits the outer 2-byte field, so that
    // one does not widen.
    EXPECT_EQ(w->tags[0].ulLength, 2u + 4u + 200u);
    // Content now starts 4 bytes later, still at remainder 2.
    RTS_UI32 start = w->tags[1].ulLengthOffset + w->tags[1].byLengthBytes;
    EXPECT_EQ(start % 4, 2u);
    EXPECT_EQ(Bytes(w->pContent + start, w->pContent + start + 200), d);
}

struct HeaderCase {
    const char* name;
    RTS_UI32 swap;
    Bytes expected;
};

TEST(BTagService, HeaderInBothByteOrders)
{
    // Swapping reverses each header field within its own width: 55 CD becomes CD 55, and 44 33 22
    // 11 becomes 11 22 33 44. The unswapped bytes are those of a little-endian host.
    const HeaderCase cases[] = {
        {"host order", 0,
         {0x55, 0xCD, 0x10, 0x00, 0x09, 0x00, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00,
          0x00, 0x00}},
        {"swapped", 1,
         {0xCD, 0x55, 0x00, 0x10, 0x00, 0x09, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02,
          0x00, 0x00}},
    };
    for (const auto& c : cases) {
        MemWriter mw(256, c.swap);
        BTagWriter* w = &mw.w;
        // 0x00020009 is split in the header: its lower half stands at offset 4, its upper half at
        // offset 16.
        OK(BTagWriterStartService(w, 0x11223344, BTAG_PROTOCOL_ID, 0x00020009, 1));
        Single(w, 0x10, BTAG_ALIGN_0, {1, 2, 3, 4});
        RTS_UI8* hdr = nullptr;
        RTS_UI32 total = 0;
        OK(BTagWriterFinishService(w, &hdr, &total));
        EXPECT_EQ(hdr, mw.Buffer()) << c.name;
        EXPECT_EQ(total, 28u) << c.name;
        Bytes expected = c.expected;
        // The tag is the same in both cases, because ids and lengths are written byte by byte and
        // the data is copied as it is.
        const Bytes tag = {0x10, 0x84, 0x80, 0x00, 1, 2, 3, 4};
        expected.insert(expected.end(), tag.begin(), tag.end());
        EXPECT_EQ(Bytes(hdr, hdr + total), expected) << c.name << ": " << Hex(hdr, total);
    }
}

} // namespace

namespace {

TEST(BTagRaw, ReservedBytesStayPutWhileTheTagGrows)
{
    // Depth 2 puts the same data tag inside a complex one, so the reserved bytes also have to stay
    // put with an enclosing tag open.
    for (int depth : {1, 2}) {
        MemWriter mw(4096);
        BTagWriter* w = &mw.w;
        if (depth == 2) {
            OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
        }
        OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
        RTS_UI8* p = nullptr;
        OK(BTagWriterAppendRaw(w, &p, 4));
        const Bytes d = Fill(300);
        OK(BTagWriterAppendBlob(w, d.data(), 300)); // passes 127 after the reservation
        // Written through the old pointer only after the tag has grown by 300 bytes. If the append
        // had moved the content, the text would land in the wrong place.
        std::memcpy(p, "WXYZ", 4);
        OK(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0));
        OK(BTagWriterEndTag(w, 0x10));
        if (depth == 2) {
            OK(BTagWriterEndTag(w, 0x81));
        }

        Bytes content = mw.Content();
        BTagReader r;
        OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
        RTS_I32 flag = -1;
        // Each move enters one level, so after depth moves the reader stands on the data tag.
        for (int i = 0; i < depth; ++i)
            OK(BTagReaderMoveNext(&r, &flag));
        RTS_UI8* c = nullptr;
        RTS_UI32 n = 0;
        OK(BTagReaderGetContent(&r, &c, &n));
        // 4 reserved, 300 appended and 2 fill bytes.
        ASSERT_EQ(n, 306u) << depth; // 2 fill bytes: the content starts at remainder 2
        EXPECT_EQ(std::string((const char*)c, 4), "WXYZ") << depth;
        EXPECT_EQ(Bytes(c + 4, c + 304), d) << depth;
    }
}

} // namespace
