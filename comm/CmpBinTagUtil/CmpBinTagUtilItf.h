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
    RTS_UI32 ulLength;       // content bytes so far; the field on the wire is written when the tag closes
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
    RTS_I32 iTop;          // -1: no tag open
    RTS_UI32 ulMode;
    RTS_UI32 ulFileContentStart;
    RTS_UI32 bSwap;
    RTS_UI32 bFailed;
    BTagFlushCallback pfFlush;
    void* pFlushUserValue;
    RTS_UI8* pBuffer;           // what the caller handed in (memory mode) or the stream buffer
    RTS_UI32 bServiceStarted;   // a header has been written (at pBuffer in memory)
    RTS_UI32 bOwnsFile;         // opened by BTagWriterFileInit2, closed by BTagWriterFinish
    // Content position up to which appends need neither a capacity check nor a
    // wider length field; 0 sends every append down the checked path.
    RTS_UI32 ulFastEnd;
    // The same for a whole data tag written at once: 0 also where none may be
    // opened (inside a data tag, with no level left, or off a 4-byte boundary).
    RTS_UI32 ulFastTagEnd;
    // Last, so that the fields every service touches share their cache lines
    // with the first entries, not with the far end of the stack.
    BTagWriterTag tags[BTAG_MAX_TAGS];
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
    RTS_I32 iTop;       // -1: no tag current
    RTS_UI32 ulMode;
    RTS_UI32 ulFileContentStart;
    BTagReaderTag tags[BTAG_MAX_TAGS]; // last, as in BTagWriter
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
// Every writer call on a failed writer (no room) gives ERR_BTAG_BUFFER_OVERRUN until a savepoint
// taken before the failure is restored; a builder may append unchecked and
// check BTagWriterFinish once.

// Memory mode over the caller's 4-aligned buffer; 20 bytes are kept for the
// header. 2 for no buffer or fewer than 20 bytes, 1031 when misaligned.
RTS_API RTS_RESULT BTagWriterInit2(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize, RTS_UI32 bSwap);
RTS_API RTS_RESULT BTagWriterInit(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulSize);
// File mode: header and tags go straight into the file (which must be readable:
// widening reads back what lies behind a field). FileInit2 creates or truncates
// the file itself and BTagWriterFinish closes it.
RTS_API RTS_RESULT BTagWriterFileInit(BTagWriter* pWriter, RTS_HANDLE hFile);
RTS_API RTS_RESULT BTagWriterFileInit2(BTagWriter* pWriter, const char* pszFileName);
// File-stream mode: services are built in the process-wide stream buffer (17
// while another stream writer holds it) and written to the file as each is
// finished; the buffer grows when a service does not fit.
RTS_API RTS_RESULT BTagWriterFileStreamInit(BTagWriter* pWriter, RTS_HANDLE hFile);
RTS_API RTS_RESULT BTagWriterFileStreamInit2(BTagWriter* pWriter, RTS_HANDLE hFile, BTagFlushCallback pfFlush,
                                             void* pUserValue);

// The first call after set-up (2 otherwise); the header in the writer's byte order.
RTS_API RTS_RESULT BTagWriterStartService(BTagWriter* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                          RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId);
// Opens a tag whose content starts at the alignment word's remainder. 1031 for a
// modulus other than 4 or a complex tag off remainder 0, 1026 with 99 tags
// open, 1029 inside a data tag, 2 for a minimum length over 8 bytes.
RTS_API RTS_RESULT BTagWriterStartTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment,
                                      RTS_UI32 ulMinLengthBytes);
// Appends to the open data tag (1028 when none); 1025 when it does not fit.
RTS_API RTS_RESULT BTagWriterAppendBlob(BTagWriter* pWriter, const void* pData, RTS_UI32 ulLength);
RTS_API RTS_RESULT BTagWriterAppendString(BTagWriter* pWriter, const char* pszText);      // with its NUL
RTS_API RTS_RESULT BTagWriterAppendWString(BTagWriter* pWriter, const RTS_WCHAR* pwszText); // with its 0
RTS_API RTS_RESULT BTagWriterAppendGUID(BTagWriter* pWriter, const void* pGuid);          // 16 bytes
// Reserves ulLength bytes in the open data tag; *ppData is where the caller
// writes them. The length fields of all open tags are widened first as if the
// whole free buffer were appended, so the bytes do not move until the tag
// closes (in stream mode: until the buffer grows). 12 in file mode.
RTS_API RTS_RESULT BTagWriterAppendRaw(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32 ulLength);
// Fill bytes until the position is at the alignment word's remainder; dummy
// bytes: ulCount of them. 1027 no tag open, 1028 not a data tag; a refused
// append leaves the writer as it was (not failed) and gives ERR_BTAG_BUFFER_OVERRUN.
RTS_API RTS_RESULT BTagWriterAppendFillBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment);
RTS_API RTS_RESULT BTagWriterAppendDummyBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount);
// Closes the innermost tag: 1027 none open, 2 another id, 1031 unaligned end.
RTS_API RTS_RESULT BTagWriterEndTag(BTagWriter* pWriter, RTS_UI32 ulTagId);
// StartTag, AppendBlob, with bPad the fill to 4, EndTag; the first error.
RTS_API RTS_RESULT BTagWriteSingleTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                                      const void* pData, RTS_UI32 ulLength);
// One tag with the referenced data appended once; the first error is returned.
RTS_API RTS_RESULT BTagWriteSingleTag2(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment,
                                       const RTS_UI8** ppData, RTS_UI32* pulLength);
