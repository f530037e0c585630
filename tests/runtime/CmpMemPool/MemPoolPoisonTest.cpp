// In the AddressSanitizer build a pool's free blocks and block headers are
// poisoned: a write past a block or a read of a block that went back is
// reported (shown in a child process). Elsewhere the poisoning is compiled out.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/CmpMemPool/CmpMemPoolInternal.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"

namespace {

constexpr RTS_SIZE kPacket = 512;
alignas(8) unsigned char g_buffer[MEMPOOL_STATIC_SIZE(4, kPacket)];

class PoolPoison : public ::testing::Test {
protected:
    void SetUp() override
    {
#if !RTS_POOL_POISON
        GTEST_SKIP() << "pool poisoning is built only with AddressSanitizer";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        RTS_RESULT r = ERR_FAILED;
        pool_ = MemPoolCreateStatic(kPacket, sizeof(g_buffer), g_buffer, &r);
        ASSERT_EQ(r, ERR_OK);
    }
    void TearDown() override
    {
        if (pool_ != RTS_INVALID_HANDLE)
            MemPoolDelete(pool_, "test");
    }
    RTS_HANDLE pool_ = RTS_INVALID_HANDLE;
};

// Volatile stores and loads keep the compiler from dropping the planted fault.
void WriteAt(unsigned char* p, RTS_SIZE i) { static_cast<volatile unsigned char*>(p)[i] = 0x5A; }
unsigned char ReadAt(const unsigned char* p, RTS_SIZE i) { return static_cast<const volatile unsigned char*>(p)[i]; }

TEST_F(PoolPoison, AWholeBlockIsUsableAndNothingBeyondIt)
{
    auto* p = static_cast<unsigned char*>(MemPoolGetBlock(pool_, nullptr));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kPacket); // every byte of the block is the caller's
    EXPECT_DEATH(WriteAt(p, kPacket), "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(WriteAt(p, kPacket + MEMPOOL_BLOCK_HEADER_SIZE), "use-after-poison"); // into the next free block
    EXPECT_DEATH(ReadAt(p, (RTS_SIZE)-1), "use-after-poison");                          // its own header
    EXPECT_EQ(MemPoolPutBlock(p), ERR_OK);
}

TEST_F(PoolPoison, ABlockThatWentBackCannotBeRead)
{
    auto* p = static_cast<unsigned char*>(MemPoolGetBlock(pool_, nullptr));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(MemPoolPutBlock(p), ERR_OK);
    EXPECT_DEATH(ReadAt(p, 0), "use-after-poison");
    // Taken again, it is the caller's again.
    auto* q = static_cast<unsigned char*>(MemPoolGetBlock(pool_, nullptr));
    ASSERT_EQ(q, p);
    EXPECT_EQ(ReadAt(q, kPacket - 1), 0);
    MemPoolPutBlock(q);
}

TEST_F(PoolPoison, TheBufferIsTheCallersAgainAfterTheDelete)
{
    ASSERT_EQ(MemPoolDelete(pool_, "test"), ERR_OK);
    pool_ = RTS_INVALID_HANDLE;
    std::memset(g_buffer, 0, sizeof(g_buffer));
    EXPECT_EQ(ReadAt(g_buffer, sizeof(g_buffer) - 1), 0);
}

} // namespace
