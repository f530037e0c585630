// Where this component meets the OpenSSL it runs on: the memory functions, the
// providers, the seeding of the generator, and the translation of OpenSSL's
// results into the kit's result codes. Every place where 1.1.1 and 3.0 differ
// is in this file, each with a one-line comment.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>
#if OPENSSL_VERSION_NUMBER < 0x30000000L
#include <openssl/dh.h>
#endif
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include "runtime/CmpLog/CmpLogItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

namespace rts::openssl {

namespace {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
OSSL_PROVIDER* s_default = nullptr;
OSSL_PROVIDER* s_legacy = nullptr;
#endif
} // namespace

RTS_RESULT InstallMemoryFunctions()
{
    // Both versions refuse once anything has been allocated; the signatures with file and line are the same.
    return CRYPTO_set_mem_functions(OpenSSL_wrapper_malloc, OpenSSL_wrapper_realloc, OpenSSL_wrapper_free) == 1
               ? ERR_OK
               : ERR_FAILED;
}

RTS_RESULT LoadProviders()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // 3.0 keeps DES and the old PKCS#12 ciphers in the legacy provider; loading it stops the implicit default, so both.
    if (s_default == nullptr)
        s_default = OSSL_PROVIDER_load(nullptr, "default");
    if (s_legacy == nullptr)
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (s_legacy == nullptr)
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_WARNING, ERR_NOT_SUPPORTED, 0,
               "CmpOpenSSL: legacy algorithms (DES) are not available.");
    ClearErrors();
    return s_default != nullptr ? ERR_OK : ERR_FAILED;
#else
    // 1.1.1 has every cipher built in.
    return ERR_OK;
#endif
}

void UnloadProviders()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Providers exist only in 3.0.
    if (s_legacy != nullptr)
        OSSL_PROVIDER_unload(s_legacy);
    if (s_default != nullptr)
        OSSL_PROVIDER_unload(s_default);
    s_legacy = s_default = nullptr;
#endif
}

RTS_RESULT SeedGenerator(const ICryptoProvider* pItf)
{
    // 1.1.1's entropy callbacks (rand_pool_*) are internals that 3.0 renamed and hid, and 3.0 removed the
    // RAND_DRBG callbacks; the provider's bytes are mixed in with RAND_add, on top of the OS's own entropy.
    if (pItf == nullptr || (void*)pItf == (void*)RTS_INVALID_HANDLE || pItf->pfGenerateRandom == nullptr)
        return ERR_FAILED;
    RTS_UI32 got = 0;
    while (got < CMPOPENSSL_SEED_BYTES) {
        RTS_UI8 piece[8];
        RTS_UI64 bits = 0;
        if (pItf->pfGenerateRandom(pItf->ulInstance, piece, sizeof(piece), &bits) != ERR_OK || bits == 0) {
            OPENSSL_cleanse(piece, sizeof(piece));
            return ERR_FAILED;
        }
        RAND_add(piece, (int)sizeof(piece), (double)(bits > 64 ? 64 : bits) / 8.0);
        OPENSSL_cleanse(piece, sizeof(piece));
        got += sizeof(piece);
    }
    return RAND_status() == 1 ? ERR_OK : ERR_FAILED;
}

bool GeneratorSeeded()
{
    // 3.0 answers RAND_status 1 from OS entropy alone, so "no provider" is checked explicitly in both versions.
    State& s = S();
    {
        rts::RtsLockGuard g(s.providerLock);
        if (!s.hasProvider)
            return false;
    }
    return RAND_status() == 1;
}

void ClearErrors()
{
    while (ERR_get_error() != 0) {
    }
}

RTS_RESULT MapVerifyResult(long lVerify)
{
    if (lVerify == X509_V_OK)
        return ERR_OK;
    if (lVerify >= 2 && lVerify <= 49)
        return (RTS_RESULT)(1791 + lVerify);
    if (lVerify == X509_V_ERR_APPLICATION_VERIFICATION)
        return ERR_TLS_CERT_REJECTED;
    if (lVerify >= 51 && lVerify <= 54)
        return (RTS_RESULT)(1790 + lVerify);
    return ERR_TLS_CERT_LAST;
}

namespace {
// What the error queue says about a library failure (it is emptied on the way).
enum class QueueCause { Other, Certificate, UnexpectedEof };
QueueCause DrainQueue()
{
    QueueCause cause = QueueCause::Other;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (ERR_GET_LIB(e) != ERR_LIB_SSL)
            continue;
        int reason = ERR_GET_REASON(e);
        if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
            cause = QueueCause::Certificate;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        // 3.0 reports a peer gone without close_notify as a library error; 1.1.1 as SSL_ERROR_SYSCALL.
        else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING && cause == QueueCause::Other)
            cause = QueueCause::UnexpectedEof;
#endif
    }
    return cause;
}
} // namespace

