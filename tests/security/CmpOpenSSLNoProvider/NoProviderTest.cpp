// Without a registered random provider the component disables itself: the
// generator counts as unseeded even though OpenSSL could seed itself.
#include <gtest/gtest.h>

#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"

using namespace rts::test;

namespace {

TEST(CmpOpenSSLNoProvider, DisablesItselfAndRefusesEveryOperation)
{
    TempDir dir;
    StartCrypto(dir, nullptr);
    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_INITIALIZED);
    EXPECT_EQ(TlsRandCheckStatus(), 0);

    // an operation before the component is ready says why it is refused
    Out out(32);
    EXPECT_EQ(CryptoGenerateRandomNumber(16, &out.bs), ERR_FAILED);
    EXPECT_TRUE(LogContains("CryptoGenerateRandomNumber: CmpOpenSSL not a valid state for this function.",
                            CMPID_CmpOpenSSL, LOG_ERROR));

    EXPECT_EQ(CryptoHook(CH_PRE_INIT2), ERR_FAILED);
    EXPECT_TRUE(LogContains("Component not correctly initialized. Switching to safe mode.", CMPID_CmpOpenSSL));
    EXPECT_EQ(CmpOpenSSLGetState() & CMPOPENSSL_STATE_ERROR, CMPOPENSSL_STATE_ERROR);

    // disabled: hooks answer 1 at once, operations fail with the state check's result
    EXPECT_EQ(CryptoHook(CH_INIT2), ERR_FAILED);
    EXPECT_EQ(CryptoGenerateRandomNumber(16, &out.bs), ERR_FAILED);
    EXPECT_TRUE(LogContains("CryptoGenerateRandomNumber: CmpOpenSSL in error state. Not allowed to call this function."));
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CryptoGetAlgorithmById(RTSCRYPTOID_SHA256, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    CryptoKey a{}, b{};
    EXPECT_EQ(CryptoKeyAgreement(nullptr, &a, &b, &out.bs), ERR_CRYPTO_NOT_READY);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&a, 0, &out.bs), ERR_CRYPTO_NOT_READY);
    RtsByteString raw = out.bs;
    EXPECT_EQ(CryptoImportRawAsymmetricKey(nullptr, &raw, 0, &a), ERR_CRYPTO_NOT_READY);

    // a provider that comes late does not bring it back
    EXPECT_EQ(CryptoRegisterProvider(SystemProvider()), ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetState() & CMPOPENSSL_STATE_ERROR, CMPOPENSSL_STATE_ERROR);
}

} // namespace
