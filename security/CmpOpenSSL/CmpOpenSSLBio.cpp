// The three I/O adapters through which OpenSSL reads and writes in this
// system: two caller-owned byte strings, a file of the file layer, a socket.
// Thread rules: an adapter is used by one thread at a time; the methods are
// made and freed by the component's hooks.
#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "os/SysFile/SysFileItf.h"
#include "os/SysSocket/SysSocketItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

using rts::openssl::S;

namespace {

// ---- "RtsByteString" ----------------------------------------------------------------
// Positions are offsets, so a caller that moves its data keeps a valid adapter.
struct ByteStringBio {
    RtsByteString* pIn;
    // May lie beyond ui32Len once the caller shortens or replaces the input's content; the readers
    // compare with >= and treat that as the end.
    RTS_UI32 readPos;
    RtsByteString* pOut;
    // A flag, 1 after a write that stored bytes, not a byte count; the count is the output's
    // ui32Len.
    RTS_UI32 dataWritten;
    RTS_UI32 retryAtEnd;
    // Counts only writes that stored bytes: measuring passes and writes into a full buffer leave
    // it alone.
    RTS_UI32 writeCalls;
};

int BsCreate(BIO* b)
{
    // Zeroed memory is a valid start state: no buffers attached, position 0, and running out of
    // input reported as the end of data.
    auto* d = static_cast<ByteStringBio*>(OPENSSL_zalloc(sizeof(ByteStringBio)));
    if (d == nullptr)
        return 0;
    BIO_set_data(b, d);
    // Marked ready before any buffer is attached, because OpenSSL refuses reads and writes on a
    // BIO whose init flag is 0; BsRead and BsWrite handle missing buffers themselves.
    BIO_set_init(b, 1);
    return 1;
}

int BsDestroy(BIO* b)
{
    if (b == nullptr)
        return 0;
    // Frees only the adapter's own state; both byte strings stay with the caller.
    OPENSSL_free(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

int BsRead(BIO* b, char* buf, int n)
{
    // OpenSSL keeps the flags between calls, so a retry mark from an earlier read would otherwise
    // still be seen after this one.
    BIO_clear_retry_flags(b);
    auto* d = static_cast<ByteStringBio*>(BIO_get_data(b));
    if (d == nullptr || buf == nullptr || n <= 0)
        return 0;
    RtsByteString* in = d->pIn;
    // No input, or an empty one, means "nothing yet" whatever retryAtEnd says: -1 with the retry
    // flag. Only an input that had bytes and is used up can reach the end case below.
    if (in == nullptr || in->pByData == nullptr || in->ui32Len == 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    if (d->readPos >= in->ui32Len) {
        // A return of 0 is the end of the stream to the reader. With retryAtEnd set, a used-up
        // input asks for another try instead, so that the caller can supply more data.
        if (d->retryAtEnd) {
            BIO_set_retry_read(b);
            return -1;
        }
        return 0;
    }
    // Cannot wrap, since readPos is below ui32Len here. With length 10, position 4 and n = 8, left
    // is 6, so 6 bytes are copied and the position becomes 10.
    RTS_UI32 left = in->ui32Len - d->readPos;
    RTS_UI32 k = (RTS_UI32)n < left ? (RTS_UI32)n : left;
    std::memcpy(buf, in->pByData + d->readPos, k);
    d->readPos += k;
    if ((RTS_UI32)n < left)
        BIO_set_retry_read(b); // more is waiting: the reader is asked to come again
    return (int)k;
}

int BsWrite(BIO* b, const char* data, int n)
{
    BIO_clear_retry_flags(b);
    auto* d = static_cast<ByteStringBio*>(BIO_get_data(b));
    if (d == nullptr || d->pOut == nullptr || data == nullptr || n < 0)
        return -1;
    RtsByteString* out = d->pOut;
    // Measuring adds to ui32Len, and a later real pass appends at ui32Len, so the caller must set
    // it back to 0 in between. After measuring 300 bytes, a 300-byte buffer with ui32Len still 300
    // would have no room. A sum beyond 32 bits is refused rather than wrapped.
    if (out->pByData == nullptr) {
        // no buffer yet: only measure the encoding
        if ((RTS_UI32)n > UINT32_MAX - out->ui32Len)
            return -1;
        out->ui32Len += (RTS_UI32)n;
        return n;
    }
    // The comparison keeps the unsigned subtraction from wrapping when the used length exceeds the
    // capacity. With capacity 100, used 90 and n = 25, only 10 bytes are stored and 10 is
    // returned, so callers must expect short writes.
    RTS_UI32 room = out->ui32MaxLen > out->ui32Len ? out->ui32MaxLen - out->ui32Len : 0;
    RTS_UI32 k = (RTS_UI32)n < room ? (RTS_UI32)n : room;
    // A full buffer answers 0 without a retry flag, as does a write of zero bytes.
    if (k == 0)
        return 0;
    std::memcpy(out->pByData + out->ui32Len, data, k);
    out->ui32Len += k;
    ++d->writeCalls;
    d->dataWritten = 1;
    return (int)k;
}

// The terminating zero is not written.
int BsPuts(BIO* b, const char* s) { return s == nullptr ? -1 : BsWrite(b, s, (int)std::strlen(s)); }

// Finds the end of the line by looking ahead in the input, then lets BsRead copy it and move the
// position, so gets and read can be mixed on one adapter.
int BsGets(BIO* b, char* buf, int size)
{
    auto* d = static_cast<ByteStringBio*>(BIO_get_data(b));
    if (d == nullptr || buf == nullptr || size <= 0)
        return 0;
    buf[0] = 0;
    RtsByteString* in = d->pIn;
    if (in == nullptr || in->pByData == nullptr || d->readPos >= in->ui32Len)
        return 0;
    const RTS_UI8* p = in->pByData + d->readPos;
    RTS_UI32 left = in->ui32Len - d->readPos;
    RTS_UI32 line = 0;
    // CR, LF and CR LF each end a line and are returned with it. For "ab\r\ncd" the scan stops at
    // 2, the CR makes it 3 and the LF 4, so the caller gets "ab\r\n" and the next call starts at
    // "cd".
    while (line < left && p[line] != '\r' && p[line] != '\n')
        ++line;
    if (line < left) {
        ++line;
        if (p[line - 1] == '\r' && line < left && p[line] == '\n')
            ++line;
    }
    // One byte is kept for the terminating zero. A line longer than that is returned in pieces
    // over several calls; a size of 1 gives an empty string and consumes nothing.
    RTS_UI32 want = line < (RTS_UI32)(size - 1) ? line : (RTS_UI32)(size - 1);
    int got = want > 0 ? BsRead(b, buf, (int)want) : 0;
    if (got < 0)
        got = 0;
    buf[got] = 0;
    return got;
}

// The controls of a BIO with nothing to seek or flush: the byte string and the socket.
long PlainCtrl(BIO* b, int cmd, long num, void*)
{
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, (int)num);
        return 1;
    // Flush has to report success although there is nothing to do: OpenSSL's TLS code takes a
    // result of 0 or less as a failed write.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    // Pending-byte queries end here too, so BIO_pending answers 0 even when a byte string still
    // has unread input.
    default:
        return 0;
    }
}

// ---- "SysFile" -------------------------------------------------------------------------
RTS_HANDLE FileOf(BIO* b) { return BIO_get_init(b) ? static_cast<RTS_HANDLE>(BIO_get_data(b)) : RTS_INVALID_HANDLE; }

// The BIO stays unusable until BIO_C_SET_FILENAME or BioWrapSysFile gives it an open file and sets
// the init flag, which FileOf relies on.
int FileCreate(BIO* b)
{
    BIO_set_data(b, RTS_INVALID_HANDLE);
    BIO_set_init(b, 0);
    return 1;
}

int FileDestroy(BIO* b)
{
    if (b == nullptr)
        return 0;
    // The adapter owns its file and closes it whatever the shutdown flag holds, unlike
    // SockDestroy.
    RTS_HANDLE h = FileOf(b);
    if (h != RTS_INVALID_HANDLE)
        SysFileClose(h);
    BIO_set_data(b, RTS_INVALID_HANDLE);
    BIO_set_init(b, 0);
    return 1;
}

int FileRead(BIO* b, char* buf, int n)
{
    RTS_HANDLE h = FileOf(b);
    if (h == RTS_INVALID_HANDLE || buf == nullptr || n <= 0)
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE got = SysFileRead(h, reinterpret_cast<unsigned char*>(buf), (RTS_SIZE)n, &r);
    // Bytes that did arrive are returned even if an error came with them. With none, the result is
    // 0 both at the end of the file and on a failure; only the failure is logged.
    if (r != ERR_OK && got == 0) {
        if (SysFileEOF(h) != ERR_OK)
            LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, r, 0, "BIO sysfile_read: Failed to read from file.");
        return 0;
    }
    return (int)got;
}

int FileWrite(BIO* b, const char* data, int n)
{
    RTS_HANDLE h = FileOf(b);
    if (h == RTS_INVALID_HANDLE || data == nullptr || n <= 0)
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE put = SysFileWrite(h, reinterpret_cast<const unsigned char*>(data), (RTS_SIZE)n, &r);
    // Any error answers 0, even if part of the data was written, so the caller cannot tell how far
    // the file got.
    if (r != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, r, 0, "BIO sysfile_write: Failed to write to file.");
        return 0;
    }
    return (int)put;
}

