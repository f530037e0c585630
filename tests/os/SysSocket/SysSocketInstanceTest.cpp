// The component frame and the socket interface on instances of CLASSID_CSysSocket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "support/LoopbackPeer.h"
#include "os/SysSocket/SysSocketItf.h"
#include "os/SysSocket/SysSocketInternal.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

using namespace socktest;

// The lower-case functions take one pointer to a record that holds the arguments and the slots for
// what comes back. The tests below build these records by hand, so field order and types must
// match what each function reads and writes.
extern "C" void syssock2create(void* pArgs);
extern "C" void syssock2close(void* pArgs);
extern "C" void syssock2recv(void* pArgs);
extern "C" void syssockinetaddr(void* pArgs);

namespace {

// One entry for each table passed to FakeRegisterApi, kept in call order. The lists are never
// cleared, so the exact sizes checked below hold for one run of the test that fills them.
struct Registered {
    RTS_UI32 flag;
    std::vector<std::string> names;
};
std::vector<Registered> g_tables;
std::vector<std::pair<CMPID, CLASSID>> g_classes;
// What FakeRegisterClass returns. Setting it to RTS_INVALID_HANDLE plays a failed registration,
// and nothing resets it, so a new test that uses the fake must set it first.
RTS_HANDLE g_classAnswer = (RTS_HANDLE)0x100;

RTS_RESULT FakeRegisterApi(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    Registered reg{ulFlag, {}};
    // The table carries no length here: a row with a null pfExportFunction ends it, and without
    // that row the loop would run past the array.
    for (auto* row = static_cast<const CmpExportEntry*>(pTable); row->pfExportFunction != nullptr; ++row)
        reg.names.push_back(row->pszName);
    g_tables.push_back(reg);
    return ERR_OK;
}

RTS_HANDLE FakeRegisterClass(CMPID cmp, CLASSID cls)
{
    g_classes.emplace_back(cmp, cls);
    return g_classAnswer;
}

// Enters the component without a component manager: instances are served by
// the component itself.
CmpEntryInfo Enter()
{
    // All callbacks are null, so entry must succeed without registering a class or any functions.
    CmpEntryInfo info{};
    EXPECT_EQ(SysSocket__Entry(&info), ERR_OK);
    return info;
}

// Fills the plain member of the union whatever kind is asked for, so a kind other than plain only
// suits calls that are expected to be refused.
SysSockItf* Create2(RTS_I16 kind, RTS_RESULT* pResult)
{
    SysSockCreateParamsIec p{};
    p.sKind = kind;
    p.u.plain.sFamily = SOCKET_AF_INET;
    p.u.plain.iType = SOCKET_STREAM;
    p.u.plain.iProtocol = SOCKET_IPPROTO_TCP;
    return SysSock2Create(&p, pResult);
}

TEST(SocketComponent, EntryRegistersClassAndBothTables)
{
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = FakeRegisterApi;
    info.in.pfCMRegisterClass = FakeRegisterClass;
    ASSERT_EQ(SysSocket__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)CMPID_SysSocket);
    EXPECT_EQ(info.pfGetVersion(), (RTS_UI32)CMPVERSION_SysSocket);
    ASSERT_EQ(g_classes.size(), 1u);
    // The ids are spelled as numbers, so a change to either constant fails here even though the
    // code would still compile.
    EXPECT_EQ(g_classes[0], std::make_pair((CMPID)0x111, (CLASSID)309));
    ASSERT_NE(info.pfCreateInstance, nullptr);
    ASSERT_NE(info.pfDeleteInstance, nullptr);

    // No callback is passed in this call. The tables arrive through the pfCMRegisterAPI given at
    // entry, which the component must have kept.
    ASSERT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), ERR_OK);
    ASSERT_EQ(g_tables.size(), 2u);
    EXPECT_EQ(g_tables[0].flag, (RTS_UI32)CM_TABLE_LOWERCASE);
    EXPECT_EQ(g_tables[1].flag, (RTS_UI32)CM_TABLE_C);
    auto has = [](const Registered& t, const char* n) {
        for (const auto& s : t.names)
            if (s == n)
                return true;
        return false;
    };
    for (const char* n : {"syssockcreate", "syssockrecvfromudp", "syssockrecvfromudp2", "syssock2create",
                          "syssock2shutdown", "syssocksetipaddress"})
        EXPECT_TRUE(has(g_tables[0], n)) << n;
    for (const char* n : {"SysSockCreate", "SysSockSelect", "SysSockPing", "SysSockGetSockName"})
        EXPECT_TRUE(has(g_tables[1], n)) << n;

    // A class that cannot be registered fails the entry.
    g_classAnswer = RTS_INVALID_HANDLE;
    CmpEntryInfo again{};
    again.in.pfCMRegisterClass = FakeRegisterClass;
    EXPECT_EQ(SysSocket__Entry(&again), ERR_FAILED);
}

