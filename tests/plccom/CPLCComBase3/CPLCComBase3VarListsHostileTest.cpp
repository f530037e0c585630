// Variable lists against replies scripted byte for byte: a controller that
// lies about sizes and counts, answers ids it was not asked for, repeats a
// continuation without progress, sends short values, another service's
// reply, or nothing at all; and the flags a big-endian host sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "V3VarListKit.h"

namespace rts::test {
namespace {

using simctl::OutTag;

class ListScript : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    // Host and controller order are set together, so bytes still travel in the order Request
    // parses with its fixed false. A test sees only the flags that announce a big-endian host, not
    // swapped data.
    void SetHostBig() { m_bHostMotorola = 1; m_bMotorola = 1; } // same order: nothing swapped
    // The handle is cast without a check, so it must come from a successful definition and not yet
    // be deleted. The pointer looks into the live list, so later reads show through it.
    const V3VarList* List(PLCCOM_VARLIST h) const { return static_cast<const V3VarList*>(h); }
};

// One variable's answer in a define reply: class, size and id as three 32-bit words in that order.
// Var27(8, 4, 11) is a four-byte variable of class 8 with id 11, in 12 bytes of content.
OutTag Var27(uint32_t cls, uint32_t size, uint32_t id)
{
    simctl::Order o;
    Bytes b = o.Of32(cls);
    o.U32(b, size);
    o.U32(b, id);
    return OutTag::Data(27, b);
}
// The quality word comes before the value bytes, so a four-byte value makes eight bytes of content
// and an empty v still leaves the four of the quality. Tests of refused values pass a quality
// other than 0, which fails the read.
OutTag Val29(const Bytes& v, uint32_t quality = 0)
{
    simctl::Order o;
    Bytes b = o.Of32(quality);
    b.insert(b.end(), v.begin(), v.end());
    return OutTag::Data(29, b);
}
// The three helpers differ only in the service number, 1 for define, 3 for read and 4 for write.
// It has to match the call under test, because a read answered with service 4 takes no values.
Bytes DefineReply(const std::vector<OutTag>& tags) { return Reply(0x89, 1, tags); }
Bytes ReadReply(const std::vector<OutTag>& tags) { return Reply(0x89, 3, tags); }
Bytes WriteReply(const std::vector<OutTag>& tags) { return Reply(0x89, 4, tags); }

// Replies are queued before the call that uses them and are taken in order, while requests pile up
// for later inspection. ptrs points into names, so names must not change between filling ptrs and
// the call that passes it.
class V3ListHostile : public ::testing::Test {
protected:
    // a list of DINTs with ids 11, 12, ... defined by one scripted reply
    PLCCOM_VARLIST Define(RTS_UI32 n, RTS_I32 dataChange = 0, RTS_UI32 online = 0x210, RTS_UI32 size = 4)
    {
        names.clear();
        ptrs.clear();
        for (RTS_UI32 i = 0; i < n; ++i)
            names.push_back("Application.PLC_PRG.v" + std::to_string(i));
        // The pointers are taken only after names is complete. A push_back that reallocates the
        // vector could move the strings and leave pointers gathered earlier dangling.
        for (const std::string& s : names)
            ptrs.push_back(s.c_str());
        std::vector<OutTag> tags = {U32Tag(16, 7), U32Tag(19, online)};
        // The variable at index i gets id 11 + i, so Define(3) gives ids 11, 12 and 13. Tests rely
        // on this when they send id 13 and expect index 2.
        for (RTS_UI32 i = 0; i < n; ++i)
            tags.push_back(Var27(8, size, 11 + i));
        tags.push_back(U16Tag(20, 0));
        t.replies.push_back(DefineReply(tags));
        // 99 is no result expected here, so the check for 0 also proves that the call wrote its
        // result.
        RTS_I32 r = 99;
        PLCCOM_VARLIST h = t.DefineVarList(ptrs.data(), n, dataChange, 0, &r);
        EXPECT_EQ(0, r);
        return h;
    }
    // Sends one read, which may take several replies if the controller answers that more follows.
    // With nothing queued it returns -1.
    RTS_I32 Read(PLCCOM_VARLIST h, RTS_I32 changedOnly = 0)
    {
        return t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, changedOnly);
    }
    // valid is indexed for three variables without a bounds check, so each case must list three
    // entries, also when the read is expected to fail early.
    struct ReadCase {
        const char* what;
        std::vector<OutTag> tags;
        RTS_I32 result;
        std::vector<int> valid;
    };
    // A new list of three DINTs read once with the case's reply, its result
    // and valid flags checked; the caller deletes it.
    PLCCOM_VARLIST ReadThree(const ReadCase& c)
    {
        // A case that ends early can leave replies unread. They are dropped here so that the next
        // definition is not answered with one of them.
        t.replies.clear();
        PLCCOM_VARLIST h = Define(3);
        t.replies.push_back(ReadReply(c.tags));
        EXPECT_EQ(c.result, Read(h));
        const V3VarList* l = t.List(h);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(c.valid[i], l->ppValues[i][KIT_VALUE_VALID_OFFSET]) << i;
        return h;
    }
    // k counts from the first request since the last clear, so it is usually 0 for the definition.
    // A missing request throws from at() and fails the test instead of reading past the vector.
    std::vector<SentTag> Request(size_t k)
    {
        uint16_t g = 0, s = 0;
        std::vector<SentTag> tags;
        EXPECT_TRUE(ParseRequest(t.requests.at(k), false, &g, &s, &tags));
        return tags;
    }
    // cfg stands before t because members are built in declaration order and the constructor of t
    // takes cfg.get().
    LoggingConfig cfg;
    ListScript t{cfg.get()};
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
};

