// What the application and device service tests share: a V3 transport over
// the simulated controller's services in process, with a session, in the
// byte order of the test's parameter, and short ways to the controller's
// applications and switches.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SimAppServices.h"
#include "V3Fixture.h"
#include "support/SimServiceTransport.h"

namespace rts::test {

class AppFixture : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        dev.Str("Address", "0001.2345").Str("AddressType", "address");
        Connect();
    }
    // A new transport with a session; the controller's model starts empty.
    void Connect()
    {
        t.reset();
        sim.bigEndian = GetParam();
        t = std::make_unique<SimServiceTransport>(sim, cfg.get(), dev.get());
        ASSERT_EQ(0, t->Open());
        ASSERT_EQ(0, t->CreateSession("client", nullptr, nullptr, 0));
    }
    simctl::AppServices& Apps() { return t->Services().Apps(); }
    simctl::AppSwitches& Sw() { return Apps().Switches(); }
    uint32_t Sent(uint16_t group, uint16_t service) { return Apps().Count(group, service); }
    void AddApps(std::initializer_list<const char*> names)
    {
        for (const char* n : names)
            Apps().Add(n);
    }

    simctl::Config sim;
    LoggingConfig cfg{"apptest", 200, 1};
    Params dev;
    std::unique_ptr<SimServiceTransport> t;
};

using Key = simctl::AppSwitches::Key;

} // namespace rts::test
