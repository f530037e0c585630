// A handler on the direct transport (interface type 7) against the simulated
// controller running in process: an application backup into a temporary
// directory holds the expected meta.info and the controller's tree; a
// restore onto a freshly started controller brings back its files and
// registrations; with "UseMonitoringServices" the handler loads its symbols
// from the controller's symbol file and reads and writes the model by address.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SimAppServices.h"
#include "SimController.h"
#include "SimServices.h"
#include "support/SysFileTestSupport.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace rts::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, simctl::Bytes>;

// Extras are appended behind the three fixed parameters and the count is taken from the joined
// list, so the numbering stays dense: the monitoring test passes three extras, which gives
// parameters=6 with UseMonitoringServices as parameter3. Keys are not merged, so an extra named
// like a fixed one would appear twice.
std::string IniFor(uint16_t port, const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    std::vector<std::pair<std::string, std::string>> params = {
        {"IpAddress", "127.0.0.1"}, {"Port", std::to_string(port)}, {"DriverMask", "2"}};
    params.insert(params.end(), extra.begin(), extra.end());
    std::string ini = "[Server]\nPLC0=Sim\n[PLC:Sim]\ninterfacetype=KESP3\nactive=1\ntimeout=3000\ntries=1\n"
                      "waittime=10\nreconnecttime=1\nparameters=" +
                      std::to_string(params.size()) + "\n";
    for (size_t i = 0; i < params.size(); ++i)
        ini += "parameter" + std::to_string(i) + "=" + params[i].first + "\nvalue" + std::to_string(i) + "=" +
               params[i].second + "\n";
    return ini;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so it
// shows up as a failed comparison in the caller.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies the file contents while inside WithServices, so the result can still be compared after
// the controller has stopped. Only files are keys; an empty directory leaves no trace.
Tree TreeOf(simctl::SimController& sim)
{
    Tree out;
    sim.WithServices([&](simctl::Services& s) {
        for (const std::string& n : s.Files().FileNames())
            out[n] = s.Files().File(n)->data;
    });
    return out;
}

// The handler connected to the controller, without or with symbols.
struct Connected {
    // EXPECT is used because gtest's fatal ASSERT cannot return from a constructor; after a
    // failure here the test body still runs on.
    Connected(uint16_t port, RTS_UI32 symbols = 0, const std::vector<std::pair<std::string, std::string>>& extra = {})
    {
        const std::string ini = IniFor(port, extra);
        EXPECT_EQ(RESULT_OK, rondel.SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()));
        EXPECT_EQ(RESULT_OK, rondel.Connect(20000, &cb, symbols));
        EXPECT_EQ(STATE_RUNNING, rondel.GetState());
    }
    ~Connected() { rondel.Disconnect(); }
    // Declared before the handler, which is given its address, so it is destroyed after the
    // handler.
    RecordingCallback cb;
    TestRondel rondel;
};

class CRondelBackup : public ::testing::Test {
protected:
    // The waits are set by a free function and not on a handler, so they are set before a test
    // creates one and reset in TearDown.
    void SetUp() override { RondelSetWaits(300, 300, 0); }
    void TearDown() override { RondelSetWaits(0, 0, 0); }
    TempDir dir;
};

TEST_F(CRondelBackup, BackupHoldsTheTreeAndARestoreBringsItBackOnAFreshController)
{
    simctl::SimController sim;
    ASSERT_TRUE(sim.Start());
    sim.AddApplication("App1", false);
    sim.AddApplication("App2", false);
    sim.WithServices([](simctl::Services& s) {
        s.Files().AddDirectory("$PlcLogic$");
        for (const char* a : {"App1", "App2"}) {
            s.Files().AddDirectory(std::string("$PlcLogic$/") + a);
            // The last byte is the digit's character, 0x31 for App1 and 0x32 for App2, so mixing
            // up the two files would fail the tree comparison.
            s.Files().AddFile(std::string("$PlcLogic$/") + a + "/" + a + ".app", {1, 2, 3, uint8_t(a[3])});
        }
        s.Files().AddDirectory("$PlcLogic$/App1/sub");
        s.Files().AddFile("$PlcLogic$/App1/sub/data.bin", simctl::Bytes(5000, 0x5A));
    });
    const std::string backup = dir / "backup";
    fs::create_directory(backup);
    {
        // The scope disconnects the handler before the controller's tree is examined.
        Connected c(sim.Port());
        ASSERT_EQ(RESULT_OK, c.rondel.BackupIECApplications(backup.c_str(), nullptr, 0, 0));
    }
    const simctl::Identity id = sim.GetConfig().identity;
    // The whole text is compared, so the order of entries counts too: sub/data.bin comes before
    // App1.app. The ids are expected as signed decimals; 0xFFFFFFFF would read -1.
    EXPECT_EQ("VERSION=2.0\nDEVICE_TYPE=" + std::to_string((long)(int32_t)id.deviceType) +
                  "\nDEVICE_ID=" + std::to_string((long)(int32_t)id.deviceId) +
                  "\nDEVICE_VERSION=" + std::to_string((long)(int32_t)id.deviceVersion) +
                  "\nBACKUP_MODE=SIMPLE\n[Registered Applications]\nOPTIONAL|App1\nOPTIONAL|App2\n[File System]\n"
                  "OPTIONAL|$PlcLogic$/App1/sub/data.bin\nOPTIONAL|$PlcLogic$/App1/App1.app\n"
                  "OPTIONAL|$PlcLogic$/App2/App2.app\nOPTIONAL|$PlcLogic$/App1.ret\nOPTIONAL|$PlcLogic$/App2.ret\n",
              ReadAll(fs::path(backup) / "meta.info"));
    // the host tree is the controller's, file for file
    const Tree tree = TreeOf(sim);
    Tree host;
    // meta.info exists on the host side only and is left out. The relative path has the same form
    // as the controller's file names, so both maps share their keys.
    for (const auto& e : fs::recursive_directory_iterator(backup))
        if (e.is_regular_file() && e.path().filename() != "meta.info") {
            const std::string text = ReadAll(e.path());
            host[fs::relative(e.path(), backup).string()] = simctl::Bytes(text.begin(), text.end());
        }
    EXPECT_EQ(tree, host);
    sim.Stop();

    simctl::SimController fresh;
    ASSERT_TRUE(fresh.Start());
    {
        Connected c(fresh.Port());
        ASSERT_EQ(RESULT_OK, c.rondel.RestoreIECApplications(backup.c_str(), nullptr, 1));
    }
    EXPECT_EQ(tree, TreeOf(fresh));
    fresh.WithApps([](simctl::AppServices& a) {
        EXPECT_EQ((std::set<std::string>{"App1", "App2"}), a.BootRegistered());
        // A fatal failure here leaves only the lambda; the test still goes on to stop the
        // controller.
        ASSERT_EQ(2u, a.Applications().size());
        for (const simctl::Application& app : a.Applications())
            EXPECT_EQ(simctl::kAppRunning, app.state) << app.name << " started on request";
    });
    fresh.Stop();
}

