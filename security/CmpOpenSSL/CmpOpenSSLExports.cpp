// The component's registration: its lower-case wrappers, both export tables
// and the entry.
#include "runtime/CM/CmpEntryKit.h"
#include "security/CmpOpenSSL/CmpCryptoItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"

namespace rts::openssl {
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
}

CMP_LOWERCASE(cryptoasymmetricdecrypt, CryptoAsymmetricDecrypt)
CMP_LOWERCASE(cryptoasymmetricencrypt, CryptoAsymmetricEncrypt)
CMP_LOWERCASE(cryptodeleteprivatekey, CryptoDeletePrivateKey)
CMP_LOWERCASE(cryptoderivekey, CryptoDeriveKey)
CMP_LOWERCASE(cryptoexportasymmetrickey, CryptoExportAsymmetricKey)
CMP_LOWERCASE(cryptoexportrawasymmetrickey, CryptoExportRawAsymmetricKey)
CMP_LOWERCASE(cryptogenerateasymmetrickeypair, CryptoGenerateAsymmetricKeyPair)
CMP_LOWERCASE(cryptogeneratehash, CryptoGenerateHash)
CMP_LOWERCASE(cryptogeneraterandomnumber, CryptoGenerateRandomNumber)
CMP_LOWERCASE(cryptogetalgorithmbyid, CryptoGetAlgorithmById)
CMP_LOWERCASE(cryptogetasymmetrickeylength, CryptoGetAsymmetricKeyLength)
CMP_LOWERCASE(cryptogetfirstalgorithm, CryptoGetFirstAlgorithm)
CMP_LOWERCASE(cryptogetnextalgorithm, CryptoGetNextAlgorithm)
CMP_LOWERCASE(cryptohmacsign, CryptoHMACSign)
CMP_LOWERCASE(cryptohmacverify, CryptoHMACVerify)
CMP_LOWERCASE(cryptoimportasymmetrickey, CryptoImportAsymmetricKey)
CMP_LOWERCASE(cryptoimportrawasymmetrickey, CryptoImportRawAsymmetricKey)
CMP_LOWERCASE(cryptokeyagreement, CryptoKeyAgreement)
CMP_LOWERCASE(cryptokeyexit, CryptoKeyExit)
CMP_LOWERCASE(cryptokeyinit, CryptoKeyInit)
CMP_LOWERCASE(cryptoloadprivatekey, CryptoLoadPrivateKey)
CMP_LOWERCASE(cryptortsbytestringexit, CryptoRtsByteStringExit)
CMP_LOWERCASE(cryptortsbytestringinit, CryptoRtsByteStringInit)
CMP_LOWERCASE(cryptortsbytestringinit2, CryptoRtsByteStringInit2)
CMP_LOWERCASE(cryptosignaturegenerate, CryptoSignatureGenerate)
CMP_LOWERCASE(cryptosignatureverify, CryptoSignatureVerify)
CMP_LOWERCASE(cryptostoreprivatekey, CryptoStorePrivateKey)
CMP_LOWERCASE(cryptosymmetricdecrypt, CryptoSymmetricDecrypt)
CMP_LOWERCASE(cryptosymmetricencrypt, CryptoSymmetricEncrypt)

