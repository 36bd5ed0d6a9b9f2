// The executables' operator new and delete, linked into this program alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "platform/large_blocks.hpp"

namespace vantrell {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

#if defined(VANTRELL_SANITIZER_ALLOCATOR)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator serves operator new here"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Sizes that no allocation can have, with the alignment asked (0: the default); rounded up to
// the alignment, some of them wrap.
struct Impossible {
    const char* name;
    std::size_t size;
    std::size_t alignment;
};
constexpr Impossible kImpossible[] = {
    {"largest size", kMax, 0},
    {"wraps when rounded to 64", kMax - 10, 64},
    {"wraps when rounded to 4 KiB", kMax - 4095, 4096},
    {"wraps when rounded past the large blocks' alignment", kMax - 10, 4 * kMiB},
};

void* allocate(const Impossible& c) {
    return c.alignment == 0 ? ::operator new(c.size) : ::operator new(c.size, std::align_val_t{c.alignment});
}

void* allocate_array_nothrow(const Impossible& c) {
    return c.alignment == 0 ? ::operator new[](c.size, std::nothrow)
                            : ::operator new[](c.size, std::align_val_t{c.alignment}, std::nothrow);
}

TEST(LargeBlockNew, SizesThatCannotBeHadThrowOrGiveNull) {
    SKIP_UNDER_SANITIZER();
    for (const Impossible& c : kImpossible) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)allocate(c), std::bad_alloc);
        EXPECT_EQ(allocate_array_nothrow(c), nullptr);
    }
}

int handler_calls = 0;

TEST(LargeBlockNew, TheNewHandlerIsCalledUntilItGivesUp) {
    SKIP_UNDER_SANITIZER();
    for (const Impossible& c : kImpossible) {
        SCOPED_TRACE(c.name);
        // A handler that cannot make room the third time removes itself: the allocation then
        // throws.
        handler_calls = 0;
        std::set_new_handler([] {
            if (++handler_calls == 3) std::set_new_handler(nullptr);
        });
        EXPECT_THROW((void)allocate(c), std::bad_alloc);
        EXPECT_EQ(handler_calls, 3);
        // A handler that throws ends the nothrow form with null.
        handler_calls = 0;
        std::set_new_handler([] {
            ++handler_calls;
            throw std::bad_alloc();
        });
        EXPECT_EQ(allocate_array_nothrow(c), nullptr);
        EXPECT_EQ(handler_calls, 1);
        std::set_new_handler(nullptr);
    }
}

TEST(LargeBlockNew, LargeSizesAreTheProgramsOwnBlocks) {
    SKIP_UNDER_SANITIZER();
    allow_kept_blocks(64 * kMiB);
    auto* bytes = new std::uint8_t[64 * kMiB];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % (2 * kMiB), 0u);
    delete[] bytes;
    EXPECT_EQ(kept_block_bytes(), 64 * kMiB);
    disallow_kept_blocks(64 * kMiB);
    EXPECT_EQ(kept_block_bytes(), 0u);
    // Smaller ones, aligned or not, come from the heap.
    void* small = ::operator new(4096, std::align_val_t{256});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 256, 0u);
    ::operator delete(small, std::align_val_t{256});
}

}  // namespace
}  // namespace vantrell
