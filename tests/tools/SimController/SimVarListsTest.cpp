// The variable-list answers of the simulated controller that the list client
// is tested against: reboots, definitions by address, writes that recall
// address blocks, per-variable read and write results, and the faults that
// play a hostile controller. Requests are assembled by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "SimServiceCall.h"

using namespace simctl;
using namespace simtest;

namespace {

using SimVarLists = ServicesFixture;

// The read before the reboot has to succeed; otherwise result 16 afterwards would not show that
// the reboot dropped the list.
TEST_F(SimVarLists, RebootForgetsListsAndKeepsTheIdentity)
{
    const uint32_t identity = svc.ProjectIdentity();
    const uint32_t list = Define({kPrg + "bVar", kPrg + "iVar"});
    ASSERT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 0);
    svc.Reboot();
    EXPECT_EQ(svc.Lists(), 0u);
    EXPECT_EQ(svc.ProjectIdentity(), identity);
    EXPECT_EQ(Call(9, 3, U32(16, list)).U16Of(20), 16) << "the old list is unknown";
    EXPECT_EQ(Call(9, 2, U32(16, list)).U16Of(20), 16);
    // The request carries the identity read before the reboot, so result 0 shows that a client can
    // define again without asking for a new one.
    const Reply again = Call(9, 1, Cat({U32(19, 0x10048), U32(58, identity), NameTag(25, kPrg + "bVar")}));
    EXPECT_EQ(again.U16Of(20), 0) << "a definition with the kept identity is taken";
    // With a reused id, a client still holding the old one would read the new list by mistake.
    EXPECT_NE(again.U32Of(16), list) << "list ids are not handed out twice";
}

// The application id and identity bytes of tag 56, as the root browse hands them out.
Bytes ApplicationTag(const Reply& root)
{
    // A reply without tag 56 gives empty bytes, which add nothing to a request they are joined
    // into, so a caller that needs the application has to check for that.
    const InTag* t = root.Get(56);
    return t ? BlobTag(56, Bytes(t->data, t->data + t->len)) : Bytes{};
}

// Three u32 in this order: area, byte offset inside the area, size in bytes. stVar.y, the second
// four bytes of area 9, is therefore Address(9, 4, 4).
Bytes Address(uint32_t area, uint32_t offset, uint32_t size)
{
    Bytes b;
    PutU32(b, area);
    PutU32(b, offset);
    PutU32(b, size);
    return BlobTag(65, b);
}

// The length counts the data alone and not itself: Value({7, 0}) holds the number 2 and then the
// bytes 7, 0.
Bytes Value(const Bytes& data) // tag 30: u32 length, the bytes
{
    Bytes b;
    PutU32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return BlobTag(30, b);
}

