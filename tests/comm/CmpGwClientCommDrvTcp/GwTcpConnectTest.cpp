// Connects of the TCP comm driver: parameters, resolution, the table limit,
// refusal, the connect time-out and the order in which connects finish.
#include "GwTcpFixture.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::test {
namespace {

// Each case breaks the accepted shape in one way: exactly two values, id 0 a text that is not
// null, and id 1 a 16-bit number. The values go straight to the driver's operation, because the
// fixture's Begin can only build a well-formed pair.
TEST_F(GwTcpTest, ParametersOtherThanHostAndPortAreRefused)
{
    Start();
    char host[] = "127.0.0.1";
    RTS_UI16 port = 1217;
    const GwCommDrvParamValue hostV{0, GW_PARAM_TYPE_STRING, host}, portV{1, GW_PARAM_TYPE_UINT16, &port};
    struct Case {
        const char* name;
        std::vector<GwCommDrvParamValue> values;
    } cases[] = {
        {"none", {}},
        {"host only", {hostV}},
        {"three values", {hostV, portV, portV}},
        {"two texts", {hostV, {1, GW_PARAM_TYPE_STRING, host}}},
        {"two ports", {{0, GW_PARAM_TYPE_UINT16, &port}, portV}},
        {"unknown id", {hostV, {2, GW_PARAM_TYPE_UINT16, &port}}},
        {"ids swapped", {{1, GW_PARAM_TYPE_STRING, host}, {0, GW_PARAM_TYPE_UINT16, &port}}},
        {"null host", {{0, GW_PARAM_TYPE_STRING, nullptr}, portV}},
    };
    for (auto& c : cases) {
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwtcp::Ops().CommDrvBeginConnect((RTS_UI32)c.values.size(), c.values.data(), &h, &rec),
                  ERR_PARAMETER)
            << c.name;
    }
    // A refusal must come before a socket is created, so none of the eight cases may leave one
    // behind.
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
}

// Atomic because the driver runs lookups on tasks of its own while the test thread resets and
// reads the count.
std::atomic<int> g_lookups{0};
// Knows a single name and answers it with loopback in network byte order, so the connect that
// follows reaches the test's own listener. Any other name fails with a code the test can recognise
// again at the end of the connect.
RTS_RESULT CountingLookup(const std::string& host, SysSockInAddr* pAddr)
{
    ++g_lookups;
    if (host != "gw.example")
        return ERR_SOCK_HOST_NOT_FOUND;
    *pAddr = htonl(INADDR_LOOPBACK);
    return ERR_OK;
}

TEST_F(GwTcpTest, HostTextsResolveWithALookupOnlyForNames)
{
    Start();
    gwtcp::SetResolver(&CountingLookup);
    struct Case {
        const char* host;
        // Calls of the resolver expected for this host: 0 for a dotted address and for localhost
        // in either case, 1 for any other name, whether or not it is found.
        int lookups;
        RTS_RESULT result;
    } cases[] = {
        {"LOCALHOST", 0, ERR_OK},
        {"localhost", 0, ERR_OK},
        {"127.0.0.1", 0, ERR_OK},
        {"gw.example", 1, ERR_OK},
        {"no.such.host", 1, ERR_SOCK_HOST_NOT_FOUND},
    };
    for (const Case& c : cases) {
        RawTcpPeer peer;
        g_lookups = 0;
        ConnectWait w;
        // Even the unknown name is accepted here as pending. Its lookup error surfaces only at
        // CommDrvEndConnect, which passes on the resolver's own code instead of the general
        // connect failure.
        ASSERT_EQ(Begin(c.host, peer.Port(), &w.rec), ERR_REQUEST_PENDING) << c.host;
        ASSERT_TRUE(CycleUntilDone(w)) << c.host;
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), c.result) << c.host;
        EXPECT_EQ(g_lookups, c.lookups) << c.host;
        if (c.result == ERR_OK) {
            EXPECT_TRUE(peer.Accept()) << c.host;
            gwtcp::Ops().CommDrvClose(h);
            // No driver task runs in step-by-hand mode, so the test makes the pass that really
            // closes the socket. Without it the socket count after the loop would not be back at
            // 0.
            gwtcp::TaskStep(0);
        }
    }
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
}

