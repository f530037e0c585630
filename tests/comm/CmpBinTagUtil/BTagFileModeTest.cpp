// File and file-stream modes over a temporary file, and the component frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "BTagTestUtil.h"
#include "os/SysFile/SysFileItf.h"

using namespace btagtest;

namespace {

// Checks a tag writer and reader over files and file streams by comparing their bytes with what a
// memory writer produces for the same calls, then checks what the component's entry registers. The
// stream tests share one process-wide buffer that CH_INIT makes available and CH_EXIT takes back,
// so a test that runs CH_INIT has to end with CH_EXIT, or the next one starts with the wrong
// state. OK ends the test body at the first failing call, because later steps build on earlier
// ones. It works only in functions returning void, so helpers with a result pass it back instead.
#define OK(call) ASSERT_EQ((call), (RTS_RESULT)ERR_OK) << #call

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/btagtestXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes ReadFile(const std::string& name)
{
    // A file that cannot be opened reads as empty bytes, so the failure shows up in the caller's
    // comparison.
    std::ifstream in(name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same service: a tag growing past 127, an element dropped by a savepoint
// after it widened the outer field, and one more tag.
RTS_RESULT WriteService(BTagWriter* w)
{
    // One pattern serves both lengths: the reader test compares the first 200 bytes with
    // Fill(200), so a shorter fill must be a prefix of a longer one.
    const Bytes d = Fill(20000);
    // Each step runs only while all before it succeeded, so the first error is the one returned.
    RTS_RESULT r = BTagWriterStartService(w, 0x42, BTAG_PROTOCOL_ID, 0x89, 3);
    if (r == ERR_OK)
        r = BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
    if (r == ERR_OK)
        r = BTagWriteSingleTag(w, 0x11, BTAG_ALIGN_2, 1, d.data(), 200);
    BTagWriterSavepoint sp;
    if (r == ERR_OK)
        r = BTagWriterCreateSavepoint(w, &sp);
    // Written only to be dropped: after the restore, 0x13 follows 0x11 directly, as the reader
    // test finds.
    if (r == ERR_OK)
        r = BTagWriteSingleTag(w, 0x12, BTAG_ALIGN_0, 1, d.data(), 20000);
    if (r == ERR_OK)
        r = BTagWriterRestoreSavepoint(w, &sp);
    if (r == ERR_OK)
        r = BTagWriteSingleTag(w, 0x13, BTAG_ALIGN_0, 1, "xyz", 3);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, 0x81);
    return r;
}

TEST(BTagFileMode, WriterMatchesMemoryAndReaderWalksTheFile)
{
    // The memory must also hold the 20000 bytes of 0x12 until the savepoint drops them, although
    // the finished service is far smaller.
    MemWriter mw(1 << 16);
    OK(WriteService(&mw.w));
    RTS_UI8* hdr = nullptr;
    RTS_UI32 total = 0;
    OK(BTagWriterFinishService(&mw.w, &hdr, &total));
    const Bytes expected(hdr, hdr + total);

    TempDir dir;
    const std::string name = dir.File("service.bin");
    BTagWriter w;
    EXPECT_EQ(BTagWriterFileInit(&w, RTS_INVALID_HANDLE), (RTS_RESULT)ERR_PARAMETER);
    EXPECT_EQ(BTagWriterFileInit2(&w, nullptr), (RTS_RESULT)ERR_PARAMETER);
    OK(BTagWriterFileInit2(&w, name.c_str()));
    OK(WriteService(&w));
    // Starts as a non-null value so that the check below proves the refused call clears the
    // pointer. The refusal must also leave the writer usable, since the same service is finished
    // and compared afterwards.
    RTS_UI8* none = reinterpret_cast<RTS_UI8*>(1);
    EXPECT_EQ(BTagWriterAppendRaw(&w, &none, 4), (RTS_RESULT)ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(none, nullptr);
    OK(BTagWriterFinishService(&w, nullptr, nullptr));
    OK(BTagWriterFinish(&w, nullptr, nullptr)); // closes the file it opened
    EXPECT_EQ(ReadFile(name), expected) << Hex(ReadFile(name)).substr(0, 200);

    RTS_RESULT res = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(name.c_str(), AM_READ, &res);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The reader starts at the handle's current position and expects a tag there, so the service
    // header is passed first.
    OK(SysFileSetPos(h, BTAG_SERVICE_HEADER_SIZE));
    std::vector<RTS_UI8> recv(300);
    BTagReader r;
    OK(BTagReaderFileInit(&r, recv.data(), (RTS_UI32)recv.size(), h));
    RTS_I32 flag = -1;
    OK(BTagReaderMoveNext(&r, &flag)); // 0x81
    OK(BTagReaderMoveNext(&r, &flag)); // 0x11
    EXPECT_EQ(BTagReaderPeekNext(&r), -1);
    // With a file behind the reader, an element's content has to be fetched or skipped before the
    // next move. The refused move does no harm: the content is still read correctly below.
    EXPECT_EQ(BTagReaderMoveNext(&r, &flag), (RTS_RESULT)ERR_FAILED); // content not passed yet
    EXPECT_EQ(flag, -1);
    RTS_UI8* p = nullptr;
    RTS_UI32 n = 0;
    OK(BTagReaderGetContent(&r, &p, &n));
    // The 200 bytes written with BTAG_ALIGN_2 come back as 202, with the data at the front.
    EXPECT_EQ(n, 202u);
    EXPECT_EQ(Bytes(p, p + 200), Fill(200));
    OK(BTagReaderMoveNext(&r, &flag));
    EXPECT_EQ(flag, 1);
    OK(BTagReaderMoveNext(&r, &flag)); // 0x13
    RTS_UI32 id = 0;
    OK(BTagReaderGetTagId(&r, &id));
    EXPECT_EQ(id, 0x13u);
    // Too little of the receiving buffer is left for this content.
    BTagReader small = r;
    // The content "xyz" needs three bytes. Only the copy is shortened, so r keeps its full buffer
    // and can carry on.
    small.ulLength = 2;
    EXPECT_EQ(BTagReaderGetContent(&small, &p, &n), (RTS_RESULT)ERR_FAILED);
    OK(BTagReaderSkipContent(&r));
    // Three moves remain: the end of 0x13 and the end of 0x81 give 1 each, then the end of the
    // data gives 2.
    EXPECT_EQ(EndFlags(&r, 3), "1 1 2");
    SysFileClose(h);
}

struct Flushed {
    std::vector<Bytes> parts;
};

RTS_RESULT OnFlush(const void* pData, RTS_UI32 ulLength, void* pUser)
{
    auto* f = static_cast<Flushed*>(pUser);
    const auto* b = static_cast<const RTS_UI8*>(pData);
    // Copies the bytes, since the writer reuses its buffer for the next service; one entry per
    // call also lets the test count the flushes.
    f->parts.emplace_back(b, b + ulLength);
    return ERR_OK;
}

PF_CmpHookFunction Hook()
{
    // The hook is reached through the entry function, which fills it into the record.
    CmpEntryInfo info{};
    CmpBinTagUtil__Entry(&info);
    return info.pfHookFunction;
}

TEST(BTagFileMode, StreamWriterWritesEachServiceAndHoldsTheBuffer)
{
    TempDir dir;
    const std::string name = dir.File("stream.bin");
    RTS_RESULT res = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(name.c_str(), AM_WRITE, &res);
    ASSERT_NE(h, RTS_INVALID_HANDLE);

    BTagWriter w, other;
    // No stream buffer before CH_INIT.
    EXPECT_EQ(BTagWriterFileStreamInit(&w, h), (RTS_RESULT)ERR_NO_MEMORY);
    OK(Hook()(CH_INIT, 0, 0));
    // A repeated CH_INIT must succeed too, and still leaves just one buffer to hand out, as the
    // refused second writer shows.
    OK(Hook()(CH_INIT, 0, 0));
    Flushed flushed;
    OK(BTagWriterFileStreamInit2(&w, h, OnFlush, &flushed));
    EXPECT_EQ(BTagWriterFileStreamInit(&other, h), (RTS_RESULT)ERR_NO_MEMORY);

    // A first small service, then one larger than the static buffer.
    OK(BTagWriterStartService(&w, 1, BTAG_PROTOCOL_ID, 1, 1));
    OK(BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_0, 1, "ab", 2));
    RTS_UI8* hdr = nullptr;
    RTS_UI32 total = 0;
    OK(BTagWriterFinishService(&w, &hdr, &total));
    EXPECT_EQ(total, 28u);
    // Even a service this large must reach the callback whole, as one part and not in pieces.
    const Bytes big = Fill(150000);
    OK(BTagWriterStartService(&w, 1, BTAG_PROTOCOL_ID, 1, 2));
    OK(BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_0, 1, big.data(), (RTS_UI32)big.size()));
    OK(BTagWriterFinishService(&w, &hdr, &total));
    OK(BTagWriterFinish(&w, nullptr, nullptr));
    SysFileClose(h);

    // A separate memory writer builds each expected service, with the same arguments as the stream
    // writer's calls; the file must be the two joined with nothing between them.
    MemWriter a(64), b(200000);
    OK(BTagWriterStartService(&a.w, 1, BTAG_PROTOCOL_ID, 1, 1));
    OK(BTagWriteSingleTag(&a.w, 0x10, BTAG_ALIGN_0, 1, "ab", 2));
    OK(BTagWriterFinishService(&a.w, &hdr, &total));
    const Bytes first(hdr, hdr + total);
    OK(BTagWriterStartService(&b.w, 1, BTAG_PROTOCOL_ID, 1, 2));
    OK(BTagWriteSingleTag(&b.w, 0x10, BTAG_ALIGN_0, 1, big.data(), (RTS_UI32)big.size()));
    OK(BTagWriterFinishService(&b.w, &hdr, &total));
    const Bytes second(hdr, hdr + total);

    ASSERT_EQ(flushed.parts.size(), 2u);
    EXPECT_EQ(flushed.parts[0], first);
    EXPECT_EQ(flushed.parts[1], second);
    EXPECT_EQ(ReadFile(name), Concat({first, second}));

    // Finish gave the buffer back.
    h = SysFileOpen(dir.File("again.bin").c_str(), AM_WRITE, &res);
    OK(BTagWriterFileStreamInit(&other, h));
    OK(BTagWriterFinish(&other, nullptr, nullptr));
    SysFileClose(h);
    OK(Hook()(CH_EXIT, 0, 0));
    OK(Hook()(CH_EXIT, 0, 0));
}

// A finish that fails keeps the buffer (the writer may still mend and finish);
// one abandoned after it gives the buffer back at CH_EXIT.
TEST(BTagFileMode, AbandonedStreamWriterReleasesTheBufferAtExit)
{
    TempDir dir;
    RTS_RESULT res = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(dir.File("abandoned.bin").c_str(), AM_WRITE, &res);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    OK(Hook()(CH_INIT, 0, 0));
    BTagWriter w, other;
    OK(BTagWriterFileStreamInit(&w, h));
    OK(BTagWriterStartService(&w, 1, BTAG_PROTOCOL_ID, 1, 1));
    OK(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0));
    // Tag 0x81 is still open, so the finish is refused and w goes on holding the buffer, which the
    // next line proves.
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, nullptr), (RTS_RESULT)ERR_BTAG_TAGS_OPEN);
    EXPECT_EQ(BTagWriterFileStreamInit(&other, h), (RTS_RESULT)ERR_NO_MEMORY);
    OK(Hook()(CH_EXIT, 0, 0));
    OK(Hook()(CH_INIT, 0, 0));
    OK(BTagWriterFileStreamInit(&other, h));
    OK(BTagWriterFinish(&other, nullptr, nullptr));
    SysFileClose(h);
    OK(Hook()(CH_EXIT, 0, 0));
}

