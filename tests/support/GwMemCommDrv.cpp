/*
 * Plays the transport between the gateway client and simulated gateways held in one process-wide
 * driver object. BeginConnect moves the prepared gateway into a list, and its position there
 * becomes the handle that Send and Receive turn back into a gateway. Send feeds client bytes into
 * that gateway and Receive takes its answers out, both limited by the chunk settings. A pending
 * connect is finished by CompleteConnect, after which EndConnect hands out the handle. Reset drops
 * the gateways and restores the settings between tests.
 */
#include "support/GwMemCommDrv.h"

#include "os/SysEvent/SysEventItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace rts::test {
namespace {

const char16_t kName[] = u"Memory";
const GwCommDrvParam kParams[1] = {{u"Name", 0, GW_PARAM_TYPE_STRING, nullptr}};

// Throws for the two throwing answers; gives the answer back otherwise.
RTS_RESULT MaybeThrow(RTS_RESULT r)
{
    if (r == GwMemCommDrv::kThrowNoMemory)
        throw std::bad_alloc();
    if (r == GwMemCommDrv::kThrowOther)
        throw std::runtime_error("memory comm driver");
    return r;
}

} // namespace

GwMemCommDrv& GwMemCommDrv::Get()
{
    static GwMemCommDrv d;
    return d;
}

RTS_RESULT GwMemCommDrv::Register(RTS_HANDLE* phDriver)
{
    static GwCommDrvOps ops = {RTS_NOTHROW_FN(BeginConnect), RTS_NOTHROW_FN(EndConnect), RTS_NOTHROW_FN(Send),
                               RTS_NOTHROW_FN(Receive), RTS_NOTHROW_FN(Close)};
    GwCommDrvDesc desc{};
    desc.hDriver = RTS_INVALID_HANDLE;
    desc.guid.Data1 = 0x6d656d31;
    desc.pwszName = kName;
    desc.nParams = 1;
    desc.pParams = kParams;
    desc.dwDriverValue = 5;
    return GWClientRegisterCommDrv(&ops, &desc, phDriver);
}

// The gateway is created on first use and stays at the same address when BeginConnect moves its
// pointer into the list, so a reference taken here remains good after the connect, until Reset.
SimGateway& GwMemCommDrv::Next()
{
    std::lock_guard<std::mutex> l(mu_);
    if (!next_)
        next_ = std::make_unique<SimGateway>();
    return *next_;
}

// Needs at least one earlier BeginConnect since the last Reset.
SimGateway& GwMemCommDrv::Gateway()
{
    std::lock_guard<std::mutex> l(mu_);
    return *gateways_.back();
}

SimGateway& GwMemCommDrv::GatewayOf(RTS_HANDLE hConn)
{
    std::lock_guard<std::mutex> l(mu_);
    // Handle 1 is index 0. Handle 0 wraps to a huge index, so at() throws std::out_of_range.
    return *gateways_.at((size_t)(RTS_UINTPTR)hConn - 1);
}

RTS_HANDLE GwMemCommDrv::LastConnection()
{
    std::lock_guard<std::mutex> l(mu_);
    return (RTS_HANDLE)(RTS_UINTPTR)gateways_.size();
}

