// The file services against the simulated controller's file tree in both
// byte orders: uploads and downloads of 0 bytes, one block and many; refused,
// lying and silent controllers that must end the transfer and leave the host
// file as it was; the CRC of a host file changed between two downloads; the
// single services' reply codes; the directory listing with its extra values
// and continuations.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "V3Fixture.h"
#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase/StringPool.h"
#include "support/SimServiceTransport.h"
#include "support/SysFileTestSupport.h"

namespace rts::test {
namespace {

using Fault = SimServiceTransport::Fault;

// The same size and seed give the same bytes on each run, so a test may call Pattern again for the
// expected content instead of keeping a copy. With one seed, a shorter result is a prefix of a
// longer one; tests that must tell contents apart use different seeds.
Bytes Pattern(size_t n, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = RTS_UI8(rng());
    return b;
}

// The range constructor takes zero bytes along with the rest, so a comparison covers the full
// length and does not stop at the first zero as a C string would.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The kit's placeholder for the mapped-path cases, one folder for the whole program.
const TempDir& MappedDir()
{
    // The folder must exist before its path is registered, so the order of the two statics
    // matters. Registration runs once per program, while the check below runs on each call and
    // reports a failed registration in each test that needs it.
    static TempDir dir;
    static bool registered = SysFileRegisterPlaceholder("$hostfiles$", dir.Path().c_str(), 0) == ERR_OK;
    EXPECT_TRUE(registered);
    return dir;
}

// The parameter is the controller's byte order, true for big-endian. The transport is built from
// sim, cfg and dev and is therefore declared after them: members are destroyed in reverse order,
// so it goes first.
class V3Files : public ::testing::TestWithParam<bool> {
protected:
    // Starts a test, or a case within a test, on a new transport. The fault tests count aborts and
    // completions from zero after each call, and references obtained from the former transport are
    // no longer valid. The host folder dir is not renewed, so files of earlier cases remain there.
    SimServiceTransport& Make(RTS_UI32 bufferSize = 0)
    {
        // Byte order and buffer size have to be in place before the transport is built from sim
        // and cfg and opened.
        sim.bigEndian = GetParam();
        cfg.c.ulBufferSize = bufferSize;
        t = std::make_unique<SimServiceTransport>(sim, cfg.get(), dev.get());
        EXPECT_EQ(0, t->Open());
        return *t;
    }
    simctl::FileServices& Files() { return t->Services().Files(); }
    // Services (group 8) of the requests sent since the transport was made.
    std::vector<RTS_UI16> Sent()
    {
        // Requests that do not parse in the test's byte order, or that belong to another group,
        // are left out. An empty result therefore means that no group 8 request was sent, not that
        // nothing was sent.
        std::vector<RTS_UI16> s;
        simctl::Order o;
        o.big = GetParam();
        for (const simctl::Bytes& r : t->Requests()) {
            simctl::ServiceHeader h;
            simctl::Bytes content;
            if (simctl::ParseService(r, o, h, content) && h.group == 8)
                s.push_back(h.service);
        }
        return s;
    }
    static size_t Count(const std::vector<RTS_UI16>& v, RTS_UI16 s) { return size_t(std::count(v.begin(), v.end(), s)); }
    std::string Host(const std::string& rel) { return dir / rel; }