// A refused variable keeps its place in the list with a marker size and class, so indices still
// match the caller's names. The total stays 2 although the reply holds answers for four.
TEST_F(V3ListHostile, ASizeThatWouldWrapTheRecordIsRefusedAndExtraVariablesAreIgnored)
{
    names = {"Application.PLC_PRG.a", "Application.PLC_PRG.b"};
    ptrs = {names[0].c_str(), names[1].c_str()};
    // the second size is 0xFFFFFFF9: size + 7 wraps to 0 in 32 bits; then two variables too many
    t.replies.push_back(DefineReply({U32Tag(16, 7), U32Tag(19, 0x210), Var27(8, 4, 11), Var27(8, 0xFFFFFFF9u, 12),
                                     Var27(8, 4, 13), U16Tag(28, 15), U16Tag(20, 0)}));
    RTS_I32 r = 99;
    PLCCOM_VARLIST h = t.DefineVarList(ptrs.data(), 2, 0, 0, &r);
    ASSERT_EQ(0, r);
    const V3VarList* l = t.List(h);
    ASSERT_EQ(2u, l->ulTotal);
    EXPECT_EQ(4u, l->pInfo[0].ulSize);
    EXPECT_EQ(PLCCOM3_VAR_REFUSED_SIZE, l->pInfo[1].ulSize);
    EXPECT_EQ(PLCCOM3_VAR_REFUSED_CLASS, l->pInfo[1].ulTypeClass);
    // a read that sends bytes for the refused variable: it stays invalid, nothing is overrun
    t.replies.push_back(ReadReply({Val29({1, 2, 3, 4}), Val29(Bytes(64, 0xEE)), Val29({5, 6, 7, 8}), U16Tag(20, 0)}));
    // The read succeeds although one variable is refused. Its 64 bytes of 0xEE are passed over,
    // and the third value has no variable left to go to.
    EXPECT_EQ(0, Read(h));
    EXPECT_TRUE(ValidOf(l->ppValues[0]));
    EXPECT_FALSE(ValidOf(l->ppValues[1]));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), ValueOf(l->ppValues[0], 4));
}

// The limit is inclusive: with a cap of 16, a size of 16 is kept and 17 is refused. Only that
// variable is marked, while the definition itself still succeeds.
TEST_F(V3ListHostile, TheValueSizeCapIsADeviceParameter)
{
    Params dev;
    dev.Num(PLCCOM3_MAX_VALUE_SIZE_KEY, 16);
    // The parameter is handed over when the transport is built, so this test needs one of its own
    // instead of the fixture's t.
    ListScript capped(cfg.get(), dev.get());
    names = {"Application.PLC_PRG.a", "Application.PLC_PRG.b"};
    ptrs = {names[0].c_str(), names[1].c_str()};
    capped.replies.push_back(
        DefineReply({U32Tag(16, 7), U32Tag(19, 0x210), Var27(8, 16, 11), Var27(8, 17, 12), U16Tag(20, 0)}));
    RTS_I32 r = 99;
    PLCCOM_VARLIST h = capped.DefineVarList(ptrs.data(), 2, 0, 0, &r);
    ASSERT_EQ(0, r);
    EXPECT_EQ(16u, capped.List(h)->pInfo[0].ulSize);
    EXPECT_EQ(PLCCOM3_VAR_REFUSED_SIZE, capped.List(h)->pInfo[1].ulSize);
}