TEST(SocketComponent, InstanceAnswersItsInterfaces)
{
    CmpEntryInfo info = Enter();
    RTS_RESULT r = 1;
    // 308 is one below the class id 309 and must give no instance.
    EXPECT_EQ(info.pfCreateInstance(308, &r), nullptr);
    void* inst = info.pfCreateInstance(CLASSID_CSysSocket, &r);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(r, ERR_OK);
    auto* base = static_cast<CmpInstanceBase*>(inst);
    EXPECT_EQ(base->iRefCount, 1);

    auto* itf = static_cast<SysSockItf*>(base->pfQueryInterface(inst, ITFID_ISysSocket, &r));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pInstance, inst);
    EXPECT_EQ(itf->pfSend, RTS_NOTHROW_FN(SysSockSend));
    // This handle was not created here, yet the class is still answered. RTS_INVALID_HANDLE gets
    // class 0 with ERR_PARAMETER instead.
    EXPECT_EQ(itf->pfGetClass(H(5), &r), (CLASSID)CLASSID_CSysSocket);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(itf->pfGetClass(RTS_INVALID_HANDLE, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(itf->pfClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    // Create makes plain sockets only.
    SysSockCreateParams tls{};
    tls.ulKind = SYSSOCK_KIND_TLS;
    // 77 is a marker: a refused kind must return the invalid handle and leave the caller's result
    // as it was.
    r = 77;
    EXPECT_EQ(itf->pfCreate(inst, CLASSID_CSysSocket, &tls, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 77u);

    // A local view of the log table, reached by a cast from void*. Its fields must keep the order
    // and signatures of the real table, or the calls below go through the wrong slots.
    struct LogItf {
        void* pInstance;
        RTS_HANDLE (*pfOpen)(void*, CLASSID, void*);
        RTS_RESULT (*pfClose)(RTS_HANDLE);
        RTS_HANDLE (*pfAdd)(RTS_HANDLE, void*, void*, RTS_RESULT*);
    };
    auto* log = static_cast<LogItf*>(base->pfQueryInterface(inst, ITFID_ILogBackend, &r));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->pfOpen(inst, CLASSID_CSysSocket, nullptr), (RTS_HANDLE)1);
    EXPECT_EQ(log->pfClose((RTS_HANDLE)1), ERR_OK);
    // Add hands back the handle it was given although it reports ERR_NOT_SUPPORTED, so the result,
    // not the handle, tells the outcome.
    EXPECT_EQ(log->pfAdd((RTS_HANDLE)1, nullptr, nullptr, &r), (RTS_HANDLE)1);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);

    EXPECT_EQ(base->pfQueryInterface(inst, 999, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
    // One delete is enough even after two successful interface queries on the same instance.
    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
    // Back in the pool: a second delete finds no live instance.
    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_PARAMETER);
}

TEST(SocketInterface, CreateAcceptTransferCloseThroughInstances)
{
    Enter();
    RTS_RESULT r = 1;
    SysSockItf* listener = Create2(SYSSOCK_KIND_PLAIN, &r);
    ASSERT_NE(listener, SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_OK);
    SysSockAddress a = Loopback(0);
    ASSERT_EQ(SysSock2Bind(listener, &a, 16), ERR_OK);
    ASSERT_EQ(SysSock2Listen(listener, 4), ERR_OK);
    RTS_I32 size = 16;
    // Overwrites a with the address the listener really got after binding with 0. The client
    // connects to this value, so the call must come after the bind and before the connect.
    ASSERT_EQ(SysSock2GetSockName(listener, &a, &size), ERR_OK);

    SysSockItf* client = Create2(SYSSOCK_KIND_PLAIN, &r);
    ASSERT_NE(client, SYSSOCK_INVALID_ITF);
    EXPECT_NE(client, listener);
    // The connection completes in the listen queue, so connect can return before accept is called
    // and one thread can play both sides.
    ASSERT_EQ(SysSock2Connect(client, &a, 16), ERR_OK);

    SysSockAddress from{};
    // size is passed by pointer and was used by GetSockName, so it is set again before accept.
    size = 16;
    SysSockItf* server = SysSock2Accept(listener, &from, &size, &r);
    ASSERT_NE(server, SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_OK);
    // Both ends are on the same host address, so the peer's address equals the listener's. The
    // ports differ and are not compared.
    EXPECT_EQ(from.sin_addr, a.sin_addr);

    EXPECT_EQ(SysSock2Send(client, "ping", 4, 0, &r), 4u);
    SysSockFdSet rd{};
    // Puts the server's socket in the set. Select then leaves it there only if data is waiting,
    // which FdIsset checks; the timeout keeps lost data from hanging the test.
    ASSERT_EQ(SysSock2FdInit(server, &rd), ERR_OK);
    SysSockTimeout tv{5, 0};
    RTS_I32 ready = 0;
    ASSERT_EQ(SysSock2Select(server, 0, &rd, nullptr, nullptr, &tv, &ready), ERR_OK);
    EXPECT_EQ(SysSock2FdIsset(server, &rd), 1);
    // Receive through the lower-case function and its argument record.
    char buf[8] = {};
    // Inputs come first and the byte count last, where the function stores its return value. With
    // an 8-byte buffer and 4 bytes sent, bytes goes from 0 to 4.
    struct {
        SysSockItf* itf;
        char* buf;
        RTS_SIZE size;
        RTS_I32 flags;
        RTS_RESULT* pResult;
        RTS_SIZE bytes;
    } rec{server, buf, sizeof(buf), 0, &r, 0};
    syssock2recv(&rec);
    EXPECT_EQ(rec.bytes, 4u);
    EXPECT_EQ(std::string(buf, 4), "ping");

    for (SysSockItf* itf : {server, client, listener})
        EXPECT_EQ(SysSock2Close(itf), ERR_OK);
    // A closed interface is no longer taken.
    EXPECT_EQ(SysSock2Send(client, "x", 1, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSock2Close(client), ERR_PARAMETER);
}

RTS_SOCKET_HANDLE g_fakeCalled = nullptr;
RTS_RESULT FakeBind(RTS_SOCKET_HANDLE h, SysSockAddress*, RTS_I32)
{
    g_fakeCalled = h;
    return ERR_OK;
}

TEST(SocketInterface, PointersNotHandedOutAreRefused)
{
    Enter();
    SysSockItf fake{};
    // The slot is filled, so a call through the table would work and set g_fakeCalled. It staying
    // null shows that the pointer is refused before any slot is used.
    fake.pfBind = FakeBind;
    SysSockAddress a = Loopback(0);
    RTS_RESULT r = 0;
    EXPECT_EQ(SysSock2Bind(&fake, &a, 16), ERR_PARAMETER);
    EXPECT_EQ(g_fakeCalled, nullptr);
    EXPECT_EQ(SysSock2Close(&fake), ERR_PARAMETER);
    EXPECT_EQ(SysSock2Accept(&fake, &a, nullptr, &r), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_PARAMETER);
    for (SysSockItf* bad : {(SysSockItf*)nullptr, SYSSOCK_INVALID_ITF}) {
        EXPECT_EQ(SysSock2Listen(bad, 1), ERR_PARAMETER);
        EXPECT_EQ(SysSock2Recv(bad, (char*)&a, 4, 0, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysSock2FdIsset(bad, nullptr), 0);
    }
}

TEST(SocketInterface, CloseThatFailsKeepsTheInstance)
{
    Enter();
    RTS_RESULT r = 1;
    SysSockItf* itf = Create2(SYSSOCK_KIND_PLAIN, &r);
    ASSERT_NE(itf, SYSSOCK_INVALID_ITF);
    SysSockFdSet set{};
    ASSERT_EQ(SysSock2FdInit(itf, &set), ERR_OK);
    // fd_array[0] holds the raw socket handle that FdInit stored, which allows closing it without
    // the instance knowing. The later close through the interface then fails and must not release
    // the instance.
    ASSERT_EQ(SysSockClose(set.fd_array[0]), ERR_OK); // the socket goes behind the instance's back
    EXPECT_EQ(SysSock2Close(itf), ERR_FAILED);
    // Still live: it is still taken, and reports the closed socket.
    SysSockAddress a{};
    RTS_I32 size = 16;
    // A released instance would give ERR_PARAMETER; the socket error proves that the call still
    // reached the slot.
    EXPECT_EQ(SysSock2GetSockName(itf, &a, &size), ERR_SOCK_NOT_A_SOCKET);
}

TEST(SocketInterface, CreateParametersSelectTheClass)
{
    Enter();
    RTS_RESULT r = 55;
    // Unknown kind or missing pointers change nothing.
    EXPECT_EQ(Create2(9, &r), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, 55u);
    EXPECT_EQ(Create2(SYSSOCK_KIND_PLAIN, nullptr), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(SysSock2Create(nullptr, &r), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, 55u);
    // TLS sockets belong to another class, not reachable here.
    EXPECT_EQ(Create2(SYSSOCK_KIND_TLS, &r), SYSSOCK_INVALID_ITF);

    // The lower-case record: i16 kind, family at 8, type at 12, protocol at 16.
    alignas(8) unsigned char params[24] = {};
    RTS_I16 kind = 1, fam = SOCKET_AF_INET;
    RTS_I32 type = SOCKET_DGRAM, proto = 0;
    // Writing at fixed offsets pins the binary layout. The kind takes bytes 0 to 1, the union
    // starts at 8 because it also holds a pointer, the family takes 8 to 9, and padding puts the
    // type at 12.
    std::memcpy(params, &kind, 2);
    std::memcpy(params + 8, &fam, 2);
    std::memcpy(params + 12, &type, 4);
    std::memcpy(params + 16, &proto, 4);
    struct {
        void* params;
        RTS_RESULT* pResult;
        SysSockItf* itf;
    } rec{params, &r, nullptr};
    syssock2create(&rec);
    ASSERT_NE(rec.itf, SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_OK);
    int t = 0;
    RTS_I32 len = 4;
    // Asks the socket itself for its type, so a type read from the wrong offset would show up
    // here.
    EXPECT_EQ(SysSock2GetOption(rec.itf, (RTS_I32)(SOCKET_LEVEL_NATIVE | SOL_SOCKET), SO_TYPE, &t, &len), ERR_OK);
    EXPECT_EQ(t, SOCK_DGRAM);
    struct {
        SysSockItf* itf;
        RTS_RESULT result;
    } close{rec.itf, 99};
    syssock2close(&close);
    EXPECT_EQ(close.result, ERR_OK);
}

TEST(SocketInterface, LowerCaseRecordCarriesTheResult)
{
    SysSockInAddr a = 0;
    struct {
        const char* text;
        SysSockInAddr* pAddr;
        // "1.2.3" has three parts and must be refused, although the classic inet_addr would accept
        // it as 1.2.0.3.
        RTS_RESULT result;
    } rec{"1.2.3", &a, 0};
    syssockinetaddr(&rec);
    EXPECT_EQ(rec.result, ERR_FAILED);
    rec.text = "10.1.2.3";
    syssockinetaddr(&rec);
    EXPECT_EQ(rec.result, ERR_OK);
    EXPECT_EQ(ntohl(a), 0x0A010203u);
}

} // namespace

namespace {

// Four threads make 50 create and close rounds each, 200 in all, against the shared pool. Workers
// only count failures, and the check runs after every thread has joined.
TEST(SocketInterface, ThreadsCreateAndCloseAtOnce)
{
    Enter();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                RTS_RESULT r = 1;
                SysSockCreateParamsIec p{};
                p.sKind = SYSSOCK_KIND_PLAIN;
                p.u.plain.sFamily = SOCKET_AF_INET;
                p.u.plain.iType = SOCKET_DGRAM;
                SysSockItf* itf = SysSock2Create(&p, &r);
                SysSockFdSet set{};
                // The order matters: a failed create stops the test here, so the invalid interface
                // is never passed to FdInit or close.
                if (itf == SYSSOCK_INVALID_ITF || SysSock2FdInit(itf, &set) != ERR_OK || SysSock2Close(itf) != ERR_OK)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

namespace {

TEST(SocketComponent, HooksAreSafeTwiceAndThePoolComesBack)
{
    CmpEntryInfo info = Enter();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(info.pfHookFunction(CH_INIT_SYSTEM2, 0, 0), ERR_OK);
    RTS_RESULT r = 1;
    SysSockItf* before = Create2(SYSSOCK_KIND_PLAIN, &r);
    ASSERT_NE(before, SYSSOCK_INVALID_ITF);
    SysSockFdSet set{};
    // Saves the raw handle while the interface is still taken. After the exit hook the interface
    // is refused, so this copy is what the test uses to close the socket.
    ASSERT_EQ(SysSock2FdInit(before, &set), ERR_OK);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(info.pfHookFunction(CH_EXIT_SYSTEM, 0, 0), ERR_OK);
    // The pool went with its instances: the old interface is refused.
    EXPECT_EQ(SysSock2Close(before), ERR_PARAMETER);
    SysSockClose(set.fd_array[0]);
    // A later create makes the pool again.
    SysSockItf* after = Create2(SYSSOCK_KIND_PLAIN, &r);
    ASSERT_NE(after, SYSSOCK_INVALID_ITF);
    EXPECT_EQ(SysSock2Close(after), ERR_OK);
}

} // namespace
