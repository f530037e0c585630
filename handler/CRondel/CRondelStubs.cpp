// Bodies of the handler operations that are not built yet, in their empty
// form, so the handler links and can be made and configured.
//
// The later parts find nothing to do: no cyclic list exists (the table is
// empty), no asynchronous manager task runs, no application information is
// watched. Everything else answers RESULT_FAILED.
#include "handler/CRondel/CRondel.h"

// ---- later parts: empty forms ------------------------------------------------

RTS_I32 CRondel::ReadDirectory(const char* pszDirectory, StringPairList** ppList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetApplicationList(char*** pppszApplications, RTS_UI32* pulCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetApplicationInfo(const char* pszApplication, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetApplicationInfo2(const char* pszApplication, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetProjectInfo(PrjInfo** ppPrjInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::SetAppInfoChangedCallback(RTS_UI32 ulInterval, CRondelCallback* pCallback)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::ResetAppInfoChangedCallback()
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights, char*** pppszOptionNames)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::ResetOriginDeviceDefault()
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetDeviceInfo(PlcDeviceInfo** ppInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetDeviceInfo2(PlcDeviceInfo** ppInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::GetDeviceInfo3(PlcDeviceInfo** ppInfo)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::AsyncSendService(RTS_I32* piInvokeId, const RTS_UI8* pbySend, RTS_UI32 ulSendSize, CRondelCallback* pCallback)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::AsyncGetServiceReply(RTS_I32* piInvokeId, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize, RTS_I32* plServiceResult)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CreateAsyncMgrThread()
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::DeleteAsyncMgrThread()
{
    return 0;
}

RTS_I32 CRondel::ReadAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::NotifyAppInfoChanged()
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CompareAppInfoLists()
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::FreeAppInfoReference()
{
    return 0;
}

RTS_I32 CRondel::FreeAppInfoCurrent()
{
    return 0;
}

RTS_I32 CRondel::FreeAppInfoList(RTS_I32* piCount, ApplicationInfoEntry** ppList, RTS_I32 iNewCount)
{
    return RESULT_FAILED;
}

RTS_I32 CRondel::CopyAppInfo(PlcAppInfo** ppTarget, const PlcAppInfo* pSource)
{
    return RESULT_FAILED;
}

