// What the certificate functions and the certificate store share inside the
// component: the certificate handle objects, the store's verification and
// quarantine, and the conversions between name lists and OpenSSL names.
// Thread rules: as the functions say.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>

#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "security/CmpOpenSSL/CmpX509CertStoreItf.h"

namespace rts::openssl {

// The object behind a certificate handle; the certificate never changes.
struct CertObj {
    X509* x = nullptr; // one reference, released with the object
    std::atomic<RTS_UI16> trust{X509_LEVEL_NOT_IN_STORE};
    std::atomic<bool> hasKey{false};
    ~CertObj();
};

// The handle's object (a counted reference), or empty for anything else.
std::shared_ptr<CertObj> CertAcquire(X509CertHandle h);
// Retires every certificate handle (at the component's exit).
void CertCloseAll();
// A new handle over a private copy of the certificate (decoded from its DER
// form, extensions evaluated); RTS_INVALID_HANDLE with the result on failure.
X509CertHandle CertFromCopy(const X509* x, RTS_UI16 trust, bool hasKey, RTS_RESULT* pResult);
// A new handle taking over one reference of x.
X509CertHandle CertAdopt(X509* x, RTS_UI16 trust, bool hasKey, RTS_RESULT* pResult);
// A decoded private copy, extensions evaluated; null when it cannot be made.
X509* CertCopy(const X509* x);
// The 40 lower-case hex digits of the certificate's SHA-1.
bool CertThumbprintText(const X509* x, char (&text)[41]);

// The store's judgement of x with the given untrusted intermediates (null:
// the store handle's level-6 list; both may be absent); time in ms, 0 now.
RTS_RESULT StoreVerify(RTS_HANDLE hStore, X509* x, STACK_OF(X509)* pChain, RTS_UI64 ui64TimeMs);
// Puts x into quarantine (capped); ERR_DUPLICATE when it is there already.
RTS_RESULT StoreQuarantine(X509* x);
// Whether the store handle is live.
bool StoreHandleValid(RTS_HANDLE hStore);
// The empty OpenSSL store whose verify callback asks the certificate store;
// null before the component is set up.
X509_STORE* SharedVerifyStore();
// The OpenSSL store verify callback that asks the certificate store; the
// store handle of the running verification is the calling thread's.
int StoreBackedVerifyCallback(int ok, X509_STORE_CTX* ctx);
void SetThreadStore(RTS_HANDLE hStore);

// An OpenSSL name from a name list (null entries: an empty name); null on failure.
X509_NAME* NameFromList(const X509Name* pName);

// Object identifiers, texts and records (allocations tagged with the component).
const RTS_UI8* OidBytes(const RtsOID* o);
RTS_RESULT OidSet(RtsOID* o, const unsigned char* p, size_t n);
RTS_RESULT OidFromObj(RtsOID* o, const ASN1_OBJECT* obj);
ASN1_OBJECT* OidToObj(const RtsOID* o);
bool OidEquals(const RtsOID* a, const ASN1_OBJECT* b);
char* TextCopy(const unsigned char* p, int n);
void FreeData(void* p);
// Milliseconds since 1970; 0 for no or a bad time.
RTS_UI64 TimeMs(const ASN1_TIME* t);
// The record's key-usage bits (0 without the extension).
RTS_UI32 KeyUsageOf(X509* x);
RTS_RESULT FillInfo(X509CertInfo* info, X509* x);
// Whether every given OID is among the certificate's extended key usages.
bool HasEkus(X509* x, RTS_UI32 count, const RtsOID* oids);
// A memory adapter's bytes into an output (no data: size query; too small:
// ERR_BUFFER_TOO_SMALL with the needed size).
RTS_RESULT ToOut(BIO* b, RtsByteString* pOut);
// The SHA-1 of the DER SubjectPublicKeyInfo: the id of the key's file.
RTS_RESULT PublicKeyId(X509* x, RTS_UI8 (&id)[20]);
// The stored private key that matches the certificate.
RTS_RESULT PrivateKeyOf(X509* x, CryptoKey* pKey);

// Decoders of what the store reads from outside (folders, bundles); null for
// anything that is not one whole object within the size cap.
X509* DecodeStoreCert(const RTS_UI8* p, size_t n);
X509_CRL* DecodeStoreCrl(const RTS_UI8* p, size_t n);
PKCS12* DecodeP12(const RTS_UI8* p, size_t n);

// The store's hook handler, run by the component's hook function.
RTS_RESULT X509Hook(RTS_UI32 ulHook);
// The component's own store handle (for the TLS verify callback).
RTS_HANDLE OwnStore();

} // namespace rts::openssl
