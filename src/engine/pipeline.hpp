#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "engine/analysis.hpp"
#include "engine/hooks.hpp"
#include "engine/progress.hpp"
#include "engine/report.hpp"
#include "rules/rules.hpp"

namespace vantrell {

inline constexpr std::uint64_t kMaxWorkers = 64;
inline constexpr std::uint64_t kMaxAutomaticWorkers = 8;
inline constexpr std::uint64_t kSingleWorkerBelow = 32;

// Renames the archive at `input` under the rules and leaves the verified new archive in a
// temporary file owned by the outcome's `prepared`. Problems with the archive's contents end
// as a "Blocked" outcome listing them; errors are for what stops the engine itself (rules,
// reading, parsing, the worker count, cancellation, writing, verification). A given worker
// count must be 1 to 64; without one the engine picks it.
[[nodiscard]] Result<ConversionOutcome> convert_archive(const std::filesystem::path& input, Rules rules,
                                                        Progress& progress, std::optional<std::uint64_t> workers,
                                                        const EngineHooks& hooks = {});

// The worker count: a given one checked, otherwise 1 for small archives and the processor
// count (0 read as 1) capped at 8 for the rest.
[[nodiscard]] Result<std::uint64_t> settle_worker_count(std::optional<std::uint64_t> given,
                                                        std::uint64_t resource_count, std::uint64_t processors);

}  // namespace vantrell
