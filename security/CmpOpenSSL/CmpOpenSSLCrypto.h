// The crypto interface: operations by algorithm id over byte strings, keys
// kept in the component's key table and known to callers by a random 64-bit
// id, private key files, random bytes and Base64.
//
// Every operation except the byte-string functions, CryptoKeyInit, CryptoKeyExit
// and CryptoRtsByteStringCompare needs the component ready (else ERR_FAILED, or
// ERR_CRYPTO_NOT_READY for the raw-key and key-agreement functions). A handle
// that is no algorithm of the table, or of the wrong class, gives
// ERR_INVALID_HANDLE; null or empty required arguments give ERR_PARAMETER. On
// failure an output byte string gets used length 0 and its data cleared
// (unless it is the input's data).
//
// Thread rules: any thread. The key table has its own lock; a key stays alive
// while an operation uses it, even when another thread releases it meanwhile.
#pragma once

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

// What the raw-key and key-agreement functions answer while the component is
// not ready; the code has no name of its own in the result table.
#define ERR_CRYPTO_NOT_READY 67

// Algorithm classes (id AND 0xF000).
#define CRYPTO_SYMMETRIC 0x1000u
#define CRYPTO_ASYMMETRIC 0x2000u
#define CRYPTO_HASH 0x3000u
#define CRYPTO_HMAC 0x4000u
#define CRYPTO_SIGNATURE 0x5000u
#define CRYPTO_KDF 0x6000u
#define CRYPTO_KEY_AGREEMENT 0x7000u
#define CRYPTO_CLASS_MASK 0xF000u

// Algorithm ids.
#define RTSCRYPTOID_AES_128_CBC 4097u
#define RTSCRYPTOID_AES_128_CFB 4098u
#define RTSCRYPTOID_AES_256_CBC 4099u
#define RTSCRYPTOID_DES_CBC 4100u
#define RTSCRYPTOID_AES_256_CTR 4101u
#define RTSCRYPTOID_AES_128_CTR 4102u
#define RTSCRYPTOID_RSA_NO_PADDING 8193u
#define RTSCRYPTOID_RSA_OAEP 8194u
#define RTSCRYPTOID_RSA_PKCS1 8195u
#define RTSCRYPTOID_RSA_OAEP_SHA256 8196u
#define RTSCRYPTOID_MD5 12289u
#define RTSCRYPTOID_SHA1 12290u
#define RTSCRYPTOID_SHA224 12291u
#define RTSCRYPTOID_SHA256 12292u
#define RTSCRYPTOID_SHA384 12293u
#define RTSCRYPTOID_SHA512 12294u
#define RTSCRYPTOID_HMAC_MD5 16385u
#define RTSCRYPTOID_HMAC_SHA1 16386u
#define RTSCRYPTOID_HMAC_SHA224 16387u
#define RTSCRYPTOID_HMAC_SHA256 16388u
#define RTSCRYPTOID_HMAC_SHA384 16389u
#define RTSCRYPTOID_HMAC_SHA512 16390u
#define RTSCRYPTOID_RSA_SHA1 20481u
#define RTSCRYPTOID_RSA_SHA256 20482u
#define RTSCRYPTOID_RSA_SHA256_PSS 20485u
#define RTSCRYPTOID_P_SHA1 24577u
#define RTSCRYPTOID_P_SHA256 24578u
#define RTSCRYPTOID_SCRYPT 24579u
#define RTSCRYPTOID_X25519 28673u
#define CRYPTO_ALGORITHM_COUNT 29

#define CRYPTO_KEY_KIND_BYTES 0u
#define CRYPTO_KEY_KIND_TABLE 1u
#define CRYPTO_KEY_FORM_PRIVATE 1u
#define CRYPTO_KEY_FORM_PUBLIC 2u
#define CRYPTO_KEY_FLAG_EXPORTABLE 0x1u
// Bytes of a private key file's id (a SHA-1).
#define CRYPTO_KEY_FILE_ID_SIZE 20u
#define CRYPTO_KEY_FILE_ID_MAX 63u
#define CRYPTO_KEY_FOLDER "$.pki$/own/key/"
#define CRYPTO_KEY_FOLDER_EXPORTABLE "$.pki$/own/key_exportable/"

