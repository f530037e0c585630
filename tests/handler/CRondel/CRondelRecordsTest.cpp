// The records the handler hands out are the caller's: they stay intact when
// the transport replaces its own on the next call and when the connection
// (and the transport with it) goes; the origin-reset default sends the
// configuration it read; the state check lets only the connect-only services
// through on a connect-only handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ListFixture.h"

namespace rts::test {
namespace {

std::string Narrow(const RTS_WCHAR* pwsz)
{
    std::string s;
    for (; pwsz != nullptr && *pwsz != 0; ++pwsz)
        s += (char)*pwsz;
    return s;
}

TEST_F(SyncLists, RecordsOutliveTheNextCallAndTheConnection)
{
    PrjInfo* prj = nullptr;
    PlcAppInfo* app = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->GetApplicationInfo("App", &prj, &app));
    char** names = nullptr;
    RTS_UI32 count = 0;
    ASSERT_EQ(RESULT_OK, rondel->GetApplicationList(&names, &count));
    PlcDeviceInfo* device = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->GetDeviceInfo2(&device));
    PrjInfo* project = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->GetProjectInfo(&project));
    // The next call replaces (frees) every record the transport kept.
    PrjInfo* prj2 = nullptr;
    ASSERT_EQ(RESULT_OK, rondel->GetApplicationInfo2("App", &prj2, nullptr));
    EXPECT_STREQ("prj5", prj2->apszText[0]);
    ASSERT_EQ(RESULT_OK, rondel->Disconnect());

    EXPECT_EQ(1u, prj->ulValue1);
    EXPECT_EQ(1u, app->ulValue1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ("prj1", prj->apszText[i]);
        EXPECT_STREQ("app1", app->apszText[i]);
    }
    EXPECT_EQ(1, app->codeGuid[15]);
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("A2", names[0]);
    EXPECT_STREQ("B2", names[1]);
    EXPECT_EQ(nullptr, names[2]);
    EXPECT_STREQ("0001.3", device->pszNodeAddress);
    EXPECT_EQ("node", Narrow(device->pwszNodeName));
    EXPECT_EQ(nullptr, device->pszSerialNumber);
    EXPECT_EQ(3u, device->ulTargetId);
    ASSERT_EQ(1, device->usNumIpAddresses);
    EXPECT_STREQ("127.0.0.3", device->pIpAddresses[0].szAddress);
    EXPECT_STREQ("prj4", project->apszText[2]);

    RondelFreePrjInfo(prj);
    RondelFreeAppInfo(app);
    RondelFreeTexts(names);
    RondelFreeDeviceInfo(device);
    RondelFreePrjInfo(project);
    RondelFreePrjInfo(prj2);
}

TEST_F(SyncLists, RecordsAreHandedOutOnlyOnSuccess)
{
    using O = ScriptedTransport::Outcome;
    PrjInfo* prj = reinterpret_cast<PrjInfo*>(0x1);
    PlcAppInfo* app = reinterpret_cast<PlcAppInfo*>(0x1);
    transport->ScriptList(ListOp::Service, {-1, O::Refused});
    EXPECT_EQ(RONDEL_SERVICE_ERROR, rondel->GetApplicationInfo("App", &prj, &app));
    EXPECT_EQ(nullptr, prj);
    EXPECT_EQ(nullptr, app);
    // The count alone, without the names.
    RTS_UI32 count = 0;
    EXPECT_EQ(RESULT_OK, rondel->GetApplicationList(nullptr, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetApplicationList(nullptr, nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetDeviceInfo(nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ReadDirectory("/", nullptr));
    // No output for the information: the transport's -517.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetApplicationInfo("App", nullptr, nullptr));
    // A listing with a refusing service result is freed (the leak check sees it otherwise).
    StringPairList* list = reinterpret_cast<StringPairList*>(0x1);
    transport->ScriptList(ListOp::Service, {0, O::Answered, -7});
    EXPECT_EQ(RONDEL_SERVICE_ERROR, rondel->ReadDirectory(nullptr, &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ("(none)", transport->DirectoryAsked());
    EXPECT_EQ(RESULT_OK, rondel->ReadDirectory("/sub", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, StringPairListGetCount(list));
    EXPECT_EQ("/sub", transport->DirectoryAsked());
    RondelFreeDirectory(list);
    EXPECT_EQ(STATE_RUNNING, rondel->GetState());
}

TEST_F(SyncLists, OriginResetDefaultSendsTheConfigurationItRead)
{
    using O = ScriptedTransport::Outcome;
    char** names = nullptr;
    RTS_UI32 options = 0, rights = 0;
    ASSERT_EQ(RESULT_OK, rondel->GetResetOriginDeviceConfig(&options, &rights, &names));
    EXPECT_EQ(5u, options);
    EXPECT_EQ(1u, rights);
    ASSERT_NE(nullptr, names);
    EXPECT_STREQ("A1", names[0]);
    EXPECT_STREQ("B1", names[1]);
    EXPECT_EQ(nullptr, names[2]); // the transport's empty entries are not copied
    RondelFreeTexts(names);

    EXPECT_EQ(RESULT_OK, rondel->ResetOriginDeviceDefault());
    EXPECT_EQ(5u, transport->ResetConfigSent());
    // The first non-zero result ends it: the configuration's, or the reset's.
    const int before = transport->ListCalls(ListOp::Service);
    transport->ScriptList(ListOp::Service, {0, O::Answered, -7});
    EXPECT_EQ(RONDEL_SERVICE_ERROR, rondel->ResetOriginDeviceDefault());
    EXPECT_EQ(before + 1, transport->ListCalls(ListOp::Service));
    transport->ScriptList(ListOp::Service, {0, O::Answered, 0});
    transport->ScriptList(ListOp::Service, {0, O::Answered, -535});
    EXPECT_EQ(42, rondel->ResetOriginDeviceDefault());
}

TEST_F(SyncLists, ConnectedStateLetsOnlyTheConnectOnlyServicesThrough)
{
    PlcDeviceInfo* device = nullptr;
    const RTS_UI8 request[4] = {1, 2, 3, 4};
    RTS_UI8* reply = nullptr;
    RTS_UI32 size = 0;
    // An ordinary handler in STATE_PLC_CONNECTED: every wrapper gives 1.
    rondel->SetState(STATE_PLC_CONNECTED);
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetDeviceInfo(&device));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->SyncSendService(request, 4, &reply, &size));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetApplicationInfo("App", nullptr, nullptr));

    Make(false, true);
    ASSERT_EQ(STATE_PLC_CONNECTED, rondel->GetState());
    ASSERT_EQ(RESULT_OK, rondel->GetDeviceInfo3(&device));
    EXPECT_STREQ("0001.1", device->pszNodeAddress);
    RondelFreeDeviceInfo(device);
    EXPECT_EQ(RESULT_OK, rondel->SyncSendService(request, 4, &reply, &size));
    RTS_UI32 count = 0, options = 0;
    RTS_I32 status = 0;
    PrjInfo* prj = nullptr;
    StringPairList* list = nullptr;
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetApplicationList(nullptr, &count));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetApplicationInfo("App", &prj, nullptr));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetProjectInfo(&prj));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->ReadDirectory(nullptr, &list));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetResetOriginDeviceConfig(&options, nullptr, nullptr));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->ResetOriginDeviceDefault());
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->GetPlcStatus(&status));
    EXPECT_EQ(RONDEL_NOT_IN_STATE, rondel->DeleteFile("f"));
    EXPECT_EQ(1, transport->ListCalls(ListOp::Service)); // only the device information
}

} // namespace
} // namespace rts::test
