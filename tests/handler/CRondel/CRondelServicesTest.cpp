// The service wrappers: the transport's code and service result to the
// handler's result, whether the connection drops and whether a reconnect is
// asked for, and the argument and state checks in front.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ListFixture.h"

namespace rts::test {
namespace {

using Call = std::function<RTS_I32(CRondel&)>;

const RTS_WCHAR kName[] = {'n', 0};

// These small callers pass arguments the wrappers accept, so in the table only the scripted
// transport answer decides the result, and in the state test only the state does.
RTS_I32 Status(CRondel& r)
{
    RTS_I32 s = -99;
    return r.GetPlcStatus(&s);
}
// 1 is inside the accepted range; the argument test below shows 3 and -1 being refused.
RTS_I32 Reset(CRondel& r) { return r.ResetPlc(1); }
RTS_I32 Rename(CRondel& r) { return r.RenameDevice(kName); }
RTS_I32 OpMode(CRondel& r) { return r.SetDeviceOperationMode(2); }
RTS_I32 Echo(CRondel& r)
{
    RTS_UI32 a = 10, b = 10;
    return r.SendPlcEcho(&a, &b);
}
RTS_I32 DelFile(CRondel& r) { return r.DeleteFile("f"); }
RTS_I32 MkDir(CRondel& r) { return r.CreateDirectory("d"); }
RTS_I32 Target(CRondel& r) { return r.CheckTarget(1, 2, 3); }
// The size counts the terminating zero: "r.bin" gives 6.
RTS_I32 Restore(CRondel& r)
{
    char file[] = "r.bin";
    return r.RestoreRetains(file, sizeof(file), "App");
}
// A null second argument with zeros after it passes the argument check; other mixes are refused,
// as FileConsistencyMapsEachOutput shows.
RTS_I32 Backup(CRondel& r) { return r.BackupIECApplications("/b", nullptr, 0, 0); }
RTS_I32 Consistency(CRondel& r)
{
    RTS_I32 boot = 5, archive = 5;
    return r.CheckApplicationFileConsistency("App", &boot, &archive);
}
RTS_I32 AppInfo(CRondel& r)
{
    PrjInfo* prj = nullptr;
    PlcAppInfo* app = nullptr;
    const RTS_I32 result = r.GetApplicationInfo("App", &prj, &app);
    // Both records come together or not at all: success with one of them null fails here, and so
    // does a failure that hands out both.
    EXPECT_EQ(result == RESULT_OK, prj != nullptr && app != nullptr);
    // The frees run after a failed call too, with the pointers then still null.
    RondelFreePrjInfo(prj);
    RondelFreeAppInfo(app);
    return result;
}
RTS_I32 AppList(CRondel& r)
{
    char** names = nullptr;
    RTS_UI32 count = 0;
    const RTS_I32 result = r.GetApplicationList(&names, &count);
    // Names must be there exactly when the call succeeded, so a failed call may not leave a list
    // for the caller to free.
    EXPECT_EQ(result == RESULT_OK, names != nullptr);
    RondelFreeTexts(names);
    return result;
}
RTS_I32 Project(CRondel& r)
{
    PrjInfo* prj = nullptr;
    const RTS_I32 result = r.GetProjectInfo(&prj);
    RondelFreePrjInfo(prj);
    return result;
}
RTS_I32 Device(CRondel& r)
{
    PlcDeviceInfo* info = nullptr;
    const RTS_I32 result = r.GetDeviceInfo(&info);
    // The same rule as for the lists: a record on success, null on failure.
    EXPECT_EQ(result == RESULT_OK, info != nullptr);
    RondelFreeDeviceInfo(info);
    return result;
}
RTS_I32 Listing(CRondel& r)
{
    StringPairList* list = nullptr;
    const RTS_I32 result = r.ReadDirectory("/", &list);
    EXPECT_EQ(result == RESULT_OK, list != nullptr); // a refused listing is freed, not handed out
    RondelFreeDirectory(list);
    return result;
}
RTS_I32 Origin(CRondel& r)
{
    RTS_UI32 options = 0, rights = 0;
    char** names = nullptr;
    const RTS_I32 result = r.GetResetOriginDeviceConfig(&options, &rights, &names);
    RondelFreeTexts(names);
    return result;
}

TEST_F(SyncLists, WrapperResultsStatesAndReconnects)
{
    using O = ScriptedTransport::Outcome;
    // One scripted answer and what must follow from it. The code is what the transport call
    // returns, the outcome says whether the exchange was answered, refused or failed, and the
    // service value is the device's own result, which is non-zero only in rows where the code is 0
    // and the outcome is Answered.
    struct Row {
        const char* what;
        Call call;
        RTS_I32 code;
        O outcome;
        RTS_I32 service;
        RTS_I32 result;
        // The state after the call. A failed exchange drops the connection, a refusal with -1
        // keeps STATE_RUNNING, and -515 as the transport's code leads to STATE_NO_SYMBOLS.
        RONDEL_STATE state;
        // Asked for separately from the state: "status refused" stays in STATE_RUNNING and still
        // wants a reconnect, while "app info refused" does not.
        bool reconnect;
    };
    // The same number can mean different results in different wrappers, so the mappings must not
    // be merged. A service result of -2 is RONDEL_SERVICE_ERROR for DeleteFile but
    // RONDEL_NOT_SUPPORTED for CreateDirectory, and -534 is 41 for the operation mode but
    // RONDEL_SERVICE_ERROR for the backup. Where the number comes from counts too: -515 as a
    // service result of the operation mode gives RONDEL_NO_PROGRAM and keeps the state, while as
    // the transport's code for the target check it gives RESULT_FAILED and changes the state.
    const Row rows[] = {
        {"status ok", Status, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"status lost", Status, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"status refused", Status, -1, O::Refused, 0, RESULT_FAILED, STATE_RUNNING, true},
        {"reset -2", Reset, -2, O::Refused, 0, RESULT_FAILED, STATE_RUNNING, false},
        {"rename -531", Rename, -531, O::Refused, 0, RONDEL_RESULT_36, STATE_RUNNING, false},
        {"rename -532", Rename, -532, O::Refused, 0, RONDEL_RESULT_37, STATE_RUNNING, false},
        {"rename -530", Rename, -530, O::Refused, 0, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"rename lost", Rename, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"mode -530", OpMode, -530, O::Refused, 0, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"mode -2", OpMode, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"mode service -545", OpMode, 0, O::Answered, -545, 52, STATE_RUNNING, false},
        {"mode service -534", OpMode, 0, O::Answered, -534, 41, STATE_RUNNING, false},
        {"mode service -515", OpMode, 0, O::Answered, -515, RONDEL_NO_PROGRAM, STATE_RUNNING, false},
        {"mode service other", OpMode, 0, O::Answered, -1, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"echo service -521", Echo, 0, O::Answered, -521, RONDEL_SIZE_MISMATCH, STATE_RUNNING, false},
        {"echo service -517", Echo, 0, O::Answered, -517, RONDEL_INVALID_PARAMETER, STATE_RUNNING, false},
        {"echo -2", Echo, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"file service -2", DelFile, 0, O::Answered, -2, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"file lost", DelFile, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"directory service -2", MkDir, 0, O::Answered, -2, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"directory service -7", MkDir, 0, O::Answered, -7, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"target service -520", Target, 0, O::Answered, -520, RONDEL_TARGET_CHECK_FAILED, STATE_RUNNING, false},
        {"retain service -524", Restore, 0, O::Answered, -524, RONDEL_RETAIN_SIZE_MISMATCH, STATE_RUNNING, false},
        {"retain service -401", Restore, 0, O::Answered, -401, RONDEL_FILE_NOT_FOUND, STATE_RUNNING, false},
        {"retain -2", Restore, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"backup service -540", Backup, 0, O::Answered, -540, 47, STATE_RUNNING, false},
        {"backup service -534", Backup, 0, O::Answered, -534, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"backup -530", Backup, -530, O::Refused, 0, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"backup lost", Backup, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"consistency service -517", Consistency, 0, O::Answered, -517, RONDEL_INVALID_PARAMETER, STATE_RUNNING, false},
        {"consistency service -525", Consistency, 0, O::Answered, -525, RONDEL_RESULT_30, STATE_RUNNING, false},
        {"consistency lost", Consistency, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"target -515", Target, -515, O::Refused, 0, RESULT_FAILED, STATE_NO_SYMBOLS, true},
        // A failure of the application information starts a reconnect only
        // when it changed the state; a refusal keeps the connection and asks for none.
        {"app info ok", AppInfo, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"app info lost", AppInfo, -1, O::ExchangeFailed, 0, RONDEL_SERVICE_ERROR, STATE_PLC_NOT_CONNECTED, true},
        {"app info refused", AppInfo, -1, O::Refused, 0, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"app info -515", AppInfo, -515, O::Refused, 0, RONDEL_SERVICE_ERROR, STATE_NO_SYMBOLS, true},
        {"app info -2", AppInfo, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"app info -517", AppInfo, -517, O::Refused, 0, RONDEL_INVALID_PARAMETER, STATE_RUNNING, false},
        {"app list ok", AppList, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"app list -2", AppList, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"app list refused", AppList, -1, O::Refused, 0, RESULT_FAILED, STATE_RUNNING, true},
        {"app list lost", AppList, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"project -2", Project, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"project lost", Project, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"device ok", Device, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"device -2", Device, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"device lost", Device, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"listing ok", Listing, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"listing service -2", Listing, 0, O::Answered, -2, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"listing lost", Listing, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
        {"origin ok", Origin, 0, O::Answered, 0, RESULT_OK, STATE_RUNNING, false},
        {"origin -2", Origin, -2, O::Refused, 0, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"origin service -2", Origin, 0, O::Answered, -2, RONDEL_NOT_SUPPORTED, STATE_RUNNING, false},
        {"origin service -7", Origin, 0, O::Answered, -7, RONDEL_SERVICE_ERROR, STATE_RUNNING, false},
        {"origin lost", Origin, -1, O::ExchangeFailed, 0, RESULT_FAILED, STATE_PLC_NOT_CONNECTED, true},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, since all rows share the same three checks.
        SCOPED_TRACE(row.what);
        // Each row starts afresh, because a row that loses the connection would make the next call
        // fail its state check. The answer is scripted after this, on the transport that the row
        // will use.
        Make(false);
        transport->ScriptList(ListOp::Service, {row.code, row.outcome, row.service});
        // The call comes before the other two checks, which look at what it left behind. With
        // "rename lost", the -1 and the failed exchange give RESULT_FAILED, then
        // STATE_PLC_NOT_CONNECTED and a reconnect.
        EXPECT_EQ(row.result, row.call(*rondel));
        EXPECT_EQ(row.state, rondel->GetState());
        // Only whether a reconnect was asked for matters here, not how often.
        EXPECT_EQ(row.reconnect, rondel->reconnects.load() > 0);
    }
}

TEST_F(SyncLists, WrapperChecksComeFirstAndTheStateCheckNext)
{
    // A marker the call must overwrite: finding 7 afterwards shows that the wrapper wrote the
    // status although it returned RESULT_FAILED.
    RTS_I32 status = -99;
    transport->ScriptList(ListOp::Service, {-1, ScriptedTransport::Outcome::Refused});
    EXPECT_EQ(RESULT_FAILED, rondel->GetPlcStatus(&status));
    EXPECT_EQ(7, status); // written also after a failed call
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->GetPlcStatus(nullptr));

    // With the connection gone, a bad argument must still give RONDEL_INVALID_PARAMETER and not
    // RONDEL_NOT_IN_STATE. That is what shows the argument check running first.
    DropConnection();
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ResetPlc(3));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ResetPlc(-1));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->ResetApplication(3, "App"));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->DeleteFile(nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->RenameFile("a", nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->RenameDevice(nullptr));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncSendService(nullptr, 4, nullptr, nullptr));
    const RTS_UI8 request[4] = {1, 2, 3, 4};
    // A valid pointer with size 0 is refused just like a null pointer with size 4.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->SyncSendService(request, 0, nullptr, nullptr));
    // Here the arguments are all acceptable, so the dropped connection is the only ground for
    // refusing.
    const Call calls[] = {Status, Reset, Rename, OpMode, Echo, DelFile, MkDir, Target,
                          [&request](CRondel& r) { return r.SyncSendService(request, 4, nullptr, nullptr); }};
    for (const Call& c : calls)
        EXPECT_EQ(RONDEL_NOT_IN_STATE, c(*rondel));
    // The one call is the GetPlcStatus at the top; the refused calls never reached the transport.
    // Raw services are counted separately, under Op::SendService, so this number does not speak
    // for them.
    EXPECT_EQ(1, transport->ListCalls(ListOp::Service));
}

