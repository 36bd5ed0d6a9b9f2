#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/md5.hpp"
#include "platform/file_ops.hpp"

namespace vantrell {

// The MD5 of a byte stream, taken on a thread of its own while the caller goes on with other
// work; a gigabyte takes over a second at MD5's serial speed, and nothing else waits on it until
// the report needs the digest. The bytes come whole at construction or piece by piece through
// `feed` (as a read fills a buffer), and must stay alive until `wait` returns or the object is
// dropped. Dropping it unwaited (an error or a cancellation elsewhere) stops the hashing at its
// next chunk.
// The digest of bytes read back from a file and how many there were.
struct ReadBackDigest {
    std::string md5;
    std::uint64_t bytes = 0;
};

class BackgroundMd5 {
public:
    // A stream fed piece by piece.
    BackgroundMd5();
    // One whole range, nothing fed later.
    explicit BackgroundMd5(std::span<const std::uint8_t> bytes);
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;
    ~BackgroundMd5();

    // The next bytes of the stream.
    void feed(std::span<const std::uint8_t> bytes);
    // Waits until the first `bytes` bytes fed are hashed, so the memory that held them can be
    // used again.
    void wait_hashed(std::uint64_t bytes);
    // The digest of everything fed, as 32 lower-case hexadecimal digits; waits for the thread.
    [[nodiscard]] std::string wait();

private:
    void run();
    // Hashes what is queued; false when told to stop first.
    bool drain(std::unique_lock<std::mutex>& lock);

    Md5 digest_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::span<const std::uint8_t>> queue_;
    std::uint64_t hashed_ = 0;
    std::condition_variable progressed_;
    bool closed_ = false;
    std::atomic<bool> stop_{false};
    std::optional<Md5Digest> result_;
    std::thread thread_;
};

// The MD5 of a file as it is read back, taken right behind whoever writes the file: the writer
// says how far the file is written, a thread of its own reads up to there through a descriptor
// of its own, in bounded pieces, while the digest's thread hashes the piece before, so the
// digest of the bytes read back is ready soon after the last write. Dropping it unwaited stops
// the reading at its next piece.
class FollowingMd5 {
public:
    explicit FollowingMd5(ReadOnlyFile file);
    FollowingMd5(const FollowingMd5&) = delete;
    FollowingMd5& operator=(const FollowingMd5&) = delete;
    ~FollowingMd5();

    // The file's first `bytes` bytes are written and may be read.
    void advance(std::uint64_t bytes);
    // Nothing more is written: the reading goes on to the end of the file or to `limit` bytes,
    // whichever comes first.
    void finish(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
    // The digest of the bytes read (32 lower-case hexadecimal digits) and their number, or the
    // read's failure (running out of memory for a piece is one, like any other); waits for both
    // threads. Only after `finish`.
    [[nodiscard]] Result<ReadBackDigest> wait();

private:
    static constexpr std::size_t kSlots = 3;

    void run();
    // Reads what may be read and hands it to the digest; false when told to stop or a read failed.
    bool follow(std::unique_lock<std::mutex>& lock);

    ReadOnlyFile file_;
    // Pieces are read into the slots in turn; a slot is read into again once the digest is past
    // it. The digest comes after them, so it is gone before the memory it hashes.
    std::vector<std::uint8_t> slots_[kSlots];
    BackgroundMd5 digest_;
    std::uint64_t slot_end_[kSlots] = {};
    std::size_t next_slot_ = 0;
    std::uint64_t read_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t readable_ = 0;
    bool finished_ = false;
    bool at_end_ = false;
    std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
    std::atomic<bool> stop_{false};
    std::optional<Error> failure_;
    // Memory ran out while reading; the error is made by wait().
    bool out_of_memory_ = false;
    std::thread thread_;
};

}  // namespace vantrell
