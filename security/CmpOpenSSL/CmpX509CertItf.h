// X.509 certificates: handles made from DER or PEM bytes, their encoding, the
// information record that describes a certificate without OpenSSL types,
// host, address, date and key-usage checks, creation of key pairs with
// requests or self-signed certificates, CMS decryption and signature checks,
// and time-stamp responses. Certificates are judged by the certificate store
// (CmpX509CertStoreItf.h).
//
// Thread rules: any thread. A handle's certificate is never changed after it
// is made; a handle stays usable by a thread that holds it while another
// thread closes it (the object lives until its last user is done).
#pragma once

#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

// Formats of certificates, requests and CMS structures.
#define X509_FORMAT_DER 0u
#define X509_FORMAT_PEM 1u

// Trust levels (kept by the certificate store).
#define X509_LEVEL_UNTRUSTED 1u
#define X509_LEVEL_TRUSTED 2u
#define X509_LEVEL_OWN 3u
#define X509_LEVEL_QUARANTINE 4u
#define X509_LEVEL_NOT_IN_STORE 5u
#define X509_LEVEL_STORE_HANDLE 6u

// Result codes of this interface beyond the common set.
#define ERR_X509_SIGNATURE_NOT_VERIFIED 30u
#define ERR_X509_SIGNER_NOT_TRUSTED 1818u

// Key-usage bits of X509CertInfo.
#define X509_KU_DIGITAL_SIGNATURE 0x001u
#define X509_KU_NON_REPUDIATION 0x002u
#define X509_KU_KEY_ENCIPHERMENT 0x004u
#define X509_KU_DATA_ENCIPHERMENT 0x008u
#define X509_KU_KEY_AGREEMENT 0x010u
#define X509_KU_KEY_CERT_SIGN 0x020u
#define X509_KU_CRL_SIGN 0x040u
#define X509_KU_ENCIPHER_ONLY 0x080u
#define X509_KU_DECIPHER_ONLY 0x100u

// Alternative-name types. An IP address entry holds IPv4 only; other address
// lengths (IPv6) come out as an entry of type 0.
#define X509_ALTNAME_NONE 0u
#define X509_ALTNAME_EMAIL 1u
#define X509_ALTNAME_DNS 2u
#define X509_ALTNAME_URI 6u
#define X509_ALTNAME_IP 7u
#define X509_ALTNAME_RID 8u

#define X509_OID_INLINE 16u

// An object identifier: the content octets of its DER form, inline up to 16
// bytes, else in an allocation of its own.
typedef struct {
    RTS_UI32 ui32Len;
    union {
        RTS_UI8 abyInline[X509_OID_INLINE];
        RTS_UI8* pbyData;
    } data;
    RTS_UI32 ui32Reserved;
} RtsOID;
static_assert(sizeof(RtsOID) == 32, "object identifiers are 32 bytes");

typedef struct {
    RtsOID type;
    char* pszValue; // the value bytes as stored, zero-terminated
} X509NameEntry;

typedef struct {
    RTS_UI32 ui32Count;
    X509NameEntry* pEntries;
} X509Name;
static_assert(sizeof(X509Name) == 16, "name lists are 16 bytes");

typedef struct {
    RTS_UI16 ui16Type;
    union {
        char* pszText;    // e-mail, DNS name, URI
        RTS_UI8 abyIP[4]; // IPv4 address
        RtsOID oid;       // registered id
    } value;
} X509AltName;

typedef struct {
    RTS_UI32 ui32Size; // X509_CERT_INFO_SIZE
    X509Name issuer;
    X509Name subject;
    RTS_UI32 ui32AltNames;
    X509AltName* pAltNames;
    RTS_UI64 ui64NotBefore; // ms since 1970, UTC
    RTS_UI64 ui64NotAfter;
    RTS_UI32 ui32KeyUsage;
    RTS_UI32 ui32ExtKeyUsages;
    RtsOID* pExtKeyUsages;
    RtsOID signatureAlgorithm;
} X509CertInfo;
#define X509_CERT_INFO_SIZE 120u
static_assert(sizeof(X509CertInfo) == X509_CERT_INFO_SIZE, "the information record is 120 bytes");

// ---- handles ------------------------------------------------------------------------
// Format 0 DER, 1 PEM; no data: ERR_PARAMETER; undecodable: ERR_FAILED.
RTS_API X509CertHandle X509ParseCertificate(const RtsByteString* pBytes, RTS_UI16 ui16Format, RTS_RESULT* pResult);
RTS_API RTS_RESULT X509CertClose(X509CertHandle hCert);
// An output without data is a size query; too small: ERR_BUFFER_TOO_SMALL with
// the needed size in the used length (DER and PEM alike).
RTS_API RTS_RESULT X509CertGetBinary(X509CertHandle hCert, RTS_UI16 ui16Format, RtsByteString* pOut);
RTS_API RTS_RESULT X509CertGetContent(X509CertHandle hCert, X509CertInfo* pInfo);
RTS_API RTS_RESULT X509CertInfoInit(X509CertInfo* pInfo, RTS_UI32 ui32Size);
RTS_API RTS_RESULT X509CertInfoExit(X509CertInfo* pInfo);
RTS_API RTS_I32 X509CertCompare(X509CertHandle hA, X509CertHandle hB);

