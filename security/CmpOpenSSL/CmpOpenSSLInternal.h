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

#include <atomic>
#include <mutex>

#include "runtime/CM/CMUtlHash.h"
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
    std::mutex providerLock; // guards provider and hasProvider
    CryptoProviderDesc provider{};
    bool hasProvider = false;
    BIO_METHOD* bioByteString = nullptr;
    BIO_METHOD* bioSysFile = nullptr;
    BIO_METHOD* bioSysSocket = nullptr;
    // crypto interface
    std::atomic<bool> exiting{false}; // a running RSA key generation stops
    std::mutex keyLock;               // a lookup and the reference it takes, against a removal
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
// An RSA key generation callback that stops once the exit has begun.
int KeygenProgress(EVP_PKEY_CTX* pCtx);
// Key-type and padding controls whose form differs between the versions.
RTS_RESULT SetRsaOaepDigest(EVP_PKEY_CTX* pCtx, const EVP_MD* pMd);
bool IsRsaKey(const EVP_PKEY* pKey);
int PKeySize(const EVP_PKEY* pKey);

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

// ---- crypto interface --------------------------------------------------------------
RTS_RESULT CryptoHook(RTS_UI32 ulHook);
// A table key with one reference for the caller (EVP_PKEY_free releases it),
// or null when the record is no key of the table.
EVP_PKEY* KeyAcquire(const CryptoKey* pKey, RTS_UI32* pulForm = nullptr, RTS_UI32* pulFlags = nullptr);
// Puts a key into the table (taking over the caller's reference) and fills the record.
RTS_RESULT KeyAdd(EVP_PKEY* pKey, RTS_UI32 ulForm, RTS_UI32 ulFlags, CryptoKey* pKeyOut);

} // namespace rts::openssl

// The I/O adapters, as the rest of the component makes them.
// A file opened with SysFileOpen in the given mode, closed when freed.
BIO* BIO_new_sysfile(const char* pszFile, RTS_UI32 ulMode);
BIO* BIO_new_rtsbytestring(void);
void BIO_rtsbytestring_set_buffers(BIO* pBio, RtsByteString* pIn, RtsByteString* pOut);
// Reading past the input asks to retry instead of reporting the end.
void BIO_rtsbytestring_set_retry_at_end(BIO* pBio, int bRetry);
// Over a socket handle; freeing the adapter closes the socket.
BIO* BIO_new_syssocket(RTS_HANDLE hSocket);

// The memory functions installed into OpenSSL.
void* OpenSSL_wrapper_malloc(size_t size, const char* file, int line);
void* OpenSSL_wrapper_realloc(void* ptr, size_t size, const char* file, int line);
void OpenSSL_wrapper_free(void* ptr, const char* file, int line);
