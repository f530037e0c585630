// The socket interface through the component manager's registry: class 309
// registered by the entry, and a second class (standing in for the TLS
// sockets) that fills the same interface table with its own slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/LoopbackPeer.h"
#include "os/SysSocket/SysSocketItf.h"
#include "runtime/CM/CMItf.h"

using namespace socktest;

namespace {

constexpr CMPID kFakeTlsCmp = 0x7701;

// The stand-in of the TLS sockets: one instance, slots that record calls.
struct FakeTls {
    CmpInstanceBase base;
    SysSockItf itf;
    bool live;
    std::vector<std::string> calls;
} g_tls{};

const RTS_SOCKET_HANDLE kTlsHandle = (RTS_SOCKET_HANDLE)0x5151;

void* FakeQuery(void* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, itfId == ITFID_ISysSocket ? ERR_OK : ERR_NOT_SUPPORTED);
    return itfId == ITFID_ISysSocket ? &g_tls.itf : nullptr;
}

RTS_SOCKET_HANDLE FakeCreate(void* pInstance, CLASSID classId, SysSockCreateParams* pParams, RTS_RESULT* pResult)
{
    g_tls.calls.push_back("create " + std::to_string(classId) + " kind " + std::to_string(pParams->ulKind) +
                          (pParams->u.pTlsParams == &g_tls ? " params" : " other"));
    RTS_SETRESULT(pResult, ERR_OK);
    return kTlsHandle;
}

RTS_SIZE FakeSend(RTS_SOCKET_HANDLE h, const char* pData, RTS_SIZE size, RTS_I32, RTS_RESULT* pResult)
{
    g_tls.calls.push_back(std::string("send ") + (h == kTlsHandle ? "tls " : "other ") + std::string(pData, size));
    RTS_SETRESULT(pResult, ERR_OK);
    return size;
}

// Its accepted sockets would be plain ones; it has no accept of its own.
CLASSID FakeGetClass(RTS_SOCKET_HANDLE, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    return CLASSID_CSysSocket;
}

RTS_SOCKET_HANDLE SilentFailingAccept(SysSockItf*, CLASSID, RTS_SOCKET_HANDLE, SysSockAddress*, RTS_I32*, RTS_RESULT*)
{
    return RTS_INVALID_HANDLE;
}

RTS_RESULT FakeClose(RTS_SOCKET_HANDLE h)
{
    g_tls.calls.push_back(h == kTlsHandle ? "close tls" : "close other");
    return ERR_OK;
}

void* FakeCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CTlsSocket || g_tls.live)
        return nullptr;
    g_tls.live = true;
    g_tls.base.pfQueryInterface = FakeQuery;
    g_tls.itf = SysSockItf{};
    g_tls.itf.pInstance = &g_tls;
    g_tls.itf.pfCreate = FakeCreate;
    g_tls.itf.pfSend = FakeSend;
    g_tls.itf.pfClose = FakeClose;
    g_tls.itf.pfGetClass = FakeGetClass;
    RTS_SETRESULT(pResult, ERR_OK);
    return &g_tls;
}

RTS_RESULT FakeDeleteInstance(void* pInstance)
{
    g_tls.calls.push_back("delete");
    g_tls.live = false;
    return ERR_OK;
}

RTS_RESULT FakeTlsEntry(CmpEntryInfo* pInfo)
{
    pInfo->ulComponentId = kFakeTlsCmp;
    pInfo->pfCreateInstance = FakeCreateInstance;
    pInfo->pfDeleteInstance = FakeDeleteInstance;
    return pInfo->in.pfCMRegisterClass(kFakeTlsCmp, CLASSID_CTlsSocket) == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK;
}

