// Component frame of the binary-tag codec: the service header, the checked
// set-up of a reader on a received message, the stream buffer and the tables.
#include <atomic>
#include <cstring>

#include "comm/CmpBinTagUtil/CmpBinTagUtilInternal.h"
#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Owns the one stream buffer that stream writers take in turn, and prepares received messages for
// reading. The buffer exists between CH_INIT and CH_EXIT: a writer takes it, may grow it, and
// releases it for the next one. A received reply is measured, swapped to host order in place and
// checked field by field before a reader is set on its content. The export table at the end lists
// the codec's functions for the component frame.
struct BTagModule {
    // Aligned because services are built in place here and tag contents are laid out by their
    // remainder modulo 4.
    alignas(8) RTS_UI8 staticStream[BTAG_STREAM_BUFFER_SIZE];
    RTS_UI8* pStream = nullptr; // null until CH_INIT
    RTS_UI32 ulStreamSize = 0;
    // Tells whether pStream came from the heap; it decides between reallocating and a first
    // allocation, and whether CH_EXIT frees anything.
    bool bAllocated = false;
    // Taken by one stream writer at a time; an exchange, so two writers never share it.
    std::atomic<bool> bBusy{false};
};

BTagModule& Module()
{
    // A local static is constructed on first use, and C++ makes that construction happen once even
    // with several threads.
    static BTagModule s_module;
    return s_module;
}

RTS_UI16 Load16(const RTS_UI8* p)
{
    // Copied byte by byte because the field may lie at an odd address, where a direct 16-bit
    // access is not allowed on every processor.
    RTS_UI16 v;
    std::memcpy(&v, p, 2);
    return v;
}

RTS_UI32 Load32(const RTS_UI8* p)
{
    RTS_UI32 v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

namespace btag {

RTS_RESULT StreamTake(RTS_UI8** ppBuffer, RTS_UI32* pulSize)
{
    BTagModule& m = Module();
    // The exchange returns the previous state: whoever gets false has the buffer, and true leaves
    // the other writer's claim as it was.
    if (m.bBusy.exchange(true))
        return ERR_NO_MEMORY;
    // No buffer before CH_INIT or after CH_EXIT. The claim just made has to be given back, or each
    // later attempt would find the buffer taken.
    if (m.pStream == nullptr) {
        m.bBusy.store(false);
        return ERR_NO_MEMORY;
    }
    *ppBuffer = m.pStream;
    *pulSize = m.ulStreamSize;
    return ERR_OK;
}

RTS_RESULT StreamGrow(RTS_UI8** ppBuffer, RTS_UI32 ulSize)
{
    BTagModule& m = Module();
    RTS_RESULT r = ERR_OK;
    RTS_UI8* p = nullptr;
    // Callers must hold the buffer, as the claim is not tested here. The first growth leaves the
    // static array and copies all of it, since the filled part is not known at this point; ulSize
    // must therefore be at least BTAG_STREAM_BUFFER_SIZE.
    if (m.bAllocated) {
        p = static_cast<RTS_UI8*>(SysMemReallocData("CmpBinTagUtil", m.pStream, ulSize, &r));
    } else {
        p = static_cast<RTS_UI8*>(SysMemAllocData("CmpBinTagUtil", ulSize, &r));
        if (p != nullptr)
            std::memcpy(p, m.staticStream, sizeof(m.staticStream));
    }
    // On failure the module's fields are left as they were.
    if (p == nullptr)
        return ERR_NO_MEMORY;
    // The larger buffer stays for later writers until CH_EXIT. Its address may differ, so the
    // caller has to replace pointers into the old one.
    m.pStream = p;
    m.ulStreamSize = ulSize;
    m.bAllocated = true;
    *ppBuffer = p;
    return ERR_OK;
}

// Gives up the claim only; buffer and size remain for the next writer.
void StreamRelease() { Module().bBusy.store(false); }

} // namespace btag

RTS_RESULT BTagSwapHeader(BTagServiceHeader* pHeader, RTS_UI32 bSwap)
{
    if (pHeader == nullptr)
        return ERR_PARAMETER;
    if (!bSwap)
        return ERR_OK;
    // Byte-wise: a received header need not be aligned.
    auto* b = reinterpret_cast<RTS_UI8*>(pHeader);
    // The header size must be read before any swap, since it tells whether the last two fields
    // exist. In foreign order 16 reads as 0x1000, which is above 255 and is turned back to 16; in
    // host order it is taken as it is. That is why one function serves both directions.
    RTS_UI16 hs = Load16(b + 2);
    if (hs > 255)
        hs = (RTS_UI16)((hs >> 8) | (hs << 8));
    // Four 16-bit fields fill bytes 0 to 7, two 32-bit fields bytes 8 to 15. A header size of 16
    // counts from byte 4 and so reaches byte 19, which takes in the two 16-bit fields at 16.
    SysMemForceSwap(b, 2, 4);
    SysMemForceSwap(b + 8, 4, 2);
    if (hs >= BTAG_HEADER_SIZE_FIELD)
        SysMemForceSwap(b + 16, 2, 2);
    return ERR_OK;
}

RTS_RESULT BTagReaderInitReply(BTagReader* pReader, RTS_UI8* pMessage, RTS_UI32 ulReceived, RTS_UI32 bSwap,
                               BTagServiceHeader* pHeader)
{
    if (pReader == nullptr || pMessage == nullptr)
        return ERR_PARAMETER;
    // Has to come first: the swap and the loads below touch up to 20 bytes of the message.
    if (ulReceived < BTAG_SERVICE_HEADER_SIZE) {
        LogAdd(nullptr, CMPID_CmpBinTagUtil, LOG_ERROR, ERR_BTAG_BUFFER_OVERRUN, 0,
               "BTag: reply of %u bytes is shorter than a service header", (unsigned)ulReceived);
        return ERR_BTAG_BUFFER_OVERRUN;
    }
    // Changes the message itself, so the loads below see host order. A second call with bSwap on
    // the same message would reverse it again.
    BTagSwapHeader(reinterpret_cast<BTagServiceHeader*>(pMessage), bSwap);
    RTS_UI16 protocol = Load16(pMessage);
    RTS_UI32 headerSize = Load16(pMessage + 2);
    RTS_UI32 contentSize = Load32(pMessage + 12);
    if (protocol != BTAG_PROTOCOL_ID || headerSize < BTAG_HEADER_SIZE_FIELD) {
        LogAdd(nullptr, CMPID_CmpBinTagUtil, LOG_ERROR, ERR_MALFORMED_DATA, 0,
               "BTag: reply refused: protocol id 0x%04x, header size %u", (unsigned)protocol, (unsigned)headerSize);
        return ERR_MALFORMED_DATA;
    }
    // Neither subtraction wraps: at least 20 bytes were received, and the second is reached only
    // when the header fits. With 100 bytes and header size 16, 80 remain, so a content size of 80
    // passes and 81 is refused.
    if (headerSize > ulReceived - 4 || contentSize > ulReceived - 4 - headerSize) {
        LogAdd(nullptr, CMPID_CmpBinTagUtil, LOG_ERROR, ERR_BTAG_BUFFER_OVERRUN, 0,
               "BTag: reply refused: header size %u and content size %u exceed the %u bytes received",
               (unsigned)headerSize, (unsigned)contentSize, (unsigned)ulReceived);
        return ERR_BTAG_BUFFER_OVERRUN;
    }
    if (pHeader != nullptr)
        std::memcpy(pHeader, pMessage, sizeof(*pHeader));
    // The reader points into the message, which must outlive it. A header longer than 16 is
    // stepped over, and bytes behind the content are ignored.
    return BTagReaderInit(pReader, pMessage + 4 + headerSize, contentSize);
}

// ---- component frame ---------------------------------------------------------

static RTS_RESULT CmpBinTagUtilHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    BTagModule& m = Module();
    switch (ulHook) {
    case CH_INIT:
        // A second CH_INIT keeps the buffer a stream writer may hold.
        if (m.pStream == nullptr) {
            m.pStream = m.staticStream;
            m.ulStreamSize = BTAG_STREAM_BUFFER_SIZE;
            m.bAllocated = false;
        }
        break;
    case CH_EXIT:
        // The static array must not reach the free call, so only a grown buffer is freed.
        if (m.bAllocated)
            SysMemFreeData("CmpBinTagUtil", m.pStream);
        // With a null pointer StreamTake refuses, and the next CH_INIT sets the static buffer up
        // again.
        m.pStream = nullptr;
        m.ulStreamSize = 0;
        m.bAllocated = false;
        // A stream writer whose finish failed and was abandoned holds the
        // buffer no longer: the next start-up's writers get it again.
        m.bBusy.store(false);
        break;
    default:
        break;
    }
    return ERR_OK;
}

