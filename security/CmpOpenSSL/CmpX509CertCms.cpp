// CMS decryption and signature verification, time-stamp responses, and the
// OpenSSL verify callback through which the certificate store judges signers.
#include <openssl/pem.h> // before cms.h, which declares its PEM functions only after it
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include <cstring>

#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

namespace rts::openssl {

namespace {
// Per thread: the store handle of the running time-stamp verification, and
// the store's verdict for the chain OpenSSL is building now.
thread_local RTS_UINTPTR t_store = ~(RTS_UINTPTR)0; // a handle; constant so it needs no thread start-up code
thread_local const X509_STORE_CTX* t_ctx = nullptr;
thread_local const X509* t_cert = nullptr;
thread_local RTS_RESULT t_verdict = ERR_OK;

// The cache is keyed by addresses, and a later verification may get a context or certificate at an
// address used before. Clearing both pointers before and after a run keeps an old verdict from
// answering for a new chain.
void ForgetVerdict()
{
    t_ctx = nullptr;
    t_cert = nullptr;
}

// Errors that only say OpenSSL found no trust anchor: its own store is empty
// on purpose, so the certificate store answers them.
bool IsTrustError(int err)
{
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// The BIO reads the caller's bytes in place, so the buffer must outlive it. The cast relies on
// HasData having passed: a negative length would make OpenSSL measure the data with strlen.
BIO* MemIn(const RtsByteString* p) { return BIO_new_mem_buf(p->pByData, (int)p->ui32Len); }

// The upper limit is the largest int, the length type that BIO_new_mem_buf takes in MemIn.
bool HasData(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ui32Len != 0 && p->ui32Len <= 0x7FFFFFFF; }
bool HasRoom(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ui32MaxLen != 0; }

// Returns null for a failed BIO, an unknown format and unparsable input alike. The caller owns the
// result.
CMS_ContentInfo* ReadCms(const RtsByteString* pIn, RTS_UI16 ui16Format)
{
    BIO* b = MemIn(pIn);
    CMS_ContentInfo* cms = nullptr;
    if (b != nullptr && ui16Format == X509_FORMAT_DER)
        cms = d2i_CMS_bio(b, nullptr);
    else if (b != nullptr && ui16Format == X509_FORMAT_PEM)
        cms = PEM_read_bio_CMS(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return cms;
}

// Shutdown is accepted here as well as the ready state, whereas creating certificates requires the
// ready state.
RTS_RESULT CheckStore(const char* pszName, RTS_HANDLE hStore)
{
    RTS_RESULT r = CmpOpenSSLCheckState(pszName, CMPOPENSSL_MASK_READY_OR_SHUTDOWN);
    if (r != ERR_OK)
        return r;
    return StoreHandleValid(hStore) ? ERR_OK : ERR_INVALID_HANDLE;
}
} // namespace

void SetThreadStore(RTS_HANDLE hStore) { t_store = (RTS_UINTPTR)hStore; }

// OpenSSL's own verdicts on purpose, key usage, dates and signatures stand;
// only "no trust anchor" is handed to the certificate store, which then
// decides for the certificate under verification.
int StoreBackedVerifyCallback(int ok, X509_STORE_CTX* ctx)
{
    int err = X509_STORE_CTX_get_error(ctx);
    // An expired certificate or a wrong purpose ends here, with OpenSSL's own error code left in
    // the context.
    if (!ok && !IsTrustError(err))
        return 0;
    // This is the certificate the chain is built for, not the one at the current depth, so all
    // callbacks for one chain share one cache key.
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    if (cert == nullptr)
        return 0;
    // For a self-signed signer, the first call arrives with ok 0 and a trust error, and the store
    // is asked. The following calls for the same chain find both pointers equal and reuse
    // t_verdict.
    if (t_ctx != ctx || t_cert != cert) {
        if (ok)
            return 1; // the store is asked once, when OpenSSL finds no anchor
        t_ctx = ctx;
        t_cert = cert;
        t_verdict = StoreVerify(RTS_INVALID_HANDLE, cert, X509_STORE_CTX_get0_untrusted(ctx), 0);
        // Rejected certificates are quarantined just while a store handle is set on this thread,
        // as the time-stamp verification does around its run.
        if (t_verdict != ERR_OK && (RTS_HANDLE)t_store != RTS_INVALID_HANDLE)
            StoreQuarantine(cert);
    }
    if (t_verdict != ERR_OK) {
        // Replaces the trust error, so that the context shows that the application refused the
        // chain.
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

} // namespace rts::openssl

using namespace rts::openssl;

RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, X509CertHandle hCert, const RtsByteString* pIn, RTS_UI16 ui16Format,
                              RtsByteString* pOut)
{
    RTS_RESULT r = CheckStore("X509CertCmsDecrypt", hStore);
    if (r != ERR_OK)
        return r;
    if (!HasData(pIn) || !HasRoom(pOut))
        return ERR_PARAMETER;
    auto c = CertAcquire(hCert);
    if (c == nullptr || !c->hasKey)
        return ERR_PARAMETER;
    CryptoKey key{};
    if (PrivateKeyOf(c->x, &key) != ERR_OK)
        return ERR_PARAMETER;
    EVP_PKEY* pkey = KeyAcquire(&key);
    // A missing key object and an unreadable message both leave cms null and end as ERR_PARAMETER;
    // ERR_FAILED is kept for a decryption that was tried.
    CMS_ContentInfo* cms = pkey != nullptr ? ReadCms(pIn, ui16Format) : nullptr;
    if (cms == nullptr) {
        r = ERR_PARAMETER;
    } else {
        BIO* out = BIO_new(BIO_s_mem());
        // Passing the certificate lets OpenSSL pick the matching recipient entry in the message.
        // The plaintext goes to a memory BIO first, and ToOut runs just when decryption succeeded.
        r = out != nullptr && CMS_decrypt(cms, pkey, c->x, nullptr, out, 0) == 1 ? ToOut(out, pOut) : ERR_FAILED;
        BIO_free(out);
    }
    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(pkey);
    CryptoKeyExit(&key);
    ClearErrors();
    return r;
}

RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, const RtsByteString* pSigned, RTS_UI16 ui16Format,
                              const RtsByteString* pDetached, RtsByteString* pContentOut, X509CertHandle* phSigner)
{
    // Set before the first check, so that each error return leaves the caller with an invalid
    // handle.
    if (phSigner != nullptr)
        *phSigner = RTS_INVALID_HANDLE;
    RTS_RESULT r = CheckStore("X509CertCmsVerify", hStore);
    if (r != ERR_OK)
        return r;
    if (!HasData(pSigned))
        return ERR_PARAMETER;
    X509_STORE* st = SharedVerifyStore();
    if (st == nullptr)
        return ERR_FAILED;
    CMS_ContentInfo* cms = ReadCms(pSigned, ui16Format);
    if (cms == nullptr) {
        ClearErrors();
        return ERR_PARAMETER;
    }
    BIO* in = nullptr;
    BIO* out = nullptr;
    // A detached signature needs the signed data from pDetached and writes no content. With
    // embedded content pDetached is ignored, and pContentOut must have room even if the caller
    // wants just the verdict.
    if (CMS_is_detached(cms)) {
        if (!HasData(pDetached))
            r = ERR_PARAMETER;
        else
            in = MemIn(pDetached);
    } else if (!HasRoom(pContentOut)) {
        r = ERR_PARAMETER;
    } else {
        out = BIO_new(BIO_s_mem());
    }
    // With the parameters accepted, one of the two BIOs must exist; both null means the allocation
    // failed.
    if (r == ERR_OK && in == nullptr && out == nullptr)
        r = ERR_NO_MEMORY;
    if (r == ERR_OK) {
        // ERR_peek_error returns the oldest queued error, so leftovers from earlier calls would be
        // mistaken for the reason this verification failed.
        ClearErrors();
        ForgetVerdict();
        // No extra certificates are passed, so the signer's must be inside the message. CMS_BINARY
        // keeps OpenSSL from translating the content as MIME text, which would change the bytes
        // that are hashed.
        if (CMS_verify(cms, nullptr, st, in, out, CMS_BINARY) != 1) {
            unsigned long e = ERR_peek_error();
            r = ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_CERTIFICATE_VERIFY_ERROR
                    ? ERR_X509_SIGNER_NOT_TRUSTED
                    : ERR_X509_SIGNATURE_NOT_VERIFIED;
        } else if (out != nullptr) {
            r = ToOut(out, pContentOut);
        }
        ForgetVerdict();
    }
    if (r == ERR_OK && phSigner != nullptr) {
        // CMS_get0_signers returns a new stack whose certificates still belong to cms. Hence just
        // the stack is freed, and the handle is made before cms is released. With three signers,
        // the one at index 2 is reported.
        STACK_OF(X509)* signers = CMS_get0_signers(cms);
        int n = sk_X509_num(signers);
        if (n > 0)
            *phSigner = CertFromCopy(sk_X509_value(signers, n - 1), X509_LEVEL_NOT_IN_STORE, false, nullptr);
        sk_X509_free(signers);
    }
    BIO_free(in);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    ClearErrors();
    return r;
}

RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, const RtsByteString* pSigned, RTS_UI16 ui16Format,
                             const RtsByteString* pDetached, RtsByteString* pContentOut)
{
    return X509CertCmsVerify2(hStore, pSigned, ui16Format, pDetached, pContentOut, nullptr);
}

RTS_RESULT X509CertVerify3161TimestampResponse(RTS_HANDLE hStore, const RtsByteString* pResponse,
                                               const RtsByteString* pData, const RtsByteString* pImprint,
                                               RTS_UI64* pui64Time)
{
    RTS_RESULT r = CheckStore("X509CertVerify3161TimestampResponse", hStore);
    if (r != ERR_OK)
        return r;
    // Either the data or its hash is enough; if both are given, the data is used and the imprint
    // is ignored.
    if (!HasData(pResponse) || (!HasData(pData) && !HasData(pImprint)))
        return ERR_PARAMETER;
    BIO* b = MemIn(pResponse);
    TS_RESP* resp = b != nullptr ? d2i_TS_RESP_bio(b, nullptr) : nullptr;
    BIO_free(b);
    if (resp == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    // This store holds no certificates, so chain building ends in a trust error and the callback
    // asks the certificate store.
    X509_STORE* st = X509_STORE_new();
    if (ctx == nullptr || st == nullptr) {
        TS_VERIFY_CTX_free(ctx);
        X509_STORE_free(st);
        TS_RESP_free(resp);
        return ERR_NO_MEMORY;
    }
    X509_STORE_set_verify_cb(st, RTS_NOTHROW_FN(StoreBackedVerifyCallback)); // a throw rejects
    // The token and its certificate stack are borrowed from resp, which must stay alive until
    // verification is over. The type check comes first because d.sign is valid just for signed
    // PKCS7 content.
    PKCS7* token = TS_RESP_get_token(resp);
    STACK_OF(X509)* certs = token != nullptr && PKCS7_type_is_signed(token) && token->d.sign != nullptr
                                ? token->d.sign->cert
                                : nullptr;
    TsVerifyCtxSetCerts(ctx, certs);
    bool ok = true;
    if (HasData(pData)) {
        BIO* data = MemIn(pData);
        ok = data != nullptr;
        if (ok)
            TS_VERIFY_CTX_set_data(ctx, data); // owned by the context
        // TS_VFY_DATA makes OpenSSL hash the data with the algorithm named in the token and
        // compare the result with the token's imprint.
        TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA | TS_VFY_SIGNER);
    } else {
        // The context releases the imprint with OPENSSL_free, so it needs its own heap copy
        // instead of the caller's buffer.
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(pImprint->ui32Len));
        ok = copy != nullptr;
        if (ok) {
            std::memcpy(copy, pImprint->pByData, pImprint->ui32Len);
            TS_VERIFY_CTX_set_imprint(ctx, copy, (long)pImprint->ui32Len); // owned by the context
        }
        TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_SIGNER);
    }
    // Handed over before ok is tested, so that freeing the context releases the store on both
    // paths.
    TS_VERIFY_CTX_set_store(ctx, st); // owned by the context
    if (!ok) {
        r = ERR_NO_MEMORY;
    } else {
        // The callback has no parameter for the store handle, so it travels through the thread
        // variable. It is reset afterwards, or a later verification on this thread would
        // quarantine on behalf of this store.
        SetThreadStore(hStore);
        ForgetVerdict();
        r = TS_RESP_verify_response(ctx, resp) == 1 ? ERR_OK : ERR_X509_SIGNATURE_NOT_VERIFIED;
        ForgetVerdict();
        SetThreadStore(RTS_INVALID_HANDLE);
    }
    // The time is written after successful verification; on failure the caller's variable stays
    // untouched.
    if (r == ERR_OK && pui64Time != nullptr) {
        TS_TST_INFO* tst = TS_RESP_get_tst_info(resp);
        *pui64Time = tst != nullptr ? TimeMs(TS_TST_INFO_get_time(tst)) : 0;
    }
    // Without this, the context and the response would both free the same certificate stack.
    TsVerifyCtxSetCerts(ctx, nullptr); // the certificates belong to the response
    TS_VERIFY_CTX_free(ctx);
    TS_RESP_free(resp);
    ClearErrors();
    return r;
}
