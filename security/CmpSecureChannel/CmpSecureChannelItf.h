// The secure channel: service traffic of a channel carried in TLS, one TLS
// connection over memory buffers per client context. Each request goes to
// SecChClientSendData, which hands one frame (a 24-byte header, then TLS
// bytes) to the send callback; each frame that arrives on the channel goes to
// SecChClientDataReceived, which decrypts it and hands one whole plaintext
// reply to the receive callback. The handshake runs through the same two
// calls before the first request leaves. Only the client side exists; the
// server functions answer ERR_NOT_IMPLEMENTED.
//
// Frames carry TLS 1.2 only: one call sends at most one frame, and the
// transport waits for exactly one answer to it, which TLS 1.3's extra flight
// after the server's Finished would break. A context whose TLS connection
// cannot speak TLS 1.2 is refused.
//
// Thread rules: no lock of its own; a context belongs to one transport, which
// drives it from one thread at a time. The callbacks run on the calling
// thread, inside SecChClientSendData or SecChClientDataReceived.
#pragma once

#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"
#include "runtime/CM/CmpComponentList.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

#define SECCH_FRAME_MAGIC 0x7557u
#define SECCH_FRAME_HEADER_FIELD 20u
#define SECCH_FRAME_KIND_TLS 1u
#define SECCH_FRAME_HEADER_SIZE 24u

// The frame header, fields little-endian (the host's order); with the swap
// flag the magic, the header-size field and both counts are byte-reversed.
typedef struct {
    RTS_UI16 usMagic;        // SECCH_FRAME_MAGIC
    RTS_UI16 usHeaderSize;   // SECCH_FRAME_HEADER_FIELD
    RTS_UI16 usReserved1;    // 0
    RTS_UI16 usReserved2;    // 0
    RTS_UI32 ulReserved3;    // 0
    RTS_UI32 ulTlsBytes;     // TLS bytes after the header, not 0
    RTS_UI32 ulTlsRecords;   // TLS records written into the frame, not 0
    RTS_UI8 byKind;          // SECCH_FRAME_KIND_TLS
    RTS_UI8 byReserved4;     // 0
    RTS_UI16 usReserved5;    // 0
} SecChFrameHeader;
static_assert(sizeof(SecChFrameHeader) == SECCH_FRAME_HEADER_SIZE, "the frame header is 24 bytes");

// Sends one frame on the channel as one request. The frame lies in the
// context's buffer and is valid only during the call.
typedef RTS_RESULT (*PF_SECCH_SEND)(const DataUnit* pFrame, void* pUser);
// One whole plaintext reply; its bytes stay valid until the next
// SecChClientDataReceived of the context.
typedef void (*PF_SECCH_RECEIVE)(const DataUnit* pPlaintext, void* pUser);

// The largest request or reply that fits one frame of a channel with that comm
// buffer size: 0 below 368, n - 368 up to 16407, whole 16384-byte blocks after
// the header (16040 plaintext bytes each) above.
RTS_API RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulCommBufferSize);

// A client context over a TLS client context of the transport. Result: ERR_OK;
// ERR_PARAMETER for missing callbacks or a comm buffer that carries no
// plaintext; ERR_NO_MEMORY; ERR_NOT_SUPPORTED when the TLS context cannot speak
// TLS 1.2; or the result of opening the TLS connection. RTS_INVALID_HANDLE on
// failure, with nothing left allocated.
RTS_API RTS_HANDLE SecChClientInit(PF_SECCH_SEND pfSend, void* pSendUser, PF_SECCH_RECEIVE pfReceive,
                                   void* pReceiveUser, TlsContext hTlsContext, RTS_UI32 ulCommBufferSize,
                                   RTS_UI32 bSwap, RTS_RESULT* pResult);
// Encrypts one request and sends it as a frame. Before the handshake is done
// the request is kept (not copied: its bytes must stay valid until its reply
// arrives) and the handshake's next flight leaves instead. Result: the send
// callback's, or a TLS failure (also when its output was sent); ERR_BUFFER_TOO_SMALL
// for a request longer than the plaintext capacity; ERR_PARAMETER for an
// invalid context or an empty request.
RTS_API RTS_RESULT SecChClientSendData(RTS_HANDLE hContext, const DataUnit* pRequest);
// One frame received on the channel. Result: ERR_OK; ERR_SECCH_BAD_FRAME for a frame
// too short or with a wrong header (the frame is never changed); a TLS result;
// ERR_BUFFER_TOO_SMALL for a reply longer than the plaintext capacity (nothing
// is delivered); the result of sending a handshake answer or the pending
// request; ERR_PARAMETER for an invalid context.
RTS_API RTS_RESULT SecChClientDataReceived(RTS_HANDLE hContext, const DataUnit* pFrame);
// Closes the TLS connection and frees the context; ERR_PARAMETER for an invalid one.
RTS_API RTS_RESULT SecChClientCleanup(RTS_HANDLE hContext);

// The server side is not built: each answers ERR_NOT_IMPLEMENTED.
RTS_API RTS_RESULT SecChServerFinishRequest(void);
RTS_API RTS_RESULT SecChServerGetRequest(void);
RTS_API RTS_RESULT SecChServerGetStatus(void);
RTS_API RTS_RESULT SecChServerGetChannelInfoByIndex(void);
RTS_API RTS_RESULT SecChServerGetMaxChannels(void);
RTS_API RTS_RESULT SecChServerHandleRequest(void);

// Contexts open now, for the leak checks of the tests.
RTS_API RTS_UI32 SecChOpenContexts(void);

// The component entry (component manager thread).
RTS_EXPORT RTS_RESULT CmpSecureChannel__Entry(CmpEntryInfo* pInfo);
