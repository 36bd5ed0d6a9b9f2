#include "engine/background_md5.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(BackgroundMd5, DroppingUnwaitedStopsQuietly) {
    const auto bytes = pattern(32 * 1024 * 1024);
    for (int i = 0; i < 3; ++i) {
        BackgroundMd5 digest(bytes);
        BackgroundMd5 fed;
        fed.feed(bytes);
    }
    SUCCEED();
}

}  // namespace
}  // namespace vantrell
