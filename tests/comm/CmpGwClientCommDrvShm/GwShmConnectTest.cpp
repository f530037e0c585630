// Connects of the shared-memory comm driver: registration, parameters and base
// names, the service area, slot claims, acceptance, refusal and time-out.
#include "GwShmFixture.h"
#include "runtime/CmpStd/CmpNoThrow.h"

#include <fcntl.h>

#include <chrono>
#include <future>
#include <thread>

namespace rts::test {
namespace {

// Drives the driver's begin, progress and end operations directly and checks both the result codes
// and the slot's state word in the shared service area. A connect starts with Begin, which claims
// a slot and leaves an id for it in the record. Progress steps then make the data areas and look
// for the gateway's answer, and End hands out the handle or the error. As the test runs these
// steps itself, it can assert the state between two of them. Cases that need another base name or
// a fresh gateway take the driver and the client down and up again first.
TEST_F(GwShmTest, RegistersAsTheSharedMemoryDriver)
{
    struct Seen {
        std::u16string name, param;
        std::string guid, def;
        RTS_UI32 count = 0, value = 0;
    } seen;
    // The lambda captures nothing, so its results travel through pUser. A second driver in the
    // list would overwrite seen; the fixture resets the client and registers this one alone.
    EnumCommDrivers2(
        [](void* pUser, RTS_HANDLE, RTS_GUID guid, const RTS_WCHAR* name, GwCommDrvParamList params, RTS_UI8,
           RTS_UI32 value) {
            auto* s = static_cast<Seen*>(pUser);
            s->name = name;
            // A GUID in text form is 36 characters, so 40 leaves room for the terminator.
            char text[40];
            CMUtlGUIDToString(&guid, text, sizeof(text));
            s->guid = text;
            s->count = params.nCount;
            s->param = params.pParams[0].wszName;
            s->def = static_cast<const char*>(params.pParams[0].pDefault);
            s->value = value;
        },
        &seen);
    EXPECT_EQ(seen.name, u"SharedMemory");
    EXPECT_EQ(seen.guid, "77c2d5b4-316f-4d7c-b2db-fc66496d8828");
    EXPECT_EQ(seen.count, 1u);
    EXPECT_EQ(seen.param, u"ShmBaseName");
    EXPECT_EQ(seen.def, "GWDrvSharedMemShm");
    EXPECT_EQ(seen.value, 5u);

    // the client holds each operation behind its barrier, never the bare function
    const rts::gw::DriverEntry* held = nullptr;
    for (const rts::gw::DriverEntry& e : rts::gw::ClientState().drivers)
        if (e.name == u"SharedMemory")
            held = &e;
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ops.CommDrvBeginConnect, RTS_NOTHROW_FN(gwshm::CommDrvBeginConnect));
    EXPECT_EQ(held->ops.CommDrvEndConnect, RTS_NOTHROW_FN(gwshm::CommDrvEndConnect));
    EXPECT_EQ(held->ops.CommDrvSend, RTS_NOTHROW_FN(gwshm::CommDrvSend));
    EXPECT_EQ(held->ops.CommDrvReceive, RTS_NOTHROW_FN(gwshm::CommDrvReceive));
    EXPECT_EQ(held->ops.CommDrvClose, RTS_NOTHROW_FN(gwshm::CommDrvClose));
}

TEST_F(GwShmTest, ParametersAndBaseNamesThatCannotWorkAreRefused)
{
    Gateway();
    char name[] = "x";
    // One character more than the longest base name the driver accepts.
    const std::string longName(GWSHM_MAX_BASE + 1, 'a');
    struct Case {
        const char* what;
        std::vector<GwCommDrvParamValue> values;
    } cases[] = {
        {"two values", {{0, GW_PARAM_TYPE_STRING, name}, {0, GW_PARAM_TYPE_STRING, name}}},
        {"wrong id", {{1, GW_PARAM_TYPE_STRING, name}}},
        {"wrong type", {{0, GW_PARAM_TYPE_UINT16, name}}},
        {"a path", {{0, GW_PARAM_TYPE_STRING, const_cast<char*>("../etc")}}},
        {"a slash", {{0, GW_PARAM_TYPE_STRING, const_cast<char*>("a/b")}}},
        {"a space", {{0, GW_PARAM_TYPE_STRING, const_cast<char*>("a b")}}},
        {"a format", {{0, GW_PARAM_TYPE_STRING, const_cast<char*>("a%s")}}},
        {"too long for its area names", {{0, GW_PARAM_TYPE_STRING, const_cast<char*>(longName.c_str())}}},
    };
    for (auto& c : cases) {
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwshm::Ops().CommDrvBeginConnect((RTS_UI32)c.values.size(), c.values.data(), &h, &rec),
                  ERR_PARAMETER)
            << c.what;
    }
    // The first good name stays the name in use.
    ShmConnectWait w;
    // This also shows that none of the names refused above was kept: had one become the name in
    // use, the real base would now be refused just as OtherName is below.
    ASSERT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING);
    GwAsyncResult other{};
    EXPECT_EQ(Begin("OtherName", &other), ERR_PARAMETER);
    EXPECT_EQ(Begin("", &other), ERR_REQUEST_PENDING) << "an empty name means the one in use";
    // Without a record the connect cannot be waited for.
    const int logged = LogCount("Synchronous calls to BeginConnect not yet supported");
    EXPECT_EQ(Begin(base.c_str(), nullptr), ERR_FAILED);
    EXPECT_EQ(LogCount("Synchronous calls to BeginConnect not yet supported"), logged + 1);
}

