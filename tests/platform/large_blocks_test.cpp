#include "platform/large_blocks.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "support/shim_child.hpp"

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

TEST(LargeBlocks, AFreedBlockIsKeptOnlyWhereTheAllowanceHoldsIt) {
    // The allowance around a release of a 64 MiB block, and what is kept after it.
    struct Case {
        const char* name;
        std::uint64_t allowed;
        std::uint64_t kept;
    };
    const Case cases[] = {
        {"nothing allowed", 0, 0},
        {"one byte allowed", 1, 0},
        {"one byte short of the block", 64 * kMiB - 1, 0},
        {"exactly the block", 64 * kMiB, 64 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kept_block_bytes(), 0u);
        const Allowance allowance(c.allowed);
        void* p = allocate_large_block(64 * kMiB);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(release_large_block(p));
        EXPECT_EQ(kept_block_bytes(), c.kept);
        // One more block freed beside it passes the allowance: the largest kept goes first.
        void* q = allocate_large_block(32 * kMiB);
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(release_large_block(q));
        EXPECT_LE(kept_block_bytes(), c.allowed);
    }
    EXPECT_EQ(kept_block_bytes(), 0u);
}

TEST(LargeBlocks, AFittedBlockKeepsItsTailForTheNextBlock) {
    ASSERT_EQ(kept_block_bytes(), 0u);
    const Allowance allowance(256 * kMiB);
    auto* a = static_cast<unsigned char*>(allocate_large_block(200 * kMiB));
    ASSERT_NE(a, nullptr);
    std::memset(a, 3, 200 * kMiB);
    ASSERT_TRUE(release_large_block(a));
    // A small block is the kept one's head; its tail stays kept, with the bytes written there.
    void* small = allocate_large_block(34 * kMiB);
    EXPECT_EQ(small, a);
    EXPECT_EQ(kept_block_bytes(), 166 * kMiB);
    auto* next = static_cast<unsigned char*>(allocate_large_block(100 * kMiB));
    EXPECT_EQ(next, a + 34 * kMiB);
    EXPECT_EQ(next[100 * kMiB - 1], 3);
    EXPECT_EQ(kept_block_bytes(), 66 * kMiB);
    // A tail too small to be a block goes back to the system.
    void* rest = allocate_large_block(40 * kMiB);
    EXPECT_EQ(rest, a + 134 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u);
    for (void* p : {small, static_cast<void*>(next), rest}) ASSERT_TRUE(release_large_block(p));
    EXPECT_EQ(kept_block_bytes(), 174 * kMiB);
}

// The map fault shim's controls (see tests/support/map_fault_shim.c), in the child it is loaded
// into.
template <typename F>
F map_fault_control(const char* name) {
    void* at = ::dlsym(RTLD_DEFAULT, name);
    if (!at) test::fail_in_child(std::string(name) + " not found: is the map fault shim preloaded?");
    return reinterpret_cast<F>(at);
}

bool mapped(const void* page) {
    unsigned char resident = 0;
    return mincore(const_cast<void*>(page), 4096, &resident) == 0;
}

TEST(LargeBlocks, AFailedMoveLeavesWhatAnotherThreadMappedSince) {
    if (!test::in_shim_child()) {
        test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_MAP_FAULT_SHIM, {}));
        return;
    }
    const auto fail_mremap = map_fault_control<void** (*)()>("vantrell_map_fault_fail_mremap");
    const Allowance allowance(256 * kMiB);
    void* a = allocate_large_block(40 * kMiB);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(release_large_block(a));
    // Growing the kept block moves its pages; the move fails after the target was unmapped and
    // taken by another mapping.
    void** foreign = fail_mremap();
    void* grown = allocate_large_block(100 * kMiB);
    ASSERT_NE(*foreign, nullptr) << "the block was not grown by a move";
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(mapped(*foreign));
    EXPECT_EQ(*static_cast<volatile unsigned char*>(*foreign), 0x5A);
    // The block came from new pages, and the one that could not be moved is gone.
    std::memset(grown, 1, 100 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u);
    ASSERT_TRUE(release_large_block(grown));
}

TEST(LargeBlocks, AFailedUnmapLeavesTheTableTrueToWhatIsMapped) {
    if (!test::in_shim_child()) {
        test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_MAP_FAULT_SHIM, {}));
        return;
    }
    const auto fail_munmap = map_fault_control<void (*)(int)>("vantrell_map_fault_fail_munmap");
    const auto fail_mremap = map_fault_control<void** (*)()>("vantrell_map_fault_fail_mremap");
    {
        // A kept block that can neither be moved nor unmapped stays kept, beside the new block
        // made in its place.
        const Allowance allowance(256 * kMiB);
        void* a = allocate_large_block(40 * kMiB);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(release_large_block(a));
        (void)fail_mremap();
        fail_munmap(1);
        void* grown = allocate_large_block(100 * kMiB);
        fail_munmap(0);
        ASSERT_NE(grown, nullptr);
        EXPECT_NE(grown, a);
        EXPECT_TRUE(mapped(a));
        EXPECT_EQ(kept_block_bytes(), 40 * kMiB);
        ASSERT_TRUE(release_large_block(grown));
    }
    EXPECT_EQ(kept_block_bytes(), 0u);
    {
        // A tail too small to keep that cannot be unmapped stays part of its block.
        const Allowance allowance(64 * kMiB);
        void* a = allocate_large_block(64 * kMiB);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(release_large_block(a));
        fail_munmap(1);
        void* b = allocate_large_block(40 * kMiB);
        fail_munmap(0);
        EXPECT_EQ(b, a);
        EXPECT_TRUE(mapped(static_cast<unsigned char*>(a) + 63 * kMiB));
        ASSERT_TRUE(release_large_block(b));
        EXPECT_EQ(kept_block_bytes(), 64 * kMiB);
    }
    EXPECT_EQ(kept_block_bytes(), 0u);
    // A freed block that cannot be unmapped stays in the table, kept, until it can be.
    void* c = allocate_large_block(64 * kMiB);
    ASSERT_NE(c, nullptr);
    fail_munmap(1);
    ASSERT_TRUE(release_large_block(c));
    fail_munmap(0);
    EXPECT_TRUE(mapped(c));
    EXPECT_EQ(kept_block_bytes(), 64 * kMiB);
    disallow_kept_blocks(0);
    EXPECT_EQ(kept_block_bytes(), 0u);
    EXPECT_FALSE(mapped(c));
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