// One request mixes good and bad addresses: a refused one gets its own tag 28 and does not spoil
// the definition of the others.
TEST_F(SimVarLists, DefinitionsByAddressResolveWholeVariablesAndRangesInsideThem)
{
    const Bytes app = ApplicationTag(Call(9, 7, {}));
    ASSERT_FALSE(app.empty());
    // iVar fills bytes 0 and 1 of area 2, so offset 1 with size 2 would end at byte 3 and is
    // refused, although it starts inside the variable.
    struct Case {
        const char* what;
        uint32_t area, offset, size;
        uint16_t refused; // 0: taken
        uint32_t cls;
    } cases[] = {
        {"iVar whole", 2, 0, 2, 0, kClassInt},
        {"stVar.y", 9, 4, 4, 0, kClassReal},
        {"aVar[2]", 8, 2, 2, 0, kClassInt},
        {"past the end of iVar", 2, 1, 2, 16, 0},
        {"an area nobody has", 99, 0, 1, 16, 0},
        {"size 0", 2, 0, 0, 16, 0},
    };
    // Tag 24 carries the number of addresses that follow, six here and one in the next test, so a
    // new case has to raise it. The application goes ahead of the addresses it holds for.
    Bytes req = Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), U32(24, 6), app});
    for (const Case& c : cases)
        req = Cat({req, Address(c.area, c.offset, c.size)});
    const Reply def = Call(9, 1, req);
    const uint32_t list = def.U32Of(16);
    // Taken addresses answer in tag 27 and refused ones in tag 28, each kind numbered from 0 in
    // request order, so each needs its own counter: the fourth case is looked up as tag 28 number
    // 0.
    size_t taken = 0, refused = 0;
    std::vector<uint32_t> ids;
    for (const Case& c : cases) {
        if (c.refused) {
            EXPECT_EQ(def.U16Of(28, refused++), c.refused) << c.what;
            continue;
        }
        const InTag* t = def.Get(27, taken++);
        ASSERT_TRUE(t) << c.what;
        // Tag 27 holds three u32: the class at 0, the size at 4 and the variable id at 8. The ids
        // are kept because the write below addresses an entry by its id.
        EXPECT_EQ(GetU32(t->data), c.cls) << c.what;
        EXPECT_EQ(GetU32(t->data + 4), c.size) << c.what;
        ids.push_back(GetU32(t->data + 8));
    }
    EXPECT_EQ(ids[0], 2u) << "a whole variable keeps its own id";
    // Ranges inside a variable cannot share an id, or a write by id could not tell them apart.
    EXPECT_NE(ids[1], ids[2]);
    // The overall result stays 0 although three of the six addresses were refused.
    EXPECT_EQ(def.U16Of(20), 0);

    // the ranges read and write the bytes of their variables
    ASSERT_TRUE(svc.SetValue(kPrg + "stVar", {0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}));
    // The list holds just the three taken addresses, hence three values before the result.
    const Reply rd = Call(9, 3, U32(16, list));
    ASSERT_EQ(rd.Ids(), (std::vector<uint32_t>{29, 29, 29, 20}));
    // The value starts 4 bytes into tag 29, behind the quality. Bytes 4 to 7 of stVar are A1 A2 A3
    // A4, which read little-endian as 0xA4A3A2A1.
    EXPECT_EQ(GetU32(rd.Get(29, 1)->data + 4), 0xA4A3A2A1u);
    EXPECT_EQ(GetU16(rd.Get(29, 2)->data + 4), 20) << "aVar[2] of 10, 20, 30";
    // Tag 31 names the entry for the first value, and the second value goes to the entry after it
    // in the list: 1, 2, 3, 4 to stVar.y and 7, 0 to aVar[2].
    const Reply wr = Call(9, 4, Cat({U32(16, list), U32(31, ids[1]), Value({1, 2, 3, 4}), Value({7, 0})}));
    EXPECT_EQ(wr.Ids(), (std::vector<uint32_t>{32, 32, 20}));
    // The first four bytes stay 0: a write to a range leaves the rest of its variable alone.
    EXPECT_EQ(*svc.GetValue(kPrg + "stVar"), (Bytes{0, 0, 0, 0, 1, 2, 3, 4}));
    const Bytes arr = *svc.GetValue(kPrg + "aVar");
    EXPECT_EQ(Bytes(arr.begin() + 2, arr.begin() + 4), (Bytes{7, 0}));
}

// The order of the calls matters, because an accepted application stays in force: the first define
// must run before any good one, and the last passes thanks to the good one before it.
TEST_F(SimVarLists, AnAddressNeedsItsApplicationIdentity)
{
    const uint32_t identity = svc.ProjectIdentity();
    auto define = [&](const Bytes& app) {
        return Call(9, 1, Cat({U32(19, 0x10048), U32(58, identity), U32(24, 1), app, Address(2, 0, 2)}));
    };
    EXPECT_EQ(define({}).U16Of(28), 20) << "no tag 56 yet";
    Bytes wrong = ApplicationTag(Call(9, 7, {}));
    // One flipped bit keeps the tag's length, so the refusal comes from comparing the content and
    // not from a malformed tag.
    wrong.back() ^= 1;
    EXPECT_EQ(define(wrong).U16Of(28), 20) << "identity bytes of another project";
    const Reply good = define(ApplicationTag(Call(9, 7, {})));
    EXPECT_FALSE(good.Get(28));
    EXPECT_TRUE(good.Get(27));
    EXPECT_TRUE(define({}).Get(27)) << "the application holds for the addresses after it, request by request";
}