TEST_F(GwShmTest, WithoutParametersTheDefaultBaseNameIsUsed)
{
    SimShmGateway::Config c;
    c.base = GWSHM_DEFAULT_BASE;
    base = c.base;
    // The default name is one for the whole machine: another test run may
    // hold it for a moment, and nothing tells when it lets go, so it is tried
    // again every 25 ms for at most 10 s.
    std::string err;
    for (int i = 0; i < 400; ++i) {
        gw = std::make_unique<SimShmGateway>(c);
        if (gw->Create(&err))
            break;
        // Leaves gw empty after a failed try, so the assertion after the loop can tell success
        // from running out of tries.
        gw.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(gw) << err;
    ShmConnectWait w;
    // A null name makes the helper pass no parameter at all, unlike an empty string, which is
    // passed as a value.
    ASSERT_EQ(Begin(nullptr, &w.rec), ERR_REQUEST_PENDING);
    ASSERT_TRUE(Progress(w));
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_OK);
    EXPECT_EQ(Field(gwshm::SlotOf(h), GWSHM_STATE).load(), GWSHM_CONNECTED);
}

TEST_F(GwShmTest, AServiceAreaThatIsMissingOrWrongFailsTheConnect)
{
    // offset and value name the 32-bit word to overwrite, counted in bytes from the start of the
    // service area; they are not used when create is false.
    struct Case {
        const char* what;
        bool create;
        uint32_t offset, value;
        const char* log;
    } cases[] = {
        {"no gateway", false, 0, 0, "Could not open service channel sharedmemory"},
        {"first magic 0", true, 0, 0, "Service shared memory not available"},
        {"second magic wrong", true, 4, 0x1234, "Service shared memory not available"},
    };
    for (const Case& c : cases) {
        // The driver goes down before the client and comes up after it, because ResetState empties
        // the client and the driver has to join the fresh one.
        hook(CH_EXIT3, 0, 0);
        hook(CH_EXIT2, 0, 0);
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        ASSERT_EQ(hook(CH_INIT3, 0, 0), ERR_OK);
        base = UniqueBase("m");
        // Drops the gateway of the case before, so that the first case finds nothing under its new
        // name and the others get an area of their own.
        gw.reset();
        if (c.create) {
            Gateway();
            // The gateway has just written a good area; spoiling a single word afterwards shows
            // that each magic is checked by itself.
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gw->Service() + c.offset)).store(c.value);
        }
        const int logged = LogCount(c.log);
        GwAsyncResult rec{};
        // The failure comes from Begin itself, so there is no pending connect and nothing for End
        // to collect.
        EXPECT_EQ(Begin(base.c_str(), &rec), ERR_FAILED) << c.what;
        EXPECT_EQ(LogCount(c.log), logged + 1) << c.what;
    }
}

