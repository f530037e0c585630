// Writer result codes, the failed flag and savepoints.
#include <gtest/gtest.h>

#include <functional>

#include "BTagTestUtil.h"

using namespace btagtest;

namespace {

// Runs the writer into each of its refusals and checks the result code, then what state the
// refusal leaves behind. A table covers single calls: every row gets a fresh writer, brings it
// into position and returns the result of the last call. The separate tests follow longer
// sequences, where an overrun sets bFailed and blocks the writer until a savepoint is restored. A
// savepoint must also undo widened length fields and reopened or closed tags, so several tests
// compare the content bytes before and after.
#define OK(call) ASSERT_EQ((call), (RTS_RESULT)ERR_OK) << #call

// One row of the table. A row returns 1 when its setup failed or an out parameter was left wrong,
// so that it cannot pass by accident.
struct ErrorCase {
    const char* name;
    // Runs the calls before the one under test and returns that call's result.
    std::function<RTS_RESULT(BTagWriter*)> run;
    RTS_RESULT expected;
};
// gtest finds this by argument lookup and prints the row's name in failures instead of a dump of
// the object's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Opens n complex tags inside each other and leaves them open. Complex tags are needed because a
// data tag accepts no tag inside it.
RTS_RESULT OpenTags(BTagWriter* w, int n)
{
    for (int i = 0; i < n; ++i) {
        RTS_RESULT r = BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
        if (r != ERR_OK)
            return r;
    }
    return ERR_OK;
}

// Results of the setup calls are mostly dropped, so keep the setup of a row valid: an earlier
// refusal could otherwise be what the last call reports.
const ErrorCase kErrors[] = {
    {"98 open, one more is fine", [](BTagWriter* w) { return OpenTags(w, 98) == ERR_OK ? OpenTags(w, 1) : 1; },
     ERR_OK},
    {"99 open, one more is too deep", [](BTagWriter* w) { return OpenTags(w, 99) == ERR_OK ? OpenTags(w, 1) : 1; },
     ERR_BTAG_TOO_DEEP},
    {"modulus other than 4", [](BTagWriter* w) { return BTagWriterStartTag(w, 0x10, 0x00008, 0); },
     ERR_BTAG_MISALIGNED},
    {"complex tag at remainder 2", [](BTagWriter* w) { return BTagWriterStartTag(w, 0x81, BTAG_ALIGN_2, 0); },
     ERR_BTAG_MISALIGNED},
    {"tag inside a data tag",
     [](BTagWriter* w) {
         // Id 0x10 has bit 7 clear and is a data tag, which holds bytes only.
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         return BTagWriterStartTag(w, 0x11, BTAG_ALIGN_0, 0);
     },
     ERR_BTAG_IN_DATA_TAG},
    {"minimum length wider than 8 bytes", [](BTagWriter* w) { return BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 9); },
     ERR_PARAMETER},
    {"append with no tag open", [](BTagWriter* w) { return BTagWriterAppendBlob(w, "a", 1); },
     ERR_BTAG_NOT_DATA_TAG},
    {"append to a complex tag",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         return BTagWriterAppendBlob(w, "a", 1);
     },
     ERR_BTAG_NOT_DATA_TAG},
    {"raw append without out pointer",
     [](BTagWriter* w) {
         // The data tag is open, so the null out pointer is the one thing left to refuse.
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         return BTagWriterAppendRaw(w, nullptr, 4);
     },
     ERR_PARAMETER},
    {"raw append to a complex tag",
     [](BTagWriter* w) {
         // A non-null start value makes it visible that the refused call sets the pointer to null.
         RTS_UI8* p = reinterpret_cast<RTS_UI8*>(1);
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         RTS_RESULT r = BTagWriterAppendRaw(w, &p, 4);
         return p == nullptr ? r : 1;
     },
     ERR_BTAG_NOT_DATA_TAG},
    {"fill with modulus 0",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         // The lower half of 0x10000 is the modulus, here 0, and the upper half asks for remainder
         // 1.
         return BTagWriterAppendFillBytes(w, 0, 0x10000);
     },
     ERR_PARAMETER},
    {"fill to a remainder the modulus never gives",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         BTagWriterAppendBlob(w, "a", 1);
         // 0x40004 asks for remainder 4 modulo 4, but remainders only run from 0 to 3.
         return BTagWriterAppendFillBytes(w, 0, 0x40004);
     },
     ERR_PARAMETER},
    {"fill with no tag open", [](BTagWriter* w) { return BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0); },
     ERR_BTAG_NO_TAG},
    {"fill in a complex tag",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         return BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0);
     },
     ERR_BTAG_NOT_DATA_TAG},
    {"dummy bytes with no tag open", [](BTagWriter* w) { return BTagWriterAppendDummyBytes(w, 0, 3); },
     ERR_BTAG_NO_TAG},
    {"dummy bytes in a complex tag",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         return BTagWriterAppendDummyBytes(w, 0, 3);
     },
     ERR_BTAG_NOT_DATA_TAG},
    {"end with no tag open", [](BTagWriter* w) { return BTagWriterEndTag(w, 0x10); }, ERR_BTAG_NO_TAG},
    {"end with another id",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         // The id passed to EndTag must repeat that of the innermost open tag, which catches calls
         // that are not properly nested.
         return BTagWriterEndTag(w, 0x11);
     },
     ERR_PARAMETER},
    {"end at an unaligned position",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         // Content starts at 4, so six bytes end at 10, which is 2 modulo 4. EndTag does not pad
         // by itself.
         BTagWriterAppendBlob(w, "abcdef", 6);
         return BTagWriterEndTag(w, 0x10);
     },
     ERR_BTAG_MISALIGNED},
    {"finish with a tag open",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         // The start value 77 shows that a refused Finish sets the length to 0.
         RTS_UI32 len = 77;
         RTS_RESULT r = BTagWriterFinish(w, nullptr, &len);
         return len == 0 ? r : 1;
     },
     ERR_BTAG_TAGS_OPEN},
    {"second service header",
     [](BTagWriter* w) {
         BTagWriterStartService(w, 1, BTAG_PROTOCOL_ID, 1, 1);
         return BTagWriterStartService(w, 1, BTAG_PROTOCOL_ID, 1, 1);
     },
     ERR_PARAMETER},
    {"service header after content",
     [](BTagWriter* w) {
         // The service header comes first or not at all: one finished tag is enough to refuse it.
         BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, "a", 1);
         return BTagWriterStartService(w, 1, BTAG_PROTOCOL_ID, 1, 1);
     },
     ERR_PARAMETER},
    {"finish a service never started", [](BTagWriter* w) { return BTagWriterFinishService(w, nullptr, nullptr); },
     ERR_PARAMETER},
    {"switch to a buffer without room for header and content",
     [](BTagWriter* w) {
         // The array really has 64 aligned bytes, so only the size passed in can be the reason for
         // the refusal. It is static because a switched writer would keep pointing at it.
         static RTS_UI32 other[16];
         BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, "abcdefgh", 8);
         // 12 content bytes need 32 bytes with the header room; 31 is one short.
         return BTagWriterSwitchBuffer(w, reinterpret_cast<RTS_UI8*>(other), 31, nullptr);
     },
     ERR_BTAG_BUFFER_OVERRUN},
    {"second tag of a single-tag write into a data tag",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         return BTagWriteSingleTag(w, 0x11, BTAG_ALIGN_0, 1, "a", 1);
     },
     ERR_BTAG_IN_DATA_TAG},
    // The single-tag write's one check must follow the top of the stack through
    // every call that moves it.
    {"single-tag write with 98 open is fine",
     [](BTagWriter* w) {
         // The single tag needs a level of its own for a moment, so 98 open tags leave room for it
         // and 99 do not.
         return OpenTags(w, 98) == ERR_OK ? BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, "a", 1) : 1;
     },
     ERR_OK},
    {"single-tag write with 99 open is too deep",
     [](BTagWriter* w) {
         return OpenTags(w, 99) == ERR_OK ? BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, "a", 1) : 1;
     },
     ERR_BTAG_TOO_DEEP},
    {"single-tag write again once a data tag is closed",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         BTagWriterAppendBlob(w, "abcd", 4);
         // Closing the data tag makes the complex tag the top again, and that one accepts
         // children.
         BTagWriterEndTag(w, 0x10);
         return BTagWriteSingleTag(w, 0x11, BTAG_ALIGN_0, 1, "a", 1);
     },
     ERR_OK},
    {"single-tag write into a data tag that a restore reopened",
     [](BTagWriter* w) {
         BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0);
         BTagWriterSavepoint sp;
         // Taken while the data tag is open. EndTag then removes the tag from the stack, and the
         // restore has to bring it back as the top.
         BTagWriterCreateSavepoint(w, &sp);
         BTagWriterAppendBlob(w, "abcd", 4);
         BTagWriterEndTag(w, 0x10);
         BTagWriterRestoreSavepoint(w, &sp);
         return BTagWriteSingleTag(w, 0x11, BTAG_ALIGN_0, 1, "a", 1);
     },
     ERR_BTAG_IN_DATA_TAG},
    {"single-tag write with referenced data reports errors",
     [](BTagWriter* w) {
         const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>("abc");
         RTS_UI32 n = 3;
         // Three bytes from offset 4 end at 7. BTagWriteSingleTag pads its data to a multiple of
         // 4, while this call reports the misalignment.
         return BTagWriteSingleTag2(w, 0x10, BTAG_ALIGN_0, &p, &n);
     },
     ERR_BTAG_MISALIGNED},
};

class BTagWriterErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BTagWriterErrors, Code)
{
    // A new writer for each row keeps a failed flag or open tags from reaching the next one.
    MemWriter mw(4096);
    ASSERT_EQ(mw.init, (RTS_RESULT)ERR_OK);
    EXPECT_EQ(GetParam().run(&mw.w), GetParam().expected);
}

// gtest wants test names of letters, digits and underscores, so "fill with modulus 0" becomes
// fill_with_modulus_0. Two row names must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Table, BTagWriterErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

TEST(BTagWriterInit, RefusesBadBuffers)
{
    // The explicit alignment makes buf + 1 certain to be misaligned.
    alignas(4) RTS_UI8 buf[64];
    BTagWriter w;
    EXPECT_EQ(BTagWriterInit2(&w, nullptr, 64, 0), (RTS_RESULT)ERR_PARAMETER);
    EXPECT_EQ(BTagWriterInit2(&w, buf, 0, 0), (RTS_RESULT)ERR_PARAMETER);
    EXPECT_EQ(BTagWriterInit2(&w, buf + 1, 60, 0), (RTS_RESULT)ERR_BTAG_MISALIGNED);
    // Fewer bytes than the header room would wrap the capacity.
    EXPECT_EQ(BTagWriterInit2(&w, buf, 19, 0), (RTS_RESULT)ERR_PARAMETER);
    // 20 bytes are exactly the header room: init succeeds with a capacity of 0, and the first tag
    // then fails.
    ASSERT_EQ(BTagWriterInit2(&w, buf, 20, 0), (RTS_RESULT)ERR_OK);
    EXPECT_EQ(BTagWriterGetAvailableBuffer(&w), 0u);
    EXPECT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_0, 0), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
}

TEST(BTagWriterFailure, FailedWriterRefusesUntilSavepointRestored)
{
    // 32 content bytes behind the header room; both tag headers take 4 each, leaving 24 for data.
    MemWriter mw(20 + 32);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
    BTagWriterSavepoint sp;
    OK(BTagWriterCreateSavepoint(w, &sp));
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0));
    const Bytes d = Fill(64);
    EXPECT_EQ(BTagWriterAppendBlob(w, d.data(), 64), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(w->bFailed, 1u);
    EXPECT_EQ(BTagWriterGetAvailableBuffer(w), 0u);
    // One byte would still fit. It is refused because the flag is set, and so are the calls after
    // it.
    EXPECT_EQ(BTagWriterAppendBlob(w, d.data(), 1), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(BTagWriterEndTag(w, 0x10), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(BTagWriterStartTag(w, 0x11, BTAG_ALIGN_0, 0), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    RTS_UI32 len = 99;
    EXPECT_EQ(BTagWriterFinish(w, nullptr, &len), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(len, 0u);

    // Restoring is what clears the flag; it also drops the data tag opened after the savepoint, so
    // that tag is started again below.
    OK(BTagWriterRestoreSavepoint(w, &sp));
    EXPECT_EQ(w->bFailed, 0u);
    // What fits is exactly what GetAvailableBuffer says, once the header is in.
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0));
    RTS_UI32 avail = BTagWriterGetAvailableBuffer(w);
    // Nothing is kept back for widening here: the length fields are 2 and 3 bytes wide and hold
    // far more than 32.
    EXPECT_EQ(avail, 32u - 8u);
    OK(BTagWriterAppendBlob(w, d.data(), avail));
    OK(BTagWriterEndTag(w, 0x10));
    OK(BTagWriterEndTag(w, 0x81));
    RTS_UI8* data = nullptr;
    OK(BTagWriterFinish(w, &data, &len));
    EXPECT_EQ(len, 32u);
}

TEST(BTagWriterFailure, AvailableBufferCountsTheWidening)
{
    // Three open tags, each with a field that appending the whole free space
    // would widen: 4 bytes each are kept back, and exactly that much fits.
    for (RTS_UI32 size : {200u, 300u, 20000u}) {
        MemWriter mw(size);
        BTagWriter* w = &mw.w;
        OK(BTagWriterStartTag(w, 0x4081, BTAG_ALIGN_0, 0));
        OK(BTagWriterStartTag(w, 0x4082, BTAG_ALIGN_0, 0));
        OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
        RTS_UI32 avail = BTagWriterGetAvailableBuffer(w);
        BTagWriterSavepoint sp;
        // The attempt with one byte too many fails the writer, so the exact fit needs this
        // savepoint to start from.
        OK(BTagWriterCreateSavepoint(w, &sp));
        const Bytes d = Fill(avail + 1);
        EXPECT_EQ(BTagWriterAppendBlob(w, d.data(), avail + 1), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN) << size;
        OK(BTagWriterRestoreSavepoint(w, &sp));
        OK(BTagWriterAppendBlob(w, d.data(), avail));
        EXPECT_EQ(w->ulPosition, w->ulCapacity) << size;
    }
}

TEST(BTagWriterSavepoint, RestoreNarrowsWidenedFields)
{
    MemWriter mw(1024);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x4081, BTAG_ALIGN_0, 0));
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_2, 0));
    OK(BTagWriterAppendBlob(w, "abc", 3));
    BTagWriterSavepoint sp;
    OK(BTagWriterCreateSavepoint(w, &sp));
    const Bytes before = mw.Content();

    const Bytes d = Fill(300);
    OK(BTagWriterAppendBlob(w, d.data(), 300));
    // Both 1-byte fields pass 127 and grow to 5 bytes, which moves the content already written.
    // The restore has to move it back as well as cut the tail.
    EXPECT_EQ(w->tags[0].byLengthBytes, 5u);
    EXPECT_EQ(w->tags[1].byLengthBytes, 5u);
    OK(BTagWriterRestoreSavepoint(w, &sp));
    EXPECT_EQ(mw.Content(), before) << Hex(mw.Content());

    // The writer goes on from there as if nothing had been appended.
    OK(BTagWriterAppendBlob(w, "def", 3));
    OK(BTagWriterEndTag(w, 0x10));
    OK(BTagWriterEndTag(w, 0x4081));
    // The inner length is 6, the outer one 8 with the inner 2-byte header. Both are back in one
    // byte, and the end at 12 needs no fill.
    EXPECT_EQ(mw.Content(), (Bytes{0x81, 0x81, 0x01, 0x08, 0x10, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST(BTagWriterSavepoint, RestoreAfterTagsClosedAndReopened)
{
    MemWriter mw(1 << 16);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
    BTagWriterSavepoint sp;
    OK(BTagWriterCreateSavepoint(w, &sp));
    const Bytes before = mw.Content();
    const Bytes d = Fill(20000);
    // 20000 bytes exceed the 16383 that the outer tag's 2-byte field can hold, so that field has
    // widened before the tag is closed.
    OK(BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, d.data(), 20000));
    OK(BTagWriterEndTag(w, 0x81));
    // The new tag has the same id and stack level as the saved one but a later offset, so matching
    // by id or depth alone would not be enough.
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
    OK(BTagWriterRestoreSavepoint(w, &sp));
    EXPECT_EQ(mw.Content(), before);
    EXPECT_EQ(w->iTop, 0);
}

TEST(BTagWriterSavepoint, RefusesWhatDoesNotMatch)
{
    MemWriter mw(1024);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0));
    OK(BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_0, 1, "abcd", 4));
    BTagWriterSavepoint late;
    OK(BTagWriterCreateSavepoint(w, &late));
    BTagWriterSavepoint early = late;
    // Position 4 is right behind the 4-byte header of tag 0x81, where its length is still 0. This
    // builds the savepoint that would have been taken before the inner tag.
    early.ulPosition = 4;
    early.tags[0].ulLength = 0;

    OK(BTagWriterRestoreSavepoint(w, &early));
    // The writer now stands before the saved position.
    EXPECT_EQ(BTagWriterRestoreSavepoint(w, &late), (RTS_RESULT)ERR_PARAMETER);

    BTagWriterSavepoint bad = early;
    // Each bad copy starts from the valid savepoint and changes one field, so each check is tested
    // alone. Index 200 lies beyond the 99 levels.
    bad.iTop = 200;
    EXPECT_EQ(BTagWriterRestoreSavepoint(w, &bad), (RTS_RESULT)ERR_PARAMETER);
    bad = early;
    bad.tags[0].ulLength = 50; // more than the field holds now
    EXPECT_EQ(BTagWriterRestoreSavepoint(w, &bad), (RTS_RESULT)ERR_PARAMETER);
    bad = early;
    bad.tags[0].byLengthBytes = 3; // wider than the field is now
    EXPECT_EQ(BTagWriterRestoreSavepoint(w, &bad), (RTS_RESULT)ERR_PARAMETER);
}

