// The encrypted-communication task: every exchange of an encrypting transport
// runs on it, one at a time, so that all TLS work of the connection stays on
// one thread. The caller hands the exchange over and waits in slices; the
// hand-over record is shared with the task and outlives the transport, so an
// exchange that ends after its caller gave up touches nothing freed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/RtsTask.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Kit priority of the task.
constexpr RTS_UI32 kEncryptionPriority = 64;
// Longest task name; a longer controller name is cut.
constexpr size_t kTaskNameMax = 254;
// What a stop or a caller's wait allows beyond one exchange's own bound.
constexpr RTS_UI32 kMarginMs = 1000;

enum : int { kIdle = 0, kPosted = 1, kDone = 2 };

struct ExchangeSlot {
    ExchangeSlot() : hRequest(SysEventCreate(nullptr, nullptr)), hDone(SysEventCreate(nullptr, nullptr)) {}
    ~ExchangeSlot()
    {
        for (RTS_HANDLE h : {hRequest, hDone})
            if (h != RTS_INVALID_HANDLE && h != nullptr)
                SysEventDelete(h);
    }
    bool Valid() const
    {
        return hRequest != RTS_INVALID_HANDLE && hRequest != nullptr && hDone != RTS_INVALID_HANDLE && hDone != nullptr;
    }

    RTS_HANDLE hRequest;
    RTS_HANDLE hDone;
    std::atomic<int> state{kIdle};
    std::atomic<bool> exit{false};
    std::atomic<bool> gone{false}; // the task left its loop
    CPLCComBase3* owner = nullptr; // read by the task only; the owner stops the task before it goes
    // the exchange: written by the caller before kPosted, by the task before kDone
    std::vector<RTS_UI8> request;
    std::vector<RTS_UI8> replyBuffer; // copy flag 1: the reply lands here first
    RTS_I32 copy = 0;
    RTS_UI32 capacity = 0;
    DataUnit reply{nullptr, 0};
    RTS_I32 result = PLCCOM_FAILED;
};

bool Step(ExchangeSlot& s)
{
    if (!s.exit.load(std::memory_order_acquire))
        SysEventWait(s.hRequest, PLCCOM3_POLL_MS);
    if (!s.exit.load(std::memory_order_acquire) && s.state.load(std::memory_order_acquire) == kPosted) {
        DataUnit request{s.request.data(), (RTS_UI32)s.request.size()};
        DataUnit reply = s.copy != 0 ? DataUnit{s.replyBuffer.data(), s.capacity} : DataUnit{nullptr, s.capacity};
        s.result = s.owner->SendService3(&request, &reply, s.copy);
        s.reply = reply;
        s.state.store(kDone, std::memory_order_release);
        SysEventSet(s.hDone);
    }
    if (s.exit.load(std::memory_order_acquire)) {
        s.gone.store(true, std::memory_order_release);
        SysEventSet(s.hDone); // a waiting caller stops waiting at once
        return false;
    }
    return true;
}

} // namespace

struct CPLCComBase3::EncryptionTask {
    std::shared_ptr<ExchangeSlot> slot;
    rts::RtsTask task;
};

RTS_I32 CPLCComBase3::StartEncryptionTask()
{
    auto* e = new (std::nothrow) EncryptionTask();
    if (e == nullptr)
        return PLCCOM_FAILED;
    e->slot = std::make_shared<ExchangeSlot>();
    if (!e->slot->Valid()) {
        delete e;
        return PLCCOM_FAILED;
    }
    e->slot->owner = this;
    char name[kTaskNameMax + 1];
    if (m_pszPlcName != nullptr && m_pszPlcName[0] != '\0')
        std::snprintf(name, sizeof(name), "%.*s_EncryptedCommunicationThread",
                      (int)(kTaskNameMax - std::strlen("_EncryptedCommunicationThread")), m_pszPlcName);
    else
        std::snprintf(name, sizeof(name), "EncryptedCommunicationThread");
    rts::RtsTaskConfig cfg;
    cfg.pszName = name;
    cfg.pszGroup = "PlcCom";
    cfg.ulPriority = kEncryptionPriority;
    cfg.cmpId = PLCCOM_LOG_CMPID;
    std::shared_ptr<ExchangeSlot> s = e->slot;
    if (e->task.Start(cfg, [s] { return Step(*s); }, [s] {
            s->exit.store(true, std::memory_order_release);
            SysEventSet(s->hRequest);
        }) != ERR_OK) {
        delete e;
        return PLCCOM_FAILED;
    }
    m_pEncryption = e;
    return PLCCOM_OK;
}