TEST_F(V3ListHostile, SplitValuesContinueFromTheirOffsetAndShortValuesAreRefused)
{
    PLCCOM_VARLIST h = Define(2, 0, 0x210, 8);
    // a piece of four of eight bytes, then the rest after a request with tag 37 and offset 4
    t.replies.push_back(ReadReply({U32Tag(70, 4), Val29({1, 2, 3, 4}), U16Tag(20, 27)}));
    // Tag 70 gives the length of the piece that follows it. Four bytes at offset 4 complete the
    // first variable's eight, and the next tag 29, with no piece length before it, is a whole
    // value for the second.
    t.replies.push_back(ReadReply({U32Tag(70, 4), Val29({5, 6, 7, 8}), Val29({9, 9, 9, 9, 8, 8, 8, 8}), U16Tag(20, 0)}));
    ASSERT_EQ(0, Read(h));
    const V3VarList* l = t.List(h);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), ValueOf(l->ppValues[0], 8));
    EXPECT_EQ((Bytes{9, 9, 9, 9, 8, 8, 8, 8}), ValueOf(l->ppValues[1], 8));
    // The last request is the continuation. Tag 37 names the variable it resumes, id 11 at index
    // 0, and tag 69 the offset, the 4 bytes already taken.
    auto second = Request(t.requests.size() - 1);
    ASSERT_NE(nullptr, FirstTag(second, 37));
    EXPECT_EQ(11u, U32Of(FirstTag(second, 37)->data, false));
    ASSERT_NE(nullptr, FirstTag(second, 69));
    EXPECT_EQ(4u, U32Of(FirstTag(second, 69)->data, false));
    // a value shorter than its variable without a piece length: copied as far
    // as it goes (tag contents are padded to 4), never taken for the next one
    t.replies.push_back(ReadReply({Val29({7, 7, 7, 7}), Val29({6, 6, 6, 6, 6, 6, 6, 6}), U16Tag(20, 0)}));
    // Four bytes for an eight-byte variable end the read at once. The run of 6s behind them is not
    // stored, so the second variable still holds the 9s and 8s of the read before.
    EXPECT_EQ(-1, Read(h));
    EXPECT_FALSE(ValidOf(l->ppValues[0]));
    EXPECT_EQ((Bytes{9, 9, 9, 9, 8, 8, 8, 8}), ValueOf(l->ppValues[1], 8));
    // a piece that would run past its variable is an error
    t.replies.push_back(ReadReply({U32Tag(70, 12), Val29(Bytes(12, 1)), U16Tag(20, 0)}));
    // The check is offset plus piece length against the variable's size: 0 + 12 exceeds 8, so the
    // piece is refused and the log names all three numbers.
    EXPECT_EQ(-1, Read(h));
    EXPECT_TRUE(LogContains("SendVarList split read failed: Symbol size=8, Piece size=12, Piece offset=0"));
}

// Each part queues five identical replies, more than a correct client takes. One that kept asking
// would find an answer every time, so the request count, not a lack of replies, proves that it
// stopped by itself.
TEST_F(V3ListHostile, ContinuationsWithoutProgressEnd)
{
    // a definition answered with "more follows" and nothing taken
    names = {"Application.PLC_PRG.a"};
    ptrs = {names[0].c_str()};
    for (int i = 0; i < 5; ++i)
        t.replies.push_back(DefineReply({U32Tag(16, 7), U32Tag(19, 0x210), U16Tag(20, 27)}));
    RTS_I32 r = 99;
    EXPECT_EQ(nullptr, t.DefineVarList(ptrs.data(), 1, 0, 0, &r));
    EXPECT_EQ(-1, r);
    EXPECT_EQ(2u, t.requests.size()); // the define and the delete of the half-made list
    // a read answered with "more follows" and no values
    t.replies.clear();
    // The count starts again here, so the 2 expected below is one definition plus a single read.
    t.requests.clear();
    PLCCOM_VARLIST h = Define(2);
    for (int i = 0; i < 5; ++i)
        t.replies.push_back(ReadReply({U16Tag(20, 27)}));
    EXPECT_EQ(-1, Read(h));
    EXPECT_EQ(2u, t.requests.size());
    // a split write whose chunks the controller never takes
    t.replies.clear();
    t.requests.clear();
    names = {"Application.PLC_PRG.big"};
    ptrs = {names[0].c_str()};
    t.replies.push_back(DefineReply({U32Tag(16, 8), U32Tag(19, 0x210), Var27(26, 10000, 21), U16Tag(20, 0)}));
    PLCCOM_VARLIST big = t.DefineVarList(ptrs.data(), 1, 0, 0, &r);
    ASSERT_NE(big, nullptr);
    // Tag 70 in a write reply tells how many bytes the controller took. With 0 the offset would
    // stay where it is, so sending the chunk again could go on for ever. The write ends after this
    // first chunk.
    for (int i = 0; i < 5; ++i)
        t.replies.push_back(WriteReply({U32Tag(70, 0), U16Tag(20, 0)}));
    Bytes v(10000, 1);
    RTS_UI8* in[1] = {v.data()};
    EXPECT_EQ(-1, t.WriteVarList(big, 1, in, nullptr));
    EXPECT_EQ(2u, t.requests.size());
}

