// The handler end to end against the simulated controller program over the
// direct transport: configured from an ini text it connects, logs in, loads
// the symbols and runs; the keep-alive notices a killed controller, the
// reconnect task retries while it is down and brings the connection back when
// it runs again on the same port; a wrong password ends in the configuration
// error after one cycle; Disconnect stops every task. The reconnect and
// keep-alive waits are shortened by the handler's wait hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SimControllerProcess.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace {

using namespace rts::test;

std::string IniFor(uint16_t port, const std::string& extraParams = "", int extraCount = 0)
{
    return "[Server]\nPLC0=Sim\nPLC1=Sim\n"
           "[PLC:Sim]\ninterfacetype=KESP3\nactive=1\ntimeout=1000\ntries=1\nwaittime=10\nreconnecttime=1\n"
           "parameters=" +
           std::to_string(3 + extraCount) +
           "\nparameter0=IpAddress\nvalue0=127.0.0.1\nparameter1=Port\nvalue1=" + std::to_string(port) +
           "\nparameter2=DriverMask\nvalue2=2\n" + extraParams;
}

// The states told to the callback from index `from` on.
std::vector<RTS_I32> StatesFrom(RecordingCallback& cb, size_t from)
{
    std::vector<RTS_I32> all = cb.States();
    return from < all.size() ? std::vector<RTS_I32>(all.begin() + (long)from, all.end()) : std::vector<RTS_I32>{};
}

class CRondelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { RondelSetWaits(300, 300, 0); }
    void TearDown() override { RondelSetWaits(0, 0, 0); }
};

TEST_F(CRondelEndToEnd, ConnectsLosesTheControllerAndGetsItBack)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {}, &error)) << error;
    const uint16_t port = sim.Port();
    RecordingCallback cb;
    TestRondel rondel;
    const std::string ini = IniFor(port);
    ASSERT_EQ(RESULT_OK, rondel.SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()));
    ASSERT_EQ(RESULT_OK, rondel.Connect(20000, &cb, 1));
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
    EXPECT_TRUE(rondel.SymbolsLoaded());
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_CONFIG_LOADED, STATE_RUNNING}),
              cb.States());

    const size_t mark = cb.States().size();
    sim.Kill();
    // The keep-alive notices within a cycle (and one bounded exchange).
    ASSERT_TRUE(WaitUntil([&] { return StatesFrom(cb, mark).size() >= 3; }, 15000));
    std::vector<RTS_I32> down = StatesFrom(cb, mark);
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, down[0]);
    EXPECT_EQ(STATE_PLC_CONNECT_ERROR, down[1]) << "a failed attempt while the controller is down";
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, down[2]);

    SimControllerProcess again;
    ASSERT_TRUE(again.Start(SIMCONTROLLER_PROGRAM, {"--port", std::to_string(port)}, &error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return rondel.GetState() == STATE_RUNNING; }, 20000));
    const std::vector<RTS_I32> back = StatesFrom(cb, mark);
    ASSERT_GE(back.size(), 6u);
    EXPECT_EQ((std::vector<RTS_I32>{STATE_PLC_CONNECTED, STATE_CONFIG_LOADED, STATE_RUNNING}),
              std::vector<RTS_I32>(back.end() - 3, back.end()));
    for (size_t i = 1; i + 3 < back.size(); i += 2) {
        EXPECT_EQ(STATE_PLC_CONNECT_ERROR, back[i]) << i;
        EXPECT_EQ(STATE_PLC_NOT_CONNECTED, back[i + 1]) << i;
    }

    EXPECT_EQ(RESULT_OK, rondel.Disconnect());
    EXPECT_FALSE(rondel.ReconnectTaskExists());
    EXPECT_FALSE(rondel.KeepAliveTaskExists());
    EXPECT_EQ(STATE_DISCONNECT, rondel.GetState());
}

TEST_F(CRondelEndToEnd, WrongPasswordEndsInTheConfigurationErrorAfterOneCycle)
{
    SimControllerProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {"--authType=2", "--user=admin", "--password=secret"}, &error))
        << error;
    CRondelCallback plain; // the default callback supplies no other credentials
    TestRondel rondel;
    const std::string ini =
        IniFor(sim.Port(), "parameter3=User\nvalue3=admin\nparameter4=Password\nvalue4=wrong\n", 2);
    ASSERT_EQ(RESULT_OK, rondel.SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()));
    EXPECT_EQ(RONDEL_ACCESS_DENIED, rondel.Connect(2000, &plain, 1));
    EXPECT_EQ(STATE_PLC_CONFIG_ERROR, rondel.GetState());
    EXPECT_EQ(0, rondel.GetReconnectCount()) << "no second cycle";
    rondel.Disconnect();
}

} // namespace
