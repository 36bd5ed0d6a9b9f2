#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/md5.hpp"

namespace vantrell {

// The MD5 of a byte stream, taken on a thread of its own while the caller goes on with other
// work; a gigabyte takes over a second at MD5's serial speed, and nothing else waits on it until
// the report needs the digest. The bytes come whole at construction or piece by piece through
// `feed` (as a read fills a buffer), and must stay alive until `wait` returns or the object is
// dropped. Dropping it unwaited (an error or a cancellation elsewhere) stops the hashing at its
// next chunk.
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
    bool closed_ = false;
    std::atomic<bool> stop_{false};
    std::optional<Md5Digest> result_;
    std::thread thread_;
};

}  // namespace vantrell