int FilePuts(BIO* b, const char* s) { return s == nullptr ? 0 : FileWrite(b, s, (int)std::strlen(s)); }

int FileGets(BIO* b, char* buf, int size)
{
    RTS_HANDLE h = FileOf(b);
    if (h == RTS_INVALID_HANDLE || buf == nullptr || size <= 0)
        return 0;
    // The start position is needed because the read below fetches as much as fits and usually runs
    // past the line; the position is then set to just after it.
    RTS_SIZE start = 0;
    if (SysFileGetPos(h, &start) != ERR_OK)
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE got = size > 1 ? SysFileRead(h, reinterpret_cast<unsigned char*>(buf), (RTS_SIZE)(size - 1), &r) : 0;
    RTS_SIZE line = 0;
    // With start 100 and size 81, up to 80 bytes are read. If they begin with "abc\r\n", line ends
    // at 5 and the file is set to 105.
    while (line < got && buf[line] != '\r' && buf[line] != '\n')
        ++line;
    if (line < got) {
        ++line;
        if (buf[line - 1] == '\r' && line < got && buf[line] == '\n')
            ++line;
    }
    // Always inside the buffer: line is at most got, which is at most size - 1. This also cuts off
    // the bytes read beyond the line.
    buf[line] = 0;
    SysFileSetPos(h, start + line);
    return (int)line;
}