    simctl::Config sim;
    LoggingConfig cfg;
    Params dev;
    TempDir dir;
    std::unique_ptr<SimServiceTransport> t;
};

// The name generator turns the parameter into Little or Big, so a failing test shows its byte
// order by name.
INSTANTIATE_TEST_SUITE_P(ByteOrder, V3Files, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Big") : std::string("Little"); });

// ---- uploads -------------------------------------------------------------------------------------

TEST_P(V3Files, UploadsEmptyOneBlockAndManyBlocksByteForByte)
{
    Make();
    // With blocks of 4096 the expected count is the size divided by 4096, rounded up: 50000 bytes
    // are 12 full blocks and one of 848, so 13. Exactly 4096 bytes take one request, with no
    // further one to find the end, and an empty file takes none.
    Files().switches.uploadBlock = 4096;
    struct Case {
        size_t size;
        size_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {50000, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The size doubles as the seed, so content left in f.bin by the previous case cannot pass
        // for this one.
        const Bytes data = Pattern(c.size, uint32_t(c.size));
        Files().AddFile("app/f.bin", data);
        // The transport lives through the whole loop and its counter runs on, so a case is judged
        // by the difference.
        const size_t before = Files().UploadBlockRequests();
        // 99 is neither success (0) nor failure (-1), so a call that forgets to write its result
        // is noticed.
        RTS_I32 lr = 99;
        EXPECT_EQ(0, t->UploadFile("app/f.bin", Host("f.bin").c_str(), &lr, 0));
        EXPECT_EQ(0, lr);
        EXPECT_EQ(AsText(data), dir.Read("f.bin"));
        EXPECT_EQ(c.blocks, Files().UploadBlockRequests() - before);
        EXPECT_FALSE(dir.Exists("f.bin.upload~"));
    }
    // One completion per case, the empty file included: a transfer without blocks is still closed
    // with 8/8.
    EXPECT_EQ(std::size(cases), Files().Completions());
    EXPECT_EQ(0u, Files().Aborts());
    EXPECT_EQ(0u, Files().OpenTransfers());
}

TEST_P(V3Files, UploadWithoutHostNameUsesTheControllerNameAndMappedNamesGoThroughPlaceholders)
{
    Make();
    // The controller file carries a full host path as its name. When the host name is null that
    // same path is written on the host, which keeps the result inside the temporary folder.
    const std::string plain = Host("same-name.bin");
    Files().AddFile(plain, Pattern(300));
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->UploadFile(plain.c_str(), nullptr, &lr, 0));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(AsText(Pattern(300)), dir.Read("same-name.bin"));

    const TempDir& mapped = MappedDir();
    Files().AddFile("mapped.bin", Pattern(200, 3));
    // The last argument of 1 makes the host name go through the placeholder table; the calls with
    // 0 take the path as it stands.
    EXPECT_EQ(0, t->UploadFile("mapped.bin", "$hostfiles$/mapped.bin", &lr, 1));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(AsText(Pattern(200, 3)), mapped.Read("mapped.bin"));
}

// One fault and its outcome for a single upload. The test runs two uploads per case, so it doubles
// the two counters.
struct UploadFaultCase {
    const char* name;
    std::function<void(simctl::FileSwitches&)> set;
    // The function's return value. It stays 0 for the faults listed here although the upload
    // failed; the failure is in lResult.
    RTS_I32 online;
    RTS_I32 lResult;
    RTS_UI32 aborts;      // 8/9 sent
    RTS_UI32 completions; // 8/8 sent
};

// A suite of its own needs its own instantiation below, since the one for V3Files does not reach
// derived fixtures.
class V3UploadFaults : public V3Files {
public:
    static const std::vector<UploadFaultCase>& Cases()
    {
        // The keys of inject and refused are service numbers of group 8: 5 is the upload
        // information, 7 a block, 8 the completion. The counters follow the stage reached. A
        // refused information request leaves nothing to abort, a failure during the blocks sends
        // one abort, and a refused completion is not followed by an abort.
        static const std::vector<UploadFaultCase> c = {
            {"PastAnnouncedSize", [](auto& s) { s.uploadPastSize = true; }, 0, -1, 1, 0},
            {"BlockAddingNothing", [](auto& s) { s.uploadEmptyBlock = true; }, 0, -1, 1, 0},
            {"NoLastBlockTag", [](auto& s) { s.uploadNoLastTag = true; }, 0, -1, 1, 0},
            {"LengthPastTheData", [](auto& s) { s.uploadLieLength = true; }, 0, -1, 1, 0},
            {"SecondBlockUnanswered", [](auto& s) { s.uploadFailBlock = 2; }, 0, -1, 1, 0},
            {"InformationRefusedWithCode", [](auto& s) { s.inject[5] = 25; }, 0, -1, 0, 0},
            {"InformationServiceMissing", [](auto& s) { s.refused.insert(5); }, 0, -1, 0, 0},
            {"BlockResultNotZero", [](auto& s) { s.inject[7] = 1; }, 0, -1, 1, 0},
            {"CompletionRefused", [](auto& s) { s.inject[8] = 1; }, 0, -1, 0, 1},
            {"ShortTags", [](auto& s) { s.shortTags = true; }, 0, -1, 1, 0},
        };
        return c;
    }
};

TEST_P(V3UploadFaults, EveryFaultEndsTheTransferAndLeavesTheHostFileAsItWas)
{
    for (const UploadFaultCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new transport per case keeps the switches and counters of one fault out of the next.
        Make();
        // 3500 bytes in blocks of 1000 make four blocks, so a fault in the second one strikes in
        // the middle of the transfer.
        Files().switches.uploadBlock = 1000;
        c.set(Files().switches);
        Files().AddFile("f.bin", Pattern(3500));
        dir.Write("kept.bin", "what was there before");
        RTS_I32 lr = 99;
        EXPECT_EQ(c.online, t->UploadFile("f.bin", Host("kept.bin").c_str(), &lr, 0));
        EXPECT_EQ(c.lResult, lr);
        EXPECT_EQ("what was there before", dir.Read("kept.bin"));
        // The suffix marks a file beside the target that a failed upload must not leave behind;
        // the old content checked above shows that the target itself was not written over.
        EXPECT_FALSE(dir.Exists("kept.bin.upload~"));
        // an absent host file stays absent
        EXPECT_EQ(c.online, t->UploadFile("f.bin", Host("new.bin").c_str(), &lr, 0));
        EXPECT_FALSE(dir.Exists("new.bin"));
        EXPECT_FALSE(dir.Exists("new.bin.upload~"));
        EXPECT_EQ(2 * c.aborts, Files().Aborts());
        EXPECT_EQ(2 * c.completions, Files().Completions());
        // bounded: a block adding nothing is asked for once, not for ever
        EXPECT_LE(Files().UploadBlockRequests(), 2u * 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, V3UploadFaults, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Big") : std::string("Little"); });

TEST_P(V3Files, UploadReplacesAnExistingHostFileOnlyOnSuccess)
{
    Make();
    dir.Write("target.bin", "old");
    Files().AddFile("f.bin", Pattern(10000));
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->UploadFile("f.bin", Host("target.bin").c_str(), &lr, 0));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(AsText(Pattern(10000)), dir.Read("target.bin"));
    // A second suffix to watch: replacing an existing target must not leave a file under this name
    // either.
    EXPECT_FALSE(dir.Exists("target.bin.replaced~"));
    // a controller file that does not exist: the host file keeps its content
    EXPECT_EQ(0, t->UploadFile("missing.bin", Host("target.bin").c_str(), &lr, 0));
    EXPECT_EQ(-1, lr);
    EXPECT_EQ(AsText(Pattern(10000)), dir.Read("target.bin"));
    // The total is 0 because the information request already failed, so no size was learned from
    // the controller.
    EXPECT_TRUE(LogContains("UploadFile() stopped after 0 of 0 bytes"));
}

// ---- downloads -----------------------------------------------------------------------------------

TEST_P(V3Files, DownloadsInBlocksThatFillTheRequestBuffer)
{
    // A small buffer forces several blocks: 10000 bytes cannot fit in fewer than ten requests of
    // 1024.
    const RTS_UI32 buffer = 1024;
    Make(buffer);
    for (size_t size : {size_t(0), size_t(1), size_t(900), size_t(10000)}) {
        SCOPED_TRACE(size);
        const Bytes data = Pattern(size, uint32_t(size) + 1);
        dir.Write("d.bin", AsText(data));
        // Requests() holds everything since Make, so the position before the call marks where this
        // download's requests begin.
        const size_t before = t->Requests().size();
        RTS_I32 lr = 99;
        EXPECT_EQ(0, t->DownloadFile(Host("d.bin").c_str(), "plc/d.bin", &lr, 0));
        EXPECT_EQ(0, lr);
        ASSERT_NE(nullptr, Files().File("plc/d.bin"));
        EXPECT_EQ(data, Files().File("plc/d.bin")->data);
        // every block but the last fills the request buffer to its margin
        std::vector<simctl::Bytes> req = t->Requests();
        std::vector<size_t> blocks;
        // Bytes 6 and 7 of a request hold the service number, whose low byte is at 6 in
        // little-endian and at 7 in big-endian order. Service 4 is the download block, and the
        // whole request size is recorded, header included.
        for (size_t i = before; i < req.size(); ++i)
            if (req[i].size() >= 8 && (GetParam() ? req[i][7] : req[i][6]) == 4)
                blocks.push_back(req[i].size());
        // An empty host file sends information and completion but no block.
        EXPECT_EQ(size == 0, blocks.empty());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_LE(blocks[i], buffer);
            if (i + 1 < blocks.size()) {
                // The margin is 12 bytes, so with a buffer of 1024 a block before the last one has
                // to be 1012 to 1024 bytes long. The last block may be any size up to the buffer.
                EXPECT_GE(blocks[i], buffer - 12) << i;
            }
        }
    }
    // Four sizes, four completions, the empty file among them.
    EXPECT_EQ(4u, Files().Completions());
    EXPECT_EQ(0u, Files().Aborts());
}

TEST_P(V3Files, DownloadWithoutControllerNameUsesTheHostNameAndMappedNamesGoThroughPlaceholders)
{
    Make();
    dir.Write("h.bin", "host bytes");
    const std::string host = Host("h.bin");
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->DownloadFile(host.c_str(), nullptr, &lr, 0));
    EXPECT_EQ(0, lr);
    // Without a controller name the full host path becomes the name on the controller. The
    // assertion guards the dereference that follows.
    ASSERT_NE(nullptr, Files().File(host));
    EXPECT_EQ("host bytes", AsText(Files().File(host)->data));

    const TempDir& mapped = MappedDir();
    mapped.Write("m.bin", "mapped bytes");
    EXPECT_EQ(0, t->DownloadFile("$hostfiles$/m.bin", "m.bin", &lr, 1));
    EXPECT_EQ(0, lr);
    ASSERT_NE(nullptr, Files().File("m.bin"));
    EXPECT_EQ("mapped bytes", AsText(Files().File("m.bin")->data));
}

TEST_P(V3Files, AHostFileChangedAtTheSameSizeSendsItsNewCrc)
{
    Make();
    // Equal lengths with different bytes: a CRC remembered by name, size or time from the first
    // download would be wrong for the second.
    const std::string a(5000, 'a'), b(5000, 'b');
    dir.Write("c.bin", a);
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->DownloadFile(Host("c.bin").c_str(), "c.bin", &lr, 0));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(simctl::Crc32(reinterpret_cast<const uint8_t*>(a.data()), a.size()), Files().LastAnnouncedCrc());
    // same size and the same modification time: nothing but the bytes tells the two apart
    const auto when = std::filesystem::last_write_time(Host("c.bin"));
    dir.Write("c.bin", b);
    // Writing the file gives it a new modification time, so the old one has to be read before the
    // write and put back after it.
    std::filesystem::last_write_time(Host("c.bin"), when);
    EXPECT_EQ(0, t->DownloadFile(Host("c.bin").c_str(), "c.bin", &lr, 0));
    EXPECT_EQ(0, lr); // the controller takes the file only when the CRC matches
    EXPECT_EQ(simctl::Crc32(reinterpret_cast<const uint8_t*>(b.data()), b.size()), Files().LastAnnouncedCrc());
    EXPECT_EQ(b, AsText(Files().File("c.bin")->data));
}

// Holds no result values, because a failed download gives the same pair each time here: return
// value 0 and lResult -1.
struct DownloadFaultCase {
    const char* name;
    std::function<void(simctl::FileSwitches&)> set;
    RTS_UI32 aborts;
    RTS_UI32 completions;
};

class V3DownloadFaults : public V3Files {};

TEST_P(V3DownloadFaults, EveryFailureIsInLResultWithOnlineResultZero)
{
    // Here the service numbers are 2 for the download information, 4 for a block and 8 for the
    // completion. As with uploads, an abort is sent for a failure among the blocks, but not before
    // them and not after the completion was sent.
    const DownloadFaultCase cases[] = {
        {"InformationRefusedWithCode", [](auto& s) { s.inject[2] = 25; }, 0, 0},
        {"InformationServiceMissing", [](auto& s) { s.refused.insert(2); }, 0, 0},
        {"BlockRefused", [](auto& s) { s.inject[4] = 1; }, 1, 0},
        {"SecondBlockUnanswered", [](auto& s) { s.downloadFailBlock = 2; }, 1, 0},
        {"CompletionRefused", [](auto& s) { s.inject[8] = 1; }, 0, 1},
    };
    for (const DownloadFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer of 1024 splits the 3000 bytes into at least three blocks, so there is a
        // second one to leave unanswered.
        Make(1024);
        c.set(Files().switches);
        dir.Write("d.bin", AsText(Pattern(3000)));
        RTS_I32 lr = 99;
        EXPECT_EQ(0, t->DownloadFile(Host("d.bin").c_str(), "d.bin", &lr, 0));
        EXPECT_EQ(-1, lr);
        // The file must not appear on the controller unless the completion was accepted, even if
        // blocks had arrived.
        EXPECT_EQ(nullptr, Files().File("d.bin"));
        EXPECT_EQ(c.aborts, Files().Aborts());
        EXPECT_EQ(c.completions, Files().Completions());
    }
    // no host file: nothing is sent
    Make();
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->DownloadFile(Host("absent.bin").c_str(), "x", &lr, 0));
    EXPECT_EQ(-1, lr);
    // The absent host file is noticed before the information request, so the controller never
    // hears of the download.
    EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, V3DownloadFaults, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Big") : std::string("Little"); });

TEST_P(V3Files, OverAFailedConnectionDownloadGivesZeroWithMinusOneAndUploadMinusOneTwice)
{
    Make();
    dir.Write("d.bin", "bytes");
    Files().AddFile("u.bin", Pattern(10));
    // Make has already opened the connection, so the error strikes the first file request and not
    // the opening.
    t->SetFault(Fault::ChannelError);
    RTS_I32 lr = 99;
    // The two directions differ over the same fault: the download returns 0 and the upload -1. A
    // caller has to look at lResult to recognise a failed download.
    EXPECT_EQ(0, t->DownloadFile(Host("d.bin").c_str(), "d.bin", &lr, 0));
    EXPECT_EQ(-1, lr);
    lr = 99;
    EXPECT_EQ(-1, t->UploadFile("u.bin", Host("u.bin").c_str(), &lr, 0));
    EXPECT_EQ(-1, lr);
    EXPECT_FALSE(dir.Exists("u.bin"));
    EXPECT_FALSE(dir.Exists("u.bin.upload~"));
    EXPECT_TRUE(LogContains("<-DownloadFile() failed, return value: 0, lResult=-1"));
    // The total of 5 is the length of the host file, known here before anything reached the
    // controller.
    EXPECT_TRUE(LogContains("DownloadFile() stopped after 0 of 5 bytes"));
    EXPECT_TRUE(LogContains("<-UploadFile() failed, return value: -1, lResult=-1"));
}

// ---- single services -----------------------------------------------------------------------------

TEST_P(V3Files, MissingNamesGiveMinus517AndSendNothing)
{
    Make();
    StringPairList* list = nullptr;
    // Each row leaves out one required pointer. For ReadDirectory that is the place for the list;
    // a null directory name is allowed there and means the root.
    const std::vector<std::pair<const char*, std::function<RTS_I32(RTS_I32*)>>> calls = {
        {"UploadFile", [&](RTS_I32* r) { return t->UploadFile(nullptr, "h", r); }},
        {"DownloadFile", [&](RTS_I32* r) { return t->DownloadFile(nullptr, "p", r); }},
        {"FileRenameOld", [&](RTS_I32* r) { return t->FileRename(nullptr, "b", r); }},
        {"FileRenameNew", [&](RTS_I32* r) { return t->FileRename("a", nullptr, r); }},
        {"FileDelete", [&](RTS_I32* r) { return t->FileDelete(nullptr, r); }},
        {"CreateDirectory", [&](RTS_I32* r) { return t->CreateDirectory(nullptr, r); }},
        {"RenameDirectoryOld", [&](RTS_I32* r) { return t->RenameDirectory(nullptr, "b", r); }},
        {"RenameDirectoryNew", [&](RTS_I32* r) { return t->RenameDirectory("a", nullptr, r); }},
        {"DeleteDirectory", [&](RTS_I32* r) { return t->DeleteDirectory(nullptr, r); }},
        {"ReadDirectory", [&](RTS_I32* r) { return t->ReadDirectory(nullptr, "a", r); }},
    };
    for (const auto& c : calls) {
        RTS_I32 lr = 99;
        EXPECT_EQ(0, c.second(&lr)) << c.first;
        EXPECT_EQ(-517, lr) << c.first;
    }
    // The names are checked before anything is sent, so -517 comes without traffic and with return
    // value 0.
    EXPECT_EQ(0u, t->Exchanges());
    EXPECT_EQ(nullptr, list);
}

TEST_P(V3Files, SingleServicesChangeTheTreeAndMapEveryReplyCode)
{
    // A null check means the row has nothing to verify in the tree; the loop tests for it before
    // calling.
    struct Case {
        const char* name;
        std::function<void(simctl::FileServices&)> setup;
        std::function<RTS_I32(CPLCComBase3&, RTS_I32*)> call;
        RTS_I32 online;
        RTS_I32 lResult;
        std::function<bool(const simctl::FileServices&)> check;
    };
    auto none = [](simctl::FileServices&) {};
    // Refusals by the simulated tree, the injected code 0x0505 and a missing service all end as
    // lResult -1, so the controller's own code does not reach the caller here. The numbers in the
    // last two rows must match the service their call uses: 14 deletes a file, 16 creates a
    // directory.
    const Case cases[] = {
        {"DeleteFile", [](auto& f) { f.AddFile("a", {1}); }, [](auto& t, auto* r) { return t.FileDelete("a", r); }, 0,
         0, [](const auto& f) { return f.File("a") == nullptr; }},
        {"DeleteMissingFile", none, [](auto& t, auto* r) { return t.FileDelete("a", r); }, 0, -1, nullptr},
        {"RenameFile", [](auto& f) { f.AddFile("a", {1}); }, [](auto& t, auto* r) { return t.FileRename("a", "b", r); },
         0, 0, [](const auto& f) { return f.File("a") == nullptr && f.File("b") != nullptr; }},
        {"RenameOntoExisting", [](auto& f) { f.AddFile("a", {1}); f.AddFile("b", {2}); },
         [](auto& t, auto* r) { return t.FileRename("a", "b", r); }, 0, -1,
         [](const auto& f) { return f.File("a") != nullptr && f.File("b")->data == simctl::Bytes{2}; }},
        {"CreateDirectory", none, [](auto& t, auto* r) { return t.CreateDirectory("d", r); }, 0, 0,
         [](const auto& f) { return f.HasDirectory("d"); }},
        {"CreateExistingDirectory", [](auto& f) { f.AddDirectory("d"); },
         [](auto& t, auto* r) { return t.CreateDirectory("d", r); }, 0, -1, nullptr},
        {"RenameDirectoryWithContent", [](auto& f) { f.AddDirectory("d"); f.AddFile("d/x", {1}); },
         [](auto& t, auto* r) { return t.RenameDirectory("d", "e", r); }, 0, 0,
         [](const auto& f) { return !f.HasDirectory("d") && f.HasDirectory("e") && f.File("e/x") != nullptr; }},
        {"DeleteEmptyDirectory", [](auto& f) { f.AddDirectory("d"); },
         [](auto& t, auto* r) { return t.DeleteDirectory("d", r); }, 0, 0,
         [](const auto& f) { return !f.HasDirectory("d"); }},
        {"DeleteFullDirectory", [](auto& f) { f.AddDirectory("d"); f.AddFile("d/x", {1}); },
         [](auto& t, auto* r) { return t.DeleteDirectory("d", r); }, 0, -1,
         [](const auto& f) { return f.HasDirectory("d"); }},
        {"InjectedCode", [](auto& f) { f.AddFile("a", {1}); f.switches.inject[14] = 0x0505; },
         [](auto& t, auto* r) { return t.FileDelete("a", r); }, 0, -1, nullptr},
        {"ServiceMissing", [](auto& f) { f.switches.refused.insert(16); },
         [](auto& t, auto* r) { return t.CreateDirectory("d", r); }, 0, -1,
         [](const auto& f) { return !f.HasDirectory("d"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        c.setup(Files());
        RTS_I32 lr = 99;
        EXPECT_EQ(c.online, c.call(*t, &lr));
        EXPECT_EQ(c.lResult, lr);
        if (c.check) {
            EXPECT_TRUE(c.check(Files()));
        }
    }
    // a failed exchange: -1 twice, for each of them
    Make();
    t->SetFault(Fault::ChannelError);
    RTS_I32 lr = 99;
    // The unary plus turns each lambda into a plain function pointer. Without it the five lambdas
    // would have five different types and the braced list could not be deduced.
    for (auto call : {+[](CPLCComBase3& x, RTS_I32* r) { return x.FileDelete("a", r); },
                      +[](CPLCComBase3& x, RTS_I32* r) { return x.FileRename("a", "b", r); },
                      +[](CPLCComBase3& x, RTS_I32* r) { return x.CreateDirectory("a", r); },
                      +[](CPLCComBase3& x, RTS_I32* r) { return x.RenameDirectory("a", "b", r); },
                      +[](CPLCComBase3& x, RTS_I32* r) { return x.DeleteDirectory("a", r); }}) {
        // Reset for each call, or the -1 of the call before would satisfy the check.
        lr = 99;
        EXPECT_EQ(-1, call(*t, &lr));
        EXPECT_EQ(-1, lr);
    }
}

// ---- listing ---------------------------------------------------------------------------------------

struct Entry {
    std::string name;
    // In the expected listings 2 stands for a directory and 0 for a file.
    RTS_UI8 kind;
    RTS_UI32 extra;
    // Needed so that gtest can compare whole vectors, which also makes the order of the entries
    // part of the check.
    bool operator==(const Entry& o) const { return name == o.name && kind == o.kind && extra == o.extra; }
};

std::vector<Entry> Entries(StringPairList* list)
{
    std::vector<Entry> v;
    for (RTS_UI32 i = 0; i < StringPairListGetCount(list); ++i) {
        const char* s = nullptr;
        RTS_UI8 kind = 0;
        RTS_UI32 extra = 0;
        StringPairListGet(list, &s, &kind, i);
        StringPairListGetExtra(list, &extra, i);
        // The name is copied into the Entry, so the vector stays usable after the list is freed.
        v.push_back({s, kind, extra});
    }
    return v;
}

void FreeList(StringPairList* list)
{
    // Two steps in this order: first what the list holds, then the list structure itself, which
    // the first call does not release.
    StringPairListFree(list);
    PlcMemFree(list);
}

TEST_P(V3Files, ListingFollowsContinuationsAndKeepsKindsAndExtraValues)
{
    Make();
    // Four entries in pages of two need the first request and one continuation. The last page is
    // full, yet no further request may follow it.
    Files().switches.listPage = 2;
    Files().AddDirectory("base");
    Files().AddDirectory("base/sub", 0x2);
    Files().AddFile("base/a.txt", {1, 2, 3}, 0x1);
    Files().AddFile("base/b.bin", {}, 0x2);
    Files().AddFile("base/c", {4}, 0xABCDEF);
    Files().AddFile("base/sub/deeper", {5});
    Files().AddFile("outside", {6});
    StringPairList* list = nullptr;
    RTS_I32 lr = 99;
    ASSERT_EQ(0, t->ReadDirectory(&list, "base", &lr));
    ASSERT_EQ(0, lr);
    ASSERT_NE(nullptr, list);
    // Names come without the base directory, and the directory comes before the files. Neither
    // base/sub/deeper nor outside belongs here, because a listing covers one level.
    const std::vector<Entry> want = {{"sub", 2, 0x2}, {"a.txt", 0, 0x1}, {"b.bin", 0, 0x2}, {"c", 0, 0xABCDEF}};
    EXPECT_EQ(want, Entries(list));
    // the word keeps the kind in its low byte and tag 0x11 above it
    EXPECT_EQ(0xABCDEFu << 8, list->ppEntries[3]->ulWord);
    EXPECT_EQ(1u, Files().Continuations());
    FreeList(list);

    // the root: no base directory tag
    list = nullptr;
    ASSERT_EQ(0, t->ReadDirectory(&list, nullptr, &lr));
    ASSERT_EQ(0, lr);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<Entry>{{"base", 2, 0}, {"outside", 0, 0}}), Entries(list));
    FreeList(list);
}

TEST_P(V3Files, AListingThatCannotBeCompletedIsNoListing)
{
    struct Case {
        const char* name;
        std::function<void(simctl::FileSwitches&)> set;
        RTS_I32 online;
        RTS_UI32 maxRequests;
    } cases[] = {
        {"ContinuationUnanswered", [](auto& s) { s.listFailAt = 2; }, 0, 2},
        {"ContinuationRepeated", [](auto& s) { s.listRepeat = true; }, 0, 2},
        {"ResultNotZero", [](auto& s) { s.inject[12] = 5; }, 0, 1},
        {"ServiceMissing", [](auto& s) { s.refused.insert(12); }, 0, 1},
        {"ShortTags", [](auto& s) { s.shortTags = true; }, 0, 1},
        {"FirstRequestUnanswered", [](auto& s) { s.listFailAt = 1; }, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        // Five files in pages of two take three pages, so the faults in a continuation do have one
        // to strike.
        Files().switches.listPage = 2;
        c.set(Files().switches);
        Files().AddDirectory("d");
        for (int i = 0; i < 5; ++i)
            Files().AddFile("d/f" + std::to_string(i), {});
        // An invalid pointer that is never followed. A failed listing must overwrite it with null,
        // so that callers do not free a list they never received.
        StringPairList* list = reinterpret_cast<StringPairList*>(0x1);
        RTS_I32 lr = 99;
        // The return value is -1 only when the first request goes unanswered. Once a reply has
        // arrived, a later failure is 0 with lResult -1, and the entries already read are dropped.
        EXPECT_EQ(c.online, t->ReadDirectory(&list, "d", &lr));
        EXPECT_EQ(-1, lr);
        EXPECT_EQ(nullptr, list);
        // The bound matters most for the repeated continuation: asking again with the same value
        // would otherwise go on for ever.
        EXPECT_LE(Count(Sent(), 12), c.maxRequests);
    }
    // a base directory the controller does not know
    Make();
    StringPairList* list = nullptr;
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t->ReadDirectory(&list, "nowhere", &lr));
    EXPECT_EQ(-1, lr);
    EXPECT_EQ(nullptr, list);
}

TEST_P(V3Files, AnEntryWhoseInformationComesBeforeItsNameIsNotListed)
{
    Make();
    Files().switches.listNameAfterInfo = true;
    Files().AddFile("first", {}, 1);
    Files().AddFile("second", {}, 2);
    StringPairList* list = nullptr;
    RTS_I32 lr = 99;
    ASSERT_EQ(0, t->ReadDirectory(&list, nullptr, &lr));
    EXPECT_EQ(0, lr);
    // Losing an entry this way does not fail the call. The second one keeps its own extra value 2
    // and does not take the 1 sent for the first.
    EXPECT_EQ((std::vector<Entry>{{"second", 0, 2}}), Entries(list));
    FreeList(list);
}

// ---- replies of another kind, scripted ------------------------------------------------------------

TEST(V3FilesScripted, ABlockReplyOfAnotherServiceAbortsTheUpload)
{
    TempDir dir;
    ScriptedTransport t;
    // the size is the second u32 of tag 0x02
    auto info = Reply(0x88, 5,
                 {simctl::OutTag::Complex(0x84, {simctl::OutTag::Data(0x02, {0, 0, 0, 0, 8, 0, 0, 0}), U32Tag(0x03, 7),
                                                 U16Tag(0x08, 0)})});
    t.replies.push_back(info);
    // The data has the announced 8 bytes, but the reply names service 5 where a block reply would
    // be 7. The transfer must not accept it on the strength of its content.
    t.replies.push_back(Reply(0x88, 5, {U32Tag(0x06, 8), simctl::OutTag::Data(0x07, Bytes(8, 1))}));
    t.replies.push_back(Reply(0x88, 9, {U16Tag(0x07, 0)}));
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t.UploadFile("p", (dir / "h").c_str(), &lr, 0));
    EXPECT_EQ(-1, lr);
    // Information, block and abort; the third scripted reply answers the abort.
    ASSERT_EQ(3u, t.requests.size());
    EXPECT_EQ(9, t.requests[2][6]); // 8/9
    EXPECT_FALSE(dir.Exists("h"));
}

} // namespace
} // namespace rts::test

