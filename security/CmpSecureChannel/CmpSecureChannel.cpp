// The secure channel's client: frames around the TLS bytes of a buffer
// connection, the order of handshake, request and reply, and the component's
// registration.
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"

#include <climits>
#include <cstring>
#include <memory>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpStd/CmpNoThrow.h"

#define SECCH_TAG "CmpSecureChannel"

namespace {

constexpr RTS_UI8 kHandleTag = 0x90;
constexpr RTS_UI32 kContextKind = 1;

struct Context {
    RTS_UI32 commBufferSize = 0;
    RTS_UI32 capacity = 0;
    RTS_UI32 swap = 0;
    TlsConnection hTls = RTS_INVALID_HANDLE;
    RTS_UI32 handshakeDone = 0;
    PF_SECCH_SEND pfSend = nullptr;
    void* pSendUser = nullptr;
    PF_SECCH_RECEIVE pfReceive = nullptr;
    void* pReceiveUser = nullptr;
    RtsByteString outgoing{};
    RtsByteString incoming{};
    RTS_UI8* pFrame = nullptr;
    RTS_UI32 frameLength = 0;
    RTS_UI8* pPlain = nullptr;
    RTS_UI32 plainLength = 0;
    DataUnit pending{nullptr, 0};

    ~Context()
    {
        if (hTls != RTS_INVALID_HANDLE)
            TlsClose(hTls);
        if (pPlain != nullptr) {
            std::memset(pPlain, 0, capacity);
            SysMemFreeData(SECCH_TAG, pPlain);
        }
        if (pFrame != nullptr)
            SysMemFreeData(SECCH_TAG, pFrame);
    }
};

rts::RtsHandleTable& Contexts()
{
    static rts::RtsHandleTable t(kHandleTag);
    return t;
}

std::shared_ptr<Context> Find(RTS_HANDLE h)
{
    if (h == 0 || h == RTS_INVALID_HANDLE)
        return nullptr;
    return Contexts().Acquire<Context>(h, kContextKind);
}

// Little-endian fields; the swap flag reverses them.
void Put16(RTS_UI8* p, RTS_UI16 v, bool swap)
{
    p[swap ? 1 : 0] = RTS_UI8(v);
    p[swap ? 0 : 1] = RTS_UI8(v >> 8);
}
void Put32(RTS_UI8* p, RTS_UI32 v, bool swap)
{
    for (int i = 0; i < 4; ++i)
        p[swap ? 3 - i : i] = RTS_UI8(v >> (8 * i));
}
RTS_UI16 Get16(const RTS_UI8* p, bool swap) { return RTS_UI16(p[swap ? 1 : 0] | p[swap ? 0 : 1] << 8); }
RTS_UI32 Get32(const RTS_UI8* p, bool swap)
{
    RTS_UI32 v = 0;
    for (int i = 0; i < 4; ++i)
        v |= RTS_UI32(p[swap ? 3 - i : i]) << (8 * i);
    return v;
}

// The header is read, never rewritten: the frame stays as it arrived whatever the verdict.
bool HeaderOk(const RTS_UI8* p, bool swap)
{
    return Get16(p + 0, swap) == SECCH_FRAME_MAGIC && Get16(p + 2, swap) == SECCH_FRAME_HEADER_FIELD &&
           Get16(p + 4, false) == 0 && Get16(p + 6, false) == 0 && Get32(p + 8, false) == 0 &&
           Get32(p + 12, swap) != 0 && Get32(p + 16, swap) != 0 && p[20] == SECCH_FRAME_KIND_TLS && p[21] == 0 &&
           Get16(p + 22, false) == 0;
}

// A result of the handshake that only means "the peer's next flight is due";
// a flight that does not fit one frame (want-write) is a failure.
bool HandshakeGoesOn(RTS_RESULT r) { return r == ERR_TLS_WANT_READ; }

// Frames what the TLS connection wrote and hands it to the send callback; the
// output counts as sent only when the callback took it.
RTS_RESULT SendFrame(Context& c)
{
    RTS_UI8* h = c.pFrame;
    std::memset(h, 0, SECCH_FRAME_HEADER_SIZE);
    const bool swap = c.swap != 0;
    Put16(h + 0, SECCH_FRAME_MAGIC, swap);
    Put16(h + 2, SECCH_FRAME_HEADER_FIELD, swap);
    Put32(h + 12, c.outgoing.ui32Len, swap);
    Put32(h + 16, TlsBufferNumOfWrittenBlocks(c.hTls), swap);
    h[20] = SECCH_FRAME_KIND_TLS;
    c.frameLength = c.outgoing.ui32Len + SECCH_FRAME_HEADER_SIZE;
    DataUnit frame{c.pFrame, c.frameLength};
    RTS_RESULT r = c.pfSend(&frame, c.pSendUser);
    if (r == ERR_OK)
        TlsBufferDataSent(c.hTls);
    return r;
}

RTS_I32 ReadRoom(const Context& c)
{
    RTS_UI32 room = c.capacity - c.plainLength;
    return room > (RTS_UI32)INT32_MAX ? INT32_MAX : (RTS_I32)room;
}

// Decrypts the frame that the incoming byte string holds into the plaintext
// buffer, running the handshake first while it is not done.
RTS_RESULT ReadFrame(Context& c)
{
    for (;;) {
        RTS_RESULT r = ERR_OK;
        if (!c.handshakeDone) {
            r = TlsConnect(c.hTls);
            if (r != ERR_OK)
                return r == ERR_TLS_WANT_READ ? ERR_OK : r;
            c.handshakeDone = 1;
            continue;
        }
        if (c.plainLength == c.capacity) {
            // Full: a cut reply would be handed on as if whole and the rest of
            // the stream lost, so a byte more means the reply does not fit.
            RTS_UI8 probe = 0;
            TlsRead(c.hTls, &probe, 1, &r);
            if (r == ERR_OK)
                return ERR_BUFFER_TOO_SMALL;
            return r == ERR_TLS_WANT_READ ? ERR_OK : r;
        }
        RTS_I32 n = TlsRead(c.hTls, c.pPlain + c.plainLength, ReadRoom(c), &r);
        if (r != ERR_OK)
            return r == ERR_TLS_WANT_READ ? ERR_OK : r;
        c.plainLength += (RTS_UI32)n;
    }
}

RTS_RESULT SendData(Context& c, const DataUnit* pRequest);

RTS_RESULT DataReceived(Context& c, const DataUnit* pFrame)
{
    if (pFrame == nullptr || pFrame->pData == nullptr || pFrame->ulCount < SECCH_FRAME_HEADER_SIZE ||
        !HeaderOk(pFrame->pData, c.swap != 0))
        return ERR_SECCH_BAD_FRAME;
    // The TLS bytes are the frame less its header; the count field is only checked for not being 0.
    c.incoming.pByData = pFrame->pData + SECCH_FRAME_HEADER_SIZE;
    c.incoming.ui32Len = c.incoming.ui32MaxLen = pFrame->ulCount - SECCH_FRAME_HEADER_SIZE;
    TlsBufferDataReveived(c.hTls);
    c.plainLength = 0;
    RTS_RESULT r = ReadFrame(c);
    // The frame belongs to the caller: no later step may read it.
    c.incoming.pByData = nullptr;
    c.incoming.ui32Len = c.incoming.ui32MaxLen = 0;
    TlsBufferDataReveived(c.hTls);

    RTS_RESULT sent = ERR_OK;
    if (TlsBufferDataToSendAvailable(c.hTls))
        sent = SendFrame(c); // a handshake answer or an alert
    if (r != ERR_OK) {
        c.plainLength = 0;
        return r;
    }
    if (c.plainLength > 0) {
        DataUnit plain{c.pPlain, c.plainLength};
        c.pfReceive(&plain, c.pReceiveUser);
        return sent;
    }
    if (sent != ERR_OK)
        return sent;
    if (c.handshakeDone && c.pending.pData != nullptr) {
        DataUnit request = c.pending;
        c.pending = DataUnit{nullptr, 0};
        return SendData(c, &request);
    }
    return ERR_OK;
}

RTS_RESULT SendData(Context& c, const DataUnit* pRequest)
{
    if (pRequest == nullptr || pRequest->pData == nullptr || pRequest->ulCount == 0)
        return ERR_PARAMETER;
    if (pRequest->ulCount > c.capacity)
        return ERR_BUFFER_TOO_SMALL;
    RTS_RESULT r = ERR_OK;
    if (c.handshakeDone) {
        TlsWrite(c.hTls, pRequest->pData, (RTS_I32)pRequest->ulCount, &r);
    } else {
        c.pending = *pRequest;
        r = TlsConnect(c.hTls);
        if (r == ERR_OK)
            c.handshakeDone = 1;
    }
    const bool tlsFailed = r != ERR_OK && !(!c.handshakeDone && HandshakeGoesOn(r));
    if (TlsBufferDataToSendAvailable(c.hTls)) {
        // An alert or a partial record may wait after a failed step: it goes
        // out, but the failure is what the caller hears.
        RTS_RESULT sent = SendFrame(c);
        return tlsFailed ? r : sent;
    }
    return r;
}

RTS_HANDLE Init(PF_SECCH_SEND pfSend, void* pSendUser, PF_SECCH_RECEIVE pfReceive, void* pReceiveUser,
                TlsContext hTlsContext, RTS_UI32 ulCommBufferSize, RTS_UI32 bSwap, RTS_RESULT* pResult)
{
    RTS_UI32 capacity = SecChGetSecureChannelSize(ulCommBufferSize);
    // A channel that carries no plaintext could never send a request, and a
    // buffer below the header would wrap the output's capacity.
    if (pfSend == nullptr || pfReceive == nullptr || capacity == 0) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    auto c = std::make_shared<Context>();
    c->commBufferSize = ulCommBufferSize;
    c->capacity = capacity;
    c->swap = bSwap ? 1 : 0;
    c->pfSend = pfSend;
    c->pSendUser = pSendUser;
    c->pfReceive = pfReceive;
    c->pReceiveUser = pReceiveUser;
    RTS_RESULT r = ERR_OK;
    c->pFrame = static_cast<RTS_UI8*>(SysMemAllocData(SECCH_TAG, ulCommBufferSize, &r));
    c->pPlain = c->pFrame != nullptr ? static_cast<RTS_UI8*>(SysMemAllocData(SECCH_TAG, capacity, &r)) : nullptr;
    if (c->pFrame == nullptr || c->pPlain == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    c->outgoing.pByData = c->pFrame + SECCH_FRAME_HEADER_SIZE;
    c->outgoing.ui32MaxLen = ulCommBufferSize - SECCH_FRAME_HEADER_SIZE;
    c->outgoing.ui32Len = 0;
    c->hTls = TlsBufferOpen(hTlsContext, &c->incoming, &c->outgoing, &r);
    if (c->hTls == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, r != ERR_OK ? r : ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    r = TlsBufferLimitToTls12(c->hTls);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE h = Contexts().Add(c, kContextKind, &r);
    RTS_SETRESULT(pResult, h == RTS_INVALID_HANDLE ? ERR_NO_MEMORY : ERR_OK);
    return h;
}

} // namespace

RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulCommBufferSize)
{
    const RTS_UI32 n = ulCommBufferSize;
    if (n < 368)
        return 0;
    if (n <= 16407)
        return n - 368;
    return ((n - 24) >> 14) * 16040;
}

RTS_HANDLE SecChClientInit(PF_SECCH_SEND pfSend, void* pSendUser, PF_SECCH_RECEIVE pfReceive, void* pReceiveUser,
                           TlsContext hTlsContext, RTS_UI32 ulCommBufferSize, RTS_UI32 bSwap, RTS_RESULT* pResult)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT r = rts::NoThrow([&] {
        h = Init(pfSend, pSendUser, pfReceive, pReceiveUser, hTlsContext, ulCommBufferSize, bSwap, pResult);
        return ERR_OK;
    });
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

RTS_RESULT SecChClientSendData(RTS_HANDLE hContext, const DataUnit* pRequest)
{
    return rts::NoThrow([&] {
        auto c = Find(hContext);
        return c != nullptr ? SendData(*c, pRequest) : ERR_PARAMETER;
    });
}

RTS_RESULT SecChClientDataReceived(RTS_HANDLE hContext, const DataUnit* pFrame)
{
    return rts::NoThrow([&] {
        auto c = Find(hContext);
        return c != nullptr ? DataReceived(*c, pFrame) : ERR_PARAMETER;
    });
}

RTS_RESULT SecChClientCleanup(RTS_HANDLE hContext)
{
    if (hContext == 0 || hContext == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // The TLS connection and the buffers go with the last reference.
    return Contexts().Close(hContext, kContextKind) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT SecChServerFinishRequest(void) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecChServerGetRequest(void) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecChServerGetStatus(void) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecChServerGetChannelInfoByIndex(void) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecChServerGetMaxChannels(void) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecChServerHandleRequest(void) { return ERR_NOT_IMPLEMENTED; }

RTS_UI32 SecChOpenContexts(void) { return (RTS_UI32)Contexts().Count(); }

#define CMPSECURECHANNEL_EXPORTS(BOTH, LC, OWN, C) \
    C(SecChGetSecureChannelSize)                   \
    C(SecChClientDataReceived)                     \
    C(SecChClientSendData)                         \
    C(SecChClientCleanup)                          \
    C(SecChClientInit)                             \
    C(SecChServerFinishRequest)                    \
    C(SecChServerGetRequest)                       \
    C(SecChServerGetStatus)                        \
    C(SecChServerGetChannelInfoByIndex)            \
    C(SecChServerGetMaxChannels)                   \
    C(SecChServerHandleRequest)
CMP_EXPORT_TABLES(CmpSecureChannel, CMPSECURECHANNEL_EXPORTS)

CMP_ENTRY(CmpSecureChannel, {})
