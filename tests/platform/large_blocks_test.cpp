#include "platform/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vantrell {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Lets kept blocks hold up to `bytes` while it lives, as a decode budget's free bytes do.
struct Allowance {
    std::uint64_t bytes;
    explicit Allowance(std::uint64_t b) : bytes(b) { allow_kept_blocks(b); }
    ~Allowance() { disallow_kept_blocks(bytes); }
};

TEST(LargeBlocks, StartOnHugePageBoundariesAndHoldTheirBytes) {
    void* p = allocate_large_block(kLargeBlockBytes + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 * kMiB), 0u);
    std::memset(p, 0xA5, kLargeBlockBytes + 1);
    EXPECT_EQ(static_cast<unsigned char*>(p)[kLargeBlockBytes], 0xA5);
    EXPECT_TRUE(release_large_block(p));
}

TEST(LargeBlocks, SmallSizesAndForeignPointersAreNotTheirs) {
    EXPECT_EQ(allocate_large_block(kLargeBlockBytes - 1), nullptr);
    int local = 0;
    EXPECT_FALSE(release_large_block(&local));
    EXPECT_FALSE(release_large_block(nullptr));
    void* p = allocate_large_block(kLargeBlockBytes);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(release_large_block(p));
    // Freed without a budget, it is gone: a second free does not find it.
    EXPECT_FALSE(release_large_block(p));
}

TEST(LargeBlocks, FreedBlocksAreKeptOnlyWithinTheAllowance) {
    ASSERT_EQ(kept_block_bytes(), 0u);
    {
        const Allowance allowance(200 * kMiB);
        void* a = allocate_large_block(64 * kMiB);
        ASSERT_NE(a, nullptr);
        std::memset(a, 1, 64 * kMiB);
        ASSERT_TRUE(release_large_block(a));
        EXPECT_EQ(kept_block_bytes(), 64 * kMiB);
        // A smaller block reuses it, cut to its own size, and keeps what was written there.
        void* b = allocate_large_block(40 * kMiB);
        EXPECT_EQ(b, a);
        EXPECT_EQ(static_cast<unsigned char*>(b)[40 * kMiB - 1], 1);
        EXPECT_EQ(kept_block_bytes(), 0u);
        ASSERT_TRUE(release_large_block(b));
        EXPECT_EQ(kept_block_bytes(), 40 * kMiB);
        // A larger one grows it, and its first bytes come along.
        void* c = allocate_large_block(100 * kMiB);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(static_cast<unsigned char*>(c)[0], 1);
        std::memset(c, 2, 100 * kMiB);
        ASSERT_TRUE(release_large_block(c));
        EXPECT_EQ(kept_block_bytes(), 100 * kMiB);
        // Taking the allowance below what is kept unmaps kept blocks until they fit.
        disallow_kept_blocks(150 * kMiB);
        EXPECT_EQ(kept_block_bytes(), 0u);
        allow_kept_blocks(150 * kMiB);
    }
    EXPECT_EQ(kept_block_bytes(), 0u);
}

TEST(LargeBlocks, ChangesHandedOnOutOfOrderStillSumToWhatIsFree) {
    // A budget's take (64 MiB less free) handed on before an earlier give-back (100 MiB more):
    // 36 MiB are free, so a freed 64 MiB block goes at the next change.
    ASSERT_EQ(kept_block_bytes(), 0u);
    disallow_kept_blocks(64 * kMiB);
    allow_kept_blocks(100 * kMiB);
    void* a = allocate_large_block(64 * kMiB);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(release_large_block(a));
    disallow_kept_blocks(1 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u);
    disallow_kept_blocks(35 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u);
}

}  // namespace
}  // namespace vantrell