// A block returned by a write by name can replace the name in later writes, until a download
// changes the project.
TEST_F(SimVarLists, WritesByNameRecallAddressBlocks)
{
    // The value 0x1000 in tag 19 asks for the blocks; the write further down that sends 0 there
    // gets none. The identity is fixed here, so this head goes stale with the download.
    Bytes head = Cat({U32(19, 0x1000), U32(58, svc.ProjectIdentity())});
    // The unknown name gets result 16 and no block, and the write before it still succeeds.
    const Reply first = Call(9, 4, Cat({head, TextTag(33, kPrg + "diVar"), Value({1, 2, 3, 4}),
                                         TextTag(33, kPrg + "nope"), Value({1})}));
    EXPECT_EQ(first.Ids(), (std::vector<uint32_t>{38, 32, 32, 20})) << "the block comes before its variable's result";
    EXPECT_EQ(first.U16Of(32, 0), 0);
    EXPECT_EQ(first.U16Of(32, 1), 16);
    const InTag* block = first.Get(38);
    ASSERT_TRUE(block);
    const Bytes blockBytes(block->data, block->data + block->len);

    // The block stands where the name stood, and the reply does not hand out another one.
    const Reply again = Call(9, 4, Cat({head, BlobTag(38, blockBytes), Value({5, 6, 7, 8})}));
    EXPECT_EQ(again.Ids(), (std::vector<uint32_t>{32, 20}));
    EXPECT_EQ(again.U16Of(32), 0);
    EXPECT_EQ(*svc.GetValue(kPrg + "diVar"), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(Call(9, 4, Cat({U32(19, 0), TextTag(33, kPrg + "diVar"), Value({1, 2, 3, 4})})).Ids(),
              (std::vector<uint32_t>{32, 20}))
        << "no block without the flag";

    // After the download two checks are told apart: the old head fails as a whole in tag 20, while
    // the new identity with the old block gets past that and fails for the variable in tag 32.
    svc.Download();
    EXPECT_EQ(Call(9, 4, Cat({head, BlobTag(38, blockBytes), Value({5, 6, 7, 8})})).U16Of(20), 20)
        << "the project identity of tag 58 is checked";
    EXPECT_EQ(Call(9, 4, Cat({U32(19, 0x1000), U32(58, svc.ProjectIdentity()), BlobTag(38, blockBytes),
                               Value({5, 6, 7, 8})}))
                  .U16Of(32),
              16)
        << "a block of the old project";
}

// iVar is the middle one of three variables, so a fault that hit a neighbour or shifted the order
// of the tags would show.
TEST_F(SimVarLists, PerVariableReadResultsQualityAndTimeStamp)
{
    struct Case {
        const char* what;
        uint16_t varResult;
        uint32_t quality;
        // In a full read a variable's error in tag 32 comes before its tag 29, which is still
        // sent; in a change-only read the error takes the value's place. Bad quality is no error:
        // it travels inside tag 29 and adds no tag 32.
        std::vector<uint32_t> full, changed; // tags of a full read and of a change-only read of iVar
    } cases[] = {
        {"unknown variable", 16, 0, {29, 32, 29, 20}, {31, 32, 20}},
        {"variable error", 1, 0, {29, 32, 29, 20}, {31, 32, 20}},
        {"bad quality", 0, 7, {29, 29, 29, 20}, {31, 29, 20}},
    };
    for (const Case& c : cases) {
        // The faults of the round before are cleared first, so that the list is defined without
        // them.
        cfg.faults = {};
        // Defined with 0x4, the list answers a plain read with changes alone. The read below that
        // sends tag 19 without this bit gets all three values and sets what later changes are
        // measured against.
        const uint32_t list = Define({kPrg + "bVar", kPrg + "iVar", kPrg + "diVar"}, 0x10048 | 0x4);
        cfg.faults.variable = kPrg + "iVar";
        cfg.faults.readVarResult = c.varResult;
        cfg.faults.readQuality = c.quality;
        const Reply full = Call(9, 3, Cat({U32(19, 0x10048), U32(16, list)}));
        EXPECT_EQ(full.Ids(), c.full) << c.what;
        if (c.varResult) {
            EXPECT_EQ(full.U16Of(32), c.varResult) << c.what;
        }
        EXPECT_EQ(full.U32Of(29, 1), c.quality) << c.what;
        EXPECT_EQ(full.U32Of(29, 0), 0u) << c.what << ": the other variables are good";
        // The first byte becomes 16, 1 and 7 in turn. Nothing else is written, so the change-only
        // read names iVar alone.
        svc.SetValue(kPrg + "iVar", {uint8_t(c.varResult + c.quality), 1}); // another value each round
        EXPECT_EQ(Call(9, 3, U32(16, list)).Ids(), c.changed) << c.what;
    }
    cfg.faults = {};
    cfg.faults.readTimeStamp = 0x12345678;
    const Reply stamped = Call(9, 3, U32(16, Define({kPrg + "bVar"})));
    // The time stamp comes once, ahead of the values: 8 bytes, with the injected number in the
    // second u32.
    ASSERT_EQ(stamped.Ids(), (std::vector<uint32_t>{34, 29, 20}));
    ASSERT_EQ(stamped.Get(34)->len, 8u);
    EXPECT_EQ(stamped.U32Of(34), 0x10000u);
    EXPECT_EQ(GetU32(stamped.Get(34)->data + 4), 0x12345678u);
}

// A result for the whole request leaves tag 20 alone in the reply, while a result for one variable
// leaves the other's write at 0.
TEST_F(SimVarLists, InjectedWriteResults)
{
    struct Case {
        const char* what;
        uint16_t result, varResult;
        std::vector<uint32_t> tags;
    } cases[] = {
        {"consistency time-out", 34, 0, {20}},
        {"synchronised consistency refused", 2307, 0, {20}},
        {"size mismatch of one variable", 0, 15, {32, 32, 20}},
    };
    for (const Case& c : cases) {
        cfg.faults = {};
        const uint32_t list = Define({kPrg + "iVar", kPrg + "diVar"});
        // Starting from 0, 0 makes a write of 9, 9 that slipped through visible at the end of the
        // round.
        svc.SetValue(kPrg + "iVar", {0, 0});
        cfg.faults.variable = kPrg + "iVar";
        cfg.faults.writeResult = c.result;
        cfg.faults.writeVarResult = c.varResult;
        // Id 2 is iVar, the first entry, so the second value falls to diVar.
        const Reply wr = Call(9, 4, Cat({U32(19, 0x10048), U32(16, list), U32(31, 2), Value({9, 9}), Value({1, 2, 3, 4})}));
        EXPECT_EQ(wr.Ids(), c.tags) << c.what;
        if (c.result) {
            EXPECT_EQ(wr.U16Of(20), c.result) << c.what;
        } else {
            EXPECT_EQ(wr.U16Of(32, 0), c.varResult) << c.what;
            EXPECT_EQ(wr.U16Of(32, 1), 0) << c.what;
        }
        EXPECT_EQ(*svc.GetValue(kPrg + "iVar"), (Bytes{0, 0})) << c.what << ": nothing written";
    }
    // The fault still names iVar, and writeResult is still 0 from the last round, so the error
    // shows up for the variable and not for the request.
    cfg.faults.writeVarResult = 15;
    const Reply byName = Call(9, 4, Cat({U32(19, 0), TextTag(33, kPrg + "iVar"), Value({9, 9})}));
    EXPECT_EQ(byName.U16Of(32), 15) << "writes by name too";
}

// The list order diVar, bVar, iVar differs from the ids 3, 1, 2, so the order of a reply tells
// which of the two it follows.
TEST_F(SimVarLists, ChangedIdsInListOrderAndOneBehindThePosition)
{
    const uint32_t list = Define({kPrg + "diVar", kPrg + "bVar", kPrg + "iVar"}, 0x10048 | 0x4);
    // The full read settles what counts as unchanged; the next read then reports just the two
    // variables set after it.
    Call(9, 3, Cat({U32(19, 0x10048), U32(16, list)}));
    // iVar is set before diVar, yet diVar is reported first: the time of the write does not decide
    // the order either.
    svc.SetValue(kPrg + "iVar", {4, 4});
    svc.SetValue(kPrg + "diVar", {3, 3, 3, 3});
    const Reply changed = Call(9, 3, U32(16, list));
    ASSERT_EQ(changed.Ids(), (std::vector<uint32_t>{31, 29, 31, 29, 20}));
    EXPECT_EQ(changed.U32Of(31, 0), 3u) << "diVar, defined first, although the model holds it after iVar";
    EXPECT_EQ(changed.U32Of(31, 1), 2u);

    // With this fault a change is followed by the entry one position before it, changed or not, so
    // a client sees the positions run backwards.
    cfg.faults.changedBehind = true;
    EXPECT_EQ(Call(9, 3, U32(16, list)).Ids(), (std::vector<uint32_t>{20})) << "nothing changed, nothing behind";
    svc.SetValue(kPrg + "bVar", {0});
    const Reply behind = Call(9, 3, U32(16, list));
    ASSERT_EQ(behind.Ids(), (std::vector<uint32_t>{31, 29, 31, 29, 20}));
    EXPECT_EQ(behind.U32Of(31, 0), 1u) << "bVar at position 1";
    EXPECT_EQ(behind.U32Of(31, 1), 3u) << "then diVar, at position 0, behind it";
}

TEST_F(SimVarLists, HostileDefineAndReadReplies)
{
    // 0xFFFFFFF9 lies 7 below 2^32, so a client that adds 7 or more to it in 32 bits wraps round
    // to a small number. bVar keeps its true size of 1, since the fault names iVar.
    cfg.faults.defineSize = 0xFFFFFFF9;
    cfg.faults.variable = kPrg + "iVar";
    Reply wrap = Call(9, 1, Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), NameTag(25, kPrg + "bVar"),
                                 NameTag(25, kPrg + "iVar")}));
    ASSERT_EQ(wrap.Ids(), (std::vector<uint32_t>{16, 19, 27, 27, 20}));
    EXPECT_EQ(GetU32(wrap.Get(27, 0)->data + 4), 1u);
    EXPECT_EQ(GetU32(wrap.Get(27, 1)->data + 4), 0xFFFFFFF9u);
    cfg.faults = {};

    cfg.faults.defineNoProgress = true;
    const Reply none = Call(9, 1, Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), NameTag(25, kPrg + "bVar")}));
    EXPECT_EQ(none.Ids(), (std::vector<uint32_t>{16, 19, 20}));
    EXPECT_EQ(none.U16Of(20), 27) << "more follows, and nothing was taken";
    // Going on with the same list id gets no further, so a client that repeats while it sees 27
    // would never end.
    EXPECT_EQ(Call(9, 1, Cat({U32(16, none.U32Of(16)), NameTag(25, kPrg + "bVar")})).Ids(), (std::vector<uint32_t>{16, 20}));
    cfg.faults = {};

    cfg.faults.defineExtraTags = true;
    const Reply extra = Call(9, 1, Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), NameTag(25, kPrg + "bVar")}));
    EXPECT_EQ(extra.Ids(), (std::vector<uint32_t>{16, 19, 27, 27, 20})) << "two tags 27 for one name";
    const Reply extraRefused =
        Call(9, 1, Cat({U32(19, 0x10048), U32(58, svc.ProjectIdentity()), NameTag(25, kPrg + "nope")}));
    EXPECT_EQ(extraRefused.Ids(), (std::vector<uint32_t>{16, 19, 28, 28, 20})) << "two tags 28 for one name";
    cfg.faults = {};

    // The list is defined while no fault is set, so the two read faults below meet a sound list.
    const uint32_t list = Define({kPrg + "diVar"});
    cfg.faults.shortValue = true;
    const Reply shortValue = Call(9, 3, U32(16, list));
    ASSERT_EQ(shortValue.Ids(), (std::vector<uint32_t>{29, 20}));
    EXPECT_EQ(shortValue.Get(29)->len, 4u) << "the quality and no value";
    cfg.faults = {};
    cfg.faults.readNoProgress = true;
    // Result 27 without a single value is the reading counterpart of the define that takes
    // nothing.
    const Reply stuck = Call(9, 3, U32(16, list));
    EXPECT_EQ(stuck.Ids(), (std::vector<uint32_t>{20}));
    EXPECT_EQ(stuck.U16Of(20), 27);
}

} // namespace
