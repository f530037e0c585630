// Buffers of the shared-memory comm driver: hand-over in both directions,
// partial reads, the checks on what the gateway writes, lost and stale
// connections, and the readiness reports.
#include "GwShmFixture.h"

namespace rts::test {
namespace {

TEST_F(GwShmTest, AReceiveTakesPartOfABufferAndTheRestLater)
{
    Gateway();
    RTS_HANDLE h = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(h);
    std::vector<uint8_t> data(250);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)i;
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(h, got, 100), ERR_REQUEST_PENDING) << "nothing there yet";
    GatewayWrites(slot, data);
    ASSERT_EQ(Receive(h, got, 100), ERR_OK);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 100));
    EXPECT_EQ(Field(slot, GWSHM_TOCLIENT_POSITION).load(), 100u);
    EXPECT_EQ(Field(slot, GWSHM_TOCLIENT_FLAG).load(), 1u);
    ASSERT_EQ(Receive(h, got, 1000), ERR_OK);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 100, data.end()));
    // Used up: handed back, and the next buffer starts at 0 again.
    EXPECT_EQ(Field(slot, GWSHM_TOCLIENT_FLAG).load(), 0u);
    EXPECT_EQ(Field(slot, GWSHM_TOCLIENT_POSITION).load(), 0u);
    EXPECT_EQ(Receive(h, got, 10), ERR_REQUEST_PENDING);
}

TEST_F(GwShmTest, ASendWaitsUntilTheGatewayTookThePreviousBuffer)
{
    Gateway();
    RTS_HANDLE h = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(h);
    std::vector<uint8_t> big(GWSHM_AREA_SIZE + 500, 7);
    RTS_UI32 sent = 0;
    ASSERT_EQ(Send(h, big, &sent), ERR_OK);
    EXPECT_EQ(sent, GWSHM_AREA_SIZE) << "one area at a time";
    EXPECT_EQ(Field(slot, GWSHM_TOGW_FLAG).load(), 1u);
    EXPECT_EQ(Field(slot, GWSHM_TOGW_LENGTH).load(), GWSHM_AREA_SIZE);
    EXPECT_EQ(Send(h, {1}, &sent), ERR_REQUEST_PENDING);
    EXPECT_EQ(sent, 0u);
    gw->Step();
    ASSERT_EQ(Send(h, std::vector<uint8_t>(500, 8), &sent), ERR_OK);
    EXPECT_EQ(sent, 500u);
    gw->Step();
    EXPECT_EQ(gw->BufferSizes((int)slot), (std::vector<uint32_t>{GWSHM_AREA_SIZE, 500}));
}

TEST_F(GwShmTest, LengthsAndPositionsOutsideTheAreaLoseTheConnection)
{
    struct Case {
        const char* what;
        uint32_t length, position;
    } cases[] = {
        {"length beyond the area", GWSHM_AREA_SIZE + 1, 0},
        {"huge length", 0xFFFFFFFFu, 0xFFFFFF00u},
        {"position beyond the length", 100, 101},
        {"position beyond the area", GWSHM_AREA_SIZE, GWSHM_AREA_SIZE + 4},
    };
    Gateway();
    for (const Case& c : cases) {
        RTS_HANDLE h = Connect();
        const RTS_UI32 slot = gwshm::SlotOf(h);
        GatewayWrites(slot, {1, 2, 3});
        Field(slot, GWSHM_TOCLIENT_LENGTH).store(c.length);
        Field(slot, GWSHM_TOCLIENT_POSITION).store(c.position);
        std::vector<uint8_t> got;
        EXPECT_EQ(Receive(h, got, 0xFFFFFFu), ERR_COMMDRV_CONNECTION_LOST) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        gwshm::Ops().CommDrvClose(h);
        gw->Step();
    }
    // The edge that is still inside: a whole area, read from its last byte.
    RTS_HANDLE h = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(h);
    GatewayWrites(slot, std::vector<uint8_t>(GWSHM_AREA_SIZE, 5));
    Field(slot, GWSHM_TOCLIENT_POSITION).store(GWSHM_AREA_SIZE - 1);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(h, got, 10), ERR_OK);
    EXPECT_EQ(got, std::vector<uint8_t>{5});
}