TEST_F(GwTcpTest, TwentyConnectsAtOnceAndTheTwentyFirstIsRefused)
{
    Start();
    RawTcpPeer peer;
    // Sized once and never grown: each record carries a pointer to its own ConnectWait, so the
    // elements must stay where they were built.
    std::vector<ConnectWait> waits(21);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Begin("127.0.0.1", peer.Port(), &waits[i].rec), ERR_REQUEST_PENDING) << i;
    // The refusal is immediate and the record is not kept, which is why waits[20] can be used
    // again below and still end with exactly one call.
    EXPECT_EQ(Begin("127.0.0.1", peer.Port(), &waits[20].rec), ERR_NO_FREE_ENTRY);
    // An ended connect frees its entry for the next one.
    ASSERT_TRUE(CycleUntilDone(waits[0]));
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // Completion alone is not the end of a connect; this call takes the record out of the table
    // and makes room for the next Begin.
    ASSERT_EQ(gwtcp::Ops().CommDrvEndConnect(&waits[0].rec, &h), ERR_OK);
    EXPECT_EQ(Begin("127.0.0.1", peer.Port(), &waits[20].rec), ERR_REQUEST_PENDING);
    // The stop completes the connects still open, while their records live.
    hook(CH_EXIT_COMM, 0, 0);
    // Some of these may already have finished in the cycles run for waits[0], and the stop
    // completes the rest. Either way each callback runs once: a second call from the stop would
    // show as 2, a forgotten connect as 0.
    for (int i = 1; i < 21; ++i)
        EXPECT_EQ(waits[i].calls, 1) << i;
}

TEST_F(GwTcpTest, ARefusedConnectEndsAsAFailedConnectAndLeavesNoSocket)
{
    Start();
    ConnectWait w;
    // The refusal by the peer is not known yet, so Begin reports pending and the failure arrives
    // through the record.
    ASSERT_EQ(Begin("127.0.0.1", ClosedPort(), &w.rec), ERR_REQUEST_PENDING);
    ASSERT_TRUE(CycleUntilDone(w));
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), ERR_COMMDRV_CONNECT_FAILED);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
    // The record is gone: a second End finds nothing.
    EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), ERR_PARAMETER);
}

