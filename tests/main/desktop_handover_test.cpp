#include "main/desktop_handover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.hpp"

namespace vantrell {
namespace {

TEST(DesktopHandover, MissingDesktopProgramIsAClearFailure) {
    test::ScratchDir scratch;
    // A copy of the command line alone, with no desktop program beside it.
    const std::filesystem::path lone = scratch.work() / "vantrell";
    std::filesystem::copy_file(VANTRELL_BINARY, lone);
    const test::RunResult r = test::run_program(lone.string(), {}, scratch.tmp(), scratch.work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot start the desktop window: " + (scratch.work() / kDesktopProgram).string() +
                         ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(scratch.leftovers().empty());
}

}  // namespace
}  // namespace vantrell