// An input is read from pByData for ui32Len bytes; an output receives at most
// ui32MaxLen bytes and gets ui32Len set.
typedef struct {
    RTS_UI32 ui32Len;
    RTS_UI32 ui32MaxLen;
    RTS_UI8* pByData;
    RTS_UI8 bAllocated; // the data came from CryptoRtsByteStringInit3 and is freed by Exit
} RtsByteString;
static_assert(sizeof(RtsByteString) == 24, "byte strings are 24 bytes");

// Kind CRYPTO_KEY_KIND_BYTES: raw key bytes; kind CRYPTO_KEY_KIND_TABLE: the id
// of a key in the key table.
typedef struct {
    RTS_UI32 ui32Kind;
    union {
        RtsByteString byteString;
        RTS_UI64 ui64KeyId;
        RTS_UI8 abyValue[24];
    } key;
} CryptoKey;
static_assert(sizeof(CryptoKey) == 32, "key records are 32 bytes");

// An entry of the algorithm table; a handle is its address.
typedef struct {
    RTS_UI32 ui32Class;
    RTS_UI32 ui32Id;
    const char* pszName;   // null for the key agreement
    RTS_UI32 ui32KeyLen;   // symmetric key bytes, or digest bytes
    RTS_UI32 ui32BlockLen; // symmetric
    RTS_UI32 ui32IvLen;    // symmetric
    RTS_UI32 ui32Reserved;
    RTS_UI8 abyImpl[32]; // the OpenSSL objects and settings behind the entry
} CryptoAlgorithm;
static_assert(sizeof(CryptoAlgorithm) == 64, "algorithm entries are 64 bytes");

// The three parameters of scrypt.
typedef struct {
    RTS_UI32 ui32N;
    RTS_UI32 ui32R;
    RTS_UI32 ui32P;
} CryptoScryptParams;

// ---- algorithms ----------------------------------------------------------------
// An unknown id gives RTS_INVALID_HANDLE and leaves *pResult at ERR_OK.
RTS_API RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ui32Id, RTS_RESULT* pResult);
// Entries of exactly that class in table order, with the name (cut to the
// buffer) and the id; the walk ends with RTS_INVALID_HANDLE and ERR_INVALID_HANDLE.
RTS_API RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ui32Class, char* pszName, RTS_I32 iNameSize, RTS_UI32* pui32Id,
                                           RTS_RESULT* pResult);
RTS_API RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hAlgo, RTS_UI32 ui32Class, char* pszName, RTS_I32 iNameSize,
                                          RTS_UI32* pui32Id, RTS_RESULT* pResult);
RTS_API CryptoAlgorithm* CryptoGetAlgorithmInfo(RTS_HANDLE hAlgo);

// ---- byte strings and keys ------------------------------------------------------
RTS_API RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pBs);
// With data: data and capacity = size, not owned; without bOutput the data are
// an input (used length = size). Without data and with bOutput: size bytes
// allocated and owned (ERR_NO_MEMORY when none).
RTS_API RTS_RESULT CryptoRtsByteStringInit3(RtsByteString* pBs, RTS_UI32 ui32Size, RTS_UI8* pData, RTS_BOOL bOutput);
RTS_API RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pBs, RTS_UI32 ui32Size, RTS_UI8* pData);
RTS_API RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pBs);
RTS_API RTS_I32 CryptoRtsByteStringCompare(const RtsByteString* pA, const RtsByteString* pB);
RTS_API RTS_RESULT CryptoKeyInit(CryptoKey* pKey, const void* pValue, RTS_UI32 ui32Kind);
// Releases raw bytes, or removes a table key and drops the table's reference.
RTS_API RTS_RESULT CryptoKeyExit(CryptoKey* pKey);
RTS_API RTS_I32 CryptoGetAsymmetricKeyLength(const CryptoKey* pKey, RTS_RESULT* pResult);
// RSA for the asymmetric and signature classes (0 bits: 2048; fewer than 2048:
// ERR_INVALID_FORMAT), X25519 for the key agreement.
RTS_API RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_HANDLE hAlgo, RTS_I32 iBits, CryptoKey* pKeyOut,
                                                   RTS_BOOL bExportable);
