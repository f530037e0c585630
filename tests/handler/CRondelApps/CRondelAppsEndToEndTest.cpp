// The handler's application, device and file wrappers end to end: a handler
// connected over the direct transport to the simulated controller running in
// this process lists, stops and starts applications and reads their status,
// reads and changes the device operating mode, runs the echo test, downloads
// a 1 MB file and uploads it back unchanged, and lists a directory that takes
// two continuations.
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "SimHandlerFixture.h"
#include "handler/CRondel/CRondelRecords.h"
#include "plccom/CPLCComBase/StringPool.h"
#include "support/SysFileTestSupport.h"

namespace rts::test {
namespace {

using simctl::Bytes;

Bytes Pattern(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = RTS_UI8(rng());
    return b;
}

void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(SimHandler, ApplicationsListedStoppedStartedAndTheirStatus)
{
    sim.AddApplication("App1");
    sim.AddApplication("App2", false);

    char** names = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(RESULT_OK, rondel.GetApplicationList(&names, &n));
    ASSERT_EQ(2u, n);
    ASSERT_NE(nullptr, names);
    EXPECT_STREQ("App1", names[0]);
    EXPECT_STREQ("App2", names[1]);
    EXPECT_EQ(nullptr, names[2]) << "the array ends in null";
    RondelFreeTexts(names);

    RTS_I32 s = -1;
    EXPECT_EQ(RESULT_OK, rondel.GetApplicationStatus(&s, "App1"));
    EXPECT_EQ(0, s) << "running";
    EXPECT_EQ(RESULT_OK, rondel.GetApplicationStatus(&s, "App2"));
    EXPECT_EQ(1, s) << "stopped";
    EXPECT_EQ(RESULT_OK, rondel.GetPlcStatus(&s));
    EXPECT_EQ(255, s) << "one running and one stopped";

    EXPECT_EQ(RESULT_OK, rondel.SetApplicationStatus(0, "App2"));
    EXPECT_EQ(simctl::kAppRunning, AppState("App2"));
    EXPECT_EQ(RESULT_OK, rondel.GetPlcStatus(&s));
    EXPECT_EQ(0, s) << "both running";

    EXPECT_EQ(RESULT_OK, rondel.SetApplicationStatus(1, "App1"));
    EXPECT_EQ(simctl::kAppStopped, AppState("App1"));
    EXPECT_EQ(RESULT_OK, rondel.GetApplicationStatus(&s, "App1"));
    EXPECT_EQ(1, s);
    sim.WithApps([](simctl::AppServices& a) { EXPECT_EQ(0u, a.OpenSessions()) << "every login logged out"; });
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

TEST_F(SimHandler, DeviceOperationModeChangesOnlyWhenTheControllerAllowsIt)
{
    sim.AddApplication("App1");
    RTS_UI32 mode = 0;
    ASSERT_EQ(RESULT_OK, rondel.GetDeviceOperationMode(&mode));
    EXPECT_EQ(1u, mode);

    // Mode 2 from mode 1 with the application running, consistent and without forces.
    EXPECT_EQ(RESULT_OK, rondel.SetDeviceOperationMode(2));
    ASSERT_EQ(RESULT_OK, rondel.GetDeviceOperationMode(&mode));
    EXPECT_EQ(2u, mode);
    EXPECT_EQ(1u, Requests(1, 6));

    // Mode 3 only from mode 1: refused by the transport, nothing sent.
    EXPECT_EQ(42, rondel.SetDeviceOperationMode(3));
    EXPECT_EQ(1u, Requests(1, 6));
    EXPECT_EQ(RESULT_OK, rondel.SetDeviceOperationMode(1));
    ASSERT_EQ(RESULT_OK, rondel.GetDeviceOperationMode(&mode));
    EXPECT_EQ(1u, mode);

    // A stopped application keeps the mode (controller state not running), and so do forces.
    sim.StopApplication("App1");
    EXPECT_EQ(41, rondel.SetDeviceOperationMode(2));
    sim.StartApplication("App1");
    sim.WithApps([](simctl::AppServices& a) { a.Find("App1")->forces = 1; });
    EXPECT_EQ(52, rondel.SetDeviceOperationMode(2));
    EXPECT_EQ(2u, Requests(1, 6)) << "only the accepted changes were sent";
    ASSERT_EQ(RESULT_OK, rondel.GetDeviceOperationMode(&mode));
    EXPECT_EQ(1u, mode);
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

TEST_F(SimHandler, EchoSendsWhatFitsAndReportsTheCutLength)
{
    RTS_UI32 send = 1000, receive = 700;
    ASSERT_EQ(RESULT_OK, rondel.SendPlcEcho(&send, &receive));
    EXPECT_EQ(1000u, send);
    EXPECT_EQ(700u, receive);
    sim.WithApps([](simctl::AppServices& a) { EXPECT_EQ(1000u, a.EchoSent()); });

    // Far more than one request holds: the data is cut to what fits, and the
    // controller saw exactly the length reported back.
    send = 64u * 1024u * 1024u;
    receive = 16;
    ASSERT_EQ(RESULT_OK, rondel.SendPlcEcho(&send, &receive));
    EXPECT_LT(send, 64u * 1024u * 1024u);
    EXPECT_GT(send, 1000u);
    uint32_t seen = 0;
    sim.WithApps([&](simctl::AppServices& a) { seen = a.EchoSent(); });
    EXPECT_EQ(send, seen);
    EXPECT_EQ(16u, receive);

    // One length without the other is refused before anything is sent.
    const uint32_t before = Requests(1, 5);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel.SendPlcEcho(&send, nullptr));
    EXPECT_EQ(before, Requests(1, 5));
}

TEST_F(SimHandler, OneMegabyteDownloadedAndUploadedBackUnchanged)
{
    TempDir dir;
    const Bytes data = Pattern(1024 * 1024, 48);
    WriteFile(dir / "out.bin", data);
    ASSERT_EQ(RESULT_OK, rondel.DownloadFile((dir / "out.bin").c_str(), "data/big.bin"));
    bool stored = false;
    sim.WithFiles([&](simctl::FileServices& f) {
        const simctl::FileNode* n = f.File("data/big.bin");
        stored = n != nullptr && n->data == data;
        EXPECT_EQ(0u, f.OpenTransfers());
    });
    EXPECT_TRUE(stored) << "the controller holds the same bytes";

    ASSERT_EQ(RESULT_OK, rondel.UploadFile("data/big.bin", (dir / "back.bin").c_str()));
    const Bytes back = ReadFile(dir / "back.bin");
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data) << "the uploaded bytes differ";
    sim.WithFiles([](simctl::FileServices& f) {
        EXPECT_EQ(0u, f.OpenTransfers());
        EXPECT_EQ(2u, f.Completions());
        EXPECT_EQ(0u, f.Aborts());
    });
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

TEST_F(SimHandler, DirectoryListingFollowsTwoContinuations)
{
    // 21 entries below "logs", 8 to a reply: three replies, two continuations.
    sim.WithFiles([](simctl::FileServices& f) {
        f.AddDirectory("logs");
        f.AddDirectory("logs/sub", 0x2);
        for (int i = 0; i < 20; ++i)
            f.AddFile("logs/f" + std::to_string(10 + i), Bytes(size_t(i), 7), uint32_t(i));
        f.AddFile("other.txt", {});
    });
    StringPairList* list = nullptr;
    ASSERT_EQ(RESULT_OK, rondel.ReadDirectory("logs", &list));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(21u, StringPairListGetCount(list));
    const char* name = nullptr;
    RTS_UI8 kind = 0;
    RTS_UI32 extra = 0;
    ASSERT_EQ(1, StringPairListGet(list, &name, &kind, 0));
    EXPECT_STREQ("sub", name);
    EXPECT_EQ(2, kind) << "a directory";
    ASSERT_EQ(1, StringPairListGetExtra(list, &extra, 0));
    EXPECT_EQ(0x2u, extra);
    for (RTS_UI32 i = 1; i < 21; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1, StringPairListGet(list, &name, &kind, i));
        EXPECT_EQ("f" + std::to_string(9 + i), name);
        EXPECT_EQ(0, kind);
        ASSERT_EQ(1, StringPairListGetExtra(list, &extra, i));
        EXPECT_EQ(i - 1, extra);
    }
    RondelFreeDirectory(list);
    sim.WithFiles([](simctl::FileServices& f) { EXPECT_EQ(2u, f.Continuations()); });
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

} // namespace
} // namespace rts::test
