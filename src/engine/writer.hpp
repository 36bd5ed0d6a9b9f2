#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/analysis.hpp"
#include "engine/hooks.hpp"
#include "engine/progress.hpp"
#include "erp/archive.hpp"
#include "base/fields.hpp"
#include "platform/temp_file.hpp"

namespace vantrell {

// Builds the new directory in memory (new identifiers, relocated records, new hashes of changed
// resources), then writes header, directory, the bytes the input kept between its directory and
// its data, and every fragment's bytes in entry and record order to a new temporary file in the
// system's temporary directory. Sets each fragment report's `output_offset`. The file is removed
// again on any failure.
// `on_written`, when given, hears the file and how many of its bytes a read would already see
// each time that number grew by an entry's data; its failure is the writer's.
using WrittenSoFar = std::function<Status(const TempFile& file, std::uint64_t bytes)>;
[[nodiscard]] Result<TempFile> write_output_archive(Bytes file, const ErpArchive& archive,
                                                    std::vector<ResourceResult>& results, Progress& progress,
                                                    const EngineHooks& hooks, const WrittenSoFar& on_written = {});

}  // namespace vantrell
