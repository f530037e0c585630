// What the files of the component share: its module state, the OpenSSL
// adaptation (memory, random seeding, providers, result mappings), the I/O
// adapters and the crypto interface's hook handler. Only this component's
// files include it; it is the one place OpenSSL's headers enter the kit.
// Thread rules: as the functions say; the state record is read from any thread
// and changed by the hooks.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSocketItf.h"
#include "runtime/CM/CMUtlHash.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"

#define CMPOPENSSL_TAG "CmpOpenSSL"
#define CMPOPENSSL_LIB_TAG "CmpOpenSSL lib"
// Bytes drawn from the provider to seed the generator, in 8-byte pieces.
#define CMPOPENSSL_SEED_BYTES 48u
#define CMPOPENSSL_KEY_BUCKETS 17u
#define CMPOPENSSL_KEY_BLOCKS 16u
// Allocations above this many bytes go to the large-block pool when it is on.
#define CMPOPENSSL_LARGE_MIN 0x7FFFFFu
// How long an allocation waits for a busy large block, and how often it looks.
#define CMPOPENSSL_LARGE_WAIT_MS 5000u
#define CMPOPENSSL_LARGE_POLL_MS 100u

namespace rts::openssl {

struct State {
    std::atomic<RTS_UI32> state{CMPOPENSSL_STATE_LOADED};
    rts::RtsLock providerLock{RTS_RANK_SECURITY, "CmpOpenSSL provider"}; // guards provider and hasProvider
    CryptoProviderDesc provider{};
    bool hasProvider = false;
    BIO_METHOD* bioByteString = nullptr;
    BIO_METHOD* bioSysFile = nullptr;
    BIO_METHOD* bioSysSocket = nullptr;
    // crypto interface
    std::atomic<bool> exiting{false}; // a running RSA key generation stops
    // a lookup and the reference it takes, against a removal
    rts::RtsLock keyLock{RTS_RANK_SECURITY, "CmpOpenSSL keys"};
    RTS_HANDLE hKeyPool = RTS_INVALID_HANDLE;
    CMUtlHashTable keys{};
    bool keysMade = false;
};

State& S();
// Stores the maximum of the old and the new state.
void RaiseState(RTS_UI32 ulState);
// Brings the module state back to "loaded", for tests that start the component
// again in one process; OpenSSL itself stays initialised.
void ResetStateForTest();

// ---- adaptation to this OpenSSL: every difference between 1.1.1 and 3.0 ------
// Installs the kit's memory functions; ERR_FAILED when OpenSSL refuses them.
RTS_RESULT InstallMemoryFunctions();
// Loads what the algorithm table needs beyond the default algorithms.
RTS_RESULT LoadProviders();
void UnloadProviders();
// Seeds the generator from the provider's random interface; ERR_FAILED when
// there is none or it fails.
RTS_RESULT SeedGenerator(const ICryptoProvider* pItf);
// Whether the generator counts as seeded: never without a registered provider.
bool GeneratorSeeded();
// Empties the calling thread's OpenSSL error queue.
void ClearErrors();
RTS_RESULT MapSslError(const SSL* pSsl, int iReturn);
RTS_RESULT MapVerifyResult(long lVerify);
// Diffie-Hellman parameters, PEM or DER; null when the data holds none.
EVP_PKEY* ReadDhParams(BIO* pBio);
// Whether the parameters pass the full check (a prime p, a fitting g).
bool DhParamsSafe(EVP_PKEY* pParams);
RTS_RESULT SetTmpDh(SSL_CTX* pCtx, EVP_PKEY* pParams);
// An RSA key generation callback that stops once the exit has begun.
int KeygenProgress(EVP_PKEY_CTX* pCtx);
// Key-type and padding controls whose form differs between the versions.
RTS_RESULT SetRsaOaepDigest(EVP_PKEY_CTX* pCtx, const EVP_MD* pMd);
bool IsRsaKey(const EVP_PKEY* pKey);
int PKeySize(const EVP_PKEY* pKey);
// Hands a time-stamp verification its certificates (null takes them back).
void TsVerifyCtxSetCerts(TS_VERIFY_CTX* pCtx, STACK_OF(X509) * pCerts);

// ---- large-block pool --------------------------------------------------------------
void LargeBlocksCreate();
// On only while the pool exists.
void LargeBlocksEnable(bool bEnable);
bool LargeBlocksEnabled();
void* LargeBlockAlloc(size_t size);
// The size of a large block in use at that address, else 0.
size_t LargeBlockSize(void* ptr);
// Marks a large block in use free; false when the address is none.
bool LargeBlockRelease(void* ptr);
RTS_UI32 LargeBlockCount();
// Switches the pool off and frees the blocks not in use (at the component's
// exit); a block still in use stays listed until OpenSSL releases it.
void LargeBlocksTrim();

// ---- I/O adapters ---------------------------------------------------------------
RTS_RESULT BioMethodsCreate();
void BioMethodsFree();
// A "SysFile" adapter over a file the caller opened; freeing it closes the file.
BIO* BioWrapSysFile(RTS_HANDLE hFile);
// Leaves the error a failed open of a "SysFile" adapter reports.
void RaiseFileOpenError(bool bBadMode);

// ---- files of the certificate, revocation-list and key folders ---------------------
// Such a file is a certificate, a key or a revocation list: nothing bigger is one.
#define CMPOPENSSL_MAX_FOLDER_FILE (1024u * 1024u)
// The whole of a regular file within the cap, else false and nothing; a link in
// the file's place is followed only when asked for.
bool ReadFolderFile(const std::string& path, bool bFollowLinks, std::vector<RTS_UI8>& out);
// Calls fn for every entry of the folder that is no directory, with its bytes,
// or null when it is no regular file within the cap or its path is 255
// characters or more; false when the folder cannot be opened.
bool ForEachFolderFile(const std::string& dir, bool bFollowLinks,
                       const std::function<void(const std::string& path, const std::vector<RTS_UI8>* pBytes)>& fn);
// Writes the whole file into its folder: into a new file of an unguessable name
// that only the owner may use, renamed into the place of whatever held the
// name, which is replaced and never followed.
RTS_RESULT WriteFolderFile(const std::string& path, const RTS_UI8* p, size_t n);

// ---- revocation ------------------------------------------------------------------
// Verify callbacks for a revocation check over the whole chain that let a
// certificate whose issuer has no revocation list pass: at every depth, or
// above the leaf only (the leaf's issuer must then have one).
int CrlMissingAllowed(int ok, X509_STORE_CTX* ctx);
int CrlMissingAllowedAboveLeaf(int ok, X509_STORE_CTX* ctx);

// ---- TLS contexts, connections and sockets ------------------------------------------
RTS_RESULT TlsHook(RTS_UI32 ulHook);

struct TlsCtx;
// Where contexts made from a certificate get the certificate and its private
// key (each with one reference for the caller). The certificate layer installs
// its source; without one every certificate handle gives ERR_NOT_SUPPORTED.
// Gives back the source it replaces, so a test can put it back.
typedef RTS_RESULT (*PF_CertificateWithKey)(RTS_HANDLE hCert, X509** ppCert, EVP_PKEY** ppKey);
PF_CertificateWithKey SetCertificateSource(PF_CertificateWithKey pf);
RTS_RESULT CertificateWithKey(RTS_HANDLE hCert, X509** ppCert, EVP_PKEY** ppKey);
// How handshakes meet the certificate store: its verdict on a peer, a handle
// of the peer certificate for the transport's callback (closed after it), and
// the quarantine for a rejected peer. Without it a context's own trust list
// judges and rejected peers are kept by the TLS layer itself.
struct TlsCertificateStore {
    RTS_RESULT (*pfVerdict)(X509_STORE_CTX* pCtx, X509* pCert);
    RTS_HANDLE (*pfHandle)(X509* pCert);
    RTS_RESULT (*pfClose)(RTS_HANDLE hCert);
    void (*pfRejected)(X509* pCert);
};
// Returns the store it replaces.
const TlsCertificateStore* SetTlsCertificateStore(const TlsCertificateStore* pStore);
// One record for both carriers: a socket ("SysSocket" adapter) or two byte
// strings ("RtsByteString" adapter). Driven by one thread at a time.
struct TlsConn {
    RTS_UI8 kind = 0;
    RTS_UI8 state = 0;
    SSL* pSsl = nullptr; // owns the adapter, which owns the socket
    std::shared_ptr<TlsCtx> ctx;
    RTS_HANDLE hSocket = RTS_INVALID_HANDLE;
    BIO* pBio = nullptr;
    char* pszServerName = nullptr;
    RTS_I32 mode = 0;
    RTS_I32 tlsStarted = 0;
    ~TlsConn();
};

// The state check, then the handle (and, unless TLS_KIND_ANY, its kind): a
// counted reference, or empty with *pResult set.
std::shared_ptr<TlsConn> ConnCheck(const char* pszName, RTS_HANDLE hConn, RTS_UI32 ulKind, RTS_UI32 ulMask,
                                   RTS_RESULT* pResult);
// A socket connection over a non-blocking socket, which it then owns (also on failure).
RTS_HANDLE NewConnFromSocket(RTS_HANDLE hSocket, RTS_HANDLE hContext, RTS_I32 iMode, RTS_RESULT* pResult);
RTS_HANDLE NewConnFromContext(RTS_HANDLE hSocket, const std::shared_ptr<TlsCtx>& ctx, RTS_I32 iMode,
                              RTS_RESULT* pResult);
RTS_RESULT ConnAccept(TlsConn& c);
RTS_RESULT ConnConnect(TlsConn& c);
RTS_I32 ConnRead(TlsConn& c, void* pBuffer, RTS_I32 iSize, bool bPeek, RTS_RESULT* pResult);
RTS_I32 ConnWrite(TlsConn& c, const void* pData, RTS_I32 iSize, RTS_RESULT* pResult);
RTS_RESULT ConnShutdown(TlsConn& c);

// ---- crypto interface --------------------------------------------------------------
RTS_RESULT CryptoHook(RTS_UI32 ulHook);
// A table key with one reference for the caller (EVP_PKEY_free releases it),
// or null when the record is no key of the table.
EVP_PKEY* KeyAcquire(const CryptoKey* pKey, RTS_UI32* pulForm = nullptr, RTS_UI32* pulFlags = nullptr);
// Puts a key into the table (taking over the caller's reference) and fills the record.
RTS_RESULT KeyAdd(EVP_PKEY* pKey, RTS_UI32 ulForm, RTS_UI32 ulFlags, CryptoKey* pKeyOut);

} // namespace rts::openssl