long FileCtrl(BIO* b, int cmd, long num, void* ptr)
{
    RTS_HANDLE h = FileOf(b);
    switch (cmd) {
    // Reset and seek answer 1 for success and 0 for failure, unlike OpenSSL's own file BIO, where
    // 0 is success.
    case BIO_CTRL_RESET:
        return h != RTS_INVALID_HANDLE && SysFileSetPos(h, 0) == ERR_OK ? 1 : 0;
    case BIO_C_FILE_SEEK:
        return h != RTS_INVALID_HANDLE && num >= 0 && SysFileSetPos(h, (RTS_SIZE)num) == ERR_OK ? 1 : 0;
    // SysFileEOF answers ERR_OK when the end is reached; without an open file the answer is 0.
    case BIO_CTRL_EOF:
        return h != RTS_INVALID_HANDLE && SysFileEOF(h) == ERR_OK ? 1 : 0;
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL: {
        RTS_SIZE pos = 0;
        return h != RTS_INVALID_HANDLE && SysFileGetPos(h, &pos) == ERR_OK ? (long)pos : -1;
    }
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, (int)num);
        return 1;
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_FLUSH:
        if (h != RTS_INVALID_HANDLE)
            SysFileFlush(h);
        return 1;
    case BIO_C_SET_FILENAME: {
        // The old file is closed and forgotten before the new mode is even checked. If the open
        // then fails, the BIO is left without a file, and FileDestroy cannot close the old handle
        // a second time.
        if (h != RTS_INVALID_HANDLE)
            SysFileClose(h);
        BIO_set_data(b, RTS_INVALID_HANDLE);
        BIO_set_init(b, 0);
        BIO_set_shutdown(b, (int)(num & BIO_CLOSE));
        RTS_UI32 mode;
        // Combinations are tested before single bits: read with write must give AM_READ_PLUS, and
        // would end as AM_WRITE if the write bit were tested first. Append wins over write.
        if ((num & BIO_FP_APPEND) && (num & BIO_FP_READ))
            mode = AM_APPEND_PLUS;
        else if (num & BIO_FP_APPEND)
            mode = AM_APPEND;
        else if ((num & BIO_FP_READ) && (num & BIO_FP_WRITE))
            mode = AM_READ_PLUS;
        else if (num & BIO_FP_WRITE)
            mode = AM_WRITE;
        else if (num & BIO_FP_READ)
            mode = AM_READ;
        else {
            // The argument separates a request without any access bit (true) from an open that
            // failed (false).
            rts::openssl::RaiseFileOpenError(true);
            return 0;
        }
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hn = SysFileOpen(static_cast<const char*>(ptr), mode, &r);
        if (hn == RTS_INVALID_HANDLE) {
            rts::openssl::RaiseFileOpenError(false);
            return 0;
        }
        BIO_set_data(b, hn);
        BIO_set_init(b, 1);
        return 1;
    }
    default:
        return 0;
    }
}