TEST_F(GwShmTest, AConnectionTheGatewayClosedIsLostAndItsHandleStaysStale)
{
    Gateway();
    RTS_HANDLE a = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(a);
    Field(slot, GWSHM_STATE).store(GWSHM_CLOSED_BY_GATEWAY);
    std::vector<uint8_t> got;
    RTS_UI32 sent = 0;
    EXPECT_EQ(Receive(a, got, 4), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(Send(a, {1}, &sent), ERR_COMMDRV_CONNECTION_LOST);
    // The clean-up frees the slot; the next connect gets the same slot again.
    gwshm::ProgressStep();
    EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_FREE);
    RTS_HANDLE b = Connect();
    ASSERT_EQ(gwshm::SlotOf(b), slot);
    EXPECT_NE(b, a);
    // The old handle reaches nothing of the new connection.
    GatewayWrites(slot, {9, 9});
    EXPECT_EQ(Receive(a, got, 4), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(Send(a, {1}, &sent), ERR_COMMDRV_CONNECTION_LOST);
    EXPECT_EQ(gwshm::Ops().CommDrvClose(a), ERR_OK);
    EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_CONNECTED);
    ASSERT_EQ(Receive(b, got, 4), ERR_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{9, 9}));
    // A close marks the slot for the gateway, which frees it.
    EXPECT_EQ(gwshm::Ops().CommDrvClose(b), ERR_OK);
    EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_CLOSED_BY_CLIENT);
    EXPECT_EQ(Receive(b, got, 4), ERR_COMMDRV_CONNECTION_LOST);
    gw->Step();
    EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_FREE);
}

// A connection closed in the middle of both directions leaves its flags,
// lengths and positions in the slot; a gateway frees the slot without
// touching them. The next connection on that slot starts with nothing to read
// and nothing waiting for the gateway.
TEST_F(GwShmTest, ANewConnectionOnAReusedSlotStartsWithoutTheOldBuffers)
{
    Gateway();
    RTS_HANDLE a = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(a);
    std::vector<uint8_t> got;
    GatewayWrites(slot, std::vector<uint8_t>(250, 3));
    ASSERT_EQ(Receive(a, got, 100), ERR_OK);
    RTS_UI32 sent = 0;
    ASSERT_EQ(Send(a, std::vector<uint8_t>(40, 4), &sent), ERR_OK);
    ASSERT_EQ(gwshm::Ops().CommDrvClose(a), ERR_OK);
    gw->Step(); // frees the slot (4 -> 0), fields as they are
    ASSERT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_FREE);
    ASSERT_EQ(Field(slot, GWSHM_TOCLIENT_FLAG).load(), 1u);
    ASSERT_EQ(Field(slot, GWSHM_TOGW_FLAG).load(), 1u);

    RTS_HANDLE b = Connect();
    ASSERT_EQ(gwshm::SlotOf(b), slot);
    for (RTS_UI32 off : {GWSHM_TOGW_FLAG, GWSHM_TOGW_LENGTH, GWSHM_TOGW_POSITION, GWSHM_TOCLIENT_FLAG,
                         GWSHM_TOCLIENT_LENGTH, GWSHM_TOCLIENT_POSITION})
        EXPECT_EQ(Field(slot, off).load(), 0u) << "field at " << off;
    EXPECT_EQ(Receive(b, got, 100), ERR_REQUEST_PENDING) << "the gateway sent nothing on this connection";
    gw->Step();
    EXPECT_TRUE(gw->BufferSizes((int)slot).empty()) << "the gateway got a buffer nobody sent on this connection";
    ASSERT_EQ(Send(b, {1, 2}, &sent), ERR_OK);
    EXPECT_EQ(sent, 2u);
    gw->Step();
    EXPECT_EQ(gw->BufferSizes((int)slot), (std::vector<uint32_t>{2}));
    // A buffer of the new connection is read from its start.
    GatewayWrites(slot, {7, 8, 9});
    Field(slot, GWSHM_TOCLIENT_POSITION).store(0);
    ASSERT_EQ(Receive(b, got, 10), ERR_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(GwShmTest, EachChangeOfAFlagIsReportedOnce)
{
    Gateway();
    RTS_HANDLE h = Connect();
    const RTS_UI32 slot = gwshm::SlotOf(h);
    auto& r = ShmReports::Get();
    gwshm::TaskStep();
    gwshm::TaskStep();
    EXPECT_EQ(r.Count(h, 0), 1u) << "writable once";
    EXPECT_EQ(r.Count(h, 1), 0u);
    GatewayWrites(slot, {1, 2, 3});
    gwshm::TaskStep();
    gwshm::TaskStep();
    EXPECT_EQ(r.Count(h, 1), 1u) << "readable once";
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(h, got, 3), ERR_OK);
    RTS_UI32 sent = 0;
    ASSERT_EQ(Send(h, {4}, &sent), ERR_OK);
    gwshm::TaskStep();
    EXPECT_EQ(r.Count(h, 0), 1u) << "not writable while the gateway has the buffer";
    gw->Step();
    GatewayWrites(slot, {5});
    gwshm::TaskStep();
    gwshm::TaskStep();
    EXPECT_EQ(r.Count(h, 0), 2u);
    EXPECT_EQ(r.Count(h, 1), 2u);
}

