/*
 * Checks the host-side objects that a driver talks to: a logger that stores formatted lines, a
 * settings store that answers configuration and browse queries, and a recorder that keeps copies
 * of what callbacks carried. Several tests call through the interface and then inspect the result
 * through the concrete class. Logger and recorder can be filled from other threads while a waiter
 * blocks until a count is reached or time runs out. Waits expected to succeed get 10 seconds,
 * those expected to fail only 10 ms, so a passing run stays short.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/OrvaneService/OrvaneService.h"

namespace {

using namespace std::chrono_literals;

// ---- logger ----------------------------------------------------------------------

TEST(RecordingLoggerTest, FormatsAndKeepsLevelAreaAndSource)
{
    RecordingLogger logger;
    IDriverLogger& host = logger;
    host.Log(ZN_LOG_INFO, ZN_AREA_CONNECTION, "ZNClient", "Call Connect(), Result = 0x%08x", 0x8000000cu);
    // A null source is accepted and stored as an empty string.
    host.Log(ZN_LOG_ERROR, ZN_AREA_CONNECTION, nullptr, "%s", "Gateway port is null!");
    const auto records = logger.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, ZN_LOG_INFO);
    EXPECT_EQ(records[0].area, ZN_AREA_CONNECTION);
    EXPECT_EQ(records[0].source, "ZNClient");
    EXPECT_EQ(records[0].text, "Call Connect(), Result = 0x8000000c");
    EXPECT_EQ(records[1].source, "");
    // Level and area narrow the count: the same text asked for at info level gives 0.
    EXPECT_EQ(logger.CountText("Gateway port is null!", ZN_LOG_ERROR, ZN_AREA_CONNECTION), 1u);
    EXPECT_EQ(logger.CountText("Gateway port is null!", ZN_LOG_INFO), 0u);
    logger.Clear();
    EXPECT_EQ(logger.Count(), 0u);
}

TEST(RecordingLoggerTest, LongLinesAreKeptWhole)
{
    RecordingLogger logger;
    // At 5000 characters the name overruns a small fixed format buffer, and the index after it
    // shows that the end of the line survives.
    const std::string name(5000, 'n');
    logger.Log(ZN_LOG_INFO, ZN_AREA_READS, "ZNClient", "[Read Request]: Symbol Name = %s, Index = %u.", name.c_str(), 7u);
    EXPECT_EQ(logger.Records().at(0).text, "[Read Request]: Symbol Name = " + name + ", Index = 7.");
}

TEST(RecordingLoggerTest, ManyThreadsLogAndAWaiterSeesThemAll)
{
    RecordingLogger logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i)
                logger.Log(ZN_LOG_INFO, ZN_AREA_WRITES, "ZNClient", "thread %d line %d", t, i);
        });
    // Waits before joining, so the waiter runs while lines may still be arriving; 8 * 500 gives
    // the 4000.
    EXPECT_TRUE(logger.WaitFor(4000, 10s));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(logger.Count(), 4000u);
    EXPECT_EQ(logger.CountText("thread 7 line 499"), 1u);
    // No writer is left, so a count one higher can't be reached and the wait ends by its time
    // limit.
    EXPECT_FALSE(logger.WaitFor(4001, 10ms));
}

// ---- settings -------------------------------------------------------------------------

TEST(HostSettingsTest, GetValueGivesTextOrNullAndRecordsTheKeysAsked)
{
    HostSettings settings;
    settings.Set("GatewayEnable", "Enabled");
    IConnectConfigSource& cfg = settings;
    EXPECT_STREQ(cfg.GetValue("GatewayEnable"), "Enabled");
    // Keys are compared with regard to case, so this one counts as missing.
    EXPECT_EQ(cfg.GetValue("gatewayenable"), nullptr);
    EXPECT_EQ(cfg.GetValue("Port"), nullptr);
    EXPECT_EQ(cfg.GetValue(nullptr), nullptr);
    // Keys are recorded in the order asked, including those not found; the null key leaves no
    // entry.
    EXPECT_EQ(settings.Queries(), (std::vector<std::string>{"GatewayEnable", "gatewayenable", "Port"}));
    settings.Erase("GatewayEnable");
    EXPECT_EQ(cfg.GetValue("GatewayEnable"), nullptr);
}

TEST(HostSettingsTest, AssignmentsAsGivenOnTheCommandLine)
{
    // For refused texts the key and value stay null, as they are read only when ok is true.
    struct Case {
        const char* text;
        bool ok;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"IPAddress=127.0.0.1", true, "IPAddress", "127.0.0.1"},
        {"Password=a=b", true, "Password", "a=b"},  // only the first '=' splits
        {"User=", true, "User", ""},
        {"=value", false, nullptr, nullptr},
        {"NoEquals", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HostSettings settings;
        EXPECT_EQ(settings.ParseAssignment(c.text), c.ok);
        if (c.ok) {
            // An empty value is found as "", which differs from the null given for a missing key.
            EXPECT_STREQ(settings.GetValue(c.key), c.value);
        }
    }
}

TEST(HostSettingsTest, TextOfLinesSkipsCommentsAndRefusesAMalformedFileWhole)
{
    HostSettings settings;
    ASSERT_EQ(settings.LoadText("# connection\r\nIPAddress=127.0.0.1\r\n\nPort=11740\nTimeout=5000"), ZN_S_OK);
    EXPECT_STREQ(settings.GetValue("IPAddress"), "127.0.0.1");
    EXPECT_STREQ(settings.GetValue("Port"), "11740");
    EXPECT_STREQ(settings.GetValue("Timeout"), "5000");

    HostSettings broken;
    EXPECT_EQ(broken.LoadText("User=admin\nthis line has no equals sign\n"), ZN_E_BAD_ARGUMENT);
    // The first line was valid but must not be kept: nothing is applied unless the whole text
    // parses.
    EXPECT_EQ(broken.GetValue("User"), nullptr);
    // The text is a single comment, so only its size, one byte over the cap, can be the reason for
    // refusing it.
    EXPECT_EQ(broken.LoadText(std::string(HostSettings::kMaxFileBytes + 1, '#')), ZN_E_OUT_OF_RANGE);
    // The length 12 is given because the string would otherwise end at the embedded zero byte, as
    // "User=ad".
    EXPECT_EQ(broken.LoadText(std::string("User=ad\0min\n", 12)), ZN_E_BAD_ARGUMENT);
}

TEST(HostSettingsTest, FilesMustBeRegularAndWithinTheCap)
{
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/host_settings_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string good = std::string(dir) + "/good.cfg";
    const std::string big = std::string(dir) + "/big.cfg";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // LoadFile reads it.
    std::ofstream(good) << "DeviceName=Line1\n";
    std::ofstream(big) << std::string(HostSettings::kMaxFileBytes + 1, '#');

    HostSettings settings;
    EXPECT_EQ(settings.LoadFile(good), ZN_S_OK);
    EXPECT_STREQ(settings.GetValue("DeviceName"), "Line1");
    EXPECT_EQ(settings.LoadFile(big), ZN_E_OUT_OF_RANGE);
    // A directory opens but is no regular file; it is reported like a missing one.
    EXPECT_EQ(settings.LoadFile(dir), ZN_E_NOT_FOUND);
    EXPECT_EQ(settings.LoadFile(std::string(dir) + "/missing.cfg"), ZN_E_NOT_FOUND);
    // The files go first, as rmdir removes only an empty directory.
    std::remove(good.c_str());
    std::remove(big.c_str());
    rmdir(dir);
}

TEST(HostSettingsTest, BrowseParametersAnswerWithTextValues)
{
    HostSettings settings;
    settings.Set("GatewayIPAddress", "127.0.0.1");
    IBrowseParameters& params = settings;
    HostValuePtr v = MakeHostValue(ZN_TYPE_STRING);
    ASSERT_EQ(params.GetChildValue("GatewayIPAddress", v.get()), ZN_S_OK);
    EXPECT_EQ(v->GetType(), ZN_TYPE_STRING);
    uint32_t len = 0;
    v->GetString(nullptr, &len);
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(params.GetChildValue("GatewayPort", v.get()), ZN_E_NOT_FOUND);
    EXPECT_EQ(params.GetChildValue("GatewayIPAddress", nullptr), ZN_E_BAD_ARGUMENT);
}

// ---- callback recorder ---------------------------------------------------------------

TEST(CallbackRecorderTest, CopiesItemsNamesAndValuesInsideTheCall)
{
    CallbackRecorder recorder;
    // The gap in the middle checks that a null item keeps its place instead of shifting the later
    // ones.
    IDataItem* items[3] = {CreateDataItem(), nullptr, CreateDataItem()};
    items[0]->GetValue()->SetInt32(42);
    items[0]->SetStatus(ZN_S_OK);
    items[0]->SetStamp(17);
    items[2]->SetStatus(ZN_E_NOT_FOUND);
    const char* names[3] = {"PLC.a", nullptr, "PLC.c"};
    static_cast<IDataChangeCallback&>(recorder).DataChanged(5, 3, names, items);
    // The driver destroys its items as soon as the call returns.
    DestroyDataItem(items[0]);
    DestroyDataItem(items[2]);

    ASSERT_EQ(recorder.Count(CallbackKind::DataChanged), 1u);
    const CallbackRecord r = recorder.Records()[0];
    EXPECT_EQ(r.id, 5u);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    // The null name becomes an empty string, so names and items still match by index.
    EXPECT_EQ(r.names, (std::vector<std::string>{"PLC.a", "", "PLC.c"}));
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_TRUE(r.items[0].present);
    EXPECT_FALSE(r.items[1].present);
    EXPECT_EQ(r.items[0].stamp, 17u);
    EXPECT_EQ(r.items[2].status, ZN_E_NOT_FOUND);
    int32_t n = 0;
    // The driver's item is already destroyed, so reading 42 here proves that the record holds its
    // own copy.
    ASSERT_EQ(r.items[0].value->GetInt32(&n), ZN_S_OK);
    EXPECT_EQ(n, 42);
}

TEST(CallbackRecorderTest, EveryCallbackIsRecordedWithWhatItCarried)
{
    CallbackRecorder recorder;
    uint32_t statuses[2] = {ZN_S_OK, ZN_E_OUT_OF_RANGE};
    recorder.WriteCompleted(9, 2, statuses);
    // Overwriting the array after the call would change the record if it had kept the pointer.
    statuses[0] = 0xDEAD;  // the array is the driver's
    recorder.ConnectionStateChanged(ZN_STATE_LOST);
    HostValuePtr device = MakeHostValue(ZN_TYPE_STRUCTURED);
    recorder.DeviceFound(device.get(), ZN_S_OK, false);
    recorder.DeviceFound(nullptr, ZN_S_OK, true);
    recorder.ServiceCompleted(3, 1, nullptr);
    // A null array is fine with a count of 0 and gives a record without items.
    recorder.ReadCompleted(8, 0, nullptr);

    const auto records = recorder.Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].statuses, (std::vector<uint32_t>{ZN_S_OK, ZN_E_OUT_OF_RANGE}));
    EXPECT_EQ(records[1].kind, CallbackKind::ConnectionStateChanged);
    EXPECT_EQ(records[1].status, ZN_STATE_LOST);
    ASSERT_NE(records[2].value, nullptr);
    EXPECT_EQ(records[2].value->GetType(), ZN_TYPE_STRUCTURED);
    // The closing call carries no device, so its record has a null value and is told apart by the
    // final flag.
    EXPECT_EQ(records[3].value, nullptr);
    EXPECT_TRUE(records[3].final);
    EXPECT_EQ(records[4].id, 3u);
    EXPECT_EQ(records[4].status, 1u);
    EXPECT_TRUE(records[5].items.empty());
}

TEST(CallbackRecorderTest, WaitForIsBoundedAndSeesCallsFromOtherThreads)
{
    CallbackRecorder recorder;
    EXPECT_FALSE(recorder.WaitFor(1, 10ms));
    std::thread::id caller;
    std::thread t([&] {
        caller = std::this_thread::get_id();
        for (uint32_t i = 0; i < 3; ++i)
            recorder.ReadCompleted(i, 0, nullptr);
        recorder.ConnectionStateChanged(ZN_STATE_ESTABLISHED);
    });
    // This overload counts a single kind, so it may return before the state change has arrived;
    // the next wait covers all four calls.
    EXPECT_TRUE(recorder.WaitFor(CallbackKind::ReadCompleted, 3, 10s));
    EXPECT_TRUE(recorder.WaitFor(4, 10s));
    // The join also makes the thread's write to caller visible before it is read below.
    t.join();
    EXPECT_EQ(recorder.Records()[0].thread, caller);
    EXPECT_FALSE(recorder.WaitFor(CallbackKind::DeviceFound, 1, 10ms));
    recorder.Clear();
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(CallbackRecorderTest, ActionRunsInsideTheCallBeforeWaitersSeeIt)
{
    CallbackRecorder recorder;
    std::atomic<bool> inside{false};
    // The action calls back into the recorder, so a recorder holding a plain mutex around it would
    // deadlock here. The count of 0 shows that the record is added after the action returns.
    recorder.OnCall([&](const CallbackRecord& r) {
        EXPECT_EQ(r.kind, CallbackKind::ConnectionStateChanged);
        EXPECT_EQ(recorder.Count(), 0u);  // not yet visible to waiters
        inside = true;
    });
    recorder.ConnectionStateChanged(ZN_STATE_DISCONNECTED);
    // Already set when the call returns, without any wait, because the action runs as part of the
    // call.
    EXPECT_TRUE(inside.load());
    EXPECT_EQ(recorder.Count(), 1u);
}

}  // namespace