namespace rts::test {
namespace {

// ---- request bytes, assembled by hand from the wire rules --------------------------------------
// (id varint, padded length varint, texts at remainder 2, data at 0, every tag ending 4-aligned)

struct Golden {
    // One expected request, reduced to its service number and the bytes after the header.
    RTS_UI16 service;
    Bytes content;
};

std::vector<Golden> Split(const std::vector<Bytes>& requests)
{
    std::vector<Golden> g;
    // The header takes 20 bytes and is read as little-endian here. Shorter requests are skipped,
    // and would show up as a wrong count in ExpectRequests.
    for (const Bytes& r : requests)
        if (r.size() >= 20)
            g.push_back({RTS_UI16(r[6] | r[7] << 8), Bytes(r.begin() + 20, r.end())});
    return g;
}

void ExpectRequests(const std::vector<Bytes>& got, const std::vector<Golden>& want)
{
    std::vector<Golden> g = Split(got);
    // The counts must agree before the loop indexes both vectors. A failed assertion leaves only
    // this helper, not the calling test.
    ASSERT_EQ(want.size(), g.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].service, g[i].service) << i;
        EXPECT_EQ(want[i].content, g[i].content) << "request " << i << " (8/" << want[i].service << ")";
    }
    // Checked on the raw requests, because Split drops the group.
    for (const Bytes& r : got)
        EXPECT_EQ(8, r[4] | r[5] << 8);
}

