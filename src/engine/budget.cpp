#include "engine/budget.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "platform/large_blocks.hpp"

namespace vantrell {

namespace {

// What the calling thread holds of the budget, for the look a waiting thread gives.
thread_local std::uint64_t held_by_thread = 0;

}  // namespace

DecodeBudget::DecodeBudget(std::uint64_t capacity, std::function<void(const BudgetWait&)> before_wait,
                           std::function<void(std::uint64_t counted)> after_give_back)
    : capacity_(capacity), before_wait_(std::move(before_wait)), after_give_back_(std::move(after_give_back)) {
    std::int64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        change = recount_free_locked();
    }
    hand_on(change);
}

DecodeBudget::~DecodeBudget() {
    // Every share is back by now; whatever the budget still allowed goes.
    disallow_kept_blocks(allowed_);
}

// The freed large blocks kept for reuse hold no more than what the budget has free and its
// reserve: with every share full only the reserve is left them, so a conversion peaks no higher
// than the budget and the reserve together, as the bound's sum counts them.
std::int64_t DecodeBudget::recount_free_locked() {
    const std::uint64_t counted = std::min(capacity_, in_use_ + kept_);
    const std::uint64_t allowed = capacity_ - counted + kKeptBlockReserveBytes;
    const auto change = static_cast<std::int64_t>(allowed) - static_cast<std::int64_t>(allowed_);
    allowed_ = allowed;
    return change;
}

void DecodeBudget::hand_on(std::int64_t change) {
    if (change > 0) allow_kept_blocks(static_cast<std::uint64_t>(change));
    if (change < 0) disallow_kept_blocks(static_cast<std::uint64_t>(-change));
}

DecodeBudget::Grant& DecodeBudget::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool DecodeBudget::Grant::try_grow(std::uint64_t more) {
    if (!owner_) return true;
    std::int64_t change = 0;
    {
        std::lock_guard lock(owner_->mutex_);
        const std::uint64_t left = owner_->left_locked();
        more = std::min(more, left - std::min(left, bytes_));
        if (owner_->in_use_ + more > left) return false;
        owner_->in_use_ += more;
        bytes_ += more;
        held_by_thread += more;
        change = owner_->recount_free_locked();
    }
    // The kept blocks make room before the grown share allocates.
    hand_on(change);
    return true;
}

void DecodeBudget::Grant::shrink_to(std::uint64_t bytes) {
    if (!owner_ || bytes >= bytes_) return;
    owner_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

void DecodeBudget::Grant::release() {
    if (owner_) owner_->give_back(std::exchange(bytes_, 0));
    owner_ = nullptr;
}

DecodeBudget::Grant DecodeBudget::take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // What is left can shrink while the share waits, and the share is cut to it again.
    const auto fits = [&] { return in_use_ + std::min(bytes, left_locked()) <= left_locked(); };
    if (before_wait_ && !fits()) {
        const BudgetWait wait{held_by_thread, in_use_, std::min(bytes, left_locked())};
        lock.unlock();
        before_wait_(wait);
        lock.lock();
    }
    freed_.wait(lock, fits);
    bytes = std::min(bytes, left_locked());
    in_use_ += bytes;
    held_by_thread += bytes;
    const std::int64_t change = recount_free_locked();
    lock.unlock();
    // The kept blocks make room before the share allocates.
    hand_on(change);
    return Grant(this, bytes);
}

void DecodeBudget::keep(std::uint64_t bytes) {
    std::int64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        kept_ = std::min(kept_ + std::min(bytes, capacity_), capacity_);
        change = recount_free_locked();
    }
    hand_on(change);
}

std::uint64_t DecodeBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::uint64_t DecodeBudget::left() const {
    std::lock_guard lock(mutex_);
    return left_locked();
}

std::uint64_t DecodeBudget::left_locked() const { return std::max<std::uint64_t>(capacity_ - kept_, 1); }

