// The TLS socket class: the socket interface over TLS connections of the
// socket kind, so callers use TLS sockets like plain ones.
#include <cstring>
#include <vector>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

using namespace rts::openssl;

// Implements the socket interface over TLS connections, each holding a TCP socket that is made
// non-blocking before it is wrapped. TlsSockCreateInstance hands out the function table; its
// functions resolve a handle to a connection, then pass the call to the inner socket or drive the
// handshake, reads and writes. A client creates and connects; a server creates, binds, listens and
// accepts. Handshakes advance in steps: a call that would block is repeated, and the connection's
// state field tells the next call where to resume. Connection results are folded into socket codes
// on the way out.
#define TLS_MASK_READY 4u
// 12 is 4 | 8. Close, shutdown, options, ioctl, select, the set helpers and transfers use this
// wider mask, so existing connections can still be served and ended in state 8; create, bind,
// listen, accept, connect and the address queries require state 4.
#define TLS_MASK_READY_OR_8 12u

namespace rts::openssl::tlssock {

// One allocation carries both tables, so the two pointers handed out by TlsSockQueryInterface live
// exactly as long as the instance.
struct TlsSockInstance {
    CmpInstanceBase base;
    SysSockItf itf;
};

// The three "want" codes mean the handshake or record layer needs another round, which socket
// callers know as would-block. All remaining errors become ERR_FAILED, and TlsSockAccept relies on
// that: after this mapping it is the one code that means the handshake is lost.
RTS_RESULT MapToSocket(RTS_RESULT r)
{
    if (r == ERR_OK)
        return ERR_OK;
    if (r == ERR_TLS_WANT_CONNECT || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE)
        return ERR_SOCK_WOULD_BLOCK;
    return ERR_FAILED;
}

// Fixes the kind to socket connections, so a handle of a buffer connection is refused here. The
// returned shared pointer keeps the connection alive for the length of the call; null means the
// reason is in pResult.
std::shared_ptr<TlsConn> Sock(const char* name, RTS_SOCKET_HANDLE h, RTS_UI32 mask, RTS_RESULT* pResult)
{
    return ConnCheck(name, h, TLS_KIND_SOCKET, mask, pResult);
}

// A new socket made non-blocking; closed (and RTS_INVALID_HANDLE) when that fails.
RTS_HANDLE NonBlocking(RTS_HANDLE hSocket, RTS_RESULT* pResult)
{
    RTS_UI32 on = 1;
    // Non-blocking mode is what lets the handshake return would-block instead of holding the
    // caller's thread until the peer answers.
    RTS_RESULT r = SysSockIoctl(hSocket, SOCKET_FIONBIO, &on);
    RTS_SETRESULT(pResult, r);
    if (r == ERR_OK)
        return hSocket;
    SysSockClose(hSocket);
    return RTS_INVALID_HANDLE;
}

// Order matters: the component state is checked before a socket exists, so a refused call has
// nothing to undo. The kind from the parameters becomes the connection's mode, which later decides
// whether connect starts TLS at once or stays plain.
RTS_SOCKET_HANDLE TlsSockCreate(void*, CLASSID classId, SysSockCreateParams* pParams, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CTlsSocket || pParams == nullptr ||
        (pParams->ulKind != SYSSOCK_KIND_TLS && pParams->ulKind != SYSSOCK_KIND_TLS_STARTTLS))
        return RTS_INVALID_HANDLE;
    RTS_RESULT r = CmpOpenSSLCheckState("TlsSockCreate", TLS_MASK_READY);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE s = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (s == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // NonBlocking has already closed the socket and set the result when it returns an invalid
    // handle, so closing again here would be a double close.
    s = NonBlocking(s, pResult);
    if (s == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    return NewConnFromSocket(s, (RTS_HANDLE)pParams->u.pTlsParams, (RTS_I32)pParams->ulKind, pResult);
}

RTS_RESULT TlsSockClose(RTS_SOCKET_HANDLE h)
{
    RTS_RESULT r = ERR_FAILED;
    // Only validates the handle. The temporary reference is gone before TlsClose runs, so this
    // function does not itself keep the connection alive past the close.
    if (Sock("TlsSockClose", h, TLS_MASK_READY_OR_8, &r) == nullptr)
        return r;
    return TlsClose(h); // the adapter closes the socket, once
}

RTS_RESULT TlsSockSetOption(RTS_SOCKET_HANDLE h, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32 iLength)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockSetOption", h, TLS_MASK_READY_OR_8, &r);
    if (c == nullptr)
        return r;
    // Options of other levels belong to the TCP socket and go to it unchanged, so callers can set
    // ordinary socket options through the TLS handle.
    if (iLevel != TLS_SOCKET_LEVEL)
        return SysSockSetOption(c->hSocket, iLevel, iOption, pValue, iLength);
    // Must be set before the handshake starts, because the server name travels in the client's
    // first message. The value need not be terminated; iLength counts its bytes, and a length of
    // zero or less is refused.
    if (iOption == TLS_SOCKET_OPT_SERVER_NAME) {
        if (pValue == nullptr || iLength <= 0)
            return ERR_PARAMETER;
        // one byte more than given, always terminated: OpenSSL reads up to the zero
        auto* name = static_cast<char*>(SysMemAllocData(CMPOPENSSL_TAG, (RTS_SIZE)iLength + 1, &r));
        if (name == nullptr)
            return r;
        std::memcpy(name, pValue, (size_t)iLength);
        name[iLength] = 0;
        // The connection owns its stored name, so a second call has to release the first copy
        // before replacing the pointer.
        if (c->pszServerName != nullptr)
            SysMemFreeData(CMPOPENSSL_TAG, c->pszServerName);
        c->pszServerName = name;
        // the name sent is also the name the peer's certificate must carry
        bool ok = SSL_set_tlsext_host_name(c->pSsl, name) == 1 && SSL_set1_host(c->pSsl, name) == 1;
        ClearErrors();
        return ok ? ERR_OK : ERR_FAILED;
    }
    // Upgrades a plain connection, and only in the start-TLS mode. A caller that gets would-block
    // may repeat the option or go on with send or receive; Transfer resumes the handshake in the
    // connecting state.
    if (iOption == TLS_SOCKET_OPT_START_TLS) {
        if (c->mode != SYSSOCK_KIND_TLS_STARTTLS)
            return ERR_TLS_WRONG_MODE;
        if (c->tlsStarted)
            return ERR_TLS_ALREADY_STARTED;
        r = MapToSocket(ConnConnect(*c));
        // Set only when the handshake has finished within this call. If it finishes later inside
        // Transfer, the flag is set there, so a repeated start is refused from then on.
        if (r == ERR_OK)
            c->tlsStarted = 1;
        return r;
    }
    return ERR_FAILED;
}

RTS_RESULT TlsSockGetOption(RTS_SOCKET_HANDLE h, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32* piLength)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockGetOption", h, TLS_MASK_READY_OR_8, &r);
    if (c == nullptr)
        return r;
    if (iLevel != TLS_SOCKET_LEVEL)
        return SysSockGetOption(c->hSocket, iLevel, iOption, pValue, piLength);
    if (iOption == TLS_SOCKET_OPT_SERVER_NAME) {
        if (pValue == nullptr || piLength == nullptr || *piLength <= 0)
            return ERR_PARAMETER;
        if (c->pszServerName == nullptr)
            return ERR_FAILED;
        // The length counts the closing zero. For the name "abc" n is 4; with a buffer of 3, k is
        // 3, the last copied byte is overwritten by zero, the caller reads "ab", and the reported
        // length 4 shows that the name was cut.
        size_t n = std::strlen(c->pszServerName) + 1;
        size_t k = n < (size_t)*piLength ? n : (size_t)*piLength;
        std::memcpy(pValue, c->pszServerName, k);
        static_cast<char*>(pValue)[k - 1] = 0;
        *piLength = (RTS_I32)n;
        return ERR_OK;
    }
    if (iOption == TLS_SOCKET_OPT_START_TLS) {
        if (c->mode != SYSSOCK_KIND_TLS_STARTTLS)
            return ERR_TLS_WRONG_MODE;
        // ERR_OK means the handshake has completed, ERR_FAILED that it has not been started or is
        // still under way.
        return c->tlsStarted ? ERR_OK : ERR_FAILED;
    }
    return ERR_FAILED;
}

