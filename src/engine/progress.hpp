#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrell {

inline constexpr std::string_view kConversionCancelled = "Conversion cancelled.";

// The state a running job shares with whoever started it: the stage text, how far the stage
// is, and whether the user asked the job to stop. Only the text needs the lock; the counters
// and the flag publish nothing else, so relaxed atomics are enough.
class Progress {
public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a new stage: the text first, then done back to 0, then the new total. A reader may
    // briefly see the new text with the old counters, but never a half-written text.
    void set_stage(std::string_view text, std::uint64_t total);

    // A copy of the current stage text.
    [[nodiscard]] std::string stage() const;

    [[nodiscard]] std::uint64_t done_count() const { return done.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t total_count() const { return total.load(std::memory_order_relaxed); }
    void add_done() { done.fetch_add(1, std::memory_order_relaxed); }

    void request_cancel() { cancel.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool cancelled() const { return cancel.load(std::memory_order_relaxed); }

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> cancel{false};  // never cleared once set

private:
    mutable std::mutex mutex_;
    std::string stage_;
};

}  // namespace vantrell
