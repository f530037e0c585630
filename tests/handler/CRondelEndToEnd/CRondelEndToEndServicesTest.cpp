// The handler's symbols, variable lists and raw services end to end against
// the simulated controller program over the direct transport: the symbols
// are browsed, a name is found ignoring case, a structure is expanded; a
// synchronous list is read, written and read back; names are read and
// written in one shot; a hand-built device identification goes through the
// raw service road and its reply is decoded; the device information the
// handler hands out stays the caller's after the connection is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/SimControllerProcess.h"
#include "tests/handler/CRondel/ConnectFixture.h"

namespace {

using namespace rts::test;

const std::string P = "Application.PLC_PRG.";

std::string Ini(uint16_t port)
{
    return "[Server]\nPLC0=Sim\n"
           "[PLC:Sim]\ninterfacetype=KESP3\nactive=1\ntimeout=3000\ntries=1\nwaittime=10\nreconnecttime=1\n"
           "parameters=3\nparameter0=IpAddress\nvalue0=127.0.0.1\nparameter1=Port\nvalue1=" +
           std::to_string(port) + "\nparameter2=DriverMask\nvalue2=2\n";
}

// A value of a list read: the transport's record holds it from byte 5.
template <class T>
T ValueAt(const RTS_UI8* pRecord)
{
    T v;
    std::memcpy(&v, pRecord + 5, sizeof v);
    return v;
}

class CRondelEndToEndServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.Start(SIMCONTROLLER_PROGRAM, {}, &error)) << error;
        const std::string ini = Ini(sim.Port());
        ASSERT_EQ(RESULT_OK, rondel.SetConfigFromBuffer(ini.c_str(), (RTS_UI32)ini.size()));
        ASSERT_EQ(RESULT_OK, rondel.Connect(20000, &cb, 1));
        ASSERT_EQ(STATE_RUNNING, rondel.GetState());
    }

    SimControllerProcess sim; // outlives the handler
    RecordingCallback cb;
    TestRondel rondel;
};