RTS_API RTS_RESULT CryptoImportAsymmetricKey(const RtsByteString* pData, RTS_BOOL bPem, RTS_BOOL bPrivate,
                                             CryptoKey* pKeyOut);
RTS_API RTS_RESULT CryptoExportAsymmetricKey(const CryptoKey* pKey, RTS_BOOL bPem, RTS_BOOL bPrivate,
                                             RtsByteString* pOut);
RTS_API RTS_RESULT CryptoImportRawAsymmetricKey(RTS_HANDLE hAlgo, const RtsByteString* pRaw, RTS_BOOL bPrivate,
                                                CryptoKey* pKeyOut);
RTS_API RTS_RESULT CryptoExportRawAsymmetricKey(const CryptoKey* pKey, RTS_BOOL bPrivate, RtsByteString* pOut);
// Key files are named by the SHA-1 of the key's public part, written only for
// their owner into folders only the owner may enter.
RTS_API RTS_RESULT CryptoStorePrivateKey(const CryptoKey* pKey, RtsByteString* pIdOut);
RTS_API RTS_RESULT CryptoLoadPrivateKey(const RtsByteString* pId, CryptoKey* pKeyOut);
RTS_API RTS_RESULT CryptoDeletePrivateKey(const RtsByteString* pId);

// ---- operations -------------------------------------------------------------------
RTS_API RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ui32Count, RtsByteString* pOut);
RTS_API RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgo, const RtsByteString* pData, RtsByteString* pOut);
RTS_API RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                  RtsByteString* pOut);
// ERR_OK when the first digest-size bytes of the MAC match, else ERR_SIGNATURE_MISMATCH.
RTS_API RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                    const RtsByteString* pMac);
RTS_API RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                           RtsByteString* pOut);
RTS_API RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                         const RtsByteString* pSignature);
// Block-wise RSA; an output without data is a size query.
RTS_API RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgo, const RtsByteString* pPlain, const CryptoKey* pKey,
                                           RtsByteString* pOut);
RTS_API RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgo, const RtsByteString* pCipher, const CryptoKey* pKey,
                                           RtsByteString* pOut);
// One-shot ciphers; an output without data is a size query.
RTS_API RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgo, const RtsByteString* pPlain, const CryptoKey* pKey,
                                          const RtsByteString* pIv, RTS_BOOL bPadding, RtsByteString* pOut);
RTS_API RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgo, const RtsByteString* pCipher, const CryptoKey* pKey,
                                          const RtsByteString* pIv, RTS_BOOL bPadding, RtsByteString* pOut);
// Fills the whole capacity of the output; pParams is a CryptoScryptParams for scrypt.
RTS_API RTS_RESULT CryptoDeriveKey(RTS_HANDLE hAlgo, const RtsByteString* pSecret, const RtsByteString* pSeed,
                                   const void* pParams, RtsByteString* pOut);
RTS_API RTS_RESULT CryptoKeyAgreement(RTS_HANDLE hAlgo, const CryptoKey* pOwnKey, const CryptoKey* pPeerKey,
                                      RtsByteString* pOut);
RTS_API RTS_RESULT CryptoBase64Encode(const RtsByteString* pData, RtsByteString* pOut);
RTS_API RTS_RESULT CryptoBase64Decode(const RtsByteString* pText, RtsByteString* pOut);
