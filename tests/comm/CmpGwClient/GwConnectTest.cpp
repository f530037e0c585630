/*
 * Takes a gateway connection through its life against a simulated driver and gateway, with time
 * and comm cycles stepped by hand. A Begin call starts the connect, cycles move requests and
 * replies, and End hands over result and handle and releases the request. The tests cover
 * handshake bytes, accepted versions, split transfers and driver errors, then how an open session
 * is kept alive, dropped for silence or disconnected.
 */
#include "GwTestFixture.h"

namespace rts::test {
namespace {

TEST_F(GwTest, FirstHandlesAndTheConnectHandshakeOnTheWire)
{
    drv.Next().major = 1;
    drv.Next().minor = 0;
    Completion done;
    GwAsyncResult rec = done.Record();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
    EXPECT_EQ(rec.ulRequestId, 0x0837217Du);
    EXPECT_EQ(drv.Gateway().Requests().size(), 0u) << "the connect leaves with the next send step";

    Cycle();
    SimRequest first = drv.Gateway().Last(1, 1);
    EXPECT_EQ(first.magic, 0xB6776A6Bu);
    EXPECT_EQ(first.id, 0x0837217Du);
    EXPECT_EQ(first.payload, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(done.calls, 0);
    Cycle();
    SimRequest second = drv.Gateway().Last(1, 2);
    // Both handshake messages carry the same id, so they belong to one request. It completes after
    // the second answer: no callback after the first cycle, one after the second.
    EXPECT_EQ(second.id, 0x0837217Du);
    EXPECT_TRUE(second.payload.empty());
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.eventSetFirst, 1);
    ASSERT_EQ(EndConnectToGateway(&rec, &h), ERR_OK);
    EXPECT_EQ(h, Gw(0x423941E2));
    EXPECT_EQ(EndConnectToGateway(&rec, &h), ERR_PARAMETER) << "released by the first End";
}

TEST_F(GwTest, ConnectAnswersOfEveryKind)
{
    // The version check is no plain upper limit: 1.5 lies between the accepted 1.0 and 2.0 and is
    // still refused. A result code from the gateway, such as 0x1234, must come out of End
    // unchanged.
    struct Case {
        const char* name;
        uint16_t major, minor;
        Bytes payload;
        uint16_t result;
        RTS_RESULT expected;
    } cases[] = {
        {"0.5", 0, 5, {}, 0, ERR_OK},
        {"1.0", 1, 0, {}, 0, ERR_OK},
        {"2.0", 2, 0, {}, 0, ERR_OK},
        {"1.5 refused", 1, 5, {}, 0, ERR_VERSION},
        {"3.0 refused", 3, 0, {}, 0, ERR_VERSION},
        {"six-byte payload", 2, 0, {0, 0, 2, 0, 0, 0}, 0, ERR_GATEWAY_BAD_REPLY},
        {"gateway refuses", 2, 0, {}, 0x1234, 0x1234},
    };
    for (const Case& c : cases) {
        SimGateway& g = drv.Next();
        g.major = c.major;
        g.minor = c.minor;
        g.connectPayloadOverride = c.payload;
        g.connectResult = c.result;
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING) << c.name;
        Cycle(3);
        // The handle has to be read before End, because End on a refused connect removes the node.
        // With no node left it becomes 0, which FindNode must not find either.
        const RTS_UI32 handle = rts::gw::ClientState().nodes.empty() ? 0 : rts::gw::ClientState().nodes.back()->handle;
        EXPECT_EQ(EndConnectToGateway(&rec, &h), c.expected) << c.name;
        if (c.expected == ERR_OK) {
            EXPECT_EQ(DisconnectFromGateway(h), ERR_OK) << c.name;
        } else {
            EXPECT_EQ(rts::gw::FindNode(handle), nullptr) << c.name << ": the refused node is gone";
        }
    }
}

TEST_F(GwTest, ConnectAcrossPartialTransfersAndAPendingDriverConnect)
{
    // Chunks this small cut messages in the middle of a field: a 4-byte id can never leave in one
    // 3-byte send. That is why far more cycles run below than the two a whole-message handshake
    // takes.
    drv.sendChunk = 3;
    drv.receiveChunk = 5;
    drv.connectMode = ERR_REQUEST_PENDING;
    Completion done;
    GwAsyncResult rec = done.Record();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(BeginConnectToGateway2(hDrv, 0, nullptr, 7000, &h, &rec), ERR_REQUEST_PENDING);
    Cycle(5);
    EXPECT_EQ(drv.Gateway().Requests().size(), 0u) << "nothing is sent before the driver's connect completes";
    drv.CompleteConnect();
    Cycle(30);
    EXPECT_EQ(done.calls, 1);
    ASSERT_EQ(EndConnectToGateway(&rec, &h), ERR_OK);
    EXPECT_EQ(rts::gw::FindNode((RTS_UI32)(RTS_UINTPTR)h)->inactivityMs, 7000u);
}

TEST_F(GwTest, DriverFailuresEndTheConnect)
{
    drv.connectMode = ERR_COMMDRV_CONNECTION_LOST;
    GwAsyncResult rec{};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // An immediate driver error comes back from Begin itself and leaves no request, so there is
    // nothing to pass to End.
    EXPECT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_TRUE(rts::gw::ClientState().nodes.empty());
    EXPECT_TRUE(rts::gw::ClientState().requests.empty());

    drv.connectMode = ERR_REQUEST_PENDING;
    drv.endConnectResult = 0x77;
    Completion done;
    rec = done.Record();
    ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, &rec), ERR_REQUEST_PENDING);
    drv.CompleteConnect();
    // No cycle runs in between: the driver's completion call itself ends the connect when the
    // driver's own End fails, and that code, 0x77, is what the caller gets.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(EndConnectToGateway(&rec, &h), 0x77u);
    EXPECT_TRUE(rts::gw::ClientState().nodes.empty()) << "a failed End removes the node";

    EXPECT_EQ(BeginConnectToGateway(Gw(4), 0, nullptr, &h, &rec), ERR_PARAMETER) << "driver not registered";
}