// Every exported function of the component, once.
#define CMPBINTAGUTIL_EXPORTS(BOTH, LC, OWN, C) \
    C(BTagSwapHeader)                      \
    C(BTagWriterInit2)                     \
    C(BTagWriterInit)                      \
    C(BTagWriterStartService)              \
    C(BTagWriterFinishService)             \
    C(BTagWriterStartTag)                  \
    C(BTagWriterAppendGUID)                \
    C(BTagWriterAppendString)              \
    C(BTagWriterAppendWString)             \
    C(BTagWriterAppendBlob)                \
    C(BTagWriterAppendRaw)                 \
    C(BTagWriterAppendFillBytes)           \
    C(BTagWriterAppendDummyBytes)          \
    C(BTagWriterEndTag)                    \
    C(BTagWriterSwitchBuffer)              \
    C(BTagWriterCreateSavepoint)           \
    C(BTagWriterRestoreSavepoint)          \
    C(BTagWriterGetAvailableBuffer)        \
    C(BTagWriterFinish)                    \
    C(BTagWriteSingleTag)                  \
    C(BTagWriteSingleTag2)                 \
    C(BTagReaderInit)                      \
    C(BTagReaderPeekNext)                  \
    C(BTagReaderMoveNext)                  \
    C(BTagReaderSkipContent)               \
    C(BTagReaderGetTagId)                  \
    C(BTagReaderGetTagLen)                 \
    C(BTagReaderIsDataTag)                 \
    C(BTagReaderGetComplexContent)         \
    C(BTagReaderGetContent)                \
    C(BTagReaderGetString)                 \
    C(BTagReaderCreateSavepoint)           \
    C(BTagReaderRestoreSavepoint)          \
    C(BTagWriterFileInit)                  \
    C(BTagWriterFileInit2)                 \
    C(BTagWriterFileStreamInit)            \
    C(BTagWriterFileStreamInit2)           \
    C(BTagReaderFileInit)                  \
    C(BTagReaderGetFirstTag)               \
    C(BTagReaderGetNextTag)
CMP_EXPORT_TABLES(CmpBinTagUtil, CMPBINTAGUTIL_EXPORTS)

CMP_ENTRY(CmpBinTagUtil, {.pfHook = CmpBinTagUtilHook})
