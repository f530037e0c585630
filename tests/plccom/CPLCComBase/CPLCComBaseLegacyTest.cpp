// The legacy services of the base against a scripted SendService, in both
// byte orders: the request bytes each sends, how each reply is decoded, and
// replies that lie about their lengths, stop answering or never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "plccom/CPLCComBase/CPLCComBaseLegacy.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "support/LogCapture.h"
#include "support/SysFileTestSupport.h"
#include "tests/plccom/CPLCComBase/ScriptedSendService.h"

namespace {

// Each test runs once per byte order. The parameter goes to the scripted transport, and replies
// and expected requests are built with that same object's W16 and W32, so one table of bytes
// serves both orders. A test queues its exchanges with Reply or Fail, makes the call, then reads
// what was sent from t.requests.
class Legacy : public ::testing::TestWithParam<bool> {
  protected:
    ScriptedSendService t{GetParam()};
    rts::test::TempDir dir_;

    // The result word that opens many replies. Zero has the same bytes in either order, and any
    // other value in its place is a refusal.
    Bytes Ok() const { return t.W16(0); }
    // A command reply without error and with the given answer text.
    Bytes CommandReply(const std::string& text, RTS_UI8 error = 0) const
    {
        // Seven header bytes with the error in the second, then the text from offset 7 and its
        // terminator. Tests that need a text without a terminator build their bytes by hand.
        return Cat({{0x92, error, 0, 0, 0, 0, 0}, Txt(text), {0}});
    }
    // The header is three 16-bit words: result, more-flag and data length. With announced left at
    // -1 the length is the true one; any other value makes the header lie, as in UploadReply(0,
    // {'a', 'b'}, 3), which says 3 but carries 2 bytes.
    Bytes UploadReply(RTS_UI16 more, const Bytes& data, RTS_I32 announced = -1) const
    {
        return Cat({t.W16(0), t.W16(more), t.W16(announced < 0 ? (RTS_UI16)data.size() : (RTS_UI16)announced), data});
    }
};

INSTANTIATE_TEST_SUITE_P(ByteOrders, Legacy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HighByteFirst" : "LowByteFirst"; });

TEST_P(Legacy, PlainRequestsAndTheirReplies)
{
    struct Case {
        const char* what;
        // The argument is the place for the service result. Calls that have none ignore it, which
        // leaves the 99 set before the call in place.
        std::function<RTS_I32(RTS_I32*)> call;
        std::vector<Bytes> replies;
        Bytes request; // the last request sent; empty: none
        RTS_I32 ret;
        RTS_I32 result; // 99: not written
    };
    RTS_I32 status = 99;
    // The length fields of the file requests count the terminator: "abcde" is sent with 6, "a"
    // with 2, "bcd" with 4. A refusal by the controller returns 0 and puts -1 into the result,
    // while a failed exchange also shows in the return value. ResetPlc has no result to fill, so
    // its refusal comes back as -2.
    const Case cases[] = {
        {"status", [&](RTS_I32*) { return t.GetPlcStatus(&status); }, {Cat({Ok(), {4}})}, {0x10}, 0, 99},
        {"stop", [&](RTS_I32*) { return t.SetPlcStatus(0); }, {Ok()}, {0x03}, 0, 99},
        {"start", [&](RTS_I32*) { return t.SetPlcStatus(1); }, {Ok()}, {0x04}, 0, 99},
        {"another status is no request", [&](RTS_I32*) { return t.SetPlcStatus(2); }, {}, {}, -517, 99},
        {"reset", [&](RTS_I32*) { return t.ResetPlc(2); }, {Ok()}, {0x13, 2}, 0, 99},
        {"reset refused", [&](RTS_I32*) { return t.ResetPlc(1); }, {t.W16(3)}, {0x13, 1}, -2, 99},
        {"delete",
         [&](RTS_I32* r) { return t.FileDelete("abcde", r); },
         {Ok()},
         Cat({{0x36, 0}, t.W16(6), Txt("abcde"), {0}}),
         0,
         0},
        {"delete refused",
         [&](RTS_I32* r) { return t.FileDelete("abcde", r); },
         {t.W16(1)},
         Cat({{0x36, 0}, t.W16(6), Txt("abcde"), {0}}),
         0,
         -1},
        {"rename",
         [&](RTS_I32* r) { return t.FileRename("a", "bcd", r); },
         {Ok()},
         Cat({{0x35, 0}, t.W16(2), Txt("a"), {0}, t.W16(4), Txt("bcd"), {0}}),
         0,
         0},
        {"rename, no answer",
         [&](RTS_I32* r) { return t.FileRename("a", "b", r); },
         {},
         Cat({{0x35, 0}, t.W16(2), Txt("a"), {0}, t.W16(2), Txt("b"), {0}}),
         -1,
         -1},
        {"reload",
         [&](RTS_I32* r) { return t.ReloadBootproject(r); },
         {CommandReply("reload done")},
         Cat({{0x92, 0, 0, 0, 0}, Txt("reload"), {0}}),
         0,
         0},
        {"reload with an error byte",
         [&](RTS_I32* r) { return t.ReloadBootproject(r); },
         {CommandReply("reload done", 1)},
         Cat({{0x92, 0, 0, 0, 0}, Txt("reload"), {0}}),
         0,
         -1},
        {"reload, a reply too short for its text",
         [&](RTS_I32* r) { return t.ReloadBootproject(r); },
         {{0x92, 0, 0, 0}},
         Cat({{0x92, 0, 0, 0, 0}, Txt("reload"), {0}}),
         0,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists must start empty. An old request would hide that SetPlcStatus(2) sends
        // nothing, and an unused reply would answer the next row's call.
        t.requests.clear();
        t.script.clear();
        for (const Bytes& r : c.replies)
            t.Reply(r);
        RTS_I32 result = 99;
        EXPECT_EQ(c.ret, c.call(&result));
        EXPECT_EQ(c.result, result);
        // The last request is compared, not the first, and an empty expectation means that the
        // argument was turned down before any exchange.
        if (c.request.empty())
            EXPECT_TRUE(t.requests.empty());
        else
            EXPECT_EQ(c.request, t.requests.back());
    }
    // Filled by the first row from the byte behind the result word; the later rows leave it alone.
    EXPECT_EQ(4, status);
    t.Fail(-7);
    EXPECT_EQ(-7, t.GetPlcStatus(&status)) << "the exchange's own result";
}

// Checks the request sequence of a download: a first block 0x2F with the remote name, further
// blocks 0x30, then the checksum request 0x43. The blocks are taken apart again and joined, so a
// lost, doubled or misplaced byte shows up against the file content.
TEST_P(Legacy, DownloadSendsBlocksOfAThousandAndTheChecksum)
{
    // The sizes sit on both sides of the block limit: 999 and 1000 need one block, 1001 needs two,
    // and 2500 needs three of 1000, 1000 and 500 bytes.
    for (size_t size : {0u, 1u, 3u, 999u, 1000u, 1001u, 2500u}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The pattern repeats after 256 bytes, which does not divide 1000, so neighbouring blocks
        // differ and a swapped one is noticed. It also yields bytes above 127, which are negative
        // where char is signed.
        for (size_t i = 0; i < size; ++i)
            content[i] = (char)(i * 7 + 1);
        // 1 + 2 + 255 = 258. A sum over signed characters would take the last byte as -1 and give
        // 2.
        if (size == 3)
            content = std::string{1, 2, (char)255}; // checksum 258
        dir_.Write("f.bin", content);
        t.requests.clear();
        t.script.clear();
        // Five replies cover the longest case, which uses four: three blocks and the checksum. For
        // size 1000 the first reply holds the block length instead of 0, since both count as an
        // acceptance.
        for (int i = 0; i < 5; ++i)
            t.Reply(i == 0 && size == 1000 ? t.W16(1000) : Ok());
        RTS_I32 result = 99;
        EXPECT_EQ(0, t.DownloadFile((dir_ / "f.bin").c_str(), "dst.x", &result));
        // An empty file ends before the first request. The call itself still returns 0 and reports
        // the failure through the result.
        if (size == 0) {
            EXPECT_EQ(-1, result) << "an empty file";
            EXPECT_TRUE(t.requests.empty());
            continue;
        }
        EXPECT_EQ(0, result);
        // Rounds up: 1000 gives 1, 1001 gives 2 and 2500 gives 3.
        size_t blocks = (size + 999) / 1000;
        // One request per block plus the checksum. This has to be an ASSERT because the loop below
        // indexes the requests by block number.
        ASSERT_EQ(blocks + 1, t.requests.size());
        Bytes data;
        for (size_t b = 0; b < blocks; ++b) {
            const Bytes& r = t.requests[b];
            // The rest of the file, limited to a block: for 2500 bytes the third block has 2500 -
            // 2000 = 500.
            size_t len = std::min<size_t>(1000, size - b * 1000);
            // Code, more-flag and data length take 4 bytes. The first block adds a 2-byte name
            // length and the 6 bytes of the name, so its data starts at 12.
            size_t head = b == 0 ? 6 + 6 : 4; // the first block carries the name field "dst.x\0" of 6 bytes
            // Stops the test before the iterator ranges below could run past a shorter request.
            ASSERT_EQ(head + len, r.size());
            EXPECT_EQ(b == 0 ? 0x2F : 0x30, r[0]);
            EXPECT_EQ(b + 1 < blocks ? 1 : 0, r[1]) << "more-flag of block " << b;
            EXPECT_EQ(len, t.R16(r, 2));
            if (b == 0) {
                EXPECT_EQ(6, t.R16(r, 4));
                EXPECT_EQ(Cat({Txt("dst.x"), {0}}), Bytes(r.begin() + 6, r.begin() + 12));
            }
            data.insert(data.end(), r.begin() + head, r.end());
        }
        EXPECT_EQ(Txt(content), data);
        // The cast to an unsigned byte matters: without it, bytes above 127 would be subtracted
        // where char is signed.
        RTS_UI32 sum =
            std::accumulate(content.begin(), content.end(), 0u, [](RTS_UI32 a, char c) { return a + (RTS_UI8)c; });
        // Pins the sum to a number worked out by hand, so the expectation does not rest on the
        // accumulate call alone.
        if (size == 3) {
            EXPECT_EQ(258u, sum);
        }
        EXPECT_EQ(Cat({{0x43}, Txt("dst.x"), {0}, t.W32(4), t.W32(sum)}), t.requests.back());
    }
}

// Separates the two ways to fail. A local or refused transfer returns 0 with the reason in the
// result, whereas a dropped line gives the exchange's own code in both places.
TEST_P(Legacy, DownloadFailures)
{
    // 1500 bytes make two blocks, 1000 and 500, so a failure can be placed after the first one was
    // accepted.
    dir_.Write("f.bin", std::string(1500, 'a'));
    const std::string f = dir_ / "f.bin";
    RTS_I32 result = 99;
    EXPECT_EQ(0, t.DownloadFile((dir_ / "none").c_str(), nullptr, &result));
    EXPECT_EQ(-401, result);

    t.Reply(t.W16(7)); // neither 0 nor a full block
    EXPECT_EQ(0, t.DownloadFile(f.c_str(), "x", &result));
    EXPECT_EQ(-1, result);
    // The refusal ends the transfer at once: neither the second block nor the checksum follows.
    EXPECT_EQ(1u, t.requests.size());

    t.requests.clear();
    t.Reply(Ok());
    t.Fail(-9); // the line drops during the second block
    EXPECT_EQ(-9, t.DownloadFile(f.c_str(), "x", &result));
    EXPECT_EQ(-9, result);

    // Two accepted blocks lead up to the checksum request, which gets the third reply. A refusal
    // there fails the download although all data was taken.
    t.Reply(Ok());
    t.Reply(Ok());
    t.Reply(t.W16(1)); // the checksum is refused
    EXPECT_EQ(0, t.DownloadFile(f.c_str(), nullptr, &result));
    EXPECT_EQ(-1, result);
    // The compared range is the code byte, the name and its terminator, hence 2 + f.size(). The
    // 32-bit values behind it are left out here.
    EXPECT_EQ(Cat({{0x43}, Txt(f), {0}}), Bytes(t.requests.back().begin(), t.requests.back().begin() + 2 + f.size()))
        << "without a remote name the local one is used";
}

// Each row ends either with the full new content or with the earlier file untouched, whatever had
// already been received. Failures found in a reply return 0 and result -1; a failed exchange
// returns -1 as well.
TEST_P(Legacy, UploadWritesTheWholeFileOrNothing)
{
    const std::string local = dir_ / "up.bin";
    const std::string part = local + PLCCOM_UPLOAD_SUFFIX;
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        RTS_I32 ret;
        RTS_I32 result;
        std::string file; // what the local file holds after; "old" it kept
    };
    const Bytes big(1000, 'b');
    // The failing rows differ in when the trouble comes. Some fail on the first reply, others
    // after data was accepted, such as 1000 good bytes followed by a reply that announces 600 and
    // holds 1. A more-flag with no data is also a failure, because such replies make no progress
    // and could go on without end.
    const Case cases[] = {
        {"one reply of two bytes", {UploadReply(0, {'h', 'i'})}, 0, 0, "hi"},
        {"an empty file", {UploadReply(0, {})}, 0, 0, ""},
        {"several replies",
         {UploadReply(1, big), UploadReply(1, {'x'}), UploadReply(0, {'y', 'z'})},
         0,
         0,
         std::string(1000, 'b') + "xyz"},
        {"a reply shorter than it says", {UploadReply(0, {'a', 'b'}, 3)}, 0, -1, "old"},
        {"a later reply shorter than it says", {UploadReply(1, big), UploadReply(0, {'a'}, 600)}, 0, -1, "old"},
        {"a reply shorter than its header", {{0, 0, 0}}, 0, -1, "old"},
        {"the controller refuses", {Cat({t.W16(5), t.W16(0), t.W16(0)})}, 0, -1, "old"},
        {"more announced with nothing in it", {UploadReply(1, {'a'}), UploadReply(1, {})}, 0, -1, "old"},
        {"no answer after the first block", {UploadReply(1, {'a'})}, -1, -1, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, since a successful one replaces it. The text tells an
        // untouched file from one that was emptied.
        dir_.Write("up.bin", "old");
        t.requests.clear();
        t.script.clear();
        for (const Bytes& r : c.replies)
            t.Reply(r);
        RTS_I32 result = 99;
        EXPECT_EQ(c.ret, t.UploadFile("src.bin", local.c_str(), &result));
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.file, dir_.Read("up.bin"));
        // The suffix macro is a string literal joined to the name at compile time, giving the path
        // that holds data until the transfer is complete.
        EXPECT_FALSE(dir_.Exists("up.bin" PLCCOM_UPLOAD_SUFFIX)) << "no partial file stays";
        ASSERT_FALSE(t.requests.empty());
        // "src.bin\0" is 8 bytes, already even.
        EXPECT_EQ(Cat({{0x31, 0}, t.W16(8), Txt("src.bin"), {0}}), t.requests[0]);
        // Follow-up requests carry no name or position; the controller is just asked for the next
        // piece.
        for (size_t i = 1; i < t.requests.size(); ++i)
            EXPECT_EQ((Bytes{0x32, 0}), t.requests[i]);
    }
    // Without a local name the remote name (the caller's) is the local path, with a log line.
    const std::string remote = dir_ / "same.bin";
    t.Reply(UploadReply(0, {'o', 'k'}));
    RTS_I32 result = 99;
    EXPECT_EQ(0, t.UploadFile(remote.c_str(), nullptr, &result));
    EXPECT_EQ(0, result);
    EXPECT_EQ("ok", dir_.Read("same.bin"));
    // The length counts the terminator and is rounded up to even: a path of 7 characters gives (7
    // + 2) & ~1 = 8, one of 8 gives 10. The comparison stops after four bytes, at the end of the
    // length field.
    EXPECT_EQ(Cat({{0x31, 0}, t.W16((RTS_UI16)((remote.size() + 2) & ~1u))}),
              Bytes(t.requests.back().begin(), t.requests.back().begin() + 4));
}

// The buffer works in both directions. A name in it goes into the command, and the name found in
// the controller's answer is written back over it. The answer is plain text, so the result code
// comes from matching its wording.
TEST_P(Legacy, RetainAnswersAndTheBufferRule)
{
    struct Case {
        bool save;
        std::string name; // the buffer's content before
        RTS_UI32 size;
        std::string answer;
        RTS_I32 result;
        std::string after;
    };
    // A name fits if it is at least two characters shorter than the buffer. Lack of room is
    // reported before the error in the answer: "q.ret" in 4 bytes gives -402, not -401. Answers
    // that name no file leave an empty text, a trailing line end is not part of the name, and the
    // wording for saving is not accepted when restoring.
    const Case cases[] = {
        {true, "", 64, "retains stored in file r.ret", 0, "r.ret"},
        {true, "mine.ret", 64, "retains stored in file mine.ret\r\n", 0, "mine.ret"},
        {true, "", 8, "retains stored in file abcdefg", -402, ""},   // 7 characters in 8 bytes
        {true, "", 8, "retains stored in file abcdef", 0, "abcdef"}, // 6 fit
        {true, "x", 64, "ERROR: no program loaded", -515, ""},
        {true, "", 64, "ERROR: file <q.ret> could not be opened!", -401, "q.ret"},
        {true, "", 4, "ERROR: file <q.ret> could not be opened!", -402, ""},
        {true, "", 64, "something else", -1, ""},
        {false, "", 64, "retains restored out of file r.ret", 0, "r.ret"},
        {false, "", 64, "ERROR: no program loaded", -515, ""},
        {false, "", 64, "ERROR: file <z> could not be opened!", -401, "z"},
        {false, "", 64, "ERROR: retain size didn't match to file <z.ret>!", -524, "z.ret"},
        {false, "", 64, "retains stored in file r.ret", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Zero-filled, so the name copied in is terminated without a further step.
        std::vector<char> buf(c.size, '\0');
        std::copy(c.name.begin(), c.name.end(), buf.begin());
        t.requests.clear();
        t.Reply(CommandReply(c.answer));
        RTS_I32 result = 99;
        RTS_I32 r = c.save ? t.RetainSave(buf.data(), c.size, nullptr, &result)
                           : t.RetainRestore(buf.data(), c.size, nullptr, &result);
        EXPECT_EQ(0, r);
        EXPECT_EQ(c.result, result);
        // With -402 the buffer must keep what it held before, so the expected text is the input
        // and not the last column.
        EXPECT_EQ(c.result == -402 ? c.name : c.after, std::string(buf.data()));
        // The name follows the command after one space, as in "saveretain mine.ret"; with an empty
        // buffer the command stands alone.
        std::string cmd = std::string(c.save ? "saveretain" : "restoreretain") + (c.name.empty() ? "" : " " + c.name);
        EXPECT_EQ(Cat({{0x92, 0, 0, 0, 0}, Txt(cmd), {0}}), t.requests.at(0));
    }
    char buf[16] = "";
    RTS_I32 result = 99;
    // The text alone would be a success, but the error byte overrides it.
    t.Reply(CommandReply("retains stored in file r.ret", 2));
    EXPECT_EQ(0, t.RetainSave(buf, sizeof(buf), nullptr, &result));
    EXPECT_EQ(-1, result) << "an error byte";
    // Here the exchange's code goes to the return value while the result stays at a plain -1,
    // unlike in a download, where both get it.
    t.Fail(-2);
    EXPECT_EQ(-2, t.RetainRestore(buf, sizeof(buf), nullptr, &result));
    EXPECT_EQ(-1, result);
}

// The texts may follow the two numbers directly or after 16 further bytes. The decoder has to find
// out which from the content, and it must cope with replies that hold fewer texts or none.
TEST_P(Legacy, ProjectInformationAtByteTenOrTwentySix)
{
    // Result word and two 32-bit numbers: 2 + 4 + 4 = 10 bytes, the first possible text position.
    // The first number has four different bytes, so a wrong order would read 0x04030201.
    const Bytes nums = Cat({Ok(), t.W32(0x01020304), t.W32(77)});
    // The fifth text has no terminator, so the end of the reply has to close it.
    const Bytes texts = Cat({Txt("Proj_1"), {0}, Txt("Me"), {0}, Txt("v1.0"), {0}, Txt("x y"), {0}, Txt("last")});
    struct Case {
        const char* what;
        Bytes reply;
        bool record;
        std::vector<std::string> texts;
    } cases[] = {
        {"texts at 10", Cat({nums, texts}), true, {"Proj_1", "Me", "v1.0", "x y", "last"}},
        {"texts at 26", Cat({nums, Bytes(16, 0xEE), texts}), true, {"Proj_1", "Me", "v1.0", "x y", "last"}},
        {"no text passes", Cat({nums, Bytes(20, 0xEE)}), true, {}},
        {"fewer texts than five", Cat({nums, Txt("Only")}), true, {"Only"}},
        {"numbers only", nums, true, {}},
        {"too short", Cat({Ok(), {1, 2, 3}}), false, {}},
        {"refused", Cat({t.W16(1), t.W32(1), t.W32(2)}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.Reply(c.reply);
        // Starts as a pointer that is not null, so that a null afterwards proves the call wrote
        // it. It is not followed before the call.
        PrjInfo* info = reinterpret_cast<PrjInfo*>(&t);
        EXPECT_EQ(0, t.GetPrjInfo(&info));
        ASSERT_EQ(c.record, info != nullptr);
        if (info == nullptr)
            continue;
        EXPECT_EQ(0x01020304u, info->ulValue1);
        EXPECT_EQ(77u, info->ulValue2);
        // Slots without a text are null, not empty strings.
        for (size_t i = 0; i < 5; ++i) {
            if (i < c.texts.size())
                EXPECT_STREQ(c.texts[i].c_str(), info->apszText[i]);
            else
                EXPECT_EQ(nullptr, info->apszText[i]);
        }
    }
    PrjInfo* info = nullptr;
    EXPECT_EQ(-1, t.GetPrjInfo(&info)) << "no answer";
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(-517, t.GetPrjInfo(nullptr));
}

// The controller's entry count is not believed on its own: every entry, a kind byte and a
// terminated name, must lie inside the reply. If one does not, there is no list at all instead of
// a partial one.
TEST_P(Legacy, DirectoryListingIsBoundByTheReply)
{
    const Bytes head = Cat({Ok(), t.W16(0)});
    struct Case {
        const char* what;
        Bytes reply;
        RTS_I32 result;
        std::vector<std::pair<std::string, RTS_UI8>> entries;
    } cases[] = {
        {"two entries",
         Cat({head, t.W16(2), {1}, Txt("sub"), {0}, {0}, Txt("f.txt"), {0}}),
         0,
         {{"sub", 1}, {"f.txt", 0}}},
        {"empty", Cat({head, t.W16(0)}), 0, {}},
        {"a count beyond the entries", Cat({head, t.W16(3), {0}, Txt("a"), {0}}), -1, {}},
        {"a name without its terminator", Cat({head, t.W16(1), {0}, Txt("abc")}), -1, {}},
        {"refused", Cat({t.W16(1), t.W16(0), t.W16(0)}), -1, {}},
        {"too short", Cat({Ok()}), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.requests.clear();
        t.Reply(c.reply);
        StringPairList* list = nullptr;
        RTS_I32 result = 99;
        EXPECT_EQ(0, t.ReadDirectory(&list, nullptr, &result));
        EXPECT_EQ(c.result, result);
        EXPECT_EQ((Bytes{0x48, 0, 0, 0, 0}), t.requests.at(0)) << "no path: length 0 and one zero byte";
        // An empty directory still yields a list, with count 0; null stands for failure.
        ASSERT_EQ(c.result == 0, list != nullptr);
        if (list == nullptr)
            continue;
        ASSERT_EQ(c.entries.size(), StringPairListGetCount(list));
        for (RTS_UI32 i = 0; i < c.entries.size(); ++i) {
            const char* name = nullptr;
            // A value that no row expects, so a kind that was not written is noticed.
            RTS_UI8 kind = 9;
            StringPairListGet(list, &name, &kind, i);
            EXPECT_STREQ(c.entries[i].first.c_str(), name);
            EXPECT_EQ(c.entries[i].second, kind);
        }
        // The list belongs to the caller. Its contents are released first, then the block itself,
        // because the first call still needs the block.
        StringPairListFree(list);
        PlcMemFree(list);
    }
    t.requests.clear();
    t.Reply(Cat({head, t.W16(0)}));
    StringPairList* list = nullptr;
    RTS_I32 result = 99;
    EXPECT_EQ(0, t.ReadDirectory(&list, "/d", &result));
    // The length 3 is "/d" with its terminator. Unlike the name in an upload request it is not
    // rounded up to even.
    EXPECT_EQ(Cat({{0x48, 0}, t.W16(3), Txt("/d"), {0}}), t.requests.at(0));
    StringPairListFree(list);
    PlcMemFree(list);
}

// The answer is read as lines of label and value. Lines with other labels are skipped, and a reply
// changes just the fields it mentions.
TEST_P(Legacy, RuntimeVersionsFromTheInfoCommand)
{
    t.Reply(CommandReply("rts version: 2.4.7\r\nOS version: Linux 6\r\nother: x\r\n"));
    EXPECT_EQ(0, t.ReadV2DevInfo());
    EXPECT_EQ(Cat({{0x92, 0, 0, 0, 0}, Txt("rtsinfo"), {0}}), t.requests.at(0));
    EXPECT_STREQ("2.4.7", t.DeviceInfo().pszRtsCoreVersion);
    EXPECT_STREQ("Linux 6", t.DeviceInfo().pszTargetVersion);
    // The last byte gives way to a terminator even when the reply has none.
    t.Reply(Cat({{0x92, 0, 0, 0, 0, 0, 0}, Txt("OS version: Other!")}));
    EXPECT_EQ(0, t.ReadV2DevInfo());
    EXPECT_STREQ("Other", t.DeviceInfo().pszTargetVersion);
    EXPECT_STREQ("2.4.7", t.DeviceInfo().pszRtsCoreVersion);
    t.Reply(CommandReply("rts version: 9", 1));
    EXPECT_EQ(0, t.ReadV2DevInfo());
    // An error byte leaves the earlier version in place, although the reply names version 9 and
    // the call returns 0.
    EXPECT_STREQ("2.4.7", t.DeviceInfo().pszRtsCoreVersion);
    EXPECT_EQ(-1, t.ReadV2DevInfo()) << "no answer";
}

// The transport sends a random-looking challenge and checks the answer against the two arguments
// and a constant. A wrong answer returns 0 with result -520; an answer that is not exactly four
// bytes long, or none, returns -1.
TEST_P(Legacy, TargetCheckAgainstTheConfiguredConstants)
{
    rts::test::StartFiles(dir_, "", false);
    // Removes any key left in the settings, so that the first pass really meets the default.
    SettgRemoveKey(PLCCOM_TARGET_CHECK_SECTION, PLCCOM_TARGET_CHECK_KEY);
    RTS_I32 result = 99;

    struct Case {
        const char* what;
        RTS_UI32 extra;
        int reply; // 0 right, 1 wrong, 2 three bytes, 3 five bytes, 4 no answer
        RTS_I32 ret;
        RTS_I32 result;
    } cases[] = {
        {"right", 0, 0, 0, 0},        {"right with an extra value", 0xABCD, 0, 0, 0},
        {"wrong", 0, 1, 0, -520},     {"three bytes", 0, 2, -1, -1},
        {"five bytes", 0, 3, -1, -1}, {"no answer", 0, 4, -1, -1},
    };
    std::vector<RTS_UI32> challenges;
    for (const bool configured : {false, true}) {
        // Without the setting the default constants answer; a configured key replaces them.
        const RTS_UI32 kConstants = configured ? 0x5A3C0FF1u : PLCCOM_TARGET_CHECK_DEFAULT;
        if (configured) {
            ASSERT_EQ(ERR_OK,
                      SettgSetIntValue(PLCCOM_TARGET_CHECK_SECTION, PLCCOM_TARGET_CHECK_KEY, (RTS_I32)kConstants, 16));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (configured ? ", configured key" : ", default key"));
            RTS_UI32 a = 0x11223344, b = 0x0F0E0D0C;
            // A transport that computes its reply from the request it receives.
            struct Controller : ScriptedSendService {
                using ScriptedSendService::ScriptedSendService;
                int mode = 0;
                RTS_UI32 key = 0;
                RTS_I32 SendService(const RTS_UI8* p, RTS_UI32 n, RTS_UI8** pp, RTS_UI32* pn) override
                {
                    Bytes req(p, p + n);
                    // The challenge takes the four bytes after the code, so anything under five
                    // bytes is not read.
                    RTS_UI32 ch = req.size() >= 5 ? R32(req, 1) : 0;
                    // Mode 1 flips the lowest bit alone, which shows that the whole value is
                    // compared.
                    RTS_UI32 ans = ch ^ key ^ (mode == 1 ? 1u : 0u);
                    // Mode 4 queues nothing after this, and the empty script then acts as no
                    // answer.
                    script.clear();
                    if (mode == 2)
                        Reply(Bytes(3, 0));
                    else if (mode == 3)
                        Reply(Cat({W32(ans), {0}}));
                    else if (mode != 4)
                        Reply(W32(ans));
                    return ScriptedSendService::SendService(p, n, pp, pn);
                }
            } ctl(GetParam());
            ctl.mode = c.reply;
            // The exclusive-or of all fixed parts: 0x11223344 ^ 0x0F0E0D0C = 0x1E2C3E48, which
            // with the configured key 0x5A3C0FF1 gives 0x441031B9. The extra value plays no part
            // in the answer.
            ctl.key = a ^ b ^ kConstants;
            result = 99;
            EXPECT_EQ(c.ret, ctl.CheckTarget(a, b, c.extra, &result));
            EXPECT_EQ(c.result, result);
            ASSERT_EQ(1u, ctl.requests.size());
            const Bytes& req = ctl.requests[0];
            // Code and challenge make 5 bytes. A nonzero extra value adds 4 more; zero means that
            // it is left off.
            ASSERT_EQ(c.extra != 0 ? 9u : 5u, req.size());
            EXPECT_EQ(0x42, req[0]);
            if (c.extra != 0) {
                EXPECT_EQ(c.extra, ctl.R32(req, 5));
            }
            challenges.push_back(ctl.R32(req, 1));
        }
    }
    // std::unique finds equal neighbours only, hence the sort. It returns the end if no value
    // occurs twice among the challenges of both passes.
    std::sort(challenges.begin(), challenges.end());
    EXPECT_EQ(challenges.end(), std::unique(challenges.begin(), challenges.end())) << "a fresh challenge each time";
    // The settings outlast this test, so the key is taken out again.
    SettgRemoveKey(PLCCOM_TARGET_CHECK_SECTION, PLCCOM_TARGET_CHECK_KEY);
}

} // namespace