TEST_F(SyncLists, FileConsistencyMapsEachOutput)
{
    // Neither output is expected to be 5 afterwards, so a value that was not written shows up.
    RTS_I32 boot = 5, archive = 5;
    EXPECT_EQ(RESULT_OK, rondel->CheckApplicationFileConsistency("App", &boot, &archive));
    // The missing boot file is reported in its own output while the call as a whole succeeds; a
    // caller has to look at both the result and the outputs.
    EXPECT_EQ(RONDEL_APP_FILE_NOT_FOUND, boot);
    EXPECT_EQ(0, archive);
    // One output is enough. Only a call with neither, as in the next line, has nothing to answer
    // and is refused.
    EXPECT_EQ(RESULT_OK, rondel->CheckApplicationFileConsistency("App", nullptr, &archive));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->CheckApplicationFileConsistency("App", nullptr, nullptr));
    // Refused because the second argument is set while zeros follow it. The next line is the
    // reverse case: a null second argument with 1 as the last one.
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->BackupIECApplications("/b", &boot, 0, 0));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->BackupIECApplications("/b", nullptr, 0, 1));
    EXPECT_EQ(RONDEL_INVALID_PARAMETER, rondel->RestoreIECApplications(nullptr, nullptr, 0));
}

TEST_F(SyncLists, RawServiceGoesThroughTheTransport)
{
    const RTS_UI8 request[4] = {1, 2, 3, 4};
    RTS_UI8* reply = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(RESULT_OK, rondel->SyncSendService(request, 4, &reply, &size));
    // The request travels as Op::SendService, which has its own scripts and its own counter apart
    // from ListOp::Service.
    EXPECT_EQ(1, transport->Calls(ScriptedTransport::Op::SendService));
    // Scripted after the successful call, so the -1 meets only the second one.
    transport->Script(ScriptedTransport::Op::SendService, {-1});
    EXPECT_EQ(RESULT_FAILED, rondel->SyncSendService(request, 4, &reply, &size));
    EXPECT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
    // Exactly one: the successful call asked for no reconnect, and the failed one asked once.
    EXPECT_EQ(1, rondel->reconnects.load());
}

} // namespace
} // namespace rts::test