TEST(BTagFileMode, RacingStreamWritersGetTheBufferOnce)
{
    TempDir dir;
    RTS_RESULT res = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(dir.File("race.bin").c_str(), AM_WRITE, &res);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    OK(Hook()(CH_INIT, 0, 0));
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        std::vector<BTagWriter> writers(kThreads);
        std::vector<RTS_RESULT> results(kThreads, 1);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Holds every thread until all eight have arrived, so that the calls really
                // compete.
                start.arrive_and_wait();
                results[t] = BTagWriterFileStreamInit(&writers[t], h);
            });
        // All threads are joined before the winner finishes. A finish during the race would free
        // the buffer early and let a second thread win rightly.
        for (auto& t : threads)
            t.join();
        int winners = 0;
        for (int t = 0; t < kThreads; ++t) {
            if (results[t] == ERR_OK) {
                ++winners;
                // Gives the buffer back, without which the next round would have no winner.
                OK(BTagWriterFinish(&writers[t], nullptr, nullptr));
            } else {
                EXPECT_EQ(results[t], (RTS_RESULT)ERR_NO_MEMORY);
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
    }
    SysFileClose(h);
    OK(Hook()(CH_EXIT, 0, 0));
}

// Global because the register callback gets no user pointer. Entries add up and are never cleared,
// so the count of 40 stands for a single registration.
std::vector<std::pair<std::string, RTS_UI32>> g_registered;

RTS_RESULT FakeRegister(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    // The table has no length; an entry with a null function ends it.
    for (auto* e = static_cast<const CmpExportEntry*>(pTable); e->pfExportFunction != nullptr; ++e)
        g_registered.emplace_back(e->pszName, ulFlag);
    return ERR_OK;
}

TEST(BTagComponent, EntryPublishesTheCTable)
{
    CmpEntryInfo info{};
    // Set before the entry runs, so that the export call below registers through the fake.
    info.in.pfCMRegisterAPI = FakeRegister;
    OK(CmpBinTagUtil__Entry(&info));
    EXPECT_EQ(info.ulComponentId, 0x04u);
    EXPECT_EQ(info.pfGetVersion(), 0x03051200u);
    OK(info.pfExportFunctions(nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(g_registered.size(), 40u);
    for (const auto& [name, flag] : g_registered) {
        EXPECT_EQ(flag, (RTS_UI32)CM_TABLE_C) << name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(name.rfind("BTag", 0), 0u) << name;
    }
    // The first and last names pin the order of the table as well as its size.
    EXPECT_EQ(g_registered.front().first, "BTagSwapHeader");
    EXPECT_EQ(g_registered.back().first, "BTagReaderGetNextTag");
}

} // namespace
