// The handler with interface type 5 makes the gateway transport and reaches
// the simulated controller through the simulated gateway to STATE_RUNNING.
#include <gtest/gtest.h>

#include "handler/CRondel/CRondelCallback.h"
#include "plccom/CPLCComGateway3/GwPeer.h"
#include "support/DeviceDescBuilder.h"
#include "tests/handler/CRondel/RondelTestConfig.h"

namespace {

using namespace rts::test;

// The peer passes each service request to the simulated controller by reference, so the controller
// is declared first and outlives the peer.
TEST(CRondelGateway3, InterfaceType5ConnectsThroughTheGatewayToRunning)
{
    // These values belong to no handler and would outlast this one, so the test ends by setting
    // all three to zero.
    RondelSetWaits(300, 300, 0);
    ControllerBehindGateway controller;
    TcpGatewayPeer gw([&](SimGateway& g) {
        g.nodes = {TheNode()};
        g.serviceReply = [&](const Bytes& b) { return controller.Handle(b); };
    });
    // Declared outside the handler's block, so the callback is still alive while the handler is
    // torn down.
    CRondelCallback cb;
    {
        CRondel rondel;
        DeviceDescBuilder d;
        d.Str("IpAddress", "127.0.0.1").Num("Port", 11740);
        ASSERT_EQ(RESULT_OK, ConfigureRondel(
                                 rondel,
                                 [&](PlcConfig& c) {
                                     c.ulId = 1;
                                     c.pszName = PlcStrDup("PLC1");
                                     c.it = IT_GATEWAY3;
                                     c.bActive = 1;
                                     c.ulTimeout = 2000;
                                     c.ulNumTries = 1;
                                     // The gateway's port comes from the running peer, not from
                                     // the 11740 in the device description.
                                     c.gwc = NewGateway("127.0.0.1", "", gw.Port());
                                 },
                                 d.get()));
        ASSERT_EQ(RESULT_OK, rondel.Connect(20000, &cb, 1));
        EXPECT_EQ(STATE_RUNNING, rondel.GetState());
        // STATE_RUNNING alone would not show which road was taken; the peer's connection count
        // does.
        EXPECT_GE(gw.Connections(), 1u);
        rondel.Disconnect();
    }
    RondelSetWaits(0, 0, 0);
}

} // namespace
