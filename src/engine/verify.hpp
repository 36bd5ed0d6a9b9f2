#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/analysis.hpp"
#include "engine/background_md5.hpp"
#include "engine/hooks.hpp"
#include "engine/pool.hpp"
#include "engine/progress.hpp"
#include "erp/archive.hpp"
#include "base/fields.hpp"
#include "platform/temp_file.hpp"

namespace vantrell {

// Length and MD5 text of the written archive as read back.
struct VerifiedOutput {
    std::uint64_t bytes = 0;
    std::string md5;
};

// Reads the written file back through its open descriptor (never by its name, which another
// process could swap in a shared temporary directory), parses it as any input archive and
// verifies every resource in parallel on the pool, stopping at the first failure. The
// whole-file digest comes from `output_md5` when it already follows the writer, else from one
// started here; a failure to read the file whole is the verification's failure ahead of
// anything the checks found, unless the conversion was cancelled.
[[nodiscard]] Result<VerifiedOutput> verify_output(const TempFile& written, Bytes input, const ErpArchive& archive,
                                                   const std::vector<ResourceResult>& results, Progress& progress,
                                                   WorkerPool& pool, const EngineHooks& hooks,
                                                   std::optional<FollowingMd5>& output_md5,
                                                   DecodeBudget* budget = nullptr);

}  // namespace vantrell