// ---- the TLS socket class ------------------------------------------------------------
// Its operations; an instance's interface record holds each behind its
// exception barrier.
namespace rts::openssl::tlssock {
RTS_SOCKET_HANDLE TlsSockCreate(void*, CLASSID classId, SysSockCreateParams* pParams, RTS_RESULT* pResult);
RTS_RESULT TlsSockClose(RTS_SOCKET_HANDLE h);
RTS_RESULT TlsSockSetOption(RTS_SOCKET_HANDLE h, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32 iLength);
RTS_RESULT TlsSockGetOption(RTS_SOCKET_HANDLE h, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32* piLength);
RTS_RESULT TlsSockBind(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32 iSize);
RTS_RESULT TlsSockListen(RTS_SOCKET_HANDLE h, RTS_I32 iBacklog);
RTS_SOCKET_HANDLE TlsSockAccept(SysSockItf*, CLASSID, RTS_SOCKET_HANDLE hListen, SysSockAddress* pAddress,
                                RTS_I32* piSize, RTS_RESULT* pResult);
RTS_RESULT TlsSockConnect(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32 iSize);
RTS_RESULT TlsSockSelect(RTS_SOCKET_HANDLE, RTS_I32 iCount, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                         SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* piReady);
RTS_RESULT TlsSockShutdown(RTS_SOCKET_HANDLE h, RTS_I32 iHow);
RTS_RESULT TlsSockIoctl(RTS_SOCKET_HANDLE h, RTS_I32 iCommand, RTS_UI32* pulArg);
RTS_I32 TlsSockFdIsset(RTS_SOCKET_HANDLE h, SysSockFdSet* pSet);
RTS_RESULT TlsSockFdInit(RTS_SOCKET_HANDLE h, SysSockFdSet* pSet);
RTS_SIZE TlsSockRecv(RTS_SOCKET_HANDLE h, char* pBuffer, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult);
RTS_SIZE TlsSockSend(RTS_SOCKET_HANDLE h, const char* pData, RTS_SIZE size, RTS_I32 iFlags, RTS_RESULT* pResult);
RTS_SIZE TlsSockRecvFrom(RTS_SOCKET_HANDLE, char*, RTS_SIZE, RTS_I32, SysSockAddress*, RTS_I32, RTS_RESULT* pResult);
RTS_SIZE TlsSockSendTo(RTS_SOCKET_HANDLE, const char*, RTS_SIZE, RTS_I32, SysSockAddress*, RTS_I32,
                       RTS_RESULT* pResult);
RTS_RESULT TlsSockGetPeerName(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32* piSize);
RTS_RESULT TlsSockGetSockName(RTS_SOCKET_HANDLE h, SysSockAddress* pAddress, RTS_I32* piSize);
CLASSID TlsSockGetClassId(RTS_SOCKET_HANDLE h, RTS_RESULT* pResult);
void* TlsSockQueryInterface(void* pInstance, RTS_UI32 ulItf, RTS_RESULT* pResult);
} // namespace rts::openssl::tlssock
// How those whose type leaves it open answer a throw.
RTS_ON_THROW(rts::openssl::tlssock::TlsSockCreate, Handle)
RTS_ON_THROW(rts::openssl::tlssock::TlsSockAccept, Handle)
RTS_ON_THROW(rts::openssl::tlssock::TlsSockGetClassId, Value)
RTS_ON_THROW(rts::openssl::tlssock::TlsSockQueryInterface, Value)

