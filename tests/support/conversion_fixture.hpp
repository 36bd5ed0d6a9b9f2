#pragma once

// In-process conversions for engine tests: each test gets a scratch folder whose tmp/ is this
// process's TMPDIR for the test's duration, so a test can see that no temporary archive is left.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/hooks.hpp"
#include "engine/pipeline.hpp"
#include "engine/progress.hpp"
#include "erp/archive.hpp"
#include "base/fields.hpp"
#include "rules/rules.hpp"
#include "support/run_program.hpp"

namespace vantrell::test {

[[nodiscard]] Rules make_rules(std::vector<std::string> sources, std::string target, bool ignore_case = false);

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the archive into the work folder (never into TMPDIR) and returns its path.
    std::filesystem::path write_input(Bytes archive, const std::string& name = "input.erp");

    // Converts the archive with a fresh Progress unless one is given.
    Result<ConversionOutcome> convert(Bytes archive, const Rules& rules, const EngineHooks& hooks = {},
                                      std::optional<std::uint64_t> workers = std::nullopt,
                                      Progress* progress = nullptr);

    // The whole temporary archive of a prepared outcome, read by its path.
    [[nodiscard]] static ByteVec output_bytes(const ConversionOutcome& outcome);

    // Names left in TMPDIR.
    [[nodiscard]] std::vector<std::string> leftovers() const { return scratch_->leftovers(); }

    std::optional<ScratchDir> scratch_;

private:
    std::optional<std::string> saved_tmpdir_;
};

}  // namespace vantrell::test