TEST_F(CRondelEndToEndServices, BrowsesFindsANameIgnoringCaseAndExpandsAStructure)
{
    ASSERT_EQ(RESULT_OK, rondel.EnterItemAccess());
    PlcSymbolDesc* items = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(RESULT_OK, rondel.GetAllItems(&items, &count));
    std::vector<std::string> names;
    for (RTS_UI32 i = 0; i < count; ++i)
        names.emplace_back(items[i].pszName);
    EXPECT_EQ(RESULT_OK, rondel.LeaveItemAccess());
    for (const char* n : {"ABC", "iVar", "stVar", "aBig"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), P + n)) << n;

    PlcSymbolDesc item{};
    ASSERT_EQ(RESULT_OK, rondel.GetItem("application.plc_prg.abc", &item));
    EXPECT_STREQ("Application.PLC_PRG.ABC", item.pszName);
    EXPECT_EQ(2u, item.ulSize);
    EXPECT_EQ(RONDEL_NOT_FOUND, rondel.GetItem("Application.PLC_PRG.nothing", &item));

    PlcSymbolDesc* members = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(RESULT_OK, rondel.ExpandItem((P + "stVar").c_str(), &members, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(P + "stVar.x", members[0].pszName);
    EXPECT_EQ(P + "stVar.y", members[1].pszName);
    EXPECT_EQ(RESULT_OK, rondel.ReleaseExpandedItems(members));
}

TEST_F(CRondelEndToEndServices, SynchronousListReadsWritesAndReadsBack)
{
    const std::string full[3] = {P + "iVar", P + "diVar", P + "ABC"};
    const char* names[3] = {full[0].c_str(), full[1].c_str(), full[2].c_str()};
    RTS_I32 result = -99;
    SyncVarList* list = rondel.SyncDefineVarlist(names, 3, VARLIST_FLAG_WRITE_ACCESS, &result);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(RESULT_OK, result);

    RTS_UI8** values = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(RESULT_OK, rondel.SyncReadVarlistFromPlc(list, &values, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(1234, ValueAt<RTS_I16>(values[0]));
    EXPECT_EQ(123456789, ValueAt<RTS_I32>(values[1]));
    EXPECT_EQ(77, ValueAt<RTS_I16>(values[2]));

    RTS_I16 i = -5, abc = 300;
    RTS_I32 di = 42;
    RTS_UI8* in[3] = {reinterpret_cast<RTS_UI8*>(&i), reinterpret_cast<RTS_UI8*>(&di),
                      reinterpret_cast<RTS_UI8*>(&abc)};
    RTS_UI32 sizes[3] = {2, 4, 2};
    ASSERT_EQ(RESULT_OK, rondel.SyncWriteVarListToPlc(list, 3, in, sizes));
    ASSERT_EQ(RESULT_OK, rondel.SyncReadVarlistFromPlc2(list, &values, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(-5, ValueAt<RTS_I16>(values[0]));
    EXPECT_EQ(42, ValueAt<RTS_I32>(values[1]));
    EXPECT_EQ(300, ValueAt<RTS_I16>(values[2]));

    // A list without write access refuses the write.
    SyncVarList* readOnly = rondel.SyncDefineVarlist(names, 1, 0, &result);
    ASSERT_NE(nullptr, readOnly);
    EXPECT_EQ(RONDEL_NO_WRITE_ACCESS, rondel.SyncWriteVarListToPlc(readOnly, 1, in, sizes));
    EXPECT_EQ(RESULT_OK, rondel.SyncDeleteVarlist2(readOnly));
    EXPECT_EQ(RESULT_OK, rondel.SyncDeleteVarlist(list));
    EXPECT_EQ(STATE_RUNNING, rondel.GetState());
}

TEST_F(CRondelEndToEndServices, OneShotWriteAndReadByNames)
{
    const std::string full[2] = {P + "rVar", P + "ABC"};
    const char* names[2] = {full[0].c_str(), full[1].c_str()};
    float r = -2.25f;
    RTS_I16 abc = -77;
    RTS_UI8* in[2] = {reinterpret_cast<RTS_UI8*>(&r), reinterpret_cast<RTS_UI8*>(&abc)};
    RTS_UI32 sizes[2] = {4, 2};
    ASSERT_EQ(RESULT_OK, rondel.SyncWriteVarsToPlc(names, 2, in, sizes));

    RTS_UI8** values = nullptr;
    RTS_UI32 count = 0;
    SyncVarList* list = rondel.SyncReadVarsFromPlc(names, 2, &values, &count);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(-2.25f, ValueAt<float>(values[0]));
    EXPECT_EQ(-77, ValueAt<RTS_I16>(values[1]));
    EXPECT_EQ(RESULT_OK, rondel.SyncDeleteVarlist(list));

    // A name the controller does not know: no list is left behind.
    const char* unknown[1] = {"Application.PLC_PRG.nothing"};
    EXPECT_EQ(nullptr, rondel.SyncReadVarsFromPlc(unknown, 1, &values, &count));
}

TEST_F(CRondelEndToEndServices, RawDeviceIdentificationAndTheDeviceRecord)
{
    // The service header: protocol, header size, group 1, service 1 (device
    // identification), session, content size 0, two reserved words.
    RTS_UI8 request[20] = {};
    const RTS_UI16 head[4] = {0xCD55, 16, 1, 1};
    std::memcpy(request, head, sizeof head);
    const RTS_UI32 session = rondel.GetSessionId();
    std::memcpy(request + 8, &session, 4);
    RTS_UI8* reply = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(RESULT_OK, rondel.SyncSendService(request, sizeof request, &reply, &size));
    ASSERT_NE(nullptr, reply);
    BTagReader rd{};
    BTagServiceHeader h{};
    ASSERT_EQ(0, BTagReaderInitReply(&rd, reply, size, 0, &h));
    EXPECT_EQ(0x81, h.usServiceGroup);
    EXPECT_EQ(1, h.usServiceId);
    std::string node;
    RTS_I32 end = 0;
    // 0: a tag entered, 1: a tag left, 2: the end of the reply
    while (BTagReaderMoveNext(&rd, &end) == 0 && end != 2) {
        if (end != 0)
            continue;
        RTS_UI32 id = 0, length = 0;
        RTS_UI8* p = nullptr;
        BTagReaderGetTagId(&rd, &id);
        if (id == 4 && BTagReaderGetContent(&rd, &p, &length) == 0 && length >= 4) {
            RTS_UI32 bytes = 0; // a wide text: its byte count, then UTF-16
            std::memcpy(&bytes, p, 4);
            for (RTS_UI32 k = 0; k + 1 < bytes && 4 + k + 1 < length; k += 2)
                node += (char)p[4 + k];
        }
    }
    PlcMemFree(reply);
    EXPECT_EQ("SimNode", node);

    PlcDeviceInfo* info = nullptr;
    ASSERT_EQ(RESULT_OK, rondel.GetDeviceInfo(&info));
    ASSERT_EQ(RESULT_OK, rondel.Disconnect()); // the transport and its record go
    ASSERT_NE(nullptr, info->pwszNodeName);
    std::string copied;
    for (const RTS_WCHAR* w = info->pwszNodeName; *w != 0; ++w)
        copied += (char)*w;
    EXPECT_EQ("SimNode", copied);
    EXPECT_NE(nullptr, info->pszSerialNumber);
    RondelFreeDeviceInfo(info);
}

} // namespace