// Without a record, Begin blocks until the connect has ended and returns the final result itself.
// Only CycleStep moves a connect forward, so a second thread has to run it meanwhile.
TEST_F(GwTcpTest, TheSynchronousFormEndsTheConnectItself)
{
    Start();
    RawTcpPeer peer;
    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        while (!stop) {
            gwtcp::CycleStep();
            // the communication cycle's period, shortened: it waits for nothing
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // EXPECT, not ASSERT, up to the join: an early return would destroy a running std::thread and
    // terminate the whole program.
    EXPECT_EQ(Begin("localhost", peer.Port(), nullptr, &h), ERR_OK);
    EXPECT_EQ(Begin("127.0.0.1", ClosedPort(), nullptr), ERR_COMMDRV_CONNECT_FAILED);
    stop = true;
    cycle.join();
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_TRUE(peer.Accept());
}

TEST_F(GwTcpTest, AtMostOneConnectFinishesPerCycle)
{
    Start();
    RawTcpPeer peer;
    ConnectWait a, b;
    ASSERT_EQ(Begin("127.0.0.1", peer.Port(), &a.rec), ERR_REQUEST_PENDING);
    ASSERT_EQ(Begin("127.0.0.1", peer.Port(), &b.rec), ERR_REQUEST_PENDING);
    // Both lookups must be over before the first cycle. Otherwise the connects could finish in
    // different cycles merely because one name resolved later, and the test would prove nothing.
    ASSERT_TRUE(SoonTrue([] { return gwtcp::ResolvingCount() == 0; }));
    // Both are resolved; the first cycle opens them (a loopback connect may be
    // done at once), and the later ones finish them one at a time.
    int cycles = 0;
    // The bound ends the loop if a connect never finishes; the check for 2 calls after it then
    // fails instead of the test hanging.
    while (a.calls + b.calls < 2 && cycles < 1000) {
        const int before = a.calls + b.calls;
        gwtcp::CycleStep();
        ++cycles;
        ASSERT_LE(a.calls + b.calls, before + 1) << "cycle " << cycles;
    }
    EXPECT_EQ(a.calls + b.calls, 2);
    EXPECT_GE(cycles, 2);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it stays under way like one to a host that never answers.
class FullListener {
public:
    // Binds to port 0 and reads back the port the kernel chose; the same address then serves as
    // the target of the fillers. Nobody accepts them, so they keep occupying the queue of a
    // listener with backlog 0.
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, since a filler that finds the queue already full would otherwise hold
            // up the constructor.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers_.push_back(c);
        }
    }
    // The fillers stay open until here, as the queue has to remain full for the whole life of the
    // object.
    ~FullListener()
    {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

std::mutex g_lookupMu;
std::condition_variable g_lookupCv;
// Guarded by g_lookupMu.
bool g_lookupRelease = false;
std::atomic<int> g_lookupsDone{0};
// Hangs until ReleaseLookups, whatever the host. The wait gives up the mutex, so several lookups
// can hang at once. The count rises under the mutex, so a test waiting on the same condition
// variable cannot miss the change.
RTS_RESULT BlockingLookup(const std::string&, SysSockInAddr* pAddr)
{
    std::unique_lock<std::mutex> l(g_lookupMu);
    g_lookupCv.wait(l, [] { return g_lookupRelease; });
    *pAddr = htonl(INADDR_LOOPBACK);
    ++g_lookupsDone;
    g_lookupCv.notify_all(); // the test waits for the lookups to return
    return ERR_OK;
}
// The flag changes under the mutex, so a lookup that has just tested it and is about to sleep
// still gets the wake-up. It stays set until a test clears it.
void ReleaseLookups()
{
    std::lock_guard<std::mutex> l(g_lookupMu);
    g_lookupRelease = true;
    g_lookupCv.notify_all();
}

TEST_F(GwTcpTest, AConnectThatNeverCompletesEndsAfterTheConnectTimeout)
{
    Start();
    gwtcp::SetConnectTimeout(300);
    FullListener busy;
    ConnectWait w;
    ASSERT_EQ(Begin("127.0.0.1", busy.Port(), &w.rec), ERR_REQUEST_PENDING);
    // The limit of 10 s is far above the 300 ms time-out, so a slow machine does not fail the
    // test, while a connect that never times out does.
    ASSERT_TRUE(CycleUntilDone(w, 10000));
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), ERR_COMMDRV_CONNECT_FAILED);
    EXPECT_EQ(gwtcp::SocketCount(), 0u);
}

TEST_F(GwTcpTest, AHungLookupEndsTheConnectAndOutlivesTheDriver)
{
    Start();
    // These globals outlive a test, so a repeated run would otherwise start with the lookups
    // already released and counted.
    g_lookupRelease = false;
    g_lookupsDone = 0;
    gwtcp::SetResolver(&BlockingLookup);
    gwtcp::SetConnectTimeout(200);
    ConnectWait w;
    ASSERT_EQ(Begin("hangs.example", 1217, &w.rec), ERR_REQUEST_PENDING);
    // The time-out covers the lookup too: the connect ends after about 200 ms although its
    // resolver call has not returned.
    ASSERT_TRUE(CycleUntilDone(w, 10000));
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(gwtcp::Ops().CommDrvEndConnect(&w.rec, &h), ERR_COMMDRV_CONNECT_FAILED);
    // A second connect is still in its lookup when the driver stops: the stop
    // returns, and the lookup that ends later touches nothing that is gone.
    ConnectWait w2;
    ASSERT_EQ(Begin("hangs.example", 1217, &w2.rec), ERR_REQUEST_PENDING);
    hook(CH_EXIT_COMM, 0, 0);
    EXPECT_EQ(w2.calls, 1);
    // The driver is shut down completely before the lookups are released; this order is what makes
    // both of them return into a stopped driver.
    hook(CH_EXIT3, 0, 0);
    ReleaseLookups();
    // Wait for both lookups to return (the tasks end on their own).
    {
        std::unique_lock<std::mutex> l(g_lookupMu);
        g_lookupCv.wait_for(l, std::chrono::seconds(5), [] { return g_lookupsDone >= 2; });
    }
    // The result of the timed wait is not looked at, as this count shows whether it ran out.
    EXPECT_EQ(g_lookupsDone, 2);
    EXPECT_FALSE(LogContains("Request not found in BeginConnect"));
}

