#include "engine/background_md5.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

namespace vantrell {

namespace {

// Small enough that a stop request is seen within a few milliseconds.
constexpr std::size_t kChunk = 4 * 1024 * 1024;

}  // namespace

BackgroundMd5::BackgroundMd5() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: wait() hashes on the caller's thread instead.
    }
}

BackgroundMd5::BackgroundMd5(std::span<const std::uint8_t> bytes) : BackgroundMd5() {
    feed(bytes);
}

BackgroundMd5::~BackgroundMd5() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
        closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundMd5::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(bytes);
    }
    wake_.notify_one();
}

bool BackgroundMd5::drain(std::unique_lock<std::mutex>& lock) {
    while (!queue_.empty()) {
        const std::span<const std::uint8_t> piece = queue_.front();
        queue_.pop_front();
        lock.unlock();
        for (std::size_t at = 0; at < piece.size(); at += kChunk) {
            if (stop_.load(std::memory_order_relaxed)) {
                lock.lock();
                return false;
            }
            digest_.update(piece.subspan(at, std::min(kChunk, piece.size() - at)));
        }
        lock.lock();
        hashed_ += piece.size();
        progressed_.notify_all();
    }
    return true;
}

void BackgroundMd5::wait_hashed(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        (void)drain(lock);
        return;
    }
    // A stopped digest hashes nothing more, and nobody needs the memory kept then.
    progressed_.wait(lock, [&] { return hashed_ >= bytes || stop_.load(std::memory_order_relaxed) || result_; });
}

void BackgroundMd5::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (!drain(lock)) return;
        if (closed_ && queue_.empty()) break;
    }
    if (!stop_.load(std::memory_order_relaxed)) result_ = digest_.finish();
}

std::string BackgroundMd5::wait() {
    if (!result_) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        } else {
            std::unique_lock lock(mutex_);
            (void)drain(lock);
            result_ = digest_.finish();
        }
    }
    return to_hex(*result_);
}

FollowingMd5::FollowingMd5(ReadOnlyFile file) : file_(std::move(file)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: wait() reads on the caller's thread instead.
    }
}

FollowingMd5::~FollowingMd5() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
        finished_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FollowingMd5::advance(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (bytes <= readable_) return;
        readable_ = bytes;
        // A few small writes are not worth waking the thread for.
        if (readable_ - read_ < kChunk) return;
    }
    wake_.notify_one();
}

void FollowingMd5::finish(std::uint64_t limit) {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        limit_ = limit;
    }
    wake_.notify_all();
}

bool FollowingMd5::follow(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return false;
        // Once the writer is done the file's end, not the writer's count, says where to stop.
        const std::uint64_t upto = finished_ ? limit_ : readable_;
        if (read_ >= upto || at_end_) return true;
        // Before the end, only whole pieces: the writer's small steps are read in one go.
        if (!finished_ && upto - read_ < kChunk) return true;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, upto - read_));
        const std::size_t k = next_slot_;
        const std::uint64_t at = read_;
        lock.unlock();
        Result<std::size_t> got = 0;
        bool handed_over = false;
        try {
            digest_.wait_hashed(slot_end_[k]);
            std::vector<std::uint8_t>& slot = slots_[k];
            if (slot.size() < kChunk) slot.resize(kChunk);
            got = read_at(file_.fd(), at, std::span<std::uint8_t>(slot.data(), want));
            if (got) digest_.feed({slot.data(), *got});
            handed_over = true;
        } catch (const std::bad_alloc&) {
            // The slot, the digest's queue or a read's error text: on this thread the exception
            // would end the process and leave the caller's temporary files behind.
        }
        lock.lock();
        if (!handed_over) {
            out_of_memory_ = true;
            return false;
        }
        if (!got) {
            failure_ = std::move(got).error();
            return false;
        }
        read_ += *got;
        slot_end_[k] = read_;
        next_slot_ = (k + 1) % kSlots;
        if (*got < want) at_end_ = true;
    }
}

void FollowingMd5::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return finished_ || stop_.load(std::memory_order_relaxed) || readable_ - read_ >= kChunk;
        });
        if (!follow(lock)) return;
        if (finished_ && (read_ >= limit_ || at_end_)) return;
    }
}

Result<ReadBackDigest> FollowingMd5::wait() {
    if (thread_.joinable()) {
        thread_.join();
    } else {
        std::unique_lock lock(mutex_);
        (void)follow(lock);
    }
    // Built here rather than on the reader's thread, which had no memory left to build it with.
    if (out_of_memory_) return os_error(ENOMEM);
    if (failure_) return fail(std::move(*failure_));
    return ReadBackDigest{digest_.wait(), read_};
}

}  // namespace vantrell