TEST_F(GwShmTest, SlotsAreClaimedOnlyWhenFreeAndTheEleventhConnectIsRefused)
{
    Gateway();
    // Another client process holds slots 0 and 2.
    Field(0, GWSHM_STATE).store(GWSHM_ASKED);
    Field(2, GWSHM_STATE).store(GWSHM_CONNECTED);
    // Sized once and never grown, because each record holds the address of its own element. Eight
    // are for the free slots, the ninth for the connect that finds none.
    std::vector<ShmConnectWait> waits(9);
    std::vector<RTS_UI32> slots;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Begin(base.c_str(), &waits[i].rec), ERR_REQUEST_PENDING) << i;
        // While a connect is pending, ulRequestId holds the value that SlotOf turns into a slot
        // number, so the slot is known before End gives a handle.
        slots.push_back(gwshm::SlotOf((RTS_HANDLE)(RTS_UINTPTR)waits[i].rec.ulRequestId));
    }
    // The lowest free slot is taken each time: 0 and 2 are held, so eight connects get 1 and then
    // 3 to 9, which fills all ten.
    EXPECT_EQ(slots, (std::vector<RTS_UI32>{1, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Begin(base.c_str(), &waits[8].rec), ERR_NO_FREE_ENTRY);
    EXPECT_EQ(Field(0, GWSHM_STATE).load(), GWSHM_ASKED) << "the other client's slot is left alone";
    EXPECT_EQ(Field(2, GWSHM_STATE).load(), GWSHM_CONNECTED);
}

TEST_F(GwShmTest, RefusedAndUnansweredConnectsFailAndGiveTheSlotBack)
{
    // A refusal must end the connect without any time passing, hence 0 ms; the other case goes one
    // millisecond past the limit.
    struct Case {
        const char* what;
        bool refuse;
        RTS_UI32 advanceMs;
    } cases[] = {{"refused", true, 0}, {"never accepted", false, GWSHM_CONNECT_TIMEOUT_MS + 1}};
    for (const Case& c : cases) {
        SimShmGateway::Config cfg;
        cfg.refuse = c.refuse;
        cfg.neverAccept = !c.refuse;
        base = UniqueBase("r");
        // The restart lets the second case use a new base name; with the first name still in use,
        // Begin would return ERR_PARAMETER.
        hook(CH_EXIT3, 0, 0);
        hook(CH_EXIT2, 0, 0);
        rts::gw::HookFunction(CH_EXIT2, 0, 0);
        rts::gw::ResetState();
        rts::gw::HookFunction(CH_INIT2, 0, 0);
        ASSERT_EQ(hook(CH_INIT3, 0, 0), ERR_OK);
        Gateway(cfg);
        ShmConnectWait w;
        ASSERT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING) << c.what;
        const RTS_UI32 slot = gwshm::SlotOf((RTS_HANDLE)(RTS_UINTPTR)w.rec.ulRequestId);
        gwshm::ProgressStep();
        // The first progress step makes the data areas and moves the slot on from GWSHM_ASKED. The
        // gateway's pass comes after it, so the answer is seen by the second progress step.
        EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_AREAS_READY) << c.what;
        gw->Step();
        gwshm::ProgressStep();
        // The refused connect is complete here. The other one has to stay pending until the clock
        // moves, which shows that silence alone does not end it.
        EXPECT_EQ(w.calls, c.refuse ? 1 : 0) << c.what;
        clock->Advance(c.advanceMs);
        gwshm::ProgressStep();
        ASSERT_EQ(w.calls, 1) << c.what;
        // The slot is given back when the connect fails, not when End collects the result, and
        // that is why another client can own it by the time End runs.
        EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_FREE) << c.what;
        // Another client takes the slot before End runs: End must not free it again.
        Field(slot, GWSHM_STATE).store(GWSHM_ASKED);
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_FAILED) << c.what;
        EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_ASKED) << c.what;
        // The first End used up the record, so a second one finds no connect that belongs to it.
        EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_PARAMETER) << c.what;
        Field(slot, GWSHM_STATE).store(GWSHM_FREE);
    }
}

// A gateway that refuses (5) or frees (0) a slot before the data areas were
// made ends the connect at the next progress step.
TEST_F(GwShmTest, AGatewayAnswerToAStillAskedSlotEndsTheConnect)
{
    // For a refused slot the driver has to write GWSHM_FREE itself; a slot the gateway already
    // freed must simply stay that way.
    struct Case {
        RTS_UI32 written, after;
    } cases[] = {{GWSHM_CLOSED_BY_GATEWAY, GWSHM_FREE}, {GWSHM_FREE, GWSHM_FREE}};
    Gateway();
    for (const Case& c : cases) {
        ShmConnectWait w;
        ASSERT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING) << c.written;
        const RTS_UI32 slot = gwshm::SlotOf((RTS_HANDLE)(RTS_UINTPTR)w.rec.ulRequestId);
        // No progress step has run since Begin, so the data areas do not exist yet and the answer
        // below arrives in the earliest phase.
        ASSERT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_ASKED);
        Field(slot, GWSHM_STATE).store(c.written, std::memory_order_release);
        gwshm::ProgressStep();
        ASSERT_EQ(w.calls, 1) << c.written;
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_FAILED) << c.written;
        EXPECT_EQ(Field(slot, GWSHM_STATE).load(), c.after) << c.written;
    }
}

