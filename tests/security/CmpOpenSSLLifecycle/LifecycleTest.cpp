// One life of the component in order: seeding from an instrumented provider,
// a second registration, the exit flag that stops key generation and its
// clearing on a restart, and the full exit followed by a new start.
#include <gtest/gtest.h>

#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"

using namespace rts::test;

namespace {

int g_calls = 0;
RTS_SIZE g_bytes = 0;

RTS_RESULT CountingRandom(RTS_UINTPTR ulInstance, RTS_UI8* pBuffer, RTS_SIZE ulCount, RTS_UI64* pBits)
{
    ++g_calls;
    g_bytes += ulCount;
    return CryptoProviderGenerateRandom(ulInstance, pBuffer, ulCount, pBits);
}

ICryptoProvider g_itf = {0, CountingRandom};
CryptoProviderDesc g_desc = {sizeof(CryptoProviderDesc), 0x999, &g_itf, 16, SYSCRYPTO_PROVIDER_VERSION, 1, 0};

RTS_RESULT GenerateRsa(CryptoKey* pKey) { return CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_RSA_SHA256), 2048, pKey, 0); }

TEST(CmpOpenSSLLifecycle, StartStopRestartAndFullExit)
{
    TempDir dir;
    StartCrypto(dir, &g_desc);
    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    EXPECT_EQ(g_bytes, 48u); // the provider's bytes reach the generator, 8 at a time
    EXPECT_EQ(g_calls, 6);
    EXPECT_EQ(TlsRandCheckStatus(), 1);
    EXPECT_EQ(CryptoRegisterProvider(SystemProvider()), ERR_FAILED);
    EXPECT_EQ(g_calls, 6); // the first provider stays and is not drawn again
    ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_INIT3), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_INIT_COMM), ERR_OK);

    // a stop down to the tasks: the running key generation is told to stop
    CryptoKey keep{}, k{};
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_X25519), 0, &keep, 0), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_EXIT_COMM), ERR_OK);
    EXPECT_EQ(GenerateRsa(&k), ERR_FAILED);
    // the restart passes CH_INIT_COMM, not CH_INIT, and key generation works again
    ASSERT_EQ(CryptoHook(CH_INIT_COMM), ERR_OK);
    ASSERT_EQ(GenerateRsa(&k), ERR_OK);
    CryptoKeyExit(&k);

    // the full exit: shutting down refuses ready-only operations, the keys go
    ASSERT_EQ(CryptoHook(CH_EXIT_COMM), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_EXIT3), ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_SHUTDOWN);
    Out out(16);
    EXPECT_EQ(CryptoGenerateRandomNumber(16, &out.bs), ERR_FAILED);
    ASSERT_EQ(CryptoHook(CH_EXIT2), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_EXIT), ERR_OK);
    EXPECT_FALSE(LogContains("Pool leak"));
    EXPECT_EQ(CryptoHook(CH_EXIT), ERR_OK); // sent twice

    // a new start in the same process forgets the old provider and works again
    ASSERT_EQ(CryptoHook(CH_INIT), ERR_OK);
    EXPECT_EQ(TlsRandCheckStatus(), 0);
    EXPECT_EQ(CryptoRegisterProvider(SystemProvider()), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
    EXPECT_EQ(CryptoGenerateRandomNumber(16, &out.bs), ERR_OK);
    Out raw(32);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&keep, 0, &raw.bs), ERR_PARAMETER); // the old life's key is gone

    // a second CH_INIT within one life is a fault of the start-up
    EXPECT_EQ(CryptoHook(CH_INIT), ERR_FAILED);
    EXPECT_TRUE(LogContains("CmpOpenSSL: Startup of component failed.", CMPID_CmpOpenSSL, LOG_ERROR));
}

} // namespace