TEST_F(CRondelBackup, MonitoringServicesLoadTheSymbolFileAndReadAndWriteByAddress)
{
    simctl::SimController sim;
    ASSERT_TRUE(sim.Start());
    const simctl::Guid guid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::string text;
    // The application and its symbol file must be in place before the handler connects, because it
    // loads the symbols while connecting. Both carry the same guid.
    sim.WithServices([&](simctl::Services& s) {
        simctl::Application app;
        app.name = "App";
        app.data = guid;
        app.state = simctl::kAppRunning;
        s.Apps().Add(app);
        text = s.PublishSymbolFile("App", guid);
    });
    // the area offset the file gives the DINT
    const std::string key = "name=\"App.PLC_PRG.diVar\" type=\"T_DINT\" access=\"ReadWrite\" area=\"1\" offset=\"";
    ASSERT_NE(std::string::npos, text.find(key));
    const uint32_t offset = (uint32_t)std::stoul(text.substr(text.find(key) + key.size()));

    Connected c(sim.Port(), 1,
                {{"UseMonitoringServices", "1"}, {"SymbolFilePath", dir.Path()}, {"ApplicationName", "App"}});
    EXPECT_TRUE(c.rondel.SymbolsLoaded());
    // file_size throws when the file does not exist, which also fails the test.
    EXPECT_TRUE(fs::file_size(dir / "App.xml") > 0) << "the symbol file is cached on the host";
    EXPECT_GE(sim.GetStats().fileReads, 1u);

    const char* names[] = {"App.PLC_PRG.iVar", "App.PLC_PRG.diVar"};
    RTS_UI8** read = nullptr;
    RTS_UI32 count = 0;
    SyncVarList* once = c.rondel.SyncReadVarsFromPlc(names, 2, &read, &count);
    ASSERT_NE(nullptr, once);
    ASSERT_EQ(2u, count);
    RTS_I16 i = 0;
    RTS_I32 d = 0;
    // The value starts at byte 5 of each record, an odd position, hence memcpy instead of a cast.
    // It is copied out before the list is deleted.
    std::memcpy(&i, read[0] + 5, sizeof(i));
    std::memcpy(&d, read[1] + 5, sizeof(d));
    EXPECT_EQ(1234, i);
    EXPECT_EQ(123456789, d);
    EXPECT_EQ(RESULT_OK, c.rondel.SyncDeleteVarlist2(once));

    // 70000 is 0x00011170 and does not fit into 16 bits, so a write of only two bytes would be
    // noticed.
    RTS_I32 w = 70000;
    const char* dn[] = {"App.PLC_PRG.diVar"};
    RTS_UI8* dv[] = {reinterpret_cast<RTS_UI8*>(&w)};
    ASSERT_EQ(RESULT_OK, c.rondel.SyncWriteVarsToPlc(dn, 1, dv, nullptr));
    EXPECT_EQ(70000, w) << "the caller's value stays as it was";
    simctl::Bytes at;
    sim.WithServices([&](simctl::Services& s) {
        // Area 1 is the one named in the key above. The four bytes are the size of the DINT.
        const simctl::Bytes& area = s.Moni().Area(1);
        at.assign(area.begin() + offset, area.begin() + offset + 4);
    });
    simctl::Order o;
    EXPECT_EQ(o.Of32(70000), at) << "written into the controller's area at the file's offset";
    once = c.rondel.SyncReadVarsFromPlc(dn, 1, &read, &count);
    ASSERT_NE(nullptr, once);
    std::memcpy(&d, read[0] + 5, sizeof(d));
    EXPECT_EQ(70000, d);
    EXPECT_EQ(RESULT_OK, c.rondel.SyncDeleteVarlist2(once));
}

} // namespace
} // namespace rts::test