TEST_F(GwTcpTest, DefaultPortSettingSetsTheDefaultOfThePortParameter)
{
    struct Case {
        RTS_I32 setting;
        RTS_UI16 port;
        bool logged;
    } cases[] = {{11740, 11740, false}, {65536, 1217, true}, {-1, 1217, true}};
    for (const Case& c : cases) {
        SettgSetIntValue("CmpGwClientCommDrvTcp", "DefaultPort", c.setting, 10);
        // Log lines of earlier rounds are still counted, so each round compares against the number
        // before its own start.
        const int logged = LogCount("in config file. Using default port");
        Start();
        // Stays 0 if no driver with two parameters is enumerated, which matches no expected port
        // and fails the check.
        RTS_UI16 got = 0;
        std::u16string name;
        EnumCommDrivers2(
            [](void* pUser, RTS_HANDLE, RTS_GUID, const RTS_WCHAR*, GwCommDrvParamList params, RTS_UI8, RTS_UI32) {
                if (params.nCount == 2)
                    *static_cast<RTS_UI16*>(pUser) = *static_cast<const RTS_UI16*>(params.pParams[1].pDefault);
            },
            &got);
        EXPECT_EQ(got, c.port) << c.setting;
        EXPECT_EQ(LogCount("in config file. Using default port") - logged, c.logged ? 1 : 0) << c.setting;
        // Takes down the driver before the client it is registered with, then sets up a fresh
        // client as SetUp does. The next round can register again, and after the last one TearDown
        // finds an initialised client to shut down.
        hook(CH_EXIT_COMM, 0, 0);
        hook(CH_EXIT3, 0, 0);
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
    }
}

TEST_F(GwTcpTest, RegistersAsTheTcpDriver)
{
    Start();
    // Holds copies, so the checks after the enumeration do not depend on how long the pointers
    // given to the callback stay valid.
    struct Seen {
        std::u16string name;
        std::string guid;
        RTS_UI32 value = 0;
        std::u16string p0, p1;
        std::string host;
    } seen;
    EnumCommDrivers2(
        [](void* pUser, RTS_HANDLE, RTS_GUID guid, const RTS_WCHAR* name, GwCommDrvParamList params, RTS_UI8,
           RTS_UI32 value) {
            auto* s = static_cast<Seen*>(pUser);
            s->name = name;
            // A GUID in text form has 36 characters, so 40 leaves room for the terminator.
            char text[40];
            CMUtlGUIDToString(&guid, text, sizeof(text));
            s->guid = text;
            s->value = value;
            s->p0 = params.pParams[0].wszName;
            s->p1 = params.pParams[1].wszName;
            s->host = static_cast<const char*>(params.pParams[0].pDefault);
        },
        &seen);
    EXPECT_EQ(seen.name, u"TCP/IP");
    EXPECT_EQ(seen.guid, "1a8061b1-cbef-4374-910e-34758a8b914c");
    EXPECT_EQ(seen.value, 5u);
    EXPECT_EQ(seen.p0, u"IP-Address");
    EXPECT_EQ(seen.p1, u"Port");
    EXPECT_EQ(seen.host, "localhost");

    // the client holds each operation behind its barrier, never the bare function
    const rts::gw::DriverEntry* held = nullptr;
    for (const rts::gw::DriverEntry& e : rts::gw::ClientState().drivers)
        if (e.name == u"TCP/IP")
            held = &e;
    // Must stop the test here, since the lines below dereference the entry.
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ops.CommDrvBeginConnect, RTS_NOTHROW_FN(gwtcp::CommDrvBeginConnect));
    EXPECT_EQ(held->ops.CommDrvEndConnect, RTS_NOTHROW_FN(gwtcp::CommDrvEndConnect));
    EXPECT_EQ(held->ops.CommDrvSend, RTS_NOTHROW_FN(gwtcp::CommDrvSend));
    EXPECT_EQ(held->ops.CommDrvReceive, RTS_NOTHROW_FN(gwtcp::CommDrvReceive));
    EXPECT_EQ(held->ops.CommDrvClose, RTS_NOTHROW_FN(gwtcp::CommDrvClose));
}

} // namespace
} // namespace rts::test