TEST_F(GwTest, SynchronousConnectAndDisconnect)
{
    drv.Next().major = 2;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    {
        // A null async record makes the connect block until it is finished, so another thread has
        // to run the cycles that carry the handshake.
        CycleThread cycle;
        ASSERT_EQ(BeginConnectToGateway(hDrv, 0, nullptr, &h, nullptr), ERR_OK);
    }
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
    EXPECT_EQ(drv.closes, 1);
    EXPECT_EQ(DisconnectFromGateway(h), ERR_GATEWAY_INVALID_HANDLE);
}

TEST_F(GwTest, KeepAliveAfterThreeSecondsOfSilence)
{
    RTS_HANDLE h = Connect(1, 0);
    const size_t before = drv.Gateway().CountOf(1, 16);
    Advance(3000);
    Cycle();
    EXPECT_EQ(drv.Gateway().CountOf(1, 16), before) << "not at exactly 3000 ms";
    // The cycle at 3000 ms sent nothing, so the silence kept growing and is now 3001 ms, the first
    // value past the limit.
    Advance(1);
    Cycle();
    ASSERT_EQ(drv.Gateway().CountOf(1, 16), before + 1);
    SimRequest ka = drv.Gateway().Last(1, 16);
    EXPECT_TRUE(ka.payload.empty());
    EXPECT_NE(ka.id, 0x0837217Du) << "a keep-alive takes a fresh id";
    Cycle();
    EXPECT_EQ(drv.Gateway().CountOf(1, 16), before + 1) << "the send restarts the silence";
    EXPECT_EQ(DisconnectFromGateway(h), ERR_OK);
}

TEST_F(GwTest, InactivityFailsOnlyGatewaysOfVersionTwo)
{
    RTS_HANDLE old = Connect(1, 0);
    RTS_HANDLE v2 = Connect(2, 0);
    SimGateway& g2 = drv.Gateway();
    g2.hold = true;
    Completion done;
    GwAsyncResult rec = done.Record();
    ASSERT_EQ(BeginIncrementalResolveAllNodes3(v2, 0, &done, [](void*, const GwNodeAddress*, const GwNodeAddress*,
                                                                  const GwNodeInfo*, const RTS_WCHAR*,
                                                                  const RTS_WCHAR*, const RTS_WCHAR*, const char*,
                                                                  const RTS_UI8*, RTS_UI32) -> RTS_RESULT { return 0; },
                                               &rec),
              ERR_REQUEST_PENDING);
    rec.pUser = &done;
    // The 2.0 gateway's idle messages keep the session alive; the request,
    // never answered, ends with its own time-out meanwhile.
    for (int i = 0; i < 3; ++i) {
        // Three steps of 20000 ms make the request wait 60000 ms, while the idle messages keep the
        // gateway's silence at 20000 ms or less.
        Advance(20000);
        g2.Idle();
        Cycle();
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_NE(rts::gw::FindNode((RTS_UI32)(RTS_UINTPTR)v2), nullptr) << "the session itself lives on";
    EXPECT_EQ(EndIncrementalResolveAllNodes(&rec), ERR_GATEWAY_TIMEOUT);
    // Now no idle message arrives for 30001 ms. Both nodes live through the same gap, but the 2.0
    // one alone is dropped.
    Advance(30001);
    Cycle();
    EXPECT_EQ(DisconnectFromGateway(v2), ERR_GATEWAY_INVALID_HANDLE);
    EXPECT_EQ(DisconnectFromGateway(old), ERR_OK) << "the silent 1.0 gateway keeps its node";
}

} // namespace
} // namespace rts::test
