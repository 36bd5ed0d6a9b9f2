#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/hooks.hpp"
#include "engine/progress.hpp"
#include "engine/report.hpp"
#include "erp/archive.hpp"
#include "payload/bxml.hpp"
#include "payload/fields.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// A TSMD statistics block: at least 4 bytes, beginning with "TSMD".
[[nodiscard]] inline bool is_tsmd_payload(Bytes payload) {
    return payload.size() >= kTsmdMagic.size() && std::memcmp(payload.data(), kTsmdMagic.data(), kTsmdMagic.size()) == 0;
}

// The new content of one fragment.
struct FragmentReplacement {
    std::optional<ByteVec> packed;  // absent: the stored bytes stay as they are
    std::uint64_t decoded_size = 0; // meaningful only with `packed`
};

// One resource's analysis: one replacement per fragment, in record order, and its report.
struct ResourceResult {
    std::vector<FragmentReplacement> replacements;
    ResourceReport report;
};

// What every analysis job of one conversion reads and nobody writes (but the counters).
struct AnalysisInputs {
    Bytes file;
    const std::vector<std::string>& new_identifiers;  // one per entry
    const Rules& rules;
    Progress& progress;
    const EngineHooks& hooks;
};

// Decides for every fragment of the entry whether it stays, keeps its external mipmap name,
// or is rewritten by its adapter; re-encodes what changed and hashes the new content. Adds 1
// to the done counter on every return.
[[nodiscard]] Result<ResourceResult> analyze_resource(std::uint64_t index, const ErpEntry& entry,
                                                      const AnalysisInputs& in);

}  // namespace vantrell
