// Binary-tag codec: the 20-byte service header and the tag tree that follows it
// in every service request and reply. The writer builds a service in place in
// the caller's buffer (or into a file); the reader walks a received content.
//
// Tag wire form: the id as a varint (7-bit groups, low group first, bit 7 set on
// every byte but the last), then the content length as a padded varint of a
// fixed width (high groups written as 0x80). Ids with bit 7 (0x80) set are
// complex tags holding tags; the others hold bytes. The header of a tag is sized
// so that its content starts at a chosen remainder modulo 4, and every tag ends
// 4-aligned (padding counts in the length).
//
// Thread rules: writers and readers are the caller's records, used by one
// thread at a time; the codec takes no lock. The one process-wide stream buffer
// serves one stream writer at a time (taken atomically).
#pragma once

#include "runtime/CM/CmpItf.h"

#define CMPID_CmpBinTagUtil 0x04
#define CMP_BINTAGUTIL_VERSION 0x03051200

#define BTAG_PROTOCOL_ID 0xCD55
// Bytes of the service header; its header-size field holds 16 (the bytes after it).
#define BTAG_SERVICE_HEADER_SIZE 20
#define BTAG_HEADER_SIZE_FIELD 16
// Entries of the open-tag stack; the writer keeps at most 99 tags open.
#define BTAG_MAX_TAGS 100
#define BTAG_MAX_OPEN_TAGS 99
// Alignment words: modulus 4 in the low half, the wanted remainder of the
// content start in the high half.
#define BTAG_ALIGN_0 0x00004u
#define BTAG_ALIGN_2 0x20004u
// Widest minimum length field a caller may ask for.
#define BTAG_MAX_MIN_LENGTH_BYTES 8
// Size of the static stream buffer set up at CH_INIT.
#define BTAG_STREAM_BUFFER_SIZE 100000u

#define BTAG_MODE_MEMORY 1
#define BTAG_MODE_FILE 2
#define BTAG_MODE_FILE_STREAM 3

// The header in the field order of the wire; in the controller's byte order
// until swapped with BTagSwapHeader.
typedef struct {
    RTS_UI16 usProtocolId;
    RTS_UI16 usHeaderSize;
    RTS_UI16 usServiceGroup; // low half; replies set bit 0x80
    RTS_UI16 usServiceId;
    RTS_UI32 ulSessionId;
    RTS_UI32 ulContentSize;
    RTS_UI16 usServiceGroupHigh;
    RTS_UI16 usReserved;
} BTagServiceHeader;
static_assert(sizeof(BTagServiceHeader) == BTAG_SERVICE_HEADER_SIZE, "the service header is 20 bytes");

typedef struct {
    RTS_UI32 ulTagId;
    RTS_UI32 ulLengthOffset; // of the length field, from the content base
    RTS_UI32 ulLength;       // content bytes so far
    RTS_UI8 byLengthBytes;   // width of the length field
    RTS_UI8 bDataTag;
} BTagWriterTag;

// Called by a stream writer with each part written to the file.
typedef RTS_RESULT (*BTagFlushCallback)(const void* pData, RTS_UI32 ulLength, void* pUserValue);

typedef struct {
    RTS_UI8* pContent;     // content base; null in file mode
    RTS_HANDLE hFile;      // RTS_INVALID_HANDLE in memory mode
    RTS_UI32 ulCapacity;   // content bytes that fit
    RTS_UI32 ulPosition;   // content bytes written
    BTagWriterTag tags[BTAG_MAX_TAGS];
    RTS_I32 iTop;          // -1: no tag open
    RTS_UI32 ulMode;
    RTS_UI32 ulFileContentStart;
    RTS_UI32 bSwap;
    RTS_UI32 bFailed;
    BTagFlushCallback pfFlush;
    void* pFlushUserValue;
    RTS_UI8* pBuffer;           // what the caller handed in (memory mode) or the stream buffer
    RTS_UI32 bServiceStarted;   // a header has been written at pBuffer
} BTagWriter;

