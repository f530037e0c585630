// Reader walk, content access, malformed input and the checked set-up on a
// received message.
#include <gtest/gtest.h>

#include "BTagTestUtil.h"
#include "support/LogCapture.h"

using namespace btagtest;

namespace {

// Ends the calling function at the first call that does not return ERR_OK and prints the call's
// text. ASSERT_EQ leaves with a plain return, so this fits only functions returning void, such as
// the test bodies; Walk returns a string and has to compare its results by hand.
#define OK(call) ASSERT_EQ((call), (RTS_RESULT)ERR_OK) << #call

// Walks the whole content and records each step: the end flag, or "E<code>"
// for the error that stopped it.
std::string Walk(Bytes content)
{
    // The reader keeps pointing into the buffer given to BTagReaderInit. Taking the content by
    // value gives it writable bytes that live until the walk is over, even when the caller's case
    // table is const.
    BTagReader r;
    if (BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()) != ERR_OK)
        return "init";
    std::string s;
    // The bound stops a reader that no longer advances from hanging the test. The "..." returned
    // after it matches no expected walk. The deepest valid case, 100 nested tags, needs 201 steps.
    for (int i = 0; i < 1000; ++i) {
        // 9 is not a flag the walks expect, so a successful step that forgets to set the flag
        // shows up in the string.
        RTS_I32 flag = 9;
        RTS_UI32 pos = r.ulPosition;
        RTS_RESULT res = BTagReaderMoveNext(&r, &flag);
        if (res != ERR_OK) {
            // An error leaves the position where it was.
            if (r.ulPosition != pos)
                return s + "moved";
            return s + "E" + std::to_string(res);
        }
        s += std::to_string(flag);
        if (flag == 2)
            return s;
    }
    return s + "...";
}

// The expected walk is the string Walk returns: 0 for a tag entered, 1 for a tag left, 2 for the
// end of the content. "0E1024" means one tag was entered and the next step failed with error 1024.
struct MalformedCase {
    const char* name;
    Bytes content;
    std::string walk;
};

