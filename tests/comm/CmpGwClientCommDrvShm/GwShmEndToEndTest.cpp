// The gateway client over the shared-memory comm driver against the
// SimGateway program: connect, resolve a name, open a channel, a large request
// echoed, close; and the refusal and time-out a caller meets.
#include "GwShmFixture.h"
#include "support/ToolProcess.h"

#include <chrono>
#include <thread>

namespace rts::test {
namespace {

// Runs the driver with its own task and in real time against a gateway in another process, mostly
// through the client's synchronous calls. SetUp first undoes part of the base fixture: it leaves
// the communication phase and enters it again with the task on and without the recording hook. A
// second thread then runs the cycle of the client and of the driver, which moves a request on
// while the test thread waits for it. TearDown stops that thread before the base fixture takes
// down what it calls.
class GwShmEndToEnd : public GwShmTest {
protected:
    std::atomic<bool> stop{false};
    std::thread cycle;

    void SetUp() override
    {
        GwShmTest::SetUp();
        clock.reset(); // real time: the other process runs on it
        hook(CH_EXIT_COMM, 0, 0);
        gwshm::SetReadyHook(nullptr);
        gwshm::SetStartTask(true);
        ASSERT_EQ(hook(CH_INIT_COMM, 0, 0), ERR_OK);
        StartCycle();
    }
    void TearDown() override
    {
        StopCycle();
        GwShmTest::TearDown();
    }
    // The communication cycle runs on its own thread, as the runtime's idle task does; the
    // components are only stopped and started while it is halted, as in the runtime.
    void StartCycle()
    {
        stop = false;
        cycle = std::thread([this] {
            while (!stop) {
                rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
                hook(CH_COMM_CYCLE, 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void StopCycle()
    {
        stop = true;
        // The thread does not exist if an assertion ended SetUp early, since TearDown runs even
        // then.
        if (cycle.joinable())
            cycle.join();
    }
    std::unique_ptr<ToolProcess> StartGateway(std::vector<std::string> extra)
    {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
        // tool reports the one it got.
        std::vector<std::string> args{"--port", "0", "--shm", base};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ToolProcess>(SIMGATEWAY_PATH, args);
        EXPECT_NE(p->Port(), 0);
        // Reading this line also waits until the gateway has announced its area, so the connect
        // does not run ahead of it.
        EXPECT_EQ(p->Line(), "shm " + base);
        return p;
    }
    RTS_RESULT ConnectTo(RTS_HANDLE* phGw, RTS_UI32 inactivityMs = 0)
    {
        GwCommDrvParamValue v{0, GW_PARAM_TYPE_STRING, const_cast<char*>(base.c_str())};
        // The null record makes the call synchronous: it returns only once the connect has ended,
        // so the cycle thread must be running and v may live on the stack.
        return BeginConnectToGateway2(gwshm::DriverHandle(), 1, &v, inactivityMs, phGw, nullptr);
    }
};

struct Names {
    std::vector<std::u16string> names;
    static RTS_RESULT Callback(void* pUser, const GwNodeAddress*, const GwNodeAddress*, RTS_UI32, RTS_UI32,
                               const RTS_WCHAR* pwszNodeName, const RTS_WCHAR*)
    {
        static_cast<Names*>(pUser)->names.emplace_back(pwszNodeName);
        return ERR_OK;
    }
};

TEST_F(GwShmEndToEnd, ConnectResolveOpenEchoAndClose)
{
    auto sim = StartGateway({"--node", "Mixer2"});
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    ASSERT_EQ(ConnectTo(&hGw), ERR_OK);

    Names found;
    GwAsyncResult rec{};
    ASSERT_EQ(BeginIncrementalResolveName(u"Mixer2", hGw, &found, &Names::Callback, &rec), ERR_REQUEST_PENDING);
    // The record carries no callback, so End does the waiting while the cycle thread collects the
    // names.
    ASSERT_EQ(EndIncrementalResolveName(&rec), ERR_OK);
    EXPECT_EQ(found.names, std::vector<std::u16string>{u"Mixer2"});

    RTS_UI16 words[2] = {0x0100, 0x0100};
    GwChannelParams params{200 * 1024, u"e2e"};
    RTS_HANDLE ch = RTS_INVALID_HANDLE;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    ASSERT_EQ(BeginOpenChannel(hGw, GwNodeAddress{words, 2}, params, &ch, &granted, &order, nullptr), ERR_OK);

    std::vector<RTS_UI8> request(100 * 1024);
    // i * 13 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so byte 0
    // is 0 and byte 512 is 1. A piece that lands in the wrong place is then noticed.
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = (RTS_UI8)(i * 13 + (i >> 9));
    // Larger than the answer, so that the count coming back is the length received and not just
    // the capacity passed in.
    std::vector<RTS_UI8> reply(request.size() + 16);
    DataUnit out{reply.data(), (RTS_UI32)reply.size()};
    ASSERT_EQ(BeginSendRequest(hGw, ch, DataUnit{request.data(), (RTS_UI32)request.size()}, &out, nullptr), ERR_OK);
    // The gateway puts one byte, R, ahead of the echoed request.
    ASSERT_EQ(out.ulCount, request.size() + 1);
    EXPECT_EQ(reply[0], 'R');
    EXPECT_TRUE(std::equal(request.begin(), request.end(), reply.begin() + 1));

    EXPECT_EQ(BeginCloseChannel(hGw, ch, nullptr), ERR_OK);
    EXPECT_EQ(DisconnectFromGateway(hGw), ERR_OK);
}

TEST_F(GwShmEndToEnd, RefusalAndTimeOutReachTheCaller)
{
    // The two errors come from different layers: a refused slot fails the driver's connect, while
    // the 300 ms inactivity limit is the client's own and runs in real time.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        RTS_UI32 inactivityMs;
        RTS_RESULT expected;
    } cases[] = {
        {"gateway refuses the slot", {"--refuse", "1"}, 0, ERR_FAILED},
        {"gateway never answers", {"--silent"}, 300, ERR_GATEWAY_TIMEOUT},
    };
    for (const Case& c : cases) {
        base = UniqueBase("e");
        StopCycle();
        hook(CH_EXIT3, 0, 0); // the next connect names another service area
        hook(CH_EXIT2, 0, 0);
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        ASSERT_EQ(hook(CH_INIT3, 0, 0), ERR_OK);
        StartCycle();
        // Lives for one round of the loop, so each case has its own gateway process.
        auto sim = StartGateway(c.args);
        RTS_HANDLE hGw = RTS_INVALID_HANDLE;
        EXPECT_EQ(ConnectTo(&hGw, c.inactivityMs), c.expected) << c.name;
    }
}

} // namespace
} // namespace rts::test