// The next offset follows the length the controller confirms, not the length that was sent. Going
// on from the sent length would leave a hole in the 6000 bytes.
TEST_F(V3ListHostile, ASplitChunkTakenInPartIsSentAgainFromWhereItStopped)
{
    RTS_I32 r = 99;
    names = {"Application.PLC_PRG.big"};
    ptrs = {names[0].c_str()};
    t.replies.push_back(DefineReply({U32Tag(16, 8), U32Tag(19, 0x210), Var27(26, 6000, 21), U16Tag(20, 0)}));
    PLCCOM_VARLIST big = t.DefineVarList(ptrs.data(), 1, 0, 0, &r);
    ASSERT_NE(big, nullptr);
    t.replies.push_back(WriteReply({U32Tag(70, 1000), U16Tag(20, 0)}));
    // The offsets go 0, then 0 + 1000 = 1000, then 1000 + 4000 = 5000. The reply to the third
    // chunk claims 4000 bytes with only 1000 left, and the write still ends with 0.
    for (int i = 0; i < 4; ++i)
        t.replies.push_back(WriteReply({U32Tag(70, 4000), U16Tag(20, 0)}));
    Bytes v(6000, 1);
    RTS_UI8* in[1] = {v.data()};
    EXPECT_EQ(0, t.WriteVarList(big, 1, in, nullptr));
    // offsets 0, 1000, then what 4000 more bytes leave
    std::vector<uint32_t> offsets;
    // Request 0 is the definition, so the chunks start at 1.
    for (size_t k = 1; k < t.requests.size(); ++k) {
        auto tags = Request(k);
        ASSERT_NE(nullptr, FirstTag(tags, 69));
        offsets.push_back(U32Of(FirstTag(tags, 69)->data, false));
    }
    // At least three offsets are needed for the indexing below. The exact number of requests is
    // left open.
    ASSERT_GE(offsets.size(), 3u);
    EXPECT_EQ(0u, offsets[0]);
    EXPECT_EQ(1000u, offsets[1]);
    EXPECT_EQ(5000u, offsets[2]);
}

