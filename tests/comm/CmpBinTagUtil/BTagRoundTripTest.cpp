// Property: random tag trees written with the writer come out of an encoder of
// this test (built from the wire rules, sizes computed bottom-up) byte for byte,
// fit a buffer of exactly that size and no smaller, and read back equal.
#include <gtest/gtest.h>

#include <random>

#include "BTagTestUtil.h"

using namespace btagtest;

namespace {

// Generates seeded random forests of tags, encodes each with an independent encoder, writes the
// same forest through the writer and compares the bytes. The reader then turns those bytes back
// into nodes, and the two forests are compared. Node is the one type shared by generator, encoder,
// writer and reader code, so a new property of a tag has to be handled in all four. The encoder
// works from the leaves outward, whereas the writer learns a length only while bytes arrive and
// has to widen fields on the way.
struct Node {
    RTS_UI32 id = 0;
    RTS_UI32 rem = 0;    // content start modulo 4 (data tags)
    RTS_UI32 minLen = 0; // minimum length bytes
    Bytes data;          // data tags: without padding
    std::vector<Node> kids;
    // Bit 7 of the id alone decides the kind. It lies in the second 7-bit group, so a complex id
    // takes at least two bytes.
    bool IsData() const { return (id & 0x80) == 0; }
};

// ---- the test's own encoder --------------------------------------------------

RTS_UI64 MaxFor(RTS_UI32 width)
{
    // A width of n bytes carries 7n bits: 1 byte reaches 127, 2 bytes 16383. From 5 bytes on, the
    // 32-bit range is the limit.
    return width == 1 ? 0x7F : width == 2 ? 0x3FFF : width == 3 ? 0x1FFFFF : width == 4 ? 0xFFFFFFF : 0xFFFFFFFF;
}

// Lowest 7 bits go first, and every byte but the last carries the continuation bit. Unused width
// becomes padding: 4 in three bytes is 84 80 00.
void PutVarint(Bytes& out, RTS_UI64 v, RTS_UI32 width)
{
    for (RTS_UI32 i = 0; i < width; ++i) {
        RTS_UI8 g = (RTS_UI8)(v & 0x7F);
        v >>= 7;
        out.push_back((RTS_UI8)(g | (i + 1 < width ? 0x80 : 0)));
    }
}

RTS_UI32 IdBytes(RTS_UI32 id)
{
    RTS_UI32 n = 1;
    for (RTS_UI64 v = id; v >= 0x80; v >>= 7)
        ++n;
    return n;
}

Bytes PaddedData(const Node& n)
{
    Bytes c = n.data;
    // Padding counts from the content start, not from the data: remainder 2 with 3 data bytes
    // stands at 5, so 3 zeros bring it to 8.
    while ((n.rem + c.size()) % 4 != 0)
        c.push_back(0);
    return c;
}

Bytes Encode(const Node& n)
{
    Bytes content;
    if (n.IsData()) {
        content = PaddedData(n);
    } else {
        // Children can be encoded without knowing their final offset, because each encoded tag is
        // a multiple of 4 long and so starts 4-aligned in its parent.
        for (const auto& k : n.kids) {
            Bytes e = Encode(k);
            content.insert(content.end(), e.begin(), e.end());
        }
    }
    RTS_UI32 f = IdBytes(n.id);
    RTS_UI32 g = f + (n.minLen == 0 ? 1 : n.minLen);
    RTS_UI32 rem = n.IsData() ? n.rem : 0;
    RTS_UI32 h = g;
    // Widens the length field until the content starts at the wanted remainder. Id 0x10 at
    // remainder 0 has f = 1 and g = 2, so h becomes 4 and the field 3 bytes.
    while (h % 4 != rem)
        ++h;
    RTS_UI32 width = h - f;
    // Steps of 4 keep the content start at its remainder: 128 content bytes turn a 1-byte field
    // into a 5-byte one.
    while (content.size() > MaxFor(width))
        width += 4;
    Bytes out;
    PutVarint(out, n.id, f);
    PutVarint(out, content.size(), width);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// ---- random trees ------------------------------------------------------------

struct Gen {
    // Every random choice of a tree comes from this one engine, so adding or reordering a draw
    // changes the trees of all seeds.
    std::mt19937 rng;
    RTS_UI32 U(RTS_UI32 lo, RTS_UI32 hi) { return std::uniform_int_distribution<RTS_UI32>(lo, hi)(rng); }

    RTS_UI32 Id(bool complex)
    {
        static const RTS_UI32 kLimits[] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0xFFFFFFFF};
        // One id in five is drawn from the longer ranges, the others from the one- and two-byte
        // ranges. Forcing bit 7 afterwards can lengthen an id: 5 becomes 0x85, two bytes.
        RTS_UI32 id = U(0, kLimits[U(0, 4) == 0 ? U(1, 4) : U(0, 1)]);
        return complex ? (id | 0x80) : (id & ~0x80u);
    }

    RTS_UI32 DataSize()
    {
        // Of 20 draws, 14 give tiny contents, which keeps trees small, while 4 land near a limit
        // where a length field has to widen.
        switch (U(0, 19)) {
        case 0:
        case 1:
        case 2:
            return U(120, 135); // around the 1-byte limit
        case 3:
            return U(16370, 16390); // around the 2-byte limit
        case 4:
        case 5:
            return U(0, 600);
        default:
            return U(0, 12);
        }
    }

    Node Data()
    {
        Node n;
        n.id = Id(false);
        n.rem = U(0, 1) * 2;
        // Mostly no minimum; otherwise 0 to 8, since the writer refuses 9.
        n.minLen = U(0, 4) == 0 ? U(0, 8) : 0;
        n.data.resize(DataSize());
        for (auto& b : n.data)
            b = (RTS_UI8)U(0, 255);
        return n;
    }

    Node Tree(int depth)
    {
        // Depth 0 forces a data tag and ends the recursion, so Tree(4) nests at most four complex
        // tags around a data tag.
        if (depth == 0 || U(0, 2) == 0)
            return Data();
        Node n;
        n.id = Id(true);
        n.minLen = U(0, 4) == 0 ? U(0, 8) : 0;
        RTS_UI32 kids = U(0, 4);
        for (RTS_UI32 i = 0; i < kids; ++i)
            n.kids.push_back(Tree(depth - 1));
        return n;
    }
};

// ---- writing and reading back ------------------------------------------------

RTS_RESULT Write(BTagWriter* w, const Node& n, std::mt19937& rng)
{
    // The alignment word holds the remainder in its upper 16 bits and the modulus in the lower
    // ones.
    RTS_RESULT r = BTagWriterStartTag(w, n.id, BTAG_ALIGN_0 | (n.rem << 16), n.minLen);
    if (r != ERR_OK)
        return r;
    if (n.IsData()) {
        // The bytes go in as random pieces.
        size_t at = 0;
        while (at < n.data.size()) {
            // A piece has at least one byte, so the loop ends. Where the cuts fall decides when a
            // field widens, but must not change the final bytes.
            size_t piece = std::uniform_int_distribution<size_t>(1, n.data.size() - at)(rng);
            r = BTagWriterAppendBlob(w, n.data.data() + at, (RTS_UI32)piece);
            if (r != ERR_OK)
                return r;
            at += piece;
        }
        // EndTag refuses an unaligned position, so the padding that PaddedData predicts is written
        // first.
        r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0);
    } else {
        for (const auto& k : n.kids) {
            r = Write(w, k, rng);
            if (r != ERR_OK)
                return r;
        }
    }
    return r != ERR_OK ? r : BTagWriterEndTag(w, n.id);
}