// With no progress step running, End applies the connect time-out of the
// phase the connect is in, and gives the slot back.
TEST_F(GwShmTest, EndConnectIsBoundedInEveryPhase)
{
    SimShmGateway::Config cfg;
    cfg.neverAccept = true;
    Gateway(cfg);
    // Phase 0 leaves the slot as Begin claimed it; phase 1 runs one progress step first, so that
    // the data areas exist and the gateway's answer is awaited.
    for (int phase : {0, 1}) {
        ShmConnectWait w;
        ASSERT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING) << phase;
        const RTS_UI32 slot = gwshm::SlotOf((RTS_HANDLE)(RTS_UINTPTR)w.rec.ulRequestId);
        if (phase == 1) {
            gwshm::ProgressStep();
            ASSERT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_AREAS_READY);
        }
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        // End blocks until the fake clock passes the limit, so it needs a thread of its own while
        // this one moves the clock.
        auto fut = std::async(std::launch::async, [&] { return gwshm::Ops().CommDrvEndConnect(&w.rec, &h); });
        // The clock moves only once and possibly before End has begun to wait, so the time-out
        // must count from before the call to End. Counted from End's own start, it might never run
        // out.
        clock->Advance(GWSHM_CONNECT_TIMEOUT_MS + 1);
        const bool ended = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << phase;
        // A future from std::async waits for its thread when it is destroyed, so the test cannot
        // leave while End is still blocked.
        while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            clock->Advance(GWSHM_CONNECT_TIMEOUT_MS + 1); // let the waiter go: a failure, not a hang
            gwshm::ProgressStep();
        }
        EXPECT_EQ(fut.get(), ERR_FAILED) << phase;
        EXPECT_EQ(w.calls, 0) << "End answered the connect itself";
        EXPECT_EQ(Field(slot, GWSHM_STATE).load(), GWSHM_FREE) << phase;
        // For base GwShmTu_4711_3 and slot 0 this gives /GwShmTu_4711_3_0_ToGateway. Only phase 1
        // made such an area, so only there does the check prove a removal.
        const std::string area = "/" + base + "_" + std::to_string(slot) + "_ToGateway";
        EXPECT_LT(shm_open(area.c_str(), O_RDWR, 0), 0) << "the data areas went with the connect";
        gwshm::ProgressStep();
        EXPECT_EQ(w.calls, 0) << "and the progress step does not answer it again";
    }
}

TEST_F(GwShmTest, ADataAreaThatExistsAlreadyIsNotUsed)
{
    Gateway();
    // Someone made slot 0's area before us, to read or feed the traffic.
    const std::string n = "/" + base + "_0_ToGateway";
    // O_EXCL makes sure the area is new and belongs to this test, not left over from another one.
    int fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, GWSHM_AREA_SIZE), 0);
    // It holds a user mark, as a live process does.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    // The marked byte lies at 2^40 + 1, far behind the area's data; a lock may cover bytes past
    // the end of the file. A read lock is shared, so several users can hold it at once.
    fl.l_start = ((off_t)1 << 40) + 1;
    fl.l_len = 1;
    // An F_OFD_SETLK lock belongs to the open file description, not to the process, so the driver
    // meets it as a stranger's although both run in this process. It needs l_pid to be 0, which
    // the braces above provide.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    const int logged = LogCount("Could not create sharedmemory to Gateway");
    ShmConnectWait w;
    // Begin only claims the slot, so it does not notice the foreign area; the progress step fails
    // when it tries to make its own.
    ASSERT_EQ(Begin(base.c_str(), &w.rec), ERR_REQUEST_PENDING);
    gwshm::ProgressStep();
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(LogCount("Could not create sharedmemory to Gateway"), logged + 1);
    EXPECT_EQ(Field(0, GWSHM_STATE).load(), GWSHM_FREE);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(gwshm::Ops().CommDrvEndConnect(&w.rec, &h), ERR_FAILED);
    // Closing the descriptor drops the lock, so it stays open until the checks are done. The test
    // made the area and has to unlink it too.
    close(fd);
    shm_unlink(n.c_str());
}

} // namespace
} // namespace rts::test