// The I/O adapters, as the rest of the component makes them.
// A file opened with SysFileOpen in the given mode, closed when freed.
BIO* BIO_new_sysfile(const char* pszFile, RTS_UI32 ulMode);
BIO* BIO_new_rtsbytestring(void);
void BIO_rtsbytestring_set_buffers(BIO* pBio, RtsByteString* pIn, RtsByteString* pOut);
// Reading past the input asks to retry instead of reporting the end.
void BIO_rtsbytestring_set_retry_at_end(BIO* pBio, int bRetry);
// Reading starts again at the start of the input (new bytes were put there).
void BIO_rtsbytestring_rewind_input(BIO* pBio);
// The output was sent: its used length, written flag and write count go to 0.
void BIO_rtsbytestring_output_sent(BIO* pBio);
// Whether anything was written since the output was last sent, and how many
// write calls it took.
RTS_UI32 BIO_rtsbytestring_data_written(BIO* pBio, RTS_UI32* pulWriteCalls);
// Over a socket handle; freeing the adapter closes the socket.
BIO* BIO_new_syssocket(RTS_HANDLE hSocket);

// The memory functions installed into OpenSSL.
void* OpenSSL_wrapper_malloc(size_t size, const char* file, int line);
void* OpenSSL_wrapper_realloc(void* ptr, size_t size, const char* file, int line);
void OpenSSL_wrapper_free(void* ptr, const char* file, int line);