// Reads the tags up to the end of the current level (the tag above is left,
// or the content ends); false on any error.
bool ReadLevel(BTagReader* r, std::vector<Node>* out, std::string* why)
{
    for (;;) {
        RTS_I32 flag = -1;
        RTS_RESULT res = BTagReaderMoveNext(r, &flag);
        if (res != ERR_OK) {
            *why = "MoveNext " + std::to_string(res);
            return false;
        }
        // A nonzero flag has already left the enclosing tag, so the caller goes on with the next
        // sibling and makes no MoveNext of its own.
        if (flag != 0)
            return true;
        Node n;
        BTagReaderGetTagId(r, &n.id);
        const BTagReaderTag& t = r->tags[r->iTop];
        if (n.IsData()) {
            RTS_UI8* p = nullptr;
            RTS_UI32 len = 0;
            if (BTagReaderGetContent(r, &p, &len) != ERR_OK) {
                *why = "GetContent";
                return false;
            }
            n.rem = t.ulOffset % 4;
            if ((t.ulOffset + len) % 4 != 0) {
                *why = "tag does not end 4-aligned";
                return false;
            }
            n.data.assign(p, p + len);
            // A data tag has no children, so the very next move has to leave it with flag 1.
            RTS_I32 left = -1;
            if (BTagReaderMoveNext(r, &left) != ERR_OK || left != 1) {
                *why = "data tag not left";
                return false;
            }
        } else if (t.ulOffset % 4 != 0) {
            *why = "complex content not 4-aligned";
            return false;
        } else if (!ReadLevel(r, &n.kids, why)) {
            return false;
        }
        out->push_back(std::move(n));
    }
}

