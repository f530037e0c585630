// With "UseLargeMemBlockPool" on, OpenSSL's allocations of 8 MiB and more are
// served from kept blocks: a second scrypt over a 16 MiB buffer reuses the
// first one's block, and the results stay right.
#include <gtest/gtest.h>

#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "support/CryptoTestKit.h"

using namespace rts::test;

namespace {

std::string Scrypt()
{
    auto pass = Text("password"), salt = Text("NaCl");
    RtsByteString ps = In(pass), sa = In(salt);
    CryptoScryptParams params = {16384, 8, 1}; // 16 MiB of working memory
    Out out(64);
    EXPECT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_SCRYPT), &ps, &sa, &params, &out.bs), ERR_OK);
    return out.HexOf();
}

TEST(CmpOpenSSLLargeBlocks, BigAllocationsReuseKeptBlocks)
{
    TempDir dir;
    StartCrypto(dir, SystemProvider(), "[SysFile]\r\n[CmpOpenSSL]\r\nUseLargeMemBlockPool=1\r\n");
    ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
    const std::string expected = Scrypt(); // the setting is read at CH_INIT3: not yet in use
    EXPECT_EQ(rts::openssl::LargeBlockCount(), 0u);

    ASSERT_EQ(CryptoHook(CH_INIT3), ERR_OK);
    EXPECT_EQ(Scrypt(), expected);
    EXPECT_EQ(rts::openssl::LargeBlockCount(), 1u);
    EXPECT_EQ(Scrypt(), expected);
    EXPECT_EQ(rts::openssl::LargeBlockCount(), 1u); // kept and reused

    ASSERT_EQ(CryptoHook(CH_EXIT3), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_EXIT2), ERR_OK);
    EXPECT_EQ(rts::openssl::LargeBlockCount(), 0u);
    ASSERT_EQ(CryptoHook(CH_EXIT), ERR_OK);
}

} // namespace