// ---- checks ---------------------------------------------------------------------------
RTS_API RTS_I32 X509CertCheckHost(X509CertHandle hCert, const char* pszHost, RTS_UI32 ui32Flags, RTS_RESULT* pResult);
RTS_API RTS_I32 X509CertCheckIP(X509CertHandle hCert, const RTS_UI8* pbyIPv4, RTS_UI32 ui32Flags, RTS_RESULT* pResult);
RTS_API RTS_I32 X509CertHasExtendedKeyUsage(X509CertHandle hCert, RTS_UI32 ui32Count, const RtsOID* pOids,
                                            RTS_RESULT* pResult);
RTS_API RTS_I32 X509CertIsDateValid(X509CertHandle hCert, RTS_RESULT* pResult);
// By names only; the signature is not examined.
RTS_API RTS_I32 X509CertIsSelfSigned(X509CertHandle hCert, RTS_RESULT* pResult);
// The SHA-1 of the DER certificate (algorithm RTSCRYPTOID_SHA1, 20 bytes).
RTS_API RTS_RESULT X509CertGetThumbprint(X509CertHandle hCert, RTS_UI32* pui32Algo, RtsByteString* pOut);

// ---- keys -------------------------------------------------------------------------------
RTS_API RTS_RESULT X509CertGetPublicKey(X509CertHandle hCert, CryptoKey* pKey);
// Only own certificates have a key; it is found by the SHA-1 of the
// certificate's public key and must match the certificate.
RTS_API RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, X509CertHandle hCert, CryptoKey* pKey);
RTS_API RTS_RESULT X509CertKeyClose(CryptoKey* pKey);

// ---- creation -----------------------------------------------------------------------------
// The request's key is stored among the private keys; the request is the
// caller's (CryptoRtsByteStringExit).
RTS_API RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE hReserved, const X509CertInfo* pTemplate,
                                     RTS_I32 iKeyBits, RTS_UI16 ui16Format, RtsByteString* pOut);
RTS_API RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hStore, RTS_HANDLE hReserved, const X509CertInfo* pTemplate,
                                          RTS_I32 iKeyBits, RTS_UI16 ui16Format, RtsByteString* pOut);
// Makes a CA certificate (path length 0) with a random serial, stores its key
// and adds it to the store as own certificate.
RTS_API X509CertHandle X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hReserved, const X509CertInfo* pTemplate,
                                                RTS_I32 iKeyBits, RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertCreateSelfSignedAsync(RTS_HANDLE hStore, RTS_HANDLE hReserved,
                                                     const X509CertInfo* pTemplate, RTS_I32 iKeyBits,
                                                     RTS_RESULT* pResult);

// ---- CMS and time stamps ---------------------------------------------------------------
RTS_API RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, X509CertHandle hCert, const RtsByteString* pIn,
                                      RTS_UI16 ui16Format, RtsByteString* pOut);
// The signer must be trusted by the store (else ERR_X509_SIGNER_NOT_TRUSTED);
// a bad signature gives ERR_X509_SIGNATURE_NOT_VERIFIED.
RTS_API RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, const RtsByteString* pSigned, RTS_UI16 ui16Format,
                                     const RtsByteString* pDetached, RtsByteString* pContentOut);
RTS_API RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, const RtsByteString* pSigned, RTS_UI16 ui16Format,
                                      const RtsByteString* pDetached, RtsByteString* pContentOut,
                                      X509CertHandle* phSigner);
// A DER time-stamp response over the data, or (without data) over the message
// imprint; its signer must be trusted by the store and marked for time stamping.
RTS_API RTS_RESULT X509CertVerify3161TimestampResponse(RTS_HANDLE hStore, const RtsByteString* pResponse,
                                                       const RtsByteString* pData, const RtsByteString* pImprint,
                                                       RTS_UI64* pui64Time);

// ---- object identifiers ------------------------------------------------------------------
// Numeric dotted text only.
RTS_API RTS_RESULT RtsOIDCreate(const char* pszText, RtsOID* pOid);
RTS_API RTS_RESULT RtsOIDClear(RtsOID* pOid);
// The text, zero-terminated, into the output's capacity; a text that does not
// fit gives ERR_BUFFER_TOO_SMALL with the needed size (terminator included).
RTS_API RTS_RESULT RtsOIDGetID(const RtsOID* pOid, RtsByteString* pOut);
RTS_API RTS_RESULT RtsOIDGetName(const RtsOID* pOid, RtsByteString* pOut);