// Content bytes that still fit, the widening they would cause taken off; 0 when failed.
RTS_API RTS_UI32 BTagWriterGetAvailableBuffer(BTagWriter* pWriter);
RTS_API RTS_RESULT BTagWriterCreateSavepoint(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint);
// Drops everything written after the savepoint, narrowing widened fields again;
// 2 when the writer is behind the savepoint or its fields do not match it.
RTS_API RTS_RESULT BTagWriterRestoreSavepoint(BTagWriter* pWriter, const BTagWriterSavepoint* pSavepoint);
// pNewBuffer is a buffer as given to BTagWriterInit2 (its first 20 bytes take
// the header); header and content move there. *ppOldBuffer: the previous buffer.
// 1025 when they do not fit, 12 outside memory mode.
RTS_API RTS_RESULT BTagWriterSwitchBuffer(BTagWriter* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize,
                                          RTS_UI8** ppOldBuffer);
// Patches the content size into the header; memory and stream modes return the
// header and header + content length (stream mode also writes and flushes them
// and starts over for the next service). 2 without a started service; file
// errors 41 (disk full) or 1.
RTS_API RTS_RESULT BTagWriterFinishService(BTagWriter* pWriter, RTS_UI8** ppHeader, RTS_UI32* pulTotalLength);
// Ends writing: content base and position, then the record is cleared. 1025
// when failed, 1030 with tags open (length 0 in both).
RTS_API RTS_RESULT BTagWriterFinish(BTagWriter* pWriter, RTS_UI8** ppData, RTS_UI32* pulLength);

// ---- reader ----------------------------------------------------------------
// Over a content in memory. A received message goes through BTagReaderInitReply.
RTS_API RTS_RESULT BTagReaderInit(BTagReader* pReader, RTS_UI8* pContent, RTS_UI32 ulLength);
// Over the file from its current position; contents are read into the buffer,
// which they use up.
RTS_API RTS_RESULT BTagReaderFileInit(BTagReader* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile);
// *piEndFlag: 0 a tag was entered (a data tag is passed at once in memory), 1
// the current tag was left, 2 end of the content, -1 with an error: 1024 a tag
// runs past its parent, 1025 past the content, 1026 100 levels deep, 14 a
// varint over 32 bits, 1 (file mode) a data tag whose content was not read.
// An error leaves the position where it was.
RTS_API RTS_RESULT BTagReaderMoveNext(BTagReader* pReader, RTS_I32* piEndFlag);
// The end flag MoveNext would report (0 when a tag follows), without moving.
RTS_API RTS_I32 BTagReaderPeekNext(BTagReader* pReader);
// The current tag's queries give ERR_BTAG_NO_TAG without a current tag.
RTS_API RTS_RESULT BTagReaderSkipContent(BTagReader* pReader);
RTS_API RTS_RESULT BTagReaderGetTagId(BTagReader* pReader, RTS_UI32* pulTagId);
RTS_API RTS_RESULT BTagReaderGetTagLen(BTagReader* pReader, RTS_UI32* pulLength);
RTS_API RTS_RESULT BTagReaderIsDataTag(BTagReader* pReader, RTS_UI32* pbDataTag);
// Content of the current data tag (1028 for a complex tag), or of either kind.
RTS_API RTS_RESULT BTagReaderGetContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength);
RTS_API RTS_RESULT BTagReaderGetComplexContent(BTagReader* pReader, RTS_UI8** ppData, RTS_UI32* pulLength);
// The data tag as text: length up to and with the first NUL; without one the
// length stays and bTerminate puts a NUL over the last byte.
RTS_API RTS_RESULT BTagReaderGetString(BTagReader* pReader, const char** ppszText, RTS_UI32* pulLength,
                                       RTS_UI32 bTerminate);
RTS_API RTS_RESULT BTagReaderCreateSavepoint(BTagReader* pReader, BTagReaderSavepoint* pSavepoint);
// 2 when the savepoint lies ahead of the reader.
RTS_API RTS_RESULT BTagReaderRestoreSavepoint(BTagReader* pReader, const BTagReaderSavepoint* pSavepoint);
// Next data tag of a content made of data tags, at the top level or inside
// complex tags, which are entered (*piParentId: their id, -1 at the top level).
// *pResult: 0 with the content, 16 when none is left, 1 on an error, 2 for a
// missing id pointer.
RTS_API RTS_UI8* BTagReaderGetFirstTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId,
                                       RTS_UI32* pulLength, RTS_RESULT* pResult);
RTS_API RTS_UI8* BTagReaderGetNextTag(BTagReader* pReader, RTS_I32* piParentId, RTS_UI32* pulTagId,
                                      RTS_UI32* pulLength, RTS_RESULT* pResult);

RTS_EXPORT RTS_RESULT CmpBinTagUtil__Entry(CmpEntryInfo* pInfo);
