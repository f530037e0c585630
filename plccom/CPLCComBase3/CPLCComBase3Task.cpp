// The encrypted-communication task (placeholder until the kit's task frame is in).
#include "plccom/CPLCComBase3/CPLCComBase3.h"

struct CPLCComBase3::EncryptionTask {};

RTS_I32 CPLCComBase3::StartEncryptionTask() { return PLCCOM_OK; }
void CPLCComBase3::StopEncryptionTask() { m_bAbort.store(true, std::memory_order_release); }
RTS_I32 CPLCComBase3::RunOnEncryptionTask(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy)
{
    return SendService3(pRequest, pReply, bCopy);
}
