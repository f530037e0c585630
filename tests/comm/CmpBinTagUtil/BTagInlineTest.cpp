// The inline per-tag calls against the exact out-of-line ones: on the same
// input, step by step, both must give the same result, bytes and records. The
// inputs aim at the edges of the one-word decoding (varints of five bytes and
// more, groups beyond 32 bits, a header cut by the end of its parent or of the
// content) and of the writer's fast room (fields about to widen, a full buffer).
#include <gtest/gtest.h>

#include <random>

#include "BTagTestUtil.h"
#include "comm/CmpBinTagUtil/CmpBinTagInline.h"

using namespace btagtest;

namespace {

// ---- reader ------------------------------------------------------------------

std::string Describe(const BTagReader& r)
{
    std::string s = "pos " + std::to_string(r.ulPosition) + " top " + std::to_string(r.iTop);
    if (r.iTop >= 0 && r.iTop < BTAG_MAX_TAGS) {
        const BTagReaderTag& t = r.tags[r.iTop];
        s += " id " + std::to_string(t.ulTagId) + " len " + std::to_string(t.ulLength) + " off " +
             std::to_string(t.ulOffset);
    }
    return s;
}

// Walks the content with both readers until one stops; returns the first difference.
std::string CompareWalks(Bytes content)
{
    BTagReader a, b;
    BTagReaderInit(&a, content.data(), (RTS_UI32)content.size());
    BTagReaderInit(&b, content.data(), (RTS_UI32)content.size());
    for (size_t step = 0; step < 4 * content.size() + 8; ++step) {
        RTS_I32 fa = 7, fb = 7;
        RTS_RESULT ra = btag::MoveNext(&a, &fa);
        RTS_RESULT rb = btag::MoveNextChecked(&b, &fb);
        if (ra != rb || fa != fb || Describe(a) != Describe(b))
            return "step " + std::to_string(step) + ": inline " + std::to_string(ra) + "/" + std::to_string(fa) + " " +
                   Describe(a) + ", exact " + std::to_string(rb) + "/" + std::to_string(fb) + " " + Describe(b);
        RTS_UI8* pa = nullptr;
        RTS_UI8* pb = nullptr;
        RTS_UI32 na = 0, nb = 0;
        ra = btag::GetContent(&a, &pa, &na);
        rb = btag::GetContentChecked(&b, &pb, &nb);
        if (ra != rb || pa != pb || na != nb)
            return "content at step " + std::to_string(step);
        if (ra != ERR_OK && fa == -1)
            return "";
        if (fa == 2)
            return "";
    }
    return "no end";
}

// A tag header with the id and the length written in the given widths (padded
// the way the writer pads; wider than five bytes pads with 0x80 groups).
Bytes Header(RTS_UI32 id, RTS_UI32 idWidth, RTS_UI32 len, RTS_UI32 lenWidth)
{
    Bytes h(idWidth + lenWidth);
    btag::WriteVarint(h.data(), id, idWidth);
    btag::WriteVarint(h.data() + idWidth, len, lenWidth);
    return h;
}

TEST(BTagInlineReader, AgreesWithTheExactReaderOnEdgeHeaders)
{
    const Bytes payload = Fill(40);
    struct Case {
        const char* name;
        Bytes content;
    };
    const std::vector<Case> cases = {
        {"one-byte id and length", Concat({Header(0x10, 1, 2, 1), Bytes{1, 2}, Fill(8)})},
        {"three-byte length field", Concat({Header(0x10, 1, 4, 3), Fill(4), Fill(8)})},
        {"five-byte length field", Concat({Header(0x10, 1, 3, 5), Fill(3), Fill(8)})},
        {"length field of seven bytes", Concat({Header(0x10, 1, 3, 7), Fill(3), Fill(8)})},
        {"five-byte id and five-byte length", Concat({Header(0x0FFFFFFF, 5, 2, 5), Fill(2), Fill(8)})},
        {"last group over 32 bits", Bytes{0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0}},
        {"last group at 32 bits", Bytes{0x10, 0x80, 0x80, 0x80, 0x80, 0x0F, 0, 0, 0, 0, 0, 0}},
        {"id never ends", Bytes(12, 0xFF)},
        {"length longer than the content", Concat({Header(0x10, 1, 200, 3), Fill(20)})},
        {"header cut by the end of the content", Bytes{0x10, 0x80, 0x80}},
        {"complex tag, child runs past it",
         Concat({Header(0x81, 2, 8, 2), Header(0x10, 1, 9, 3), Fill(5), Fill(12)})},
        {"complex tag, child header cut by the parent's end",
         Concat({Header(0x81, 2, 2, 2), Bytes{0x10, 0x80, 0x80, 0x00}, Fill(8)})},
        {"nested complex tags",
         Concat({Header(0x81, 2, 24, 2), Header(0x82, 2, 8, 2), Header(0x11, 1, 4, 3), Fill(4),
                 Header(0x12, 1, 8, 1), Fill(8), Fill(8)})},
        {"empty", Bytes{}},
        {"usual header that fills its parent",
         Concat({Header(0x81, 2, 4, 2), Header(0x10, 1, 0, 3), Header(0x11, 1, 0, 3), Fill(8)})},
        {"usual header that ends the content", Header(0x10, 1, 0, 3)},
        {"four-byte field, the usual header's first bytes", Concat({Header(0x10, 1, 5, 4), Fill(5), Fill(8)})},
        {"one-byte id, two-byte field", Concat({Header(0x10, 1, 6, 2), Fill(6), Fill(8)})},
        {"complex id over a usual-looking field", Concat({Header(0x81, 2, 4, 2), Header(0x10, 1, 0, 3)})},
    };
    for (const Case& c : cases) {
        // Every prefix too: the one-word read must not look past the content's end.
        for (size_t n = 0; n <= c.content.size(); ++n)
            EXPECT_EQ(CompareWalks(Bytes(c.content.begin(), c.content.begin() + (long)n)), "")
                << c.name << ", first " << n << " bytes: " << Hex(c.content);
    }
}

// The usual header's length field with every group in use, at the group
// edges: its content exactly there, and one byte short.
TEST(BTagInlineReader, AgreesWithTheExactReaderOnUsualHeadersAtTheGroupEdges)
{
    for (RTS_UI32 len : {0u, 1u, 127u, 128u, 16383u, 16384u, 16384u + 127u, 0x1FFFFFu}) {
        const Bytes content = Concat({Header(0x10, 1, len, 3), Fill(len), Header(0x12, 1, 0, 3)});
        EXPECT_EQ(CompareWalks(content), "") << "length " << len;
        EXPECT_EQ(CompareWalks(Bytes(content.begin(), content.begin() + 4 + (long)len - 1)), "")
            << "length " << len << ", one byte short";
    }
}

TEST(BTagInlineReader, AgreesWithTheExactReaderOnRandomContents)
{
    std::mt19937 rng(20261227);
    for (int i = 0; i < 3000; ++i) {
        // Mostly plausible headers (small ids, 0x80 padding, complex ids), some noise.
        Bytes content;
        const size_t n = rng() % 64;
        for (size_t k = 0; k < n; ++k) {
            RTS_UI32 pick = rng() % 8;
            RTS_UI8 b = pick < 3 ? (RTS_UI8)(rng() % 24) : pick < 5 ? 0x80 : pick == 5 ? 0x81 : (RTS_UI8)rng();
            content.push_back(b);
        }
        ASSERT_EQ(CompareWalks(content), "") << Hex(content);
    }
}

// ---- writer ------------------------------------------------------------------

std::string Records(const BTagWriter& w)
{
    std::string s = "pos " + std::to_string(w.ulPosition) + " failed " + std::to_string(w.bFailed) + " top " +
                    std::to_string(w.iTop) + " fast " + std::to_string(w.ulFastEnd) +
                    " tag fast " + std::to_string(w.ulFastTagEnd);
    for (RTS_I32 i = 0; i <= w.iTop; ++i)
        s += " [" + std::to_string(w.tags[i].ulTagId) + " " + std::to_string(w.tags[i].ulLength) + " " +
             std::to_string(w.tags[i].ulLengthOffset) + " " + std::to_string(w.tags[i].byLengthBytes) + "]";
    return s;
}

// One random list of up to `steps` tags written twice, with the inline calls and
// with the exact ones, into a buffer of up to `room` bytes; returns the first difference.
std::string CompareLists(std::mt19937& rng, RTS_UI32 room = 1200, int steps = 40)
{
    const RTS_UI32 size = BTAG_SERVICE_HEADER_SIZE + 16 + rng() % room;
    MemWriter ma(size), mb(size);
    BTagWriter* a = &ma.w;
    BTagWriter* b = &mb.w;
    // Nested complex tags with narrow fields, so that appends widen them.
    const RTS_UI32 depth = 1 + rng() % 3;
    for (RTS_UI32 d = 0; d < depth; ++d) {
        BTagWriterStartTag(a, 0x81 + d, BTAG_ALIGN_0, 0);
        BTagWriterStartTag(b, 0x81 + d, BTAG_ALIGN_0, 0);
    }
    const Bytes data = Fill(300);
    for (int k = 0; k < steps; ++k) {
        BTagWriterSavepoint sa, sb;
        const bool bSavepoint = rng() % 2 == 0;
        if (bSavepoint) {
            RTS_RESULT ra = btag::CreateSavepoint(a, &sa);
            RTS_RESULT rb = btag::CreateSavepointChecked(b, &sb);
            if (ra != rb || ma.Content() != mb.Content())
                return "savepoint " + std::to_string(k);
        }
        if (btag::GetAvailableBuffer(a) != btag::GetAvailableBufferChecked(b))
            return "available " + std::to_string(k) + ": " + Records(*a);
        const RTS_UI32 ids[] = {0x10, 0x7F, 0x0, 0x3FFF, 0x4000, 0x85};
        const RTS_UI32 id = ids[rng() % 6];
        const RTS_UI32 align = rng() % 2 ? BTAG_ALIGN_0 : BTAG_ALIGN_2;
        const RTS_UI32 pad = rng() % 4 != 0;
        const RTS_UI32 lens[] = {0, 1, 3, 4, 123, 124, 125, 126, 127, 128, 250};
        const RTS_UI32 len = lens[rng() % 11];
        RTS_RESULT ra = btag::WriteSingleTag(a, id, align, pad, data.data(), len);
        RTS_RESULT rb = btag::WriteSingleTagChecked(b, id, align, pad, data.data(), len);
        if (ra != rb || ma.Content() != mb.Content() || Records(*a) != Records(*b))
            return "tag " + std::to_string(k) + " id " + std::to_string(id) + " len " + std::to_string(len) +
                   ": inline " + std::to_string(ra) + " " + Records(*a) + ", exact " + std::to_string(rb) + " " +
                   Records(*b);
        if (bSavepoint && ra != ERR_OK) {
            BTagWriterRestoreSavepoint(a, &sa);
            BTagWriterRestoreSavepoint(b, &sb);
        }
    }
    for (RTS_I32 d = (RTS_I32)depth - 1; d >= 0; --d) {
        BTagWriterEndTag(a, 0x81 + (RTS_UI32)d);
        BTagWriterEndTag(b, 0x81 + (RTS_UI32)d);
    }
    if (ma.Content() != mb.Content())
        return "closed: " + Hex(ma.Content()) + " / " + Hex(mb.Content());
    return "";
}

TEST(BTagInlineWriter, AgreesWithTheExactWriterOnRandomLists)
{
    std::mt19937 rng(1227);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(CompareLists(rng), "") << "list " << i;
}

// Lists long enough that the complex tags' two-byte fields widen past 16383
// and then take savepoints over the widened fields.
TEST(BTagInlineWriter, AgreesWithTheExactWriterOnListsThatWidenTheirFields)
{
    std::mt19937 rng(1228);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(CompareLists(rng, 60000, 600), "") << "list " << i;
}

// Data tags whose three-byte field holds every group (lengths past 16383),
// written with both writers into large buffers.
TEST(BTagInlineWriter, AgreesWithTheExactWriterOnLongDataTags)
{
    const RTS_UI32 lens[] = {127, 128, 16379, 16380, 16383, 16384, 100000, 0x1FFFFB, 0x1FFFFC};
    const Bytes data = Fill(0x200000);
    for (RTS_UI32 len : lens) {
        for (RTS_UI32 pad = 0; pad < 2; ++pad) {
            const RTS_UI32 size = BTAG_SERVICE_HEADER_SIZE + len + 64;
            MemWriter ma(size), mb(size);
            RTS_RESULT ra = btag::WriteSingleTag(&ma.w, 0x10, BTAG_ALIGN_0, pad, data.data(), len);
            RTS_RESULT rb = btag::WriteSingleTagChecked(&mb.w, 0x10, BTAG_ALIGN_0, pad, data.data(), len);
            EXPECT_EQ(ra, rb) << len;
            EXPECT_EQ(Records(ma.w), Records(mb.w)) << len;
            EXPECT_TRUE(ma.Content() == mb.Content()) << len << " pad " << pad;
        }
    }
}

// The free room at the fast path's bounds: no capacity at all, a full buffer,
// a failed writer, a field about to widen.
TEST(BTagInlineWriter, FreeRoomAgreesWithTheExactAnswerAtTheBounds)
{
    const Bytes data = Fill(200);
    struct Case {
        const char* name;
        RTS_UI32 size;
        RTS_UI32 append; // data bytes written into one data tag inside a complex tag
        bool bOverflow;  // then one append (or, with no capacity, a tag) that does not fit
    };
    const Case cases[] = {
        {"no capacity", BTAG_SERVICE_HEADER_SIZE, 0, false},
        {"no capacity, failed", BTAG_SERVICE_HEADER_SIZE, 0, true},
        {"full", BTAG_SERVICE_HEADER_SIZE + 12, 4, false},
        {"failed", BTAG_SERVICE_HEADER_SIZE + 12, 4, true},
        {"one-byte field about to widen", BTAG_SERVICE_HEADER_SIZE + 200, 125, false},
    };
    for (const Case& c : cases) {
        MemWriter m(c.size);
        if (c.size > BTAG_SERVICE_HEADER_SIZE) {
            BTagWriterStartTag(&m.w, 0x81, BTAG_ALIGN_0, 0);
            BTagWriterStartTag(&m.w, 0x10, BTAG_ALIGN_2, 0);
            BTagWriterAppendBlob(&m.w, data.data(), c.append);
        }
        if (c.bOverflow) {
            const RTS_RESULT r = c.size > BTAG_SERVICE_HEADER_SIZE ? BTagWriterAppendBlob(&m.w, data.data(), 200)
                                                                   : BTagWriterStartTag(&m.w, 0x81, BTAG_ALIGN_0, 0);
            EXPECT_EQ(r, ERR_BTAG_BUFFER_OVERRUN) << c.name;
        }
        EXPECT_EQ(btag::GetAvailableBuffer(&m.w), btag::GetAvailableBufferChecked(&m.w)) << c.name;
    }
}

// A savepoint taken inside a data tag, with that tag dropped from it, puts the
// position off a word boundary under a complex tag; a tag written there must
// come out as the exact writer writes it.
TEST(BTagInlineWriter, AgreesWithTheExactWriterAfterARestoreOffAWordBoundary)
{
    const Bytes data = Fill(16);
    for (RTS_UI32 offset = 1; offset < 4; ++offset) {
        MemWriter ma(256), mb(256);
        for (BTagWriter* w : {&ma.w, &mb.w}) {
            BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
            BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
            BTagWriterAppendBlob(w, data.data(), offset);
            BTagWriterSavepoint sp;
            ASSERT_EQ(BTagWriterCreateSavepoint(w, &sp), ERR_OK);
            sp.iTop = 0;
            ASSERT_EQ(BTagWriterRestoreSavepoint(w, &sp), ERR_OK);
        }
        RTS_RESULT ra = btag::WriteSingleTag(&ma.w, 0x11, BTAG_ALIGN_0, 1, data.data(), 5);
        RTS_RESULT rb = btag::WriteSingleTagChecked(&mb.w, 0x11, BTAG_ALIGN_0, 1, data.data(), 5);
        EXPECT_EQ(ra, rb) << "offset " << offset;
        EXPECT_EQ(Records(ma.w), Records(mb.w)) << "offset " << offset;
        EXPECT_TRUE(ma.Content() == mb.Content()) << "offset " << offset << ": " << Hex(ma.Content()) << " / "
                                                  << Hex(mb.Content());
    }
}

// ---- padded length fields --------------------------------------------------------

// Every width a field can have (1 to 8 asked for, up to 12 once widened), with
// values at the group edges: exactly width bytes are written, every one but
// the last carries a continuation bit, and the groups give the value back
// (groups beyond the fifth are zero padding). The savepoint's open-field write
// gives the same bytes.
TEST(BTagVarintField, EveryWidthHoldsItsValueInExactlyItsBytes)
{
    const RTS_UI32 values[] = {0, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 0xFFFFFFF, 0x10000000, 0xFFFFFFFF};
    for (RTS_UI32 width = 1; width <= 12; ++width) {
        for (RTS_UI32 v : values) {
            if (v > btag::MaxForWidth(width))
                continue;
            RTS_UI8 buf[24];
            std::memset(buf, 0xEE, sizeof(buf));
            btag::WriteVarint(buf + 4, v, width);
            SCOPED_TRACE("width " + std::to_string(width) + " value " + std::to_string(v));
            RTS_UI64 back = 0;
            for (RTS_UI32 i = 0; i < width; ++i) {
                const RTS_UI8 b = buf[4 + i];
                EXPECT_EQ((b & 0x80) != 0, i + 1 < width) << "byte " << i;
                if (i < 5) {
                    back |= (RTS_UI64)(b & 0x7F) << (7 * i);
                } else {
                    EXPECT_EQ(b & 0x7F, 0) << "padding byte " << i;
                }
            }
            EXPECT_EQ(back, v);
            for (RTS_UI32 i = 0; i < sizeof(buf); ++i) {
                if (i < 4 || i >= 4 + width) {
                    EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " outside the field";
                }
            }
            RTS_UI8 open[24];
            std::memset(open, 0xEE, sizeof(open));
            btag::WriteOpenField(open + 4, v, width);
            EXPECT_EQ(Hex(Bytes(open, open + sizeof(open))), Hex(Bytes(buf, buf + sizeof(buf)))) << "open field";
        }
    }
}

} // namespace