void GwMemCommDrv::Reset()
{
    std::lock_guard<std::mutex> l(mu_);
    gateways_.clear();
    next_.reset();
    sendChunk = 1u << 30;
    receiveChunk = 1u << 30;
    connectMode = ERR_OK;
    endConnectResult = ERR_OK;
    receiveFailure = ERR_OK;
    failConnection = nullptr;
    closes = 0;
    // Null or the invalid handle means there is no event to delete.
    if (pending_.hEvent != nullptr && pending_.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(pending_.hEvent);
    pending_ = {};
}

void GwMemCommDrv::CompleteConnect()
{
    GwAsyncResult rec;
    {
        // The record is copied under the lock and used after its release: a callback that calls
        // EndConnect takes the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> l(mu_);
        rec = pending_;
    }
    if (rec.hEvent != nullptr)
        SysEventSet(rec.hEvent);
    if (rec.pfCallback != nullptr) {
        GwAsyncResult copy = rec;
        rec.pfCallback(&copy);
    }
}

RTS_RESULT GwMemCommDrv::BeginConnect(RTS_UI32, const GwCommDrvParamValue*, RTS_HANDLE* phConn, GwAsyncResult* pRes)
{
    GwMemCommDrv& d = Get();
    std::lock_guard<std::mutex> l(d.mu_);
    if (!d.next_)
        d.next_ = std::make_unique<SimGateway>();
    // The list grows before the answer is chosen, so a failed connect uses up a handle too: after
    // one failure the next connect gets handle 2.
    d.gateways_.push_back(std::move(d.next_));
    const RTS_HANDLE h = (RTS_HANDLE)(RTS_UINTPTR)d.gateways_.size();
    if (d.connectMode == ERR_OK) {
        *phConn = h;
        return ERR_OK;
    }
    if (d.connectMode != ERR_REQUEST_PENDING)
        return MaybeThrow(d.connectMode);
    RTS_RESULT r = ERR_OK;
    pRes->hEvent = SysEventCreate(nullptr, &r);
    pRes->ulRequestId = 1;
    // The driver owns the event and keeps it after completion; it goes at the next pending connect
    // or at Reset.
    if (d.pending_.hEvent != nullptr && d.pending_.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(d.pending_.hEvent);
    d.pending_ = *pRes;
    return ERR_REQUEST_PENDING;
}

RTS_RESULT GwMemCommDrv::EndConnect(GwAsyncResult*, RTS_HANDLE* phConn)
{
    GwMemCommDrv& d = Get();
    std::lock_guard<std::mutex> l(d.mu_);
    if (d.endConnectResult != ERR_OK)
        return d.endConnectResult;
    *phConn = (RTS_HANDLE)(RTS_UINTPTR)d.gateways_.size();
    return ERR_OK;
}

RTS_RESULT GwMemCommDrv::Send(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pSent)
{
    GwMemCommDrv& d = Get();
    SimGateway* g = nullptr;
    {
        std::lock_guard<std::mutex> l(d.mu_);
        const size_t i = (size_t)(RTS_UINTPTR)hConn;
        if (i == 0 || i > d.gateways_.size())
            return ERR_COMMDRV_CONNECTION_LOST;
        g = d.gateways_[i - 1].get();
    }
    // With 100 bytes offered and sendChunk 30, 30 are fed and reported, and the caller has to
    // offer the other 70 again.
    const RTS_UI32 n = std::min(pData->ulCount, d.sendChunk.load());
    g->Feed(pData->pData, n);
    *pSent = n;
    return ERR_OK;
}

RTS_RESULT GwMemCommDrv::Receive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 wanted)
{
    GwMemCommDrv& d = Get();
    // Checked before the handle lookup, so a set failure wins even over an unknown handle.
    if (d.receiveFailure != ERR_OK && (d.failConnection.load() == nullptr || d.failConnection.load() == hConn))
        return MaybeThrow(d.receiveFailure);
    SimGateway* g = nullptr;
    {
        std::lock_guard<std::mutex> l(d.mu_);
        const size_t i = (size_t)(RTS_UINTPTR)hConn;
        if (i == 0 || i > d.gateways_.size())
            return ERR_COMMDRV_CONNECTION_LOST;
        g = d.gateways_[i - 1].get();
    }
    g->Tick(SysTimeGetMs()); // the kit's clock: a fake one in tests
    const size_t n = g->Take(pData->pData, std::min(wanted, d.receiveChunk.load()));
    pData->ulCount = (RTS_UI32)n;
    // No bytes means pending, not end of stream; a receiveChunk of 0 therefore looks like a silent
    // gateway.
    return n == 0 ? ERR_REQUEST_PENDING : ERR_OK;
}

// Only counts: the gateway stays in the list, so a test can still inspect it through GatewayOf.
RTS_RESULT GwMemCommDrv::Close(RTS_HANDLE)
{
    ++Get().closes;
    return ERR_OK;
}

} // namespace rts::test