void DecodeBudget::give_back(std::uint64_t bytes) {
    std::uint64_t counted = 0;
    std::int64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
        counted = in_use_ + kept_;
        change = recount_free_locked();
    }
    hand_on(change);
    held_by_thread -= bytes;
    if (after_give_back_) after_give_back_(counted);
    freed_.notify_all();
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The places in `data` where a source that can change a text starts, up to `cap`. Places where
// two sources start are counted for each.
std::uint64_t count_source_starts(Bytes data, const Rules& rules, std::uint64_t cap) {
    std::uint64_t count = 0;
    for (const std::string& source : rules.sources) {
        // A source equal to the target changes nothing unless the case can differ.
        if (source.empty() || source.size() > data.size() || (!rules.ignore_ascii_case && source == rules.target)) {
            continue;
        }
        const Bytes needle = as_bytes(source);
        const std::uint8_t first = needle[0];
        const bool letter = (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
        // The first byte in either case, each found once past the last place looked at.
        const std::array<std::uint8_t, 2> firsts = {rules.ignore_ascii_case && letter ? std::uint8_t(first | 0x20) : first,
                                                    rules.ignore_ascii_case && letter ? std::uint8_t(first & ~0x20) : first};
        const std::uint8_t* const end = data.data() + (data.size() - needle.size()) + 1;
        std::array<const std::uint8_t*, 2> next = {data.data(), firsts[0] == firsts[1] ? end : data.data()};
        const std::uint8_t* p = data.data();
        while (true) {
            for (std::size_t c = 0; c < 2; ++c) {
                if (next[c] < p) next[c] = p;
                if (next[c] < end && *next[c] != firsts[c]) {
                    const void* found = std::memchr(next[c], firsts[c], static_cast<std::size_t>(end - next[c]));
                    next[c] = found ? static_cast<const std::uint8_t*>(found) : end;
                }
            }
            const std::uint8_t* hit = std::min(next[0], next[1]);
            if (hit == end) break;
            const Bytes window(hit, needle.size());
            if (rules.ignore_ascii_case ? ascii_case_insensitive_eq(window, needle) : std::ranges::equal(window, needle)) {
                if (++count >= cap) return cap;
            }
            p = hit + 1;
        }
    }
    return count;
}

// What a rewrite allocates at its peak beside the adapter's own cost, counted from the coverage
// check, the change list and the packing. A list that grows by doubling holds up to three times
// its length while it moves to a larger buffer.
// - The payload, and the coverage check's copy of it.
// - The adapter's output, which grows by at most what the target adds to the shortest source
//   at each place a source starts, and a few bytes of framing there (PVS pads its names to 4
//   bytes); the encoder's buffer, as large as the output, comes once it has stopped growing.
// - The texts of the change records: at most every field the adapter reads, before and after,
//   three times.
// - Per renamed field: its change record (24 bytes) and two text entries (16 bytes each), three
//   times. A renamed field holds a place where a source starts, and is one the adapter reads.
// - The encoder's context, and what its worst-case buffer adds to the output.
// - What every rewrite makes whatever the payload: the change list's head, the adapter's label,
//   the small buffers of a field or two.
constexpr std::uint64_t kGrowth = 3;
constexpr std::uint64_t kFixedBytes = 4096;
constexpr std::uint64_t kFramingPerChange = 8;
constexpr std::uint64_t kChangeBytes = kGrowth * (24 + 2 * 16);

}  // namespace

std::uint64_t rewrite_share(Bytes payload, const RewriteCost& cost, std::uint32_t type_version, const Rules& rules,
                            std::uint64_t capacity, Compression code) {
    const std::uint64_t size = payload.size();
    const FieldCount read = cost.fields(payload, type_version);
    const std::uint64_t starts = count_source_starts(payload, rules, capacity / kChangeBytes + 1);
    const std::uint64_t renamed = std::min(starts, read.fields);
    std::uint64_t shortest = UINT64_MAX;
    for (const std::string& source : rules.sources) shortest = std::min<std::uint64_t>(shortest, source.size());
    const std::uint64_t added = rules.target.size() > shortest ? rules.target.size() - shortest : 0;
    const std::uint64_t growth = saturating_mul(starts, added);
    const std::uint64_t output = saturating_add(size, saturating_add(growth, saturating_mul(starts, kFramingPerChange)));
    const std::uint64_t texts = saturating_mul(saturating_add(saturating_mul(read.bytes, 2), growth), kGrowth);

    std::uint64_t share = saturating_add(kFixedBytes, saturating_mul(size, 2));
    share = saturating_add(share, saturating_mul(output, saturating_add(1, cost.output_copies)));
    share = saturating_add(share, saturating_mul(read.fields, cost.per_field));
    share = saturating_add(share, saturating_mul(renamed, kChangeBytes));
    share = saturating_add(share, encode_work_bytes(output, code));
    return saturating_add(share, texts);
}

std::uint64_t validation_share(Bytes payload, const RewriteCost& cost, std::uint32_t type_version) {
    const std::uint64_t share = saturating_mul(payload.size(), saturating_add(1, cost.check_copies));
    return saturating_add(share, saturating_mul(cost.fields(payload, type_version).fields, cost.check_per_field));
}

}  // namespace vantrell
