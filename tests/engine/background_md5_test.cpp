#include "engine/background_md5.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/temp_file.hpp"
#include "support/run_program.hpp"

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

// A file written in steps of every size around the thread's piece, told after each step.
class FollowingMd5Test : public ::testing::Test {
protected:
    void SetUp() override {
        auto file = TempFile::create_in(scratch_.work());
        ASSERT_TRUE(file) << file.error().text();
        file_.emplace(std::move(*file));
    }

    void write(std::span<const std::uint8_t> bytes) {
        ASSERT_EQ(::write(file_->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    [[nodiscard]] FollowingMd5 follower() const {
        auto reader = ReadOnlyFile::duplicate(file_->fd());
        EXPECT_TRUE(reader);
        return FollowingMd5(std::move(*reader));
    }

    test::ScratchDir scratch_;
    std::optional<TempFile> file_;
};

TEST_F(FollowingMd5Test, DigestOfTheFileFollowsItsWriter) {
    const auto bytes = pattern(13 * 1024 * 1024 + 5);
    const std::span<const std::uint8_t> all(bytes);
    FollowingMd5 digest(follower());
    std::size_t written = 0;
    for (std::size_t step : {std::size_t{1}, std::size_t{4093}, std::size_t{4 << 20}, std::size_t{(4 << 20) + 1},
                             std::size_t{3 << 20}}) {
        write(all.subspan(written, step));
        written += step;
        digest.advance(written);
    }
    write(all.subspan(written));
    digest.advance(bytes.size());
    digest.finish();
    const auto result = digest.wait();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->md5, to_hex(md5_of(bytes)));
    EXPECT_EQ(result->bytes, bytes.size());
}

TEST_F(FollowingMd5Test, EndsAtTheLimitOrAtTheEndOfTheFile) {
    const auto bytes = pattern(5 * 1024 * 1024 + 17);
    write(bytes);
    const std::span<const std::uint8_t> all(bytes);
    // Told nothing while it was written: finishing alone reads the file.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{bytes.size()},
                                      std::uint64_t{bytes.size() + 1}}) {
        FollowingMd5 digest(follower());
        digest.finish(limit);
        const auto result = digest.wait();
        ASSERT_TRUE(result) << result.error().text();
        const std::size_t read = std::min<std::size_t>(limit, bytes.size());
        EXPECT_EQ(result->bytes, read) << limit;
        EXPECT_EQ(result->md5, to_hex(md5_of(all.first(read)))) << limit;
    }
}

TEST_F(FollowingMd5Test, ReadFailureIsTheResult) {
    auto directory = ReadOnlyFile::open(scratch_.work());
    ASSERT_TRUE(directory);
    FollowingMd5 digest(std::move(*directory));
    digest.finish();
    const auto result = digest.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Is a directory");
}

TEST_F(FollowingMd5Test, DroppingUnfinishedStopsQuietly) {
    write(pattern(9 * 1024 * 1024));
    for (int i = 0; i < 3; ++i) {
        FollowingMd5 digest(follower());
        digest.advance(9 * 1024 * 1024);
    }
    SUCCEED();
}

}  // namespace
}  // namespace vantrell
