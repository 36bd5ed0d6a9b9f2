#pragma once

#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/md5.hpp"
#include "engine/hooks.hpp"
#include "engine/progress.hpp"
#include "engine/report.hpp"
#include "erp/archive.hpp"
#include "payload/bxml.hpp"
#include "base/fields.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// The new content of one fragment. The packed bytes are shared by every fragment whose range
// came to the same rewrite.
struct FragmentReplacement {
    std::shared_ptr<const ByteVec> packed;  // absent: the stored bytes stay as they are
    std::uint64_t decoded_size = 0;         // meaningful only with `packed`
};

// One resource's analysis: one replacement per fragment, in record order, and its report.
struct ResourceResult {
    std::vector<FragmentReplacement> replacements;
    ResourceReport report;
    // The digest the writer stores for a changed resource; the report carries it as text.
    std::optional<Md5Digest> new_digest;
};

// Bounds what the jobs of one conversion hold at once, whatever the worker count: the decoded
// bytes and what their rewrites build, and the change records that outlive the rewrites in the
// report. A job takes a share before it decodes and gives it back once the bytes are dropped; a
// share larger than what the budget has left is cut to it, so it waits until nothing else is
// held. A job holds at most one share at a time and gives it back before it waits for another,
// and nothing waits for kept bytes, so no two jobs wait on each other. A share is given back by
// the thread that took it.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity, std::function<void(const BudgetWait&)> before_wait = {})
        : capacity_(capacity), before_wait_(std::move(before_wait)) {}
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

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    const std::uint64_t capacity_;
    const std::function<void(const BudgetWait&)> before_wait_;
    std::uint64_t in_use_ = 0;
    std::uint64_t kept_ = 0;
};

// What the jobs of one conversion hold at once: decoded payloads, what the rewrites build beside
// them (see rewrite_share) and the change records they leave in the report.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1536} << 20;

// The share a rewrite of this decoded payload takes, its payload included: what the adapter,
// the coverage check, the change records and the packing hold at their peak, counted from the
// payload's 0 bytes and the places where a source starts in it. Counting stops where the share
// would pass `capacity`, more than any share is given.
[[nodiscard]] std::uint64_t rewrite_share(Bytes payload, const Rules& rules, std::uint64_t capacity);

// The outcomes of the packed ranges that several fragment records of one archive point at.
// Decoding is deterministic, so every record of such a range, with the same code, decoded size
// and adapter route, comes to the same outcome: the first job to need one works it out while
// the others wait for it.
class SharedRanges {
public:
    explicit SharedRanges(const ErpArchive& archive);
    ~SharedRanges();
    SharedRanges(const SharedRanges&) = delete;
    SharedRanges& operator=(const SharedRanges&) = delete;

    struct Impl;
    [[nodiscard]] Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// What every analysis job of one conversion reads and nobody writes (but the counters, the
// budget and the shared outcomes). Without a budget nothing is bounded; without shared ranges
// every fragment is worked out by its own job.
struct AnalysisInputs {
    Bytes file;
    const std::vector<std::string>& new_identifiers;  // one per entry
    const Rules& rules;
    Progress& progress;
    const EngineHooks& hooks;
    DecodeBudget* budget = nullptr;
    SharedRanges* shared = nullptr;
};

// Decides for every fragment of the entry whether it stays, keeps its external mipmap name,
// or is rewritten by its adapter; re-encodes what changed and hashes the new content. Adds 1
// to the done counter on every return.
[[nodiscard]] Result<ResourceResult> analyze_resource(std::uint64_t index, const ErpEntry& entry,
                                                      const AnalysisInputs& in);

}  // namespace vantrell
