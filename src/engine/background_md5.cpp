#include "engine/background_md5.hpp"

#include <algorithm>
#include <system_error>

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
    }
    return true;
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

}  // namespace vantrell