RTS_RESULT TlsSockBind(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32 iSize)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockBind", h, TLS_MASK_READY, &r);
    return c != nullptr ? SysSockBind(c->hSocket, pAddress, iSize) : r;
}

RTS_RESULT TlsSockListen(RTS_SOCKET_HANDLE h, RTS_I32 iBacklog)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockListen", h, TLS_MASK_READY, &r);
    return c != nullptr ? SysSockListen(c->hSocket, iBacklog) : r;
}

// Accepts a TCP connection and begins the server handshake on it. The new connection takes over
// the listener's context and mode. A valid handle may come back together with
// ERR_SOCK_WOULD_BLOCK: the caller must keep it, and the handshake goes on in its later send or
// receive calls.
RTS_SOCKET_HANDLE TlsSockAccept(SysSockItf*, CLASSID, RTS_SOCKET_HANDLE hListen, SysSockAddress* pAddress,
                                RTS_I32* piSize, RTS_RESULT* pResult)
{
    auto l = Sock("TlsSockAccept", hListen, TLS_MASK_READY, pResult);
    if (l == nullptr)
        return RTS_INVALID_HANDLE;
    // Start-TLS is offered to the connecting side only, so a listener in that mode is refused
    // before a client is taken from the queue.
    if (l->mode == SYSSOCK_KIND_TLS_STARTTLS) {
        RTS_SETRESULT(pResult, ERR_TLS_WRONG_MODE);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE s = SysSockAccept(l->hSocket, pAddress, piSize, &r);
    if (s == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    s = NonBlocking(s, pResult);
    if (s == RTS_INVALID_HANDLE)
        return RTS_INVALID_HANDLE;
    RTS_HANDLE hNew = NewConnFromContext(s, l->ctx, l->mode, &r);
    if (hNew == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    auto c = Sock("TlsSockAccept", hNew, TLS_MASK_READY, &r);
    r = c != nullptr ? MapToSocket(ConnAccept(*c)) : ERR_FAILED;
    if (r == ERR_FAILED) {
        // Drops this function's own reference first, so that it does not hold the connection open
        // while TlsClose ends it.
        c.reset();
        TlsClose(hNew);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_SETRESULT(pResult, r);
    return hNew;
}

// Meant to be called repeatedly. While the state is new, each call tries the TCP connect; once
// that stands, calls drive the TLS handshake until it returns ERR_OK.
RTS_RESULT TlsSockConnect(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32 iSize)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockConnect", h, TLS_MASK_READY, &r);
    if (c == nullptr)
        return r;
    if (c->state == TLS_STATE_NEW) {
        r = SysSockConnect(c->hSocket, pAddress, iSize);
        // A non-blocking connect can report would-block first and "already connected" when
        // repeated, so the second code counts as success. Treating it as an error would leave the
        // handshake unreachable.
        if (r != ERR_OK && r != ERR_SOCK_ALREADY_CONNECTED)
            return r;
        if (c->mode == SYSSOCK_KIND_TLS_STARTTLS) {
            // In start-TLS mode connect ends here with a plain connection. Data passes unencrypted
            // until the start option is set, and further connect calls return ERR_OK without
            // starting TLS.
            c->state = TLS_STATE_PLAIN;
            return ERR_OK;
        }
    }
    if (c->state == TLS_STATE_PLAIN)
        return ERR_OK;
    return MapToSocket(ConnConnect(*c));
}

// Turns the TLS handles of a caller's set into a set of their sockets; false
// when a member is no TLS socket handle.
bool ToSockets(SysSockFdSet* pSet, SysSockFdSet* pOut, std::vector<std::shared_ptr<TlsConn>>* pConns)
{
    SysSockFdZero(pOut);
    for (RTS_UI32 i = 0; i < pSet->fd_count && i < SOCKET_FD_SETSIZE; ++i) {
        if (pSet->fd_array[i] == RTS_INVALID_HANDLE) {
            // An empty slot still gets an entry, because FromSockets pairs conns[i] with
            // fd_array[i] by index. Skipping it would shift all later handles.
            pConns->push_back(nullptr);
            continue;
        }
        RTS_RESULT r = ERR_FAILED;
        auto c = ConnCheck("TlsSockSelect", pSet->fd_array[i], TLS_KIND_SOCKET, TLS_MASK_READY_OR_8, &r);
        if (c == nullptr)
            return false;
        SysSockFdInit(c->hSocket, pOut);
        pConns->push_back(c);
    }
    return true;
}

// Rebuilds the caller's set from the ready sockets, searching its handles as a
// ring from after the previous match; handles with decrypted bytes waiting
// inside OpenSSL count as ready to read.
RTS_I32 FromSockets(SysSockFdSet* pSet, const SysSockFdSet& ready, const std::vector<std::shared_ptr<TlsConn>>& conns,
                    bool bRead)
{
    SysSockFdSet out{};
    RTS_UI32 n = pSet->fd_count;
    RTS_UI32 pos = 0;
    std::vector<bool> taken(n, false);
    // Each ready socket claims one handle not yet taken. With handles A, B, C over sockets 5, 7, 9
    // and ready sockets 9, 5, the first search finds C at index 2 and sets pos to 3; the next
    // starts at 3 % 3 = 0 and finds A at once. An empty set never reaches the modulo, as the inner
    // loop does not run for n = 0.
    for (RTS_UI32 k = 0; k < ready.fd_count; ++k) {
        for (RTS_UI32 step = 0; step < n; ++step) {
            RTS_UI32 i = (pos + step) % n;
            if (!taken[i] && conns[i] != nullptr && conns[i]->hSocket == ready.fd_array[k]) {
                taken[i] = true;
                out.fd_array[out.fd_count++] = pSet->fd_array[i];
                pos = i + 1;
                break;
            }
        }
    }
    if (bRead) {
        for (RTS_UI32 i = 0; i < n; ++i) {
            // The taken check keeps a handle from being listed twice when its socket is readable
            // and OpenSSL holds decrypted bytes too.
            if (!taken[i] && conns[i] != nullptr && SSL_pending(conns[i]->pSsl) > 0)
                out.fd_array[out.fd_count++] = pSet->fd_array[i];
        }
    }
    *pSet = out;
    return (RTS_I32)out.fd_count;
}

// Translates the caller's handle sets to socket sets, selects on those and translates the result
// back. The vectors filled by ToSockets keep the connections alive while the call waits, even if
// another thread closes a handle.
RTS_RESULT TlsSockSelect(RTS_SOCKET_HANDLE, RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                         SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* piReady)
{
    RTS_RESULT r = CmpOpenSSLCheckState("TlsSockSelect", TLS_MASK_READY_OR_8);
    if (r != ERR_OK)
        return r;
    if (pRead == nullptr && pWrite == nullptr && pExcept == nullptr)
        return ERR_PARAMETER;
    SysSockFdSet* sets[3] = {pRead, pWrite, pExcept};
    SysSockFdSet socks[3] = {};
    std::vector<std::shared_ptr<TlsConn>> conns[3];
    bool pending = false;
    for (int i = 0; i < 3; ++i) {
        if (sets[i] != nullptr && !ToSockets(sets[i], &socks[i], &conns[i]))
            return ERR_PARAMETER;
    }
    // Decrypted bytes inside OpenSSL are invisible to the socket layer. Without this look, a
    // select could wait for the whole timeout although a read would succeed immediately.
    for (auto& c : conns[0])
        pending = pending || (c != nullptr && SSL_pending(c->pSsl) > 0);
    // bytes already decrypted are ready now: the sockets are only polled
    SysSockTimeout zero{};
    r = SysSockSelect(iCount, pRead ? &socks[0] : nullptr, pWrite ? &socks[1] : nullptr,
                      pExcept ? &socks[2] : nullptr, pending ? &zero : pTimeout, piReady);
    // A timeout is a real result only when nothing was pending. On that and on other errors the
    // caller's sets are emptied, so no handle is mistaken for ready.
    if (r != ERR_OK && !(pending && r == ERR_SOCK_TIMED_OUT)) {
        for (auto* s : sets)
            if (s != nullptr)
                SysSockFdZero(s);
        return r;
    }
    // Reached only after a timed-out poll with pending bytes: no socket is ready, so the socket
    // sets are emptied and only the pending handles are reported.
    if (r != ERR_OK)
        for (auto& s : socks)
            SysSockFdZero(&s);
    RTS_I32 total = 0;
    // Only the read set, index 0, takes pending bytes into account; they say nothing about writing
    // or exceptions. The total counts a handle once per set it is ready in.
    for (int i = 0; i < 3; ++i)
        if (sets[i] != nullptr)
            total += FromSockets(sets[i], socks[i], conns[i], i == 0);
    RTS_SETRESULT(piReady, total);
    return ERR_OK;
}

// Works in two stages: calls first end the TLS session, and once the state says it is shut down, a
// further call shuts the TCP socket in both directions. The direction argument has no effect.
RTS_RESULT TlsSockShutdown(RTS_SOCKET_HANDLE h, RTS_I32 iHow)
{
    (void)iHow;
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockShutdown", h, TLS_MASK_READY_OR_8, &r);
    if (c == nullptr)
        return r;
    if (c->state == TLS_STATE_SHUT_DOWN)
        return SysSockShutdown(c->hSocket, SOCKET_SD_BOTH);
    r = ConnShutdown(*c);
    return r == ERR_OK || r == ERR_TLS_WANT_CONNECT ? r : ERR_FAILED;
}

RTS_RESULT TlsSockIoctl(RTS_SOCKET_HANDLE h, RTS_I32 iCommand, RTS_UI32* pulArg)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockIoctl", h, TLS_MASK_READY_OR_8, &r);
    return c != nullptr ? SysSockIoctl(c->hSocket, iCommand, pulArg) : r;
}

// Looks for the TLS handle itself, not the inner socket, because the caller's sets hold TLS
// handles and TlsSockSelect writes them back as such.
RTS_I32 TlsSockFdIsset(RTS_SOCKET_HANDLE h, SysSockFdSet* pSet)
{
    RTS_RESULT r = ERR_FAILED;
    return Sock("TlsSockFdIsset", h, TLS_MASK_READY_OR_8, &r) != nullptr ? SysSockFdIsset(h, pSet) : 0;
}

RTS_RESULT TlsSockFdInit(RTS_SOCKET_HANDLE h, SysSockFdSet* pSet)
{
    RTS_RESULT r = ERR_FAILED;
    return Sock("TlsSockFdInit", h, TLS_MASK_READY_OR_8, &r) != nullptr ? SysSockFdInit(h, pSet) : r;
}

// Common path of send and receive; the connection state selects between continuing a handshake,
// TLS records and plain bytes. Exactly one of pBuf and pData is used, depending on recv.
RTS_SIZE Transfer(const char* name, RTS_SOCKET_HANDLE h, bool recv, char* pBuf, const char* pData, RTS_SIZE size,
                  RTS_I32 iFlags, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock(name, h, TLS_MASK_READY_OR_8, &r);
    if (c == nullptr) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    switch (c->state) {
    case TLS_STATE_ACCEPTING:
    case TLS_STATE_CONNECTING:
        // An unfinished handshake is advanced instead of moving data. Even when it completes, the
        // call returns 0 bytes with ERR_OK, so 0 with ERR_OK is no end of stream here and the
        // caller has to repeat its request.
        r = MapToSocket(c->state == TLS_STATE_ACCEPTING ? ConnAccept(*c) : ConnConnect(*c));
        if (r == ERR_OK && c->mode == SYSSOCK_KIND_TLS_STARTTLS)
            c->tlsStarted = 1;
        RTS_SETRESULT(pResult, r);
        return 0;
    case TLS_STATE_ESTABLISHED: {
        if ((recv ? pBuf == nullptr : pData == nullptr) || size == 0) {
            RTS_SETRESULT(pResult, ERR_FAILED);
            return 0;
        }
        // The TLS calls take a signed 32-bit length. A request of 3000000000 bytes is cut to
        // 2147483647, and the caller continues from the returned count.
        RTS_I32 n = (RTS_I32)(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
        RTS_I32 got = recv ? ConnRead(*c, pBuf, n, (iFlags & SOCKET_MSG_PEEK) != 0, &r) : ConnWrite(*c, pData, n, &r);
        RTS_SETRESULT(pResult, MapToSocket(r));
        return (RTS_SIZE)got;
    }
    case TLS_STATE_PLAIN:
        if ((recv ? pBuf == nullptr : pData == nullptr) || size == 0) {
            RTS_SETRESULT(pResult, ERR_FAILED);
            return 0;
        }
        return recv ? SysSockRecv(c->hSocket, pBuf, size, 0, pResult) : SysSockSend(c->hSocket, pData, size, 0, pResult);
    default:
        RTS_SETRESULT(pResult, ERR_FAILED);
        return 0;
    }
}

RTS_SIZE TlsSockRecv(RTS_SOCKET_HANDLE h, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    return Transfer("TlsSockRecv", h, true, pBuffer, nullptr, size, iFlags, pResult);
}

RTS_SIZE TlsSockSend(RTS_SOCKET_HANDLE h, const char* pData, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult)
{
    return Transfer("TlsSockSend", h, false, nullptr, pData, size, iFlags, pResult);
}

RTS_SIZE TlsSockRecvFrom(RTS_SOCKET_HANDLE, char*, RTS_SIZE, RTS_I32, SysSockAddress*, RTS_I32, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}

RTS_SIZE TlsSockSendTo(RTS_SOCKET_HANDLE, const char*, RTS_SIZE, RTS_I32, SysSockAddress*, RTS_I32, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}

RTS_RESULT TlsSockGetPeerName(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32* piSize)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockGetPeerName", h, TLS_MASK_READY, &r);
    return c != nullptr ? SysSockGetPeerName(c->hSocket, pAddress, piSize) : r;
}

RTS_RESULT TlsSockGetSockName(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32* piSize)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = Sock("TlsSockGetSockName", h, TLS_MASK_READY, &r);
    return c != nullptr ? SysSockGetSockName(c->hSocket, pAddress, piSize) : r;
}

// Answers from the handle value alone, without looking up the connection, so ERR_OK does not show
// that the handle is open.
CLASSID TlsSockGetClassId(RTS_SOCKET_HANDLE h, RTS_RESULT* pResult)
{
    if (h == 0 || h == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return CLASSID_CTlsSocket;
}

void* TlsSockQueryInterface(void* pInstance, RTS_UI32 ulItf, RTS_RESULT* pResult)
{
    auto* inst = static_cast<TlsSockInstance*>(pInstance);
    if (inst != nullptr && ulItf == 0) {
        RTS_SETRESULT(pResult, ERR_OK);
        return &inst->base;
    }
    if (inst != nullptr && ulItf == ITFID_ISysSocket) {
        RTS_SETRESULT(pResult, ERR_OK);
        return &inst->itf;
    }
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace rts::openssl::tlssock

using namespace rts::openssl::tlssock;

void* TlsSockCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CTlsSocket) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr; // the other classes of the component have no instances
    }
    auto* inst = new (std::nothrow) TlsSockInstance{};
    if (inst == nullptr) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    inst->base.iRefCount = 1;
    inst->base.pfQueryInterface = RTS_NOTHROW_FN(TlsSockQueryInterface);
    // This initializer is positional: the entries must stay in the member order of SysSockItf. The
    // first member is the instance itself, which TlsSockCreate receives as its unused first
    // argument.
    inst->itf = SysSockItf{inst,
                           RTS_NOTHROW_FN(TlsSockCreate),
                           RTS_NOTHROW_FN(TlsSockClose),
                           RTS_NOTHROW_FN(TlsSockSetOption),
                           RTS_NOTHROW_FN(TlsSockGetOption),
                           RTS_NOTHROW_FN(TlsSockBind),
                           RTS_NOTHROW_FN(TlsSockListen),
                           RTS_NOTHROW_FN(TlsSockAccept),
                           RTS_NOTHROW_FN(TlsSockConnect),
                           RTS_NOTHROW_FN(TlsSockSelect),
                           RTS_NOTHROW_FN(TlsSockShutdown),
                           RTS_NOTHROW_FN(TlsSockIoctl),
                           RTS_NOTHROW_FN(TlsSockFdIsset),
                           RTS_NOTHROW_FN(TlsSockFdInit),
                           RTS_NOTHROW_FN(TlsSockRecv),
                           RTS_NOTHROW_FN(TlsSockSend),
                           RTS_NOTHROW_FN(TlsSockRecvFrom),
                           RTS_NOTHROW_FN(TlsSockSendTo),
                           RTS_NOTHROW_FN(TlsSockGetPeerName),
                           RTS_NOTHROW_FN(TlsSockGetSockName),
                           RTS_NOTHROW_FN(TlsSockGetClassId)};
    RTS_SETRESULT(pResult, ERR_OK);
    return inst;
}

RTS_RESULT TlsSockDeleteInstance(void* pInstance)
{
    auto* inst = static_cast<TlsSockInstance*>(pInstance);
    if (inst == nullptr)
        return ERR_PARAMETER;
    --inst->base.iRefCount;
    delete inst;
    return ERR_OK;
}