// Once per process (the whole program may run in one).
CmpRecord* AddAndEnter(const char* name, CMPID id, PF_CmpEntry entry)
{
    RTS_RESULT found = 1;
    if (RTS_HANDLE h = CMGetComponentByName(name, &found); h != RTS_INVALID_HANDLE && h != nullptr)
        return static_cast<CmpRecord*>(h);
    CmpRecord t{};
    t.ulId = id;
    t.pszName = name;
    t.hModule = RTS_INVALID_HANDLE;
    t.pfEntry = entry;
    t.usState = CMP_STATE_LOADED;
    t.usFlags = CMP_FLAG_STATIC;
    RTS_RESULT r = 1;
    auto* rec = static_cast<CmpRecord*>(CMAddComponent(&t, &r));
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(CMCallEntry(rec, 0), ERR_OK);
    CMSetClassOwners(rec);
    return rec;
}

class SocketRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CMRegistryCreate(), ERR_OK);
        AddAndEnter("SysSocket", CMPID_SysSocket, SysSocket__Entry);
        AddAndEnter("FakeTls", kFakeTlsCmp, FakeTlsEntry);
    }
};

TEST_F(SocketRegistry, PlainSocketsComeFromTheRegisteredClass)
{
    RTS_RESULT r = 1;
    void* inst = CMCreateInstance(CLASSID_CSysSocket, &r);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(CMDeleteInstance2(CLASSID_CSysSocket, inst), ERR_OK);

    SysSockCreateParamsIec p{};
    p.sKind = SYSSOCK_KIND_PLAIN;
    p.u.plain.sFamily = SOCKET_AF_INET;
    p.u.plain.iType = SOCKET_STREAM;
    LoopbackPeer peer;
    SysSockItf* itf = SysSock2Create(&p, &r);
    ASSERT_NE(itf, SYSSOCK_INVALID_ITF);
    SysSockAddress a = peer.Address();
    EXPECT_EQ(SysSock2Connect(itf, &a, 16), ERR_OK);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(SysSock2Send(itf, "via cm", 6, 0, &r), 6u);
    char buf[8] = {};
    ASSERT_TRUE(WaitReadable(peer.accepted, 5000));
    EXPECT_EQ(recv(peer.accepted, buf, sizeof(buf), 0), 6);
    EXPECT_EQ(SysSock2Close(itf), ERR_OK);
    EXPECT_EQ(SysSock2Close(itf), ERR_PARAMETER);
}

TEST_F(SocketRegistry, OtherClassFillsTheSameTable)
{
    SysSockCreateParamsIec p{};
    p.sKind = SYSSOCK_KIND_TLS;
    p.u.pTlsParams = &g_tls;
    RTS_RESULT r = 1;
    SysSockItf* itf = SysSock2Create(&p, &r);
    ASSERT_EQ(itf, &g_tls.itf);
    EXPECT_EQ(SysSock2Send(itf, "secret", 6, 0, &r), 6u);
    // A slot the other class leaves empty is refused, not called.
    EXPECT_EQ(SysSock2Listen(itf, 1), ERR_PARAMETER);
    EXPECT_EQ(SysSock2Close(itf), ERR_OK);
    const std::vector<std::string> want = {"create 103 kind 2 params", "send tls secret", "close tls", "delete"};
    EXPECT_EQ(g_tls.calls, want);
    // Gone: the interface is no longer taken.
    EXPECT_EQ(SysSock2Send(itf, "x", 1, 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
}

// An accept the class cannot serve is a failure, never an invalid interface with
// success; the instance made for it is given back.
TEST_F(SocketRegistry, AcceptWithoutTheSlotReportsFailure)
{
    SysSockCreateParamsIec p{};
    p.sKind = SYSSOCK_KIND_TLS;
    p.u.pTlsParams = &g_tls;
    RTS_RESULT r = 1;
    SysSockItf* itf = SysSock2Create(&p, &r);
    ASSERT_EQ(itf, &g_tls.itf);
    SysSockAddress from{};
    RTS_I32 size = sizeof(from);
    r = ERR_OK;
    EXPECT_EQ(SysSock2Accept(itf, &from, &size, &r), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
    // A slot that fails without a result does not pass the instance's success on.
    g_tls.itf.pfAccept = SilentFailingAccept;
    r = ERR_OK;
    EXPECT_EQ(SysSock2Accept(itf, &from, &size, &r), SYSSOCK_INVALID_ITF);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(SysSock2Close(itf), ERR_OK);
}

} // namespace