// ---- "SysSocket" -------------------------------------------------------------------------
enum class SockOutcome { Retry, End, Fail };

// Sorts socket errors by what OpenSSL should do next; SockResult turns the outcome into a return
// value.
SockOutcome Classify(RTS_RESULT r)
{
    switch (r) {
    case ERR_SOCK_NO_BUFFERS:
    case ERR_SOCK_WOULD_BLOCK:
    case ERR_SOCK_TIMED_OUT:
    case ERR_SOCK_ALREADY_CONNECTED:
    case ERR_SOCK_NOT_CONNECTED:
    case ERR_SOCK_MESSAGE_TOO_LARGE:
        return SockOutcome::Retry;
    // These reach OpenSSL as 0, the same as an orderly close by the peer; the error code itself is
    // not passed on.
    case ERR_SOCK_NOT_INITIALIZED:
    case ERR_SOCK_NOT_A_SOCKET:
    case ERR_SOCK_FAMILY_NOT_SUPPORTED:
    case ERR_SOCK_PROTOCOL_NOT_SUPPORTED:
    case ERR_SOCK_ADDRESS_IN_USE:
    case ERR_SOCK_ADDRESS_NOT_AVAILABLE:
    case ERR_SOCK_CONNECTION_REFUSED:
    case ERR_SOCK_HOST_NOT_FOUND:
    case ERR_SOCK_HOST_UNREACHABLE:
    case ERR_SOCK_SHUT_DOWN:
    case ERR_SOCK_CONNECTION_RESET:
        return SockOutcome::End;
    default:
        return SockOutcome::Fail;
    }
}

// Expects the retry flags to be cleared by the caller, as it only ever sets them.
// ERR_SOCK_WOULD_BLOCK gives -1 with a retry flag, ERR_SOCK_CONNECTION_RESET gives 0, and an
// unlisted error gives -1 without a flag, which is final.
int SockResult(BIO* b, RTS_SIZE n, RTS_RESULT r)
{
    if (r == ERR_OK)
        return (int)n;
    switch (Classify(r)) {
    case SockOutcome::Retry:
        // marked for writing as well as reading, whichever way the call went
        BIO_set_flags(b, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_WRITE);
        return -1;
    case SockOutcome::End:
        return 0;
    default:
        return -1;
    }
}

int SockCreate(BIO* b)
{
    BIO_set_data(b, RTS_INVALID_HANDLE);
    BIO_set_init(b, 0);
    return 1;
}

int SockDestroy(BIO* b)
{
    if (b == nullptr)
        return 0;
    // The socket is closed only if one was attached and the shutdown flag is still set;
    // BIO_set_close with BIO_NOCLOSE leaves it open for its owner.
    if (BIO_get_init(b) && BIO_get_shutdown(b))
        SysSockClose(static_cast<RTS_SOCKET_HANDLE>(BIO_get_data(b)));
    BIO_set_data(b, RTS_INVALID_HANDLE);
    BIO_set_init(b, 0);
    return 1;
}

int SockRead(BIO* b, char* buf, int n)
{
    // Comes before the argument check, so that even a refused call leaves no old retry mark
    // behind.
    BIO_clear_retry_flags(b);
    if (buf == nullptr || n <= 0 || !BIO_get_init(b))
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE got = SysSockRecv(static_cast<RTS_SOCKET_HANDLE>(BIO_get_data(b)), buf, (RTS_SIZE)n, 0, &r);
    return SockResult(b, got, r);
}

