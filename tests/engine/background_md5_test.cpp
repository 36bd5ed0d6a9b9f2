#include "engine/background_md5.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vantrell {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

TEST(BackgroundMd5, WholeRangeMatchesTheDirectDigest) {
    // Empty, small, and larger than the pieces the thread hashes at a time.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{9 * 1024 * 1024 + 5}}) {
        const auto bytes = pattern(size);
        BackgroundMd5 digest(bytes);
        EXPECT_EQ(digest.wait(), to_hex(md5_of(bytes))) << size;
    }
}

TEST(BackgroundMd5, FedPiecesMatchTheDigestOfTheirConcatenation) {
    const auto bytes = pattern(100000);
    BackgroundMd5 digest;
    const std::span<const std::uint8_t> all(bytes);
    digest.feed(all.first(10));
    digest.feed(all.subspan(10, 0));
    digest.feed(all.subspan(10, 50000));
    digest.feed(all.subspan(50010));
    EXPECT_EQ(digest.wait(), to_hex(md5_of(bytes)));
    // Asking again gives the same digest.
    EXPECT_EQ(digest.wait(), to_hex(md5_of(bytes)));
}

TEST(BackgroundMd5, NothingFedIsTheDigestOfNothing) {
    BackgroundMd5 digest;
    EXPECT_EQ(digest.wait(), "d41d8cd98f00b204e9800998ecf8427e");
}

// Readable zero pages followed by pages that cannot be read at all: hashing past the readable
// part ends the process, so a digest that is dropped and still runs on shows as a crash.
class GuardedRange {
public:
    GuardedRange(std::size_t readable, std::size_t guarded) : size_(readable + guarded) {
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t*>(at);
        if (::mprotect(base_ + readable, guarded, PROT_NONE) != 0) std::abort();
    }
    ~GuardedRange() { ::munmap(base_, size_); }
    GuardedRange(const GuardedRange&) = delete;
    GuardedRange& operator=(const GuardedRange&) = delete;
    [[nodiscard]] std::span<const std::uint8_t> all() const { return {base_, size_}; }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

TEST(BackgroundMd5, DroppingUnwaitedStopsQuietly) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Half a gigabyte of readable zero pages takes the thread far longer than the drop that
    // follows its start; a thread that is not stopped reaches the guard and crashes the child.
    EXPECT_EXIT(
        {
            const GuardedRange range(std::size_t{512} << 20, std::size_t{64} << 10);
            for (int i = 0; i < 3; ++i) {
                BackgroundMd5 whole(range.all());
                BackgroundMd5 fed;
                fed.feed(range.all());
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrell
