#include "engine/background_md5.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/temp_file.hpp"
#include "support/run_program.hpp"
#include "support/shim_child.hpp"

namespace {

// While not 0, the next allocation of at least this many bytes (and fewer than the second) fails,
// on whichever thread makes it: running out of memory on a helper thread, on cue. Every form of
// new and delete of this program goes through malloc and free here, so the sanitizers see
// matching pairs.
std::atomic<std::size_t> fail_allocation_from{0};
std::atomic<std::size_t> fail_allocation_below{SIZE_MAX};

void* allocate(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }
// Out of line, so the compiler does not take the pairing of new with free for a mistake.
[[gnu::noinline]] void release(void* at) noexcept { std::free(at); }

}  // namespace

void* operator new(std::size_t size) {
    std::size_t from = fail_allocation_from.load();
    if (from != 0 && size >= from && size < fail_allocation_below.load() &&
        fail_allocation_from.compare_exchange_strong(from, 0)) {
        throw std::bad_alloc();
    }
    if (void* at = allocate(size)) return at;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* at) noexcept { release(at); }
void operator delete[](void* at) noexcept { release(at); }
void operator delete(void* at, std::size_t) noexcept { release(at); }
void operator delete[](void* at, std::size_t) noexcept { release(at); }
void operator delete(void* at, const std::nothrow_t&) noexcept { release(at); }
void operator delete[](void* at, const std::nothrow_t&) noexcept { release(at); }

namespace vantrell {
namespace {

// The threads' pieces, as the tests count them.
constexpr std::size_t kPiece = std::size_t{4} << 20;

// Bytes that differ from one piece to the next, so a piece hashed twice or in the wrong place
// changes the digest.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7 + (i >> 16));
    return bytes;
}

// Runs the calling test again in a child with the hold shim; true in that child.
bool in_child_with_held_calls() {
    if (test::in_shim_child()) return true;
    test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_HOLD_SHIM, {"VANTRELL_SHIM_HOLD=1"}));
    return false;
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

TEST(BackgroundMd5, DroppingWaitsForTheChunkInHand) {
    if (!in_child_with_held_calls()) return;
    const test::HoldShim shim;
    const auto bytes = pattern(3 * kPiece);
    shim.arm("digest");
    auto digest = std::make_unique<BackgroundMd5>(bytes);
    shim.wait_held();
    // The hashing goes on until the thread is joined: a drop that does not wait for it returns
    // while it still reads the memory it was given.
    digest.reset();
    if (!shim.returned()) test::fail_in_child("dropped while its thread still hashed");
    // Told to stop during its first chunk, it hashes no other.
    EXPECT_EQ(shim.calls("digest"), 1u);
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

    [[nodiscard]] ReadOnlyFile reader() const {
        auto reader = ReadOnlyFile::duplicate(file_->fd());
        if (!reader) std::abort();
        return std::move(*reader);
    }
    [[nodiscard]] FollowingMd5 follower() const { return FollowingMd5(reader()); }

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
    if (!in_child_with_held_calls()) return;
    const test::HoldShim shim;
    write(pattern(9 * 1024 * 1024));
    shim.arm("pread");
    auto digest = std::make_unique<FollowingMd5>(reader());
    digest->advance(9 * 1024 * 1024);
    shim.wait_held();
    // The read goes on until the thread is joined: a drop that does not wait for it returns
    // while it still reads into the slots being freed.
    digest.reset();
    if (!shim.returned()) test::fail_in_child("dropped while its thread still read");
    // Told to stop during its first piece, it reads no other, although two were written.
    EXPECT_EQ(shim.calls("pread"), 1u);
}

TEST_F(FollowingMd5Test, ReadsNothingPastWhatTheWriterHandedOver) {
    if (!in_child_with_held_calls()) return;
    const test::HoldShim shim;
    // Bytes past the writer's mark are in the file early and change before the writer is done:
    // only a digest that waited for them gets them right.
    const std::size_t mark = 2 * kPiece + 100;
    const auto bytes = pattern(3 * kPiece + 12345);
    auto early = bytes;
    for (std::size_t i = mark; i < early.size(); ++i) early[i] ^= 0x5A;
    write(early);
    const std::string expected = to_hex(md5_of(bytes));

    FollowingMd5 digest(follower());
    digest.advance(mark);
    // Two whole pieces lie below the mark; the reader then waits for the writer.
    shim.wait_reader_parked(2);
    // A reader that ran ahead may never let go of its lock again: the child ends here then.
    const unsigned long reads = shim.calls("pread");
    if (reads != 2) test::fail_in_child("read " + std::to_string(reads) + " pieces before the writer was done");
    const std::size_t rest = bytes.size() - mark;
    ASSERT_EQ(::pwrite(file_->fd(), bytes.data() + mark, rest, static_cast<off_t>(mark)), static_cast<ssize_t>(rest));
    digest.finish();
    const auto result = digest.wait();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->md5, expected);
    EXPECT_EQ(result->bytes, bytes.size());
}

TEST_F(FollowingMd5Test, ReadsIntoASlotAgainOnlyOnceItsDigestIsDone) {
    if (!in_child_with_held_calls()) return;
    const test::HoldShim shim;
    // Five pieces through three slots, with the digest held in the first: the fourth must wait
    // for it rather than overwrite the bytes still being hashed.
    const auto bytes = pattern(5 * kPiece + 7);
    write(bytes);
    const std::string expected = to_hex(md5_of(bytes));

    shim.arm("digest");
    FollowingMd5 digest(follower());
    digest.advance(bytes.size());
    shim.wait_held();
    shim.wait_reader_parked(3);
    EXPECT_EQ(shim.calls("pread"), 3u);
    shim.release();
    digest.finish();
    const auto result = digest.wait();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->md5, expected);
    EXPECT_EQ(result->bytes, bytes.size());
}

TEST_F(FollowingMd5Test, RunningOutOfMemoryOnItsThreadIsTheResult) {
    write(pattern(5 * 1024 * 1024));
    FollowingMd5 digest(follower());
    // The first slot is the first allocation of a whole piece.
    fail_allocation_from = kPiece;
    digest.finish();
    const auto result = digest.wait();
    EXPECT_EQ(fail_allocation_from.exchange(0), 0u) << "no slot was allocated";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::strerror(ENOMEM));
}

TEST_F(FollowingMd5Test, RunningOutOfMemoryWhileHandingAPieceToTheDigestIsTheResult) {
    // The digest's queue takes a block of memory of its own every few dozen pieces (libstdc++'s
    // blocks hold 32); past its slots, the reader's thread allocates nothing else between a few
    // hundred bytes and a piece. A sparse file reads fast and holds no disk space.
    ASSERT_EQ(::ftruncate(file_->fd(), static_cast<off_t>(64 * kPiece)), 0);
    FollowingMd5 digest(follower());
    fail_allocation_below = kPiece;
    fail_allocation_from = 256;
    digest.finish();
    const auto result = digest.wait();
    EXPECT_EQ(fail_allocation_from.exchange(0), 0u) << "the digest's queue never grew";
    fail_allocation_below = SIZE_MAX;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::strerror(ENOMEM));
}

}  // namespace
}  // namespace vantrell