TEST(V3FilesGolden, SingleServicesSendTheirNamesAsTextTags)
{
    // No replies are scripted and the results are not looked at, since this test is about the
    // bytes sent.
    ScriptedTransport t;
    RTS_I32 lr = 0;
    t.FileDelete("ab", &lr);
    t.FileRename("a", "bc", &lr);
    t.CreateDirectory("d", &lr);
    t.RenameDirectory("a", "bc", &lr);
    t.DeleteDirectory("d", &lr);
    // A text tag is an id, a length and the text with its zero, padded until the tag is a multiple
    // of 4. For "ab" that is 3 bytes padded to 6, plus 2 in front, so 8; for "a" it is 2 plus 2,
    // so 4. File names use id 0x01, directory names 0x0B, and a rename repeats the id with the old
    // name first.
    ExpectRequests(t.requests, {
                                   {14, {0x01, 0x06, 'a', 'b', 0, 0, 0, 0}},
                                   {15, {0x01, 0x02, 'a', 0, 0x01, 0x06, 'b', 'c', 0, 0, 0, 0}},
                                   {16, {0x0B, 0x02, 'd', 0}},
                                   {18, {0x0B, 0x02, 'a', 0, 0x0B, 0x06, 'b', 'c', 0, 0, 0, 0}},
                                   {17, {0x0B, 0x02, 'd', 0}},
                               });
}