void CPLCComBase3::StopEncryptionTask()
{
    m_bAbort.store(true, std::memory_order_release);
    if (m_pEncryption == nullptr)
        return;
    EncryptionTask* e = m_pEncryption;
    m_pEncryption = nullptr;
    e->slot->exit.store(true, std::memory_order_release);
    SysEventSet(e->slot->hRequest);
    // The pending exchange sees the abort and ends; the bound covers one whole exchange.
    if (e->task.Stop(2 * m_ulNumTries * m_ulTimeout + kMarginMs) != ERR_OK)
        Log(LOG_ERROR, 0, "CPLCComBase3: the encrypted communication task did not end in time");
    delete e;
}

RTS_I32 CPLCComBase3::RunOnEncryptionTask(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy)
{
    std::shared_ptr<ExchangeSlot> s = m_pEncryption->slot;
    if (pRequest == nullptr || pRequest->pData == nullptr || pReply == nullptr)
        return PLCCOM_FAILED;
    const RTS_UI32 capacity = pReply->ulCount;
    if (bCopy == 0)
        *pReply = DataUnit{nullptr, 0};
    if (ExchangeAborted() || s->gone.load(std::memory_order_acquire) || !m_pEncryption->task.Running()) {
        Log(LOG_ERROR, 0, "CPLCComBase3: the encrypted communication task is gone, nothing sent");
        return PLCCOM_FAILED;
    }
    if (s->state.load(std::memory_order_acquire) == kPosted) {
        Log(LOG_ERROR, 0, "CPLCComBase3: the previous exchange has not ended yet, nothing sent");
        return PLCCOM_FAILED;
    }
    s->request.assign(pRequest->pData, pRequest->pData + pRequest->ulCount);
    s->copy = bCopy;
    s->capacity = capacity;
    if (bCopy != 0)
        s->replyBuffer.resize(capacity);
    s->state.store(kPosted, std::memory_order_release);
    SysEventSet(s->hRequest);
    const RTS_UI32 bound = 2 * m_ulNumTries * m_ulTimeout + kMarginMs;
    RTS_UI32 waited = 0;
    while (s->state.load(std::memory_order_acquire) != kDone) {
        if (s->gone.load(std::memory_order_acquire) || waited > bound) {
            Log(LOG_ERROR, 0, "CPLCComBase3: exchange on the encrypted communication task ended without reply after %lu ms",
                (unsigned long)waited);
            return PLCCOM_FAILED;
        }
        if (SysEventWait(s->hDone, PLCCOM3_POLL_MS) != ERR_OK)
            waited += PLCCOM3_POLL_MS;
    }
    s->state.store(kIdle, std::memory_order_release);
    RTS_I32 r = s->result;
    if (r != PLCCOM_OK) {
        pReply->ulCount = 0;
        return r;
    }
    if (bCopy == 0) {
        *pReply = s->reply;
        return PLCCOM_OK;
    }
    if (s->reply.ulCount > capacity || pReply->pData == nullptr) {
        pReply->ulCount = 0;
        return PLCCOM_FAILED;
    }
    std::memcpy(pReply->pData, s->replyBuffer.data(), s->reply.ulCount);
    pReply->ulCount = s->reply.ulCount;
    return PLCCOM_OK;
}
