#pragma once

// The decode budget: what the jobs of one conversion may hold at once, and the share each
// decoded payload takes of it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/fields.hpp"
#include "engine/hooks.hpp"
#include "erp/codec.hpp"
#include "payload/dispatch.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// Bounds what the jobs of one conversion hold at once, whatever the worker count: the decoded
// bytes and what their rewrites build, and the change records that outlive the rewrites in the
// report. A job takes a share before it decodes and gives it back once the bytes are dropped; a
// share larger than what the budget has left is cut to it, so it waits until nothing else is
// held. A job holds at most one share at a time and gives it back before it waits for another,
// and nothing waits for kept bytes, so no two jobs wait on each other. A share is given back by
// the thread that took it.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity, std::function<void(const BudgetWait&)> before_wait = {},
                          std::function<void(std::uint64_t counted)> after_give_back = {});
    // Allows kept large blocks what it has free and kKeptBlockReserveBytes while it lives (see
    // platform/large_blocks.hpp).
    ~DecodeBudget();
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // A share, given back when released or dropped.
    class Grant {
    public:
        Grant() = default;
        Grant(Grant&& other) noexcept { *this = std::move(other); }
        Grant& operator=(Grant&& other) noexcept;
        ~Grant() { release(); }

        // Adds `more` to the share (cut to what the budget has left) if it is free right now;
        // never waits.
        [[nodiscard]] bool try_grow(std::uint64_t more);
        // Gives back what the share holds beyond `bytes`, once what it counted is freed.
        void shrink_to(std::uint64_t bytes);
        void release();
        [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

    private:
        friend class DecodeBudget;
        Grant(DecodeBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        DecodeBudget* owner_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until the share (cut to what the budget has left) is free and takes it.
    [[nodiscard]] Grant take(std::uint64_t bytes);
    // Counts bytes that stay held until the conversion ends, outside any share: what the budget
    // has left for shares shrinks by them, down to one byte, where jobs run one at a time.
    void keep(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
    [[nodiscard]] std::uint64_t in_use() const;
    [[nodiscard]] std::uint64_t left() const;

private:
    void give_back(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t left_locked() const;
    // Brings what this budget allows kept large blocks to what it has free now; returns the
    // change, which the caller hands on once the lock is released.
    [[nodiscard]] std::int64_t recount_free_locked();
    static void hand_on(std::int64_t change);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    const std::uint64_t capacity_;
    const std::function<void(const BudgetWait&)> before_wait_;
    const std::function<void(std::uint64_t)> after_give_back_;
    std::uint64_t in_use_ = 0;
    std::uint64_t kept_ = 0;
    std::uint64_t allowed_ = 0;  // what it allows kept large blocks, its reserve included
};

// A decoded payload with the share that counts it. Its bytes are freed before the share is given
// back, in a reset, an assignment and the destructor alike: a job woken by the share given back
// allocates under it at once, and must not do so beside bytes that are still there.
class HeldPayload {
public:
    HeldPayload() = default;
    HeldPayload(HeldPayload&& other) noexcept = default;
    HeldPayload& operator=(HeldPayload&& other) noexcept {
        if (this != &other) {
            reset();
            payload = std::move(other.payload);
            grant = std::move(other.grant);
        }
        return *this;
    }
    // Members are destroyed in reverse order: the payload first.
    ~HeldPayload() = default;

    // Frees the bytes, then gives the share back.
    void reset() {
        payload = FragmentPayload();
        grant.release();
    }

    DecodeBudget::Grant grant;
    FragmentPayload payload;
};

// A conversion's memory stays within input + output + 2 GiB at every worker count. What it holds
// beyond the two archives is spent here, once:
// - kDecodeBudgetBytes: what the jobs of one conversion hold at once: decoded payloads, what the
//   rewrites build beside them (see rewrite_share) and the change records they leave in the
//   report;
// - kKeptBlockReserveBytes: freed large blocks kept for reuse beyond what the budget has free
//   (see platform/large_blocks.hpp), so that a job whose share fills the budget still finds its
//   next block's pages mapped rather than has the kernel clear new ones;
// - the rest of the program: its code and libraries, the threads' stacks, the heap's own slack,
//   the archive's directory, the report outside its change records and the window, if any.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1536} << 20;
inline constexpr std::uint64_t kKeptBlockReserveBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kRestOfProgramBytes = std::uint64_t{256} << 20;
static_assert(kDecodeBudgetBytes + kKeptBlockReserveBytes + kRestOfProgramBytes == std::uint64_t{2} << 30);

// The share a rewrite of this decoded payload takes, its payload included: what its adapter,
// the coverage check, the change records and the packing hold at their peak, counted from the
// adapter's cost (its fields as it reads them) and the places where a source starts in the
// payload, and what the encoder of the fragment's code holds as it packs the new bytes.
// Counting stops where the share would pass `capacity`, more than any share is given.
[[nodiscard]] std::uint64_t rewrite_share(Bytes payload, const RewriteCost& cost, std::uint32_t type_version,
                                          const Rules& rules, std::uint64_t capacity, Compression code);

// The share that validating a rebuilt payload takes, its payload included.
[[nodiscard]] std::uint64_t validation_share(Bytes payload, const RewriteCost& cost, std::uint32_t type_version);

}  // namespace vantrell
