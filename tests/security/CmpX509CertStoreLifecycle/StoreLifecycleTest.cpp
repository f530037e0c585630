// One life of the certificate store and the next: the exit retires every
// handle of the old life, and a new start reads the folders again.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "security/CmpOpenSSL/CmpX509CertStoreItf.h"
#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"

using namespace rts::test;

namespace {

// Returns the DER bytes of a new certificate that is its own issuer. Each call makes a fresh key,
// so two results differ; the test keeps one and compares against it in the second life.
std::vector<RTS_UI8> SelfSigned()
{
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The X.509 version field counts from zero: 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("lifecycle"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Offsets are in seconds from now, so the certificate is valid for one day (86400 s).
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, k);
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, k, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; the bytes are copied into v before it
    // is freed.
    int len = i2d_X509(x, &der);
    std::vector<RTS_UI8> v(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(k);
    return v;
}

void StartStore()
{
    // The order matters: both lives go through these four hooks in this sequence, and the first
    // refusal ends the loop.
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3})
        ASSERT_EQ(CryptoHook(hook), ERR_OK) << hook;
}

TEST(X509CertStoreLifecycle, ExitRetiresHandlesAndANewStartReadsTheFolders)
{
    TempDir dir;
    StartCrypto(dir, SystemProvider());
    StartStore();
    std::vector<RTS_UI8> der = SelfSigned();
    // b only points into der, which also has to survive for the comparison at the end.
    RtsByteString b = In(der);
    // Starts as a failure, so a call that never writes its result cannot pass the next check.
    RTS_RESULT r = ERR_FAILED;
    X509CertHandle cert = X509ParseCertificate(&b, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    X509CertStoreHandle store = X509CertStoreOpen(0x33, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_TRUE(LogContains("opened the certificate store!", CMPID_CmpOpenSSL));
    ASSERT_EQ(X509CertStoreAddCert(store, RTS_INVALID_HANDLE, cert, X509_LEVEL_TRUSTED), ERR_OK);
    X509CertInfo tmpl{};
    X509CertInfoInit(&tmpl, X509_CERT_INFO_SIZE);
    X509CertRegistration reg = X509CertStoreRegister(store, 1, &tmpl, &r);
    ASSERT_EQ(r, ERR_OK);

    // This hook alone must retire the certificate and store handles, before CH_EXIT2 is sent.
    ASSERT_EQ(CryptoHook(CH_EXIT3), ERR_OK);
    EXPECT_EQ(X509CertClose(cert), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreClose(store), ERR_INVALID_HANDLE);
    ASSERT_EQ(CryptoHook(CH_EXIT2), ERR_OK);
    EXPECT_EQ(X509CertStoreUnregister(store, reg), ERR_INVALID_HANDLE);
    // registrations wait for the next set-up
    EXPECT_EQ(X509CertStoreRegister(store, 1, &tmpl, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_INITIALIZED);
    ASSERT_EQ(CryptoHook(CH_EXIT), ERR_OK);
    EXPECT_EQ(CryptoHook(CH_EXIT3), ERR_OK); // sent again
    EXPECT_EQ(CryptoHook(CH_EXIT2), ERR_OK);

    // The second start repeats the hooks of StartCrypto but not its file set-up, so the folder and
    // its placeholder carry over from the first life.
    ASSERT_EQ(CryptoHook(CH_INIT), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_POST_INIT), ERR_OK);
    ASSERT_EQ(CryptoRegisterProvider(SystemProvider()), ERR_OK);
    StartStore();
    store = X509CertStoreOpen(0x33, &r);
    ASSERT_EQ(r, ERR_OK);
    // Nothing was added in this life, so a trusted certificate found here must come from what the
    // first life left in the folders.
    X509CertHandle again = X509CertStoreGetFirstCert(store, RTS_INVALID_HANDLE, X509_LEVEL_TRUSTED, &r);
    ASSERT_EQ(r, ERR_OK);
    Out out(der.size());
    ASSERT_EQ(X509CertGetBinary(again, 0, &out.bs), ERR_OK);
    EXPECT_EQ(out.Bytes(), der);
    EXPECT_EQ(X509CertVerify(store, again), ERR_OK);
    EXPECT_EQ(X509CertClose(again), ERR_OK);
    EXPECT_EQ(X509CertStoreClose(store), ERR_OK);
}

} // namespace