TEST(V3FilesGolden, UploadSendsInformationBlockRequestAndCompletion)
{
    TempDir dir;
    ScriptedTransport t;
    t.replies.push_back(Reply(0x88, 5,
                              {simctl::OutTag::Complex(0x84, {simctl::OutTag::Data(0x02, {0, 0, 0, 0, 4, 0, 0, 0}),
                                                              U32Tag(0x03, 0x01020304), U16Tag(0x08, 0)})}));
    t.replies.push_back(Reply(0x88, 7, {U32Tag(0x06, 4), simctl::OutTag::Data(0x07, {9, 8, 7, 6}), U16Tag(0x08, 0)}));
    t.replies.push_back(Reply(0x88, 8, {U16Tag(0x07, 0)}));
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t.UploadFile("plc/f", (dir / "h").c_str(), &lr, 0));
    EXPECT_EQ(0, lr);
    EXPECT_EQ(std::string("\x09\x08\x07\x06", 4), dir.Read("h"));
    // Data must start on a multiple of 4, so the length is stretched to three bytes: 0x88 0x80
    // 0x00 is 8 with two empty continuation groups. The value 0x01020304 from tag 0x03 of the
    // information reply returns as 04 03 02 01 in the block request and the completion. There, 4
    // bytes of value and 6 of name are padded to 12, hence 0x8C.
    ExpectRequests(t.requests,
                   {
                       {5, {0x01, 0x06, 'p', 'l', 'c', '/', 'f', 0, 0x02, 0x88, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
                       {7, {0x05, 0x88, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
                       {8, {0x07, 0x8C, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01, 'p', 'l', 'c', '/', 'f', 0, 0, 0}},
                   });
}

TEST(V3FilesGolden, DownloadSendsInformationTheBlockWithItsLengthAndCompletion)
{
    TempDir dir;
    dir.Write("h", "hello");
    ScriptedTransport t;
    t.replies.push_back(Reply(0x88, 2, {simctl::OutTag::Complex(0x84, {U32Tag(0x03, 0x0A0B0C0D), U16Tag(0x08, 0)})}));
    t.replies.push_back(Reply(0x88, 4, {U16Tag(0x05, 0)}));
    t.replies.push_back(Reply(0x88, 8, {U16Tag(0x07, 0)}));
    RTS_I32 lr = 99;
    // The information request carries the CRC followed by the size 5. In the block, 4 bytes of the
    // value 0x0A0B0C0D and 5 of "hello" are padded to 12, so tag 0x05 alone does not tell where
    // the data ends; tag 0x06 in front of it gives the true length 5.
    EXPECT_EQ(0, t.DownloadFile((dir / "h").c_str(), "p", &lr, 0));
    EXPECT_EQ(0, lr);
    // CRC-32 of "hello": 0x3610A686
    ExpectRequests(t.requests,
                   {
                       {2, {0x01, 0x02, 'p', 0, 0x02, 0x88, 0x80, 0x00, 0x86, 0xA6, 0x10, 0x36, 5, 0, 0, 0}},
                       {4, {0x06, 0x84, 0x80, 0x00, 5, 0, 0, 0, 0x05, 0x8C, 0x80, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 'h', 'e',
                            'l', 'l', 'o', 0, 0, 0}},
                       {8, {0x07, 0x88, 0x80, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 'p', 0, 0, 0}},
                   });
}

TEST(V3FilesGolden, ListingSendsTheBaseDirectoryThenTheContinuation)
{
    ScriptedTransport t;
    // Result 27 together with a value in tag 0x1F asks for another request, and 0 in the second
    // reply ends the listing. The continuation sends that value back in tag 0x0C, without naming
    // the base directory again.
    t.replies.push_back(Reply(
        0x88, 12, {simctl::OutTag::Complex(0x8D, {simctl::OutTag::Complex(0x90, {U16Tag(0x08, 27), U32Tag(0x1F, 0x12345678)})})}));
    t.replies.push_back(Reply(0x88, 12, {simctl::OutTag::Complex(0x8D, {simctl::OutTag::Complex(0x90, {U16Tag(0x08, 0)})})}));
    StringPairList* list = nullptr;
    RTS_I32 lr = 99;
    EXPECT_EQ(0, t.ReadDirectory(&list, "b", &lr));
    EXPECT_EQ(0, lr);
    ASSERT_NE(nullptr, list);
    // A completed listing without entries is a list with count 0, which must be freed, whereas a
    // failed one is null.
    EXPECT_EQ(0u, StringPairListGetCount(list));
    StringPairListFree(list);
    PlcMemFree(list);
    ExpectRequests(t.requests, {
                                   {12, {0x0B, 0x02, 'b', 0}},
                                   {12, {0x0C, 0x84, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}},
                               });
}

} // namespace
} // namespace rts::test