namespace {

const CmpExportEntry s_lcTable[] = {
    CMP_LC_ROW(cryptoasymmetricdecrypt),      CMP_LC_ROW(cryptoasymmetricencrypt),
    CMP_LC_ROW(cryptodeleteprivatekey),       CMP_LC_ROW(cryptoderivekey),
    CMP_LC_ROW(cryptoexportasymmetrickey),    CMP_LC_ROW(cryptoexportrawasymmetrickey),
    CMP_LC_ROW(cryptogenerateasymmetrickeypair), CMP_LC_ROW(cryptogeneratehash),
    CMP_LC_ROW(cryptogeneraterandomnumber),   CMP_LC_ROW(cryptogetalgorithmbyid),
    CMP_LC_ROW(cryptogetasymmetrickeylength), CMP_LC_ROW(cryptogetfirstalgorithm),
    CMP_LC_ROW(cryptogetnextalgorithm),       CMP_LC_ROW(cryptohmacsign),
    CMP_LC_ROW(cryptohmacverify),             CMP_LC_ROW(cryptoimportasymmetrickey),
    CMP_LC_ROW(cryptoimportrawasymmetrickey), CMP_LC_ROW(cryptokeyagreement),
    CMP_LC_ROW(cryptokeyexit),                CMP_LC_ROW(cryptokeyinit),
    CMP_LC_ROW(cryptoloadprivatekey),         CMP_LC_ROW(cryptortsbytestringexit),
    CMP_LC_ROW(cryptortsbytestringinit),      CMP_LC_ROW(cryptortsbytestringinit2),
    CMP_LC_ROW(cryptosignaturegenerate),      CMP_LC_ROW(cryptosignatureverify),
    CMP_LC_ROW(cryptostoreprivatekey),        CMP_LC_ROW(cryptosymmetricdecrypt),
    CMP_LC_ROW(cryptosymmetricencrypt),       CMP_TABLE_END,
};

const CmpExportEntry s_cTable[] = {
    CMP_C_ROW(CryptoRegisterProvider),
    CMP_C_ROW(TlsRandAdd),
    CMP_C_ROW(TlsRandCheckStatus),
    CMP_C_ROW(CryptoGetAlgorithmById),
    CMP_C_ROW(CryptoGetFirstAlgorithm),
    CMP_C_ROW(CryptoGetNextAlgorithm),
    CMP_C_ROW(CryptoGetAlgorithmInfo),
    CMP_C_ROW(CryptoSymmetricEncrypt),
    CMP_C_ROW(CryptoSymmetricDecrypt),
    CMP_C_ROW(CryptoAsymmetricEncrypt),
    CMP_C_ROW(CryptoAsymmetricDecrypt),
    CMP_C_ROW(CryptoGetAsymmetricKeyLength),
    CMP_C_ROW(CryptoGenerateAsymmetricKeyPair),
    CMP_C_ROW(CryptoExportAsymmetricKey),
    CMP_C_ROW(CryptoExportRawAsymmetricKey),
    CMP_C_ROW(CryptoImportAsymmetricKey),
    CMP_C_ROW(CryptoImportRawAsymmetricKey),
    CMP_C_ROW(CryptoStorePrivateKey),
    CMP_C_ROW(CryptoLoadPrivateKey),
    CMP_C_ROW(CryptoDeletePrivateKey),
    CMP_C_ROW(CryptoGenerateHash),
    CMP_C_ROW(CryptoDeriveKey),
    CMP_C_ROW(CryptoKeyAgreement),
    CMP_C_ROW(CryptoHMACSign),
    CMP_C_ROW(CryptoHMACVerify),
    CMP_C_ROW(CryptoSignatureGenerate),
    CMP_C_ROW(CryptoSignatureVerify),
    CMP_C_ROW(CryptoGenerateRandomNumber),
    CMP_C_ROW(CryptoKeyInit),
    CMP_C_ROW(CryptoKeyExit),
    CMP_C_ROW(CryptoRtsByteStringInit),
    CMP_C_ROW(CryptoRtsByteStringInit2),
    CMP_C_ROW(CryptoRtsByteStringInit3),
    CMP_C_ROW(CryptoRtsByteStringExit),
    CMP_C_ROW(CryptoRtsByteStringCompare),
    CMP_C_ROW(CryptoBase64Encode),
    CMP_C_ROW(CryptoBase64Decode),
    CMP_TABLE_END,
};

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2) { return rts::openssl::Hook(ulHook, p1, p2); }

} // namespace

CMP_DEFINE_ENTRY(CmpOpenSSL, CMPID_CmpOpenSSL, CMPOPENSSL_VERSION, s_lcTable, s_cTable, Hook, CmpCreateInstanceNone,
                 CmpDeleteInstanceNone, CmpImportNone)