TEST(BTagWriterFailure, FillAndDummyBytesUndoThemselves)
{
    // Room for the tag header and 5 content bytes: filling to 8 does not fit.
    MemWriter mw(20 + 4 + 5);
    BTagWriter* w = &mw.w;
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0));
    OK(BTagWriterAppendBlob(w, "abcde", 5));
    const Bytes before = mw.Content();
    // The content stands at 9, the full capacity, and filling would need 3 more bytes. Unlike an
    // overrun in AppendBlob, this one leaves bFailed clear and the writer usable.
    EXPECT_EQ(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_0), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(mw.Content(), before);
    EXPECT_EQ(w->bFailed, 0u);
    EXPECT_EQ(w->tags[0].ulLength, 5u);
    EXPECT_EQ(BTagWriterAppendDummyBytes(w, 0, 3), (RTS_RESULT)ERR_BTAG_BUFFER_OVERRUN);
    EXPECT_EQ(mw.Content(), before);
    EXPECT_EQ(w->bFailed, 0u);
}

TEST(BTagWriterBuffer, SwitchKeepsHeaderAndContent)
{
    MemWriter small(64);
    BTagWriter* w = &small.w;
    OK(BTagWriterStartService(w, 7, BTAG_PROTOCOL_ID, 9, 1));
    OK(BTagWriterStartTag(w, 0x10, BTAG_ALIGN_0, 0));
    OK(BTagWriterAppendBlob(w, "abcd", 4));
    MemWriter big(256);
    RTS_UI8* old = nullptr;
    // Switching in the middle of an open tag has to carry over the service header, the content and
    // the open tag's state. The old buffer comes back through the last argument.
    OK(BTagWriterSwitchBuffer(w, big.Buffer(), 256, &old));
    EXPECT_EQ(old, small.Buffer());
    const Bytes d = Fill(100);
    // The old buffer had 64 - 20 - 4 - 4 = 36 bytes left, so this append fits only after the
    // switch.
    OK(BTagWriterAppendBlob(w, d.data(), 100));
    OK(BTagWriterEndTag(w, 0x10));
    RTS_UI8* hdr = nullptr;
    RTS_UI32 total = 0;
    OK(BTagWriterFinishService(w, &hdr, &total));
    EXPECT_EQ(hdr, big.Buffer());
    // Header room, tag header, then 4 + 100 content bytes, which end 4-aligned without fill.
    EXPECT_EQ(total, 20u + 4u + 104u);
    BTagReader r;
    OK(BTagReaderInitReply(&r, hdr, total, 0, nullptr));
    RTS_I32 flag = -1;
    OK(BTagReaderMoveNext(&r, &flag));
    RTS_UI8* c = nullptr;
    RTS_UI32 n = 0;
    OK(BTagReaderGetContent(&r, &c, &n));
    ASSERT_EQ(n, 104u);
    EXPECT_EQ(std::memcmp(c, "abcd", 4), 0);
    EXPECT_EQ(Bytes(c + 4, c + 104), d);
}

} // namespace
