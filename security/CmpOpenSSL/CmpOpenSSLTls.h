// TLS contexts and connections: contexts from the settings or from a
// certificate, connections over two caller-owned byte strings or over a socket,
// and the TLS socket class that serves the socket interface.
// Thread rules: contexts and connections may be opened and closed from any
// thread; one connection is driven by one thread at a time.
#pragma once

#include "os/SysSocket/SysSocketItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"

typedef RTS_HANDLE TlsContext;
typedef RTS_HANDLE TlsConnection;
// A peer certificate as the verify callback sees it.
typedef RTS_HANDLE X509CertHandle;
// ERR_OK accepts the peer certificate, anything else rejects it.
typedef RTS_RESULT (*TlsVerifyFunc)(X509CertHandle hCert, RTS_RESULT preVerifyResult, void* pUser);

// Methods: client 1 SSL 3.0, 2 any, 3 TLS 1.1, 4 TLS 1.2, 10 TLS 1.3;
// server 6, 7, 8, 9, 11 likewise.
#define TLS_METHOD_CLIENT_ANY 2u
#define TLS_METHOD_CLIENT_TLS12 4u
#define TLS_METHOD_CLIENT_TLS13 10u
#define TLS_METHOD_SERVER_ANY 7u
#define TLS_METHOD_SERVER_TLS12 9u
#define TLS_METHOD_SERVER_TLS13 11u

// Verify flags: negative = the method's default; bit 0 none; bit 1 peer,
// bit 2 fail without a peer certificate, bit 3 client once.
#define TLS_VERIFY_NONE 1
#define TLS_VERIFY_PEER 2
#define TLS_VERIFY_FAIL_IF_NO_PEER_CERT 4
#define TLS_VERIFY_CLIENT_ONCE 8

// Connection kinds and states.
#define TLS_KIND_SOCKET 1u
#define TLS_KIND_BUFFER 3u
#define TLS_KIND_ANY 255u
#define TLS_STATE_NEW 0u
#define TLS_STATE_ACCEPTING 1u
#define TLS_STATE_CONNECTING 2u
#define TLS_STATE_ESTABLISHED 4u
#define TLS_STATE_SHUTTING_DOWN 8u
#define TLS_STATE_SHUT_DOWN 16u
#define TLS_STATE_PLAIN 32u

// The TLS level of the socket options and its options.
#define TLS_SOCKET_LEVEL 0xFE
#define TLS_SOCKET_OPT_SERVER_NAME 0x2001
#define TLS_SOCKET_OPT_START_TLS 0x3001

#define CMPOPENSSL_MAX_CONTEXTS 10u
#define CMPOPENSSL_MAX_CONNECTIONS 100u

RTS_API TlsContext TlsCreateContext(const char* pszNamespace, RTS_RESULT* pResult);
RTS_API TlsContext TlsCreateContext2(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                     RTS_I32 iVerifyFlags, RTS_RESULT* pResult);
RTS_API TlsContext TlsCreateContext3(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                     RTS_I32 iVerifyFlags, TlsVerifyFunc pfVerify, void* pUser,
                                     RTS_RESULT* pResult);
RTS_API TlsContext TlsCreateContext2Intern(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                           RTS_I32 iVerifyFlags, TlsVerifyFunc pfVerify, void* pUser,
                                           RTS_I32 bSuppressCallback, RTS_RESULT* pResult);
RTS_API RTS_RESULT TlsFreeContext(TlsContext hContext);

RTS_API TlsConnection TlsBufferOpen(TlsContext hContext, RtsByteString* pIn, RtsByteString* pOut,
                                    RTS_RESULT* pResult);
RTS_API RTS_RESULT TlsBufferDataReveived(TlsConnection hConn);
RTS_API RTS_RESULT TlsBufferDataSent(TlsConnection hConn);
RTS_API RTS_UI32 TlsBufferDataToSendAvailable(TlsConnection hConn);
RTS_API RTS_UI32 TlsBufferNumOfWrittenBlocks(TlsConnection hConn);
// Caps a buffer connection at TLS 1.2 before its handshake (for carriers that
// expect one answer per flight); ERR_NOT_SUPPORTED when its context allows only
// later versions, ERR_PARAMETER for a bad handle.
RTS_API RTS_RESULT TlsBufferLimitToTls12(TlsConnection hConn);

RTS_API RTS_RESULT TlsAccept(TlsConnection hConn);
RTS_API RTS_RESULT TlsConnect(TlsConnection hConn);
RTS_API RTS_I32 TlsRead(TlsConnection hConn, void* pBuffer, RTS_I32 iSize, RTS_RESULT* pResult);
RTS_API RTS_I32 TlsWrite(TlsConnection hConn, const void* pData, RTS_I32 iSize, RTS_RESULT* pResult);
RTS_API RTS_RESULT TlsShutdown(TlsConnection hConn);
RTS_API RTS_RESULT TlsClose(TlsConnection hConn);

// The state of a connection (TLS_STATE_*), TLS_STATE_NEW for a bad handle.
RTS_API RTS_UI32 TlsGetConnectionState(TlsConnection hConn);
// Open connections and contexts, for the leak checks of the tests.
RTS_API RTS_UI32 TlsOpenConnections(void);
RTS_API RTS_UI32 TlsOpenContexts(void);

// The socket interface of the TLS socket class: create parameters are
// {ulKind = mode 2 (TLS from the start) or 3 (plain until started), u.pTlsParams = TlsContext}.
RTS_API void* TlsSockCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_API RTS_RESULT TlsSockDeleteInstance(void* pInstance);