typedef struct {
    RTS_UI32 ulPosition;
    BTagWriterTag tags[BTAG_MAX_TAGS];
    RTS_I32 iTop;
    RTS_UI32 bFailed;
} BTagWriterSavepoint;

typedef struct {
    RTS_UI32 ulTagId;
    RTS_UI32 ulLength;
    RTS_UI32 ulOffset; // of the content
} BTagReaderTag;

typedef struct {
    RTS_UI8* pContent;  // content (memory mode) or receiving buffer (file mode)
    RTS_UI32 ulLength;  // content length, or space left in the receiving buffer
    RTS_HANDLE hFile;   // RTS_INVALID_HANDLE in memory mode
    RTS_UI32 ulPosition;
    BTagReaderTag tags[BTAG_MAX_TAGS];
    RTS_I32 iTop;       // -1: no tag current
    RTS_UI32 ulMode;
    RTS_UI32 ulFileContentStart;
} BTagReader;

typedef struct {
    RTS_UI32 ulPosition;
    BTagReaderTag tags[BTAG_MAX_TAGS];
    RTS_I32 iTop;
} BTagReaderSavepoint;

// ---- header ----------------------------------------------------------------
// With bSwap set, reverses the byte order of every field in place; the trailing
// two fields only when the header size (read in whichever order gives at most
// 255) is at least 16. One call serves both directions.
RTS_API RTS_RESULT BTagSwapHeader(BTagServiceHeader* pHeader, RTS_UI32 bSwap);

// The one way to set a reader up on a received service message: checks that
// ulReceived bytes hold a header (swapped in place with bSwap) with protocol
// 0xCD55, a header size of at least 16 that fits, and a content size that fits
// behind it; then inits the reader on the content and copies the header (host
// order) to pHeader when given. 2 for null arguments, 1025 for sizes beyond the
// bytes received, 288 for a wrong protocol id or header size; refusals are logged.
RTS_API RTS_RESULT BTagReaderInitReply(BTagReader* pReader, RTS_UI8* pMessage, RTS_UI32 ulReceived, RTS_UI32 bSwap,
                                       BTagServiceHeader* pHeader);

// ---- writer ----------------------------------------------------------------
RTS_API RTS_RESULT BTagWriterInit2(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize, RTS_UI32 bSwap);
RTS_API RTS_RESULT BTagWriterInit(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize);
RTS_API RTS_RESULT BTagWriterFileInit(BTagWriter* pWriter, RTS_HANDLE hFile);
RTS_API RTS_RESULT BTagWriterFileInit2(BTagWriter* pWriter, const char* pszFileName);
RTS_API RTS_RESULT BTagWriterFileStreamInit(BTagWriter* pWriter, RTS_HANDLE hFile);
RTS_API RTS_RESULT BTagWriterFileStreamInit2(BTagWriter* pWriter, RTS_HANDLE hFile, BTagFlushCallback pfFlush,
                                             void* pUserValue);

RTS_API RTS_RESULT BTagWriterStartService(BTagWriter* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                          RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId);
RTS_API RTS_RESULT BTagWriterStartTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment,
                                      RTS_UI32 ulMinLengthBytes);