// The arguments are not interchangeable: a is the tree as written and gets padded here, b was read
// back with its padding. minLen is not compared, as the reader does not recover it.
bool SameTree(const Node& a, const Node& b)
{
    if (a.id != b.id || a.kids.size() != b.kids.size())
        return false;
    if (a.IsData() && (a.rem != b.rem || PaddedData(a) != b.data))
        return false;
    for (size_t i = 0; i < a.kids.size(); ++i)
        if (!SameTree(a.kids[i], b.kids[i]))
            return false;
    return true;
}

RTS_RESULT WriteAll(BTagWriter* w, const std::vector<Node>& top, std::mt19937& rng)
{
    for (const auto& n : top) {
        RTS_RESULT r = Write(w, n, rng);
        if (r != ERR_OK)
            return r;
    }
    return ERR_OK;
}

TEST(BTagRoundTrip, RandomTreesWriteExactlyAndReadBackEqual)
{
    for (RTS_UI32 seed = 1; seed <= 300; ++seed) {
        Gen gen{std::mt19937(seed)};
        std::vector<Node> top;
        RTS_UI32 count = gen.U(0, 4);
        for (RTS_UI32 i = 0; i < count; ++i)
            top.push_back(gen.Tree(4));
        Bytes expected;
        for (const auto& n : top) {
            Bytes e = Encode(n);
            expected.insert(expected.end(), e.begin(), e.end());
        }

        MemWriter mw(20 + (RTS_UI32)expected.size());
        // The pieces have their own engine, so the tight run below can repeat exactly the same
        // cuts from the same seed.
        std::mt19937 pieces(seed);
        ASSERT_EQ(WriteAll(&mw.w, top, pieces), (RTS_RESULT)ERR_OK) << "seed " << seed;
        RTS_UI8* data = nullptr;
        RTS_UI32 len = 0;
        ASSERT_EQ(BTagWriterFinish(&mw.w, &data, &len), (RTS_RESULT)ERR_OK) << "seed " << seed;
        ASSERT_EQ(Bytes(data, data + len), expected) << "seed " << seed;

        // An empty forest has no smaller buffer to try: 19 bytes would already be refused at init.
        if (!expected.empty()) {
            MemWriter tight(20 + (RTS_UI32)expected.size() - 1);
            std::mt19937 pieces2(seed);
            RTS_RESULT wr = WriteAll(&tight.w, top, pieces2);
            EXPECT_EQ(wr != ERR_OK ? wr : BTagWriterFinish(&tight.w, nullptr, &len),
                      (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN)
                << "seed " << seed;
        }

        BTagReader r;
        ASSERT_EQ(BTagReaderInit(&r, expected.data(), (RTS_UI32)expected.size()), (RTS_RESULT)ERR_OK);
        std::vector<Node> back;
        std::string why;
        ASSERT_TRUE(ReadLevel(&r, &back, &why)) << "seed " << seed << ": " << why;
        ASSERT_EQ(back.size(), top.size()) << "seed " << seed;
        for (size_t i = 0; i < top.size(); ++i)
            EXPECT_TRUE(SameTree(top[i], back[i])) << "seed " << seed << " tag " << i;
    }
}

TEST(BTagRoundTrip, DeepestChain)
{
    // 98 complex tags around one data tag: 99 open at once, 99 levels read back.
    Node leaf;
    leaf.id = 0x10;
    leaf.data = Fill(130);
    Node n = leaf;
    for (int i = 0; i < 98; ++i) {
        Node outer;
        // Steps of 0x100 leave bit 7 set. From i = 64 (0x4081) the ids take three bytes, which
        // leaves a 1-byte length field that must widen here.
        outer.id = 0x81 + 0x100 * (RTS_UI32)i;
        outer.kids.push_back(n);
        n = outer;
    }
    Bytes expected = Encode(n);
    MemWriter mw(20 + (RTS_UI32)expected.size());
    std::mt19937 pieces(5);
    ASSERT_EQ(Write(&mw.w, n, pieces), (RTS_RESULT)ERR_OK);
    EXPECT_EQ(mw.Content(), expected);
    BTagReader r;
    ASSERT_EQ(BTagReaderInit(&r, expected.data(), (RTS_UI32)expected.size()), (RTS_RESULT)ERR_OK);
    std::vector<Node> back;
    std::string why;
    ASSERT_TRUE(ReadLevel(&r, &back, &why)) << why;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(SameTree(n, back[0]));
}

} // namespace