// The whole stack in this process: the gateway client over this driver to the
// simulated gateway, every pass run by the test.
class GwShmClientTest : public GwShmTest {
protected:
    void SetUp() override
    {
        GwShmTest::SetUp();
        gwshm::SetReadyHook(nullptr);
    }
    void Pass(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            gw->Step();
            for (int k = 0; k < 47; ++k)
                hook(CH_COMM_CYCLE, 0, 0);
            gwshm::TaskStep();
            rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
        }
    }
};

TEST_F(GwShmClientTest, ALargeMessageCrossesOneAreaAtATime)
{
    Gateway();
    char name[64];
    std::snprintf(name, sizeof(name), "%s", base.c_str());
    GwCommDrvParamValue v{0, GW_PARAM_TYPE_STRING, name};
    GwAsyncResult rec{};
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    ASSERT_EQ(BeginConnectToGateway(gwshm::DriverHandle(), 1, &v, &hGw, &rec), ERR_REQUEST_PENDING);
    Pass(20);
    ASSERT_EQ(EndConnectToGateway(&rec, &hGw), ERR_OK);
    RTS_UI16 words[2] = {0x0100, 0x0200};
    GwChannelParams params{64 * 1024, u"big"};
    GwAsyncResult open{};
    ASSERT_EQ(BeginOpenChannel(hGw, GwNodeAddress{words, 2}, params, nullptr, nullptr, nullptr, &open),
              ERR_REQUEST_PENDING);
    Pass(20);
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    ASSERT_EQ(EndOpenChannel(&open, &ch, &granted, &order), ERR_OK);
    // 8 bytes of channel fields ahead of the data make a payload of 20500.
    std::vector<uint8_t> data(20492, 0x5A);
    GwAsyncResult send{};
    ASSERT_EQ(BeginSendRequest(hGw, ch, DataUnit{data.data(), (RTS_UI32)data.size()}, nullptr, &send),
              ERR_REQUEST_PENDING);
    Pass(40);
    std::vector<uint8_t> reply(data.size() + 1);
    DataUnit out{reply.data(), (RTS_UI32)reply.size()};
    ASSERT_EQ(EndSendRequest(&send, &out), ERR_OK);
    EXPECT_EQ(out.ulCount, data.size() + 1);
    const auto sizes = gw->BufferSizes(0);
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(sizes.end() - 4, sizes.end()), (std::vector<uint32_t>{16, 10000, 10000, 500}));
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
    EXPECT_EQ(Field(0, GWSHM_STATE).load(), GWSHM_CLOSED_BY_CLIENT);
}

} // namespace
} // namespace rts::test
