// The certificate store: the certificates the system trusts, distrusts, owns
// or has set aside, as DER files under "$.pki$" and as sorted lists in memory,
// and the one judge of certificates (TLS peers, CMS and time-stamp signers).
//
// Thread rules: any thread. One read-write lock guards every list: searches
// and verifications share it, additions and removals take it alone. No user
// callback runs under it; the store-change event is posted after it is left.
#pragma once

#include "security/CmpOpenSSL/CmpX509CertItf.h"

// Store-change event of the component; its parameter's first u16 is a trust level.
#define EVT_X509CertStoreChanged 0x10001u
#define EVTPARAMID_X509CertStoreChanged 1u
#define EVTVERSION_X509CertStoreChanged 1u
typedef struct {
    RTS_UI16 ui16TrustLevel;
} EVTPARAM_X509CertStoreChanged;

// Quarantine caps (settings "CmpOpenSSL": "QuarantineMaxCount",
// "QuarantineMaxBytes"): a rejected certificate beyond them is refused with
// ERR_LIMIT_REACHED and a log line.
#define X509_QUARANTINE_MAX_COUNT_DEFAULT 100
#define X509_QUARANTINE_MAX_BYTES_DEFAULT (1024 * 1024)

// A PKCS#12 bundle whose MAC is iterated more often is refused with
// ERR_LIMIT_REACHED and a log line before its MAC is checked.
#define X509_P12_MAX_MAC_ITERATIONS 10000000L

// Search filter entries.
#define X509_FILTER_TRUST_LEVEL 0u
#define X509_FILTER_SUBJECT 1u
#define X509_FILTER_EXACT_SUBJECT 2u
#define X509_FILTER_VALID_DATES 3u
#define X509_FILTER_KEY_USAGE 4u
#define X509_FILTER_EXT_KEY_USAGE 5u
#define X509_FILTER_THUMBPRINT 6u

typedef struct {
    RTS_UI32 ui32Count;
    RtsOID* pOids;
} X509OidList;

typedef struct {
    RTS_UI16 ui16Type;
    union {
        RTS_UI16 ui16TrustLevel;
        const X509Name* pSubject; // one entry at most
        RTS_UI32 ui32KeyUsage;
        const X509OidList* pExtKeyUsage;
        const RtsByteString* pThumbprint; // 20 bytes
    } value;
} X509CertFilter;

typedef RTS_HANDLE X509CertStoreHandle;
typedef RTS_HANDLE X509CertRegistration;

RTS_API X509CertStoreHandle X509CertStoreOpen(RTS_UI32 ui32CmpId, RTS_RESULT* pResult);
RTS_API RTS_RESULT X509CertStoreClose(X509CertStoreHandle hStore);
// X509_LEVEL_UNTRUSTED to X509_LEVEL_QUARANTINE write "<40 hex of the SHA-1>.der"
// into the level's folder; a failed write takes the certificate out of the list
// again. X509_LEVEL_STORE_HANDLE keeps it with the store handle only. Already
// there: ERR_DUPLICATE.
RTS_API RTS_RESULT X509CertStoreAddCert(X509CertStoreHandle hStore, RTS_HANDLE hReserved, X509CertHandle hCert,
                                        RTS_UI16 ui16TrustLevel);
RTS_API RTS_RESULT X509CertStoreRemoveCert(X509CertStoreHandle hStore, RTS_HANDLE hReserved, X509CertHandle hCert,
                                           RTS_BOOL bDeleteKey);
RTS_API X509CertHandle X509CertStoreGetFirstCert(X509CertStoreHandle hStore, RTS_HANDLE hReserved,
                                                 RTS_UI16 ui16TrustLevel, RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertStoreGetNextCert(X509CertStoreHandle hStore, RTS_HANDLE hReserved,
                                                X509CertHandle hPrev, RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertStoreSearchGetFirst(X509CertStoreHandle hStore, const X509CertFilter* pFilter,
                                                   RTS_UI32 ui32Entries, RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertStoreSearchGetNext(X509CertStoreHandle hStore, X509CertHandle hPrev,
                                                  const X509CertFilter* pFilter, RTS_UI32 ui32Entries,
                                                  RTS_RESULT* pResult);
RTS_API X509CertRegistration X509CertStoreRegister(X509CertStoreHandle hStore, RTS_UI32 ui32UseKey,
                                                   const X509CertInfo* pTemplate, RTS_RESULT* pResult);
RTS_API RTS_RESULT X509CertStoreUnregister(X509CertStoreHandle hStore, X509CertRegistration hReg);
// The best own certificate for the registration's use: CA-issued before
// self-signed, then the later not-after, then the longer key.
RTS_API X509CertHandle X509CertStoreGetRegisteredCert(X509CertStoreHandle hStore, X509CertRegistration hReg,
                                                      RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertStoreImportP12(X509CertStoreHandle hStore, RTS_HANDLE hReserved,
                                              const RtsByteString* pBundle, const char* pszPassword,
                                              RTS_RESULT* pResult);
RTS_API X509CertHandle X509CertStoreImportP12_2(X509CertStoreHandle hStore, RTS_HANDLE hReserved,
                                                const RtsByteString* pBundle, const char* pszPassword,
                                                RTS_BOOL bExportable, RTS_RESULT* pResult);
// The password must be non-empty valid UTF-8 (empty or missing: ERR_PARAMETER).
RTS_API RTS_RESULT X509CertStoreExportP12(X509CertStoreHandle hStore, X509CertHandle hCert, RtsByteString* pOut,
                                          const char* pszPassword);
RTS_API RTS_HANDLE X509CertStoreGetFirstBackend(X509CertStoreHandle hStore, RTS_RESULT* pResult);
RTS_API RTS_HANDLE X509CertStoreGetNextBackend(X509CertStoreHandle hStore, RTS_HANDLE hPrev, RTS_RESULT* pResult);
RTS_API RTS_RESULT X509CertStorGetBackendInfo(X509CertStoreHandle hStore, RTS_HANDLE hBackend, void* pInfo);
RTS_API RTS_RESULT X509CertVerify(X509CertStoreHandle hStore, X509CertHandle hCert);
// Time in ms since 1970, 0 for now. A failure puts the certificate into quarantine.
RTS_API RTS_RESULT X509CertVerify2(X509CertStoreHandle hStore, X509CertHandle hCert, RTS_UI64 ui64Time);