RTS_RESULT MapSslError(const SSL* pSsl, int iReturn)
{
    RTS_RESULT r;
    switch (SSL_get_error(pSsl, iReturn)) {
    case SSL_ERROR_NONE:
        r = ERR_OK;
        break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP: {
        // the verification result counts only for a certificate failure: a
        // protocol or record error must not read as success or as a certificate code
        QueueCause cause = DrainQueue();
        long v = SSL_get_verify_result(pSsl);
        if (cause == QueueCause::Certificate && v != X509_V_OK)
            r = MapVerifyResult(v);
        else if (cause == QueueCause::UnexpectedEof)
            r = ERR_TLS_SYSCALL;
        else
            r = ERR_FAILED;
        break;
    }
    case SSL_ERROR_WANT_READ:
        r = ERR_TLS_WANT_READ;
        break;
    case SSL_ERROR_WANT_WRITE:
        r = ERR_TLS_WANT_WRITE;
        break;
    case SSL_ERROR_SYSCALL:
        r = ERR_TLS_SYSCALL;
        break;
    case SSL_ERROR_ZERO_RETURN:
        r = ERR_TLS_CLOSED;
        break;
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        r = ERR_TLS_WANT_CONNECT;
        break;
    default:
        r = ERR_FAILED;
        break;
    }
    ClearErrors();
    return r;
}

EVP_PKEY* ReadDhParams(BIO* pBio)
{
    // PEM_read_bio_Parameters reads "DH PARAMETERS" and "X9.42 DH PARAMETERS" in both versions.
    EVP_PKEY* p = PEM_read_bio_Parameters(pBio, nullptr);
    if (p == nullptr) {
        BIO_reset(pBio);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        // 3.0 decodes DER parameters into a key object; 1.1.1 only has the DH structure.
        p = d2i_KeyParams_bio(EVP_PKEY_DH, nullptr, pBio);
#else
        if (DH* dh = d2i_DHparams_bio(pBio, nullptr)) {
            p = EVP_PKEY_new();
            if (p == nullptr || EVP_PKEY_assign_DH(p, dh) != 1) {
                DH_free(dh);
                EVP_PKEY_free(p);
                p = nullptr;
            }
        }
#endif
    }
    if (p != nullptr && EVP_PKEY_base_id(p) != EVP_PKEY_DH && EVP_PKEY_base_id(p) != EVP_PKEY_DHX) {
        EVP_PKEY_free(p);
        p = nullptr;
    }
    ClearErrors();
    return p;
}

bool DhParamsSafe(EVP_PKEY* pParams)
{
    // Both versions: the full check of p and g (DH_check's return alone passes a composite p).
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pParams, nullptr);
    bool ok = c != nullptr && EVP_PKEY_param_check(c) == 1;
    EVP_PKEY_CTX_free(c);
    ClearErrors();
    return ok;
}

RTS_RESULT SetTmpDh(SSL_CTX* pCtx, EVP_PKEY* pParams)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // 3.0 takes a key object (and its reference); 1.1.1 takes the DH structure and copies it.
    EVP_PKEY_up_ref(pParams);
    if (SSL_CTX_set0_tmp_dh_pkey(pCtx, pParams) != 1) {
        EVP_PKEY_free(pParams);
        ClearErrors();
        return ERR_FAILED;
    }
    return ERR_OK;
#else
    return SSL_CTX_set_tmp_dh(pCtx, EVP_PKEY_get0_DH(pParams)) == 1 ? ERR_OK : ERR_FAILED;
#endif
}

void RaiseFileOpenError(bool bBadMode)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // ERR_raise is 3.0's; 1.1.1 spells it with the per-library macros and a function code.
    if (bBadMode)
        ERR_raise(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE);
    else
        ERR_raise(ERR_LIB_SYS, 0);
#else
    if (bBadMode)
        BIOerr(BIO_F_FILE_CTRL, BIO_R_BAD_FOPEN_MODE);
    else
        SYSerr(SYS_F_FOPEN, 0);
#endif
}

int KeygenProgress(EVP_PKEY_CTX*)
{
    // Same callback type in both versions; returning 0 stops the generation.
    return S().exiting.load() ? 0 : 1;
}

RTS_RESULT SetRsaOaepDigest(EVP_PKEY_CTX* pCtx, const EVP_MD* pMd)
{
    // A macro in 1.1.1, a function in 3.0; both set the MGF1 digest to the OAEP digest unless told otherwise.
    return EVP_PKEY_CTX_set_rsa_oaep_md(pCtx, pMd) > 0 ? ERR_OK : ERR_FAILED;
}

bool IsRsaKey(const EVP_PKEY* pKey)
{
    // EVP_PKEY_id works on both; 3.0's provider keys also answer EVP_PKEY_is_a.
    return EVP_PKEY_id(pKey) == EVP_PKEY_RSA;
}

int PKeySize(const EVP_PKEY* pKey)
{
    // 1.1.1 takes a non-const key here; 3.0 takes a const one.
    return EVP_PKEY_size(const_cast<EVP_PKEY*>(pKey));
}

void TsVerifyCtxSetCerts(TS_VERIFY_CTX* pCtx, STACK_OF(X509)* pCerts)
{
    // 1.1.1 names the setter TS_VERIFY_CTS_set_certs; 3.0 adds the corrected name and keeps the old one deprecated.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    TS_VERIFY_CTX_set_certs(pCtx, pCerts);
#else
    TS_VERIFY_CTS_set_certs(pCtx, pCerts);
#endif
}

} // namespace rts::openssl