// In a read of changed values, tag 31 moves the position to the variable with that id, and values
// without one go to the next variable. The search runs from the position towards the end and does
// not start over.
TEST_F(V3ListHostile, ChangedIdsAreSearchedForwardAndAnIdBehindThePositionIs513)
{
    struct Case {
        const char* what;
        std::vector<OutTag> tags;
        RTS_I32 result;
        std::vector<RTS_UI32> changed;
    };
    // Ids 11, 12 and 13 sit at indices 0, 1 and 2. In the second case id 13 moves the position to
    // the end, so id 11 is no longer found and gives -513. In the last, id 13 takes the first
    // value and the two after it have no variable, so only index 2 counts as changed.
    const std::vector<Case> table = {
        {"in list order", {U32Tag(31, 12), Val29({1, 1, 1, 1}), U32Tag(31, 13), Val29({2, 2, 2, 2}), U16Tag(20, 0)}, 0, {1, 2}},
        {"behind the position", {U32Tag(31, 13), Val29({2, 2, 2, 2}), U32Tag(31, 11), Val29({1, 1, 1, 1}), U16Tag(20, 0)}, -513, {}},
        {"an id of no variable", {U32Tag(31, 99), Val29({1, 1, 1, 1}), U16Tag(20, 0)}, -513, {}},
        {"more values than variables", {U32Tag(31, 13), Val29({2, 2, 2, 2}), Val29({3, 3, 3, 3}), Val29({4, 4, 4, 4}), U16Tag(20, 0)}, 0, {2}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        t.replies.clear();
        // Data change is switched on here, as the changed-only reads and GetChangedValues below
        // work on such a list.
        PLCCOM_VARLIST h = Define(3, 1);
        t.replies.push_back(ReadReply({Val29({0, 0, 0, 0}), Val29({0, 0, 0, 0}), Val29({0, 0, 0, 0}), U16Tag(20, 0)}));
        // The first read brings all three values without ids. It gives the list a starting state,
        // so the changed indices checked later stem from the second reply alone.
        ASSERT_EQ(0, Read(h, 1));
        t.replies.push_back(ReadReply(c.tags));
        EXPECT_EQ(c.result, Read(h, 1));
        if (c.result == 0) {
            RTS_UI8** values = nullptr;
            RTS_UI32 total = 0, *changed = nullptr, n = 0;
            ASSERT_EQ(0, t.GetChangedValues(h, nullptr, &values, &total, &changed, &n));
            EXPECT_EQ(c.changed, std::vector<RTS_UI32>(changed, changed + n));
        }
        t.DeleteVarList(h, 1);
    }
}

TEST_F(V3ListHostile, PerVariableResultsQualitiesAndTimeStamps)
{
    simctl::Order o;
    // The stamp is two 32-bit words, and the value records are expected to hold the second,
    // 123456.
    Bytes stamp = o.Of32(0x10000);
    o.U32(stamp, 123456);
    // Code 5 in tag 32 costs only its own variable: index 1 is invalid, the next value goes to
    // index 2 and the result stays 0. Codes 16 and 1, a quality other than 0 and an error in tag
    // 28 end the read, so the variables from there on stay invalid.
    const std::vector<ReadCase> table = {
        {"a refused read of one variable", {Val29({1, 1, 1, 1}), U16Tag(32, 5), Val29({3, 3, 3, 3}), U16Tag(20, 0)}, 0, {1, 0, 1}},
        {"an unknown variable", {Val29({1, 1, 1, 1}), U16Tag(32, 16)}, -513, {1, 0, 0}},
        {"code 1", {U16Tag(32, 1)}, -1, {0, 0, 0}},
        {"a quality", {Val29({1, 1, 1, 1}), Val29({2, 2, 2, 2}, 3)}, -1, {1, 0, 0}},
        {"a result code", {Val29({1, 1, 1, 1}), U16Tag(28, 99)}, -1, {1, 0, 0}},
        {"a time stamp", {OutTag::Data(34, stamp), Val29({1, 1, 1, 1}), Val29({2, 2, 2, 2}), Val29({3, 3, 3, 3}), U16Tag(20, 0)}, 0, {1, 1, 1}},
    };
    for (const ReadCase& c : table) {
        SCOPED_TRACE(c.what);
        PLCCOM_VARLIST h = ReadThree(c);
        const V3VarList* l = t.List(h);
        // The case is picked by its text, so changing that text in the table would silently drop
        // the time stamp check.
        if (std::string(c.what) == "a time stamp")
            for (size_t i = 0; i < 3; ++i) {
                RTS_UI32 ts = 0;
                std::memcpy(&ts, l->ppValues[i] + KIT_VALUE_TIME_OFFSET, 4);
                EXPECT_EQ(123456u, ts);
            }
        t.DeleteVarList(h, 1);
    }
}

// The read walk takes the usual headers itself and leaves every other form
// to the reader: each form, mixed in one reply, reads the same values.
TEST_F(V3ListHostile, ReadRepliesInEveryHeaderFormReadTheSameValues)
{
    // Takes the tag by value and changes only how its header is laid out, not its content. The
    // parameter t hides the fixture's t inside the lambda.
    const auto shaped = [](OutTag t, uint8_t remainder, uint8_t minLengthBytes) {
        t.remainder = remainder;
        t.minLengthBytes = minLengthBytes;
        return t;
    };
    const auto values = [&](uint8_t remainder, uint8_t minLengthBytes) {
        std::vector<OutTag> v;
        for (uint8_t k = 1; k <= 3; ++k)
            v.push_back(shaped(Val29({k, k, k, k}), remainder, minLengthBytes));
        return v;
    };
    const auto with = [](std::vector<OutTag> v, std::initializer_list<OutTag> more) {
        v.insert(v.end(), more);
        return v;
    };
    // The value wrapped in the complex tag must not count: if it did, index 1 would hold 7s
    // instead of 2s. The last two cases claim a length of 0x7F, 127 bytes, with far fewer left, so
    // the read keeps the first value and fails there.
    const std::vector<ReadCase> table = {
        {"four-byte headers", with(values(0, 1), {U16Tag(20, 0)}), 0, {1, 1, 1}},
        {"two-byte headers", with(values(2, 1), {U16Tag(20, 0)}), 0, {1, 1, 1}},
        {"five-byte headers", with(values(1, 4), {U16Tag(20, 0)}), 0, {1, 1, 1}},
        {"eight-byte headers", with(values(0, 4), {U16Tag(20, 0)}), 0, {1, 1, 1}},
        {"a two-byte id and a complex tag between the values, which hides its value",
         {Val29({1, 1, 1, 1}), OutTag::Data(0x101, {9, 9, 9, 9}), OutTag::Complex(0x81, {Val29({7, 7, 7, 7})}),
          Val29({2, 2, 2, 2}), shaped(Val29({3, 3, 3, 3}), 2, 1), U16Tag(20, 0)},
         0, {1, 1, 1}},
        {"an empty tag in the last two bytes", with(values(0, 1), {U16Tag(20, 0), OutTag::Raw({0x40, 0x00})}), 0, {1, 1, 1}},
        {"a length past the end of the reply",
         {Val29({1, 1, 1, 1}), OutTag::Raw({0x1D, 0x7F, 0, 0}), Val29({2, 2, 2, 2})}, -1, {1, 0, 0}},
        {"a complex tag longer than the reply",
         {Val29({1, 1, 1, 1}), OutTag::Raw({0x81, 0x7F, 0, 0}), Val29({2, 2, 2, 2})}, -1, {1, 0, 0}},
    };
    for (const ReadCase& c : table) {
        SCOPED_TRACE(c.what);
        PLCCOM_VARLIST h = ReadThree(c);
        const V3VarList* l = t.List(h);
        for (size_t i = 0; i < 3; ++i)
            if (c.valid[i] != 0) {
                EXPECT_EQ(Bytes(4, (RTS_UI8)(i + 1)), ValueOf(l->ppValues[i], 4)) << i;
            }
        t.DeleteVarList(h, 1);
    }
}

// A run of whole values is taken in one stretch; whatever breaks the run
// hands the walk back to the tag-by-tag path at that very tag, so values on
// both sides of it land in their own variables with their own time stamps.
TEST_F(V3ListHostile, AnythingThatBreaksARunOfWholeValuesIsTakenWhereItStands)
{
    simctl::Order o;
    Bytes stamp = o.Of32(0x10000);
    o.U32(stamp, 777);
    // The two bytes differ from each other and from those of every other k, so v(2) is {2, 102}. A
    // value that lands in a neighbour's variable or is shifted by a byte shows up in the
    // comparison.
    const auto v = [](uint8_t k) { return Val29({k, (uint8_t)(k + 100)}); };
    // An empty stamped means that the case doesn't look at time stamps. Otherwise it needs five
    // entries, like valid.
    struct RunCase {
        const char* what;
        std::vector<OutTag> tags;
        RTS_I32 result;
        std::vector<int> valid;   // of the five variables
        std::vector<bool> stamped; // carries the stamp 777
    };
    // A value that is too long is cut to two bytes and the walk goes on at the next tag, while one
    // that is too short ends the read. A stamp holds for the values after it: sent behind v(2), it
    // reaches indices 2, 3 and 4 but not 0 and 1.
    const std::vector<RunCase> table = {
        {"five whole values", {v(1), v(2), v(3), v(4), v(5), U16Tag(20, 0)}, 0, {1, 1, 1, 1, 1}, {}},
        {"a value longer than its variable, cut to it",
         {v(1), Val29({2, 102, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), v(3), v(4), v(5), U16Tag(20, 0)}, 0,
         {1, 1, 1, 1, 1}, {}},
        {"a time stamp in the middle", {v(1), v(2), OutTag::Data(34, stamp), v(3), v(4), v(5), U16Tag(20, 0)}, 0,
         {1, 1, 1, 1, 1}, {false, false, true, true, true}},
        {"a per-variable result in the middle", {v(1), v(2), U16Tag(32, 5), v(4), v(5), U16Tag(20, 0)}, 0,
         {1, 1, 0, 1, 1}, {}},
        {"a quality in the middle", {v(1), v(2), Val29({3, 103}, 4), v(4), v(5)}, -1, {1, 1, 0, 0, 0}, {}},
        {"a value shorter than its variable", {v(1), v(2), Val29({}), v(4), v(5)}, -1, {1, 1, 0, 0, 0}, {}},
        {"a tag of another kind between values", {v(1), U32Tag(99, 5), v(2), v(3), v(4), v(5), U16Tag(20, 0)}, 0,
         {1, 1, 1, 1, 1}, {}},
        {"more values than variables", {v(1), v(2), v(3), v(4), v(5), v(6), v(7), U16Tag(20, 0)}, 0,
         {1, 1, 1, 1, 1}, {}},
    };
    for (const RunCase& c : table) {
        SCOPED_TRACE(c.what);
        t.replies.clear();
        PLCCOM_VARLIST h = Define(5, 0, 0x210, 2);
        t.replies.push_back(ReadReply(c.tags));
        EXPECT_EQ(c.result, Read(h));
        const V3VarList* l = t.List(h);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(c.valid[i], l->ppValues[i][KIT_VALUE_VALID_OFFSET]) << i;
            const uint8_t k = (uint8_t)(i + 1);
            if (c.valid[i] != 0) {
                EXPECT_EQ((Bytes{k, (uint8_t)(k + 100)}), ValueOf(l->ppValues[i], 2)) << i;
            }
            RTS_UI32 ts = 0;
            std::memcpy(&ts, l->ppValues[i] + KIT_VALUE_TIME_OFFSET, 4);
            // Stamps are compared only for valid variables in cases that list them. The test is
            // whether the stamp equals 777, so any other content counts as not stamped.
            if (c.valid[i] != 0 && !c.stamped.empty()) {
                EXPECT_EQ(c.stamped[i], ts == 777u) << i;
            }
        }
        t.DeleteVarList(h, 1);
    }
}

TEST_F(V3ListHostile, APeerThatNeverAnswersOrAnswersAnotherServiceFails)
{
    PLCCOM_VARLIST h = Define(2);
    EXPECT_EQ(-1, Read(h)); // no reply queued
    // The contents would make a perfect read reply for both variables. Only the service number, 4
    // instead of 3, is wrong, so the failure must come from that check.
    t.replies.push_back(Reply(0x89, 4, {Val29({1, 1, 1, 1}), Val29({2, 2, 2, 2}), U16Tag(20, 0)}));
    EXPECT_EQ(-1, Read(h)); // another service's reply reads nothing
    EXPECT_TRUE(LogContains("only 0 of 2 symbols read"));
    EXPECT_FALSE(ValidOf(t.List(h)->ppValues[0]));
    // a definition that is never answered leaves no list
    names = {"Application.PLC_PRG.x"};
    ptrs = {names[0].c_str()};
    RTS_I32 r = 99;
    EXPECT_EQ(nullptr, t.DefineVarList(ptrs.data(), 1, 0, 0, &r));
    EXPECT_EQ(-1, r);
    Bytes a(4), b(4);
    RTS_UI8* in[2] = {a.data(), b.data()};
    // No reply is queued for this write either, and the list from the first definition is still
    // there to be written.
    EXPECT_EQ(-1, t.WriteVarList(h, 2, in, nullptr));
}

TEST_F(V3ListHostile, AnExtensionTheControllerAnswersAsANewListIsRolledBack)
{
    PLCCOM_VARLIST h = Define(2);
    const char* more[1] = {"Application.PLC_PRG.z"};
    // The answer has the form of a fresh definition, with tags 16 and 19 in front of the variable.
    // Id 30 must not join the list, which keeps its two variables.
    t.replies.push_back(DefineReply({U32Tag(16, 7), U32Tag(19, 0x210), Var27(8, 4, 30), U16Tag(20, 0)}));
    RTS_UI8** values = nullptr;
    EXPECT_EQ(-2, t.AddVarsToVarList(h, more, 1, &values));
    EXPECT_EQ(2u, t.List(h)->ulTotal);
    EXPECT_TRUE(LogContains("DefineVarListBase: AddVarsToVarList called, but this is not supported by the PLC"));
}

TEST_F(V3ListHostile, ANameTooLongForAnEmptyRequestFailsTheDefinition)
{
    std::string huge = "Application.PLC_PRG." + std::string(5000, 'n');
    const char* one[1] = {huge.c_str()};
    RTS_I32 r = 99;
    EXPECT_EQ(nullptr, t.DefineVarList(one, 1, 0, 0, &r));
    EXPECT_EQ(-1, r);
    // The name has 5020 characters, 20 of prefix and 5000 of n. The definition fails before
    // anything is sent, so there is no half-made list to delete on the controller.
    EXPECT_TRUE(t.requests.empty());
}

TEST_F(V3ListHostile, RemoveAnswered770LeavesTheLocalListUnchanged)
{
    PLCCOM_VARLIST h = Define(3);
    t.replies.push_back(Reply(0x89, 11, {U16Tag(20, 770)}));
    const RTS_UI32 idx[1] = {1};
    RTS_UI8** values = nullptr;
    // -2 is the result for the controller's 770, apart from the -1 that the runtime error gives
    // below. The caller can tell the two failures from each other.
    EXPECT_EQ(-2, t.RemoveVarsFromVarList(h, idx, 1, &values));
    EXPECT_EQ(3u, t.List(h)->ulTotal);
    // Had index 1 been taken out, id 13 would have moved up to it. Finding 12 shows that neither
    // the order nor the count was touched.
    EXPECT_EQ(12u, t.List(h)->pInfo[1].ulVarId);
    t.replies.push_back(Reply(0x89, 11, {U16Tag(PLCCOM3_TAG_RUNTIME_ERROR, 5)}));
    EXPECT_EQ(-1, t.RemoveVarsFromVarList(h, idx, 1, &values));
    EXPECT_EQ(3u, t.List(h)->ulTotal);
}

TEST_F(V3ListHostile, ABigEndianHostSetsFlag1InDefinitionsAndWritesByName)
{
    // This has to come before Define, since the flag checked below travels in the define request.
    t.SetHostBig();
    PLCCOM_VARLIST h = Define(1);
    ASSERT_NE(h, nullptr);
    auto define = Request(0);
    ASSERT_NE(nullptr, FirstTag(define, 19));
    EXPECT_EQ(PLCCOM3_VL_BASE | PLCCOM3_VL_BIG_ENDIAN_HOST, U32Of(FirstTag(define, 19)->data, false));
    const char* n[1] = {"%MW10"};
    Bytes v(2);
    RTS_UI8* in[1] = {v.data()};
    t.replies.push_back(WriteReply({U16Tag(32, 0), U16Tag(20, 0)}));
    EXPECT_EQ(0, t.WriteVars(n, 1, in, nullptr));
    auto write = Request(t.requests.size() - 1);
    ASSERT_NE(nullptr, FirstTag(write, 19));
    EXPECT_EQ(PLCCOM3_WV_BIG_ENDIAN_HOST, U32Of(FirstTag(write, 19)->data, false));
    // a write whose variable is not confirmed fails
    t.replies.push_back(WriteReply({U16Tag(20, 0)}));
    // The reply says 0 for the whole write but has no tag 32 for the variable. The overall result
    // alone is not taken as proof that the value was written.
    EXPECT_EQ(-1, t.WriteVars(n, 1, in, nullptr));
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

TEST_F(V3ListHostile, WriteCodesEndTheWriteWithTheirResults)
{
    // The two ways to write share the replies but not all results: codes 34 and 2307 give -528 and
    // -529 for a list and plain -1 for a write by name.
    struct Case {
        std::vector<OutTag> tags;
        RTS_I32 list;  // WriteVarList
        RTS_I32 names; // WriteVars
        const char* line;
    };
    const std::vector<Case> table = {
        {{U16Tag(32, 0), U16Tag(32, 0), U16Tag(20, 27), U16Tag(20, 0)}, 0, 0, nullptr},
        {{U16Tag(32, 0), U16Tag(32, 15)}, -527, -527, "[TAG_IECVARACC_VAR_RESULT] failed: Result=15, symbol size did not match"},
        {{U16Tag(20, 34)}, -528, -1, "[TAG_IECVARACC_RESULT] failed: Result=34, consistency timeout expired"},
        {{U16Tag(20, 2307)}, -529, -1, "[TAG_IECVARACC_RESULT] failed: Result=2307, sync consistency not allowed by all applications"},
        {{U16Tag(PLCCOM3_TAG_RUNTIME_ERROR, 5)}, -1, -1, "[TAG_ERROR] failed: Result=5"},
        {{U16Tag(32, 7)}, -1, -1, "[TAG_IECVARACC_VAR_RESULT] failed: Result=7"},
    };
    // One list serves all cases, so a failed write must leave it usable. Define also fills ptrs
    // with the two names that WriteVars passes below.
    PLCCOM_VARLIST h = Define(2);
    Bytes a(4, 1), b(4, 2);
    RTS_UI8* in[2] = {a.data(), b.data()};
    for (const Case& c : table) {
        SCOPED_TRACE(c.list);
        t.replies.push_back(WriteReply(c.tags));
        EXPECT_EQ(c.list, t.WriteVarList(h, 2, in, nullptr));
        if (c.line != nullptr) {
            EXPECT_TRUE(LogContains(std::string("WriteVarList") + c.line));
        }
        // Each call takes one reply, so the same tags are queued a second time for the write by
        // name.
        t.replies.push_back(WriteReply(c.tags));
        EXPECT_EQ(c.names, t.WriteVars(ptrs.data(), 2, in, nullptr));
        if (c.line != nullptr) {
            EXPECT_TRUE(LogContains(std::string("WriteVars") + c.line));
        }
    }
}

} // namespace
} // namespace rts::test
