// A handler on interface type 7 connected over the direct transport (the TCP
// block driver) to a simulated controller running in this process, whose
// applications and file tree the test changes through its control API.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SimAppServices.h"
#include "SimController.h"
#include "SimFileServices.h"
#include "support/DeviceDescBuilder.h"
#include "tests/handler/CRondel/ConnectFixture.h"
#include "tests/handler/CRondel/RondelTestConfig.h"

namespace rts::test {

class SimHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        RondelSetWaits(0, keepAliveMs, 0);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        DeviceDescBuilder d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", sim.Port()).Num("DriverMask", 2);
        ASSERT_EQ(RESULT_OK, ConfigureRondel(
                                 rondel,
                                 [](PlcConfig& c) {
                                     c.ulId = 1;
                                     c.pszName = PlcStrDup("Sim");
                                     c.it = IT_KESP3;
                                     c.bActive = 1;
                                     c.ulTimeout = 5000;
                                     c.ulNumTries = 1;
                                     c.ulReconnectTime = 1000;
                                 },
                                 d.get()));
        ASSERT_EQ(RESULT_OK, rondel.Connect(20000, &cb, 0));
        ASSERT_EQ(STATE_RUNNING, rondel.GetState());
    }
    void TearDown() override
    {
        rondel.Disconnect();
        sim.Stop();
        RondelSetWaits(0, 0, 0);
    }

    // How many requests of one application or device service the controller received.
    uint32_t Requests(uint16_t group, uint16_t service)
    {
        uint32_t n = 0;
        sim.WithApps([&](simctl::AppServices& a) { n = a.Count(group, service); });
        return n;
    }
    uint32_t AppState(const std::string& name)
    {
        uint32_t s = 0;
        sim.WithApps([&](simctl::AppServices& a) {
            if (const simctl::Application* p = a.Find(name))
                s = p->state;
        });
        return s;
    }

    RTS_UI32 keepAliveMs = 0; // a shorter keep-alive cycle (0: the handler's own)
    // Declared first, so it outlives the handler connected to it.
    simctl::SimController sim;
    RecordingCallback cb;
    TestRondel rondel;
};

} // namespace rts::test
