// End to end on 127.0.0.1: the router, the real TCP driver running its task
// "BlkDrvTcp" and the name-service client identify the simulated controller
// by its block-driver address.
#include <condition_variable>
#include <mutex>

#include "../CmpBlkDrvTcp/TcpDriverFixture.h"
#include "NameServiceFixture.h"
#include "SimController.h"
#include "support/SysTaskTestKit.h"

namespace rts::test {
namespace {

// Guards g_answers: the callback runs on the driver's task while the test waits on its own thread.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<NsCall> g_answers;

void Answer(RTS_RESULT r, const NodeAddress* a, const NodeInfo* i, RTS_UI16 v, RTS_UI8 t, RTS_UINTPTR u, RTS_UI32 l)
{
    std::lock_guard<std::mutex> g(g_m);
    const auto* p = reinterpret_cast<const RTS_UI8*>(i);
    // Address and record are copied during the call, and either may be null, as when the request
    // times out.
    g_answers.push_back({3, r, a ? NodeBytes(*a) : Bytes{}, p ? Bytes(p, p + InfoSize(3, p)) : Bytes{}, v, t, u, l});
    g_cv.notify_all();
}

std::string NodeName(const Bytes& info)
{
    auto* h = reinterpret_cast<const NodeInfo*>(info.data());
    // The head gives the parent's length in words, so the node name starts twice that many bytes
    // behind it.
    const RTS_UI8* p = info.data() + sizeof(NodeInfo) + 2 * h->head.wParentAddrSize;
    std::string s;
    // Keeps the low byte of each two-byte character, which is enough for the plain ASCII name
    // expected here.
    for (RTS_UI32 i = 0; i < h->head.wNodeNameLength; ++i)
        s += (char)p[2 * i];
    return s;
}

class TcpIdentifyTest : public TcpDriverTest {
  public:
    void SetUp() override
    {
        TcpDriverTest::SetUp();
        m_clock->Restore(); // the task runs on the real clock
        // Tasks, their exceptions and the events they post.
        m_events = HookOf(CmpEventMgr__Entry);
        ASSERT_EQ(m_events(CH_INIT, 0, 0), ERR_OK);
        m_except = HookOf(SysExcept__Entry);
        m_task = HookOf(SysTask__Entry);
        for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2}) {
            ASSERT_EQ(m_except(hook, 0, 0), ERR_OK);
            ASSERT_EQ(m_task(hook, 0, 0), ERR_OK);
        }
        // Connects the router to the real client, so replies to name-service requests reach
        // NSClientHandleData; RecordDelivery takes what goes elsewhere.
        RouterTestSetServices(&RecordDelivery, &NSClientHandleData);
        CmpEntryInfo info{};
        ASSERT_EQ(CmpNameServiceClient__Entry(&info), ERR_OK);
        m_nsHook = info.pfHookFunction;
        ASSERT_EQ(m_nsHook(CH_INIT2, 0, 0), ERR_OK);
        g_answers.clear();
    }
    void TearDown() override
    {
        // The driver is stopped first, while the client and the task component are still up,
        // because its task delivers into the one and runs on the other.
        m_tcpHook(CH_EXIT_COMM, 0, 0);
        m_nsHook(CH_EXIT3, 0, 0);
        m_nsHook(CH_EXIT2, 0, 0);
        for (RTS_UI32 hook : {CH_EXIT2, CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}) {
            m_task(hook, 0, 0);
            m_except(hook, 0, 0);
        }
        m_events(CH_EXIT3, 0, 0);
        m_events(CH_EXIT, 0, 0);
        TcpDriverTest::TearDown();
    }
    bool WaitAnswers(size_t n)
    {
        std::unique_lock<std::mutex> lk(g_m);
        // The wait is longer than the request's own 5000 ms, so a controller that stays silent
        // shows up as a recorded ERR_TIMEOUT and not as a missing call.
        return g_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_answers.size() >= n; });
    }
    PF_CmpHookFunction m_nsHook = nullptr;
    PF_CmpHookFunction m_events = nullptr, m_except = nullptr, m_task = nullptr;
};

TEST_F(TcpIdentifyTest, IdentifiesTheSimulatedControllerByItsAddress)
{
    simctl::SimController sim;
    std::string error;
    // The simulator has to be running before its address is used below and before the driver tries
    // to connect to it.
    ASSERT_TRUE(sim.Start(&error)) << error;
    StartDriver();
    ASSERT_EQ(m_tcpHook(CH_INIT_COMM, 0, 0), ERR_OK);

    BlkDrvAddress blk = MakeBlkAddr(sim.Address());
    ASSERT_EQ(NSResolveBlkDrvAddress3(BLKDRV_TYPE_TCP, 0, 48, &blk, 5000, 1, &Answer), ERR_OK);
    if (!WaitAnswers(1)) {
        for (const LogEntry& e : LogEntries())
            ADD_FAILURE() << e.szInfo;
        FAIL() << "no answer from the controller; delivered elsewhere: " << g_delivered.size();
    }
    {
        // The callback can still run on the driver's task, so the list is read under its lock.
        std::lock_guard<std::mutex> g(g_m);
        const NsCall& c = g_answers[0];
        EXPECT_EQ(c.result, ERR_OK);
        EXPECT_EQ(c.last, 1u);
        EXPECT_EQ(c.type, BLKDRV_TYPE_TCP);
        EXPECT_EQ(c.replyVersion, 0x0400);
        NodeAddress node{};
        // The expected address is computed by the router from the same block-driver address, so
        // the test does not depend on where the simulator listens.
        ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &blk, &node), ERR_OK);
        EXPECT_EQ(c.addr, NodeBytes(node));
        EXPECT_EQ(NodeName(c.info), "SimNode");
        auto* h = reinterpret_cast<const NodeInfo*>(c.info.data());
        EXPECT_EQ(h->head.dwTargetType, 0x1006u);
        EXPECT_EQ(h->head.dwTargetVersion, 0x03051000u);
    }

    EXPECT_EQ(tcp::ConnectionCount(), 1u) << "the connection stays open for the next service";
    sim.Stop();
}

} // namespace
} // namespace rts::test
