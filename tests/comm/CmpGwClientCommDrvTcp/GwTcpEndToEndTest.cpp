// The gateway client over the TCP comm driver against the SimGateway program:
// connect, resolve a name, open a channel, a large request echoed, close; and
// the refusals and time-outs a caller meets.
#include "GwTcpFixture.h"
#include "support/ToolProcess.h"

namespace rts::test {
namespace {

// The whole stack with its tasks and a communication cycle of its own.
class GwTcpEndToEnd : public GwTcpTest {
protected:
    std::atomic<bool> stop{false};
    std::thread cycle;

    void SetUp() override
    {
        GwTcpTest::SetUp();
        stepByHand = false;
        gwtcp::SetReadyHook(nullptr);
        Start();
        cycle = std::thread([this] {
            while (!stop) {
                rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
                hook(CH_COMM_CYCLE, 0, 0);
                // the communication cycle's period, shortened: it waits for nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void StopCycle()
    {
        stop = true;
        if (cycle.joinable())
            cycle.join();
    }
    void TearDown() override
    {
        StopCycle();
        GwTcpTest::TearDown();
    }
    // Starts the SimGateway program with the node "Press7" and connects to it.
    static void ConnectToSim(std::unique_ptr<ToolProcess>& sim, RTS_HANDLE* phGw)
    {
        sim = std::make_unique<ToolProcess>(SIMGATEWAY_PATH,
                                            std::vector<std::string>{"--port", "0", "--node", "Press7"});
        const uint16_t port = sim->Port();
        ASSERT_NE(port, 0);
        ASSERT_EQ(ConnectTo(port, phGw), ERR_OK);
    }
    static RTS_RESULT ConnectTo(uint16_t port, RTS_HANDLE* phGw, RTS_UI32 inactivityMs = 0)
    {
        char host[] = "127.0.0.1";
        GwCommDrvParamValue v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
        return BeginConnectToGateway2(gwtcp::DriverHandle(), 2, v, inactivityMs, phGw, nullptr);
    }
};

struct Found {
    std::vector<std::u16string> names;
    std::vector<std::vector<RTS_UI16>> addresses;
    static RTS_RESULT Callback(void* pUser, const GwNodeAddress* pNode, const GwNodeAddress*, RTS_UI32, RTS_UI32,
                               const RTS_WCHAR* pwszNodeName, const RTS_WCHAR*)
    {
        auto* f = static_cast<Found*>(pUser);
        f->names.emplace_back(pwszNodeName);
        std::vector<RTS_UI16> words;
        for (RTS_UI16 i = 0; i < pNode->nCount; ++i) {
            const auto* b = reinterpret_cast<const RTS_UI8*>(pNode->pAddress + i);
            words.push_back((RTS_UI16)(b[0] << 8 | b[1]));
        }
        f->addresses.push_back(words);
        return ERR_OK;
    }
};

TEST_F(GwTcpEndToEnd, ConnectResolveOpenEchoAndClose)
{
    std::unique_ptr<ToolProcess> sim;
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(ConnectToSim(sim, &hGw));

    Found found;
    GwAsyncResult rec{};
    ASSERT_EQ(BeginIncrementalResolveName(u"Press7", hGw, &found, &Found::Callback, &rec), ERR_REQUEST_PENDING);
    ASSERT_EQ(EndIncrementalResolveName(&rec), ERR_OK);
    ASSERT_EQ(found.names, std::vector<std::u16string>{u"Press7"});
    ASSERT_EQ(found.addresses[0], (std::vector<RTS_UI16>{0x0001, 0x0001}));

    GwChannelParams params{200 * 1024, u"e2e"};
    RTS_UI16 words[2];
    for (int i = 0; i < 2; ++i) {
        const RTS_UI16 w = found.addresses[0][i];
        auto* b = reinterpret_cast<RTS_UI8*>(&words[i]);
        b[0] = (RTS_UI8)(w >> 8);
        b[1] = (RTS_UI8)w;
    }
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 9;
    ASSERT_EQ(BeginOpenChannel(hGw, GwNodeAddress{words, 2}, params, &ch, &granted, &order, nullptr), ERR_OK);
    EXPECT_EQ(granted, 200u * 1024);

    std::vector<RTS_UI8> request(100 * 1024);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = (RTS_UI8)(i * 31 + (i >> 10));
    std::vector<RTS_UI8> reply(request.size() + 16);
    DataUnit out{reply.data(), (RTS_UI32)reply.size()};
    ASSERT_EQ(BeginSendRequest(hGw, ch, DataUnit{request.data(), (RTS_UI32)request.size()}, &out, nullptr), ERR_OK);
    ASSERT_EQ(out.ulCount, request.size() + 1);
    EXPECT_EQ(reply[0], 'R');
    EXPECT_TRUE(std::equal(request.begin(), request.end(), reply.begin() + 1));

    EXPECT_EQ(BeginCloseChannel(hGw, ch, nullptr), ERR_OK);
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
    EXPECT_TRUE(AllSocketsClosed());
}

// Once the channel is open, requests and their replies need no communication
// cycle: the send leaves from the caller and the driver's readiness report
// takes the reply. Two requests in flight answered back to back arrive in one
// report; both must be read from it, as nothing else would report the second.
TEST_F(GwTcpEndToEnd, RepliesCompleteRequestsWithoutACycle)
{
    std::unique_ptr<ToolProcess> sim;
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(ConnectToSim(sim, &hGw));
    RTS_UI16 words[2] = {0x0100, 0x0100}; // 0001.0001, in bytes as on the wire
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    ASSERT_EQ(BeginOpenChannel(hGw, GwNodeAddress{words, 2}, GwChannelParams{4096, u"nocycle"}, &ch, &granted,
                               &order, nullptr),
              ERR_OK);
    StopCycle();

    for (int round = 0; round < 3; ++round) {
        RTS_UI8 data[2][3] = {{'a', (RTS_UI8)round, 1}, {'b', (RTS_UI8)round, 2}};
        RTS_UI8 reply[2][16] = {};
        DataUnit out[2] = {{reply[0], 16}, {reply[1], 16}};
        Completion done[2];
        GwAsyncResult rec[2] = {done[0].Rec(), done[1].Rec()};
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(BeginSendRequest(hGw, ch, DataUnit{data[i], 3}, &out[i], &rec[i]), ERR_REQUEST_PENDING);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(done[i].Wait(5000)) << "round " << round << ", request " << i;
            ASSERT_EQ(EndSendRequest(&rec[i], &out[i]), ERR_OK);
            ASSERT_EQ(out[i].ulCount, 4u);
            EXPECT_EQ(std::vector<RTS_UI8>(reply[i], reply[i] + 4),
                      (std::vector<RTS_UI8>{'R', data[i][0], data[i][1], data[i][2]}));
        }
    }
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
}

TEST_F(GwTcpEndToEnd, RefusalsAndTimeOutsReachTheCaller)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // empty: no gateway at all
        RTS_UI32 inactivityMs;
        RTS_RESULT expected;
    } cases[] = {
        {"nothing listens", {}, 0, ERR_COMMDRV_CONNECT_FAILED},
        {"gateway refuses", {"--refuse", "4660"}, 0, 4660},
        {"gateway too new", {"--major", "3"}, 0, ERR_VERSION},
        {"gateway never answers", {"--silent"}, 300, ERR_GATEWAY_TIMEOUT},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ToolProcess> sim;
        uint16_t port = ClosedPort();
        if (!c.args.empty()) {
            std::vector<std::string> args{"--port", "0"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            sim = std::make_unique<ToolProcess>(SIMGATEWAY_PATH, args);
            port = sim->Port();
            ASSERT_NE(port, 0) << c.name;
        }
        RTS_HANDLE hGw = RTS_INVALID_HANDLE;
        EXPECT_EQ(ConnectTo(port, &hGw, c.inactivityMs), c.expected) << c.name;
        EXPECT_TRUE(AllSocketsClosed()) << c.name << ": the failed connection is closed";
    }
}

} // namespace
} // namespace rts::test