// Nested complex tags 0x81, n deep, around one empty data tag.
Bytes Nested(int n)
{
    // Built from the inside out: each round puts one more header in front of what exists so far,
    // so n rounds give n + 1 open tags at the deepest point.
    Bytes inner = {0x10, 0x00};
    for (int i = 0; i < n; ++i) {
        Bytes outer = {0x81, 0x01};
        RTS_UI32 len = (RTS_UI32)inner.size();
        // The length is written in groups of seven bits, lowest first, with 0x80 set on every byte
        // but the last. Up to 42 rounds one byte is enough; the next one wraps 2 + 42 * 3 = 128
        // bytes and writes 0x80, 0x01.
        while (len >= 0x80) {
            outer.push_back((RTS_UI8)(0x80 | (len & 0x7F)));
            len >>= 7;
        }
        outer.push_back((RTS_UI8)len);
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    return inner;
}

// The error tells which limit was hit: 1024 for the end of the parent, 1025 for the end of the
// content, 1026 for a 101st open tag, and 14 for a number that does not fit 32 bits. The fifth
// group starts at bit 28, so it may hold at most 15; later groups are accepted as long as they are
// zero padding.
TEST(BTagReaderWalk, MalformedAndEdgeInputs)
{
    const MalformedCase cases[] = {
        {"empty content", {}, "2"},
        {"one data tag", {0x10, 0x84, 0x80, 0x00, 1, 2, 3, 4}, "012"},
        {"complex holding a data tag", {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 0, 0}, "00112"},
        {"empty complex tag", {0x81, 0x01, 0x80, 0x00}, "012"},
        {"child longer than what its parent has left", {0x81, 0x01, 0x84, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 3, 4},
         "0E1024"},
        {"top-level tag longer than the content", {0x10, 0x85, 0x80, 0x00, 1, 2, 3, 4}, "E1025"},
        {"child header cut by its parent's end", {0x81, 0x01, 0x81, 0x00, 0x10, 0x00}, "0E1024"},
        {"header cut by the end of the content", {0x10, 0x84, 0x80}, "E1025"},
        {"id cut by the end of the content", {0x90}, "E1025"},
        {"5-byte id with last group above 15", {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, "E14"},
        {"5-byte length with last group above 15", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, "E14"},
        {"6-byte length with a value group beyond 32 bits", {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "E14"},
        {"largest 5-byte id is fine", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, "012"},
        {"padded 8-byte length", {0x10, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 2, 3, 4}, "012"},
        {"trailing garbage after a tag", {0x10, 0x00, 0xFF}, "01E1025"},
        {"100 levels deep", Nested(99), std::string(100, '0') + std::string(100, '1') + "2"},
        {"101 levels deep", Nested(100), std::string(100, '0') + "E1026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Walk(c.content), c.walk) << c.name;
}

// A peek must tell the flag of the coming step without taking it. The content gives 0, 0, 1, 1, 0,
// 1, 2; if the peek advanced the reader, the third pair would already compare 0 with 1.
TEST(BTagReaderWalk, PeekAgreesWithMoveNext)
{
    Bytes content = {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 0, 0, 0x11, 0x00};
    BTagReader r;
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    for (;;) {
        RTS_I32 peek = BTagReaderPeekNext(&r);
        RTS_I32 flag = -1;
        OK(BTagReaderMoveNext(&r, &flag));
        EXPECT_EQ(peek, flag);
        if (flag == 2)
            break;
    }
}

TEST(BTagReaderAccess, CurrentTagQueries)
{
    Bytes content = {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 0, 0};
    BTagReader r;
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    RTS_UI32 v = 0;
    RTS_UI8* p = nullptr;
    // No current tag: every query gives ERR_BTAG_NO_TAG, the complex-content one included.
    EXPECT_EQ(BTagReaderGetTagId(&r, &v), (RTS_RESULT)ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetTagLen(&r, &v), (RTS_RESULT)ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderIsDataTag(&r, &v), (RTS_RESULT)ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderSkipContent(&r), (RTS_RESULT)ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetContent(&r, &p, &v), (RTS_RESULT)ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetComplexContent(&r, &p, &v), (RTS_RESULT)ERR_BTAG_NO_TAG);

    RTS_I32 flag = -1;
    OK(BTagReaderMoveNext(&r, &flag));
    OK(BTagReaderGetTagId(&r, &v));
    EXPECT_EQ(v, 0x81u);
    OK(BTagReaderGetTagLen(&r, &v));
    EXPECT_EQ(v, 8u);
    OK(BTagReaderIsDataTag(&r, &v));
    EXPECT_EQ(v, 0u);
    // The two content calls are not interchangeable: a complex tag is refused here and has to be
    // read through BTagReaderGetComplexContent.
    EXPECT_EQ(BTagReaderGetContent(&r, &p, &v), (RTS_RESULT)ERR_BTAG_NOT_DATA_TAG);
    OK(BTagReaderGetComplexContent(&r, &p, &v));
    // The id 0x81 takes two bytes and its padded length two more, so the content begins at offset
    // 4.
    EXPECT_EQ(p, content.data() + 4);
    EXPECT_EQ(v, 8u);

    // Fetching the complex content did not move the reader: this step still enters the child 0x10.
    OK(BTagReaderMoveNext(&r, &flag));
    OK(BTagReaderIsDataTag(&r, &v));
    EXPECT_EQ(v, 1u);
    OK(BTagReaderGetContent(&r, &p, &v));
    // The child's header takes bytes 4 to 7, one for the id and three for the padded length, so
    // its data begins at 8.
    EXPECT_EQ(p, content.data() + 8);
    EXPECT_EQ(v, 4u);

    // Skipping a complex tag leaves it on the next step.
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    OK(BTagReaderMoveNext(&r, &flag));
    OK(BTagReaderSkipContent(&r));
    // Without the skip this step would enter the child 0x10 and give 0. After it, the step closes
    // 0x81, and the child is not visited.
    OK(BTagReaderMoveNext(&r, &flag));
    EXPECT_EQ(flag, 1);
    OK(BTagReaderMoveNext(&r, &flag));
    EXPECT_EQ(flag, 2);
}

// The expected length counts the NUL when there is one: "ab" followed by two zero bytes gives 3.
// Terminating a text without a NUL overwrites its last byte, so "ab" becomes "a" with length 2. An
// empty tag gives length 1 when terminated and 0 otherwise.
struct StringCase {
    const char* name;
    Bytes content;
    RTS_UI32 terminate;
    std::string text;
    RTS_UI32 length;
};

TEST(BTagReaderAccess, Strings)
{
    const StringCase cases[] = {
        {"no NUL, terminated in place", {'a', 'b'}, 1, "a", 2},
        {"no NUL, left alone", {'a', 'b'}, 0, "ab", 2},
        {"NUL then padding", {'a', 'b', 0, 0}, 1, "ab", 3},
        {"empty, terminated", {}, 1, "", 1},
        {"empty", {}, 0, "", 0},
    };
    for (const auto& c : cases) {
        // Id and length take one byte each. This holds only for contents below 128 bytes, because
        // a larger size would set the continuation bit.
        Bytes content = {0x10, (RTS_UI8)c.content.size()};
        content.insert(content.end(), c.content.begin(), c.content.end());
        BTagReader r;
        OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
        RTS_I32 flag = -1;
        OK(BTagReaderMoveNext(&r, &flag));
        const char* text = nullptr;
        RTS_UI32 len = 99;
        OK(BTagReaderGetString(&r, &text, &len, c.terminate));
        EXPECT_EQ(len, c.length) << c.name;
        // Compared by explicit size, since the text left alone has no NUL to stop at.
        EXPECT_EQ(std::string(text, c.text.size()), c.text) << c.name;
        // Only a terminated text may be read one byte further. For "ab" left alone, that byte
        // would lie past the end of the buffer.
        if (c.terminate) {
            EXPECT_EQ(text[c.text.size()], 0) << c.name;
        }
    }
}

TEST(BTagReaderAccess, FirstAndNextDataTags)
{
    // 0x01 "x", complex 0x81 {0x02, 0x03}, 0x04.
    Bytes content = {0x01, 0x02, 'x', 0, 0x81, 0x01, 0x88, 0x00, 0x02, 0x02, 'y', 0,
                     0x03, 0x02, 'z', 0, 0x04, 0x02, 'w', 0};
    BTagReader r;
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    RTS_I32 parent = 0;
    RTS_UI32 id = 0, len = 0;
    RTS_RESULT res = 1;
    // The parent pointer is required. The refused call also uses up nothing: the next
    // BTagReaderGetFirstTag still finds 'x'.
    EXPECT_EQ(BTagReaderGetFirstTag(&r, nullptr, &id, &len, &res), nullptr);
    EXPECT_EQ(res, (RTS_RESULT)ERR_PARAMETER);

    struct Step {
        RTS_I32 parent;
        RTS_UI32 id;
        char c;
    };
    // Only data tags are returned. The complex tag 0x81 appears just as the parent of 2 and 3, and
    // a tag at the top level reports parent -1.
    const Step steps[] = {{-1, 1, 'x'}, {0x81, 2, 'y'}, {0x81, 3, 'z'}, {-1, 4, 'w'}};
    RTS_UI8* p = BTagReaderGetFirstTag(&r, &parent, &id, &len, &res);
    for (const auto& s : steps) {
        // Must be an ASSERT, because p[0] is read below.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(res, (RTS_RESULT)ERR_OK);
        EXPECT_EQ(parent, s.parent);
        EXPECT_EQ(id, s.id);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ((char)p[0], s.c);
        p = BTagReaderGetNextTag(&r, &parent, &id, &len, &res);
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(res, (RTS_RESULT)ERR_NOT_FOUND);

    // The tag claims nine bytes and one is there. The caller gets the general ERR_FAILED here, not
    // the reader's own error, which keeps a broken content apart from ERR_NOT_FOUND at a normal
    // end. The null length pointer is accepted.
    Bytes bad = {0x01, 0x09, 'x'};
    OK(BTagReaderInit(&r, bad.data(), (RTS_UI32)bad.size()));
    EXPECT_EQ(BTagReaderGetFirstTag(&r, &parent, &id, nullptr, &res), nullptr);
    EXPECT_EQ(res, (RTS_RESULT)ERR_FAILED);
}

TEST(BTagReaderAccess, Savepoints)
{
    Bytes content = {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 0, 0};
    BTagReader r;
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    RTS_I32 flag = -1;
    OK(BTagReaderMoveNext(&r, &flag));
    // Taken just inside 0x81, at position 4, before its child has been read.
    BTagReaderSavepoint sp;
    OK(BTagReaderCreateSavepoint(&r, &sp));
    OK(BTagReaderMoveNext(&r, &flag));
    OK(BTagReaderMoveNext(&r, &flag));
    BTagReaderSavepoint later;
    OK(BTagReaderCreateSavepoint(&r, &later));
    OK(BTagReaderRestoreSavepoint(&r, &sp));
    // A savepoint ahead of the reader is refused.
    EXPECT_EQ(BTagReaderRestoreSavepoint(&r, &later), (RTS_RESULT)ERR_PARAMETER);
    RTS_UI32 id = 0;
    OK(BTagReaderGetTagId(&r, &id));
    EXPECT_EQ(id, 0x81u);
    // Enters 0x10 a second time, which shows that the restore went back and that the refused one
    // after it changed nothing.
    OK(BTagReaderMoveNext(&r, &flag));
    OK(BTagReaderGetTagId(&r, &id));
    EXPECT_EQ(id, 0x10u);
}

// A savepoint that no walk of this content can give is refused before anything
// moves: a tag running past the content, or a current data tag not passed. The
// walk after a refusal goes on as before, and reads only within the content.
TEST(BTagReaderAccess, SavepointsOutsideTheContentAreRefused)
{
    Bytes content = {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 1, 2, 0, 0};
    BTagReader r;
    OK(BTagReaderInit(&r, content.data(), (RTS_UI32)content.size()));
    RTS_I32 flag = -1;
    OK(BTagReaderMoveNext(&r, &flag)); // the complex tag
    OK(BTagReaderMoveNext(&r, &flag)); // its data tag, passed
    BTagReaderSavepoint good;
    OK(BTagReaderCreateSavepoint(&r, &good));
    struct Case {
        const char* name;
        RTS_I32 top;
        RTS_UI32 offset, length, position;
    };
    // The content is 12 bytes long. The outer tag would end at 4 + 9 = 13, or start at 13. In the
    // third case 4 + 0xFFFFFFFF wraps to 3 in 32 bits, so a plain sum would look as if it fitted.
    // A walk stands behind a data tag once it is entered, here at 8 + 4 = 12, so position 8 cannot
    // occur.
    const Case cases[] = {
        {"outer tag past the content", 0, 4, 9, 4},
        {"outer tag starting past the content", 0, 13, 0, 4},
        {"length wrapping the offset", 0, 4, 0xFFFFFFFFu, 4},
        {"data tag not passed", 1, 8, 4, 8},
    };
    for (const Case& c : cases) {
        // Starts from a valid savepoint and changes one tag record, the top and the position. No
        // position lies ahead of the reader's 12, so being ahead cannot be the reason for the
        // refusal.
        BTagReaderSavepoint sp = good;
        sp.iTop = c.top;
        sp.tags[c.top].ulOffset = c.offset;
        sp.tags[c.top].ulLength = c.length;
        sp.ulPosition = c.position;
        EXPECT_EQ(BTagReaderRestoreSavepoint(&r, &sp), (RTS_RESULT)ERR_PARAMETER) << c.name;
        EXPECT_EQ(r.iTop, 1) << c.name;
        EXPECT_EQ(r.ulPosition, 12u) << c.name;
    }
    // The savepoint the walk gave is taken, and the walk ends as it would have.
    OK(BTagReaderRestoreSavepoint(&r, &good));
    // The remaining steps close 0x10, close 0x81 and reach the end.
    EXPECT_EQ(EndFlags(&r, 3), "1 1 2");
}

// ---- the header and the checked set-up on a received message ------------------

Bytes Message(RTS_UI16 protocol, RTS_UI16 headerSize, RTS_UI32 contentSize, const Bytes& rest)
{
    // The header size does not count the first four bytes, which hold the protocol id and the size
    // itself. A size of 16 therefore gives a header of 20 bytes.
    Bytes m(4 + headerSize);
    std::memcpy(m.data(), &protocol, 2);
    std::memcpy(m.data() + 2, &headerSize, 2);
    // The content size occupies bytes 12 to 15, which exist only from a header size of 12 upwards.
    if (headerSize >= 12)
        std::memcpy(m.data() + 12, &contentSize, 4);
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
}

struct ReplyCase {
    const char* name;
    Bytes message;
    RTS_RESULT expected;
};

TEST(BTagReply, ChecksHeaderAgainstBytesReceived)
{
    const Bytes tag = {0x10, 0x02, 'o', 'k'};
    // The content has to start at 4 + header size, so the longer header moves the tag to offset
    // 24. In the wrapping case 20 + 0xFFFFFFF0 comes to 4 in 32 bits, which would pass a check on
    // the plain sum. The header size of 12 comes with 24 bytes in total, so the message is not too
    // short as well.
    const ReplyCase cases[] = {
        {"exact", Message(0xCD55, 16, 4, tag), ERR_OK},
        {"trailing bytes beyond the content", Message(0xCD55, 16, 4, Concat({tag, {0, 0, 0, 0}})), ERR_OK},
        {"longer header", Message(0xCD55, 20, 4, tag), ERR_OK},
        {"shorter than a header", Bytes(19, 0), ERR_BTAG_BUFFER_OVERRUN},
        {"wrong protocol", Message(0x55CD, 16, 4, tag), ERR_MALFORMED_DATA},
        {"header size below 16", Concat({Message(0xCD55, 12, 4, {}), {0, 0, 0, 0}, tag}), ERR_MALFORMED_DATA},
        {"header size past the bytes", Concat({Bytes{0x55, 0xCD, 0x20, 0x00}, Bytes(16, 0), tag}),
         ERR_BTAG_BUFFER_OVERRUN},
        {"content size one past the bytes", Message(0xCD55, 16, 5, tag), ERR_BTAG_BUFFER_OVERRUN},
        {"content size wrapping", Message(0xCD55, 16, 0xFFFFFFF0u, tag), ERR_BTAG_BUFFER_OVERRUN},
    };
    for (const auto& c : cases) {
        // The case is const and the reader needs writable bytes.
        Bytes m = c.message;
        BTagReader r;
        BTagServiceHeader h{};
        EXPECT_EQ(BTagReaderInitReply(&r, m.data(), (RTS_UI32)m.size(), 0, &h), c.expected) << c.name;
        if (c.expected != ERR_OK)
            continue;
        // The length comes from the header's content size, so trailing bytes after the content are
        // not walked.
        EXPECT_EQ(r.ulLength, 4u) << c.name;
        RTS_I32 flag = -1;
        OK(BTagReaderMoveNext(&r, &flag));
        RTS_UI8* p = nullptr;
        RTS_UI32 n = 0;
        OK(BTagReaderGetContent(&r, &p, &n));
        EXPECT_EQ(std::string((const char*)p, n), "ok") << c.name;
    }
    EXPECT_TRUE(rts::test::LogContains("exceed the", CMPID_CmpBinTagUtil, LOG_ERROR));
}

TEST(BTagReply, SwapsAReplyOfTheOtherByteOrder)
{
    // Built by a writer with the swap flag, read back with it.
    MemWriter mw(128, 1);
    // The 32-bit group is split in the header: 0x0089 goes to usServiceGroup and 0x0005 to
    // usServiceGroupHigh.
    OK(BTagWriterStartService(&mw.w, 0x01020304, BTAG_PROTOCOL_ID, 0x00050089, 0x0102));
    OK(BTagWriteSingleTag(&mw.w, 0x10, BTAG_ALIGN_0, 1, "abcd", 4));
    RTS_UI8* msg = nullptr;
    RTS_UI32 total = 0;
    OK(BTagWriterFinishService(&mw.w, &msg, &total));
    // The header size 16 is stored high byte first, the reverse of a little-endian host.
    EXPECT_EQ(msg[2], 0x00);
    EXPECT_EQ(msg[3], 0x10);

    BTagReader r;
    BTagServiceHeader h{};
    OK(BTagReaderInitReply(&r, msg, total, 1, &h));
    EXPECT_EQ(h.usProtocolId, BTAG_PROTOCOL_ID);
    EXPECT_EQ(h.usHeaderSize, 16);
    EXPECT_EQ(h.usServiceGroup, 0x0089);
    EXPECT_EQ(h.usServiceId, 0x0102);
    EXPECT_EQ(h.ulSessionId, 0x01020304u);
    // One byte for the id, three for the padded length and four of data make 8.
    EXPECT_EQ(h.ulContentSize, 8u);
    EXPECT_EQ(h.usServiceGroupHigh, 0x0005);
    EXPECT_EQ(r.ulLength, 8u);
}

TEST(BTagReply, SwapHeaderRules)
{
    // Received from the other byte order: the header size reads as 0x1000.
    BTagServiceHeader h{};
    // Each field is stored high byte first. Copied unchanged on a little-endian host, the bytes
    // 0x00, 0x10 read as 0x1000 until the swap turns them into 16.
    const RTS_UI8 wire[20] = {0xCD, 0x55, 0x00, 0x10, 0x00, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07,
                              0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00};
    std::memcpy(&h, wire, 20);
    EXPECT_EQ(h.usHeaderSize, 0x1000);
    OK(BTagSwapHeader(&h, 1));
    EXPECT_EQ(h.usProtocolId, 0xCD55);
    EXPECT_EQ(h.usHeaderSize, 16);
    EXPECT_EQ(h.usServiceGroup, 0x81);
    EXPECT_EQ(h.usServiceId, 2);
    EXPECT_EQ(h.ulSessionId, 7u);
    EXPECT_EQ(h.ulContentSize, 0x100u);
    EXPECT_EQ(h.usServiceGroupHigh, 3);
    // Twice is the identity; without the flag nothing changes.
    BTagServiceHeader g = h;
    OK(BTagSwapHeader(&g, 1));
    OK(BTagSwapHeader(&g, 1));
    EXPECT_EQ(std::memcmp(&g, &h, 20), 0);
    OK(BTagSwapHeader(&g, 0));
    EXPECT_EQ(std::memcmp(&g, &h, 20), 0);
    // A header size below 16 leaves the trailing fields alone.
    BTagServiceHeader s{};
    // 12 is below the limit, but its swapped form 0x0C00 is not. Judging by the swapped value
    // alone would also turn the trailing 0x0102 around.
    s.usHeaderSize = 12;
    s.usServiceGroupHigh = 0x0102;
    OK(BTagSwapHeader(&s, 1));
    EXPECT_EQ(s.usHeaderSize, 0x0C00);
    EXPECT_EQ(s.usServiceGroupHigh, 0x0102);
    EXPECT_EQ(BTagSwapHeader(nullptr, 1), (RTS_RESULT)ERR_PARAMETER);
}

} // namespace
