// A provider whose generator fails leaves the generator unseeded, and the
// component disables itself as without a provider.
#include <gtest/gtest.h>

#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"

using namespace rts::test;

namespace {

int g_calls = 0;

RTS_RESULT FailingRandom(RTS_UINTPTR, RTS_UI8*, RTS_SIZE, RTS_UI64*)
{
    ++g_calls;
    return ERR_FAILED;
}

TEST(CmpOpenSSLFailingProvider, DisablesTheComponent)
{
    static ICryptoProvider itf = {0, FailingRandom};
    CryptoProviderDesc desc = {sizeof(desc), 0x999, &itf, 16, SYSCRYPTO_PROVIDER_VERSION, 1, 0};
    TempDir dir;
    StartCrypto(dir, &desc); // the registration itself answers 0
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(LogContains("CmpOpenSSLInitRand: There is no initial seed available. Disabling CmpOpenSSL.",
                            CMPID_CmpOpenSSL, LOG_ERROR));
    EXPECT_EQ(CmpOpenSSLGetState() & CMPOPENSSL_STATE_ERROR, CMPOPENSSL_STATE_ERROR);
    EXPECT_EQ(CryptoHook(CH_PRE_INIT2), ERR_FAILED);
    EXPECT_EQ(CryptoRegisterProvider(SystemProvider()), ERR_FAILED); // the first one stays
}

} // namespace