RTS_API RTS_RESULT BTagWriterAppendBlob(BTagWriter* pWriter, const void* pData, RTS_UI32 ulLength);
RTS_API RTS_RESULT BTagWriterAppendString(BTagWriter* pWriter, const char* pszText);
RTS_API RTS_RESULT BTagWriterAppendWString(BTagWriter* pWriter, const RTS_WCHAR* pwszText);
RTS_API RTS_RESULT BTagWriterAppendGUID(BTagWriter* pWriter, const void* pGuid);
// Reserves ulLength bytes in the open data tag; *ppData is where the caller
// writes them. The length fields of all open tags are widened first as if the
// whole free buffer were appended, so the bytes do not move until the tag closes.
RTS_API RTS_RESULT BTagWriterAppendRaw(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32 ulLength);
RTS_API RTS_RESULT BTagWriterAppendFillBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment);
RTS_API RTS_RESULT BTagWriterAppendDummyBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount);
RTS_API RTS_RESULT BTagWriterEndTag(BTagWriter* pWriter, RTS_UI32 ulTagId);
RTS_API RTS_RESULT BTagWriteSingleTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                                      const void* pData, RTS_UI32 ulLength);
// One tag with the referenced data appended once; the first error is returned.
RTS_API RTS_RESULT BTagWriteSingleTag2(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment,
                                       const RTS_UI8** ppData, RTS_UI32* pulLength);
RTS_API RTS_UI32 BTagWriterGetAvailableBuffer(BTagWriter* pWriter);
RTS_API RTS_RESULT BTagWriterCreateSavepoint(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint);
RTS_API RTS_RESULT BTagWriterRestoreSavepoint(BTagWriter* pWriter, const BTagWriterSavepoint* pSavepoint);
// pNewBuffer is a buffer as given to BTagWriterInit2 (its first 20 bytes take
// the header); header and content move there. *ppOldBuffer: the previous buffer.
RTS_API RTS_RESULT BTagWriterSwitchBuffer(BTagWriter* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize,
                                          RTS_UI8** ppOldBuffer);
RTS_API RTS_RESULT BTagWriterFinishService(BTagWriter* pWriter, RTS_UI8** ppHeader, RTS_UI32* pulTotalLength);
RTS_API RTS_RESULT BTagWriterFinish(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32* pulLength);

// ---- reader ----------------------------------------------------------------
RTS_API RTS_RESULT BTagReaderInit(BTagReader* pReader, RTS_UI8* pContent, RTS_UI32 ulLength);
RTS_API RTS_RESULT BTagReaderFileInit(BTagReader* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile);
// *piEndFlag: 0 a tag was entered, 1 the current tag was left, 2 end of the
// content, -1 with the error.
RTS_API RTS_RESULT BTagReaderMoveNext(BTagReader* pReader, RTS_I32* piEndFlag);
RTS_API RTS_I32 BTagReaderPeekNext(BTagReader* pReader);
RTS_API RTS_RESULT BTagReaderSkipContent(BTagReader* pReader);
RTS_API RTS_RESULT BTagReaderGetTagId(BTagReader* pReader, RTS_UI32* pulTagId);
RTS_API RTS_RESULT BTagReaderGetTagLen(BTagReader* pReader, RTS_UI32* pulLength);
RTS_API RTS_RESULT BTagReaderIsDataTag(BTagReader* pReader, RTS_UI32* pbDataTag);
RTS_API RTS_RESULT BTagReaderGetContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength);
RTS_API RTS_RESULT BTagReaderGetComplexContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength);
RTS_API RTS_RESULT BTagReaderGetString(BTagReader* pReader, const char** ppszText, RTS_UI32* pulLength,
                                       RTS_UI32 bTerminate);
RTS_API RTS_RESULT BTagReaderCreateSavepoint(BTagReader* pReader, BTagReaderSavepoint* pSavepoint);
RTS_API RTS_RESULT BTagReaderRestoreSavepoint(BTagReader* pReader, const BTagReaderSavepoint* pSavepoint);
// Next data tag of a content made of data tags, at the top level or inside
// complex tags, which are entered (*piParentId: their id, -1 at the top level).
RTS_API RTS_UI8* BTagReaderGetFirstTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId,
                                       RTS_UI32* pulLength, RTS_RESULT* pResult);
RTS_API RTS_UI8* BTagReaderGetNextTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId,
                                      RTS_UI32* pulLength, RTS_RESULT* pResult);

RTS_EXPORT RTS_RESULT CmpBinTagUtil__Entry(CmpEntryInfo* pInfo);
