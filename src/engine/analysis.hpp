#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/md5.hpp"
#include "engine/budget.hpp"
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
