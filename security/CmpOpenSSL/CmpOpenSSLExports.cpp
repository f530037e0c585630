// The component's registration: its export list, the tables and wrappers made
// from it, and the entry.
#include "runtime/CM/CmpEntryKit.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"
#include "security/CmpOpenSSL/CmpX509CertStoreItf.h"

namespace {
// The lower-case table's context from a certificate: its callback is kept but never called.
TlsContext TlsCreateContext2InternSuppressed(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                             RTS_I32 iVerifyFlags, TlsVerifyFunc pfVerify, void* pUser,
                                             RTS_RESULT* pResult)
{
    // The literal 1 before pResult is the one argument this signature doesn't offer, so a caller
    // coming through the lower-case name cannot choose it. The other arguments go through
    // unchanged and in the same order, and both the context and the value in *pResult come from
    // TlsCreateContext2Intern. The wrapper exists because a table row can only name a function,
    // not fix one of its arguments. Just the cmptlscreatecontext2_intern row uses it. Being in an
    // unnamed namespace, it can be named only in this source file, so that row has to be expanded
    // here.
    return TlsCreateContext2Intern(hCert, ulMethod, pszCipherList, iVerifyFlags, pfVerify, pUser, 1, pResult);
}
} // namespace

namespace rts::openssl {
// Declared by hand because the headers included above don't offer it: CmpOpenSSLInternal.h would
// bring in OpenSSL's headers, which this file does without. The parameter types must stay
// identical to those of the definition. If one side changes alone, this line declares a different
// overload, and the mistake shows up only at link time as an unresolved symbol. It must also stay
// outside the unnamed namespaces, since a function declared in one of those would be local to this
// file and never reach the real handler.
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
}

// Every exported function of the component, once.
#define CMPOPENSSL_EXPORTS(BOTH, LC, OWN, C)                               \
    C(CryptoRegisterProvider)                                              \
    C(TlsRandAdd)                                                          \
    C(TlsRandCheckStatus)                                                  \
    C(TlsCreateContext)                                                    \
    C(TlsCreateContext2)                                                   \
    C(TlsCreateContext3)                                                   \
    LC(cmptlscreatecontext, TlsCreateContext2)                             \
    LC(cmptlscreatecontext2_intern, TlsCreateContext2InternSuppressed)     \
    BOTH(cmptlsfreecontext, TlsFreeContext)                                \
    BOTH(cmptlsbufferopen, TlsBufferOpen)                                  \
    BOTH(cmptlsbufferdatareceived, TlsBufferDataReveived)                  \
    BOTH(cmptlsbufferdatasent, TlsBufferDataSent)                          \
    BOTH(cmptlsbufferdatatosendavailable, TlsBufferDataToSendAvailable)    \
    C(TlsBufferNumOfWrittenBlocks)                                         \
    BOTH(cmptlsaccept, TlsAccept)                                          \
    BOTH(cmptlsconnect, TlsConnect)                                        \
    BOTH(cmptlsread, TlsRead)                                              \
    BOTH(cmptlswrite, TlsWrite)                                            \
    BOTH(cmptlsshutdown, TlsShutdown)                                      \
    BOTH(cmptlsclose, TlsClose)                                            \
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
    C(CryptoBase64Decode)                                                  \
    BOTH(x509parsecertificate, X509ParseCertificate)                       \
    BOTH(x509certclose, X509CertClose)                                     \
    BOTH(x509certgetbinary, X509CertGetBinary)                             \
    BOTH(x509certgetcontent, X509CertGetContent)                           \
    BOTH(x509certinfoinit, X509CertInfoInit)                               \
    BOTH(x509certinfoexit, X509CertInfoExit)                               \
    C(X509CertCompare)                                                     \
    BOTH(x509certcheckhost, X509CertCheckHost)                             \
    BOTH(x509certcheckip, X509CertCheckIP)                                 \
    BOTH(x509certhasextendedkeyusage, X509CertHasExtendedKeyUsage)         \
    BOTH(x509certisdatevalid, X509CertIsDateValid)                         \
    BOTH(x509certisselfsigned, X509CertIsSelfSigned)                       \
    BOTH(x509certgetthumbprint, X509CertGetThumbprint)                     \
    BOTH(x509certgetpublickey, X509CertGetPublicKey)                       \
    BOTH(x509certgetprivatekey, X509CertGetPrivateKey)                     \
    BOTH(x509certkeyclose, X509CertKeyClose)                               \
    BOTH(x509certcreatecsr, X509CertCreateCSR)                             \
    C(X509CertCreateCSRAsync)                                              \
    BOTH(x509certcreateselfsigned, X509CertCreateSelfSigned)               \
    C(X509CertCreateSelfSignedAsync)                                       \
    BOTH(x509certcmsdecrypt, X509CertCmsDecrypt)                           \
    BOTH(x509certcmsverify, X509CertCmsVerify)                             \
    C(X509CertCmsVerify2)                                                  \
    C(X509CertVerify3161TimestampResponse)                                 \
    BOTH(rtsoidcreate, RtsOIDCreate)                                       \
    BOTH(rtsoidclear, RtsOIDClear)                                         \
    BOTH(rtsoidgetid, RtsOIDGetID)                                         \
    BOTH(rtsoidgetname, RtsOIDGetName)                                     \
    BOTH(x509certstoreopen, X509CertStoreOpen)                             \
    BOTH(x509certstoreclose, X509CertStoreClose)                           \
    BOTH(x509certstoreaddcert, X509CertStoreAddCert)                       \
    BOTH(x509certstoreremovecert, X509CertStoreRemoveCert)                 \
    BOTH(x509certstoregetfirstcert, X509CertStoreGetFirstCert)             \
    BOTH(x509certstoregetnextcert, X509CertStoreGetNextCert)               \
    BOTH(x509certstoresearchgetfirst, X509CertStoreSearchGetFirst)         \
    BOTH(x509certstoresearchgetnext, X509CertStoreSearchGetNext)           \
    BOTH(x509certstoreregister, X509CertStoreRegister)                     \
    BOTH(x509certstoreunregister, X509CertStoreUnregister)                 \
    BOTH(x509certstoregetregisteredcert, X509CertStoreGetRegisteredCert)   \
    C(X509CertStoreImportP12)                                              \
    C(X509CertStoreImportP12_2)                                            \
    C(X509CertStoreExportP12)                                              \
    C(X509CertStoreGetFirstBackend)                                        \
    C(X509CertStoreGetNextBackend)                                         \
    C(X509CertStorGetBackendInfo)                                          \
    BOTH(x509certverify, X509CertVerify)                                   \
    C(X509CertVerify2)
