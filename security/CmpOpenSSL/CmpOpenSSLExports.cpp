// The component's registration: its export list, the tables and wrappers made
// from it, and the entry.
#include "runtime/CM/CmpEntryKit.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"

namespace rts::openssl {
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
}

// Every exported function of the component, once.
#define CMPOPENSSL_EXPORTS(BOTH, LC, OWN, C)                               \
    C(CryptoRegisterProvider)                                              \
    C(TlsRandAdd)                                                          \
    C(TlsRandCheckStatus)                                                  \
    BOTH(cryptogetalgorithmbyid, CryptoGetAlgorithmById)                   \
    BOTH(cryptogetfirstalgorithm, CryptoGetFirstAlgorithm)                 \
    BOTH(cryptogetnextalgorithm, CryptoGetNextAlgorithm)                   \
    C(CryptoGetAlgorithmInfo)                                              \
    BOTH(cryptosymmetricencrypt, CryptoSymmetricEncrypt)                   \
    BOTH(cryptosymmetricdecrypt, CryptoSymmetricDecrypt)                   \
    BOTH(cryptoasymmetricencrypt, CryptoAsymmetricEncrypt)                 \
    BOTH(cryptoasymmetricdecrypt, CryptoAsymmetricDecrypt)                 \
    BOTH(cryptogetasymmetrickeylength, CryptoGetAsymmetricKeyLength)       \
    BOTH(cryptogenerateasymmetrickeypair, CryptoGenerateAsymmetricKeyPair) \
    BOTH(cryptoexportasymmetrickey, CryptoExportAsymmetricKey)             \
    BOTH(cryptoexportrawasymmetrickey, CryptoExportRawAsymmetricKey)       \
    BOTH(cryptoimportasymmetrickey, CryptoImportAsymmetricKey)             \
    BOTH(cryptoimportrawasymmetrickey, CryptoImportRawAsymmetricKey)       \
    BOTH(cryptostoreprivatekey, CryptoStorePrivateKey)                     \
    BOTH(cryptoloadprivatekey, CryptoLoadPrivateKey)                       \
    BOTH(cryptodeleteprivatekey, CryptoDeletePrivateKey)                   \
    BOTH(cryptogeneratehash, CryptoGenerateHash)                           \
    BOTH(cryptoderivekey, CryptoDeriveKey)                                 \
    BOTH(cryptokeyagreement, CryptoKeyAgreement)                           \
    BOTH(cryptohmacsign, CryptoHMACSign)                                   \
    BOTH(cryptohmacverify, CryptoHMACVerify)                               \
    BOTH(cryptosignaturegenerate, CryptoSignatureGenerate)                 \
    BOTH(cryptosignatureverify, CryptoSignatureVerify)                     \
    BOTH(cryptogeneraterandomnumber, CryptoGenerateRandomNumber)           \
    BOTH(cryptokeyinit, CryptoKeyInit)                                     \
    BOTH(cryptokeyexit, CryptoKeyExit)                                     \
    BOTH(cryptortsbytestringinit, CryptoRtsByteStringInit)                 \
    BOTH(cryptortsbytestringinit2, CryptoRtsByteStringInit2)               \
    C(CryptoRtsByteStringInit3)                                            \
    BOTH(cryptortsbytestringexit, CryptoRtsByteStringExit)                 \
    C(CryptoRtsByteStringCompare)                                          \
    C(CryptoBase64Encode)                                                  \
    C(CryptoBase64Decode)
CMP_EXPORT_TABLES(CmpOpenSSL, CMPOPENSSL_EXPORTS)

namespace {
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2) { return rts::openssl::Hook(ulHook, p1, p2); }
} // namespace

CMP_ENTRY(CmpOpenSSL, {.pfHook = Hook})