int SockWrite(BIO* b, const char* data, int n)
{
    BIO_clear_retry_flags(b);
    if (data == nullptr || n <= 0 || !BIO_get_init(b))
        return 0;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE put = SysSockSend(static_cast<RTS_SOCKET_HANDLE>(BIO_get_data(b)), data, (RTS_SIZE)n, 0, &r);
    return SockResult(b, put, r);
}

int SockPuts(BIO* b, const char* s) { return s == nullptr ? 0 : SockWrite(b, s, (int)std::strlen(s)); }

BIO_METHOD* MakeMethod(const char* name, int (*wr)(BIO*, const char*, int), int (*rd)(BIO*, char*, int),
                       int (*puts)(BIO*, const char*), int (*gets)(BIO*, char*, int),
                       long (*ctrl)(BIO*, int, long, void*), int (*create)(BIO*), int (*destroy)(BIO*))
{
    // The index comes from a process-wide counter that BIO_meth_free does not wind back, so
    // repeated creating and freeing uses up a limited range.
    int type = BIO_get_new_index();
    if (type < 0)
        return nullptr;
    BIO_METHOD* m = BIO_meth_new(type | BIO_TYPE_SOURCE_SINK, name);
    if (m == nullptr)
        return nullptr;
    BIO_meth_set_write(m, wr);
    BIO_meth_set_read(m, rd);
    BIO_meth_set_puts(m, puts);
    // Without a gets method, as for the socket, OpenSSL itself answers BIO_gets as unsupported.
    if (gets != nullptr)
        BIO_meth_set_gets(m, gets);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, create);
    BIO_meth_set_destroy(m, destroy);
    return m;
}

} // namespace

namespace rts::openssl {

// OpenSSL calls the methods from its own C code, which no exception may cross;
// a throw answers 0, a failure to OpenSSL.
RTS_RESULT BioMethodsCreate()
{
    // Only missing methods are made, so a call after a partial failure completes the set and a
    // repeated call changes nothing.
    State& s = S();
    if (s.bioByteString == nullptr)
        s.bioByteString = MakeMethod("RtsByteString", RTS_NOTHROW_FN(BsWrite), RTS_NOTHROW_FN(BsRead),
                                     RTS_NOTHROW_FN(BsPuts), RTS_NOTHROW_FN(BsGets), RTS_NOTHROW_FN(PlainCtrl),
                                     RTS_NOTHROW_FN(BsCreate), RTS_NOTHROW_FN(BsDestroy));
    if (s.bioSysFile == nullptr)
        s.bioSysFile = MakeMethod("SysFile", RTS_NOTHROW_FN(FileWrite), RTS_NOTHROW_FN(FileRead),
                                  RTS_NOTHROW_FN(FilePuts), RTS_NOTHROW_FN(FileGets), RTS_NOTHROW_FN(FileCtrl),
                                  RTS_NOTHROW_FN(FileCreate), RTS_NOTHROW_FN(FileDestroy));
    if (s.bioSysSocket == nullptr)
        s.bioSysSocket = MakeMethod("SysSocket", RTS_NOTHROW_FN(SockWrite), RTS_NOTHROW_FN(SockRead),
                                    RTS_NOTHROW_FN(SockPuts), nullptr, RTS_NOTHROW_FN(PlainCtrl),
                                    RTS_NOTHROW_FN(SockCreate), RTS_NOTHROW_FN(SockDestroy));
    return s.bioByteString && s.bioSysFile && s.bioSysSocket ? ERR_OK : ERR_NO_MEMORY;
}

// Takes over the file only on success; on null the handle is still the caller's to close, as
// BIO_new_sysfile does.
BIO* BioWrapSysFile(RTS_HANDLE hFile)
{
    BIO* b = S().bioSysFile != nullptr ? BIO_new(S().bioSysFile) : nullptr;
    if (b == nullptr)
        return nullptr;
    BIO_set_data(b, hFile);
    BIO_set_init(b, 1);
    BIO_set_shutdown(b, BIO_CLOSE);
    return b;
}

void BioMethodsFree()
{
    State& s = S();
    // BIOs keep a pointer to their method, so all of them must be freed first. Clearing the
    // pointers makes the BIO_new functions answer null and lets BioMethodsCreate start again; a
    // method never made is null, which BIO_meth_free accepts.
    for (BIO_METHOD** m : {&s.bioByteString, &s.bioSysFile, &s.bioSysSocket}) {
        BIO_meth_free(*m);
        *m = nullptr;
    }
}

} // namespace rts::openssl