// The list is expanded here, not where it is defined, so every function it names must be declared
// by this point, including the wrapper above. A BOTH row such as (cmptlsread, TlsRead) pairs a
// lower-case name with a C function, a C row has the function alone, and an LC row ties a
// lower-case name to a function listed elsewhere or kept local. So cmptlscreatecontext leads to
// TlsCreateContext2, not to TlsCreateContext, and making that row BOTH would list
// TlsCreateContext2 twice, as it already has its C row. A row appended after the last one needs a
// backslash on the line before it.
CMP_EXPORT_TABLES(CmpOpenSSL, CMPOPENSSL_EXPORTS)

namespace {
// Gives the entry below a short name for the component's handler and hands back its result
// unchanged. The full qualification in the call is essential: a plain Hook would find this very
// function first and recurse without end. The two functions can share a name because they live in
// different namespaces, and the unnamed one keeps this Hook from clashing with a function of the
// same name and parameters in another source file of the program.
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2) { return rts::openssl::Hook(ulHook, p1, p2); }
} // namespace

// The braces don't shield their commas from the preprocessor, so this record reaches CMP_ENTRY as
// several arguments and the macro has to be variadic to put it together again. The designated
// fields must keep the order in which the record type declares them, or a standard C++ compiler
// rejects the initializer, and a field left out gets its default value. The create and delete
// functions belong together as a pair: whatever the first one makes for CLASSID_CTlsSocket is
// given back to the second, so change them together. The plain exported functions need no such
// instance and are reached through the tables instead.
CMP_ENTRY(CmpOpenSSL, {
    .pfHook = Hook,
    .pfCreate = TlsSockCreateInstance,
    .pfDelete = TlsSockDeleteInstance,
    .classes = {CLASSID_CTlsSocket, 108, 319, 534},
})