BIO* BIO_new_rtsbytestring(void)
{
    return S().bioByteString != nullptr ? BIO_new(S().bioByteString) : nullptr;
}

void BIO_rtsbytestring_set_buffers(BIO* pBio, RtsByteString* pIn, RtsByteString* pOut)
{
    // The data pointer is cast unchecked, here and in the other byte-string functions, so pBio
    // must come from BIO_new_rtsbytestring.
    auto* d = pBio != nullptr ? static_cast<ByteStringBio*>(BIO_get_data(pBio)) : nullptr;
    if (d == nullptr)
        return;
    // Both strings are only borrowed and must outlive their use by the BIO. Reading restarts at 0,
    // but the output's used length, the write counters and retryAtEnd stay as they are, so writes
    // append to what the output already holds.
    d->pIn = pIn;
    d->readPos = 0;
    d->pOut = pOut;
}

void BIO_rtsbytestring_set_retry_at_end(BIO* pBio, int bRetry)
{
    auto* d = pBio != nullptr ? static_cast<ByteStringBio*>(BIO_get_data(pBio)) : nullptr;
    if (d != nullptr)
        d->retryAtEnd = bRetry ? 1 : 0;
}

BIO* BIO_new_sysfile(const char* pszFile, RTS_UI32 ulMode)
{
    if (pszFile == nullptr) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, ERR_PARAMETER, 0, "BIO_new_sysfile: Invalid filename = %s",
               "(null)");
        return nullptr;
    }
    RTS_RESULT r = ERR_OK;
    // ulMode is one of the file layer's AM_ modes, handed on unchanged, not the BIO_FP_ bits that
    // FileCtrl translates.
    RTS_HANDLE h = SysFileOpen(pszFile, ulMode, &r);
    if (h == RTS_INVALID_HANDLE) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, r, 0, "BIO_new_sysfile: Failed to open file = %s", pszFile);
        return nullptr;
    }
    BIO* b = rts::openssl::BioWrapSysFile(h);
    if (b == nullptr) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_NO_MEMORY, 0,
               "BIO_new_sysfile: Failed to allocate new bio. file = %s", pszFile);
        // The wrapper did not take the handle, so it would leak without this.
        SysFileClose(h);
    }
    return b;
}

BIO* BIO_new_syssocket(RTS_HANDLE hSocket)
{
    BIO* b = S().bioSysSocket != nullptr ? BIO_new(S().bioSysSocket) : nullptr;
    if (b == nullptr)
        return nullptr;
    // From here the BIO owns the socket and closes it when freed, unless the close flag is
    // changed. On the null return above the caller keeps it.
    BIO_set_data(b, hSocket);
    BIO_set_init(b, 1);
    BIO_set_shutdown(b, BIO_CLOSE);
    return b;
}

// Lets the same input be read again from its start; buffers, output and counters are untouched.
void BIO_rtsbytestring_rewind_input(BIO* pBio)
{
    auto* d = pBio != nullptr ? static_cast<ByteStringBio*>(BIO_get_data(pBio)) : nullptr;
    if (d != nullptr)
        d->readPos = 0;
}

void BIO_rtsbytestring_output_sent(BIO* pBio)
{
    auto* d = pBio != nullptr ? static_cast<ByteStringBio*>(BIO_get_data(pBio)) : nullptr;
    if (d == nullptr)
        return;
    // Drops the whole output, so call it only once everything has been sent. After writes of 5 and
    // 200 bytes, ui32Len 205 and writeCalls 2 both go back to 0, and the next write starts at the
    // front of the buffer.
    if (d->pOut != nullptr)
        d->pOut->ui32Len = 0;
    d->dataWritten = 0;
    d->writeCalls = 0;
}

RTS_UI32 BIO_rtsbytestring_data_written(BIO* pBio, RTS_UI32* pulWriteCalls)
{
    auto* d = pBio != nullptr ? static_cast<ByteStringBio*>(BIO_get_data(pBio)) : nullptr;
    // The counter is filled in even without an adapter, so the caller never reads an unset value.
    if (pulWriteCalls != nullptr)
        *pulWriteCalls = d != nullptr ? d->writeCalls : 0;
    return d != nullptr ? d->dataWritten : 0;
}
